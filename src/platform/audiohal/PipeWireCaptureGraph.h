#pragma once
// One aggregate device on PipeWire: the capture streams a recording is built of. The clock is a
// capture of the default sink's monitor; a one-app tap adds a side capture per playback stream of
// the app, and each microphone of the device adds a side capture of that source. All of them are
// in one node group, so the server drives them from one clock, and each clock cycle hands the IO
// callback one buffer per input: the clock's audio and as much as each side has ready.
// Threads: made, started, followed and stopped by the hardware layer with the thread loop's lock
// held; the streams' state events run on the thread loop; their process calls run on the
// context's data loop (kRecorderIOThreadName), where nothing allocates, locks or logs.

#include "platform/audiohal/PipeWireRegistry.h"
#include "platform/audiohal/RecorderHAL.h"
#include "platform/audiohal/internal/PipeWireHandles.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace harkwell {

class PipeWireCaptureGraph {
public:
    // Every capture is converted to the graph's rate by the server.
    static constexpr double kRate = 48000;
    // The largest quantum a capture hands over at once, and how much a side stream may run ahead.
    static constexpr uint32_t kMaxFrames = 8192;
    static constexpr uint32_t kFifoFrames = 48000;

    // The whole frames a captured buffer really holds: its chunk's offset and size are the
    // server's word and are kept inside the mapped memory before a sample is read.
    struct CapturedRegion {
        uint32_t firstSample = 0;
        uint32_t frames = 0;
    };
    static CapturedRegion capturedRegion(uint32_t maxSize, uint32_t offset, uint32_t size, int channels);

    // inputBuffers: the channels of each input buffer, the tap's last; sourceNames: per input
    // buffer, the source node to capture, empty for the tap's. devicesChanged is called on the
    // thread loop when a capture loses its target.
    PipeWireCaptureGraph(pw_context* context, RecorderHAL::AggregateDescription description, QList<int> inputBuffers,
        QList<QString> sourceNames, AudioObjectId tap, std::function<void()> devicesChanged);
    ~PipeWireCaptureGraph();
    PipeWireCaptureGraph(const PipeWireCaptureGraph&) = delete;
    PipeWireCaptureGraph& operator=(const PipeWireCaptureGraph&) = delete;

    const RecorderHAL::AggregateDescription& description() const { return m_description; }
    const QList<int>& inputBuffers() const { return m_inputBuffers; }
    AudioObjectId tap() const { return m_tap; }
    RecorderHAL::IOProcId proc() const { return m_proc; }
    bool isRunning() const { return m_running; }

    void setIOProc(RecorderHAL::IOProcId proc, RecorderHAL::IOCallback callback);
    // Stops the captures first: the callback is never called again.
    void removeIOProc();

    // Connects the clock and every side on the core; a failure leaves some connected, for stop().
    HalStatus start(pw_core* core, const RecorderHAL::TapDescription& tap, const PipeWireRegistry& registry);
    // A running one-app capture follows the tap's new list of playback streams at once.
    HalStatus follow(pw_core* core, const QList<PipeWireRegistry::TapStream>& streams);
    // Destroying a capture takes it off the data loop first: once stopped, no process call runs.
    void stop();

private:
    struct Capture;

    bool connectCapture(pw_core* core, Capture& capture, const QString& target, bool monitor);
    bool addTapSide(pw_core* core, quint32 nodeId, const QString& target);
    void publishSides();
    void captured(Capture& capture, const float* samples, uint32_t frames, int64_t lost);
    static void onProcess(void* data);
    static void onStreamState(void* data, pw_stream_state old, pw_stream_state state, const char* error);

    pw_context* m_context;
    RecorderHAL::AggregateDescription m_description;
    QList<int> m_inputBuffers;
    QList<QString> m_sourceNames;
    AudioObjectId m_tap = 0;
    std::function<void()> m_devicesChanged;
    RecorderHAL::IOProcId m_proc = 0;
    RecorderHAL::IOCallback m_callback;
    std::vector<std::unique_ptr<Capture>> m_owned;  // the thread loop's
    std::vector<Capture*> m_sides;                  // the data loop's; swapped in by an invoke
    std::vector<std::vector<float>> m_scratch;      // per input buffer
    std::vector<RecorderHAL::Buffer> m_buffers;
    bool m_running = false;
    int64_t m_lostUnmatched = 0;  // the clock's last lost frames no side has reported yet (data loop)
};

}  // namespace harkwell
