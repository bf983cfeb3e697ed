/*
 * Gives the base clock its steady_clock reading, and lets the system clock take wall time from Qt
 * and sleep on a QCoro timer.
 */
#include "platform/clock/Clock.h"

#include <qcoro/qcorotimer.h>

namespace harkwell {

std::chrono::milliseconds Clock::monotonic() const
{
    // Counts from steady_clock's own epoch, so only differences between readings mean anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

std::chrono::milliseconds SystemClock::monotonic() const { return Clock::monotonic(); }

QDateTime SystemClock::now() const { return QDateTime::currentDateTime(); }

qint64 SystemClock::msecsSinceEpoch() const { return QDateTime::currentMSecsSinceEpoch(); }

QCoro::Task<> SystemClock::sleep(std::chrono::milliseconds duration)
{
    // A negative duration is clamped to zero before it reaches the timer.
    co_await QCoro::sleepFor(duration < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : duration);
}

}  // namespace harkwell
