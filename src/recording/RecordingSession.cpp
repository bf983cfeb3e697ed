#include "recording/RecordingSession.h"

#include "audio/AudioProcessCatalog.h"
#include "audio/RecordingEngine.h"
#include "audio/RecordingPermissions.h"
#include "audio/RecordingWriter.h"
#include "foundation/Settings.h"
#include "platform/clock/Clock.h"
#include "platform/power/PowerManagement.h"
#include "platform/threads/MainThread.h"
#include "recording/RecorderLog.h"
#include "recording/RecordingEchoDecision.h"
#include "recording/RecordingRecovery.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutexLocker>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <cmath>
#include <filesystem>

namespace harkwell {

namespace {

bool isBusy(const RecordingState& state)
{
    using Kind = RecordingState::Kind;
    return state.kind == Kind::Starting || state.kind == Kind::Recording || state.kind == Kind::Paused
           || state.kind == Kind::Finishing;
}

QString sourceText(const RecordingSource& source) { return source.isApp() ? source.name : QStringLiteral("All audio"); }

QString layoutFor(const RecordingEngine& engine)
{
    return QString::fromLatin1(
        engine.options().includeMicrophone ? ChannelLayout::kMicrophoneSystem : ChannelLayout::kSystemStereo);
}

using namespace std::chrono_literals;

QCoro::Task<> everySecond(Clock& clock, QPointer<RecordingSession> session, std::function<bool()> tick)
{
    for (;;) {
        auto waiting = clock.sleep(1s);
        co_await waiting;
        if (!session || !tick())
            co_return;
    }
}

double secondsBetween(const QDateTime& from, const QDateTime& to) { return double(from.msecsTo(to)) / 1000.0; }

}  // namespace

RecordingSession::RecordingSession(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_handOver(*m_services.settings, m_services.submitRecording),
      m_guards({m_services.settings, m_services.disk, m_services.power}, guardActions()), m_sleepHold(m_services.power),
      m_notices(m_services.notifications, m_services.hasBundleIdentifier)
{
    if (m_services.hardware)
        m_catalog = std::make_unique<AudioProcessCatalog>(*m_services.hardware);
    const AppSettings settings = m_services.settings->settings();
    m_options.source = settings.recordingSource.value_or(RecordingSource::allAudio());
    m_options.includeMicrophone = settings.recordingIncludeMicrophone.value_or(true);
    m_options.microphoneUid = settings.recordingMicrophoneUid;
    m_levelWatch.soundAt(m_services.clock->now());
    if (m_services.power) {
        connect(m_services.power, &PowerManagement::willSleep, this, [this] { willSleep(); });
        connect(m_services.power, &PowerManagement::didWake, this, [this] { didWake(); });
        connect(m_services.power, &PowerManagement::holdRefused, this,
            [this](const PowerError& error) { m_sleepHold.refused(error); });
    }
}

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

QString RecordingSession::idText() const { return m_currentId.value_or(QStringLiteral("?")); }

// ---- published fields -------------------------------------------------------------------------

void RecordingSession::setState(RecordingState state)
{
    m_state = std::move(state);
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
    if (m_echoCancellationActive && reading != RecordingLevels{})
        reading.micPeak = m_cleanMicPeak;
    m_meters.setLevels(reading);
}

void RecordingSession::setElapsed(double seconds)
{
    m_elapsed = seconds;
    m_elapsedClock.setElapsed(seconds);
}

std::optional<QString> RecordingSession::visibleConsentReminder() const
{
    if (!isActive() || !m_consentReminder)
        return std::nullopt;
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

QString RecordingSession::uniqueId(const QDateTime& now) const
{
    const QString base = recordingCanonicalId(now);
    QString candidate = base;
    for (int n = 2; QFileInfo::exists(RecordingPaths::workFolder(candidate)); ++n)
        candidate = base + QLatin1Char('_') + QString::number(n);
    return candidate;
}

QCoro::Task<bool> RecordingSession::microphoneGranted(bool requestIfUndetermined)
{
    switch (RecordingPermissions::microphoneStatus(*m_services.microphone)) {
    case RecordingPermissions::MicrophoneStatus::Authorized:
        co_return true;
    case RecordingPermissions::MicrophoneStatus::Denied:
        co_return false;
    case RecordingPermissions::MicrophoneStatus::NotDetermined:
        break;
    }
    if (!requestIfUndetermined)
        co_return false;
    auto request = RecordingPermissions::requestMicrophone(*m_services.microphone);
    const bool granted = co_await request;
    co_return granted;
}

void RecordingSession::installEngineCallbacks(RecordingEngine& engine)
{
    // Direct: a format change cuts the writer's segment before the rebuilt graph's IO starts.
    connect(&engine, &RecordingEngine::levelsMeasured, this, &RecordingSession::receive);
    connect(&engine, &RecordingEngine::formatChanged, this, &RecordingSession::formatChanged);
    connect(&engine, &RecordingEngine::failed, this, &RecordingSession::engineFailed);
    connect(&engine, &RecordingEngine::outputKindChanged, this, [this] { applyEchoCancellation(true); });
}

QCoro::Task<> RecordingSession::start(RecordingOptions options)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!isSupported() || isBusy(m_state))
        co_return;

    // A start that waits on the permission prompt may be overtaken: discarded, then started again.
    const quint64 attempt = ++m_startAttempt;
    setState({RecordingState::Kind::Starting, {}});
    forgetLastRecording();

    bool microphone = false;
    if (options.includeMicrophone) {
        if (m_catalog->inputDevices().isEmpty()) {
            log(QStringLiteral("no input device; recording system audio only"));
        } else {
            auto asking = microphoneGranted(true);
            microphone = co_await asking;
            if (attempt != m_startAttempt || m_state.kind != RecordingState::Kind::Starting)
                co_return;  // discarded while the permission prompt was up
            if (!microphone) {
                addWarning(QString::fromLatin1(kMicrophoneAccessWarning), RecordingWarning::Kind::MicrophoneAccess);
                log(QStringLiteral("microphone not authorised; recording system audio only"));
            }
        }
    }
    RecordingOptions effective = options;
    effective.includeMicrophone = microphone;
    setOptions(effective);

    const QDateTime now = m_services.clock->now();
    const std::optional<QString> id = makeWorkFolder(now);
    if (!id)
        co_return;
    m_currentId = *id;
    if (!startEngine(effective, *id))
        co_return;

    const bool withMicrophone = microphone && m_engine->microphoneName().has_value();
    if (microphone && !m_engine->microphoneName()) {
        effective.includeMicrophone = false;
        setOptions(effective);
    }
    const RecordingSidecar sidecar = firstSidecar(*id, now, effective.source, withMicrophone);
    if (!startWriter(sidecar))
        co_return;

    m_sleepHold.hold();
    resetLevelWatch(now);
    startClock();
    setState({RecordingState::Kind::Recording, {}});
    applyEchoCancellation(false);
    logStarted(sidecar, withMicrophone);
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
    m_cleanMicPeak = 0;
    if (m_echoCancellationActive) {
        m_echoCancellationActive = false;
        emit changed();
    }
}

std::optional<QString> RecordingSession::makeWorkFolder(const QDateTime& now)
{
    const QString id = uniqueId(now);
    const QString folder = RecordingPaths::workFolder(id);
    std::error_code created;
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), created);
    if (created || !QFileInfo(folder).isDir()) {
        const QString reason = created ? QString::fromLocal8Bit(created.message().c_str()) : QStringLiteral("not a folder");
        fail(QStringLiteral("Could not create the recording folder: ") + reason, false, id);
        return std::nullopt;
    }
    return id;
}

bool RecordingSession::startEngine(const RecordingOptions& options, const QString& id)
{
    m_engine = std::make_unique<RecordingEngine>(options, *m_services.hardware, *m_services.clock);
    installEngineCallbacks(*m_engine);
    if (auto started = m_engine->start(); !started) {
        m_engine->stop();
        m_engine.reset();
        const RecordingEngine::EngineError& error = started.error();
        if (error.userText() != error.message)
            log(QStringLiteral("Could not start recording: ") + error.message);
        fail(QStringLiteral("Could not start recording: ") + error.userText(), false, id);
        return false;
    }
    return true;
}

RecordingSidecar RecordingSession::firstSidecar(
    const QString& id, const QDateTime& now, RecordingSource source, bool withMicrophone) const
{
    const RecordingEngine& engine = *m_engine;
    RecordingSidecar sidecar;
    sidecar.id = id;
    sidecar.startedAt = now;
    sidecar.source = source;
    sidecar.microphoneName = withMicrophone ? engine.microphoneName() : std::nullopt;
    sidecar.channelLayout = layoutFor(engine);
    sidecar.status = QString::fromLatin1(RecordingStatus::kRecording);
    sidecar.systemSideSilent = true;
    sidecar.micSideSilent = withMicrophone;  // a side is silent until it is heard
    sidecar.echoCancellation = echoSetting();
    sidecar.outputKind = toRawValue(engine.outputKind());
    return sidecar;
}

// The writer takes the engine's ring from its first segment on; when that segment cannot begin,
// the engine goes too and the start fails.
bool RecordingSession::startWriter(const RecordingSidecar& sidecar)
{
    RecordingEngine& engine = *m_engine;
    auto writer = std::make_unique<RecordingWriter>(
        RecordingPaths::workFolder(sidecar.id), sidecar, *m_services.clock, m_services.segmentFiles);
    connect(writer.get(), &RecordingWriter::micLevel, this, [this](float level) {
        if (m_state.kind == RecordingState::Kind::Recording)
            m_cleanMicPeak = std::clamp(level, 0.0f, 1.0f);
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
    {
        QMutexLocker locker(&writer->lock());
        writer->stateLocked().status = QString::fromLatin1(RecordingStatus::kRecording);
        writer->persistLocked();
    }
    m_writer = std::move(writer);
    stampLastSegment();
    m_writer->startDraining(engine.ring());
    return true;
}

void RecordingSession::resetLevelWatch(const QDateTime& now)
{
    m_levelWatch.reset(now);
    m_guards.reset();
    m_runningTime.start(now);
}

void RecordingSession::logStarted(const RecordingSidecar& sidecar, bool withMicrophone) const
{
    const RecordingEngine& engine = *m_engine;
    log(QStringLiteral("started %1 (source: %2, microphone: %3, %4 Hz, %5, output %6 at %7 ms, echo cancellation %8 -> %9)")
            .arg(sidecar.id, sourceText(sidecar.source),
                withMicrophone ? engine.microphoneName().value_or(QStringLiteral("default")) : QStringLiteral("off"),
                QString::number(engine.sampleRate(), 'f', 0), sidecar.channelLayout, toRawValue(engine.outputKind()),
                QString::number(engine.outputLatency() * 1000.0, 'f', 0), echoSetting(),
                m_echoCancellationActive ? QStringLiteral("on") : QStringLiteral("off")));
}

// ---- stop and send, discard -------------------------------------------------------------------

QCoro::Task<> RecordingSession::stopAndSend()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!isActive() || !m_writer || !m_currentId)
        co_return;
    const QString id = *m_currentId;
    std::unique_ptr<RecordingWriter> writer = stopCapture();

    // Joining the writer thread waits for its last drain: not on the main thread.
    RecordingWriter* finishing = writer.get();
    // Process-wide: on Qt's shared pool (hw.pool), named in main().
    QFuture<RecordingSidecar> finished = QtConcurrent::run([finishing] { return finishing->finish(); });
    co_await finished;

    m_sleepHold.release();

    const bool microphone = m_options.includeMicrophone;
    const bool systemSilent = !m_levelWatch.systemHeard();
    const bool micSilent = microphone && !m_levelWatch.micHeard();
    const RecordingSidecar final = closeSidecar(*writer, systemSilent);
    writer.reset();

    log(QStringLiteral("stopped %1 after %2 s (system %3, microphone %4)")
            .arg(id, QString::number(m_elapsed, 'f', 0), systemSilent ? QStringLiteral("silent") : QStringLiteral("heard"),
                !microphone ? QStringLiteral("off")
                : micSilent ? QStringLiteral("silent")
                            : QStringLiteral("heard")));

    if (systemSilent && !m_levelWatch.micEverHeard()) {
        refuseSilentRecording(id, final, microphone);
        co_return;
    }

    auto sending = m_handOver.send(final);
    const auto summary = co_await sending;
    if (summary) {
        setLastResult(m_warnings.withNotes(*summary));
        clearWarnings();
        m_currentId.reset();
        setState({RecordingState::Kind::Idle, {}});
        co_return;
    }
    log(QStringLiteral("sending %1 failed: %2").arg(id, summary.error()));
    addToRecovery(RecordingRecovery::loadSidecar(id).value_or(final));
    setState(RecordingState::failed(QStringLiteral("Could not send the recording ") + id + QStringLiteral(": ") + summary.error()
                                    + QStringLiteral(". It is kept and can be sent again.")));
}

std::unique_ptr<RecordingWriter> RecordingSession::stopCapture()
{
    bankRunningTime();
    setState({RecordingState::Kind::Finishing, {}});
    stopClock();
    if (m_engine)
        m_engine->stop();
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
    if (!live.endedAt)
        live.endedAt = m_services.clock->now();
    writer.persistLocked();
    return live;
}

void RecordingSession::refuseSilentRecording(const QString& id, const RecordingSidecar& final, bool microphone)
{
    log(QStringLiteral("%1 is digital silence on every side; not sending").arg(id));
    addToRecovery(final);
    const QString message
        = QStringLiteral("Nothing was recorded: no system audio reached harkwell")
          + (microphone ? QStringLiteral(" and the microphone was silent") : QString())
          + QStringLiteral(
              ". Linux asks no permission for system audio: check that PipeWire runs and the sound plays on "
              "the default output before the next recording. This recording is silent; discard it under Silent recording ")
          + id + QStringLiteral(".");
    setState(RecordingState::failed(message));
    if (m_services.recordingNotSent)
        m_services.recordingNotSent(id, message);
}

void RecordingSession::discard()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    switch (m_state.kind) {
    case RecordingState::Kind::Idle:
    case RecordingState::Kind::Finishing:
        return;
    case RecordingState::Kind::Failed:
        clearWarnings();
        m_currentId.reset();
        setState({RecordingState::Kind::Idle, {}});
        return;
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
    if (m_engine)
        m_engine->meter().paused.store(1);
    {
        QMutexLocker locker(&m_writer->lock());
        m_writer->endSegmentLocked();
    }
    {
        QMutexLocker locker(&m_writer->lock());
        m_writer->stateLocked().status = QString::fromLatin1(RecordingStatus::kPaused);
        m_writer->stateLocked().levels = m_levelWatch.summary();
        m_writer->persistLocked();
    }
    bankRunningTime();
    m_levels = {};
    publishMeters();
    setState({RecordingState::Kind::Paused, {}});
    log(QStringLiteral("paused %1 at %2 s").arg(idText(), QString::number(m_elapsed, 'f', 0)));
}

void RecordingSession::resume()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (m_state.kind != RecordingState::Kind::Paused || !m_writer || !isSupported() || !m_engine)
        return;
    applyEchoCancellation(false);
    RecordingEngine& engine = *m_engine;
    if (auto begun = m_writer->beginSegment(engine.sampleRate(), engine.microphoneName(),
            QString::fromLatin1(SegmentReason::kResume), std::nullopt, referenceDelay());
        !begun) {
        log(QStringLiteral("could not resume %1: %2").arg(idText(), begun.error().text));
        addWarning(QStringLiteral("Could not resume the recording (") + begun.error().text
                       + QStringLiteral("); what was recorded is being sent."),
            RecordingWarning::Kind::Note);
        endEarly();
        return;
    }
    stampLastSegment();
    engine.meter().paused.store(0);
    {
        QMutexLocker locker(&m_writer->lock());
        m_writer->stateLocked().status = QString::fromLatin1(RecordingStatus::kRecording);
        m_writer->persistLocked();
    }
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
        if (m_catalog->inputDevices().isEmpty()) {
            microphone = false;
        } else if (m_options.includeMicrophone) {
            microphone = true;
        } else {
            auto asking = microphoneGranted(true);
            const bool granted = co_await asking;
            if (!isActive() || !m_engine)
                co_return;
            if (!granted)
                addWarning(QString::fromLatin1(kMicrophoneAccessWarning), RecordingWarning::Kind::MicrophoneAccess);
            microphone = granted;
        }
    }

    RecordingOptions effective = requested;
    effective.includeMicrophone = microphone;
    if (effective == m_options)
        co_return;

    const QString reason = effective.source != m_options.source ? QString::fromLatin1(SegmentReason::kSourceChange)
                           : microphone                         ? QString::fromLatin1(SegmentReason::kMicrophoneOn)
                                                                : QString::fromLatin1(SegmentReason::kMicrophoneOff);
    const bool microphoneTurnedOn = microphone && !m_options.includeMicrophone;
    setOptions(effective);
    m_pendingSegmentReason = reason;
    log(QStringLiteral("%1 on %2: source %3, microphone %4")
            .arg(reason, idText(), sourceText(effective.source), microphone ? QStringLiteral("on") : QStringLiteral("off")));

    // The engine rebuilds at once and reports the new graph through formatChanged().
    m_engine->reconfigure(effective);
    m_pendingSegmentReason.reset();
    applyEchoCancellation(false);
    if (!m_engine)
        co_return;

    noteReconfigured(microphone, microphoneTurnedOn);
}

// The sidecar told the rebuilt graph's microphone and layout; a microphone just turned on starts
// its silence watch afresh.
void RecordingSession::noteReconfigured(bool microphone, bool microphoneTurnedOn)
{
    if (m_writer) {
        QMutexLocker locker(&m_writer->lock());
        RecordingSidecar& live = m_writer->stateLocked();
        if (microphone && m_engine->microphoneName())
            live.microphoneName = m_engine->microphoneName();
        live.channelLayout = live.channelLayoutWith(layoutFor(*m_engine));
        m_writer->persistLocked();
    }
    if (microphoneTurnedOn) {
        m_levelWatch.microphoneTurnedOn(m_elapsed);
        // What was heard before it went off stays heard: the flag speaks for the whole recording.
        if (m_writer && !m_levelWatch.micEverHeard()) {
            QMutexLocker locker(&m_writer->lock());
            m_writer->stateLocked().micSideSilent = true;
            m_writer->persistLocked();
        }
    }
}

// ---- the clock and its guards, the consent reminder ---------------------------------------------

void RecordingSession::startClock()
{
    stopClock();
    m_clockRunning = true;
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
    ++m_clockGeneration;
    m_clockRunning = false;
}

void RecordingSession::tick()
{
    if (!isActive())
        return;
    const QDateTime now = m_services.clock->now();
    const bool recording = m_state.kind == RecordingState::Kind::Recording;
    setElapsed(m_runningTime.at(now, m_state.kind == RecordingState::Kind::Paused));
    m_guards.tick({m_engine.get(), m_writer.get(), m_options.includeMicrophone, recording, isSupported(), m_elapsed, idText()},
        m_levelWatch, now);
}

RecordingGuards::Actions RecordingSession::guardActions()
{
    return {
        [this](const QString& text, RecordingWarning::Kind kind) { addWarning(text, kind); },
        [this](RecordingWarning::Kind kind) { removeWarnings(kind); },
        [this] { endEarly(); },
        [this] { return sourceIsPlaying(); },
    };
}

bool RecordingSession::sourceIsPlaying()
{
    const QList<AudioApp> apps = audioApps();
    if (!m_options.source.isApp())
        return std::any_of(apps.begin(), apps.end(), [](const AudioApp& app) { return app.isPlaying; });
    for (const AudioApp& app : apps)
        if (app.bundleId == m_options.source.bundleId)
            return app.isPlaying;
    return false;
}

void RecordingSession::showConsentReminder()
{
    const AppSettings settings = m_services.settings->settings();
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
    if (!isActive() || !m_writer)
        return;
    stopClock();
    if (m_engine)
        m_engine->stop();
    m_guards.recordLostAudio(m_engine.get(), m_writer.get());
    m_engine.reset();
    m_writer->finish();
    {
        QMutexLocker locker(&m_writer->lock());
        RecordingSidecar& live = m_writer->stateLocked();
        live.systemSideSilent = !m_levelWatch.systemHeard();
        live.micSideSilent = m_levelWatch.micSideSilent(live);
        live.levels = m_levelWatch.summary();
        if (!live.endedAt)
            live.endedAt = m_services.clock->now();
        m_writer->persistLocked();
    }
    m_writer.reset();
    m_sleepHold.release();
    log(QStringLiteral("app quit while recording %1; kept for recovery").arg(idText()));
}

void RecordingSession::willSleep()
{
    if (!isActive())
        return;
    m_sleptAt = m_services.clock->now();
    if (m_state.kind == RecordingState::Kind::Recording)
        bankRunningTime();
    const bool onBattery = m_guards.isOnBattery();
    log(QStringLiteral("the Mac is going to sleep during %1 (%2)")
            .arg(idText(), onBattery ? QStringLiteral("battery") : QStringLiteral("power")));
    if (onBattery)
        m_notices.post(QStringLiteral("harkwell.recorder.sleep.") + m_currentId.value_or(QString()),
            QStringLiteral("Recording interrupted"),
            QStringLiteral("This computer is going to sleep on battery. harkwell's recording has a gap until it wakes."));
}

void RecordingSession::didWake()
{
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
    if (m_state.kind != RecordingState::Kind::Recording)
        return;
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
    m_engine->verifyIOAfterWake();
}

// ---- engine callbacks -------------------------------------------------------------------------

void RecordingSession::receive(const RecordingLevels& levels)
{
    if (m_state.kind != RecordingState::Kind::Recording)
        return;
    m_levels = levels;
    publishMeters();
    const RecordingLevelWatch::Heard heard = m_levelWatch.take(levels, m_options.includeMicrophone, *m_services.clock);
    if (heard.system && m_writer) {
        QMutexLocker locker(&m_writer->lock());
        m_writer->stateLocked().systemSideSilent = false;
        m_writer->persistLocked();
    }
    if (heard.microphone && m_writer) {
        QMutexLocker locker(&m_writer->lock());
        m_writer->stateLocked().micSideSilent = false;
        m_writer->persistLocked();
    }
}

void RecordingSession::formatChanged(double sampleRate, const std::optional<QString>& micName)
{
    if (!m_writer)
        return;
    log(QStringLiteral("device change on %1: %2 Hz, microphone %3")
            .arg(idText(), QString::number(sampleRate, 'f', 0), micName.value_or(QStringLiteral("off"))));
    if (m_state.kind == RecordingState::Kind::Recording && isSupported() && m_engine) {
        {
            QMutexLocker locker(&m_writer->lock());
            m_writer->stateLocked().levels = m_levelWatch.summary();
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
    applyEchoCancellation(false);
}

void RecordingSession::engineFailed(const QString& message)
{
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
    if (!keepFolder)
        RecordingRecovery::removeWorkFolder(id);
    m_sleepHold.release();
    stopClock();
    m_writer.reset();
    m_currentId = keepFolder ? std::optional(id) : std::nullopt;
    m_levels = {};
    publishMeters();
    m_consentReminder.reset();
    setState(RecordingState::failed(message));
}

void RecordingSession::bankRunningTime() { setElapsed(m_runningTime.bank(*m_services.clock)); }

// ---- the echo decision -----------------------------------------------------------------------

QString RecordingSession::echoSetting() const { return RecordingEchoDecision::setting(*m_services.settings); }

double RecordingSession::referenceDelay() const { return RecordingEchoDecision::referenceDelay(m_engine.get()); }

bool RecordingSession::echoCancellationWanted(const RecordingEngine& engine) const
{
    return RecordingEchoDecision::wanted(*m_services.settings, m_options.includeMicrophone, engine);
}

void RecordingSession::settingsChanged()
{
    if (isActive())
        applyEchoCancellation(true);
}

void RecordingSession::applyEchoCancellation(bool cutSegment)
{
    if (!isSupported() || !m_engine || !m_writer)
        return;
    RecordingEngine& engine = *m_engine;
    const bool wanted = echoCancellationWanted(engine);
    const AudioOutputKind kind = engine.outputKind();
    const bool changedDecision = wanted != m_echoCancellationActive || wanted != m_writer->echoSwitch();
    const bool headset = kind == AudioOutputKind::Unknown && engine.outputSharesMicrophone();
    if (m_outputKind != kind || m_outputIsHeadset != headset) {
        m_outputKind = kind;
        m_outputIsHeadset = headset;
        emit changed();
    }
    if (changedDecision) {
        bool cut = false;
        if (cutSegment && m_state.kind == RecordingState::Kind::Recording) {
            cut = true;
            if (auto begun = m_writer->beginSegment(engine.sampleRate(), engine.microphoneName(),
                    QString::fromLatin1(SegmentReason::kEchoChange), wanted, referenceDelay())) {
                stampLastSegment();
            } else {
                log(QStringLiteral("could not start a segment after the echo change: %1").arg(begun.error().text));
                addWarning(QStringLiteral("Recording could not continue after the sound output changed; what was "
                                          "recorded is being sent."),
                    RecordingWarning::Kind::Note);
                endEarly();
            }
        }
        if (!cut)
            m_writer->setEchoSwitch(wanted);
        log(QStringLiteral("echo cancellation %1 on %2 (setting %3, output %4)")
                .arg(wanted ? QStringLiteral("on") : QStringLiteral("off"), idText(), echoSetting(), toRawValue(kind)));
    }
    if (wanted != m_echoCancellationActive) {
        m_echoCancellationActive = wanted;
        m_cleanMicPeak = 0;
        publishMeters();
        emit changed();
    }

    showSpeakerWarning(engine, kind);
}

// Whether the microphone also hears the others through the speakers, and what the user can do.
void RecordingSession::showSpeakerWarning(const RecordingEngine& engine, AudioOutputKind kind)
{
    const QString text = RecordingEchoDecision::speakerWarning(engine, kind, m_options.includeMicrophone, echoSetting());
    if (text.isEmpty()) {
        removeWarnings(RecordingWarning::Kind::SpeakerEcho);
        return;
    }
    if (m_warnings.hasOther(RecordingWarning::Kind::SpeakerEcho, text))
        removeWarnings(RecordingWarning::Kind::SpeakerEcho);
    addWarning(text, RecordingWarning::Kind::SpeakerEcho);
}

// ---- unfinished recordings --------------------------------------------------------------------

void RecordingSession::addToRecovery(const RecordingSidecar& sidecar)
{
    m_recoveries.add(sidecar);
    emit changed();
}

QCoro::Task<> RecordingSession::launchCheck()
{
    if (isSupported() && !isActive() && m_state.kind != RecordingState::Kind::Starting)
        RecordingRecovery::destroyLeftoverAggregates(*m_services.hardware);
    const std::optional<QString> excluding = isActive() ? m_currentId : std::nullopt;
    const QList<RecordingSidecar> listedBefore = m_recoveries.offered();
    const QPointer<RecordingSession> self(this);
    // Process-wide: on Qt's shared pool (hw.pool), named in main().
    QList<RecordingSidecar> found = co_await QtConcurrent::run([excluding] { return RecordingRecovery::scan(excluding); });
    if (!self)
        co_return;
    // The session went on meanwhile: a recording started during the scan is not offered.
    m_recoveries.takeScan(std::move(found), listedBefore, isActive() ? m_currentId : std::nullopt);
    emit changed();
    if (m_recoveries.offered().isEmpty())
        co_return;
    QStringList ids;
    for (const RecordingSidecar& s : m_recoveries.offered())
        ids.append(s.id);
    log(QStringLiteral("%1 unfinished recording(s) found: %2").arg(QString::number(ids.size()), ids.join(QStringLiteral(", "))));
}

QCoro::Task<> RecordingSession::recoverSend(QString id)
{
    std::optional<RecordingSidecar> sidecar = m_recoveries.toSend(id, isActive() ? m_currentId : std::nullopt);
    if (!sidecar)
        co_return;

    if (RecordingRecovery::flaggedSilent(*sidecar)) {
        // The flags were written while the recording ran; what is sent is the audio. Held as in
        // flight meanwhile, so a second press waits for this one.
        m_recoveries.setInFlight(id);
        // Process-wide: on Qt's shared pool (hw.pool), named in main().
        QFuture<RecordingSidecar> measuring
            = QtConcurrent::run([flagged = *sidecar] { return RecordingRecovery::remeasureSilence(flagged); });
        sidecar = co_await measuring;
        m_recoveries.setLanded(id);
        m_recoveries.update(*sidecar);
        emit changed();
    }
    if (RecordingRecovery::flaggedSilent(*sidecar)) {
        refuseSilent(id);
        co_return;
    }

    m_recoveries.setInFlight(id);
    const bool ownsSession = !isBusy(m_state);
    if (ownsSession)
        setState({RecordingState::Kind::Finishing, {}});
    else
        emit changed();

    const RecordingSidecar closed = RecordingRecovery::closeOpenEnds(*sidecar);
    RecordingRecovery::saveSidecar(closed);
    log(QStringLiteral("recovery: sending %1 (%2 segment(s))").arg(id, QString::number(closed.segments.size())));
    auto sending = m_handOver.send(closed);
    const auto summary = co_await sending;
    recoverySent(id, summary, ownsSession);
}

void RecordingSession::refuseSilent(const QString& id)
{
    log(QStringLiteral("recovery: %1 is digital silence on every side; not sending").arg(id));
    const QString text = QStringLiteral("Recording ") + id
                         + QStringLiteral(" is silent: no audio reached harkwell, so there is nothing to transcribe. "
                                          "Discard it.");
    if (isBusy(m_state))
        setLastResult(text);
    else
        setState(RecordingState::failed(text));
}

void RecordingSession::recoverySent(const QString& id, const std::expected<QString, QString>& summary, bool ownsSession)
{
    if (summary) {
        m_recoveries.remove(id);
        setLastResult(*summary);
        if (m_currentId == id)
            m_currentId.reset();
        if (ownsSession) {
            clearWarnings();
            setState({RecordingState::Kind::Idle, {}});
        }
    } else {
        log(QStringLiteral("recovery: sending %1 failed: %2").arg(id, summary.error()));
        const QString text = QStringLiteral("Could not send the recording ") + id + QStringLiteral(": ") + summary.error()
                             + QStringLiteral(". It is kept.");
        if (ownsSession)
            setState(RecordingState::failed(text));
        else
            setLastResult(text);
    }
    m_recoveries.setLanded(id);
    emit changed();
}

void RecordingSession::recoverDiscard(const QString& id)
{
    if (!RecordingPaths::isWorkFolderName(id)) {
        log(QStringLiteral("recovery: “%1” is not a recording id; not discarding").arg(id));
        return;
    }
    if (m_currentId == id && isActive())
        return;
    if (m_recoveries.isInFlight(id)) {
        log(QStringLiteral("recovery: %1 is being sent; not discarding it").arg(id));
        return;
    }
    RecordingRecovery::removeWorkFolder(id);
    m_recoveries.remove(id);
    log(QStringLiteral("recovery: discarded %1").arg(id));
    if (m_currentId == id) {
        m_currentId.reset();
        if (m_state.kind == RecordingState::Kind::Failed) {
            clearWarnings();
            setState({RecordingState::Kind::Idle, {}});
        }
    }
    emit changed();
}

}  // namespace harkwell
