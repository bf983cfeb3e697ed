#pragma once
// What one walk of a tree remembers for the next walk of the same root, and the kernel's change
// notices that tell it which folders it can take on trust. Used on the thread of the walk that
// holds it, one walk at a time; only its stray watches are handed in by the walk's readers, under
// their own lock.

#include "platform/walk/WalkRules.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace harkwell {

struct ByteArrayHash {
    size_t operator()(const QByteArray& key) const { return qHash(key); }
};

// What one walk saw of each folder, for the next walk of the same root. On a local file system
// every folder read is watched through the kernel's change notices: a folder with no notice since
// is neither read nor opened again, and its files' times are taken as they were. Elsewhere (a
// network mount, or once the system's watches run out) a folder whose modification time has not
// moved keeps its names, and its files are asked for their times again. Not shared between threads.
class WalkMemory {
public:
    WalkMemory();
    ~WalkMemory();
    WalkMemory(const WalkMemory&) = delete;
    WalkMemory& operator=(const WalkMemory&) = delete;

    void clear();
    qsizetype folderCount() const { return qsizetype(m_folders.size()); }

    // The walk's own bookkeeping.
    // One per name in a remembered folder, packed: a large vault has one for every file.
    struct Child {
        quint32 nameOffset = 0;  // in the folder's names
        quint32 listedIn = 0;    // the walk that last listed the file (0: none)
        qint32 listedAt = -1;    // its index in that walk's files
        quint8 nameSize = 0;     // a name is at most NAME_MAX (255) bytes
        unsigned char type = 0;  // the entry type the folder gave (DT_*), or the one statx found
        bool statted = false;    // the times below are the file's as last asked
        bool hasBorn = false;
        qint64 modifiedMs = 0;
        qint64 bornMs = 0;  // with hasBorn

        std::optional<qint64> born() const { return hasBorn ? std::optional(bornMs) : std::nullopt; }
        void setBorn(std::optional<qint64> ms)
        {
            hasBorn = ms.has_value();
            bornMs = ms.value_or(0);
        }
    };
    struct Folder {
        qint64 changeSec = -1;
        qint64 changeNsec = 0;
        QByteArray names;             // the children's names, one after another
        std::vector<Child> children;  // in byte order of their names
        quint64 device = 0;
        quint64 inode = 0;
        int watch = -1;            // the change notice's watch, or -1
        quint32 timesAskedIn = 0;  // the turn that last asked its files' times (0: none)
        bool dirty = true;         // a notice came since the folder was last read
        bool seen = false;         // by the current walk

        QByteArrayView name(const Child& child) const
        {
            return QByteArrayView(names.constData() + child.nameOffset, child.nameSize);
        }
    };

    // Marks the folders that changed since the last walk.
    void takeNotices();
    // Watches the open folder `fd` for `path`; false when it cannot be watched.
    bool watch(Folder& folder, const QByteArray& path, int fd, quint64 device);
    // The change-notice descriptor, made on first use; -1 when the system gives none.
    int notices();
    // A watch of the open folder `fd` on `notices` (any thread), or -1.
    static int addWatch(int notices, int fd);
    // Whether, on `turn`, the remembered times of the files of `folder`, whose names have not
    // changed, may be taken without asking them again: a folder on a local disk that has no watch
    // only because the system's watches ran out. Its files are asked once in kAskUnwatchedEvery
    // turns, each folder on a turn of its own (by its inode), so that a large vault short of
    // watches costs a tenth of its files' times at each refresh rather than all of them; a file
    // changed in place there is seen that many refreshes late at most. Every walk, and every look
    // at whether one can be left out, is a turn.
    bool timesStandUnwatched(const Folder& folder, quint32 turn) const;
    static constexpr quint32 kAskUnwatchedEvery = 10;
    // Takes `watch`, added for the folder at `path`, into the memory.
    void record(Folder& folder, const QByteArray& path, int watch);
    void forget(const QByteArray& path, Folder& folder);

    // Watches added by a walk's readers for folders the walk never took (it stopped first, or a
    // reader was still at work when it ended): taken into the memory by the next walk.
    struct StrayWatches {
        std::mutex lock;                                  // guards watches
        std::vector<std::pair<QByteArray, int>> watches;  // folder path below the root, watch
    };
    std::shared_ptr<StrayWatches> m_strayWatches;
    // Mount points inside the tree whose reading had not returned when a walk gave up on it,
    // each with whether it still has not: passed over, their entries kept, until it returns.
    std::unordered_map<QByteArray, std::shared_ptr<std::atomic<bool>>, ByteArrayHash> m_unanswered;

    // The last walk, when it was complete: its root as given, its rules and the mounts below the
    // root. A walk with the same, with no change noticed since, lists the very same files.
    struct LastWhole {
        QByteArray root;
        WalkRules rules;
        std::vector<QByteArray> mounts;
    };
    std::optional<LastWhole> m_lastWhole;

    std::unordered_map<QByteArray, Folder, ByteArrayHash> m_folders;  // by path below the root; stable references
    std::unordered_map<int, QByteArray> m_watched;                    // watch → folder path
    std::unordered_map<quint64, bool> m_localDevices;                 // device → whether its notices can be trusted
    // Devices whose notices could be trusted but for which the system's watches ran out.
    std::unordered_set<quint64> m_outOfWatches;
    int m_notices = -2;  // the notice descriptor; -2 before the first walk, -1 when there is none
    quint32 m_walks = 0;
    quint32 m_turns = 0;
    size_t m_lastFiles = 0;  // files the last walk listed
};

}  // namespace harkwell
