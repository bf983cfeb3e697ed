/*
 * Keeps a recording's running seconds as a banked total plus an optional open stretch. start()
 * zeroes the bank and opens a stretch, bank() folds the open stretch into the bank and closes it,
 * and at() adds an open stretch without changing anything.
 */
#include "recording/RecordingRunningTime.h"

#include "platform/threads/MainThread.h"

#include "platform/clock/Clock.h"

namespace harkwell {

namespace {

// Whole milliseconds to seconds, e.g. 1500 ms gives 1.5.
double secondsBetween(const QDateTime& from, const QDateTime& to) { return double(from.msecsTo(to)) / 1000.0; }

}  // namespace

void RecordingRunningTime::start(const QDateTime& now)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    m_banked = 0;
    m_since = now;
}

double RecordingRunningTime::at(const QDateTime& now, bool paused) const
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // With no open stretch, for instance after bank() at a pause or sleep, the result is the bank
    // alone.
    const double running = paused || !m_since ? 0 : secondsBetween(*m_since, now);
    return m_banked + running;
}

double RecordingRunningTime::bank(const Clock& clock)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (m_since) {
        m_banked += secondsBetween(*m_since, clock.now());
        m_since.reset();
    }
    return m_banked;
}

}  // namespace harkwell
