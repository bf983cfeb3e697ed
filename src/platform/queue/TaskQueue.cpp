/*
 * Hands each posted job to the serial queue's thread and runs the jobs there one after another
 * from a single drain loop.
 */
#include "platform/queue/TaskQueue.h"

namespace harkwell {

TaskQueue::TaskQueue(const QString& label) : m_queue(label) { }

TaskQueue::~TaskQueue()
{
    m_queue.sync([this] { m_jobs.clear(); });
}

void TaskQueue::post(Job job)
{
    m_queue.post([this, job = std::move(job)]() mutable { enqueue(std::move(job)); });
}

void TaskQueue::enqueue(Job job)
{
    m_jobs.push_back(std::move(job));
    // A job that arrives while another is suspended only joins the deque, and the drain already
    // running takes it.
    if (!m_draining)
        drain();
}

QCoro::Task<> TaskQueue::drain()
{
    m_draining = true;
    while (!m_jobs.empty()) {
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        co_await job();
    }
    m_draining = false;
}

}  // namespace harkwell
