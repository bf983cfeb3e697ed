#pragma once
// What a walk leaves out or to others: the rules' pruned folders (by their identity) and paths
// below the root, and the mount points below the root, which only MountRead touches. The walk's
// thread only.

#include "platform/walk/WalkRules.h"
#include "platform/walk/internal/FolderReads.h"

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>
#include <vector>

namespace harkwell::walk {

class WalkBounds {
public:
    // The rules' pruned folders that exist now.
    explicit WalkBounds(const WalkRules& rules);

    // The root at the absolute path `rootPath`, reached by `givenPath`: its mount points and the
    // rules' pruned paths below it.
    void setRoot(const WalkRules& rules, const QByteArray& rootPath, const QByteArray& givenPath);

    const std::vector<FolderId>& prunedFolders() const { return m_prunedFolders; }
    // The mount points below the root, as paths below it.
    const std::vector<QByteArray>& mounts() const { return m_mounts; }

    bool isPruned(const FolderId& id) const
    {
        return !m_prunedFolders.empty() && std::find(m_prunedFolders.begin(), m_prunedFolders.end(), id) != m_prunedFolders.end();
    }
    bool isMountPoint(QByteArrayView relative) const
    {
        return !m_mounts.empty() && std::find(m_mounts.begin(), m_mounts.end(), relative) != m_mounts.end();
    }
    // A folder the rules leave untouched by its path.
    bool isPrunedPath(QByteArrayView relative) const
    {
        return !m_prunedPaths.empty() && std::find(m_prunedPaths.begin(), m_prunedPaths.end(), relative) != m_prunedPaths.end();
    }
    // Mount points and pruned paths: never opened by the readers.
    std::vector<QByteArray> untouchedByReaders() const;

private:
    std::vector<FolderId> m_prunedFolders;
    std::vector<QByteArray> m_mounts;
    std::vector<QByteArray> m_prunedPaths;  // the rules' pruned paths below the root
};

}  // namespace harkwell::walk
