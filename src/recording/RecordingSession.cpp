/*
 * Drives one recording at a time through Starting, Recording, Paused, Finishing, Failed and Idle,
 * and publishes state, options, warnings, meters and elapsed time as it goes. A start asks for
 * microphone permission, makes the work folder, starts the capture engine and then the writer,
 * which drains the engine's ring into segment files and keeps a sidecar. Pause, resume, wake,
 * option changes and device changes cut new writer segments. Stopping moves the writer's finish
 * onto the shared pool, closes the sidecar, refuses an all-silent recording and hands the rest
 * over, keeping it for recovery if sending fails. The sidecar is always edited under the writer's
 * lock, because the writer uses it on its own thread.
 */
#include "recording/RecordingSession.h"

#include "audio/AudioProcessCatalog.h"
#include "audio/RecordingEngine.h"
#include "audio/RecordingWriter.h"
#include "foundation/Settings.h"
#include "platform/clock/Clock.h"
#include "platform/power/PowerManagement.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/ThreadPool.h"
#include "recording/RecorderLog.h"
#include "recording/RecordingEchoDecision.h"
#include "recording/RecordingRecovery.h"
#include "recording/RecordingStartParts.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutexLocker>
#include <QPointer>

#include <qcoro/qcorofuture.h>

#include <cmath>

namespace harkwell {

namespace {

// Failed counts as not busy, so start() may begin again after a failure without a discard() first.
bool isBusy(const RecordingState& state)
{
    using Kind = RecordingState::Kind;
    return state.kind == Kind::Starting || state.kind == Kind::Recording || state.kind == Kind::Paused
           || state.kind == Kind::Finishing;
}

// Whole milliseconds to seconds, e.g. 90 000 ms gives 90.0.
double secondsBetween(const QDateTime& from, const QDateTime& to) { return double(from.msecsTo(to)) / 1000.0; }

// Changes the recording's sidecar under the writer's lock and keeps it durable.
template <typename Change> void updateSidecar(RecordingWriter& writer, Change change)
{
    // The lock is held across both the change and the persist, so the writer never sees or saves a
    // half-made edit.
    QMutexLocker locker(&writer.lock());
    change(writer.stateLocked());
    writer.persistLocked();
}

}  // namespace

// Members are initialised in declaration order, so the members built after m_services read from
// that moved copy only as long as m_services is declared before them.
RecordingSession::RecordingSession(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services)),
      m_handOver(*m_services.settings, VaultDisk(*m_services.stuckMounts, *m_services.processes), m_services.submitRecording),
      m_guards({m_services.settings, m_services.disk, m_services.power}, guardActions()), m_sleepHold(m_services.power),
      m_notices(m_services.notifications, m_services.hasBundleIdentifier)
{
    // With no hardware there is no catalog, and audioApps() then returns an empty list.
    if (m_services.hardware)
        m_catalog = std::make_unique<AudioProcessCatalog>(*m_services.hardware);
    // The saved settings give the first options: all audio and the microphone on unless the user
    // chose otherwise.
    const AppSettings settings = m_services.settings->settings();
    m_options.source = settings.recordingSource.value_or(RecordingSource::allAudio());
    m_options.includeMicrophone = settings.recordingIncludeMicrophone.value_or(true);
    m_options.microphoneUid = settings.recordingMicrophoneUid;
    // The level watch counts silence from construction until a recording resets it.
    m_levelWatch.soundAt(m_services.clock->now());
    // Sleep, wake and refused holds only matter when power management exists.
    if (m_services.power) {
        connect(m_services.power, &PowerManagement::willSleep, this, [this] { willSleep(); });
        connect(m_services.power, &PowerManagement::didWake, this, [this] { didWake(); });
        connect(m_services.power, &PowerManagement::holdRefused, this,
            [this](const PowerError& error) { m_sleepHold.refused(error); });
    }
}

// Capture stops before the writer finishes, the same order that stopCapture() and discard() use.
RecordingSession::~RecordingSession()
{
    stopClock();
    if (m_engine)
        m_engine->stop();
    if (m_writer)
        m_writer->finish();
    m_sleepHold.release();
}

void RecordingSession::log(const QString& message) { RecorderLog::write(message); }

// Used in log lines and guard checks, so "?" marks the time before an id exists.
QString RecordingSession::idText() const { return m_currentId.value_or(QStringLiteral("?")); }

// ---- published fields -------------------------------------------------------------------------

void RecordingSession::setState(RecordingState state)
{
    // Withdrawal covers Finishing, Idle and Failed, each kind outside the three listed.
    m_state = std::move(state);
    // Stopped, discarded or failed: the reminder that it records is no longer true.
    if (m_state.kind != RecordingState::Kind::Starting && m_state.kind != RecordingState::Kind::Recording
        && m_state.kind != RecordingState::Kind::Paused)
        m_notices.withdrawConsent();
    emit stateChanged(m_state);
    emit changed();
}

void RecordingSession::setOptions(const RecordingOptions& options)
{
    m_options = options;
    emit changed();
}

void RecordingSession::setLastResult(std::optional<QString> text)
{
    m_lastResult = std::move(text);
    emit changed();
}

void RecordingSession::clearWarnings()
{
    m_warnings.clear();
    emit changed();
}

void RecordingSession::publishMeters()
{
    RecordingLevels reading = m_levels;
    // An all-zero reading stays zero so the meters drop. Any other reading shows the echo-cleaned
    // microphone peak while cancellation is active.
    if (m_echo.active() && reading != RecordingLevels{})
        reading.micPeak = m_echo.cleanMicPeak();
    m_meters.setLevels(reading);
}

void RecordingSession::setElapsed(double seconds)
{
    m_elapsed = seconds;
    m_elapsedClock.setElapsed(seconds);
}

std::optional<QString> RecordingSession::visibleConsentReminder() const
{
    // The reminder shows only during an active recording that has one.
    if (!isActive() || !m_consentReminder)
        return std::nullopt;
    // It leaves the menu once the notification is confirmed and kConsentMenuSeconds have run. For
    // example, at 30 s it is still shown if that constant is larger.
    if (m_consentNotified && m_elapsed >= kConsentMenuSeconds)
        return std::nullopt;
    return m_consentReminder;
}

QList<AudioApp> RecordingSession::audioApps() { return m_catalog ? m_catalog->audioApps() : QList<AudioApp>{}; }

void RecordingSession::endEarly()
{
    // Never inside the handler that found the reason: the engine or writer may be on the stack.
    QMetaObject::invokeMethod(
        this, [this] { stopAndSend(); }, Qt::QueuedConnection);
}

// ---- start ------------------------------------------------------------------------------------

void RecordingSession::installEngineCallbacks(RecordingEngine& engine)
{
    // Direct: a format change cuts the writer's segment before the rebuilt graph's IO starts.
    connect(&engine, &RecordingEngine::levelsMeasured, this, &RecordingSession::receive);
    connect(&engine, &RecordingEngine::formatChanged, this, &RecordingSession::formatChanged);
    connect(&engine, &RecordingEngine::failed, this, &RecordingSession::engineFailed);
    // A changed output kind can change the echo decision, so it is applied again and may cut a
    // segment.
    connect(&engine, &RecordingEngine::outputKindChanged, this, [this] { applyEchoCancellation(true); });
}

QCoro::Task<> RecordingSession::start(RecordingOptions options)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // A second start while any recording is under way is ignored.
    if (!isSupported() || isBusy(m_state))
        co_return;

    // A start that waits on the permission prompt may be overtaken: discarded, then started again.
    const quint64 attempt = ++m_startAttempt;
    // Starting is published before the permission prompt, so the discard() and attempt checks
    // below can see it.
    setState({RecordingState::Kind::Starting, {}});
    // Clears the last recording's warnings, meters, elapsed time, id, consent state and echo
    // state.
    forgetLastRecording();

    bool microphone = false;
    if (options.includeMicrophone) {
        // With no input device the prompt is skipped and the microphone stays off.
        if (m_catalog->inputDevices().isEmpty()) {
            log(QStringLiteral("no input device; recording system audio only"));
        } else {
            auto asking = RecordingStartParts::microphoneGranted(*m_services.microphone);
            microphone = co_await asking;
            if (attempt != m_startAttempt || m_state.kind != RecordingState::Kind::Starting)
                co_return;  // discarded while the permission prompt was up
            if (!microphone) {
                addWarning(QString::fromLatin1(kMicrophoneAccessWarning), RecordingWarning::Kind::MicrophoneAccess);
                log(QStringLiteral("microphone not authorised; recording system audio only"));
            }
        }
    }
    // The published options say what is really recorded: the microphone only when access was
    // granted.
    RecordingOptions effective = options;
    effective.includeMicrophone = microphone;
    setOptions(effective);

    const QDateTime now = m_services.clock->now();
    const std::optional<QString> id = makeWorkFolder(now);
    // makeWorkFolder() has already failed the session and published Failed.
    if (!id)
        co_return;
    m_currentId = *id;
    // startEngine() has already failed the session and removed the folder.
    if (!startEngine(effective, *id))
        co_return;

    // The engine may come up without a microphone even when access was granted. The options then
    // show it off.
    const bool withMicrophone = microphone && m_engine->microphoneName().has_value();
    if (microphone && !m_engine->microphoneName()) {
        effective.includeMicrophone = false;
        setOptions(effective);
    }
    const RecordingSidecar sidecar
        = RecordingStartParts::firstSidecar(*m_engine, *id, now, effective.source, withMicrophone, echoSetting());
    if (!startWriter(sidecar))
        co_return;

    // The sleep hold is taken only after the engine and writer both run, so an early failure never
    // holds it.
    m_sleepHold.hold();
    resetLevelWatch(now);
    startClock();
    // Recording is set before the echo decision, because applyEchoCancellation() passes whether
    // the state is Recording.
    setState({RecordingState::Kind::Recording, {}});
    applyEchoCancellation(false);
    log(RecordingStartParts::startedLine(*m_engine, sidecar, withMicrophone, echoSetting(), m_echo.active()));
    m_guards.checkPower(idText());
    showConsentReminder();
}

void RecordingSession::forgetLastRecording()
{
    clearWarnings();
    m_levels = {};
    publishMeters();
    setElapsed(0);
    m_currentId.reset();
    m_consentReminder.reset();
    m_consentNotified = false;
    m_sleptAt.reset();
    m_guards.forgetBatteryWarning();
    m_echo.forget();
}

std::optional<QString> RecordingSession::makeWorkFolder(const QDateTime& now)
{
    // The id comes from the start time. On failure the folder is removed and the state becomes
    // Failed.
    const QString id = RecordingStartParts::uniqueId(now);
    if (const auto made = RecordingStartParts::makeWorkFolder(id); !made) {
        fail(QStringLiteral("Could not create the recording folder: ") + made.error(), false, id);
        return std::nullopt;
    }
    return id;
}

bool RecordingSession::startEngine(const RecordingOptions& options, const QString& id)
{
    m_engine = std::make_unique<RecordingEngine>(options, *m_services.hardware, *m_services.clock);
    installEngineCallbacks(*m_engine);
    // A failed engine is stopped and dropped before fail(), so no engine is left for tick() or the
    // callbacks.
    if (auto started = m_engine->start(); !started) {
        m_engine->stop();
        m_engine.reset();
        const RecordingEngine::EngineError& error = started.error();
        // The raw message goes to the log only when it differs from what the user sees.
        if (error.userText() != error.message)
            log(QStringLiteral("Could not start recording: ") + error.message);
        fail(QStringLiteral("Could not start recording: ") + error.userText(), false, id);
        return false;
    }
    return true;
}

// The writer takes the engine's ring from its first segment on; when that segment cannot begin,
// the engine goes too and the start fails.
bool RecordingSession::startWriter(const RecordingSidecar& sidecar)
{
    RecordingEngine& engine = *m_engine;
    auto writer = std::make_unique<RecordingWriter>(
        RecordingPaths::workFolder(sidecar.id), sidecar, *m_services.clock, m_services.segmentFiles);
    // The clean microphone peak is taken only while recording, so meters stay at rest while paused
    // or finishing.
    connect(writer.get(), &RecordingWriter::micLevel, this, [this](float level) {
        if (m_state.kind == RecordingState::Kind::Recording)
            m_echo.takeCleanMicPeak(level);
    });
    if (auto begun = writer->beginSegment(engine.sampleRate(), engine.microphoneName(),
            QString::fromLatin1(SegmentReason::kStart), echoCancellationWanted(engine), referenceDelay());
        !begun) {
        m_engine->stop();
        m_engine.reset();
        writer->finish();
        writer.reset();
        fail(QStringLiteral("Could not write the recording: ") + begun.error().text, false, sidecar.id);
        return false;
    }
    // The sidecar is marked as recording before the writer becomes m_writer.
    updateSidecar(*writer, [](RecordingSidecar& live) { live.status = QString::fromLatin1(RecordingStatus::kRecording); });
    // stampLastSegment() reads m_writer, so the writer must be moved in before stamping.
    m_writer = std::move(writer);
    stampLastSegment();
    // Draining starts last, after the first segment exists to take the ring's audio.
    m_writer->startDraining(engine.ring());
    return true;
}

void RecordingSession::resetLevelWatch(const QDateTime& now)
{
    // Resets silence tracking, the guards and the running time from the same start instant.
    m_levelWatch.reset(now);
    m_guards.reset();
    m_runningTime.start(now);
}

// ---- stop and send, discard -------------------------------------------------------------------

QCoro::Task<> RecordingSession::stopAndSend()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Without a writer and an id there is nothing to finish or send.
    if (!isActive() || !m_writer || !m_currentId)
        co_return;
    const QString id = *m_currentId;
    // After this, m_writer and m_engine are empty, so callbacks arriving later find no writer.
    std::unique_ptr<RecordingWriter> writer = stopCapture();

    // Joining the writer thread waits for its last drain: not on the main thread.
    RecordingWriter* finishing = writer.get();
    // Process-wide: on the shared pool (hw.pool), named in main().
    QFuture<RecordingSidecar> finished = ThreadPool::shared().run([finishing] { return finishing->finish(); });
    co_await finished;

    // The hold lasts until the writer's last drain is done.
    m_sleepHold.release();

    const bool microphone = m_options.includeMicrophone;
    const bool systemSilent = !m_levelWatch.systemHeard();
    // The microphone counts as silent only when it was on; a recording without it reports "off".
    const bool micSilent = microphone && !m_levelWatch.micHeard();
    const RecordingSidecar final = closeSidecar(*writer, systemSilent);
    writer.reset();

    log(QStringLiteral("stopped %1 after %2 s (system %3, microphone %4)")
            .arg(id, QString::number(m_elapsed, 'f', 0), systemSilent ? QStringLiteral("silent") : QStringLiteral("heard"),
                !microphone ? QStringLiteral("off")
                : micSilent ? QStringLiteral("silent")
                            : QStringLiteral("heard")));

    // A recording is refused only when the system side was silent and the microphone was never
    // heard, even briefly.
    if (systemSilent && !m_levelWatch.micEverHeard()) {
        refuseSilentRecording(id, final, microphone);
        co_return;
    }

    auto sending = m_handOver.send(final);
    const auto summary = co_await sending;
    // On success the warnings become notes in the last result, then the session goes Idle with no
    // current id.
    if (summary) {
        setLastResult(m_warnings.withNotes(*summary));
        clearWarnings();
        m_currentId.reset();
        setState({RecordingState::Kind::Idle, {}});
        co_return;
    }
    log(QStringLiteral("sending %1 failed: %2").arg(id, summary.error()));
    // The sidecar reloaded from disk is preferred, with the in-memory final copy as fallback.
    addToRecovery(RecordingRecovery::loadSidecar(id).value_or(final));
    setState(RecordingState::failed(QStringLiteral("Could not send the recording ") + id + QStringLiteral(": ") + summary.error()
                                    + QStringLiteral(". It is kept and can be sent again.")));
}

std::unique_ptr<RecordingWriter> RecordingSession::stopCapture()
{
    // Time is banked before the clock stops, so the logged elapsed covers the last stretch.
    bankRunningTime();
    setState({RecordingState::Kind::Finishing, {}});
    stopClock();
    if (m_engine)
        m_engine->stop();
    // Lost audio is counted while both the engine and the writer still exist.
    m_guards.recordLostAudio(m_engine.get(), m_writer.get());
    m_engine.reset();
    std::unique_ptr<RecordingWriter> writer = std::move(m_writer);
    m_levels = {};
    publishMeters();
    return writer;
}

RecordingSidecar RecordingSession::closeSidecar(RecordingWriter& writer, bool systemSilent)
{
    QMutexLocker locker(&writer.lock());
    RecordingSidecar& live = writer.stateLocked();
    live.systemSideSilent = systemSilent;
    live.micSideSilent = m_levelWatch.micSideSilent(live);
    live.levels = m_levelWatch.summary();
    // An end time already set elsewhere is kept; otherwise the close time is used.
    if (!live.endedAt)
        live.endedAt = m_services.clock->now();
    writer.persistLocked();
    return live;
}

void RecordingSession::refuseSilentRecording(const QString& id, const RecordingSidecar& final, bool microphone)
{
    log(QStringLiteral("%1 is digital silence on every side; not sending").arg(id));
    // Adding it to recovery keeps the folder so the user can discard it by id.
    addToRecovery(final);
    const QString message
        = QStringLiteral("Nothing was recorded: no system audio reached harkwell")
          + (microphone ? QStringLiteral(" and the microphone was silent") : QString())
          + QStringLiteral(
              ". Linux asks no permission for system audio: check that PipeWire runs and the sound plays on "
              "the default output before the next recording. This recording is silent; discard it under Silent recording ")
          + id + QStringLiteral(".");
    setState(RecordingState::failed(message));
    // The not-sent callback is optional and fires only when one was given.
    if (m_services.recordingNotSent)
        m_services.recordingNotSent(id, message);
}

void RecordingSession::discard()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    switch (m_state.kind) {
    // Nothing runs while idle, and a stop already under way cannot be discarded.
    case RecordingState::Kind::Idle:
    case RecordingState::Kind::Finishing:
        return;
    case RecordingState::Kind::Failed:
        // A failed recording only goes back to Idle here; its folder is not removed in this
        // branch.
        clearWarnings();
        m_currentId.reset();
        setState({RecordingState::Kind::Idle, {}});
        return;
    // Setting Idle below makes a start still waiting on the permission prompt return when it sees
    // the state is no longer Starting.
    case RecordingState::Kind::Starting:
    case RecordingState::Kind::Recording:
    case RecordingState::Kind::Paused:
        break;
    }
    stopClock();
    if (m_engine)
        m_engine->stop();
    m_engine.reset();
    if (m_writer) {
        m_writer->finish();
        m_writer.reset();
    }
    m_sleepHold.release();
    if (m_currentId) {
        // The work folder goes only for a recording with an id.
        RecordingRecovery::removeWorkFolder(*m_currentId);
        log(QStringLiteral("discarded %1").arg(*m_currentId));
    }
    m_currentId.reset();
    m_levels = {};
    publishMeters();
    setElapsed(0);
    m_consentReminder.reset();
    clearWarnings();
    setState({RecordingState::Kind::Idle, {}});
}

// ---- pause, resume, change --------------------------------------------------------------------

void RecordingSession::pause()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (m_state.kind != RecordingState::Kind::Recording || !m_writer)
        return;
    // The engine meter is flagged paused before the segment ends.
    if (m_engine)
        m_engine->meter().paused.store(1);
    {
        QMutexLocker locker(&m_writer->lock());
        // Closing the segment and updating the sidecar take the lock separately.
        m_writer->endSegmentLocked();
    }
    updateSidecar(*m_writer, [this](RecordingSidecar& live) {
        live.status = QString::fromLatin1(RecordingStatus::kPaused);
        live.levels = m_levelWatch.summary();
    });
    // Paused time is not counted: at() reports only the bank until runFrom() reopens a stretch.
    bankRunningTime();
    m_levels = {};
    publishMeters();
    setState({RecordingState::Kind::Paused, {}});
    log(QStringLiteral("paused %1 at %2 s").arg(idText(), QString::number(m_elapsed, 'f', 0)));
}

void RecordingSession::resume()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // A resume needs a live engine and writer; otherwise it stays Paused.
    if (m_state.kind != RecordingState::Kind::Paused || !m_writer || !isSupported() || !m_engine)
        return;
    // The echo decision is refreshed without a cut, before the new segment begins.
    applyEchoCancellation(false);
    RecordingEngine& engine = *m_engine;
    if (auto begun = m_writer->beginSegment(engine.sampleRate(), engine.microphoneName(),
            QString::fromLatin1(SegmentReason::kResume), std::nullopt, referenceDelay());
        !begun) {
        log(QStringLiteral("could not resume %1: %2").arg(idText(), begun.error().text));
        addWarning(QStringLiteral("Could not resume the recording (") + begun.error().text
                       + QStringLiteral("); what was recorded is being sent."),
            RecordingWarning::Kind::Note);
        // The state stays Paused until the queued stopAndSend() runs.
        endEarly();
        return;
    }
    stampLastSegment();
    // The meter resumes only after the resume segment exists and is stamped.
    engine.meter().paused.store(0);
    updateSidecar(*m_writer, [](RecordingSidecar& live) { live.status = QString::fromLatin1(RecordingStatus::kRecording); });
    const QDateTime now = m_services.clock->now();
    m_runningTime.runFrom(now);
    m_levelWatch.soundAt(now);
    setState({RecordingState::Kind::Recording, {}});
    log(QStringLiteral("resumed %1").arg(idText()));
}

QCoro::Task<> RecordingSession::change(RecordingOptions requested)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!isActive() || !isSupported() || !m_engine)
        co_return;

    bool microphone = false;
    if (requested.includeMicrophone) {
        // The microphone stays off with no device; when it is already on, the prompt is skipped.
        if (m_catalog->inputDevices().isEmpty()) {
            microphone = false;
        } else if (m_options.includeMicrophone) {
            microphone = true;
        } else {
            auto asking = RecordingStartParts::microphoneGranted(*m_services.microphone);
            const bool granted = co_await asking;
            // The recording may have stopped or been discarded while the prompt was up.
            if (!isActive() || !m_engine)
                co_return;
            if (!granted)
                addWarning(QString::fromLatin1(kMicrophoneAccessWarning), RecordingWarning::Kind::MicrophoneAccess);
            microphone = granted;
        }
    }

    RecordingOptions effective = requested;
    effective.includeMicrophone = microphone;
    // The same options mean no reconfiguration and no segment cut.
    if (effective == m_options)
        co_return;

    // A source change wins over a microphone change. For example, the same source with the
    // microphone going from off to on gives kMicrophoneOn.
    const QString reason = effective.source != m_options.source ? QString::fromLatin1(SegmentReason::kSourceChange)
                           : microphone                         ? QString::fromLatin1(SegmentReason::kMicrophoneOn)
                                                                : QString::fromLatin1(SegmentReason::kMicrophoneOff);
    const bool microphoneTurnedOn = microphone && !m_options.includeMicrophone;
    setOptions(effective);
    // formatChanged(), reached during reconfigure(), labels the new segment with this reason
    // instead of kDeviceChange.
    m_pendingSegmentReason = reason;
    log(QStringLiteral("%1 on %2: source %3, microphone %4")
            .arg(reason, idText(), RecordingStartParts::sourceText(effective.source),
                microphone ? QStringLiteral("on") : QStringLiteral("off")));

    // The engine rebuilds at once and reports the new graph through formatChanged().
    m_engine->reconfigure(effective);
    // It is cleared at once, so later device changes get kDeviceChange again.
    m_pendingSegmentReason.reset();
    applyEchoCancellation(false);
    // Checked again before noteReconfigured() dereferences the engine.
    if (!m_engine)
        co_return;

    noteReconfigured(microphone, microphoneTurnedOn);
}

// The sidecar told the rebuilt graph's microphone and layout; a microphone just turned on starts
// its silence watch afresh.
void RecordingSession::noteReconfigured(bool microphone, bool microphoneTurnedOn)
{
    if (m_writer)
        updateSidecar(*m_writer, [&](RecordingSidecar& live) {
            // The microphone name is replaced only when the rebuilt graph has one; otherwise the
            // earlier name stays.
            if (microphone && m_engine->microphoneName())
                live.microphoneName = m_engine->microphoneName();
            live.channelLayout = live.channelLayoutWith(RecordingStartParts::layoutFor(*m_engine));
        });
    if (microphoneTurnedOn) {
        // The elapsed seconds tell the level watch when the microphone came on.
        m_levelWatch.microphoneTurnedOn(m_elapsed);
        // What was heard before it went off stays heard: the flag speaks for the whole recording.
        if (m_writer && !m_levelWatch.micEverHeard())
            updateSidecar(*m_writer, [](RecordingSidecar& live) { live.micSideSilent = true; });
    }
}

// ---- the clock and its guards, the consent reminder ---------------------------------------------

void RecordingSession::startClock() { m_ticks.start(); }

void RecordingSession::stopClock() { m_ticks.stop(); }

void RecordingSession::tick()
{
    // Ticks that arrive after a stop or failure change nothing.
    if (!isActive())
        return;
    const QDateTime now = m_services.clock->now();
    const bool recording = m_state.kind == RecordingState::Kind::Recording;
    // While paused the elapsed time is the bank alone, so the displayed time holds still.
    setElapsed(m_runningTime.at(now, m_state.kind == RecordingState::Kind::Paused));
    // The guards get a snapshot of this tick; the engine or writer may be null.
    m_guards.tick({m_engine.get(), m_writer.get(), m_options.includeMicrophone, recording, isSupported(), m_elapsed, idText()},
        m_levelWatch, now);
}

RecordingGuards::Actions RecordingSession::guardActions()
{
    // The guards reach the session only through these lambdas, which capture this, so m_guards
    // must not outlive the session.
    return {
        [this](const QString& text, RecordingWarning::Kind kind) { addWarning(text, kind); },
        [this](RecordingWarning::Kind kind) { removeWarnings(kind); },
        [this] { endEarly(); },
        [this] { return RecordingGuards::sourceIsPlaying(audioApps(), m_options.source); },
    };
}

void RecordingSession::showConsentReminder()
{
    const AppSettings settings = m_services.settings->settings();
    // The reminder is on unless turned off; empty text shows nothing.
    if (!settings.recordingConsentReminder.value_or(true))
        return;
    const QString text = settings.recordingConsentText.value_or(QString::fromLatin1(kDefaultConsentText));
    if (text.isEmpty())
        return;
    m_consentReminder = text;
    emit changed();
    log(QStringLiteral("consent reminder: %1").arg(text));
    const QString id = m_currentId.value_or(QString());
    const QPointer<RecordingSession> self(this);
    // The QPointer and id checks make a late confirmation do nothing once the session is gone or a
    // newer recording has started.
    m_notices.postConsent(id, text, [self, id] {
        if (self && self->m_currentId == id) {
            self->m_consentNotified = true;
            emit self->changed();
        }
    });
}

// ---- system events ----------------------------------------------------------------------------

void RecordingSession::closeForTermination()
{
    // Only a recording with a writer has anything to close.
    if (!isActive() || !m_writer)
        return;
    stopClock();
    if (m_engine)
        m_engine->stop();
    m_guards.recordLostAudio(m_engine.get(), m_writer.get());
    m_engine.reset();
    // Unlike stopAndSend(), the writer finishes on the calling thread, and nothing is sent. The
    // folder and sidecar stay for recovery.
    m_writer->finish();
    (void)closeSidecar(*m_writer, !m_levelWatch.systemHeard());
    m_writer.reset();
    m_sleepHold.release();
    m_notices.withdrawConsent();
    // The id is not cleared, so the log line still names the recording.
    log(QStringLiteral("app quit while recording %1; kept for recovery").arg(idText()));
}

void RecordingSession::willSleep()
{
    if (!isActive())
        return;
    // The sleep start is kept for the gap warning on wake.
    m_sleptAt = m_services.clock->now();
    // A paused recording has already banked its time.
    if (m_state.kind == RecordingState::Kind::Recording)
        bankRunningTime();
    const bool onBattery = m_guards.isOnBattery();
    log(QStringLiteral("the Mac is going to sleep during %1 (%2)")
            .arg(idText(), onBattery ? QStringLiteral("battery") : QStringLiteral("power")));
    // Only a sleep on battery posts a notice, under a per-recording notification id.
    if (onBattery)
        m_notices.post(QStringLiteral("harkwell.recorder.sleep.") + m_currentId.value_or(QString()),
            QStringLiteral("Recording interrupted"),
            QStringLiteral("This computer is going to sleep on battery. harkwell's recording has a gap until it wakes."));
}

void RecordingSession::didWake()
{
    // A wake without a recorded sleep is ignored.
    if (!isActive() || !m_sleptAt)
        return;
    const QDateTime slept = *m_sleptAt;
    m_sleptAt.reset();
    const QDateTime now = m_services.clock->now();
    log(QStringLiteral("woke after %1 s asleep during %2").arg(QString::number(secondsBetween(slept, now), 'f', 0), idText()));
    const QString format = QStringLiteral("HH:mm");
    // The gap is shown in local hours and minutes.
    addWarning(QStringLiteral("This computer slept from ") + slept.toLocalTime().toString(format) + QStringLiteral(" to ")
                   + now.toLocalTime().toString(format) + QStringLiteral("; the recording has a gap there."),
        RecordingWarning::Kind::Note);
    // A paused recording stays paused; resume() will open the next stretch and segment.
    if (m_state.kind != RecordingState::Kind::Recording)
        return;
    // The running time restarts at the wake, so the sleep gap is never counted.
    m_runningTime.runFrom(now);
    m_levelWatch.soundAt(now);
    if (!isSupported() || !m_engine || !m_writer)
        return;
    if (auto begun = m_writer->beginSegment(m_engine->sampleRate(), m_engine->microphoneName(),
            QString::fromLatin1(SegmentReason::kWake), std::nullopt, referenceDelay());
        !begun) {
        log(QStringLiteral("could not start a segment after waking: %1").arg(begun.error().text));
        addWarning(QStringLiteral("The recording could not continue after this computer woke; what was recorded is being sent."),
            RecordingWarning::Kind::Note);
        endEarly();
        return;
    }
    // This is reached only after the wake segment has begun.
    m_engine->verifyIOAfterWake();
}

// ---- engine callbacks -------------------------------------------------------------------------

void RecordingSession::receive(const RecordingLevels& levels)
{
    // Levels that arrive while paused or finishing are dropped and do not move the meters.
    if (m_state.kind != RecordingState::Kind::Recording)
        return;
    m_levels = levels;
    publishMeters();
    const RecordingLevelWatch::Heard heard = m_levelWatch.take(levels, m_options.includeMicrophone, *m_services.clock);
    // Each report that a side was heard clears that side's silent flag in the sidecar.
    if (heard.system && m_writer)
        updateSidecar(*m_writer, [](RecordingSidecar& live) { live.systemSideSilent = false; });
    if (heard.microphone && m_writer)
        updateSidecar(*m_writer, [](RecordingSidecar& live) { live.micSideSilent = false; });
}

void RecordingSession::formatChanged(double sampleRate, const std::optional<QString>& micName)
{
    // A device change with no writer is only ignored.
    if (!m_writer)
        return;
    log(QStringLiteral("device change on %1: %2 Hz, microphone %3")
            .arg(idText(), QString::number(sampleRate, 'f', 0), micName.value_or(QStringLiteral("off"))));
    // Only a running recording cuts a segment. Paused changes are logged, and the resume segment
    // uses the new rate.
    if (m_state.kind == RecordingState::Kind::Recording && isSupported() && m_engine) {
        // The level summary is saved before the cut, so it covers the segment that is ending.
        updateSidecar(*m_writer, [this](RecordingSidecar& live) { live.levels = m_levelWatch.summary(); });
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
    // The rebuilt graph may change the echo decision; this runs for paused recordings too.
    applyEchoCancellation(false);
}

void RecordingSession::engineFailed(const QString& message)
{
    // Engine errors are logged even when no recording is active.
    log(QStringLiteral("engine error on %1: %2").arg(idText(), message));
    if (!isActive())
        return;
    addWarning(QStringLiteral("Recording stopped: ") + message, RecordingWarning::Kind::Note);
    endEarly();
}

void RecordingSession::stampLastSegment()
{
    if (!isSupported() || !m_engine || !m_writer)
        return;
    QMutexLocker locker(&m_writer->lock());
    RecordingSidecar& live = m_writer->stateLocked();
    // With no segment there is nothing to stamp.
    if (live.segments.isEmpty())
        return;
    live.segments.last().source = m_options.source;
    // The layout follows the engine's own options, which may differ from m_options when the engine
    // found no microphone.
    live.segments.last().channelLayout = QString::fromLatin1(
        m_engine->options().includeMicrophone ? ChannelLayout::kMicrophoneSystem : ChannelLayout::kSystemStereo);
    m_writer->persistLocked();
}

// ---- warnings, failure, keeping awake, running time --------------------------------------------

void RecordingSession::addWarning(const QString& text, RecordingWarning::Kind kind)
{
    // Only a warning that was actually added or removed notifies listeners.
    if (m_warnings.add(text, kind))
        emit changed();
}

void RecordingSession::removeWarnings(RecordingWarning::Kind kind)
{
    if (m_warnings.remove(kind))
        emit changed();
}

void RecordingSession::fail(const QString& message, bool keepFolder, const QString& id)
{
    log(message);
    // With keepFolder false the work folder is removed and no current id is kept.
    if (!keepFolder)
        RecordingRecovery::removeWorkFolder(id);
    m_sleepHold.release();
    stopClock();
    // The writer is dropped without finish() here; the callers above only fail before a writer is
    // kept.
    m_writer.reset();
    m_currentId = keepFolder ? std::optional(id) : std::nullopt;
    m_levels = {};
    publishMeters();
    m_consentReminder.reset();
    setState(RecordingState::failed(message));
}

// The elapsed time published is the banked total.
void RecordingSession::bankRunningTime() { setElapsed(m_runningTime.bank(*m_services.clock)); }

// ---- the echo decision -----------------------------------------------------------------------

QString RecordingSession::echoSetting() const { return m_echo.setting(); }

double RecordingSession::referenceDelay() const { return RecordingEchoDecision::referenceDelay(m_engine.get()); }

bool RecordingSession::echoCancellationWanted(const RecordingEngine& engine) const
{
    return m_echo.wanted(engine, m_options.includeMicrophone);
}

void RecordingSession::settingsChanged()
{
    // Settings changes reach the echo decision only during a recording, and may cut a segment.
    if (isActive())
        applyEchoCancellation(true);
}

void RecordingSession::applyEchoCancellation(bool cutSegment)
{
    // There is nothing to apply before the engine and writer both exist.
    if (!isSupported() || !m_engine || !m_writer)
        return;
    m_echo.apply(
        *m_engine, *m_writer, m_options.includeMicrophone, m_state.kind == RecordingState::Kind::Recording, cutSegment, idText());
}

RecordingEchoDecision::Actions RecordingSession::echoActions()
{
    return {
        [this] { emit changed(); },
        [this] { publishMeters(); },
        [this](const QString& text, RecordingWarning::Kind kind) { addWarning(text, kind); },
        [this](RecordingWarning::Kind kind) { removeWarnings(kind); },
        [this](RecordingWarning::Kind kind, const QString& text) { return m_warnings.hasOther(kind, text); },
        [this] { stampLastSegment(); },
        [this] { endEarly(); },
    };
}

// ---- unfinished recordings --------------------------------------------------------------------

void RecordingSession::addToRecovery(const RecordingSidecar& sidecar)
{
    // Listeners learn of the new recovery entry.
    m_recoveries.add(sidecar);
    emit changed();
}

QCoro::Task<> RecordingSession::launchCheck() { return m_recoveries.launchCheck(); }

QCoro::Task<> RecordingSession::recoverSend(QString id) { return m_recoveries.send(std::move(id)); }

void RecordingSession::recoverDiscard(const QString& id) { m_recoveries.discard(id); }

RecordingRecoveries::Session RecordingSession::recoveriesSession()
{
    // The recoveries object reaches the session only through these callbacks, which capture this,
    // so the session must outlive it.
    RecordingRecoveries::Session session;
    session.owner = this;
    session.hardware = m_services.hardware;
    session.handOver = &m_handOver;
    session.state = [this]() -> const RecordingState& { return m_state; };
    session.busy = [this] { return isBusy(m_state); };
    session.currentId = [this]() -> const std::optional<QString>& { return m_currentId; };
    session.forgetCurrent = [this] { m_currentId.reset(); };
    session.setState = [this](RecordingState state) { setState(std::move(state)); };
    session.setLastResult = [this](std::optional<QString> text) { setLastResult(std::move(text)); };
    session.clearWarnings = [this] { clearWarnings(); };
    session.changed = [this] { emit changed(); };
    return session;
}

}  // namespace harkwell
