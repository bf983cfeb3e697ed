#include "platform/walk/WalkMemory.h"

#include "platform/walk/internal/FolderReads.h"

#include <cstdio>

#include <sys/inotify.h>
#include <unistd.h>

namespace harkwell {

using namespace walk;

namespace {

// What makes a watched folder's notice: any change to its names or to a file's content or times.
constexpr quint32 kNoticeMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE
                                | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

WalkMemory::WalkMemory() : m_strayWatches(std::make_shared<StrayWatches>()) { }

WalkMemory::~WalkMemory()
{
    if (m_notices >= 0)
        ::close(m_notices);
}

void WalkMemory::clear()
{
    if (m_notices >= 0)
        ::close(m_notices);
    m_notices = -2;
    // Readers still at work add theirs on the old notices, which mean nothing now.
    m_strayWatches = std::make_shared<StrayWatches>();
    m_folders.clear();
    m_unanswered.clear();
    m_lastWhole.reset();
    m_watched.clear();
    m_localDevices.clear();
    m_outOfWatches.clear();
}

bool WalkMemory::timesStandUnwatched(const Folder& folder, quint32 turn) const
{
    if (folder.watch >= 0 || folder.timesAskedIn == 0 || !m_outOfWatches.contains(folder.device))
        return false;
    // Its turn, or twice past it: a walk cut short by its deadline may not have reached it then.
    if (turn - folder.timesAskedIn >= 2 * kAskUnwatchedEvery)
        return false;
    return (turn + quint32(folder.inode % kAskUnwatchedEvery)) % kAskUnwatchedEvery != 0;
}

void WalkMemory::takeNotices()
{
    {
        std::lock_guard guard(m_strayWatches->lock);
        // Each stands for a folder read on its own, with no walk to take its names: read next time.
        for (auto& [path, watch] : m_strayWatches->watches) {
            Folder& folder = m_folders[path];
            record(folder, path, watch);
            folder.dirty = true;
        }
        m_strayWatches->watches.clear();
    }
    if (m_notices < 0)
        return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(m_notices, buffer, sizeof buffer);
        if (got <= 0)
            return;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                // Notices were lost: nothing remembered can be trusted.
                for (auto& [path, folder] : m_folders)
                    folder.dirty = true;
                continue;
            }
            const auto watched = m_watched.find(event->wd);
            if (watched == m_watched.end())
                continue;
            const auto folder = m_folders.find(watched->second);
            if (folder != m_folders.end()) {
                folder->second.dirty = true;
                if (event->mask & IN_IGNORED)
                    folder->second.watch = -1;
            }
            if (event->mask & IN_IGNORED)
                m_watched.erase(watched);
        }
    }
}

int WalkMemory::notices()
{
    if (m_notices == -2)
        m_notices = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return m_notices;
}

int WalkMemory::addWatch(int notices, int fd)
{
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
    return ::inotify_add_watch(notices, procPath, kNoticeMask);
}

bool WalkMemory::watch(Folder& folder, const QByteArray& path, int fd, quint64 device)
{
    if (notices() < 0 || fd < 0)
        return false;
    auto local = m_localDevices.find(device);
    if (local == m_localDevices.end())
        local = m_localDevices.emplace(device, FolderReads::noticesCoverEverything(fd)).first;
    if (!local->second)
        return false;
    if (folder.watch >= 0)
        return true;
    const int watch = addWatch(m_notices, fd);
    if (watch < 0)
        return false;  // out of watches: this folder is read as if it were remote
    record(folder, path, watch);
    return true;
}

void WalkMemory::record(Folder& folder, const QByteArray& path, int watch)
{
    // One folder reached by two paths (a bind mount) shares one watch; the path seen last keeps it.
    if (const auto other = m_watched.find(watch); other != m_watched.end() && other->second != path) {
        if (const auto previous = m_folders.find(other->second); previous != m_folders.end()) {
            previous->second.watch = -1;
            previous->second.dirty = true;
        }
    }
    m_watched[watch] = path;
    folder.watch = watch;
}

void WalkMemory::forget(const QByteArray& path, Folder& folder)
{
    if (folder.watch < 0)
        return;
    const auto watched = m_watched.find(folder.watch);
    if (watched != m_watched.end() && watched->second == path) {
        ::inotify_rm_watch(m_notices, folder.watch);
        m_watched.erase(watched);
    }
    folder.watch = -1;
}

}  // namespace harkwell
