/*
 * Runs a detached one-second loop that calls the tick until the owner is gone or the loop's
 * generation is outdated. start() bumps the generation through stop() and captures the new value.
 * stop() only bumps it, so an old loop ends after its next wait without ticking.
 */
#include "recording/RecordingTicks.h"

#include "platform/threads/MainThread.h"

#include "platform/clock/Clock.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace harkwell {

namespace {

using namespace std::chrono_literals;

QCoro::Task<> everySecond(Clock& clock, QPointer<QObject> owner, std::function<bool()> tick)
{
    for (;;) {
        auto waiting = clock.sleep(1s);
        co_await waiting;
        if (!owner || !tick())
            co_return;
    }
}

}  // namespace

RecordingTicks::RecordingTicks(Clock& clock, QObject* owner, std::function<void()> tick)
    : m_clock(clock), m_owner(owner), m_tick(std::move(tick))
{
    HARKWELL_ASSERT_MAIN_THREAD();
}

void RecordingTicks::start()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    stop();
    const quint64 generation = ++m_generation;
    everySecond(m_clock, m_owner, [this, generation] {
        if (generation != m_generation)
            return false;
        m_tick();
        return true;
    });
}

void RecordingTicks::stop() { ++m_generation; }

}  // namespace harkwell
