#pragma once
// Folders read ahead of the walk on a few threads of its own. The readers run in ReadAhead.cpp;
// start(), ask(), take() and stop() run on the walk's thread.

#include "platform/clock/Clock.h"
#include "platform/walk/internal/FolderReads.h"
#include "platform/walk/internal/WalkSelection.h"
#include "platform/walk/internal/WalkShares.h"

#include <QByteArray>

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace harkwell::walk {

// Folders read ahead of the walk on a few threads of their own: opened, their own times asked,
// watched for changes when the walk wants that, and their names read, in that order, so that a
// change made while the names are read is still noticed next time. The walk takes what was read
// when it reaches the folder, waits for one being read, and reads one not yet begun itself. The
// folder asked for last is read first: the walk goes depth first, and asks for a folder's
// subfolders when it has read the folder (on a first walk the readers ask for them themselves).
// The readers are never waited for once the walk is over, so that one stuck on a folder the walk
// never reached (a frozen mount) holds nothing up.
class ReadAhead {
public:
    struct Request {
        // The folder it is in, while it is still open for other reasons; else it is opened from the root.
        std::weak_ptr<FolderFd> parent;
        QByteArray name;
        bool wantSelf = false;   // the folder's own times and inode
        bool wantWatch = false;  // a change watch, when its file system's notices can be trusted
        int depth = 0;           // the folder's, the root's being 1
    };
    // Folders by their path below the root.
    using Requests = std::vector<std::pair<QByteArray, Request>>;
    struct Folder {
        bool opened = false;
        // The open folder; none once its readers have done everything the walk needs of it.
        std::shared_ptr<FolderFd> handle;
        // Its files' times were asked and its subfolders read on, as far as the walk goes.
        bool timesAsked = false;
        bool known = false;  // `self` holds its own times and inode
        struct statx self { };
        bool watchTried = false;  // the watch was looked at, whatever came of it
        bool local = false;       // its file system's notices cover every change
        int watch = -1;
        bool read = false;  // `names` holds its names
        int error = 0;      // why it was not opened or read
        WalkMemory::Folder names;
    };

    ReadAhead() = default;
    ~ReadAhead() { stop(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    bool running() const { return m_shared != nullptr; }
    int threads() const { return m_threads; }
    // The walk's deadline passed while it waited for a folder being read.
    bool abandoned() const { return m_abandoned; }

    // `root` is the walk's root, which the readers hold open until the last ends. `notices` is the
    // change-notice descriptor (or -1), used on a duplicate of the readers' own; folders with an
    // id in `pruned` are neither watched nor read. With `deep`, the readers also ask the times of
    // the files it wants and go on into the subfolders it enters, without waiting for the walk to
    // reach a folder: a first walk has nothing to take from a memory. Watches the readers add that
    // the walk never takes go to `strays`.
    void start(std::shared_ptr<FolderFd> root, int notices, std::unordered_map<quint64, bool> localDevices,
        std::vector<FolderId> pruned, std::optional<WalkSelection> deep, const WalkShares& shares,
        std::shared_ptr<WalkMemory::StrayWatches> strays, std::vector<QByteArray> mounts);
    // `requests` in the order the walk will reach them.
    void ask(Requests requests);
    // What was read of the folder; nothing when it was not asked for or not yet begun (it never
    // will be then). Waits for one being read until `deadlineMs` on `clock`'s monotonic time at most; abandoned()
    // then says so.
    std::optional<Folder> take(const QByteArray& relative, Clock& clock, std::optional<qint64> deadlineMs);
    // With `deep` readers: reads on this thread too, beside the readers, until every folder below
    // the ones asked for is read; false when `deadlineMs` on `clock`'s monotonic time passed first. The walk then
    // takes every folder as it was read, with no reader left to wait for.
    bool readAll(Clock& clock, std::optional<qint64> deadlineMs);
    bool deep() const;
    void stop();

private:
    enum class State;
    struct Slot;
    // What the walk and its readers share, and the readers' own work; the last reader to end lets it go.
    struct Shared;

    std::shared_ptr<Shared> m_shared;  // while readers run
    int m_threads = 0;
    bool m_abandoned = false;
};

}  // namespace harkwell::walk
