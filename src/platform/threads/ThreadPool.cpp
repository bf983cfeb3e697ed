#include "platform/threads/ThreadPool.h"

#include "platform/syslog/SystemLog.h"
#include "platform/threads/ThreadName.h"
#include "platform/threads/ThreadStart.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace harkwell {

namespace {
// How soon a pool asks again for a thread the system refused, when nothing else asks first.
constexpr std::chrono::milliseconds kRetry{250};
}  // namespace

// Shared with the pool's threads, which may outlive the pool object by the last steps of their end.
struct ThreadPool::State {
    std::mutex lock;
    std::condition_variable work;  // a job for an idle thread, or the pool's end
    std::condition_variable done;  // a job finished, or a thread ended
    struct Queued {
        Job job;
        std::optional<QFutureInterfaceBase> future;  // what run() answers through, to find the job by
    };
    std::deque<Queued> queue;
    QByteArray name;
    Log log;
    std::function<void()> armRetry;  // empty once the pool object is going
    int maxThreads = std::max(1, QThread::idealThreadCount());
    std::optional<std::chrono::milliseconds> expiry = std::chrono::milliseconds(30'000);
    int threads = 0;   // living
    int starting = 0;  // started, not yet looking for work
    int idle = 0;      // waiting for work, not yet woken
    int wakes = 0;     // idle threads woken for a job
    int running = 0;   // running a job
    bool retryArmed = false;
    bool refused = false;  // said, and no thread has started since
    bool ending = false;

    // Hands the queued jobs to idle threads and starts threads up to the limit; what was said
    // about a refusal is left in `said` for the caller to log once the lock is let go.
    void dispatch(const std::shared_ptr<State>& self, QString& said)
    {
        while (queue.size() > std::size_t(wakes + starting)) {
            if (idle > 0) {
                --idle;
                ++wakes;
                work.notify_one();
                continue;
            }
            if (threads >= maxThreads)
                return;
            ++threads;
            ++starting;
            auto started = ThreadStart::start([self] { self->loop(self); });
            if (started) {
                started->detach();
                refused = false;
                continue;
            }
            --threads;
            --starting;
            if (!std::exchange(refused, true))
                said = QStringLiteral("[harkwell] %1: %2; its work waits until one can start")
                           .arg(name.isEmpty() ? QStringLiteral("thread pool") : QString::fromUtf8(name), started.error());
            // Asked again by the next job handed in or finished, and by the timer, which needs no thread.
            if (!retryArmed && armRetry) {
                retryArmed = true;
                armRetry();
            }
            return;
        }
    }

    void say(const QString& said)
    {
        if (said.isEmpty())
            return;
        Log to;
        {
            std::lock_guard guard(lock);
            to = log;
        }
        if (to)
            to(said);
        else
            SystemLog::write(said);
    }

    void loop(const std::shared_ptr<State>& self)
    {
        std::unique_lock held(lock);
        if (!name.isEmpty())
            ThreadName::set(name.constData());
        --starting;
        for (;;) {
            if (!queue.empty()) {
                Job job = std::move(queue.front().job);
                queue.pop_front();
                ++running;
                // What still waits behind it asks again for the threads the system refused.
                QString said;
                dispatch(self, said);
                held.unlock();
                say(said);
                job();
                job = nullptr;  // what the job held goes before it counts as done
                held.lock();
                --running;
                done.notify_all();
                continue;
            }
            if (ending)
                break;
            ++idle;
            const auto woken = [this] { return wakes > 0 || ending; };
            bool signalled = true;
            if (expiry)
                signalled = work.wait_for(held, *expiry, woken);
            else
                work.wait(held, woken);
            if (signalled && wakes > 0) {
                --wakes;  // the waker counted this thread out of the idle ones
                continue;
            }
            --idle;
            if (!signalled)
                break;  // expired
        }
        --threads;
        done.notify_all();
    }
};

ThreadPool::ThreadPool(Kind kind, QObject* parent)
    : QObject(parent), m_state(std::make_shared<State>()), m_retry(new QTimer(this))
{
    if (kind == Kind::Shared) {
        // Its retry timer runs on the application's thread, whichever thread asked for it first.
        if (const QCoreApplication* app = QCoreApplication::instance(); app && QThread::currentThread() != app->thread())
            moveToThread(app->thread());
        // As Qt's shared pool was: the end of the application object waits for its jobs.
        qAddPostRoutine(&ThreadPool::drainShared);
    }
    m_retry->setSingleShot(true);
    m_retry->setInterval(kRetry);
    connect(m_retry, &QTimer::timeout, this, [state = m_state] {
        QString said;
        {
            std::lock_guard guard(state->lock);
            state->retryArmed = false;
            state->dispatch(state, said);
        }
        state->say(said);
    });
    // Armed from any thread, under the state's lock; the timer is started on the pool's own thread.
    m_state->armRetry = [timer = m_retry] { QMetaObject::invokeMethod(timer, [timer] { timer->start(); }); };
    connect(this, &QObject::objectNameChanged, this, [state = m_state](const QString& name) {
        std::lock_guard guard(state->lock);
        state->name = name.toUtf8();
    });
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard guard(m_state->lock);
        m_state->armRetry = nullptr;
    }
    drain();
    std::unique_lock held(m_state->lock);
    m_state->ending = true;
    m_state->work.notify_all();
    m_state->done.wait(held, [this] { return m_state->threads == 0; });
}

void ThreadPool::drain()
{
    std::deque<State::Queued> dropped;
    QString said;
    {
        std::unique_lock held(m_state->lock);
        while (!m_state->queue.empty() || m_state->running > 0) {
            if (m_state->threads == 0) {
                m_state->dispatch(m_state, said);
                if (m_state->threads == 0) {
                    dropped = std::exchange(m_state->queue, {});
                    break;
                }
            }
            m_state->done.wait(held);
        }
    }
    m_state->say(said);
    if (!dropped.empty())
        m_state->say(QStringLiteral("[harkwell] %1: ended without a thread; %2 job(s) never ran")
                         .arg(m_state->name.isEmpty() ? QStringLiteral("thread pool") : QString::fromUtf8(m_state->name))
                         .arg(dropped.size()));
    // Their futures end cancelled as the jobs go, outside the lock: a future's watcher may hand in more.
}

void ThreadPool::setMaxThreadCount(int count)
{
    QString said;
    {
        std::lock_guard guard(m_state->lock);
        m_state->maxThreads = std::max(1, count);
        m_state->dispatch(m_state, said);
    }
    m_state->say(said);
}

int ThreadPool::maxThreadCount() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->maxThreads;
}

void ThreadPool::setExpiryTimeout(int msecs)
{
    std::lock_guard guard(m_state->lock);
    m_state->expiry = msecs < 0 ? std::nullopt : std::optional(std::chrono::milliseconds(msecs));
}

void ThreadPool::setLog(Log log)
{
    std::lock_guard guard(m_state->lock);
    m_state->log = std::move(log);
}

int ThreadPool::activeThreadCount() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->running + m_state->starting;
}

void ThreadPool::start(Job job) { enqueue(std::nullopt, std::move(job)); }

void ThreadPool::enqueue(std::optional<QFutureInterfaceBase> future, Job job)
{
    QString said;
    {
        std::lock_guard guard(m_state->lock);
        m_state->queue.push_back({std::move(job), std::move(future)});
        m_state->dispatch(m_state, said);
    }
    m_state->say(said);
}

void ThreadPool::clear()
{
    std::deque<State::Queued> dropped;
    {
        std::lock_guard guard(m_state->lock);
        dropped = std::exchange(m_state->queue, {});
        m_state->done.notify_all();
    }
    // Their futures end as they go, outside the lock: a future's continuation may hand in more.
}

bool ThreadPool::runIfQueued(const QFutureInterfaceBase& future)
{
    Job job;
    {
        std::lock_guard guard(m_state->lock);
        auto& queue = m_state->queue;
        const auto found
            = std::ranges::find_if(queue, [&future](const State::Queued& queued) { return queued.future == future; });
        if (found == queue.end())
            return false;
        job = std::move(found->job);
        queue.erase(found);
        ++m_state->running;
    }
    job();
    job = nullptr;
    std::lock_guard guard(m_state->lock);
    --m_state->running;
    m_state->done.notify_all();
    return true;
}

bool ThreadPool::waitForDone(int msecs)
{
    using Clock = std::chrono::steady_clock;
    const std::optional<Clock::time_point> until
        = msecs < 0 ? std::nullopt : std::optional(Clock::now() + std::chrono::milliseconds(msecs));
    std::unique_lock held(m_state->lock);
    while (!m_state->queue.empty() || m_state->running > 0) {
        // The timer may not run while this waits on its thread: ask for threads here as well.
        QString said;
        m_state->dispatch(m_state, said);
        if (!said.isEmpty()) {
            held.unlock();
            m_state->say(said);
            held.lock();
            continue;
        }
        const Clock::time_point next = Clock::now() + kRetry;
        if (until && *until <= Clock::now())
            return false;
        m_state->done.wait_until(held, until ? std::min(next, *until) : next);
    }
    return true;
}

ThreadPool& ThreadPool::shared()
{
    // Process-wide: never destroyed, as a job still running at exit holds it.
    static ThreadPool* const pool = new ThreadPool(Kind::Shared, nullptr);
    return *pool;
}

void ThreadPool::drainShared() { shared().drain(); }

}  // namespace harkwell
