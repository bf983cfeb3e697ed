/*
 * A hand-driven clock for tests. sleep() records each requested duration and computes a monotonic
 * deadline, and an awaiter then lists the sleeper under the lock. advance(), setNow() and each new
 * sleep call wakeDue(), which takes out the sleepers that are due. It orders them by deadline and
 * then by arrival, and posts each resume to a per-sleep QObject living on the sleeping thread. A
 * sleeper still pending when the clock is unwound or destroyed is marked stopped and resumed, so
 * it ends by throwing Stopped. An atomic flag makes sure each handle is resumed at most once.
 */
#include "platform/clock/FakeClock.h"

#include <QThread>

#include <algorithm>

namespace harkwell {

// Holds nothing that needs destroying: the sleeping frame owns the state.
struct FakeClock::SleepAwaiter {
    FakeClock& clock;
    // Held by reference, since sleep()'s frame outlives this temporary awaiter.
    const std::chrono::milliseconds& deadline;
    const std::shared_ptr<SleepState>& state;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // Set before the sleeper is listed, because once the lock is released another thread's
        // wakeDue may post a resume that needs this handle.
        state->handle = handle;
        {
            QMutexLocker locker(&clock.m_lock);
            // m_nextOrder breaks ties, so sleepers with equal deadlines wake in the order they
            // slept.
            clock.m_sleepers.append(Sleeper{deadline, clock.m_nextOrder++, state});
        }
        // A sleep already due (zero, or the clock moved past it) still resumes through the event loop.
        clock.wakeDue();
    }
    // Whether the clock went before the deadline came.
    bool await_resume() const noexcept { return state->stopped; }
};

FakeClock::FakeClock(QDateTime start) : m_now(std::move(start)) { }

FakeClock::~FakeClock() { unwindSleepers(); }

void FakeClock::unwindSleepers()
{
    QList<std::shared_ptr<SleepState>> pending;
    {
        QMutexLocker locker(&m_lock);
        for (const Sleeper& sleeper : std::as_const(m_sleepers))
            pending.append(sleeper.state);
        for (const auto& waking : std::as_const(m_waking))
            if (auto state = waking.lock())
                pending.append(std::move(state));
        m_sleepers.clear();
        m_waking.clear();
    }
    for (const auto& state : std::as_const(pending)) {
        state->stopped = true;
        // A sleeper whose thread has already ended can only be unwound here.
        QObject* waker = state->waker;
        QThread* thread = waker ? waker->thread() : nullptr;
        // Resumed directly when the waker is gone, already on this thread, or its thread is not
        // running. Otherwise the resume is posted so the coroutine continues on its own thread.
        if (!thread || thread == QThread::currentThread() || thread->isFinished() || !thread->isRunning())
            resume(state);
        else
            QMetaObject::invokeMethod(
                waker, [state] { resume(state); }, Qt::QueuedConnection);
    }
}

void FakeClock::resume(const std::shared_ptr<SleepState>& state)
{
    // The exchange makes resume idempotent: a wake-up from wakeDue and one from unwindSleepers may
    // both arrive, and only the first resumes the handle.
    if (!state->resumed.exchange(true))
        state->handle.resume();
}

QDateTime FakeClock::now() const
{
    QMutexLocker locker(&m_lock);
    return m_now;
}

std::chrono::milliseconds FakeClock::monotonic() const
{
    QMutexLocker locker(&m_lock);
    return m_monotonic;
}

void FakeClock::setNow(const QDateTime& now)
{
    {
        QMutexLocker locker(&m_lock);
        // Example: moving the wall clock one hour forward adds 3,600,000 ms of monotonic time,
        // while moving it back adds nothing because of the max with 0.
        m_monotonic += std::chrono::milliseconds(std::max<qint64>(0, m_now.msecsTo(now)));
        m_now = now;
    }
    wakeDue();
}

void FakeClock::stepWallClock(std::chrono::milliseconds step)
{
    QMutexLocker locker(&m_lock);
    // Calls no wakeDue, because deadlines are monotonic and this leaves m_monotonic unchanged.
    m_now = m_now.addMSecs(step.count());
}

void FakeClock::setAutoAdvance(bool on)
{
    QMutexLocker locker(&m_lock);
    m_autoAdvance = on;
}

int FakeClock::pendingSleepers() const
{
    QMutexLocker locker(&m_lock);
    return int(m_sleepers.size());
}

QList<std::chrono::milliseconds> FakeClock::requestedSleeps() const
{
    QMutexLocker locker(&m_lock);
    return m_requested;
}

std::chrono::milliseconds FakeClock::totalRequested() const
{
    QMutexLocker locker(&m_lock);
    std::chrono::milliseconds total{0};
    for (auto d : m_requested)
        total += d;
    return total;
}

void FakeClock::advance(std::chrono::milliseconds duration)
{
    {
        QMutexLocker locker(&m_lock);
        m_now = m_now.addMSecs(duration.count());
        m_monotonic += duration;
    }
    wakeDue();
}

void FakeClock::wakeDue()
{
    QList<Sleeper> due;
    {
        QMutexLocker locker(&m_lock);
        auto firstLater = std::stable_partition(
            m_sleepers.begin(), m_sleepers.end(), [&](const Sleeper& s) { return s.deadline <= m_monotonic; });
        due = QList<Sleeper>(m_sleepers.begin(), firstLater);
        m_sleepers.erase(m_sleepers.begin(), firstLater);
        // Example: sleepers with (deadline 50, order 3), (30, 1) and (50, 2) wake as 30/1, then
        // 50/2, then 50/3.
        std::sort(due.begin(), due.end(), [](const Sleeper& a, const Sleeper& b) {
            return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
        });
        // Drops entries whose state is gone or already resumed, so m_waking holds only wake-ups
        // still waiting in an event queue for unwindSleepers to find.
        m_waking.removeIf([](const std::weak_ptr<SleepState>& w) {
            const auto state = w.lock();
            return !state || state->resumed;
        });
        for (const Sleeper& sleeper : std::as_const(due))
            m_waking.append(sleeper.state);
    }
    // Every wake-up is queued, never run inline, so advance() returns before any sleeper
    // continues.
    for (const Sleeper& sleeper : std::as_const(due)) {
        std::shared_ptr<SleepState> state = sleeper.state;
        // The clock may be gone by the time the wake-up runs, so it holds only the sleeper's state.
        QMetaObject::invokeMethod(
            state->waker, [state] { resume(state); }, Qt::QueuedConnection);
    }
}

QCoro::Task<> FakeClock::sleep(std::chrono::milliseconds duration)
{
    // A negative duration is recorded and scheduled as zero.
    duration = std::max(duration, std::chrono::milliseconds::zero());
    bool autoAdvance = false;
    std::chrono::milliseconds deadline;
    {
        QMutexLocker locker(&m_lock);
        m_requested.append(duration);
        autoAdvance = m_autoAdvance;
        deadline = m_monotonic + duration;
    }
    if (autoAdvance) {
        // Due at once, but resumed through the event loop like any other sleep, and unwound like
        // one if the clock goes first.
        advance(duration);
        QMutexLocker locker(&m_lock);
        // Re-read after advance() so the deadline equals the current monotonic time, keeping the
        // sleep due even if another thread moved the clock meanwhile.
        deadline = m_monotonic;
    }

    // Created on the calling thread and owned by this frame, so posted resumes run on this thread;
    // the state's QPointer goes null when the frame ends.
    auto waker = std::make_unique<detail::ClockWaker>();
    auto state = std::make_shared<SleepState>();
    state->waker = waker.get();
    // True means the clock unwound its sleepers before the deadline came. Throwing Stopped then
    // unwinds the awaiting coroutine.
    if (co_await SleepAwaiter{*this, deadline, state})
        throw Stopped{};
}

}  // namespace harkwell
