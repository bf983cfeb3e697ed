/*
 * Runs one possibly blocking folder read or time query on a detached thread, and lets the walk
 * wait for it with a deadline. readFolder() and askTimes() only build the job for run(). The
 * thread keeps its own reference to the MountRead, so the object outlives a walk that gave up
 * waiting. Results are moved in under m_lock. Then m_busy is cleared and waiters are woken.
 */
#include "platform/walk/internal/MountRead.h"
#include "platform/threads/ThreadName.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace harkwell::walk {

std::shared_ptr<MountRead> MountRead::run(Job job)
{
    auto read = std::make_shared<MountRead>();
    try {
        std::thread([read, job = std::move(job)] {
            ThreadName::set("hw.walk.mount");
            ReadAhead::Folder folder;
            std::vector<Times> times;
            job(folder, times);
            {
                std::lock_guard guard(read->m_lock);
                read->m_folder = std::move(folder);
                read->m_times = std::move(times);
                read->m_finished = true;
            }
            // m_busy has its own shared_ptr, so a holder of busy() still sees the thread end after
            // the MountRead itself is dropped.
            read->m_busy->store(false, std::memory_order_release);
            read->m_done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // Thrown when no thread can be started. The caller gets null and nothing runs.
        return nullptr;
    }
    return read;
}

std::shared_ptr<MountRead> MountRead::readFolder(
    std::shared_ptr<FolderFd> parent, std::shared_ptr<FolderFd> root, QByteArray path, QByteArray name)
{
    return run([parent = std::move(parent), root = std::move(root), path = std::move(path), name = std::move(name)](
                   ReadAhead::Folder& result, std::vector<Times>&) {
        // openBelow may fail with ENOSYS where openat2 cannot be used. That is passed on as the
        // error like any other.
        const int fd
            = parent ? FolderReads::openIn(parent->fd, name.constData()) : FolderReads::openBelow(root->fd, path.constData());
        if (fd < 0) {
            result.error = errno;
            return;
        }
        result.opened = true;
        result.handle = std::make_shared<FolderFd>(fd, true);
        // A failed statx only leaves `known` false; the names are still read.
        result.known = ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MTIME | STATX_INO, &result.self) == 0;
        result.read = FolderReads::readChildren(fd, result.names.names, result.names.children);
        if (!result.read) {
            result.error = errno;
            return;
        }
        // The walk asks nothing of a mount's folder itself, not even what an entry is.
        for (WalkMemory::Child& child : result.names.children) {
            // A failed statx leaves the entry's type unknown.
            if (child.type != DT_UNKNOWN)
                continue;
            char own[NAME_MAX + 1];
            std::memcpy(own, result.names.name(child).data(), child.nameSize);
            own[child.nameSize] = '\0';
            struct statx info { };
            if (::statx(fd, own, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &info) == 0)
                child.type = FolderReads::entryType(info.stx_mode);
        }
    });
}

std::shared_ptr<MountRead> MountRead::askTimes(
    std::shared_ptr<FolderFd> folder, std::shared_ptr<FolderFd> root, QByteArray path, std::vector<QByteArray> names)
{
    return run([folder = std::move(folder), root = std::move(root), path = std::move(path), names = std::move(names)](
                   ReadAhead::Folder&, std::vector<Times>& times) {
        // Sized first, so when the folder cannot be opened every name comes back with found false.
        times.resize(names.size());
        std::shared_ptr<FolderFd> open = folder;
        if (!open) {
            // An empty path with no folder open is not opened at all.
            const int fd = path.isEmpty() ? -1 : FolderReads::openBelow(root->fd, path.constData());
            if (fd < 0)
                return;
            open = std::make_shared<FolderFd>(fd, true);
        }
        for (size_t index = 0; index < names.size(); ++index) {
            struct statx info { };
            Times& asked = times[index];
            // A failed statx, or anything other than a regular file, counts as not found.
            asked.found = ::statx(open->fd, names[index].constData(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
                              STATX_TYPE | STATX_MTIME | STATX_BTIME, &info)
                              == 0
                          && S_ISREG(info.stx_mode);
            if (asked.found) {
                asked.modifiedMs = FolderReads::msecsOf(info.stx_mtime);
                if (info.stx_mask & STATX_BTIME)
                    asked.bornMs = FolderReads::msecsOf(info.stx_btime);
            }
        }
    });
}

bool MountRead::wait(Clock& clock, std::optional<qint64> deadlineMs)
{
    std::unique_lock lock(m_lock);
    while (!m_finished) {
        if (!deadlineMs) {
            m_done.wait(lock);
            continue;
        }
        // The deadline is measured on `clock` and checked again after each wait of at most 50 ms.
        // For example, 120 ms left waits 50, 50, then 20.
        const qint64 left = *deadlineMs - clock.monotonic().count();
        if (left <= 0)
            return false;
        m_done.wait_for(lock, std::chrono::milliseconds(std::min<qint64>(left, 50)));
    }
    return true;
}

}  // namespace harkwell::walk
