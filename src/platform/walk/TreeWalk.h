#pragma once
// Lists the files below a local folder the way the vault's listings want them: in one pass,
// without a child process. The folder's own entry types decide what is entered and what is looked
// at; only the files a listing keeps are stat'ed (statx: the modification time, and the birth time
// where the file system keeps one). Folders are walked depth first, names in byte order within a
// folder; symbolic links are neither followed nor listed. The deadline is checked before every
// call to the disk, so a slow disk yields the part read so far instead of a hang; every call
// inside a mount below the root runs on a thread of its own, so that a frozen mount, however deep
// inside it the call that hangs is, holds the walk until the deadline at most. A large walk asks
// its files' times and reads the folders ahead of it on a few threads of its own (as many as the
// processors it may run on allow); a first walk reads beside them until the tree is read, then
// puts what they read in order. Whatever the tree's depth, the walk holds a few descriptors, a
// share of the process's limit.

#include "platform/clock/Clock.h"
#include "platform/walk/WalkMemory.h"
#include "platform/walk/WalkRules.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace harkwell {

struct WalkedFile {
    // Below the root, the bytes the file system holds; they belong to the walk's result.
    QByteArrayView relative;
    qint64 modifiedMs = 0;         // milliseconds since 1970 UTC
    std::optional<qint64> bornMs;  // absent where the file system keeps no birth time
    // With a memory: the file's index in the previous walk's files when it was listed there with
    // the same times, else -1.
    qsizetype previous = -1;

    QString relativePath() const;  // as text, for showing and matching
    QDateTime modified() const { return QDateTime::fromMSecsSinceEpoch(modifiedMs, Qt::UTC); }
};

struct WalkResult {
    std::vector<WalkedFile> files;
    // The files' paths, one after another in a few large blocks: a walk of a large tree leaves
    // no trail of small blocks behind between the ones its memory keeps.
    std::vector<std::unique_ptr<char[]>> pathBlocks;
    bool stoppedAtDeadline = false;
    // Folders that are there but could not be read, each with the system's reason (a folder
    // inside one of them is not named again). With a memory, their entries are the last walk's.
    QStringList unreadable;
    // Every folder reached and read: nothing cut by the deadline, no folder left unread.
    bool complete() const { return !stoppedAtDeadline && unreadable.isEmpty(); }
    qsizetype threadsStarted = 0;  // readers and time askers together
    qsizetype foldersRead = 0;     // folders whose names were read from the disk
    qsizetype foldersReused = 0;   // folders whose names came from the memory
    qsizetype filesStatted = 0;    // files whose times were asked of the disk
};

struct WalkError {
    QString text;               // user-facing: the folder and the system's reason
    bool notAnswering = false;  // its disk did not answer in time: nothing is known of what is there
};

class TreeWalk {
public:
    // Fails only when the root itself cannot be opened as a folder; an unreadable folder further
    // down is named in the result, which is then incomplete. With a memory, unchanged folders are not read again and folders gone
    // since the last walk are forgotten. `limit` is the time the walk may take from this call, on
    // the clock's monotonic time, so a wall clock set forward or back mid-walk neither cuts it nor
    // lets it run on; none: no limit.
    static std::expected<WalkResult, WalkError> walk(const QString& root, const WalkRules& rules, Clock& clock,
        std::optional<std::chrono::milliseconds> limit, WalkMemory* memory = nullptr);

    // Whether a walk of `root` by `rules` with `memory` would list the very files its last walk did:
    // that one was complete, with the same root and rules, every folder it read is watched and no
    // change was noticed in any since, and no mount came or went below the root. The walk can
    // then be left out. A folder the system had no watch left for counts as unchanged while its
    // names are, and, on its turn, its files' times (WalkMemory::timesStandUnwatched).
    static bool unchangedSinceLastWalk(const QString& root, const WalkRules& rules, WalkMemory& memory);

    // The visible names of one folder (no entry beginning with "."), sorted, without looking at
    // the entries themselves: a mount point in the list is never touched, so a frozen one cannot
    // stall the listing.
    static std::expected<QStringList, WalkError> entryNames(const QString& folder);
};

}  // namespace harkwell
