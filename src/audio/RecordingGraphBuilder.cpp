/*
 * Builds and tears down the capture graph the engine asks for. makeTap turns the options into a
 * tap description from the process catalog and creates and checks the tap. assemble finds the
 * default output and optional microphone, joins them and the tap into a private aggregate, reads
 * its rate, resolves which buffers and channels the IO callback reads, records the output's delay
 * facts, installs the callback, limits the streams and adds per-graph listeners. Failures come
 * back as RecordingEngineError with a log message and a plain text for the screen. m_output holds
 * facts about the current output that the engine reads between builds, and teardown undoes
 * assemble for a graph built wholly or in part.
 */
#include "audio/RecordingGraphBuilder.h"

#include "audio/AudioProcessCatalog.h"
#include "audio/IORender.h"
#include "audio/InputBuffer.h"
#include "audio/RecorderDeviceNames.h"
#include "foundation/HarkwellLog.h"
#include "platform/threads/MainThread.h"

#include <QUuid>

#include <algorithm>
#include <array>

namespace harkwell {

namespace {

// More input buffers than any aggregate the recorder builds; a longer list fails the layout check.
constexpr size_t kMaxInputBuffers = 64;

// Renders a list like [2, 1, 1] for log lines.
QString listText(const QList<int>& list)
{
    QStringList parts;
    for (int value : list)
        parts.append(QString::number(value));
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

int sum(const QList<int>& list)
{
    int total = 0;
    for (int value : list)
        total += value;
    return total;
}

QString ms(double seconds) { return QString::number(seconds * 1000.0, 'f', 0); }
QString hz(double rate) { return QString::number(rate, 'f', 0); }

// The first two channels of `count` buffers from `start`, walked buffer by buffer, channel by
// channel, never at or past `end`.
QList<ChannelPick> firstTwoChannels(const QList<int>& buffers, qsizetype start, qsizetype count, qsizetype end)
{
    // Example: buffers [2, 1, 1] with start 1 and count 2 give (1,0) and (2,0); start 0 with count
    // 1 gives (0,0) and (0,1). A range with only one channel yields one pick, and callers handle
    // that.
    QList<ChannelPick> picks;
    for (qsizetype b = start; b < start + count && b < end && picks.size() < 2; ++b)
        for (int c = 0; c < buffers[b] && picks.size() < 2; ++c)
            picks.append(ChannelPick{b, c, buffers[b]});
    return picks;
}

// Where the tap's and the microphone's buffers sit among the aggregate's input buffers.
struct BufferPlacement {
    // The buffer list the layout is resolved against: the aggregate's own when readable, else the
    // expected one.
    QList<int> list;
    // Index in list of the tap's first buffer.
    qsizetype tapStart = 0;
    // Index of the microphone's first buffer; in the fallback path it can go negative, and
    // resolveLayout then leaves the microphone out.
    qsizetype micStart = 0;
};

// The aggregate lists the output's inputs, then the microphone's, then the tap's; when it reports
// something else, the tap is taken from the end.
std::expected<BufferPlacement, RecordingEngineError> placeBuffers(const QList<int>& actual, const QList<int>& outputBuffers,
    const QList<int>& micBuffers, const QList<int>& tapBuffers, int tapChannels)
{
    // Expected order: output inputs, microphone, tap. For example, no output inputs, microphone
    // [1] and tap [2] give [1, 2], with the tap at 1 and the microphone at 0.
    const QList<int> expected = outputBuffers + micBuffers + tapBuffers;

    BufferPlacement placement;
    auto& [list, tapStart, micStart] = placement;
    // An unreadable configuration falls back to the expected list and its positions.
    if (actual.isEmpty()) {
        RecordingGraphBuilder::log(
            QStringLiteral("aggregate stream configuration not readable; using the expected layout %1").arg(listText(expected)));
        list = expected;
        tapStart = outputBuffers.size() + micBuffers.size();
        micStart = outputBuffers.size();
    } else if (actual == expected) {
        list = actual;
        tapStart = outputBuffers.size() + micBuffers.size();
        micStart = outputBuffers.size();
    } else {
        RecordingGraphBuilder::log(
            QStringLiteral("aggregate input buffers %1 differ from expected %2; taking the tap from the end")
                .arg(listText(actual), listText(expected)));
        // Fallback: the tap is assumed to be last. For example, actual [2, 1, 2] with microphone
        // [1] and tap [2] gives tapStart 2 and micStart 1. The channels from tapStart must add up
        // to the tap's channel count (here 2); otherwise no system audio input is found.
        list = actual;
        tapStart = actual.size() - tapBuffers.size();
        micStart = tapStart - micBuffers.size();
        if (tapStart < 0 || sum(actual.mid(tapStart)) != tapChannels)
            return std::unexpected(
                RecordingEngineError{QStringLiteral("The recorder's audio device has no system audio input (buffers ")
                                         + listText(actual) + QStringLiteral(")."),
                    {}, QStringLiteral("The recorder found no system audio among its PipeWire streams.")});
    }
    return placement;
}

}  // namespace

// The catalog is owned here. The IO targets are raw pointers owned by the caller, which must keep
// them alive past every graph's teardown.
RecordingGraphBuilder::RecordingGraphBuilder(RecorderHAL& hal, IOTargets io, Callbacks callbacks)
    : m_hal(hal), m_catalog(std::make_unique<AudioProcessCatalog>(hal)), m_io(io), m_callbacks(std::move(callbacks))
{
}

RecordingGraphBuilder::~RecordingGraphBuilder() = default;

// Every builder and engine log line goes through here with one shared prefix.
void RecordingGraphBuilder::log(const QString& message) { HarkwellLog::log(QStringLiteral("[harkwell] recorder: ") + message); }

// Status 0 means success; any other status is logged and otherwise ignored.
void RecordingGraphBuilder::logIfFailed(const char* operation, HalStatus status)
{
    if (status != 0)
        log(QStringLiteral("%1 failed: %2").arg(QLatin1String(operation), RecorderHAL::describe(status)));
}

// An app source is labelled by its name, the system-wide source as "All audio".
QString RecordingGraphBuilder::sourceLabel(const RecordingOptions& options)
{
    return options.source.isApp() ? options.source.name : QStringLiteral("All audio");
}

// The device's name, or fallback when it cannot be read.
QString RecordingGraphBuilder::deviceName(AudioObjectId device, const QString& fallback)
{
    return m_hal.string(device, AudioProperty::Name).value_or(fallback);
}

void RecordingGraphBuilder::destroyTap(const Tap& tap)
{
    logIfFailed("AudioHardwareDestroyProcessTap", m_hal.destroyProcessTap(tap.id));
}

// App source: the tap includes only the app's processes and fails when the app has none. All
// audio: an exclusive tap that lists the recorder's own process when the catalog knows it, and
// lists none otherwise.
std::expected<RecorderHAL::TapDescription, RecordingGraphBuilder::EngineError> RecordingGraphBuilder::makeTapDescription(
    const RecordingOptions& options)
{
    RecorderHAL::TapDescription description;
    if (options.source.isApp()) {
        const QList<AudioObjectId> processes = m_catalog->processObjectIds(options.source.bundleId);
        if (processes.isEmpty()) {
            const QString& name = options.source.name;
            return std::unexpected(EngineError{name + QStringLiteral(" is not using audio right now. Start ") + name
                                                   + QStringLiteral(" first, or record All audio."),
                {}});
        }
        description.exclusive = false;
        description.processes = processes;
    } else {
        description.exclusive = true;
        if (const auto own = m_catalog->ownProcessObjectId())
            description.processes = {*own};
    }
    description.name = QString::fromLatin1(kRecorderTapName);
    // A fresh uppercase uuid per tap; createAggregate refers to the tap by it.
    description.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    description.isPrivate = true;
    description.muted = false;
    return description;
}

// Every failure after creation destroys the tap again. A format other than 32-bit float linear PCM
// is only logged and the tap kept.
std::expected<RecordingGraphBuilder::Tap, RecordingGraphBuilder::EngineError> RecordingGraphBuilder::makeTap(
    const RecordingOptions& options)
{
    auto description = makeTapDescription(options);
    if (!description)
        return std::unexpected(description.error());
    const auto id = m_hal.createProcessTap(*description);
    if (!id)
        return std::unexpected(
            EngineError::from({QStringLiteral("Creating the system audio tap (connecting to PipeWire)"), id.error()},
                QStringLiteral("PipeWire could not capture the system audio.")));
    const auto format = m_hal.readTapFormat(*id);
    if (!format) {
        logIfFailed("AudioHardwareDestroyProcessTap", m_hal.destroyProcessTap(*id));
        return std::unexpected(EngineError::from(RecorderHAL::readFailure(*id, AudioProperty::TapFormat, format.error()),
            QStringLiteral("PipeWire did not tell the system audio's format.")));
    }
    if (format->channels == 0) {
        logIfFailed("AudioHardwareDestroyProcessTap", m_hal.destroyProcessTap(*id));
        return std::unexpected(EngineError{QStringLiteral("The system audio tap reports no channels."), {},
            QStringLiteral("PipeWire's capture of the system audio has no channels.")});
    }
    if (format->formatId != RecorderHAL::TapFormat::kLinearPcm
        || (format->formatFlags & RecorderHAL::TapFormat::kFlagIsFloat) == 0 || format->bitsPerChannel != 32)
        log(QStringLiteral("unexpected tap format (id %1, flags 0x%2, %3 bits)")
                .arg(format->formatId)
                .arg(format->formatFlags, 0, 16)
                .arg(format->bitsPerChannel));
    log(QStringLiteral("tap created (%1, %2 ch, %3 Hz, %4 %5 process(es))")
            .arg(sourceLabel(options))
            .arg(format->channels)
            .arg(hz(format->sampleRate), description->exclusive ? QStringLiteral("excluding") : QStringLiteral("including"))
            .arg(description->processes.size()));
    return Tap{*id, *description, *format};
}

// The chosen uid comes first and is accepted only when it resolves to a device with at least one
// input channel; otherwise the default input is taken under the same rule. logFallbacks false
// keeps repeated device checks quiet.
std::optional<RecordingGraphBuilder::Microphone> RecordingGraphBuilder::resolveMicrophone(
    const RecordingOptions& options, bool logFallbacks)
{
    if (options.microphoneUid) {
        const auto chosen = m_hal.deviceId(*options.microphoneUid);
        if (chosen && sum(m_hal.channelsPerBuffer(*chosen, AudioScope::Input)) > 0)
            return Microphone{*chosen, *options.microphoneUid};
        if (logFallbacks)
            log(QStringLiteral("chosen microphone %1 is not connected; using the system default input")
                    .arg(*options.microphoneUid));
    }
    const auto input = m_hal.readUInt32(RecorderHAL::kSystemObject, AudioProperty::DefaultInputDevice);
    if (!input || *input == RecorderHAL::kNoObject)
        return std::nullopt;
    const auto uid = m_hal.string(*input, AudioProperty::DeviceUid);
    if (!uid || sum(m_hal.channelsPerBuffer(*input, AudioScope::Input)) <= 0)
        return std::nullopt;
    return Microphone{*input, *uid};
}

// The order matters. The microphone is compared with the output found first, the aggregate must
// exist before its rate and buffers can be read, and the layout must be set before installIOProc
// copies it. On failure the partly filled graph is left for the caller's teardown.
std::expected<void, RecordingGraphBuilder::EngineError> RecordingGraphBuilder::assemble(
    Graph& graph, const Tap& tap, const RecordingOptions& options, bool relaxLayoutCheck)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const auto outputName = findOutput(graph);
    if (!outputName)
        return std::unexpected(outputName.error());
    if (options.includeMicrophone)
        findMicrophone(graph, options);
    if (const auto created = createAggregate(graph, tap, *outputName); !created)
        return created;
    graph.sampleRate = sampleRateOf(graph, tap);

    const auto layout = resolveLayout(graph, tap, options, relaxLayoutCheck);
    if (!layout)
        return std::unexpected(layout.error());
    graph.layout = *layout;

    readOutputDelay(graph.outputDeviceId);
    if (const auto installed = installIOProc(graph); !installed)
        return installed;
    limitStreamUsage(graph);
    watchGraph(graph);
    return {};
}

std::expected<QString, RecordingGraphBuilder::EngineError> RecordingGraphBuilder::findOutput(Graph& graph)
{
    // The output device is the tap's clock; without one there is nothing to record against.
    const auto output = m_hal.readUInt32(RecorderHAL::kSystemObject, AudioProperty::DefaultOutputDevice);
    // An output whose uid cannot be read counts as no output.
    const auto outputUid
        = output && *output != RecorderHAL::kNoObject ? m_hal.string(*output, AudioProperty::DeviceUid) : std::nullopt;
    if (!outputUid)
        return std::unexpected(
            EngineError{QStringLiteral("No audio output device is available; the system audio tap needs one as its clock."), {}});
    graph.outputDeviceId = *output;
    graph.outputUid = *outputUid;
    m_output.kind = outputKind(m_hal, graph.outputDeviceId);
    // Reset here and set again only by findMicrophone, so a build without a microphone never keeps
    // an earlier value.
    m_output.sharesMicrophone = false;
    const QString outputName = deviceName(graph.outputDeviceId, graph.outputUid);
    log(QStringLiteral("output %1 is %2").arg(outputName, toRawValue(m_output.kind)));
    return outputName;
}

void RecordingGraphBuilder::findMicrophone(Graph& graph, const RecordingOptions& options)
{
    const auto microphone = resolveMicrophone(options, true);
    if (!microphone) {
        log(QStringLiteral("no input device found; recording system audio only"));
        return;
    }
    graph.micDeviceId = microphone->id;
    graph.micUid = microphone->uid;
    graph.micName = deviceName(microphone->id, microphone->uid);
    const auto outputModel = m_hal.string(graph.outputDeviceId, AudioProperty::ModelUid);
    // The same model uid on both devices is taken as one device; an unreadable output model gives
    // false.
    m_output.sharesMicrophone = outputModel && outputModel == m_hal.string(microphone->id, AudioProperty::ModelUid);
}

// Three cases. If the microphone and the output are one device, it is the only sub-device and the
// clock. If the output has no inputs, it clocks and the microphone joins beside it with its flag
// set. If the output has inputs, it is left out and the microphone clocks; with no microphone
// either, no sub-device or clock is named.
RecordingGraphBuilder::AggregateMembers RecordingGraphBuilder::aggregateMembers(Graph& graph, const QString& outputName)
{
    AggregateMembers members;
    if (graph.micUid && *graph.micUid == graph.outputUid) {
        graph.outputInAggregate = true;
        members.subDevices.append({graph.outputUid, false});
        members.clock = graph.outputUid;
        return members;
    }
    // outputInAggregate later tells resolveLayout whether the output's input buffers lead the
    // aggregate's list.
    graph.outputInAggregate = sum(m_hal.channelsPerBuffer(graph.outputDeviceId, AudioScope::Input)) == 0;
    if (graph.outputInAggregate) {
        members.subDevices.append({graph.outputUid, false});
        if (graph.micUid)
            members.subDevices.append({*graph.micUid, true});
        members.clock = graph.outputUid;
    } else if (!graph.micUid) {
        // A headset's own inputs would land in the aggregate beside the tap; leave the device out.
        log(QStringLiteral("output %1 has its own inputs and the microphone is off; the tap clocks the recorder")
                .arg(outputName));
    } else {
        members.subDevices.append({*graph.micUid, false});
        members.clock = *graph.micUid;
        log(QStringLiteral("output %1 has its own inputs and is not the microphone; the microphone clocks the "
                           "recorder")
                .arg(outputName));
    }
    return members;
}

std::expected<void, RecordingGraphBuilder::EngineError> RecordingGraphBuilder::createAggregate(
    Graph& graph, const Tap& tap, const QString& outputName)
{
    AggregateMembers members = aggregateMembers(graph, outputName);
    RecorderHAL::AggregateDescription description;
    description.name = QString::fromLatin1(kRecorderAggregateName);
    description.uid
        = QString::fromLatin1(kRecorderAggregateUidPrefix) + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    description.isPrivate = true;
    description.stacked = false;
    description.tapAutoStart = false;
    description.subDevices = members.subDevices;
    // The tap joins by the uuid makeTapDescription generated.
    description.taps = {{tap.description.uuid, true}};
    description.clockDeviceUid = members.clock;
    const auto aggregate = m_hal.createAggregateDevice(description);
    if (!aggregate)
        return std::unexpected(EngineError::from(
            {QStringLiteral("Creating the recorder's private aggregate device (AudioHardwareCreateAggregateDevice)"),
                aggregate.error()},
            QStringLiteral("PipeWire could not join the system audio and the microphone into one recording.")));
    graph.aggregateId = *aggregate;
    graph.aggregateUid = description.uid;
    return {};
}

// Prefers the aggregate's nominal rate, then the tap's, then the output's, then 48000; a zero or
// unreadable value moves on to the next.
double RecordingGraphBuilder::sampleRateOf(const Graph& graph, const Tap& tap)
{
    if (const auto rate = m_hal.readFloat64(graph.aggregateId, AudioProperty::NominalSampleRate); rate && *rate > 0)
        return *rate;
    if (tap.format.sampleRate > 0)
        return tap.format.sampleRate;
    if (const auto rate = m_hal.readFloat64(graph.outputDeviceId, AudioProperty::NominalSampleRate); rate && *rate > 0)
        return *rate;
    return 48000.0;
}

std::expected<void, RecordingGraphBuilder::EngineError> RecordingGraphBuilder::installIOProc(Graph& graph)
{
    // Everything the callback touches exists before the device starts and outlives every graph.
    const IOLayout copy = graph.layout;
    AudioRingBuffer* ring = m_io.ring;
    MeterState* meter = m_io.meter;
    float* scratch = m_io.scratch;
    // Runs on the IO thread for each cycle. Up to kMaxInputBuffers buffers are wrapped, and the
    // largest lost and padded counts among them are taken. Lost frames are rendered before this
    // cycle's audio, and the copied layout decides which channels reach the ring.
    auto proc = m_hal.createIOProc(graph.aggregateId, [copy, ring, meter, scratch](std::span<const RecorderHAL::Buffer> buffers) {
        std::array<InputBuffer, kMaxInputBuffers> input;
        // Buffers past the first 64 are not read.
        const size_t count = std::min(buffers.size(), input.size());
        int64_t lost = 0;
        int64_t padded = 0;
        for (size_t i = 0; i < count; ++i) {
            input[i] = InputBuffer{buffers[i].channels, buffers[i].byteSize, buffers[i].data};
            lost = std::max(lost, buffers[i].lostFrames);
            padded = std::max(padded, buffers[i].paddedFrames);
        }
        // The skipped cycles came before this buffer's audio.
        IORender::renderLost(lost, *ring, meter, scratch);
        IORender::countPadded(padded, meter);
        IORender::render(std::span<const InputBuffer>(input.data(), count), copy, *ring, meter, scratch);
    });
    if (!proc)
        return std::unexpected(EngineError::from(
            {QStringLiteral("Creating the recorder's IO callback (AudioDeviceCreateIOProcIDWithBlock)"), proc.error()},
            QStringLiteral("The recorder could not attach to its PipeWire streams.")));
    // A zero id is refused because startIO and teardown use 0 to mean no callback.
    if (*proc == 0)
        return std::unexpected(EngineError{QStringLiteral("Core Audio returned no IO callback for the recorder's device."), {},
            QStringLiteral("The recorder could not attach to its PipeWire streams.")});
    graph.ioProcId = *proc;
    return {};
}

// Each handler captures a copy of the engine's callback and the graph's serial, not the builder.
// The data-source listener is added only when the output has that property.
void RecordingGraphBuilder::watchGraph(Graph& graph)
{
    const quint64 serial = graph.serial;
    graph.rateListener = addListener(
        graph.aggregateId, AudioProperty::NominalSampleRate, AudioScope::Global, [changed = m_callbacks.rateChanged, serial] {
            if (changed)
                changed(serial);
        });
    if (m_hal.hasProperty(graph.outputDeviceId, AudioProperty::DataSource, AudioScope::Output))
        graph.dataSourceListener = addListener(graph.outputDeviceId, AudioProperty::DataSource, AudioScope::Output,
            [changed = m_callbacks.dataSourceChanged, serial] {
                if (changed)
                    changed(serial);
            });
}

std::expected<IOLayout, RecordingGraphBuilder::EngineError> RecordingGraphBuilder::resolveLayout(
    const Graph& graph, const Tap& tap, const RecordingOptions& options, bool relaxLayoutCheck)
{
    QList<int> tapBuffers;
    // An interleaved tap is one buffer of all channels; otherwise there is one mono buffer per
    // channel, e.g. a stereo tap gives [1, 1].
    const int tapChannels = int(tap.format.channels);
    if (tap.format.interleaved())
        tapBuffers = {tapChannels};
    else
        tapBuffers = QList<int>(tapChannels, 1);
    const bool micIsOutput = graph.micUid && *graph.micUid == graph.outputUid;
    // The output's inputs are counted only when it joins as a sub-device of its own; when it is
    // also the microphone, its inputs are counted as the microphone's.
    const QList<int> outputBuffers = !micIsOutput && graph.outputInAggregate
                                         ? m_hal.channelsPerBuffer(graph.outputDeviceId, AudioScope::Input)
                                         : QList<int>{};
    const QList<int> micBuffers
        = graph.micDeviceId ? m_hal.channelsPerBuffer(*graph.micDeviceId, AudioScope::Input) : QList<int>{};
    const QList<int> actual = m_hal.channelsPerBuffer(graph.aggregateId, AudioScope::Input);
    const auto placed = placeBuffers(actual, outputBuffers, micBuffers, tapBuffers, tapChannels);
    if (!placed)
        return std::unexpected(placed.error());
    const auto& [list, tapStart, micStart] = *placed;

    IOLayout layout;
    // Tap picks stop at the list end and microphone picks at tapStart, so microphone picks never
    // take tap channels.
    const QList<ChannelPick> tapPicks = firstTwoChannels(list, tapStart, tapBuffers.size(), list.size());
    if (tapPicks.isEmpty())
        return std::unexpected(EngineError{QStringLiteral("The recorder's audio device has no system audio channel."), {},
            QStringLiteral("The recorder found no system audio among its PipeWire streams.")});
    layout.tapL = tapPicks[0];
    // A mono tap feeds both sides from its one channel.
    layout.tapR = tapPicks.size() > 1 ? tapPicks[1] : tapPicks[0];
    if (!micBuffers.isEmpty() && micStart >= 0) {
        const QList<ChannelPick> micPicks = firstTwoChannels(list, micStart, micBuffers.size(), tapStart);
        if (micPicks.isEmpty())
            log(QStringLiteral("microphone channels not found in the aggregate; microphone side will be silent"));
        else {
            layout.micA = micPicks[0];
            if (micPicks.size() > 1)
                layout.micB = micPicks[1];
        }
    }
    // On exactly when the microphone option is off, whether or not a microphone was found.
    layout.stereoSystem = !options.includeMicrophone;
    layout.bufferCount = list.size();
    // Strict is off once the engine has relaxed the check after repeated mismatches.
    layout.strict = !relaxLayoutCheck;

    log(QStringLiteral("graph %1: output %2, microphone %3, %4 Hz, buffers %5, mic at %6/%7, system at %8/%9")
            .arg(graph.aggregateUid, deviceName(graph.outputDeviceId, graph.outputUid),
                graph.micName.value_or(QStringLiteral("off")), hz(graph.sampleRate), listText(list))
            .arg(layout.micA.buffer)
            .arg(layout.micB.buffer)
            .arg(layout.tapL.buffer)
            .arg(layout.tapR.buffer));
    return layout;
}

std::expected<void, RecordingGraphBuilder::EngineError> RecordingGraphBuilder::startIO(Graph& graph)
{
    // Zero means installIOProc never succeeded or teardown already cleared it.
    if (graph.ioProcId == 0)
        return std::unexpected(EngineError{QStringLiteral("The recorder's IO callback is missing."), {}});
    // Clearing the mismatch flag means the engine's level tick reacts only to mismatches from this
    // run.
    m_io.meter->layoutMismatch.store(0);
    if (const HalStatus status = m_hal.startDevice(graph.aggregateId, graph.ioProcId))
        return std::unexpected(
            EngineError::from({QStringLiteral("Starting the recorder's audio device (AudioDeviceStart)"), status},
                QStringLiteral("PipeWire could not start the recorder's streams.")));
    graph.isStarted = true;
    return {};
}

// Handles a partial graph. Listeners go first; then, only when an aggregate exists, the IO is
// stopped, the callback destroyed and the aggregate destroyed. Each id is reset, so a second
// teardown does nothing.
void RecordingGraphBuilder::teardown(Graph& graph)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (graph.rateListener) {
        removeListener(*graph.rateListener);
        graph.rateListener.reset();
    }
    if (graph.dataSourceListener) {
        removeListener(*graph.dataSourceListener);
        graph.dataSourceListener.reset();
    }
    if (graph.aggregateId == RecorderHAL::kNoObject)
        return;
    if (graph.ioProcId != 0) {
        // The hardware layer returns from stop and destroy only once no callback runs, so the
        // callback never outlives what it was given.
        if (graph.isStarted) {
            logIfFailed("AudioDeviceStop", m_hal.stopDevice(graph.aggregateId, graph.ioProcId));
            graph.isStarted = false;
        }
        logIfFailed("AudioDeviceDestroyIOProcID", m_hal.destroyIOProc(graph.aggregateId, graph.ioProcId));
        graph.ioProcId = 0;
    }
    logIfFailed("AudioHardwareDestroyAggregateDevice", m_hal.destroyAggregateDevice(graph.aggregateId));
    graph.aggregateId = RecorderHAL::kNoObject;
}

// A refused registration is logged and returns nullopt, so the caller keeps no registration for
// it.
std::optional<RecordingGraphBuilder::ListenerRegistration> RecordingGraphBuilder::addListener(
    AudioObjectId object, AudioProperty property, AudioScope scope, std::function<void()> handler)
{
    const auto id = m_hal.addListener(object, property, scope, std::move(handler));
    if (!id) {
        log(QStringLiteral("could not watch '%1' on audio object %2: %3")
                .arg(RecorderHAL::propertyText(property))
                .arg(object)
                .arg(RecorderHAL::describe(id.error())));
        return std::nullopt;
    }
    return ListenerRegistration{object, property, *id};
}

void RecordingGraphBuilder::removeListener(const ListenerRegistration& registration)
{
    // A failed removal is only logged; the registration is dropped anyway by the caller.
    if (const HalStatus status = m_hal.removeListener(registration.id))
        log(QStringLiteral("removing the '%1' listener on audio object %2: %3")
                .arg(RecorderHAL::propertyText(registration.property))
                .arg(registration.object)
                .arg(RecorderHAL::describe(status)));
}

// ---- output facts -----------------------------------------------------------------------------

void RecordingGraphBuilder::readOutputDelay(AudioObjectId device)
{
    // Sets isAirPlay and the latency (0 when it cannot be read) for the device and logs whether
    // echo cancellation can follow. The echo reference delay in the log is the latency minus 50
    // ms, floored at 0; e.g. 0.12 s gives 70 ms.
    const auto transport = m_hal.readUInt32(device, AudioProperty::TransportType);
    m_output.isAirPlay = transport && *transport == AudioTransport::kAirPlay;
    m_output.latency = outputLatency(m_hal, device).value_or(0);
    const QString name = deviceName(device, QStringLiteral("output"));
    if (m_output.isAirPlay)
        log(QStringLiteral("output %1 plays %2 ms after the tap%3; too late for echo cancellation to follow, automatic "
                           "mode leaves it off")
                .arg(name, ms(m_output.latency), QStringLiteral(" (AirPlay)")));
    else if (m_output.latency <= kEchoLatencyLimit)
        log(QStringLiteral("output %1 plays %2 ms after the tap; echo reference delayed %3 ms")
                .arg(name, ms(m_output.latency), ms(std::max(m_output.latency - 0.05, 0.0))));
    else
        log(QStringLiteral("output %1 plays %2 ms after the tap%3; too late for echo cancellation to follow, automatic "
                           "mode leaves it off")
                .arg(name, ms(m_output.latency), QString()));
}

// Sums the device's output latency, safety offset and buffer size plus the first output stream's
// latency, all in frames, then divides by the nominal rate; each unreadable part counts as 0.
// Example: 480 + 96 + 512 + 0 frames at 48000 Hz give 1088 / 48000 ≈ 0.0227 s.
std::optional<double> RecordingGraphBuilder::outputLatency(RecorderHAL& hal, AudioObjectId device)
{
    const auto rate = hal.readFloat64(device, AudioProperty::NominalSampleRate);
    if (!rate || *rate <= 0)
        return std::nullopt;
    auto frames = [&](AudioObjectId object, AudioProperty property, AudioScope scope) {
        return double(hal.readUInt32(object, property, scope).value_or(0));
    };
    double total = frames(device, AudioProperty::Latency, AudioScope::Output)
                   + frames(device, AudioProperty::SafetyOffset, AudioScope::Output)
                   + frames(device, AudioProperty::BufferFrameSize, AudioScope::Output);
    const QList<AudioObjectId> streams = hal.objectIds(device, AudioProperty::Streams, AudioScope::Output);
    if (!streams.isEmpty())
        total += frames(streams.first(), AudioProperty::Latency, AudioScope::Global);
    return total / *rate;
}

// The transport decides first. For built-in devices the data source, then headphone words, then
// "speaker" in the lowercased name refine the kind; USB and Thunderbolt use the words only.
// Bluetooth counts as headphones unless the name says speaker and has no headphone word.
AudioOutputKind RecordingGraphBuilder::outputKind(RecorderHAL& hal, AudioObjectId device)
{
    const quint32 transport = hal.readUInt32(device, AudioProperty::TransportType).value_or(0);
    const QString name = hal.string(device, AudioProperty::Name).value_or(QString()).toLower();
    static const QStringList headphoneWords{QStringLiteral("headphone"), QStringLiteral("headset"), QStringLiteral("earphone"),
        QStringLiteral("earbud"), QStringLiteral("airpods"), QStringLiteral("earpods"), QStringLiteral("buds")};
    const bool headphoneWord
        = std::any_of(headphoneWords.cbegin(), headphoneWords.cend(), [&](const QString& word) { return name.contains(word); });
    const bool speakerWord = name.contains(QLatin1String("speaker"));

    switch (transport) {
    case AudioTransport::kBuiltIn: {
        const auto source = hal.readUInt32(device, AudioProperty::DataSource, AudioScope::Output);
        if (source && *source == AudioDataSource::kInternalSpeaker)
            return AudioOutputKind::BuiltInSpeakers;
        if (source && *source == AudioDataSource::kHeadphones)
            return AudioOutputKind::Headphones;
        if (headphoneWord)
            return AudioOutputKind::Headphones;
        return speakerWord ? AudioOutputKind::BuiltInSpeakers : AudioOutputKind::Unknown;
    }
    case AudioTransport::kThunderbolt:
    case AudioTransport::kUsb:
        if (headphoneWord)
            return AudioOutputKind::Headphones;
        return speakerWord ? AudioOutputKind::ExternalSpeakers : AudioOutputKind::Unknown;
    case AudioTransport::kDisplayPort:
    case AudioTransport::kHdmi:
    case AudioTransport::kAirPlay:
        return AudioOutputKind::ExternalSpeakers;
    case AudioTransport::kBluetooth:
    case AudioTransport::kBluetoothLE:
        return speakerWord && !headphoneWord ? AudioOutputKind::ExternalSpeakers : AudioOutputKind::Headphones;
    default:
        return AudioOutputKind::Unknown;
    }
}

// ---- stream usage -----------------------------------------------------------------------------

void RecordingGraphBuilder::limitStreamUsage(const Graph& graph)
{
    // Turns on only the input buffers holding a picked channel and turns every output stream of
    // the aggregate off. For example, 3 buffers with picks in 0 and 2 give on, off, on.
    const IOLayout& layout = graph.layout;
    if (layout.bufferCount > 0) {
        QList<bool> inUse(layout.bufferCount, false);
        for (const ChannelPick& pick : {layout.micA, layout.micB, layout.tapL, layout.tapR})
            if (!pick.isNone() && pick.buffer < layout.bufferCount)
                inUse[pick.buffer] = true;
        setStreamUsage(graph, AudioScope::Input, inUse);
    }
    const QList<AudioObjectId> outputs = m_hal.objectIds(graph.aggregateId, AudioProperty::Streams, AudioScope::Output);
    if (!outputs.isEmpty())
        setStreamUsage(graph, AudioScope::Output, QList<bool>(outputs.size(), false));
}

void RecordingGraphBuilder::setStreamUsage(const Graph& graph, AudioScope scope, const QList<bool>& streamIsOn)
{
    const QString word = scope == AudioScope::Input ? QStringLiteral("input") : QStringLiteral("output");
    // A refused setting is logged and left alone; all the streams then run.
    if (const HalStatus status = m_hal.setStreamUsage(graph.aggregateId, graph.ioProcId, scope, streamIsOn)) {
        log(QStringLiteral("could not limit the %1 streams (%2); all of them run").arg(word, RecorderHAL::describe(status)));
        return;
    }
    QString flags;
    // One digit per stream for the log, e.g. "101".
    for (bool on : streamIsOn)
        flags += on ? QLatin1Char('1') : QLatin1Char('0');
    log(QStringLiteral("%1 streams in use: %2").arg(word, flags));
}

}  // namespace harkwell
