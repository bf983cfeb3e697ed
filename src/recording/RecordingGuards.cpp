/*
 * Runs the recorder's per-tick checks over a recording in progress. Findings become warnings,
 * withdrawn warnings or an early end through the session's Actions callbacks. tick fixes the
 * order: a failed write first, then disk space and battery at most every 30 s, then lost audio,
 * and the silence checks only while running. A check that ends the recording returns true, and
 * tick stops there. Between ticks the class keeps the time of the last disk check, the lost
 * seconds last saved and whether the battery warning is showing.
 */
#include "recording/RecordingGuards.h"

#include "platform/threads/MainThread.h"

#include "audio/RecordingEngine.h"
#include "audio/RecordingWriter.h"
#include "foundation/Settings.h"
#include "platform/disk/DiskSpace.h"
#include "platform/paths/Paths.h"
#include "platform/power/PowerManagement.h"
#include "recording/RecorderLog.h"
#include "recording/RecordingLevelWatch.h"

#include <QMutexLocker>

#include <algorithm>
#include <limits>

namespace harkwell {

namespace {

constexpr char kBatteryWarning[] = "On battery power: closing the lid puts this computer to sleep and interrupts the recording.";

double secondsBetween(const QDateTime& from, const QDateTime& to) { return double(from.msecsTo(to)) / 1000.0; }

// Seconds since `earlier`, where an invalid time is the distant past.
double secondsSince(const QDateTime& earlier, const QDateTime& now)
{
    // An invalid time gives infinity, so the first tick after reset passes any interval test.
    return earlier.isValid() ? secondsBetween(earlier, now) : std::numeric_limits<double>::infinity();
}

}  // namespace

RecordingGuards::RecordingGuards(Services services, Actions actions) : m_services(services), m_actions(std::move(actions)) { }

// m_batteryWarned is not cleared here; forgetBatteryWarning does that separately.
void RecordingGuards::reset()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    m_lostRecorded = 0;
    m_lastDiskCheck = QDateTime();
}

void RecordingGuards::tick(const Recording& recording, RecordingLevelWatch& levels, const QDateTime& now)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (checkWriteFailure(recording))
        return;
    // The time is stamped before checking, so a capacity query that fails is not retried until the
    // next 30 s interval.
    if (secondsSince(m_lastDiskCheck, now) >= 30) {
        m_lastDiskCheck = now;
        if (checkDiskFloor(recording.id))
            return;
        checkPower(recording.id);
    }
    // This runs even while paused, so growth in lost seconds reaches recording.json on every tick.
    recordLostAudio(recording.engine, recording.writer);
    if (recording.recording) {
        checkSilentCapture(recording, levels, now);
        checkAutoStop(recording.id, levels, now);
    }
}

void RecordingGuards::recordLostAudio(RecordingEngine* engine, RecordingWriter* writer)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!engine || !writer)
        return;
    const double lost = engine->lostSeconds();
    // Writes only when the figure grew; an equal or smaller value leaves recording.json untouched.
    if (lost <= m_lostRecorded)
        return;
    m_lostRecorded = lost;
    // The state change and its persisting happen together under the writer's lock.
    QMutexLocker locker(&writer->lock());
    writer->stateLocked().lostSeconds = lost;
    writer->persistLocked();
}

// The error text is copied while the writer is locked, and the lock is released before logging,
// warning and ending, so those callbacks run without it held. With no recorded error text, the
// message says write failed.
bool RecordingGuards::checkWriteFailure(const Recording& recording)
{
    if (!recording.writer)
        return false;
    QString error;
    {
        QMutexLocker locker(&recording.writer->lock());
        if (recording.writer->failedWritesLocked() < 1)
            return false;
        error = recording.writer->lastWriteErrorLocked().value_or(QStringLiteral("write failed"));
    }
    RecorderLog::write(QStringLiteral("writing %1 failed (%2); stopping").arg(recording.id, error));
    m_actions.warn(QStringLiteral("Recording stopped: harkwell could not save the audio to disk (") + error
                       + QStringLiteral("). What was saved before is being sent."),
        RecordingWarning::Kind::Note);
    m_actions.endEarly();
    return true;
}

bool RecordingGuards::checkDiskFloor(const QString& id)
{
    if (!m_services.disk)
        return false;
    const auto capacity = m_services.disk->capacity(Paths::recordingsFolder());
    if (!capacity)
        return false;
    // Either figure below its floor stops the recording. A figure the platform did not give counts
    // as not low, and with no capacity result at all nothing stops.
    const bool importantLow = capacity->importantUsage && *capacity->importantUsage < kImportantUsageFloor;
    const bool availableLow = capacity->available && *capacity->available < kAvailableFloor;
    if (!importantLow && !availableLow)
        return false;
    // Figures the platform did not give are logged as -1.
    RecorderLog::write(QStringLiteral("%1 bytes free (%2 for important usage); stopping %3")
                           .arg(capacity->available.value_or(-1))
                           .arg(capacity->importantUsage.value_or(-1))
                           .arg(id));
    m_actions.warn(QStringLiteral("Recording stopped: the disk is nearly full."), RecordingWarning::Kind::Note);
    m_actions.endEarly();
    return true;
}

// When recording all audio, any listed app that is playing counts. When recording one app, the
// first entry with the same bundle id decides; if none matches, the source counts as not playing.
bool RecordingGuards::sourceIsPlaying(const QList<AudioApp>& apps, const RecordingSource& source)
{
    if (!source.isApp())
        return std::any_of(apps.begin(), apps.end(), [](const AudioApp& app) { return app.isPlaying; });
    for (const AudioApp& app : apps)
        if (app.bundleId == source.bundleId)
            return app.isPlaying;
    return false;
}

bool RecordingGuards::isOnBattery() const { return m_services.power && m_services.power->isOnBattery(); }

// Warns once when the computer switches to battery and withdraws the warning once it is off
// battery, so repeated checks on battery do not repeat the warning.
void RecordingGuards::checkPower(const QString& id)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const bool onBattery = isOnBattery();
    if (onBattery && !m_batteryWarned) {
        m_batteryWarned = true;
        RecorderLog::write(QStringLiteral("on battery; a closed lid will interrupt %1").arg(id));
        m_actions.warn(QString::fromLatin1(kBatteryWarning), RecordingWarning::Kind::Power);
    } else if (!onBattery && m_batteryWarned) {
        m_batteryWarned = false;
        m_actions.unwarn(RecordingWarning::Kind::Power);
    }
}

void RecordingGuards::checkSilentCapture(const Recording& recording, RecordingLevelWatch& levels, const QDateTime& now)
{
    // Nothing is judged in the first kGuardDelay seconds of recorded time or where recording is
    // unsupported, and levels.guardDue limits how often the rest runs.
    if (!recording.supported || recording.elapsed < kGuardDelay)
        return;
    if (!levels.guardDue(now))
        return;
    // The system-side warning also needs the session to report the source as playing; systemWarned
    // records that the warning was given.
    if (levels.systemWarningDue() && m_actions.sourceIsPlaying()) {
        levels.systemWarned();
        RecorderLog::write(QStringLiteral("system side silent while audio plays; system audio permission likely missing"));
        m_actions.warn(QStringLiteral("No system audio is reaching harkwell. Linux asks no permission for it: check that "
                                      "PipeWire runs and the sound plays on the default output, then restart harkwell."),
            RecordingWarning::Kind::SystemAudio);
    }
    // Counted from when the microphone came on: turned on late, it gets the same grace.
    const double micOnFor = levels.micOnFor(recording.elapsed);
    if (recording.includeMicrophone && levels.micWarningDue() && micOnFor >= kGuardDelay) {
        levels.micWarned();
        RecorderLog::write(QStringLiteral("microphone side digitally silent after %1 s").arg(QString::number(micOnFor, 'f', 0)));
        // With no engine, or an engine that names no microphone, the text says the default input.
        const QString name = recording.engine ? recording.engine->microphoneName().value_or(QStringLiteral("the default input"))
                                              : QStringLiteral("the default input");
        m_actions.warn(QStringLiteral("No sound is reaching harkwell from the microphone (") + name
                           + QStringLiteral("). Check that it is not muted, or pick another microphone in Settings > Recording."),
            RecordingWarning::Kind::MicrophoneSilent);
    }
}

void RecordingGuards::checkAutoStop(const QString& id, const RecordingLevelWatch& levels, const QDateTime& now)
{
    // An unset or non-positive setting turns auto-stop off. With 10 minutes, the recording ends
    // once the levels report 600 s of silence on both sides.
    const int minutes = m_services.settings->settings().recordingAutoStopMinutes.value_or(0);
    if (minutes < 1)
        return;
    if (levels.secondsSilent(now) < minutes * 60.0)
        return;
    RecorderLog::write(QStringLiteral("%1 min of silence on both sides; stopping %2").arg(QString::number(minutes), id));
    m_actions.warn(QStringLiteral("Stopped automatically after %1 min of silence.").arg(minutes), RecordingWarning::Kind::Note);
    m_actions.endEarly();
}

}  // namespace harkwell
