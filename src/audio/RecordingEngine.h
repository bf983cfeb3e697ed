#pragma once
// The capture graph of one recording: a process tap on the system's audio (all of it, or one
// app's) and, optionally, a microphone, joined in one private aggregate device whose IO callback
// fills the ring the writer drains. It publishes levels every 100 ms, watches the devices around
// it and rebuilds itself while the recording goes on, and keeps the facts about the sound output
// that the session's echo decision needs. Control runs on the main thread; only the IO callback
// runs elsewhere, on the hardware layer's IO thread (kRecorderIOThreadName).
// This class is the recording's lifecycle: when to build, start, watch, rebuild after a change or
// a restart of the audio service, and stop. How a graph is built and torn down is
// RecordingGraphBuilder's.

#include "audio/AudioRingBuffer.h"
#include "audio/IOLayout.h"
#include "audio/MeterState.h"
#include "audio/RecordingEngineError.h"
#include "audio/RecordingGraphBuilder.h"
#include "foundation/RecordingTypes.h"
#include "platform/audiohal/RecorderHAL.h"
#include "platform/clock/Clock.h"

#include <QDateTime>
#include <QObject>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace harkwell {

class RecordingEngine final : public QObject {
    Q_OBJECT
public:
    using ChannelPick = harkwell::ChannelPick;
    using IOLayout = harkwell::IOLayout;
    using MeterState = harkwell::MeterState;

    enum class Phase { Idle, Running, Stopped };

    using EngineError = RecordingEngineError;

    static constexpr int64_t kRingFrames = 524'288;
    static constexpr int64_t kScratchSamples = 8'192;
    static constexpr std::chrono::milliseconds kLevelInterval{100};
    static constexpr std::chrono::milliseconds kDeviceCheckDelay{750};
    // After a restart notice: notices within kRestartSettle are one restart; then the default
    // output is looked for every kRestartPoll, for up to kRestartWait, before rebuilding.
    static constexpr std::chrono::milliseconds kRestartSettle{500};
    static constexpr std::chrono::milliseconds kRestartPoll{250};
    static constexpr std::chrono::milliseconds kRestartWait{30'000};
    static constexpr std::chrono::milliseconds kProcessRefreshDelay{500};
    static constexpr std::chrono::milliseconds kWakeCheckDelay{2500};
    static constexpr int64_t kRebuildAttempts = 4;
    // Above this the speakers play too late for the echo canceller to follow.
    static constexpr double kEchoLatencyLimit = RecordingGraphBuilder::kEchoLatencyLimit;

    RecordingEngine(RecordingOptions options, RecorderHAL& hal, Clock& clock, QObject* parent = nullptr);
    ~RecordingEngine() override;

    // Builds and starts the graph. Does nothing while running; fails once stopped.
    std::expected<void, EngineError> start();
    // Releases everything; safe in any phase and more than once.
    void stop();
    // Applies a change of source or microphone; rebuilds while running.
    void reconfigure(const RecordingOptions& options);
    // Checks a moment later that the IO still runs after the machine woke, and rebuilds if not.
    void verifyIOAfterWake();

    Phase phase() const { return m_phase; }
    const RecordingOptions& options() const { return m_options; }
    AudioOutputKind outputKind() const { return m_builder->output().kind; }
    double outputLatency() const { return m_builder->output().latency; }
    bool outputIsAirPlay() const { return m_builder->output().isAirPlay; }
    // Whether the output and the microphone are one device (a headset), as far as can be told.
    bool outputSharesMicrophone() const { return m_builder->output().sharesMicrophone; }
    // Not AirPlay and at most kEchoLatencyLimit late.
    bool outputIsEchoUsable() const { return !outputIsAirPlay() && outputLatency() <= kEchoLatencyLimit; }
    double sampleRate() const { return m_sampleRate; }
    // Audio the server never delivered (skipped cycles), recorded as silence; counted at each
    // level tick, on the main thread.
    double lostSeconds() const;
    std::optional<QString> microphoneName() const { return m_microphoneName; }
    const std::shared_ptr<AudioRingBuffer>& ring() const { return m_ring; }
    // The session stores `paused` here; the IO callback reads it.
    MeterState& meter() { return *m_meter; }

    static AudioOutputKind outputKind(RecorderHAL& hal, AudioObjectId device);
    // Seconds from the tap to the speaker; none when the device's rate cannot be read.
    static std::optional<double> outputLatency(RecorderHAL& hal, AudioObjectId device);

signals:
    // All on the main thread.
    // Every level tick while running.
    void levelsMeasured(const harkwell::RecordingLevels& levels);
    // A rebuilt graph's rate and microphone, before its IO starts.
    void formatChanged(double sampleRate, const std::optional<QString>& microphoneName);
    // The recording cannot go on; sent from the event loop, never from inside the engine's own call.
    void failed(const QString& message);
    // The output's kind, or whether it suits the echo canceller, changed while running.
    void outputKindChanged(harkwell::AudioOutputKind kind);

private:
    using Tap = RecordingGraphBuilder::Tap;
    using Graph = RecordingGraphBuilder::Graph;
    using ListenerRegistration = RecordingGraphBuilder::ListenerRegistration;

    // Start and stop.
    void dropGraph();
    void destroyTap();
    void startLevelTimer();
    bool levelTick(quint64 generation);
    void publishLevels();

    // Watching and rebuilding.
    void installSystemListeners();
    void removeSystemListeners();
    void scheduleDeviceCheck(const QString& reason, std::chrono::milliseconds after, bool force);
    void checkDevices(const QString& reason, bool force);
    void rebuild(const QString& reason);
    void serviceRestarted();
    void awaitRestartedService(quint64 generation);
    void scheduleProcessRefresh();
    void refreshTappedProcesses();
    void aggregateRateChanged(quint64 graphSerial);
    void outputDataSourceChanged(quint64 graphSerial);
    void announceFormat(const Graph& graph);

    // Helpers.
    void after(std::chrono::milliseconds delay, std::function<void()> work);
    void fail(const QString& message);
    QString sourceLabel() const;
    bool isCurrent(quint64 graphSerial) const { return m_graph && m_graph->serial == graphSerial; }
    static void log(const QString& message);

    RecorderHAL& m_hal;
    Clock& m_clock;

    double m_sampleRate = 48000.0;
    std::optional<QString> m_microphoneName;
    std::shared_ptr<AudioRingBuffer> m_ring;
    RecordingOptions m_options;
    Phase m_phase = Phase::Idle;
    std::optional<Tap> m_tap;
    std::unique_ptr<Graph> m_graph;
    quint64 m_graphSerial = 0;
    QList<ListenerRegistration> m_systemListeners;
    // A pending item runs only while its generation is current; bumping it cancels the item.
    quint64 m_levelTimerGeneration = 0;
    quint64 m_deviceCheckGeneration = 0;
    bool m_pendingDeviceCheck = false;
    quint64 m_processRefreshGeneration = 0;
    bool m_pendingProcessRefresh = false;
    int64_t m_rebuildFailures = 0;
    std::optional<QDateTime> m_restartSince;  // set while a restarted service is awaited
    quint64 m_restartGeneration = 0;
    int64_t m_lastCallbackCount = 0;
    int64_t m_lastLoggedDrops = 0;
    QDateTime m_lastDropLog;  // null: never
    int64_t m_lastCountedLost = 0;
    int64_t m_lastLoggedLost = 0;
    QDateTime m_lastLostLog;  // null: never
    double m_lostSeconds = 0;
    int64_t m_mismatchRebuilds = 0;
    int64_t m_cleanTicks = 0;
    bool m_relaxLayoutCheck = false;
    // Shared with the IO callback; they live as long as the engine, across rebuilds.
    std::unique_ptr<MeterState> m_meter;
    std::unique_ptr<float[]> m_scratch;
    // Given the ring, the meter and the scratch above, so made after them and gone before them.
    std::unique_ptr<RecordingGraphBuilder> m_builder;
};

}  // namespace harkwell
