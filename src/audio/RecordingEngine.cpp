/*
 * Drives one recording's lifecycle on the main thread. start makes a tap and a graph through the
 * builder and starts its IO, then installs system-object listeners and a level timer that ticks
 * every kLevelInterval. Listener notices and meter findings go to scheduleDeviceCheck,
 * serviceRestarted, scheduleProcessRefresh or the per-graph rate and data-source handlers, and
 * most of them end in rebuild, which replaces the graph and, when needed, the tap. Delayed work
 * runs as runAfter/runEvery coroutines on the injected clock; bumping a generation counter cancels
 * it, and so does destroying the engine. stop bumps every generation, removes the listeners and
 * releases the graph, then the tap.
 */
#include "audio/RecordingEngine.h"

#include "audio/AudioProcessCatalog.h"
#include "audio/IORender.h"
#include "platform/threads/MainThread.h"

#include <QPointer>
#include <QSet>

#include <algorithm>
#include <cmath>

#include <qcoro/qcorotask.h>

namespace harkwell {

namespace {

using namespace std::chrono_literals;

// Lost-frame and ring-drop log lines are each limited to one per this interval; the counts keep
// growing in between and the next line reports the total.
constexpr auto kDropLogInterval = 5s;
// Level ticks with IO activity and no layout mismatch that must pass before the mismatch episode
// count goes back to zero; at 100 ms per tick this is 5 s.
constexpr int64_t kCleanTicksToForgive = 50;
// Episodes 1 to 3 only log and force a device check; on the 4th, m_relaxLayoutCheck turns on and
// every later graph is assembled with layout.strict false.
constexpr int64_t kMismatchEpisodesBeforeRelaxing = 4;

// Formats a rate with no decimals, e.g. 44100.0 gives "44100".
QString hz(double rate) { return QString::number(rate, 'f', 0); }

// Sleeps on the injected clock, then runs work only if owner still exists; the QPointer turns null
// when the engine is destroyed, so a pending item then does nothing.
QCoro::Task<> runAfter(Clock& clock, std::chrono::milliseconds delay, QPointer<QObject> owner, std::function<void()> work)
{
    co_await clock.sleep(delay);
    if (owner)
        work();
}

// Repeats tick every interval until the owner is gone or tick returns false; the first tick comes
// one interval after the call, not at once.
QCoro::Task<> runEvery(Clock& clock, std::chrono::milliseconds interval, QPointer<QObject> owner, std::function<bool()> tick)
{
    for (;;) {
        co_await clock.sleep(interval);
        if (!owner || !tick())
            co_return;
    }
}

}  // namespace

// The ring holds kRingFrames frames of 2 channels. The builder is given raw pointers to the ring,
// meter and scratch, so it is created last, in the body, and must not outlive them.
RecordingEngine::RecordingEngine(RecordingOptions options, RecorderHAL& hal, Clock& clock, QObject* parent)
    : QObject(parent), m_hal(hal), m_clock(clock), m_ring(std::make_shared<AudioRingBuffer>(kRingFrames, 2)),
      m_options(std::move(options)), m_meter(std::make_unique<MeterState>()),
      m_scratch(std::make_unique<float[]>(size_t(kScratchSamples)))
{
    // The scratch buffer is handed to IORender through the builder, so it must hold at least
    // IORender's scratch size.
    static_assert(kScratchSamples >= IORender::kScratchSamples);
    const QPointer<RecordingEngine> self(this);
    RecordingGraphBuilder::Callbacks callbacks;
    // Graph listeners report the serial of the graph that registered them; the handlers compare it
    // with the current graph, so a notice from a torn-down graph is ignored. The QPointer makes a
    // notice that arrives after destruction do nothing.
    callbacks.rateChanged = [self](quint64 serial) {
        if (self)
            self->aggregateRateChanged(serial);
    };
    callbacks.dataSourceChanged = [self](quint64 serial) {
        if (self)
            self->outputDataSourceChanged(serial);
    };
    m_builder = std::make_unique<RecordingGraphBuilder>(
        hal, RecordingGraphBuilder::IOTargets{m_ring.get(), m_meter.get(), m_scratch.get()}, std::move(callbacks));
}

RecordingEngine::~RecordingEngine() { stop(); }

void RecordingEngine::log(const QString& message) { RecordingGraphBuilder::log(message); }

// The signal is queued so that a slot that stops or deletes the engine runs after the current
// call, for instance rebuild, has returned.
void RecordingEngine::fail(const QString& message)
{
    log(message);
    QMetaObject::invokeMethod(
        this, [this, message] { emit failed(message); }, Qt::QueuedConnection);
}

// Work is dropped if the engine is destroyed before the delay elapses; callers add their own
// generation check to cancel it earlier.
void RecordingEngine::after(std::chrono::milliseconds delay, std::function<void()> work)
{
    runAfter(m_clock, delay, QPointer<QObject>(this), std::move(work));
}

QString RecordingEngine::sourceLabel() const { return RecordingGraphBuilder::sourceLabel(m_options); }

AudioOutputKind RecordingEngine::outputKind(RecorderHAL& hal, AudioObjectId device)
{
    return RecordingGraphBuilder::outputKind(hal, device);
}

std::optional<double> RecordingEngine::outputLatency(RecorderHAL& hal, AudioObjectId device)
{
    return RecordingGraphBuilder::outputLatency(hal, device);
}

// ---- start and stop ---------------------------------------------------------------------------

std::expected<void, RecordingEngine::EngineError> RecordingEngine::start()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // A repeated start while running succeeds without building anything; once stopped, start only
    // returns an error.
    if (m_phase == Phase::Running)
        return {};
    if (m_phase == Phase::Stopped)
        return std::unexpected(EngineError{QStringLiteral("This recorder was already stopped; start a new recording."), {}});

    // The tap is made first because assemble joins it into the aggregate; any failure after this
    // point destroys it again.
    auto tap = m_builder->makeTap(m_options);
    if (!tap)
        return std::unexpected(tap.error());
    auto graph = std::make_unique<Graph>();
    // Serials only grow, so a callback tagged with an older graph's serial never passes isCurrent.
    graph->serial = ++m_graphSerial;
    auto assembled = m_builder->assemble(*graph, *tap, m_options, m_relaxLayoutCheck);
    // IO starts only when assembly succeeded; either failure takes the same cleanup, which tears
    // down whatever part of the graph exists and destroys the tap.
    if (assembled)
        assembled = m_builder->startIO(*graph);
    if (!assembled) {
        m_builder->teardown(*graph);
        m_builder->destroyTap(*tap);
        return std::unexpected(assembled.error());
    }

    // State is committed only after the IO runs, so a failed start leaves the engine Idle with no
    // tap or graph, and start may be called again.
    m_tap = std::move(*tap);
    m_graph = std::move(graph);
    m_sampleRate = m_graph->sampleRate;
    m_microphoneName = m_graph->micName;
    m_phase = Phase::Running;
    // Listeners and the level timer come after Running is set, because scheduleDeviceCheck and
    // publishing ignore work outside Running.
    installSystemListeners();
    startLevelTimer();
    log(QStringLiteral("engine started (%1, %2 Hz, microphone %3)")
            .arg(sourceLabel(), hz(m_sampleRate), m_microphoneName.value_or(QStringLiteral("off"))));
    return {};
}

// Teardown stops the IO before destroying the aggregate. The tap is kept, so a rebuild can reuse
// it.
void RecordingEngine::dropGraph()
{
    if (!m_graph)
        return;
    m_builder->teardown(*m_graph);
    m_graph.reset();
}

void RecordingEngine::destroyTap()
{
    if (!m_tap)
        return;
    m_builder->destroyTap(*m_tap);
    m_tap.reset();
}

// Setting Stopped first makes any coroutine that wakes later see a phase other than Running.
// Bumping every generation makes pending level ticks, device checks, process refreshes and restart
// polls return without acting. The graph goes before the tap it captures from.
void RecordingEngine::stop()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const Phase was = m_phase;
    m_phase = Phase::Stopped;
    ++m_levelTimerGeneration;
    ++m_deviceCheckGeneration;
    m_pendingDeviceCheck = false;
    ++m_processRefreshGeneration;
    m_pendingProcessRefresh = false;
    ++m_restartGeneration;
    m_restartSince.reset();
    removeSystemListeners();
    dropGraph();
    destroyTap();
    if (was == Phase::Running)
        log(QStringLiteral("engine stopped"));
}

// ---- levels -----------------------------------------------------------------------------------

void RecordingEngine::startLevelTimer()
{
    // Bumping the generation ends any earlier timer loop at its next tick, so a second call leaves
    // only one loop running.
    const quint64 generation = ++m_levelTimerGeneration;
    runEvery(m_clock, kLevelInterval, QPointer<QObject>(this), [this, generation] { return levelTick(generation); });
}

// Returning false ends the runEvery loop. A stale timer stops this way, while the current one
// keeps ticking and publishes only while running.
bool RecordingEngine::levelTick(quint64 generation)
{
    if (generation != m_levelTimerGeneration)
        return false;
    if (m_phase == Phase::Running)
        publishLevels();
    return true;
}

// Adds the frames lost since the last level tick, not yet folded into m_lostSeconds, at the
// current graph's rate (the last known rate without a graph). For example, 4800 uncounted frames
// at 48000 Hz add 0.1 s. The max guards against a negative difference.
double RecordingEngine::lostSeconds() const
{
    const int64_t uncounted = m_meter->lostFrames.load() - m_lastCountedLost;
    return m_lostSeconds + double(std::max<int64_t>(uncounted, 0)) / (m_graph ? m_graph->sampleRate : m_sampleRate);
}

void RecordingEngine::publishLevels()
{
    MeterState& meter = *m_meter;
    // The counters are read, then resetRequested is raised, so the peaks and sums read at the next
    // tick are asked to start over.
    const int64_t callbacks = meter.callbacks.load();
    const int64_t frames = meter.frames.load();
    // When no callback ran since the last tick, the default-constructed levels are sent, so a
    // stalled IO shows no level rather than the last one.
    const bool moved = callbacks != m_lastCallbackCount;
    RecordingLevels levels;
    if (moved && frames > 0) {
        levels.micPeak = std::min(meter.micPeak.load(), 1.0f);
        // RMS is the square root of the summed squares over the frames counted, capped at 1. For
        // example, a sum of 480 over 4800 frames gives sqrt(0.1) ≈ 0.316.
        levels.micRms = float(std::min(std::sqrt(meter.micSumSquares.load() / double(frames)), 1.0));
        levels.systemPeak = std::min(meter.systemPeak.load(), 1.0f);
        levels.systemRms = float(std::min(std::sqrt(meter.systemSumSquares.load() / double(frames)), 1.0));
    }
    m_lastCallbackCount = callbacks;
    meter.resetRequested.store(1);

    // A clean tick counts only when the IO moved; after kCleanTicksToForgive such ticks the
    // episode count starts over.
    if (meter.layoutMismatch.load() == 0) {
        if (moved && ++m_cleanTicks >= kCleanTicksToForgive)
            m_mismatchRebuilds = 0;
    } else if (m_graph && !m_graph->mismatchHandled) {
        m_graph->mismatchHandled = true;
        m_cleanTicks = 0;
        if (++m_mismatchRebuilds < kMismatchEpisodesBeforeRelaxing) {
            log(QStringLiteral("the device's input streams changed under the IO; holding audio and checking the devices now"));
        } else {
            m_relaxLayoutCheck = true;
            log(QStringLiteral("the IO buffer list keeps differing from the stream configuration; recording without the "
                               "layout check"));
        }
        // Zero delay with force set makes checkDevices rebuild even when no device changed, so the
        // new aggregate also picks up a relaxed layout check that was just turned on.
        scheduleDeviceCheck(QStringLiteral("input streams changed"), std::chrono::milliseconds::zero(), true);
    }

    const int64_t dropped = meter.droppedFrames.load();
    const QDateTime now = m_clock.now();
    const int64_t lost = meter.lostFrames.load();
    // Lost frames are folded into seconds at every tick, while the log below reports them at most
    // once per kDropLogInterval.
    if (lost > m_lastCountedLost) {
        m_lostSeconds += double(lost - m_lastCountedLost) / (m_graph ? m_graph->sampleRate : m_sampleRate);
        m_lastCountedLost = lost;
    }
    // A null time means never logged, so the first loss is logged at once and later ones at most
    // once per 5 s; ring drops below follow the same rule.
    if (lost > m_lastLoggedLost
        && (m_lastLostLog.isNull() || m_lastLostLog.msecsTo(now) >= std::chrono::milliseconds(kDropLogInterval).count())) {
        log(QStringLiteral("the audio server skipped cycles: %1 frame(s) (%2 s) lost so far, recorded as silence")
                .arg(QString::number(lost), QString::number(m_lostSeconds, 'f', 2)));
        m_lastLoggedLost = lost;
        m_lastLostLog = now;
    }
    if (dropped > m_lastLoggedDrops
        && (m_lastDropLog.isNull() || m_lastDropLog.msecsTo(now) >= std::chrono::milliseconds(kDropLogInterval).count())) {
        log(QStringLiteral("ring full, %1 frame(s) dropped so far (the writer is not keeping up)").arg(dropped));
        m_lastLoggedDrops = dropped;
        m_lastDropLog = now;
    }

    // Sent at every tick while running, with zero levels when the IO did not move.
    emit levelsMeasured(levels);
}

// ---- watching ---------------------------------------------------------------------------------

void RecordingEngine::installSystemListeners()
{
    const QPointer<RecordingEngine> self(this);
    // Each system notice schedules a delayed device check. Because scheduleDeviceCheck bumps its
    // generation, a burst of notices within kDeviceCheckDelay collapses into one check carrying
    // the last reason.
    auto deviceCheck = [self](const QString& reason) {
        return [self, reason] {
            if (self)
                self->scheduleDeviceCheck(reason, kDeviceCheckDelay, false);
        };
    };
    // A listener the hardware layer refuses is logged by addListener and not tracked; the
    // recording carries on without that notice.
    auto watch = [this](AudioProperty property, std::function<void()> handler) {
        if (auto registration
            = m_builder->addListener(RecorderHAL::kSystemObject, property, AudioScope::Global, std::move(handler)))
            m_systemListeners.append(*registration);
    };
    watch(AudioProperty::DefaultInputDevice, deviceCheck(QStringLiteral("default input changed")));
    watch(AudioProperty::DefaultOutputDevice, deviceCheck(QStringLiteral("default output changed")));
    watch(AudioProperty::Devices, deviceCheck(QStringLiteral("device list changed")));
    watch(AudioProperty::ServiceRestarted, [self] {
        if (self)
            self->serviceRestarted();
    });
    // Only an app source watches the process list, since only its tap names specific processes.
    if (m_options.source.isApp())
        watch(AudioProperty::ProcessObjectList, [self] {
            if (self)
                self->scheduleProcessRefresh();
        });
}

// Clearing the list keeps a second stop from removing the same registrations again.
void RecordingEngine::removeSystemListeners()
{
    for (const ListenerRegistration& registration : std::as_const(m_systemListeners))
        m_builder->removeListener(registration);
    m_systemListeners.clear();
}

void RecordingEngine::scheduleDeviceCheck(const QString& reason, std::chrono::milliseconds delay, bool force)
{
    if (m_phase != Phase::Running)
        return;
    // Each call supersedes any pending check; the reason and force flag of the latest call are the
    // ones used.
    const quint64 generation = ++m_deviceCheckGeneration;
    m_pendingDeviceCheck = true;
    after(delay, [this, generation, reason, force] {
        if (generation == m_deviceCheckGeneration)
            checkDevices(reason, force);
    });
}

// Checks in priority order: a missing output, a changed default output, then the microphone; the
// first hit names the rebuild. With no change, force still rebuilds; otherwise only a drift of the
// aggregate's rate is acted on.
void RecordingEngine::checkDevices(const QString& reason, bool force)
{
    m_pendingDeviceCheck = false;
    if (m_phase != Phase::Running)
        return;
    // No graph means the last rebuild failed, and this check is its retry.
    if (!m_graph) {
        rebuild(QStringLiteral("retrying after a failed rebuild (") + reason + QLatin1Char(')'));
        return;
    }
    const QList<AudioObjectId> devices = m_hal.objectIds(RecorderHAL::kSystemObject, AudioProperty::Devices);
    std::optional<QString> defaultOutputUid;
    if (const auto output = m_hal.readUInt32(RecorderHAL::kSystemObject, AudioProperty::DefaultOutputDevice);
        output && *output != RecorderHAL::kNoObject)
        defaultOutputUid = m_hal.string(*output, AudioProperty::DeviceUid);
    // A device counts as gone when it left the device list, when its IsAlive cannot be read, or
    // when it reads 0.
    auto gone = [&](AudioObjectId device) {
        const auto alive = m_hal.readUInt32(device, AudioProperty::IsAlive);
        return !devices.contains(device) || !alive || *alive == 0;
    };

    QString change;
    if (gone(m_graph->outputDeviceId)) {
        change = QStringLiteral("the output device went away");
    } else if (defaultOutputUid && *defaultOutputUid != m_graph->outputUid) {
        change = QStringLiteral("the default output device changed");
    } else if (m_options.includeMicrophone) {
        if (m_graph->micDeviceId && gone(*m_graph->micDeviceId)) {
            change = QStringLiteral("the microphone went away");
        } else {
            // Resolving again, without fallback logs, tells whether the chosen microphone came
            // back or the default input moved. A nullopt uid against a graph with no microphone
            // counts as no change.
            const auto microphone = m_builder->resolveMicrophone(m_options, false);
            const std::optional<QString> uid = microphone ? std::optional(microphone->uid) : std::nullopt;
            if (uid != m_graph->micUid)
                change = QStringLiteral("the microphone to use changed");
        }
    }
    if (change.isEmpty() && force)
        change = QStringLiteral("the device's input streams changed");
    if (!change.isEmpty()) {
        rebuild(change + QStringLiteral(" (") + reason + QLatin1Char(')'));
        return;
    }
    // Catches a rate change whose listener notice never came; aggregateRateChanged rereads the
    // rate and compares it itself.
    const auto rate = m_hal.readFloat64(m_graph->aggregateId, AudioProperty::NominalSampleRate);
    if (rate && *rate > 0 && *rate != m_graph->sampleRate)
        aggregateRateChanged(m_graph->serial);
}

// Replaces the graph and keeps the tap when one exists. The output facts are sampled first, so a
// change in kind or echo suitability is signalled once at the end, whatever the outcome.
void RecordingEngine::rebuild(const QString& reason)
{
    if (m_phase != Phase::Running)
        return;
    if (m_restartSince)
        return;  // the restarted service is awaited; its rebuild takes every change in
    log(QStringLiteral("rebuilding the audio graph: %1").arg(reason));
    const AudioOutputKind kindBefore = outputKind();
    const bool usableBefore = outputIsEchoUsable();

    // dropGraph runs before the tap is looked at, so the old aggregate is gone before a new one is
    // made with the same tap.
    auto attempt = [this]() -> std::expected<void, EngineError> {
        dropGraph();
        if (!m_tap) {
            auto tap = m_builder->makeTap(m_options);
            if (!tap)
                return std::unexpected(tap.error());
            m_tap = std::move(*tap);
        }
        auto graph = std::make_unique<Graph>();
        graph->serial = ++m_graphSerial;
        if (auto assembled = m_builder->assemble(*graph, *m_tap, m_options, m_relaxLayoutCheck); !assembled) {
            m_builder->teardown(*graph);
            return assembled;
        }
        m_graph = std::move(graph);
        const quint64 serial = m_graph->serial;
        // formatChanged goes out before the IO starts; a slot may stop or reconfigure the engine,
        // so the phase and serial are checked again before starting.
        announceFormat(*m_graph);
        if (m_phase == Phase::Running && isCurrent(serial)) {
            if (auto started = m_builder->startIO(*m_graph); !started)
                return started;
            // Only a graph whose IO started resets the failure count.
            m_rebuildFailures = 0;
        }
        return {};
    };

    // Retries back off by the failure count in seconds: 1 s, 2 s, 3 s; the fourth failure sends
    // failed instead. Each retry check finds no graph and calls rebuild again.
    if (const auto result = attempt(); !result) {
        ++m_rebuildFailures;
        log(QStringLiteral("rebuild failed (%1 of %2): %3")
                .arg(m_rebuildFailures)
                .arg(kRebuildAttempts)
                .arg(result.error().message));
        // Also removes a graph whose assembly succeeded but whose IO failed to start, so the retry
        // check sees no graph.
        dropGraph();
        if (m_rebuildFailures < kRebuildAttempts)
            scheduleDeviceCheck(QStringLiteral("retry"), std::chrono::seconds(m_rebuildFailures), false);
        else
            // The log line above has the call and its code; the screen says what happened.
            fail(QStringLiteral("The audio devices changed and the recorder could not reconnect (") + result.error().userText()
                 + QStringLiteral(")."));
    }

    if (m_phase == Phase::Running && (outputKind() != kindBefore || outputIsEchoUsable() != usableBefore))
        emit outputKindChanged(outputKind());
}

void RecordingEngine::announceFormat(const Graph& graph)
{
    m_sampleRate = graph.sampleRate;
    m_microphoneName = graph.micName;
    emit formatChanged(m_sampleRate, m_microphoneName);
}

// A pending device check is cancelled because the graph and the tap are rebuilt after the restart
// anyway.
void RecordingEngine::serviceRestarted()
{
    if (m_phase != Phase::Running)
        return;
    ++m_deviceCheckGeneration;
    m_pendingDeviceCheck = false;
    // A restart comes with several notices (the connection closing, the new server's first
    // devices): they are one restart, and the rebuild waits for the server to be back.
    if (m_restartSince) {
        log(QStringLiteral("the audio service restarted again; still waiting for it"));
        return;
    }
    log(QStringLiteral("the audio service restarted; recreating the tap and the device"));
    // While m_restartSince is set, rebuild returns at once, so device notices during the restart
    // do nothing.
    m_restartSince = m_clock.now();
    dropGraph();
    destroyTap();
    const quint64 generation = ++m_restartGeneration;
    // The first poll waits kRestartSettle, so further restart notices in that window fall into the
    // same wait.
    after(kRestartSettle, [this, generation] { awaitRestartedService(generation); });
}

void RecordingEngine::awaitRestartedService(quint64 generation)
{
    if (generation != m_restartGeneration || m_phase != Phase::Running || !m_restartSince)
        return;
    // While the server comes back it has no default output, or only a placeholder the backend
    // does not report: building then would record nothing, without the microphone.
    const auto output = m_hal.readUInt32(RecorderHAL::kSystemObject, AudioProperty::DefaultOutputDevice);
    const bool outputBack = output && *output != RecorderHAL::kNoObject;
    // Polls every kRestartPoll until a default output appears or kRestartWait has passed since the
    // first notice, then rebuilds either way.
    const bool waitedEnough = m_restartSince->msecsTo(m_clock.now()) >= std::chrono::milliseconds(kRestartWait).count();
    if (!outputBack && !waitedEnough) {
        after(kRestartPoll, [this, generation] { awaitRestartedService(generation); });
        return;
    }
    if (!outputBack)
        log(QStringLiteral("the audio service has no output %1 s after restarting; rebuilding anyway")
                .arg(std::chrono::duration_cast<std::chrono::seconds>(kRestartWait).count()));
    // Cleared before rebuild, which refuses to run while it is set. The failure count starts over
    // for the new service.
    m_restartSince.reset();
    m_rebuildFailures = 0;
    rebuild(QStringLiteral("audio service restarted"));
}

// Compares the callback count across kWakeCheckDelay; an unchanged count means no IO callback ran
// in that time, and the graph is rebuilt.
void RecordingEngine::verifyIOAfterWake()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (m_phase != Phase::Running)
        return;
    const int64_t before = m_meter->callbacks.load();
    after(kWakeCheckDelay, [this, before] {
        if (m_phase != Phase::Running)
            return;
        if (m_meter->callbacks.load() != before)
            log(QStringLiteral("audio IO resumed after sleep"));
        else
            rebuild(QStringLiteral("the audio IO did not resume after sleep"));
    });
}

// Debounced like device checks: a burst of process-list notices within kProcessRefreshDelay gives
// one refresh.
void RecordingEngine::scheduleProcessRefresh()
{
    if (m_phase != Phase::Running)
        return;
    const quint64 generation = ++m_processRefreshGeneration;
    m_pendingProcessRefresh = true;
    after(kProcessRefreshDelay, [this, generation] {
        if (generation == m_processRefreshGeneration)
            refreshTappedProcesses();
    });
}

void RecordingEngine::refreshTappedProcesses()
{
    m_pendingProcessRefresh = false;
    if (m_phase != Phase::Running || !m_options.source.isApp() || !m_tap)
        return;
    const QList<AudioObjectId> processes = m_builder->catalog().processObjectIds(m_options.source.bundleId);
    const QList<AudioObjectId> before = m_tap->description.processes;
    // Comparing as sets ignores the order of process ids. An empty list keeps the old processes
    // rather than leaving the tap with none.
    if (processes.isEmpty()
        || QSet<AudioObjectId>(processes.begin(), processes.end()) == QSet<AudioObjectId>(before.begin(), before.end()))
        return;
    m_tap->description.processes = processes;
    // The description is changed in place first and put back if the write fails, so m_tap keeps
    // what the hardware layer last accepted.
    if (const HalStatus status = m_hal.writeTapDescription(m_tap->id, m_tap->description)) {
        m_tap->description.processes = before;
        log(QStringLiteral("could not add %1's new audio processes to the tap: %2")
                .arg(m_options.source.name, RecorderHAL::describe(status)));
        return;
    }
    log(QStringLiteral("%1 now has %2 audio process(es); tap updated")
            .arg(m_options.source.name, QString::number(processes.size())));
}

// The IO is stopped before sampleRate changes and formatChanged goes out, then restarted on the
// same graph without rebuilding; a failed restart falls back to rebuild.
void RecordingEngine::aggregateRateChanged(quint64 graphSerial)
{
    if (m_phase != Phase::Running || !isCurrent(graphSerial))
        return;
    const auto rate = m_hal.readFloat64(m_graph->aggregateId, AudioProperty::NominalSampleRate);
    if (!rate || *rate <= 0 || *rate == m_graph->sampleRate)
        return;
    log(QStringLiteral("device rate changed from %1 to %2 Hz").arg(hz(m_graph->sampleRate), hz(*rate)));
    if (m_graph->isStarted) {
        RecordingGraphBuilder::logIfFailed("AudioDeviceStop", m_hal.stopDevice(m_graph->aggregateId, m_graph->ioProcId));
        m_graph->isStarted = false;
    }
    m_graph->sampleRate = *rate;
    announceFormat(*m_graph);
    // A formatChanged slot may have stopped or rebuilt the engine, hence the second check.
    if (m_phase != Phase::Running || !isCurrent(graphSerial))
        return;
    if (const auto started = m_builder->startIO(*m_graph); !started) {
        log(QStringLiteral("restart after the rate change failed: %1").arg(started.error().message));
        rebuild(QStringLiteral("restart after a rate change failed"));
    }
}

// When the output's data source changes, for example from speakers to headphones, this rereads the
// kind and the delay facts. It signals only if the kind or the echo suitability changed;
// readOutputDelay updates the latency and AirPlay facts before the comparison.
void RecordingEngine::outputDataSourceChanged(quint64 graphSerial)
{
    if (m_phase != Phase::Running || !isCurrent(graphSerial))
        return;
    const AudioObjectId output = m_graph->outputDeviceId;
    const AudioOutputKind kind = outputKind(m_hal, output);
    const bool usableBefore = outputIsEchoUsable();
    m_builder->readOutputDelay(output);
    if (kind == outputKind() && outputIsEchoUsable() == usableBefore)
        return;
    log(QStringLiteral("output %1 changed from %2 to %3")
            .arg(m_builder->deviceName(output, m_graph->outputUid), toRawValue(outputKind()), toRawValue(kind)));
    // The new kind is stored into the builder's output facts here, since readOutputDelay sets only
    // latency and AirPlay.
    m_builder->output().kind = kind;
    emit outputKindChanged(kind);
}

// Options are stored even when not running, so a later start uses them. With the same source only
// the microphone settings differ, and the tap is kept. With a new source the tap is destroyed
// first, so rebuild makes one for that source.
void RecordingEngine::reconfigure(const RecordingOptions& options)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (options == m_options)
        return;
    const bool sameSource = options.source == m_options.source;
    m_options = options;
    if (m_phase != Phase::Running)
        return;
    if (sameSource) {
        rebuild(QStringLiteral("the microphone was turned ")
                + (options.includeMicrophone ? QStringLiteral("on") : QStringLiteral("off")));
        return;
    }
    dropGraph();
    destroyTap();
    rebuild(QStringLiteral("the source changed to ") + sourceLabel());
}

}  // namespace harkwell
