#pragma once
// What a folder walk lists: the names it passes over, the files it keeps, how deep it goes. Plain
// data, made by the caller and read by the walk's threads.

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace harkwell {

struct WalkRules {
    // Entries of these names are neither entered nor listed, at any depth below the root.
    QSet<QString> prunedNames;
    // Folders that are not entered whatever they are called or however they are reached
    // (compared by device and inode, so a link or another spelling of the path is caught too).
    QStringList prunedFolders;
    // Folders at these absolute paths are neither entered nor touched in any way (a mount that
    // does not answer: even asking what it is would hold the walk). A folder of the same name
    // elsewhere is walked as usual.
    QStringList prunedPaths;
    // Names beginning with "." are neither entered nor listed.
    bool skipHidden = true;
    // Only files whose name ends in "." and one of these, compared as they stand; none means every file.
    std::optional<QSet<QString>> extensions;
    // Only files modified at or after this moment; invalid means no limit.
    QDateTime modifiedSince;
    // 1 lists only the root's own entries; none means any depth.
    std::optional<int> maxDepth;
    // The walk stops once it has this many files.
    std::optional<qsizetype> maxFiles;

    bool operator==(const WalkRules&) const = default;
};

}  // namespace harkwell
