// RecordingSession: the 1 s clock and its guards, the consent reminder, and what happens to a
// running recording when something other than the user's buttons changes: sleep, wake, quit, the
// engine's levels, rebuilt graphs, errors and output changes (the echo decision they lead to is in
// RecordingSessionEcho.cpp).

#include "recording/RecordingSession.h"

#include "audio/AudioProcessCatalog.h"
#include "audio/RecordingEngine.h"
#include "audio/RecordingWriter.h"
#include "foundation/Settings.h"
#include "platform/clock/Clock.h"
#include "platform/disk/DiskSpace.h"
#include "platform/notifications/Notifications.h"
#include "platform/paths/Paths.h"
#include "platform/power/PowerManagement.h"

#include <QMutexLocker>
#include <QPointer>

#include <chrono>

namespace harkwell {

namespace {

using namespace std::chrono_literals;

// Added by checkPower as a Power warning while the machine runs on battery, and removed again once
// it reports mains power.
constexpr char kBatteryWarning[] = "On battery power: closing the lid puts this computer to sleep and interrupts the recording.";

// Drives the 1 s clock. It waits one second on the injected clock and then calls `tick`. It ends
// when the session object is gone (the QPointer turns null) or when `tick` returns false, which
// startClock's lambda does once its generation is stale. startClock neither keeps nor awaits the
// returned task.
QCoro::Task<> everySecond(Clock& clock, QPointer<RecordingSession> session, std::function<bool()> tick)
{
    for (;;) {
        // The checks come after the wait. So the first tick arrives one second after startClock,
        // and a stop takes effect at the next wake-up, at most one second later.
        auto waiting = clock.sleep(1s);
        co_await waiting;
        if (!session || !tick())
            co_return;
    }
}

// Millisecond difference as fractional seconds; for example, 1500 ms gives 1.5. The result is
// negative when `to` is earlier.
double secondsBetween(const QDateTime& from, const QDateTime& to) { return double(from.msecsTo(to)) / 1000.0; }

// Seconds since `earlier`, where an invalid time is the distant past.
double secondsSince(const QDateTime& earlier, const QDateTime& now)
{
    // Infinity passes any "at least N seconds" test. For example, an unset m_lastDiskCheck makes
    // tick's `>= 30` true on the very first tick.
    return earlier.isValid() ? secondsBetween(earlier, now) : std::numeric_limits<double>::infinity();
}

}  // namespace

// ---- clock and guards -------------------------------------------------------------------------

void RecordingSession::startClock()
{
    // Stopping first bumps the generation, which strands any loop still waiting, so a restart does
    // not leave two loops ticking.
    stopClock();
    m_clockRunning = true;
    // Each loop captures its own generation. Any later stopClock or startClock increments the
    // counter, and a loop whose captured value no longer matches returns false at its next
    // wake-up.
    const quint64 generation = ++m_clockGeneration;
    everySecond(*m_services.clock, QPointer<RecordingSession>(this), [this, generation] {
        if (generation != m_clockGeneration)
            return false;
        tick();
        return true;
    });
}

void RecordingSession::stopClock()
{
    // The pending sleep is not cancelled. The old loop notices the new generation when it wakes
    // and ends without ticking.
    ++m_clockGeneration;
    m_clockRunning = false;
}

void RecordingSession::tick()
{
    // Ticks that arrive after the recording is no longer active are ignored.
    if (!isActive())
        return;
    const QDateTime now = m_services.clock->now();
    // Elapsed time is the banked seconds plus the open run. While paused, or with no run open
    // (after bankRunningTime, e.g. on sleep), the open run counts as zero. Example: 120 s banked,
    // running since 30 s ago, gives 150.
    const double running
        = m_state.kind == RecordingState::Kind::Paused || !m_runningSince ? 0 : secondsBetween(*m_runningSince, now);
    setElapsed(m_bankedElapsed + running);
    // A failed write ends the recording at once, and every later check in this tick is skipped.
    if (checkWriteFailure())
        return;
    // Disk and power are checked only every 30 s. The first tick checks them at once, because the
    // unset time counts as the distant past.
    if (secondsSince(m_lastDiskCheck, now) >= 30) {
        m_lastDiskCheck = now;
        if (checkDiskFloor())
            return;
        checkPower();
    }
    // This runs while paused as well, so lost audio the engine reports during a pause still
    // reaches the sidecar.
    recordLostAudio();
    // The silence and auto-stop guards run only while recording, never while paused.
    if (m_state.kind == RecordingState::Kind::Recording) {
        checkSilentCapture(now);
        checkAutoStop(now);
    }
}

void RecordingSession::recordLostAudio()
{
    if (!m_engine || !m_writer)
        return;
    // The sidecar is written only when the engine's lost-seconds figure has grown, not on every
    // tick. The writer's lock is held around the change and the persist, as for every sidecar
    // change in this file.
    const double lost = m_engine->lostSeconds();
    if (lost <= m_lostRecorded)
        return;
    m_lostRecorded = lost;
    QMutexLocker locker(&m_writer->lock());
    m_writer->stateLocked().lostSeconds = lost;
    m_writer->persistLocked();
}

// Returns true when it has ended the recording, so tick stops there. A single failed write is
// enough.
bool RecordingSession::checkWriteFailure()
{
    if (!m_writer)
        return false;
    QString error;
    {
        QMutexLocker locker(&m_writer->lock());
        if (m_writer->failedWritesLocked() < 1)
            return false;
        // The error text is copied inside the lock scope, so logging and the warning run after the
        // lock is released.
        error = m_writer->lastWriteErrorLocked().value_or(QStringLiteral("write failed"));
    }
    log(QStringLiteral("writing %1 failed (%2); stopping").arg(idText(), error));
    addWarning(QStringLiteral("Recording stopped: harkwell could not save the audio to disk (") + error
                   + QStringLiteral("). What was saved before is being sent."),
        RecordingWarning::Kind::Note);
    endEarly();
    return true;
}

// Returns true when it has ended the recording. With no disk service, or no capacity reading, it
// does nothing. Either figure below its floor is enough, and a figure the disk did not report
// never triggers.
bool RecordingSession::checkDiskFloor()
{
    if (!m_services.disk)
        return false;
    const auto capacity = m_services.disk->capacity(Paths::recordingsFolder());
    if (!capacity)
        return false;
    const bool importantLow = capacity->importantUsage && *capacity->importantUsage < kImportantUsageFloor;
    const bool availableLow = capacity->available && *capacity->available < kAvailableFloor;
    if (!importantLow && !availableLow)
        return false;
    // -1 in the log marks a figure the disk did not report.
    log(QStringLiteral("%1 bytes free (%2 for important usage); stopping %3")
            .arg(capacity->available.value_or(-1))
            .arg(capacity->importantUsage.value_or(-1))
            .arg(idText()));
    addWarning(QStringLiteral("Recording stopped: the disk is nearly full."), RecordingWarning::Kind::Note);
    endEarly();
    return true;
}

// Without a power service the machine never counts as on battery.
bool RecordingSession::isOnBattery() { return m_services.power && m_services.power->isOnBattery(); }

void RecordingSession::checkPower()
{
    const bool onBattery = isOnBattery();
    // m_batteryWarned limits this to one log and warning per switch to battery. The warning is
    // removed when mains power returns, rather than re-added every 30 s.
    if (onBattery && !m_batteryWarned) {
        m_batteryWarned = true;
        log(QStringLiteral("on battery; a closed lid will interrupt %1").arg(idText()));
        addWarning(QString::fromLatin1(kBatteryWarning), RecordingWarning::Kind::Power);
    } else if (!onBattery && m_batteryWarned) {
        m_batteryWarned = false;
        removeWarnings(RecordingWarning::Kind::Power);
    }
}

void RecordingSession::checkSilentCapture(const QDateTime& now)
{
    // Nothing is checked before kGuardDelay seconds of elapsed time. After that, checks run at
    // most every 2 s; the unset last-check time passes at once.
    if (!isSupported() || m_elapsed < kGuardDelay)
        return;
    if (secondsSince(m_lastGuardCheck, now) < 2)
        return;
    m_lastGuardCheck = now;
    // The system side is flagged only while the chosen source is actually playing, so a quiet call
    // is not reported as missing audio. The flag keeps it to one warning.
    if (!m_systemHeardSound && !m_systemGuardWarned && sourceIsPlaying()) {
        m_systemGuardWarned = true;
        log(QStringLiteral("system side silent while audio plays; system audio permission likely missing"));
        addWarning(QStringLiteral("No system audio is reaching harkwell. Linux asks no permission for it: check that "
                                  "PipeWire runs and the sound plays on the default output, then restart harkwell."),
            RecordingWarning::Kind::SystemAudio);
    }
    // Counted from when the microphone came on: turned on late, it gets the same grace.
    const double micOnFor = m_elapsed - m_micOnSince;
    // Example: a microphone turned on at 100 s of elapsed time is first judged at 100 +
    // kGuardDelay seconds.
    if (m_options.includeMicrophone && !m_micHeardSound && !m_micGuardWarned && micOnFor >= kGuardDelay) {
        m_micGuardWarned = true;
        log(QStringLiteral("microphone side digitally silent after %1 s").arg(QString::number(micOnFor, 'f', 0)));
        // Falls back to a generic name when there is no engine or the engine reports no microphone
        // name.
        const QString name = m_engine ? m_engine->microphoneName().value_or(QStringLiteral("the default input"))
                                      : QStringLiteral("the default input");
        addWarning(QStringLiteral("No sound is reaching harkwell from the microphone (") + name
                       + QStringLiteral("). Check that it is not muted, or pick another microphone in Settings > Recording."),
            RecordingWarning::Kind::MicrophoneSilent);
    }
}

// A sidecar without a microphone name is never microphone-silent, so a system-only recording is
// not flagged.
bool RecordingSession::micSideSilent(const RecordingSidecar& live) const
{
    // Silent only when a microphone took part and was never heard, whatever it does now.
    return live.microphoneName.has_value() && !m_micEverHeard;
}

bool RecordingSession::sourceIsPlaying()
{
    // With a whole-system source, any playing app counts. With an app source, only the app with
    // the same bundle id counts; if that app is not listed, nothing is playing.
    const QList<AudioApp> apps = audioApps();
    if (!m_options.source.isApp())
        return std::any_of(apps.begin(), apps.end(), [](const AudioApp& app) { return app.isPlaying; });
    for (const AudioApp& app : apps)
        if (app.bundleId == m_options.source.bundleId)
            return app.isPlaying;
    return false;
}

void RecordingSession::checkAutoStop(const QDateTime& now)
{
    // A missing setting, or one below 1 minute, disables auto-stop. m_lastSoundAt is moved by
    // receive whenever either peak reaches kAutoStopFloor, and by didWake. Example: with 10
    // minutes set, the recording ends once 600 s pass without such sound.
    const int minutes = m_services.settings->settings().recordingAutoStopMinutes.value_or(0);
    if (minutes < 1)
        return;
    if (secondsBetween(m_lastSoundAt, now) < minutes * 60.0)
        return;
    log(QStringLiteral("%1 min of silence on both sides; stopping %2").arg(QString::number(minutes), idText()));
    addWarning(QStringLiteral("Stopped automatically after %1 min of silence.").arg(minutes), RecordingWarning::Kind::Note);
    endEarly();
}

Notifications& RecordingSession::notifications() const { return *m_services.notifications; }

void RecordingSession::showConsentReminder()
{
    // The reminder appears in the menu first. The notification follows only with a bundle
    // identifier and authorized notifications. Empty text turns the reminder off, just as the
    // setting does.
    const AppSettings settings = m_services.settings->settings();
    if (!settings.recordingConsentReminder.value_or(true))
        return;
    const QString text = settings.recordingConsentText.value_or(QString::fromLatin1(kDefaultConsentText));
    if (text.isEmpty())
        return;
    m_consentReminder = text;
    emit changed();
    log(QStringLiteral("consent reminder: %1").arg(text));
    if (!m_services.hasBundleIdentifier)
        return;
    if (notifications().authorization() != NotificationAuthorization::Authorized) {
        log(QStringLiteral("notifications are not allowed; the consent reminder stays in the menu"));
        return;
    }
    // The recording id in the identifier gives each recording its own notification.
    const QString id = m_currentId.value_or(QString());
    NotificationRequest request;
    request.identifier = QStringLiteral("harkwell.recorder.consent.") + id;
    request.title = QStringLiteral("harkwell is recording");
    request.body = text;
    const QPointer<RecordingSession> self(this);
    // The answer can arrive later. The QPointer covers a session that is gone, and the id
    // comparison ignores an answer for a recording that has since ended or been replaced. So
    // consentNotified only ever describes the current recording.
    notifications().add(request, [self, id](std::expected<void, NotificationError> added) {
        if (!added) {
            log(QStringLiteral("consent notification failed: %1").arg(added.error().text));
            return;
        }
        if (self && self->m_currentId == id) {
            self->m_consentNotified = true;
            emit self->changed();
        }
    });
}

// A quiet notification whose failure is only logged. Without a bundle identifier nothing is
// posted.
void RecordingSession::postNotification(const QString& id, const QString& title, const QString& body)
{
    if (!m_services.hasBundleIdentifier)
        return;
    NotificationRequest request;
    request.identifier = id;
    request.title = title;
    request.body = body;
    request.sound = false;
    notifications().add(request, [](std::expected<void, NotificationError> added) {
        if (!added)
            log(QStringLiteral("notification failed: %1").arg(added.error().text));
    });
}

// ---- system events ----------------------------------------------------------------------------

void RecordingSession::closeForTermination()
{
    // Without an active recording and a writer there is nothing to keep.
    if (!isActive() || !m_writer)
        return;
    // The clock stops first, so no tick runs during the close. The engine is stopped before lost
    // audio is read, so the final figure is saved. Only then is the engine released and the writer
    // finished.
    stopClock();
    if (m_engine)
        m_engine->stop();
    recordLostAudio();
    m_engine.reset();
    m_writer->finish();
    {
        QMutexLocker locker(&m_writer->lock());
        RecordingSidecar& live = m_writer->stateLocked();
        // The sidecar receives the silence flags and level summary the launch check reads. endedAt
        // is set only if it was not set already.
        live.systemSideSilent = !m_systemHeardSound;
        live.micSideSilent = micSideSilent(live);
        live.levels = levelSummary();
        if (!live.endedAt)
            live.endedAt = m_services.clock->now();
        m_writer->persistLocked();
    }
    // Unlike fail, the state is left as it is, m_currentId stays set and the work folder is not
    // removed.
    m_writer.reset();
    releaseSleepAssertion();
    log(QStringLiteral("app quit while recording %1; kept for recovery").arg(idText()));
}

void RecordingSession::willSleep()
{
    if (!isActive())
        return;
    // Time asleep is kept out of elapsed by banking the open run now; didWake reopens it. The user
    // is notified only on battery.
    m_sleptAt = m_services.clock->now();
    if (m_state.kind == RecordingState::Kind::Recording)
        bankRunningTime();
    const bool onBattery = isOnBattery();
    log(QStringLiteral("the Mac is going to sleep during %1 (%2)")
            .arg(idText(), onBattery ? QStringLiteral("battery") : QStringLiteral("power")));
    if (onBattery)
        postNotification(QStringLiteral("harkwell.recorder.sleep.") + m_currentId.value_or(QString()),
            QStringLiteral("Recording interrupted"),
            QStringLiteral("This computer is going to sleep on battery. harkwell's recording has a gap until it wakes."));
}

void RecordingSession::didWake()
{
    // This acts only after willSleep ran during this recording. m_sleptAt is cleared first, so a
    // repeated wake event does nothing.
    if (!isActive() || !m_sleptAt)
        return;
    const QDateTime slept = *m_sleptAt;
    m_sleptAt.reset();
    const QDateTime now = m_services.clock->now();
    log(QStringLiteral("woke after %1 s asleep during %2").arg(QString::number(secondsBetween(slept, now), 'f', 0), idText()));
    const QString format = QStringLiteral("HH:mm");
    addWarning(QStringLiteral("This computer slept from ") + slept.toLocalTime().toString(format) + QStringLiteral(" to ")
                   + now.toLocalTime().toString(format) + QStringLiteral("; the recording has a gap there."),
        RecordingWarning::Kind::Note);
    // The gap warning is added even while paused. Only a recording in the Recording state reopens
    // the running time and cuts a segment.
    if (m_state.kind != RecordingState::Kind::Recording)
        return;
    m_runningSince = now;
    // Resetting the silence timer keeps the time asleep from counting toward auto-stop.
    m_lastSoundAt = now;
    if (!isSupported() || !m_engine || !m_writer)
        return;
    // A failure to begin the wake segment ends the recording with what was already recorded.
    // verifyIOAfterWake runs only after the segment began.
    if (auto begun = m_writer->beginSegment(m_engine->sampleRate(), m_engine->microphoneName(),
            QString::fromLatin1(SegmentReason::kWake), std::nullopt, referenceDelay());
        !begun) {
        log(QStringLiteral("could not start a segment after waking: %1").arg(begun.error().text));
        addWarning(QStringLiteral("The recording could not continue after this computer woke; what was recorded is being sent."),
            RecordingWarning::Kind::Note);
        endEarly();
        return;
    }
    m_engine->verifyIOAfterWake();
}

// ---- engine callbacks -------------------------------------------------------------------------

void RecordingSession::receive(const RecordingLevels& levels)
{
    // Levels arriving while paused or after the end are dropped, so meters and totals cover
    // recorded time only.
    if (m_state.kind != RecordingState::Kind::Recording)
        return;
    m_levels = levels;
    publishMeters();
    // Running peaks, plus sums of squared RMS with a tick count, are accumulated across the whole
    // recording.
    m_levelPeakMic = std::max(m_levelPeakMic, levels.micPeak);
    m_levelPeakSystem = std::max(m_levelPeakSystem, levels.systemPeak);
    m_levelSquaresMic += double(levels.micRms) * double(levels.micRms);
    m_levelSquaresSystem += double(levels.systemRms) * double(levels.systemRms);
    ++m_levelTicks;

    // The first time a side's peak passes kHeardFloor, that side's silent flag is cleared in the
    // sidecar and persisted at once, rather than at stop.
    if (!m_systemHeardSound && levels.systemPeak > kHeardFloor) {
        m_systemHeardSound = true;
        if (m_writer) {
            QMutexLocker locker(&m_writer->lock());
            m_writer->stateLocked().systemSideSilent = false;
            m_writer->persistLocked();
        }
    }
    if (m_options.includeMicrophone && !m_micHeardSound && levels.micPeak > kHeardFloor) {
        // Both flags are set. micSideSilent reads only m_micEverHeard.
        m_micHeardSound = m_micEverHeard = true;
        if (m_writer) {
            QMutexLocker locker(&m_writer->lock());
            m_writer->stateLocked().micSideSilent = false;
            m_writer->persistLocked();
        }
    }
    // A peak at or above kAutoStopFloor on either side restarts the auto-stop silence timer.
    if (std::max(levels.systemPeak, levels.micPeak) >= kAutoStopFloor)
        m_lastSoundAt = m_services.clock->now();
}

void RecordingSession::formatChanged(double sampleRate, const std::optional<QString>& micName)
{
    if (!m_writer)
        return;
    log(QStringLiteral("device change on %1: %2 Hz, microphone %3")
            .arg(idText(), QString::number(sampleRate, 'f', 0), micName.value_or(QStringLiteral("off"))));
    // The levels are saved to the sidecar first. Then a new segment starts with the new rate and
    // microphone, under m_pendingSegmentReason if one is set, otherwise the device-change reason.
    if (m_state.kind == RecordingState::Kind::Recording && isSupported() && m_engine) {
        {
            QMutexLocker locker(&m_writer->lock());
            m_writer->stateLocked().levels = levelSummary();
            m_writer->persistLocked();
        }
        const QString reason = m_pendingSegmentReason.value_or(QString::fromLatin1(SegmentReason::kDeviceChange));
        if (auto begun = m_writer->beginSegment(sampleRate, micName, reason, echoCancellationWanted(*m_engine), referenceDelay());
            !begun) {
            log(QStringLiteral("could not start a segment after the device change: %1").arg(begun.error().text));
            addWarning(QStringLiteral("The audio device changed and recording could not continue; what was recorded is "
                                      "being sent."),
                RecordingWarning::Kind::Note);
            endEarly();
            return;
        }
        stampLastSegment();
    }
    // The segment begun above already carries the echo decision. So this call only syncs the
    // published output kind and the speaker warning, without a second cut; it also runs when
    // paused.
    applyEchoCancellation(false);
}

void RecordingSession::engineFailed(const QString& message)
{
    // Errors are logged even after the recording ended, but only an active recording is ended.
    log(QStringLiteral("engine error on %1: %2").arg(idText(), message));
    if (!isActive())
        return;
    addWarning(QStringLiteral("Recording stopped: ") + message, RecordingWarning::Kind::Note);
    endEarly();
}

void RecordingSession::stampLastSegment()
{
    // Tags the newest segment with the current source, and with a channel layout chosen by whether
    // the engine's options include the microphone. With no segments it does nothing.
    if (!isSupported() || !m_engine || !m_writer)
        return;
    QMutexLocker locker(&m_writer->lock());
    RecordingSidecar& live = m_writer->stateLocked();
    if (live.segments.isEmpty())
        return;
    live.segments.last().source = m_options.source;
    live.segments.last().channelLayout = QString::fromLatin1(
        m_engine->options().includeMicrophone ? ChannelLayout::kMicrophoneSystem : ChannelLayout::kSystemStereo);
    m_writer->persistLocked();
}

// ---- warnings, failure, keeping awake, running time --------------------------------------------

void RecordingSession::addWarning(const QString& text, RecordingWarning::Kind kind)
{
    // A text already present is ignored, even under another kind. m_warning is all texts joined by
    // spaces, as one line.
    if (std::any_of(m_warnings.begin(), m_warnings.end(), [&](const RecordingWarning& w) { return w.text == text; }))
        return;
    m_warnings.append({kind, text});
    QStringList texts;
    for (const RecordingWarning& w : m_warnings)
        texts.append(w.text);
    m_warning = texts.join(QLatin1Char(' '));
    emit changed();
}

void RecordingSession::removeWarnings(RecordingWarning::Kind kind)
{
    // Nothing is emitted when no warning of that kind existed. m_warning becomes empty once the
    // list is empty.
    const qsizetype removed = m_warnings.removeIf([kind](const RecordingWarning& w) { return w.kind == kind; });
    if (removed == 0)
        return;
    QStringList texts;
    for (const RecordingWarning& w : m_warnings)
        texts.append(w.text);
    m_warning = texts.isEmpty() ? std::nullopt : std::optional(texts.join(QLatin1Char(' ')));
    emit changed();
}

void RecordingSession::fail(const QString& message, bool keepFolder, const QString& id)
{
    log(message);
    // With keepFolder the id stays current and its folder stays on disk. Otherwise the folder is
    // removed and the id cleared.
    if (!keepFolder)
        removeWorkFolder(id);
    releaseSleepAssertion();
    stopClock();
    m_writer.reset();
    m_currentId = keepFolder ? std::optional(id) : std::nullopt;
    m_levels = {};
    publishMeters();
    m_consentReminder.reset();
    // Cleanup precedes setState, so the failed state is published last.
    setState(RecordingState::failed(message));
}

void RecordingSession::holdSleepAssertion()
{
    // Held at most once. Without a power service nothing is held and the flag stays false.
    if (m_hasSleepAssertion || !m_services.power)
        return;
    m_services.power->holdIdleSleep(QStringLiteral("harkwell is recording audio"));
    m_hasSleepAssertion = true;
}

void RecordingSession::sleepAssertionRefused(const PowerError& error)
{
    // After a refusal the flag is cleared, so releaseSleepAssertion will not release an assertion
    // that is not held.
    if (!m_hasSleepAssertion)
        return;
    m_hasSleepAssertion = false;
    log(QStringLiteral("could not hold the sleep assertion (%1)").arg(error.text));
}

void RecordingSession::releaseSleepAssertion()
{
    if (!m_hasSleepAssertion)
        return;
    // The power service is present here, because holdSleepAssertion sets the flag only after using
    // it.
    m_services.power->releaseIdleSleep();
    m_hasSleepAssertion = false;
}

void RecordingSession::bankRunningTime()
{
    // Moves the open run into the banked total and closes it; a second call adds nothing. Example:
    // 60 s banked, running since 15 s ago, gives 75.
    if (m_runningSince) {
        m_bankedElapsed += secondsBetween(*m_runningSince, m_services.clock->now());
        m_runningSince.reset();
    }
    setElapsed(m_bankedElapsed);
}

}  // namespace harkwell
