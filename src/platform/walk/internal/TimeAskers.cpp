/*
 * Queues batches of files still waiting for their times, which the walk's thread posts and worker
 * threads take through next() and work(), asking statx for each file. The queue is bounded: past
 * its limit post() takes back the oldest batch and asks it on the walk's thread. An idle worker
 * spins briefly on atomic copies of the queue length and the closed flag before it sleeps, and
 * post() notifies only when some worker sleeps. finish() closes the queue, asks what is left on
 * the caller's thread, then joins every worker.
 */
#include "platform/walk/internal/TimeAskers.h"
#include "platform/threads/ThreadName.h"

#include "platform/walk/internal/Spin.h"

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace harkwell::walk {

void TimeAskers::ask(int fd, PendingFile& pending)
{
    struct statx info { };
    // Only the times and the type: no other field is worked out, nor a network mount asked afresh.
    pending.found
        = fd >= 0
          && ::statx(fd, pending.file.relative.data() + pending.nameAt,
                 AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MTIME | STATX_BTIME, &info)
                 == 0
          && S_ISREG(info.stx_mode);
    // With no descriptor or a failed call nothing is asked or found, and a non-regular entry is
    // not found, so its times stay as they were.
    if (pending.found) {
        pending.file.modifiedMs = FolderReads::msecsOf(info.stx_mtime);
        // The file system may not report birth times, so the mask decides whether `bornMs` is set.
        pending.file.bornMs = (info.stx_mask & STATX_BTIME) ? std::optional(FolderReads::msecsOf(info.stx_btime)) : std::nullopt;
    }
    // Marked asked even when not found, so the walk never asks it again.
    pending.ask = false;
    pending.fresh = true;
    pending.asked = true;
}

void TimeAskers::ask(Batch& batch)
{
    const int fd = batch.folder ? batch.folder->fd : -1;
    for (size_t index = 0; index < batch.count; ++index)
        if (batch.files[index].ask)
            ask(fd, batch.files[index]);
    // Lets go of the batch's hold on its folder once every file is asked.
    batch.folder.reset();
}

bool TimeAskers::start(int processors)
{
    // Leaves a processor for the walk itself: 8 processors give 7, clamped to 4; 1 or 2 give 1.
    const int count = std::clamp(processors - 1, 1, kMostThreads);
    try {
        for (int index = 0; index < count; ++index)
            m_threads.emplace_back([this] {
                ThreadName::set("hw.walk.times");
                work();
            });
    } catch (const std::system_error&) {
        // As many as could be had; none means the walk asks by itself.
    }
    m_started = int(m_threads.size());
    return running();
}

void TimeAskers::post(Batch* batch)
{
    Batch* own = nullptr;
    bool wake = false;
    {
        std::lock_guard guard(m_lock);
        m_jobs.push_back(batch);
        // With `m_mostWaiting` 3, the fourth batch pushes out the oldest, which is asked below on
        // this thread, outside the lock.
        if (m_jobs.size() > m_mostWaiting) {
            own = m_jobs.front();
            m_jobs.pop_front();
        }
        m_queued.store(m_jobs.size(), std::memory_order_release);
        // Read under the lock, so a worker counted as sleeping is sure to be woken.
        wake = m_sleeping > 0;
    }
    if (wake)
        m_wake.notify_one();
    if (own)
        ask(*own);
}

void TimeAskers::finish()
{
    if (m_threads.empty())
        return;
    {
        std::lock_guard guard(m_lock);
        m_closed = true;
        m_closing.store(true, std::memory_order_release);
    }
    m_wake.notify_all();
    // next(false) never waits; it returns the batches no worker has taken yet, and the joins below
    // wait for those being asked.
    while (Batch* batch = next(false))
        ask(*batch);
    for (std::thread& thread : m_threads)
        thread.join();
    m_threads.clear();
}

Batch* TimeAskers::next(bool wait)
{
    if (wait)
        Spin::until([this] { return m_queued.load(std::memory_order_acquire) > 0 || m_closing.load(std::memory_order_acquire); });
    std::unique_lock lock(m_lock);
    if (wait) {
        ++m_sleeping;
        // The spin can miss work that another worker took, so the predicate is checked again under
        // the lock.
        m_wake.wait(lock, [this] { return m_closed || !m_jobs.empty(); });
        --m_sleeping;
    }
    // Only after closing can a woken worker find the queue empty, which ends work().
    if (m_jobs.empty())
        return nullptr;
    Batch* batch = m_jobs.front();
    m_jobs.pop_front();
    m_queued.store(m_jobs.size(), std::memory_order_release);
    return batch;
}

void TimeAskers::work()
{
    while (Batch* batch = next(true))
        ask(*batch);
}

}  // namespace harkwell::walk
