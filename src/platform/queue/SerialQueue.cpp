#include "platform/queue/SerialQueue.h"

#include "platform/threads/ThreadName.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace harkwell {

namespace {

// Threads whose queue let them go, kept until they have ended: a QThread may be deleted only then.
// Never destroyed, so that one still stuck at exit is neither waited for nor reported as leaked.
// Process-wide: the threads are the process's, let go by any queue and reaped by the next.
std::mutex g_retiredLock;  // guards g_retired
// Process-wide: as the threads it holds.
std::vector<QThread*>* g_retired = new std::vector<QThread*>;

void retire(QThread* thread)
{
    std::vector<QThread*> ended;
    {
        std::lock_guard guard(g_retiredLock);
        const auto split = std::partition(g_retired->begin(), g_retired->end(), [](QThread* t) { return !t->isFinished(); });
        ended.assign(split, g_retired->end());
        g_retired->erase(split, g_retired->end());
        if (thread)
            g_retired->push_back(thread);
    }
    for (QThread* done : ended) {
        done->wait();
        delete done;
    }
}

}  // namespace

SerialQueue::SerialQueue(const QString& label, End end, WhenBusy whenBusy)
    : m_label(label), m_end(end), m_whenBusy(whenBusy), m_thread(std::make_unique<QThread>()),
      m_pending(std::make_shared<std::atomic<int>>(0))
{
    m_thread->setObjectName(label);
    m_context = new QObject;
    m_context->moveToThread(m_thread.get());
    QObject::connect(m_thread.get(), &QThread::finished, m_context, &QObject::deleteLater);
    m_thread->start();
    retire(nullptr);
}

SerialQueue::~SerialQueue()
{
    if (m_end == End::LetGo) {
        // The thread ends after the work already posted; nobody waits for it here.
        QThread* thread = m_thread.release();
        QMetaObject::invokeMethod(
            m_context, [thread] { thread->quit(); }, Qt::QueuedConnection);
        retire(thread);
        return;
    }
    // Work already posted runs before the thread stops.
    sync([] {});
    m_thread->quit();
    m_thread->wait();
}

void SerialQueue::post(std::function<void()> work, WhenBusy whenBusy)
{
    if (whenBusy == WhenBusy::RunAside) {
        int idle = 0;
        if (!m_pending->compare_exchange_strong(idle, 1)) {
            runAside(std::move(work));
            return;
        }
    } else {
        m_pending->fetch_add(1);
    }
    QMetaObject::invokeMethod(
        m_context,
        [pending = m_pending, work = std::move(work)]() mutable {
            work();
            work = nullptr;  // what the work held goes before the queue counts as idle
            pending->fetch_sub(1);
        },
        Qt::QueuedConnection);
}

void SerialQueue::runAside(std::function<void()> work) const
{
    // Detached: work stuck on a frozen disk must not hold up the end of the process.
    std::thread([name = m_label.toUtf8(), work = std::move(work)] {
        ThreadName::set(name.constData());
        work();
    }).detach();
}

void SerialQueue::sync(const std::function<void()>& work)
{
    if (isCurrent()) {
        work();
        return;
    }
    m_pending->fetch_add(1);
    QMetaObject::invokeMethod(
        m_context, [&work] { work(); }, Qt::BlockingQueuedConnection);
    m_pending->fetch_sub(1);
}

bool SerialQueue::isCurrent() const { return QThread::currentThread() == m_thread.get(); }

}  // namespace harkwell
