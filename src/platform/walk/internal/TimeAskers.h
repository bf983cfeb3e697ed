#pragma once
// Asks files' times on a few threads of its own while the walk reads on, since on most disks one
// thread spends far longer waiting on statx than on reading folders. Its threads run ask(); start(),
// post() and finish() run on the walk's thread. A walk that asks only a few files' times never
// starts them.

#include "platform/walk/internal/PendingFile.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace harkwell::walk {

class TimeAskers {
public:
    // Past `mostWaiting` batches waiting (each holding its folder open), the walk asks by itself.
    explicit TimeAskers(int mostWaiting) : m_mostWaiting(size_t(std::max(1, mostWaiting))) { }
    ~TimeAskers() { finish(); }
    TimeAskers(const TimeAskers&) = delete;
    TimeAskers& operator=(const TimeAskers&) = delete;

    // Asks the times of one file in the open folder `fd` (-1: none to be had), or of a batch's
    // files that still wait for theirs: any thread.
    static void ask(int fd, PendingFile& pending);
    static void ask(Batch& batch);

    bool running() const { return !m_threads.empty(); }
    int threads() const { return m_started; }  // started, whether or not they ended since

    // False when no thread could be started: the walk then asks by itself.
    bool start(int processors);
    // Past a few waiting batches the walk asks for the oldest itself, so that no more than a
    // handful of folders are held open.
    void post(Batch* batch);
    // Every batch posted has its times once this returns.
    void finish();

private:
    static constexpr int kMostThreads = 4;

    Batch* next(bool wait);
    void work();

    std::mutex m_lock;  // guards m_jobs, m_closed and m_sleeping
    std::condition_variable m_wake;
    std::deque<Batch*> m_jobs;
    bool m_closed = false;
    int m_sleeping = 0;
    // Copies of the queue's length and of m_closed, for a look without the lock.
    std::atomic<size_t> m_queued = 0;
    std::atomic<bool> m_closing = false;
    std::vector<std::thread> m_threads;
    int m_started = 0;
    const size_t m_mostWaiting;
};

}  // namespace harkwell::walk
