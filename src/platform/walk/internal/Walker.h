#pragma once
// Lists a tree in order on the thread that called TreeWalk::walk, from its start to take(); its
// readers (ReadAhead), time askers (TimeAskers) and mount reads (MountRead) run on threads of their own.

#include "platform/clock/Clock.h"
#include "platform/walk/TreeWalk.h"
#include "platform/walk/internal/Blocks.h"
#include "platform/walk/internal/FolderReads.h"
#include "platform/walk/internal/MountRead.h"
#include "platform/walk/internal/PathStore.h"
#include "platform/walk/internal/PendingFile.h"
#include "platform/walk/internal/ReadAhead.h"
#include "platform/walk/internal/TimeAskers.h"
#include "platform/walk/internal/WalkBounds.h"
#include "platform/walk/internal/WalkSelection.h"
#include "platform/walk/internal/WalkShares.h"

#include <QByteArray>
#include <QDateTime>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <sys/stat.h>

namespace harkwell::walk {

// The folders the walk is in are a stack of its own, not calls within calls, so a tree of any
// depth lists on an ordinary stack; only the last few of them hold a descriptor, and one whose
// descriptor was let go is opened again when something in it still has to be asked of the disk.
class Walker {
public:
    // `deadline` on the clock's monotonic time.
    Walker(const WalkRules& rules, Clock& clock, std::optional<std::chrono::milliseconds> deadline, WalkMemory* memory,
        WalkShares shares);

    // Walks the tree below the open folder `root` (at the absolute path `rootPath`, reached by
    // `givenPath`), which the walk then owns.
    void walk(int root, const QByteArray& rootPath, const QByteArray& givenPath);

    // The files in the walk's order, once every time asked for has come.
    WalkResult take();
    // The mount points below the root, as paths below it.
    const std::vector<QByteArray>& mounts() const { return m_bounds.mounts(); }

private:
    // A folder the walk is in.
    struct Frame {
        WalkMemory::Folder* folder = nullptr;     // its names: the memory's, or `own`
        std::unique_ptr<WalkMemory::Folder> own;  // read by this walk and not remembered
        std::shared_ptr<FolderFd> handle;         // open, or none
        qsizetype pathSize = 0;                   // m_path's length while the walk is in it
        qsizetype nameAt = 0;                     // where its name begins in m_path
        quint64 serial = 0;                       // tells a frame from a later one at its place
        size_t next = 0;                          // its entry the walk visits next
        int depth = 1;                            // the root's is 1
        bool remembered = false;                  // `folder` is the memory's record
        bool trusted = false;                     // the remembered times of its files stand
        bool fresh = false;                       // its files' times were asked by this walk's readers
        bool failed = false;                      // it could not be opened again
        int failedWith = 0;                       // and why
        bool hole = false;                        // unreadable: its entries are the last walk's
        bool guarded = false;                     // in a mount below the root: touched only by MountRead
        qsizetype mountEnd = 0;                   // with `guarded`: the length of the mount point's path
    };

    // Enters the folder at m_path (its name at `nameAt`), whose descriptor is `handle` or is
    // opened when needed; a folder that is not entered leaves m_path as it found it.
    void enterFolder(std::shared_ptr<FolderFd> handle, int depth, qsizetype nameAt = 0);

    // Works out which names the walk visits in the folder of the top frame; false: none (it is
    // pruned, gone, or unreadable with nothing remembered of it).
    bool fillFrame(size_t index);
    // fillFrame's steps: the folder as the readers or a mount's thread read it (`ahead`, none when
    // it is read here), with fillFrame's answer when that ends it; its names, read ahead or read
    // now (false with errno when they cannot be); and a folder the memory holds brought up to date.
    std::optional<bool> takeAhead(size_t index, WalkMemory::Folder* remembered, std::optional<ReadAhead::Folder>& ahead);
    bool readNames(std::optional<ReadAhead::Folder>& ahead, int fd, WalkMemory::Folder& read);
    bool fillRemembered(size_t index, WalkMemory::Folder& remembered, std::optional<ReadAhead::Folder>& ahead, int fd,
        const FolderId& id, const struct statx& self, bool known);

    // A folder the rules leave out by its identity: false, for fillFrame to return.
    static bool forgetPruned(WalkMemory::Folder* remembered);

    // The mount point of the frame at `index`, read on a thread of its own; `answered` false when
    // its reading has not returned, from an earlier walk or by the deadline.
    std::optional<ReadAhead::Folder> readMount(size_t index, bool& answered);
    // False while a call an earlier walk made in the mount of the frame at `index` has not returned.
    bool mountAnswers(size_t index);
    // Waits for `call` in the mount of the frame at `index` until the deadline; past it the walk
    // ends, and the mount is passed over until the call returns.
    bool returnedInTime(size_t index, const std::shared_ptr<MountRead>& call);
    // Asks the times of the batch's files, in a folder of a mount (the top frame's), on a thread of its own.
    void askInMount(Batch& batch);

    void useFolder(size_t index, WalkMemory::Folder* folder, bool trusted, bool fresh);

    // Once a first walk's readers have been asked for every folder still ahead, the walk reads
    // beside them until all are read, rather than wait for each in turn: it then takes each folder
    // as it was read. Past the deadline, only what was read by then is listed.
    void gatherAhead();
    // Each folder the walk then copies into its memory frees the reader's copy in that reader's
    // heap, which nothing of the walk's reuses: handed back to the system as the walk goes, not
    // held beside the memory until the walk ends.
    void releaseTakenAhead();

    // A folder that is there but cannot be read: named among the walk's unreadable folders
    // (unless a folder around it already is), and its entries are the ones the last walk saw.
    bool keepRemembered(size_t index, WalkMemory::Folder* remembered, const int* code);

    void leaveFolder();

    void dropFrame();

    void visit(WalkMemory::Child& child);
    // visit's steps: a subfolder entered, and a file's times asked here, at once or by the askers
    // when the batch closes (false when its folder cannot be opened again).
    void enterSubfolder(QByteArrayView name, int depth);
    bool askHere(size_t index, Batch& batch, PendingFile& pending);

    // The open folder of the frame at `index`, opened again if it was let go; none when it cannot be.
    std::shared_ptr<FolderFd> frameHandle(size_t index);

    // -1, with errno, when the folder cannot be opened.
    int frameFd(size_t index);

    int failFrame(size_t index, int code);

    // Keeps the frame's descriptor, letting the oldest other one go past the walk's share.
    void setHandle(size_t index, std::shared_ptr<FolderFd> handle);

    // Lets the descriptor of the frame opened longest ago go, other than `keep`'s; false when none can.
    bool letOneGo(size_t keep);

    // Opens by `open`, waiting and trying again while the process is out of descriptors: the walk
    // first lets its own go, then waits for the others to let theirs go, until its deadline (or a
    // time of its own without one). -1 with errno otherwise.
    template <typename Open> int openRetrying(size_t keep, Open open);

    Batch& openBatch(PendingFile& first);

    // Its files' times are asked aside, the folder it needs travelling with it.
    void closeBatch();

    // Lists the file when the disk gave its times and they are recent enough.
    void list(PendingFile& pending);

    // A walk that has read this many folders on its own reads the next ones ahead on a few threads.
    void noteReadHere();

    // Asks the readers for the subfolders of the frame's folder (from its `from`th entry on) that
    // the walk will read too, in the order it will reach them.
    void readAheadOf(size_t index, size_t from);

    // Room for `count` listed files, taken at once so that a large list lies in large pages.
    void reserveFiles(size_t count);

    bool statChild(size_t index, QByteArrayView name, struct statx& info);

    // A walk that has asked this many files' times on its own hands the rest to the askers.
    static constexpr int kAskedBeforeThreads = 512;
    static constexpr int kReadBeforeThreads = 16;
    // Out of descriptors with none of its own to let go, a walk without a deadline waits this long.
    static constexpr auto kLongestWaitForDescriptor = std::chrono::seconds(10);

    const WalkRules& m_rules;
    const WalkSelection m_selection;
    WalkBounds m_bounds;
    Clock& m_clock;
    WalkMemory* m_memory;
    const WalkShares m_shares;
    std::optional<qint64> m_deadlineMs;  // on the clock's monotonic time
    std::optional<qint64> m_sinceMs;
    qint64 m_startSec = 0;
    quint32 m_previousWalk = 0;
    quint32 m_thisWalk = 0;
    quint32 m_turn = 0;       // the memory's turn, for the folders without a watch
    bool m_firstWalk = true;  // the memory held no folder when the walk began
    WalkResult m_result;
    bool m_done = false;
    Blocks<PendingFile, 4096> m_pending;  // in the walk's order
    Blocks<Batch, 1024> m_batches;
    PathStore m_paths;
    Batch* m_openBatch = nullptr;  // the batch the walk adds to, in the folder it is in
    bool m_batchAsks = false;      // the open batch has files whose times are to be asked aside
    bool m_batchInMount = false;   // the open batch has files in a mount whose times are to be asked
    int m_askedHere = 0;
    bool m_mayAskAside = true;
    int m_readHere = 0;
    bool m_gathered = false;  // the readers have read every folder they were asked for, or the deadline passed
    bool m_cutShort = false;  // the deadline passed first: nothing more is asked of the disk
    // Bytes of the readers' folders copied into the memory since their heaps were last handed back.
    size_t m_takenAhead = 0;
    std::shared_ptr<FolderFd> m_root;
    QByteArray m_path;            // of the folder the walk is in, below the root
    std::vector<Frame> m_frames;  // the folders the walk is in, the root first
    quint64 m_serial = 0;
    int m_openFrames = 0;                                // frames other than the root's holding a descriptor
    std::deque<std::pair<size_t, quint64>> m_openOrder;  // frames by when they were opened (some gone since)
    TimeAskers m_askers;                                 // its threads end before the batches they work on go
    ReadAhead m_readAhead;                               // last: its threads end before anything they read for goes
};

}  // namespace harkwell::walk
