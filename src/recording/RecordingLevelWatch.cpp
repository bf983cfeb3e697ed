/*
 * Accumulates the running recording's level readings on the main thread. take() keeps each side's
 * peak and summed squares for summary(), marks a side heard the first time its peak passes
 * kHeardFloor, and moves the last-sound time whenever either peak reaches kAutoStopFloor. reset()
 * has to open each recording, since it zeroes all of this and counts silence from its `now`.
 * guardDue() limits the silence guard to one look per 2 s.
 */
#include "recording/RecordingLevelWatch.h"

#include "platform/threads/MainThread.h"

#include "platform/clock/Clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace harkwell {

namespace {

// Milliseconds from `from` to `to` as seconds, negative when `to` is earlier: 1500 ms gives 1.5.
double secondsBetween(const QDateTime& from, const QDateTime& to) { return double(from.msecsTo(to)) / 1000.0; }

// Seconds since `earlier`, where an invalid time is the distant past.
double secondsSince(const QDateTime& earlier, const QDateTime& now)
{
    return earlier.isValid() ? secondsBetween(earlier, now) : std::numeric_limits<double>::infinity();
}

}  // namespace

void RecordingLevelWatch::reset(const QDateTime& now)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    m_peakMic = m_peakSystem = 0;
    m_squaresMic = m_squaresSystem = 0;
    m_ticks = 0;
    m_systemHeard = m_micHeard = m_micEverHeard = false;
    m_micOnSince = 0;
    m_systemWarned = m_micWarned = false;
    // Invalid, so the first guardDue() after a reset answers true at once, with infinite seconds
    // since.
    m_lastGuardCheck = QDateTime();
    m_lastSoundAt = now;
}

RecordingLevelWatch::Heard RecordingLevelWatch::take(const RecordingLevels& levels, bool includeMicrophone, const Clock& clock)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    m_peakMic = std::max(m_peakMic, levels.micPeak);
    m_peakSystem = std::max(m_peakSystem, levels.systemPeak);
    m_squaresMic += double(levels.micRms) * double(levels.micRms);
    m_squaresSystem += double(levels.systemRms) * double(levels.systemRms);
    ++m_ticks;

    Heard heard;
    if (!m_systemHeard && levels.systemPeak > kHeardFloor)
        m_systemHeard = heard.system = true;
    // The microphone counts only while included. m_micEverHeard is set alongside and is cleared
    // only by reset(), not by microphoneTurnedOn().
    if (includeMicrophone && !m_micHeard && levels.micPeak > kHeardFloor)
        m_micHeard = m_micEverHeard = heard.microphone = true;
    // Uses >= and the lower auto-stop floor, so a reading can hold off the auto-stop without
    // making either side heard. The clock is read only in that case.
    if (std::max(levels.systemPeak, levels.micPeak) >= kAutoStopFloor)
        m_lastSoundAt = clock.now();
    return heard;
}

RecordingSidecar::LevelsSummary RecordingLevelWatch::summary() const
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // RMS over the recording is the square root of the mean of each tick's squared RMS: two ticks
    // of 0.3 and 0.4 give sqrt((0.09+0.16)/2) ≈ 0.354. Dividing by at least one tick makes a
    // summary before any reading 0, not NaN.
    const double n = double(std::max<qint64>(m_ticks, 1));
    return {m_peakMic, float(std::sqrt(m_squaresMic / n)), m_peakSystem, float(std::sqrt(m_squaresSystem / n))};
}

double RecordingLevelWatch::secondsSilent(const QDateTime& now) const { return secondsBetween(m_lastSoundAt, now); }

bool RecordingLevelWatch::guardDue(const QDateTime& now)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Under 2 s since the last look leaves m_lastGuardCheck as it was, so looks at 0, 1.5 and 2.1
    // s answer true, false, true.
    if (secondsSince(m_lastGuardCheck, now) < 2)
        return false;
    m_lastGuardCheck = now;
    return true;
}

void RecordingLevelWatch::microphoneTurnedOn(double elapsed)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Only the guard's current flags restart. m_micEverHeard stays, so a microphone heard before
    // it was switched off still counts for micSideSilent().
    m_micHeard = false;
    m_micWarned = false;
    m_micOnSince = elapsed;
}

}  // namespace harkwell
