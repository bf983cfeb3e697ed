/*
 * Stamps a note's file with a hex SHA-256 of the bytes written into it, and later compares that
 * stamp with a fresh digest of the file's current contents.
 */
#include "foundation/WrittenNotes.h"

#include "platform/files/RegularFile.h"

#include <QCryptographicHash>
#include <QFile>

#include <sys/xattr.h>

namespace harkwell {

namespace {

QByteArray digestOf(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(); }

}  // namespace

void WrittenNotes::mark(int fd, const QByteArray& bytes)
{
    const QByteArray digest = digestOf(bytes);
    (void)::fsetxattr(fd, kAttribute, digest.constData(), size_t(digest.size()), 0);
}

bool WrittenNotes::holdsWhatWasWritten(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    char stored[128];
    // The 128-byte buffer fits the 64-character hex digest; a longer stored value makes the call
    // fail, which is treated as no mark. The attribute is read from the path itself, not from a
    // link's target.
    const ssize_t length = ::lgetxattr(name.constData(), kAttribute, stored, sizeof stored);
    if (length <= 0)
        return false;
    const auto bytes = RegularFile::read(path);
    // An unreadable file also counts as changed.
    return bytes && digestOf(*bytes) == QByteArray(stored, length);
}

}  // namespace harkwell
