/*
 * Opens and reads one folder on a detached thread, so that a caller can give up waiting on a slow
 * mount. The thread holds a shared pointer to the MountRead, so the object outlives a caller that
 * stops waiting. The thread stores its result under the lock, sets m_finished, clears the flag
 * m_busy points to, and wakes the waiters. wait blocks until the result is in or the deadline
 * passes.
 */
#include "platform/walk/MountRead.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace harkwell::walk {

std::shared_ptr<MountRead> MountRead::start(std::shared_ptr<FolderFd> parent, std::shared_ptr<FolderFd> root, QByteArray path,
                                            QByteArray name)
{
    auto read = std::make_shared<MountRead>();
    try {
        std::thread([read, parent = std::move(parent), root = std::move(root), path = std::move(path), name = std::move(name)] {
            ReadAhead::Folder result;
            // With a parent, the folder is opened by name in the parent's descriptor; otherwise it
            // is opened by path below root.
            const int fd = parent ? FolderReads::openIn(parent->fd, name.constData()) : FolderReads::openBelow(root->fd, path.constData());
            if (fd < 0) {
                result.error = errno;
            } else {
                result.opened = true;
                result.handle = std::make_shared<FolderFd>(fd, true);
                // An empty path with AT_EMPTY_PATH makes statx describe the open descriptor
                // itself.
                result.known = ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MTIME | STATX_INO, &result.self) == 0;
                result.read = FolderReads::readChildren(fd, result.names.names, result.names.children);
                if (!result.read)
                    result.error = errno;
            }
            {
                std::lock_guard guard(read->m_lock);
                read->m_result = std::move(result);
                read->m_finished = true;
            }
            read->m_busy->store(false, std::memory_order_release);
            read->m_done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return read;
}

// Without a deadline, this waits for as long as it takes. With one, it wakes at least every 50 ms
// to check the clock again: with 120 ms left it waits 50, 50 and 20 ms, then returns nothing if
// the read has not finished.
std::optional<ReadAhead::Folder> MountRead::wait(Clock& clock, std::optional<qint64> deadlineMs)
{
    std::unique_lock lock(m_lock);
    while (!m_finished) {
        if (!deadlineMs) {
            m_done.wait(lock);
            continue;
        }
        const qint64 left = *deadlineMs - clock.msecsSinceEpoch();
        if (left <= 0)
            return std::nullopt;
        m_done.wait_for(lock, std::chrono::milliseconds(std::min<qint64>(left, 50)));
    }
    return std::move(m_result);
}

}  // namespace harkwell::walk
