#pragma once
// Every call the walk makes inside a mount of its own below the walked tree (opening a folder,
// reading its names, asking its files' times) runs on a thread of its own, which the walk waits
// for until its deadline at most: a frozen mount (a network share whose server went away, a stuck
// user-space file system) then holds one abandoned thread, not the walk, however deep inside the
// mount the call that hangs is. readFolder(), askTimes() and wait() run on the walk's thread; the
// calling thread ends when the call it is in does, and owns everything it touches.

#include "platform/clock/Clock.h"
#include "platform/walk/internal/ReadAhead.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace harkwell::walk {

class MountRead {
public:
    // One file's times, as asked.
    struct Times {
        bool found = false;  // the disk gave a regular file
        qint64 modifiedMs = 0;
        std::optional<qint64> bornMs;
    };

    // Starts reading the folder `name` in `parent`, or at `path` below `root` when there is no
    // parent open, with the type of every entry the folder gives none; none when no thread could be had.
    static std::shared_ptr<MountRead> readFolder(
        std::shared_ptr<FolderFd> parent, std::shared_ptr<FolderFd> root, QByteArray path, QByteArray name);
    // Starts asking the times of the files `names` in `folder`, or in the folder at `path` below
    // `root` when it is not open; none when no thread could be had.
    static std::shared_ptr<MountRead> askTimes(
        std::shared_ptr<FolderFd> folder, std::shared_ptr<FolderFd> root, QByteArray path, std::vector<QByteArray> names);

    // True once the call has returned; false when `deadlineMs` on `clock`'s monotonic time passed first.
    bool wait(Clock& clock, std::optional<qint64> deadlineMs);
    // What was read or asked, once wait() said so.
    ReadAhead::Folder takeFolder() { return std::move(m_folder); }
    std::vector<Times> takeTimes() { return std::move(m_times); }

    // True while the call has not returned.
    std::shared_ptr<std::atomic<bool>> busy() const { return m_busy; }

private:
    using Job = std::function<void(ReadAhead::Folder&, std::vector<Times>&)>;
    static std::shared_ptr<MountRead> run(Job job);

    std::mutex m_lock;  // guards m_finished, m_folder and m_times
    std::condition_variable m_done;
    bool m_finished = false;
    ReadAhead::Folder m_folder;
    std::vector<Times> m_times;
    const std::shared_ptr<std::atomic<bool>> m_busy = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace harkwell::walk
