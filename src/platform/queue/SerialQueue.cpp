#include "platform/queue/SerialQueue.h"

#include "platform/syslog/SystemLog.h"
#include "platform/threads/ThreadName.h"
#include "platform/threads/ThreadStart.h"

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
    (void)ensureRunning();
    retire(nullptr);
}

bool SerialQueue::ensureRunning()
{
    std::lock_guard guard(m_startLock);
    return ensureRunningLocked();
}

bool SerialQueue::ensureRunningLocked()
{
    if (m_thread->isRunning())
        return true;
    m_thread->start();
    if (m_thread->isRunning()) {
        if (std::exchange(m_toldRefused, false))
            SystemLog::write(QStringLiteral("[harkwell] %1: thread started; the work posted meanwhile runs now").arg(m_label));
        if (!m_waiting.empty()) {
            // After whatever a sync() is running on its caller, which was posted before these.
            QMetaObject::invokeMethod(
                m_context, [alone = m_withoutThread] { std::lock_guard waited(*alone); }, Qt::QueuedConnection);
            for (std::function<void()>& work : std::exchange(m_waiting, {}))
                QMetaObject::invokeMethod(m_context, std::move(work), Qt::QueuedConnection);
        }
        return true;
    }
    if (!std::exchange(m_toldRefused, true))
        SystemLog::write(
            QStringLiteral("[harkwell] %1: no thread could be started; posted work waits, asked again at the next post")
                .arg(m_label));
    return false;
}

void SerialQueue::dropUnstarted()
{
    const int dropped = m_pending->load();
    if (dropped > 0)
        SystemLog::write(
            QStringLiteral("[harkwell] %1: ended without a thread; %2 posted item(s) never ran").arg(m_label).arg(dropped));
    // Its posted work goes with it.
    m_waiting.clear();
    delete m_context;
    m_context = nullptr;
}

SerialQueue::~SerialQueue()
{
    if (!ensureRunning()) {
        dropUnstarted();
        return;
    }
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
    std::function<void()> item = [pending = m_pending, work = std::move(work)]() mutable {
        work();
        work = nullptr;  // what the work held goes before the queue counts as idle
        pending->fetch_sub(1);
    };
    std::lock_guard guard(m_startLock);
    if (ensureRunningLocked())
        QMetaObject::invokeMethod(m_context, std::move(item), Qt::QueuedConnection);
    else
        m_waiting.push_back(std::move(item));
}

void SerialQueue::runAside(std::function<void()> work)
{
    // Detached: work stuck on a frozen disk must not hold up the end of the process.
    auto held = std::make_shared<std::function<void()>>(std::move(work));
    const auto aside = [name = m_label.toUtf8(), held] {
        ThreadName::set(name.constData());
        (*held)();
    };
    if (const std::optional<QString> refused = ThreadStart::detached(aside)) {
        // Without a thread of its own it waits its turn rather than being lost.
        SystemLog::write(QStringLiteral("[harkwell] %1: %2; the work waits its turn instead").arg(m_label, *refused));
        post([held] { (*held)(); }, WhenBusy::Queue);
    }
}

void SerialQueue::sync(const std::function<void()>& work)
{
    // Work this caller runs for want of a thread counts as the queue's own.
    if (isCurrent() || m_withoutThreadOn.load() == std::this_thread::get_id()) {
        work();
        return;
    }
    {
        std::unique_lock<std::recursive_mutex> alone(*m_withoutThread);
        std::deque<std::function<void()>> earlier;
        {
            std::lock_guard guard(m_startLock);
            if (!ensureRunningLocked())
                earlier = std::exchange(m_waiting, {});
            else
                alone.unlock();
        }
        if (alone.owns_lock()) {
            // No thread would ever run it: waiting for one would hold the caller for good. What was
            // posted before goes first, as the thread would have run it.
            m_withoutThreadOn = std::this_thread::get_id();
            for (std::function<void()>& item : earlier)
                item();
            work();
            m_withoutThreadOn = std::thread::id();
            return;
        }
    }
    m_pending->fetch_add(1);
    QMetaObject::invokeMethod(
        m_context, [&work] { work(); }, Qt::BlockingQueuedConnection);
    m_pending->fetch_sub(1);
}

bool SerialQueue::isCurrent() const { return QThread::currentThread() == m_thread.get(); }

}  // namespace harkwell
