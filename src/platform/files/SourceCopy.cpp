#include "platform/files/SourceCopy.h"

#include "platform/files/AtomicFile.h"
#include "platform/files/AudioPayload.h"
#include "platform/files/FileNames.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harkwell {

namespace {

using Failure = std::unexpected<SourceCopyError>;

SourceCopyError sourceError(const QString& what, const QString& path, int error)
{
    // Refused for want of a descriptor, or for a share's connection gone: the file is not at fault,
    // and waits for no back-off of its own.
    if (const std::optional<NoAnswer> none = NoAnswer::ofError(error))
        return SourceCopyError{
            SourceCopyError::Kind::Unanswered, QStringLiteral("%1 %2: %3").arg(what, path, none->reason), none->reason};
    return SourceCopyError{SourceCopyError::Kind::Unreadable,
        QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error)))};
}

SourceCopyError sourceUnanswered(const QString& sourcePath)
{
    return SourceCopyError{
        SourceCopyError::Kind::Unanswered, QStringLiteral("%1 stopped answering while it was copied").arg(sourcePath)};
}

SourceCopyError sourceChanged(const QString& sourcePath)
{
    return SourceCopyError{
        SourceCopyError::Kind::Changed, QStringLiteral("%1 changed while it was being copied").arg(sourcePath)};
}

qint64 milliseconds(const timespec& time) { return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000; }

// The source as it was opened, and as it is after its bytes were read: the same file (the name still
// leads to it), the same size and the same modification time, to the nanosecond.
bool unchanged(const struct stat& before, const struct stat& after)
{
    return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_size == after.st_size
           && before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

bool matches(const struct stat& info, const FileStat& expected)
{
    return quint64(info.st_dev) == expected.device && quint64(info.st_ino) == expected.inode
           && qint64(info.st_size) == expected.size && milliseconds(info.st_mtim) == expected.modified.toMSecsSinceEpoch();
}

// Copies `size` bytes, the source's length when it was opened; a source that ends before them or
// goes on after them is being written to.
std::expected<void, SourceCopyError> copyBytes(
    int from, int to, qint64 size, const QString& sourcePath, const QString& targetPath, const std::function<bool()>& answered)
{
    // Watched, a block is what a user-space mount answers in one call, so each call is an answer.
    QByteArray buffer(answered ? 128 * 1024 : 1 << 20, Qt::Uninitialized);
    qint64 copied = 0;
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), size_t(buffer.size()));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return Failure(sourceError(QStringLiteral("Could not read"), sourcePath, errno));
        }
        if (answered && !answered())
            return Failure(sourceUnanswered(sourcePath));
        if (got == 0)
            return copied == size ? std::expected<void, SourceCopyError>() : Failure(sourceChanged(sourcePath));
        copied += got;
        if (copied > size)
            return Failure(sourceChanged(sourcePath));
        if (auto written = AtomicFile::writeAll(to, QByteArray::fromRawData(buffer.constData(), got), targetPath); !written)
            return Failure(SourceCopyError{SourceCopyError::Kind::Write, written.error().text});
    }
}

// The source opened for the copy, `opened` its state then. `told` is called after each call to the
// source's disk; false ends the work (Unanswered).
std::expected<int, SourceCopyError> openSource(
    const QString& sourcePath, const std::optional<FileStat>& expected, struct stat& opened, const std::function<bool()>& told)
{
    const int source = ::open(FileNames::native(sourcePath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (source < 0)
        return Failure(sourceError(QStringLiteral("Could not open"), sourcePath, errno));
    if (!told()) {
        ::close(source);
        return Failure(sourceUnanswered(sourcePath));
    }
    const int statError = ::fstat(source, &opened) == 0 ? 0 : errno;
    if (!told()) {
        ::close(source);
        return Failure(sourceUnanswered(sourcePath));
    }
    if (statError != 0) {
        ::close(source);
        return Failure(sourceError(QStringLiteral("Could not look at"), sourcePath, statError));
    }
    if (!S_ISREG(opened.st_mode)) {
        ::close(source);
        return Failure(SourceCopyError{
            SourceCopyError::Kind::Unreadable, QStringLiteral("Could not open %1: not a regular file").arg(sourcePath)});
    }
    if (opened.st_nlink > 1) {
        ::close(source);
        return Failure(SourceCopyError{
            SourceCopyError::Kind::Unreadable, QStringLiteral("Could not open %1: it is one of %2 names of the same file")
                                                   .arg(sourcePath)
                                                   .arg(qulonglong(opened.st_nlink))});
    }
    if (expected && !matches(opened, *expected)) {
        ::close(source);
        return Failure(sourceChanged(sourcePath));
    }
    return source;
}

// Whether the open source, or what its name now leads to, is no longer the file as `opened`; `told`
// after each of the two looks.
std::expected<bool, SourceCopyError> changedSince(
    int source, const QString& sourcePath, const struct stat& opened, const std::function<bool()>& told)
{
    struct stat read { };
    struct stat named { };
    const bool readChanged = ::fstat(source, &read) != 0 || !unchanged(opened, read);
    if (!told())
        return Failure(sourceUnanswered(sourcePath));
    if (readChanged)
        return true;
    const bool namedChanged = ::lstat(FileNames::native(sourcePath).constData(), &named) != 0 || !unchanged(opened, named);
    if (!told())
        return Failure(sourceUnanswered(sourcePath));
    return namedChanged;
}

// The source opened into `file` to be compared, `answered` told of the open; false when it could
// not be, or got no answer.
bool openToCompare(const QString& source, QFile& file, const std::function<bool()>& answered)
{
    // Opened by its bytes: a source's name need not be UTF-8.
    const int opened = ::open(FileNames::native(source).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (opened < 0 || !answered()) {
        if (opened >= 0)
            ::close(opened);
        return false;
    }
    if (!file.open(opened, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(opened);
        return false;
    }
    return true;
}

}  // namespace

std::expected<void, SourceCopyError> SourceCopy::copyInto(const QString& sourcePath, const std::optional<FileStat>& expected,
    int destination, const QString& destinationName, const std::function<bool()>& answered)
{
    // Each call to a slow mount is an answer (the open, each look and read, the close): a copy whose
    // calls each take a while is not taken for one that hangs.
    const auto told = [&answered] { return !answered || answered(); };
    struct stat opened { };
    const auto opening = openSource(sourcePath, expected, opened, told);
    if (!opening)
        return Failure(opening.error());
    const int source = *opening;
    // The destination may hold what an earlier try wrote before its helper died: the copy is the
    // file from its first byte, never its bytes after a part of them.
    if (::ftruncate(destination, 0) != 0 || ::lseek(destination, 0, SEEK_SET) != 0) {
        const int error = errno;
        ::close(source);
        return Failure(SourceCopyError{SourceCopyError::Kind::Write,
            QStringLiteral("Could not write %1: %2").arg(destinationName, QString::fromLocal8Bit(std::strerror(error)))});
    }
    auto result = copyBytes(source, destination, qint64(opened.st_size), sourcePath, destinationName, answered);
    if (result) {
        // Checked again once the bytes are read: a writer that went on meanwhile, or a new version
        // renamed over the name, means the copy is not the file as it now stands.
        const std::expected<bool, SourceCopyError> changed = changedSince(source, sourcePath, opened, told);
        if (!changed)
            result = Failure(changed.error());
        else if (*changed)
            result = Failure(sourceChanged(sourcePath));
    }
    ::close(source);
    if (result && !told())
        result = Failure(sourceUnanswered(sourcePath));
    return result;
}

bool SourceCopy::sameBytes(const QString& kept, const QString& source, const std::function<bool()>& answered)
{
    QFile a(kept);
    QFile b;
    if (!openToCompare(source, b, answered))
        return false;
    const qint64 size = b.size();
    if (!answered() || !a.open(QIODevice::ReadOnly) || a.size() != size)
        return false;
    // A small first block: other audio of one length is told apart in its first bytes, and a
    // batch of files of one second compares each with every copy its id's candidates hold.
    qint64 block = 64 * 1024;
    while (!a.atEnd()) {
        const QByteArray left = a.read(block);
        const QByteArray right = b.read(block);
        if (!answered())
            return false;
        block = 128 * 1024;  // what a user-space mount answers in one call
        if (left.isEmpty() || left != right)
            return false;
    }
    return b.atEnd();
}

SourceComparison SourceCopy::compare(const QString& kept, const QString& source, const std::function<bool()>& answered)
{
    QFile a(kept);
    QFile b;
    if (!openToCompare(source, b, answered))
        return SourceComparison::Other;
    struct stat info { };
    if (::fstat(b.handle(), &info) != 0 || !S_ISREG(info.st_mode) || !answered() || !a.open(QIODevice::ReadOnly))
        return SourceComparison::Other;
    const qint64 keptSize = a.size();
    const qint64 size = qint64(info.st_size);
    if (size < keptSize)
        return SourceComparison::Other;
    // The kept copy lies on the vault's disk: its header is walked to the audio however long it is.
    const qint64 payload = std::min(AudioPayload::offset(a), keptSize);
    if (!a.seek(0))
        return SourceComparison::Other;
    bool headerDiffers = false;
    qint64 at = 0;
    qint64 block = 64 * 1024;
    while (at < keptSize) {
        const QByteArray left = a.read(std::min(block, keptSize - at));
        const QByteArray right = b.read(left.size());
        if (!answered() || left.isEmpty() || right.size() != left.size())
            return SourceComparison::Other;
        block = 128 * 1024;  // what a user-space mount answers in one call
        if (left != right) {
            // Only the header may differ, and only in a file that goes on past the copy.
            const qsizetype header = qsizetype(std::clamp<qint64>(payload - at, 0, left.size()));
            if (QByteArrayView(left).sliced(header) != QByteArrayView(right).sliced(header))
                return SourceComparison::Other;
            headerDiffers = true;
        }
        at += left.size();
    }
    if (size == keptSize && !headerDiffers)
        return SourceComparison::Same;
    return SourceComparison::Continues;
}

}  // namespace harkwell
