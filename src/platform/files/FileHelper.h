#pragma once
// Looks at and reads files that may lie on a mount that stops answering, each call in a child
// process of its own: this program started again with kOption (FileHelperChild answers there). A
// thread whose call a user-space or network mount has taken and not answered sleeps in the kernel
// until the mount answers, and a process cannot finish ending while one of its threads sleeps so:
// not at a quit, not even at a kill. Made in a child, the call holds only the child, which is
// killed and left behind when it stops answering, and ends with the mount's next answer; this
// process ends whenever it is asked to.
//
// The child prints a line after each answer of the disk (the open, each block read, each look), so
// a call is waited for while its disk answers, however long the whole call takes, and given up at
// the deadline after the last answer. While a child left behind on a mount has not ended, that
// mount is asked nothing more: each new call would leave one more process behind. Blocking, for
// worker threads; safe to call from several at once.

#include "platform/childprocess/ProcessRunner.h"
#include "platform/files/MountTable.h"
#include "platform/files/SourceCopy.h"
#include "platform/files/StuckMounts.h"
#include "platform/filesystem/FileSystem.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>

namespace harkwell {

class FileHelper {
public:
    static constexpr char kOption[] = "--file-helper";
    static constexpr std::chrono::seconds kDeadline{5};
    // An audio file's duration is read by a library in several calls, between which the child says
    // nothing: the whole probe has this long.
    static constexpr std::chrono::seconds kDurationLimit{10};

    // `program` answers kOption: the application's own binary. "/proc/self/exe" names the running
    // one even after an update replaced its file. `processes` outlives every call.
    FileHelper(ProcessRunner& processes, QByteArray program, std::chrono::milliseconds deadline = kDeadline);

    // Whether a call about `path` belongs here: anywhere off the local disks, a mount may stop
    // answering. Asks the kernel's mount table, touching no mount.
    bool mayHang(const QString& path);
    // Whether a call about `path` is held back: a child left behind on its mount has not ended.
    bool isHeld(const QString& path);

    // The calls of FileSystem, of SourceCopy and of a duration probe, made by a child. A call that got
    // no answer in time, or whose child could not start, gives none: an empty outer optional, an
    // error marked `unanswered`, or Unanswered.
    std::expected<QList<FolderEntry>, ListingError> list(
        const QString& path, const std::function<bool()>& answered, bool lookUpUntyped);
    std::optional<std::optional<FileStat>> stat(const QString& path, bool followLinks);
    std::optional<bool> exists(const QString& path);
    std::optional<int> readError(const QString& path);
    std::optional<int> writeError(const QString& path);
    std::expected<void, SourceCopyError> copyInto(const QString& sourcePath, const std::optional<FileStat>& expected,
        int destination, const QString& destinationName, const std::function<bool()>& answered);
    std::optional<bool> sameBytes(const QString& kept, const QString& source, const std::function<bool()>& answered);
    std::optional<std::optional<double>> duration(const QString& path);

private:
    // The child's lines but its answers, once it ended as it should; nothing otherwise. `answered`
    // is told of each answer; `passed` is handed to the child as its descriptor 3.
    std::optional<QList<QByteArray>> ask(
        QList<QByteArray> arguments, const std::function<bool()>& answered, std::chrono::milliseconds idle, int passed = -1);
    // The errno a call answering one ("readerror", "writeerror") gives for `path`; nothing unanswered.
    std::optional<int> errorOf(const QByteArray& call, const QString& path);

    ProcessRunner& m_processes;
    const QByteArray m_program;
    const std::chrono::milliseconds m_deadline;
    StuckMounts m_stuck;  // the mounts whose last child is still held, by mount point
    MountTable m_mounts;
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
