/*
 * Turns the walk's rules into what it leaves out: pruned folders as device and inode pairs found
 * at construction, then, once setRoot() knows the root, its mount points and the pruned paths
 * below it.
 */
#include "platform/walk/internal/WalkBounds.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace harkwell::walk {

WalkBounds::WalkBounds(const WalkRules& rules)
{
    for (const QString& folder : rules.prunedFolders) {
        struct stat info { };
        // stat follows symlinks; missing folders and non-folders are dropped.
        if (::stat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode))
            m_prunedFolders.push_back({quint64(info.st_dev), quint64(info.st_ino)});
    }
}

void WalkBounds::setRoot(const WalkRules& rules, const QByteArray& rootPath, const QByteArray& givenPath)
{
    m_mounts = FolderReads::mountPointsBelow(rootPath);
    for (const QString& pruned : rules.prunedPaths) {
        const QByteArray path = QFile::encodeName(QDir::cleanPath(pruned));
        for (const QByteArray& base : {rootPath, givenPath}) {
            const QByteArray prefix = base.endsWith('/') ? base : base + '/';
            // For root `/data`, a pruned `/data/tmp` becomes `tmp`; the root itself is never kept,
            // since the path must be longer than the prefix.
            if (path.startsWith(prefix) && path.size() > prefix.size()) {
                m_prunedPaths.push_back(path.mid(prefix.size()));
                break;
            }
        }
    }
}

std::vector<QByteArray> WalkBounds::untouchedByReaders() const
{
    std::vector<QByteArray> untouched = m_mounts;
    untouched.insert(untouched.end(), m_prunedPaths.begin(), m_prunedPaths.end());
    return untouched;
}

}  // namespace harkwell::walk
