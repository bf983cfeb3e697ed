#pragma once
// A serial queue for work that waits: a named worker thread whose jobs are coroutines, and the next
// job starts only when the one before has ended, however long it stayed suspended. Plain work
// posted with run() goes beside a job that waits, in the order it was posted.

#include "platform/queue/SerialQueue.h"

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>

namespace harkwell {

class TaskQueue {
public:
    using Job = std::function<QCoro::Task<>()>;

    explicit TaskQueue(const QString& label);
    // Drops the jobs not started; a job suspended at this moment stays suspended (a fake clock
    // going unwinds it).
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Any thread.
    void post(Job job);
    void run(std::function<void()> work) { m_queue.post(std::move(work)); }
    void sync(const std::function<void()>& work) { m_queue.sync(work); }
    bool isCurrent() const { return m_queue.isCurrent(); }

    // On the queue's thread: the same as post(), at once.
    void enqueue(Job job);
    // On the queue's thread: drops the jobs not started yet.
    void clear() { m_jobs.clear(); }

private:
    QCoro::Task<> drain();

    // Touched only on the queue's thread.
    std::deque<Job> m_jobs;
    bool m_draining = false;

    // Last, so its thread stops before the jobs it works on go away.
    SerialQueue m_queue;
};

}  // namespace harkwell
