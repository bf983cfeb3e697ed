#include "platform/audiohal/PipeWireCaptureGraph.h"

#include <QSet>

#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace harkwell {

// One capture stream of the graph. Only the data loop touches its samples.
struct PipeWireCaptureGraph::Capture {
    PipeWireCaptureGraph* graph = nullptr;
    PipeWireStreamPtr stream;
    SpaHook listener;
    quint32 targetNode = 0;  // the playback stream a tap side captures
    int channels = 2;
    bool isClock = false;
    int buffer = -1;  // the input buffer it fills; -1 for a clock that only clocks
    bool lost = false;
    std::vector<float> fifo;
    size_t readFrame = 0;
    size_t writeFrame = 0;
    // The graph position after its last buffer, to see cycles it missed.
    uint64_t nextTicks = 0;
    bool hasTicks = false;
    // A side's missed frames, not yet reported.
    int64_t paddedPending = 0;

    ~Capture() { destroyStream(); }
    // Takes the stream off the data loop before returning: no process call runs after it. The
    // pointer is cleared only once the stream is gone: pw_stream_destroy waits for a process call
    // under way, and that call still reads `stream` (unique_ptr::reset would clear it first and
    // hand the data loop a null stream to queue its buffer on).
    void destroyStream()
    {
        listener.remove();
        if (pw_stream* destroyed = stream.get()) {
            pw_stream_destroy(destroyed);
            (void)stream.release();
        }
    }
};

PipeWireCaptureGraph::CapturedRegion PipeWireCaptureGraph::capturedRegion(
    uint32_t maxSize, uint32_t offset, uint32_t size, int channels)
{
    if (channels < 1 || offset % sizeof(float) != 0)
        return {};
    const uint32_t start = std::min(offset, maxSize);
    const uint32_t bytes = std::min(size, maxSize - start);
    return {uint32_t(start / sizeof(float)), uint32_t(bytes / (sizeof(float) * uint32_t(channels)))};
}

PipeWireCaptureGraph::PipeWireCaptureGraph(pw_context* context, RecorderHAL::AggregateDescription description,
    QList<int> inputBuffers, QList<QString> sourceNames, AudioObjectId tap, std::function<void()> devicesChanged)
    : m_context(context), m_description(std::move(description)), m_inputBuffers(std::move(inputBuffers)),
      m_sourceNames(std::move(sourceNames)), m_tap(tap), m_devicesChanged(std::move(devicesChanged))
{
    for (int channels : std::as_const(m_inputBuffers))
        m_scratch.emplace_back(size_t(kMaxFrames) * size_t(channels), 0.0f);
    m_buffers.resize(size_t(m_inputBuffers.size()));
}

PipeWireCaptureGraph::~PipeWireCaptureGraph() { stop(); }

void PipeWireCaptureGraph::setIOProc(RecorderHAL::IOProcId proc, RecorderHAL::IOCallback callback)
{
    m_proc = proc;
    m_callback = std::move(callback);
}

void PipeWireCaptureGraph::removeIOProc()
{
    stop();
    m_proc = 0;
    m_callback = nullptr;
}

// ---- the data loop ----

void PipeWireCaptureGraph::onProcess(void* data)
{
    auto* capture = static_cast<Capture*>(data);
    pw_stream* stream = capture->stream.get();
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (!buffer)
        return;
    int64_t lost = 0;
    pw_time time{};
    const bool timed = pw_stream_get_time_n(stream, &time, sizeof(time)) == 0 && time.rate.num > 0 && time.rate.denom > 0;
    const double ticksPerFrame = timed ? double(time.rate.denom) / (double(time.rate.num) * kRate) : 0;
    if (timed && capture->hasTicks && time.ticks > capture->nextTicks) {
        lost = int64_t(double(time.ticks - capture->nextTicks) / ticksPerFrame);
        if (lost > int64_t(kRate) * 10)
            lost = 0;  // the graph's clock started again, not cycles of ours lost
    }
    const spa_data& plane = buffer->buffer->datas[0];
    const auto* samples = static_cast<const float*>(plane.data);
    uint32_t frames = 0;
    if (samples && plane.chunk) {
        const auto region = capturedRegion(plane.maxsize, plane.chunk->offset, plane.chunk->size, capture->channels);
        frames = std::min(region.frames, kMaxFrames);
        if (frames > 0)
            capture->graph->captured(*capture, samples + region.firstSample, frames, lost);
    }
    if (timed) {
        // The next cycle starts where this one's audio ends.
        capture->nextTicks = time.ticks + uint64_t(double(frames) * ticksPerFrame + 0.5);
        capture->hasTicks = true;
    }
    pw_stream_queue_buffer(stream, buffer);
}

void PipeWireCaptureGraph::captured(Capture& capture, const float* samples, uint32_t frames, int64_t lost)
{
    const size_t capacity = kFifoFrames;
    if (!capture.isClock) {
        const size_t channels = size_t(capture.channels);
        // Cycles this side missed: the clock's next cycles find its fifo short and pad it
        // with silence; they are counted there.
        capture.paddedPending += std::max<int64_t>(lost, 0);
        for (uint32_t f = 0; f < frames; ++f) {
            if (capture.writeFrame - capture.readFrame >= capacity)
                ++capture.readFrame;  // a side that runs ahead loses its oldest audio
            std::memcpy(
                &capture.fifo[(capture.writeFrame % capacity) * channels], samples + f * channels, channels * sizeof(float));
            ++capture.writeFrame;
        }
        return;
    }
    if (!m_callback)
        return;
    // Read only: a non-const QList index detaches, and allocates, while a copy handed out by
    // readStreamConfiguration() is still alive.
    const QList<int>& widths = m_inputBuffers;
    for (qsizetype b = 0; b < widths.size(); ++b)
        std::fill_n(m_scratch[size_t(b)].begin(), size_t(frames) * size_t(widths[b]), 0.0f);
    // The clock's own audio when it is the tap, then every side for as much as it has.
    auto add = [&](const Capture& from, const float* source, size_t available) {
        if (from.buffer < 0)
            return;
        std::vector<float>& target = m_scratch[size_t(from.buffer)];
        const size_t width = size_t(widths[from.buffer]);
        const size_t count = std::min<size_t>(available, frames);
        for (size_t f = 0; f < count; ++f)
            for (size_t c = 0; c < width && c < size_t(from.channels); ++c) {
                const float sample = source ? source[f * size_t(from.channels) + c]
                                            : from.fifo[((from.readFrame + f) % capacity) * size_t(from.channels) + c];
                target[f * width + c] += sample;
            }
    };
    add(capture, samples, frames);
    int64_t padded = 0;
    for (Capture* other : m_sides) {
        const size_t available = other->writeFrame - other->readFrame;
        add(*other, nullptr, available);
        other->readFrame += std::min<size_t>(available, frames);
        padded = std::max(padded, std::exchange(other->paddedPending, 0));
    }
    // Cycles the whole graph skipped are the clock's to report; a side counts what it alone
    // missed. A side that runs after the clock in a cycle reports the same skip a cycle later.
    const int64_t skipped = std::max<int64_t>(lost, 0) + std::exchange(m_lostUnmatched, 0);
    const int64_t matched = std::min(padded, skipped);
    padded -= matched;
    m_lostUnmatched = std::min(skipped - matched, std::max<int64_t>(lost, 0));
    for (qsizetype b = 0; b < widths.size(); ++b)
        m_buffers[size_t(b)] = RecorderHAL::Buffer{
            widths[b], int64_t(frames) * widths[b] * int64_t(sizeof(float)), m_scratch[size_t(b)].data(), lost, padded};
    m_callback(std::span<const RecorderHAL::Buffer>(m_buffers));
}

// ---- the thread loop ----

void PipeWireCaptureGraph::onStreamState(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto* capture = static_cast<Capture*>(data);
    // Kept on its target, a capture whose target went away stays unconnected: for the engine
    // that is a change of devices, to be looked at and rebuilt.
    if ((state == PW_STREAM_STATE_UNCONNECTED || state == PW_STREAM_STATE_ERROR) && !capture->lost) {
        capture->lost = true;
        capture->graph->m_devicesChanged();
    }
}

bool PipeWireCaptureGraph::connectCapture(pw_core* core, Capture& capture, const QString& target, bool monitor)
{
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
        "Communication", PW_KEY_NODE_NAME, kPipeWireCaptureName, PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    if (!target.isEmpty())
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.toUtf8().constData());
    if (monitor)
        pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    // One group: the server drives every capture of the graph from one clock, as one device.
    // Apart, each side would follow its own device's clock and the sides drift.
    pw_properties_setf(props, PW_KEY_NODE_GROUP, "harkwell-recorder-%p", static_cast<void*>(this));
    capture.stream.reset(pw_stream_new(core, "harkwell recorder", props));
    if (!capture.stream)
        return false;
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &PipeWireCaptureGraph::onStreamState;
        e.process = &PipeWireCaptureGraph::onProcess;
        return e;
    }();
    pw_stream_add_listener(capture.stream.get(), capture.listener.get(), &events, &capture);
    if (!capture.isClock)
        capture.fifo.assign(size_t(kFifoFrames) * size_t(capture.channels), 0.0f);
    capture.graph = this;

    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = uint32_t(kRate);
    info.channels = uint32_t(capture.channels);
    if (capture.channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else if (capture.channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const int result = pw_stream_connect(capture.stream.get(), PW_DIRECTION_INPUT, PW_ID_ANY,
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
    return result >= 0;
}

void PipeWireCaptureGraph::publishSides()
{
    std::vector<Capture*> sides;
    for (auto& capture : m_owned)
        if (!capture->isClock)
            sides.push_back(capture.get());
    runOnDataLoop(m_context, [&] { std::swap(m_sides, sides); });
    nameDataLoopThread(m_context);
}

void PipeWireCaptureGraph::stop()
{
    // The clock first: once it is gone no process call reads the sides.
    for (auto& capture : m_owned)
        if (capture->isClock)
            capture->destroyStream();
    for (auto& capture : m_owned)
        capture->destroyStream();
    m_sides.clear();
    m_owned.clear();
    m_running = false;
}

bool PipeWireCaptureGraph::addTapSide(pw_core* core, quint32 nodeId, const QString& target)
{
    auto capture = std::make_unique<Capture>();
    capture->channels = 2;
    capture->targetNode = nodeId;
    capture->buffer = int(m_inputBuffers.size()) - 1;
    Capture& added = *capture;
    m_owned.push_back(std::move(capture));
    return connectCapture(core, added, target, false);
}

HalStatus PipeWireCaptureGraph::start(pw_core* core, const RecorderHAL::TapDescription& tap, const PipeWireRegistry& registry)
{
    if (registry.defaultSink().isEmpty() || !registry.nodeNamed(registry.defaultSink()))
        return HalError::kBadDevice;
    const int tapBuffer = int(m_inputBuffers.size()) - 1;
    // The default sink's monitor is the clock whatever is recorded: it runs while nothing
    // plays, so the microphone and the time go on when an app falls silent or quits.
    auto clock = std::make_unique<Capture>();
    clock->channels = 2;
    clock->isClock = true;
    clock->buffer = tap.exclusive ? tapBuffer : -1;
    Capture& clockCapture = *clock;
    m_owned.push_back(std::move(clock));
    if (!connectCapture(core, clockCapture, registry.defaultSink(), true))
        return HalError::kUnspecified;
    if (!tap.exclusive) {
        const auto streams = registry.playbackStreams(tap.processes);
        if (streams.isEmpty())
            return HalError::kBadObject;
        for (const auto& stream : streams)
            if (!addTapSide(core, stream.node, stream.target))
                return HalError::kUnspecified;
    }
    for (qsizetype b = 0; b < m_sourceNames.size(); ++b) {
        if (m_sourceNames[b].isEmpty())
            continue;
        auto capture = std::make_unique<Capture>();
        capture->channels = m_inputBuffers[b];
        capture->buffer = int(b);
        Capture& added = *capture;
        m_owned.push_back(std::move(capture));
        if (!connectCapture(core, added, m_sourceNames[b], false))
            return HalError::kUnspecified;
    }
    publishSides();
    m_running = true;
    return 0;
}

HalStatus PipeWireCaptureGraph::follow(pw_core* core, const QList<PipeWireRegistry::TapStream>& streams)
{
    if (!m_running)
        return 0;
    QSet<quint32> wanted;
    for (const auto& stream : streams)
        wanted.insert(stream.node);
    std::vector<std::unique_ptr<Capture>> leaving;
    for (auto it = m_owned.begin(); it != m_owned.end();) {
        if ((*it)->targetNode != 0 && !wanted.contains((*it)->targetNode)) {
            leaving.push_back(std::move(*it));
            it = m_owned.erase(it);
        } else {
            wanted.remove((*it)->targetNode);
            ++it;
        }
    }
    HalStatus status = 0;
    for (const auto& stream : streams)
        if (wanted.contains(stream.node) && !addTapSide(core, stream.node, stream.target))
            status = HalError::kUnspecified;
    // The data loop lets go of the leaving sides before they are destroyed.
    publishSides();
    leaving.clear();
    return status;
}

}  // namespace harkwell
