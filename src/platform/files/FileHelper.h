#pragma once
// Looks at and reads files that may lie on a mount that stops answering, in child processes: this
// program started again with kOption (FileHelperChild answers there). A thread whose call a
// user-space or network mount has taken and not answered sleeps in the kernel until the mount
// answers, and a process cannot finish ending while one of its threads sleeps so: not at a quit,
// not even at a kill. Made in a child, the call holds only the child, which is killed and left
// behind when it stops answering, and ends with the mount's next answer; this process ends
// whenever it is asked to.
//
// A child answers one call after another and is kept, per mount, for the next call there: a share
// that answers at once costs a round trip a call, not a process start. The child prints a line
// after each answer of the disk (the open, each block read, each look), so a call is waited for
// while its disk answers, however long the whole call takes, and given up at the deadline after
// the last answer. While a child left behind on a mount has not ended, that mount is asked nothing
// more: each new call would leave one more process behind. A child that ends without answering (a
// crash, a kill, a start the system refused) gives no answer either, never a missing file, and its
// reason is told once. Blocking, for worker threads; safe to call from several at once.

#include "platform/childprocess/ProcessRunner.h"
#include "platform/files/MountTable.h"
#include "platform/files/SourceCopy.h"
#include "platform/filesystem/FileSystem.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace harkwell {

class StuckMounts;

class FileHelper {
public:
    static constexpr char kOption[] = "--file-helper";
    static constexpr std::chrono::seconds kDeadline{5};
    // An audio file's duration is read by a library in several calls, between which the child says
    // nothing: the whole probe has this long.
    static constexpr std::chrono::seconds kDurationLimit{10};
    // How long a child waits unused for its mount's next call before it is ended, by a timer of
    // its own: a mount asked nothing more keeps no process.
    static constexpr std::chrono::seconds kIdleLife{120};
    // How long a child has to start (load this program) and say it is ready: no disk is asked
    // meanwhile, and a loaded machine may take seconds.
    static constexpr std::chrono::seconds kStartLimit{30};

    // `program` answers kOption: the application's own binary. "/proc/self/exe" names the running
    // one even after an update replaced its file. `processes` and `stuck` outlive every call;
    // `tell` hears, once until a call answers again, why a child failed.
    FileHelper(ProcessRunner& processes, StuckMounts& stuck, QByteArray program, std::function<void(const QString&)> tell,
        std::chrono::milliseconds deadline = kDeadline, std::chrono::milliseconds idleLife = kIdleLife);
    ~FileHelper();
    FileHelper(const FileHelper&) = delete;
    FileHelper& operator=(const FileHelper&) = delete;

    // Whether a call about `path` belongs here: anywhere off the local disks, a mount may stop
    // answering. Asks the kernel's mount table, touching no mount.
    bool mayHang(const QString& path);
    // Whether a mount lies inside the folder `path`: asks the kernel's mount table, touching no mount.
    bool holdsMounts(const QString& path);
    // Whether a call about `path` is held back: a child left behind on its mount has not ended.
    bool isHeld(const QString& path);
    // Has a child ready for calls about `path`'s mount, starting one when none is kept: whoever
    // counts a deadline from the disk's answers starts counting after this.
    void prepare(const QString& path);

    // The calls of FileSystem, of SourceCopy and of a duration probe, made by a child. A call that
    // got no answer in time, was held back, or whose child failed gives none: a NoAnswer, a
    // listing error marked `unanswered`, or a copy error of kind Unanswered, each with its reason.
    std::expected<QList<FolderEntry>, ListingError> list(
        const QString& path, const std::function<bool()>& answered, bool lookUpUntyped);
    std::expected<std::optional<FileStat>, NoAnswer> stat(const QString& path, bool followLinks);
    // The look-ups of FileSystem::lookUpIn, made by one child; the names go in calls of at most
    // kNamesPerCall, so that no line grows with the folder.
    std::expected<QList<std::optional<FileStat>>, NoAnswer> lookUpIn(
        const QString& folder, const QStringList& names, std::chrono::milliseconds budget, const std::function<bool()>& answered);
    static constexpr qsizetype kNamesPerCall = 1000;
    std::expected<bool, NoAnswer> exists(const QString& path);
    std::expected<int, NoAnswer> readError(const QString& path);
    std::expected<int, NoAnswer> writeError(const QString& path);
    std::expected<void, SourceCopyError> copyInto(const QString& sourcePath, const std::optional<FileStat>& expected,
        int destination, const QString& destinationName, const std::function<bool()>& answered);
    std::expected<bool, NoAnswer> sameBytes(const QString& kept, const QString& source, const std::function<bool()>& answered);
    std::expected<SourceComparison, NoAnswer> compare(
        const QString& kept, const QString& source, const std::function<bool()>& answered);
    std::expected<std::optional<double>, NoAnswer> duration(const QString& path);
    // Makes the folder and those above it that are missing: 0, or the errno of the refusal.
    std::expected<int, NoAnswer> makePath(const QString& path);

private:
    using Steady = std::chrono::steady_clock;
    struct Kept {
        std::unique_ptr<ProcessConversation> child;
        Steady::time_point since;
    };

    // The child's lines but its answers, once its answer came whole. `answered` is told of each
    // answer; `passed` travels with the call.
    std::expected<QList<QByteArray>, NoAnswer> ask(const QList<QByteArray>& arguments, const std::function<bool()>& answered,
        std::chrono::milliseconds idle, int passed = -1);
    // A new child, once it said it is ready; or why it could not start.
    std::expected<std::unique_ptr<ProcessConversation>, NoAnswer> start();
    void keep(const QString& mount, std::unique_ptr<ProcessConversation> child);
    // On the starting thread, when the first kept child's idle life is over: ends those unused for
    // that long, and sets when to look again.
    void endUnused();
    NoAnswer failed(const QString& reason);
    void answeredAgain();
    // The number a call answering one ("readerror", "writeerror", "mkpath") gives for `path`.
    std::expected<int, NoAnswer> numberOf(const QByteArray& call, const QString& path);

    ProcessRunner& m_processes;
    StuckMounts& m_stuck;
    const QByteArray m_program;
    // Where a child opens the codec module this process holds: a binary replaced by an update goes
    // on with its own.
    const QByteArray m_codecs;
    const std::function<void(const QString&)> m_tell;
    const std::chrono::milliseconds m_deadline;
    const std::chrono::milliseconds m_idleLife;
    MountTable m_mounts;

    std::mutex m_keptLock;                        // guards m_kept and m_failure
    std::map<QString, std::vector<Kept>> m_kept;  // children waiting for a call, by mount point
    QString m_failure;                            // the failure last told, until a call answers again

    // Children are started on a thread of their own that lives as long as this object: a child's
    // death signal follows the thread that started it, and a worker thread that ends (a pool's,
    // after a while unused) would take its mount's kept child with it.
    std::mutex m_startLock;  // guards m_starts, m_stopping and m_nextUnused
    std::condition_variable m_startAsked;
    std::deque<std::function<void()>> m_starts;
    bool m_stopping = false;
    // When the first kept child's idle life is over; the end of time while none is kept. The same
    // thread ends such children, so that a child dies with the thread its death signal follows.
    Steady::time_point m_nextUnused = Steady::time_point::max();
    std::thread m_starter;  // not joinable while the system refuses it
    // Under m_startLock: starts m_starter unless it runs; why the system refused it.
    std::optional<QString> startStarter();

    // The last folder asked about, and whether a look into it stays on the local disks: the files of
    // one watched folder are asked about one after another.
    struct FolderAnswer {
        QByteArray folder;
        quint64 generation = 0;
        std::chrono::steady_clock::time_point at;
        bool local = false;
        bool mountsBelow = false;
    };
    std::mutex m_folderLock;  // guards m_folder
    FolderAnswer m_folder;
};

}  // namespace harkwell
