#pragma once
// How a recording's capture graph is put together and taken apart: the process tap on the
// system's audio (all of it, or one app's), the microphone to use, the private aggregate device
// that joins them, the channel layout its IO callback reads, the callback itself, and the facts
// about the sound output found on the way. RecordingEngine decides when (start, stop, rebuild,
// restart); this class knows how, and keeps no graph of its own.
// Main thread only. The IO callback it registers runs on the hardware layer's
// IO thread (kRecorderIOThreadName) and touches only the ring, the meter and the scratch it is given.

#include "audio/AudioRingBuffer.h"
#include "audio/IOLayout.h"
#include "audio/MeterState.h"
#include "audio/RecordingEngineError.h"
#include "foundation/RecordingTypes.h"
#include "platform/audiohal/RecorderHAL.h"

#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace harkwell {

class AudioProcessCatalog;

class RecordingGraphBuilder {
public:
    using EngineError = RecordingEngineError;

    struct Tap {
        AudioObjectId id = RecorderHAL::kNoObject;
        RecorderHAL::TapDescription description;
        RecorderHAL::TapFormat format;
    };
    struct ListenerRegistration {
        AudioObjectId object = RecorderHAL::kNoObject;
        AudioProperty property{};
        RecorderHAL::ListenerId id = 0;
    };
    struct Graph {
        quint64 serial = 0;  // tells a rebuilt graph from the one a late notice was meant for
        AudioObjectId outputDeviceId = RecorderHAL::kNoObject;
        QString outputUid;
        bool outputInAggregate = true;
        bool mismatchHandled = false;
        std::optional<AudioObjectId> micDeviceId;
        std::optional<QString> micUid;
        std::optional<QString> micName;
        AudioObjectId aggregateId = RecorderHAL::kNoObject;
        QString aggregateUid;
        RecorderHAL::IOProcId ioProcId = 0;
        bool isStarted = false;
        double sampleRate = 48000.0;
        IOLayout layout;
        std::optional<ListenerRegistration> rateListener;
        std::optional<ListenerRegistration> dataSourceListener;
    };
    struct Microphone {
        AudioObjectId id = RecorderHAL::kNoObject;
        QString uid;
    };
    // What the output device is, as the session's echo decision needs it.
    struct OutputFacts {
        AudioOutputKind kind = AudioOutputKind::Unknown;
        double latency = 0;
        bool isAirPlay = false;
        // Whether the output and the microphone are one device (a headset), as far as can be told.
        bool sharesMicrophone = false;
    };
    // Where the IO callback writes; they outlive every graph the builder makes.
    struct IOTargets {
        AudioRingBuffer* ring = nullptr;
        MeterState* meter = nullptr;
        float* scratch = nullptr;
    };
    // A graph's own watches, each told the serial of the graph it was installed for.
    struct Callbacks {
        std::function<void(quint64 graphSerial)> rateChanged;
        std::function<void(quint64 graphSerial)> dataSourceChanged;
    };

    // Above this the speakers play too late for the echo canceller to follow.
    static constexpr double kEchoLatencyLimit = 0.5;

    RecordingGraphBuilder(RecorderHAL& hal, IOTargets io, Callbacks callbacks);
    ~RecordingGraphBuilder();
    RecordingGraphBuilder(const RecordingGraphBuilder&) = delete;
    RecordingGraphBuilder& operator=(const RecordingGraphBuilder&) = delete;

    std::expected<Tap, EngineError> makeTap(const RecordingOptions& options);
    // A failure is only logged.
    void destroyTap(const Tap& tap);
    // Fills an empty graph: the aggregate device, its layout and IO callback, and its watches.
    // After a failure the caller tears the graph down.
    std::expected<void, EngineError> assemble(
        Graph& graph, const Tap& tap, const RecordingOptions& options, bool relaxLayoutCheck);
    std::expected<void, EngineError> startIO(Graph& graph);
    // Returns once no IO callback runs; safe on a graph assembled only in part.
    void teardown(Graph& graph);
    std::optional<Microphone> resolveMicrophone(const RecordingOptions& options, bool logFallbacks);

    OutputFacts& output() { return m_output; }
    const OutputFacts& output() const { return m_output; }
    // Reads the output's lateness and whether it is AirPlay into output().
    void readOutputDelay(AudioObjectId device);
    AudioProcessCatalog& catalog() { return *m_catalog; }
    QString deviceName(AudioObjectId device, const QString& fallback);

    std::optional<ListenerRegistration> addListener(
        AudioObjectId object, AudioProperty property, AudioScope scope, std::function<void()> handler);
    void removeListener(const ListenerRegistration& registration);

    static AudioOutputKind outputKind(RecorderHAL& hal, AudioObjectId device);
    // Seconds from the tap to the speaker; none when the device's rate cannot be read.
    static std::optional<double> outputLatency(RecorderHAL& hal, AudioObjectId device);
    static QString sourceLabel(const RecordingOptions& options);
    static void log(const QString& message);
    static void logIfFailed(const char* operation, HalStatus status);

private:
    // The devices the aggregate joins and the one that clocks it.
    struct AggregateMembers {
        QList<RecorderHAL::SubDevice> subDevices;
        std::optional<QString> clock;
    };

    // Returns the output's name for the log.
    std::expected<QString, EngineError> findOutput(Graph& graph);
    void findMicrophone(Graph& graph, const RecordingOptions& options);
    AggregateMembers aggregateMembers(Graph& graph, const QString& outputName);
    std::expected<void, EngineError> createAggregate(Graph& graph, const Tap& tap, const QString& outputName);
    double sampleRateOf(const Graph& graph, const Tap& tap);
    std::expected<void, EngineError> installIOProc(Graph& graph);
    void watchGraph(Graph& graph);
    std::expected<RecorderHAL::TapDescription, EngineError> makeTapDescription(const RecordingOptions& options);
    std::expected<IOLayout, EngineError> resolveLayout(
        const Graph& graph, const Tap& tap, const RecordingOptions& options, bool relaxLayoutCheck);
    void limitStreamUsage(const Graph& graph);
    void setStreamUsage(const Graph& graph, AudioScope scope, const QList<bool>& streamIsOn);

    RecorderHAL& m_hal;
    std::unique_ptr<AudioProcessCatalog> m_catalog;
    IOTargets m_io;
    Callbacks m_callbacks;
    OutputFacts m_output;
};

}  // namespace harkwell
