#pragma once
// A folder that is a mount of its own inside the walked tree is opened and read on a thread of its
// own, which the walk waits for until its deadline at most: a frozen mount (a network share whose
// server went away, a stuck user-space file system) then holds one abandoned thread, not the walk.
// start() and wait() run on the walk's thread; the reading thread ends when the call it is in does.

#include "platform/clock/Clock.h"
#include "platform/walk/ReadAhead.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace harkwell::walk {

class MountRead {
public:
    // Starts reading the folder `name` in `parent`, or at `path` below `root` when there is no
    // parent open; none when no thread could be had.
    static std::shared_ptr<MountRead> start(std::shared_ptr<FolderFd> parent, std::shared_ptr<FolderFd> root,
                                            QByteArray path, QByteArray name);

    // What was read, once it was; none when `deadlineMs` on `clock` passed first.
    std::optional<ReadAhead::Folder> wait(Clock& clock, std::optional<qint64> deadlineMs);

    // True while the call that reads it has not returned.
    std::shared_ptr<std::atomic<bool>> busy() const { return m_busy; }

private:
    std::mutex m_lock;  // guards m_finished and m_result
    std::condition_variable m_done;
    bool m_finished = false;
    ReadAhead::Folder m_result;
    const std::shared_ptr<std::atomic<bool>> m_busy = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace harkwell::walk
