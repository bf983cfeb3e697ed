// The IO callback's render step: channel picking and mixing, layout checks, pieces, pause, drops
// and the meter sums, on hand-built buffer lists.

#include "audio/AudioRingBuffer.h"
#include "audio/IORender.h"
#include "audio/MeterState.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace harkwell;

namespace {

// Non-finite inputs for the last two render rows, which expect such samples to come out as silence
// in both the ring and the meters.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Sample f of a channel is its base times (1 + f mod 3): any stride or order mistake shows, and
// every mix of channels follows the same pattern.
float pattern(int64_t frame) { return float(1 + frame % 3); }

// One hand-built input buffer with interleaved frames, where channel c of frame f holds bases[c] ×
// pattern(f); hasData false gives the buffer a null data pointer but keeps its sizes.
struct Buffer {
    std::vector<float> bases;  // one per channel
    int64_t frames = 0;
    bool hasData = true;
};

// The fields are the buffer's index in the list, the channel inside it, and the channel count that
// buffer must have. The strict rows expect a mismatch when the live buffer's count differs.
ChannelPick pick(int64_t buffer, int64_t channel, int64_t bufferChannels) { return {buffer, channel, bufferChannels}; }

// One render row: the inputs, the ring's state before the call, and the expected outcome. left and
// right are the bases expected in the ring's two channels, and mic and system are the bases the
// meters see; multiplied by pattern(f) they give each frame.
struct RenderCase {
    std::vector<Buffer> buffers;
    IOLayout layout;
    bool paused = false;
    int64_t ringCapacity = 1 << 15;
    // These prefilled frames are written with the value 9 before rendering, so rendered frames
    // start at this offset and cannot be mistaken for the prefill.
    int64_t ringPrefill = 0;
    // Expected, for pattern multiplier 1:
    float left = 0, right = 0, mic = 0, system = 0;
    int64_t frames = 0;  // rendered (and metered)
    int64_t written = 0;
    // When not paused, written plus dropped equals frames (7,192 + 2,808 = 10,000). In the paused
    // row both are 0 while frames still counts 100.
    int64_t dropped = 0;
    // Only the strict rows set this, and they also expect nothing rendered, written or metered.
    bool mismatch = false;
};

// The two usual devices: a microphone of two channels and a stereo system tap.
const Buffer kMic2{{0.1f, 0.2f}, 100};
// The tap mean is (-0.15 + 0.05) / 2 = -0.05, which is the right side and the system level
// whenever a microphone is picked.
const Buffer kTap2{{-0.15f, 0.05f}, 100};
// The first two picks are micA and micB, channels 0 and 1 of buffer 0; the last two are the tap's
// sides from buffer 1. Each buffer must have 2 channels. Left becomes the mic mean, (0.1 + 0.2) /
// 2 = 0.15.
IOLayout micAndTap() { return {pick(0, 0, 2), pick(0, 1, 2), pick(1, 0, 2), pick(1, 1, 2), false, 2, true}; }

}  // namespace

// Registers RenderCase as a Qt metatype so QTest can use it as a column type.
Q_DECLARE_METATYPE(RenderCase)

class IORenderTest : public QObject {
    Q_OBJECT
private slots:
    void render_data()
    {
        QTest::addColumn<RenderCase>("c");
        const IOLayout both = micAndTap();
        IOLayout oneChannelMic = both;
        // micA now expects a 1-channel buffer and micB is empty, so the row expects the lone
        // channel unhalved: 0.1, not 0.05.
        oneChannelMic.micA = pick(0, 0, 1);
        oneChannelMic.micB = {};
        IOLayout noMicChannel = both;
        noMicChannel.micA = noMicChannel.micB = {};
        // The tap-only layouts pick from buffer 0, the only buffer in their rows. The mono one
        // picks channel 0 for both sides, so left and right both carry -0.15.
        const IOLayout stereoTap{{}, {}, pick(0, 0, 2), pick(0, 1, 2), true, 1, true};
        const IOLayout monoTap{{}, {}, pick(0, 0, 1), pick(0, 0, 1), true, 1, true};
        IOLayout relaxed = both;
        // With strict off, a short buffer list or a buffer without data only loses the affected
        // picks, with no mismatch flagged.
        relaxed.strict = false;

        QTest::newRow("microphone off, one-channel tap: both sides carry it")
            << RenderCase{{{{-0.15f}, 100}}, monoTap, false, 1 << 15, 0, -0.15f, -0.15f, 0, -0.15f, 100, 100, 0, false};
        QTest::newRow("microphone off, stereo tap: left and right")
            << RenderCase{{kTap2}, stereoTap, false, 1 << 15, 0, -0.15f, 0.05f, 0, -0.05f, 100, 100, 0, false};
        QTest::newRow("one-channel microphone passes unhalved") << RenderCase{
            {{{0.1f}, 100}, kTap2}, oneChannelMic, false, 1 << 15, 0, 0.1f, -0.05f, 0.1f, -0.05f, 100, 100, 0, false};
        QTest::newRow("two-channel microphone is their mean")
            << RenderCase{{kMic2, kTap2}, both, false, 1 << 15, 0, 0.15f, -0.05f, 0.15f, -0.05f, 100, 100, 0, false};
        QTest::newRow("no microphone channel: left is silence")
            << RenderCase{{kMic2, kTap2}, noMicChannel, false, 1 << 15, 0, 0, -0.05f, 0, -0.05f, 100, 100, 0, false};
        // In the strict rows only callbacks and layoutMismatch move; frames, ring writes and meter
        // sums all stay 0.
        QTest::newRow("strict: one buffer fewer than resolved")
            << RenderCase{{kMic2}, both, false, 1 << 15, 0, 0, 0, 0, 0, 0, 0, 0, true};
        QTest::newRow("strict: a buffer changed its channel count")
            << RenderCase{{kMic2, {{-0.15f}, 100}}, both, false, 1 << 15, 0, 0, 0, 0, 0, 0, 0, 0, true};
        QTest::newRow("relaxed: renders from the picks that remain")
            << RenderCase{{kMic2}, relaxed, false, 1 << 15, 0, 0.15f, 0, 0.15f, 0, 100, 100, 0, false};
        QTest::newRow("relaxed: a buffer without data is no source") << RenderCase{
            {kMic2, {{-0.15f, 0.05f}, 100, false}}, relaxed, false, 1 << 15, 0, 0.15f, 0, 0.15f, 0, 100, 100, 0, false};
        // The 60-frame tap bounds the whole call: frames, written and both meter sums cover only
        // 60 frames.
        QTest::newRow("buffers of different sizes: the smallest offer") << RenderCase{
            {kMic2, {{-0.15f, 0.05f}, 60}}, both, false, 1 << 15, 0, 0.15f, -0.05f, 0.15f, -0.05f, 60, 60, 0, false};
        // The 10,000 frames take three pieces of kPieceFrames, so the scratch check at the end
        // covers frames 8,192 to 9,999.
        QTest::newRow("10,000 frames in pieces of 4,096, 4,096 and 1,808")
            << RenderCase{{{{0.1f, 0.2f}, 10'000}, {{-0.15f, 0.05f}, 10'000}}, both, false, 1 << 15, 0, 0.15f, -0.05f, 0.15f,
                   -0.05f, 10'000, 10'000, 0, false};
        // A 64-frame ring prefilled with 64 frames has no room left, so all 100 frames count as
        // dropped while the meters still see them.
        QTest::newRow("full ring: drops are counted, meters still measure")
            << RenderCase{{kMic2, kTap2}, both, false, 64, 64, 0.15f, -0.05f, 0.15f, -0.05f, 100, 0, 100, false};
        // 8,192 − 1,000 leaves 7,192 frames free. The first piece of 4,096 fits, the second writes
        // 3,096 and drops 1,000, and the third drops all 1,808, for 2,808 dropped.
        QTest::newRow("nearly full ring drops the tail of the second piece")
            << RenderCase{{{{0.1f, 0.2f}, 10'000}, {{-0.15f, 0.05f}, 10'000}}, both, false, 8192, 1000, 0.15f, -0.05f, 0.15f,
                   -0.05f, 10'000, 7192, 2808, false};
        // This row uses the same full ring as the drop row, but with the pause set dropped stays
        // 0.
        QTest::newRow("paused: nothing written or dropped, meters run")
            << RenderCase{{kMic2, kTap2}, both, true, 64, 64, 0.15f, -0.05f, 0.15f, -0.05f, 100, 0, 0, false};
        QTest::newRow("NaN microphone sample becomes silence")
            << RenderCase{{{{kNaN}, 100}, kTap2}, oneChannelMic, false, 1 << 15, 0, 0, -0.05f, 0, -0.05f, 100, 100, 0, false};
        // The infinite tap channel is zeroed, so the tap mean is (0 + 0.05) / 2 = 0.025, both on
        // the right side and in the system meter.
        QTest::newRow("infinite tap sample becomes silence") << RenderCase{
            {kMic2, {{kInf, 0.05f}, 100}}, both, false, 1 << 15, 0, 0.15f, 0.025f, 0.15f, 0.025f, 100, 100, 0, false};
    }
    void render()
    {
        QFETCH(RenderCase, c);

        // storage owns the sample vectors that list points into. When storage grows it moves the
        // inner vectors, which keep their heap blocks, so the pointers stay valid through render.
        std::vector<std::vector<float>> storage;
        std::vector<InputBuffer> list;
        for (const Buffer& b : c.buffers) {
            const auto channels = int64_t(b.bases.size());
            std::vector<float> samples;
            for (int64_t f = 0; f < b.frames; ++f)
                for (float base : b.bases)
                    samples.push_back(base * pattern(f));
            storage.push_back(std::move(samples));
            // The byte size is frames × channels × 4 bytes per float, e.g. 100 × 2 × 4 = 800.
            list.push_back({channels, b.frames * channels * 4, b.hasData ? storage.back().data() : nullptr});
        }

        AudioRingBuffer ring(c.ringCapacity, 2);
        // The ring holds 2 channels, so the filler needs 2 floats per prefilled frame.
        const std::vector<float> filler(size_t(c.ringPrefill) * 2, 9.0f);
        QCOMPARE(ring.write(filler.data(), c.ringPrefill), c.ringPrefill);
        MeterState meter;
        meter.paused = c.paused ? 1 : 0;
        std::vector<float> scratch(size_t(IORender::kScratchSamples));  // exact size: overruns show under ASan

        IORender::render(list, c.layout, ring, &meter, scratch.data());

        // Each render call counts one callback, including mismatched and empty ones.
        QCOMPARE(meter.callbacks.load(), 1);
        QCOMPARE(meter.layoutMismatch.load(), c.mismatch ? 1 : 0);
        QCOMPARE(meter.frames.load(), c.frames);
        QCOMPARE(meter.droppedFrames.load(), c.dropped);
        // writeCount includes the prefill, so the prefill is subtracted to get this call's writes.
        QCOMPARE(ring.writeCount() - c.ringPrefill, c.written);

        // pattern peaks at 3 on frame 2, so the peak is |base| × 3 once three frames are rendered.
        // With 1 or 2 frames the highest multiplier is 1 or 2, and with none it is 0.
        const float maxMultiplier = c.frames >= 3 ? 3.0f : float(c.frames);
        QCOMPARE(meter.micPeak.load(), std::abs(c.mic) * maxMultiplier);
        QCOMPARE(meter.systemPeak.load(), std::abs(c.system) * maxMultiplier);
        // The sum of pattern(f)² over the rendered frames: for 100 frames, 33 cycles of 1 + 4 + 9
        // plus frame 99's 1 gives 463. The meter must hold base² times this, within a relative
        // 1e-4.
        double squares = 0;
        for (int64_t f = 0; f < c.frames; ++f)
            squares += double(pattern(f)) * pattern(f);
        QVERIFY(std::abs(meter.micSumSquares.load() - squares * c.mic * c.mic) <= 1e-4 * squares);
        QVERIFY(std::abs(meter.systemSumSquares.load() - squares * c.system * c.system) <= 1e-4 * squares);

        // The drain takes the prefill and the written frames together; only the written ones,
        // which follow the prefill, are checked.
        std::vector<float> drained(size_t(c.ringPrefill + c.written) * 2);
        QCOMPARE(ring.read(drained.data(), c.ringPrefill + c.written), c.ringPrefill + c.written);
        for (int64_t f = 0; f < c.written; ++f) {
            const size_t at = size_t(c.ringPrefill + f) * 2;
            QCOMPARE(drained[at], c.left * pattern(f));
            QCOMPARE(drained[at + 1], c.right * pattern(f));
        }

        // The scratch holds the last piece, which starts on a 4,096-frame boundary.
        if (c.frames > 0) {
            // Rounds frames − 1 down to a multiple of kPieceFrames: 10,000 gives 8,192, and 100 or
            // 60 give 0.
            const int64_t lastStart = (c.frames - 1) / IORender::kPieceFrames * IORender::kPieceFrames;
            for (int64_t f = lastStart; f < c.frames; ++f) {
                QCOMPARE(scratch[size_t(f - lastStart) * 2], c.left * pattern(f));
                QCOMPARE(scratch[size_t(f - lastStart) * 2 + 1], c.right * pattern(f));
            }
        }
    }

    // The level tick asks for a reset; the next call starts the sums over, keeps the lifetime
    // counters and clears the request. Without a request the sums keep adding up.
    void resetRequestStartsTheSumsOver()
    {
        // Ten stereo frames of 0.5, which is 20 floats or 80 bytes.
        const std::vector<float> samples(2 * 10, 0.5f);
        const InputBuffer tap{2, int64_t(samples.size()) * 4, samples.data()};
        const IOLayout layout{{}, {}, pick(0, 0, 2), pick(0, 1, 2), true, 1, true};
        AudioRingBuffer ring(64, 2);
        MeterState meter;
        // These seeded values show which fields a reset restarts (peak, sums, frames) and which it
        // keeps (callbacks, dropped).
        meter.systemPeak = 0.9f;
        meter.systemSumSquares = 7.0;
        meter.frames = 1000;
        meter.callbacks = 5;
        meter.droppedFrames = 3;
        std::vector<float> scratch(size_t(IORender::kScratchSamples));

        IORender::render({&tap, 1}, layout, ring, &meter, scratch.data());
        QCOMPARE(meter.frames.load(), 1010);
        // Without a reset the peak stays the larger 0.9, and frames grows from 1,000 to 1,010.
        QCOMPARE(meter.systemPeak.load(), 0.9f);

        meter.resetRequested = 1;
        // After this call frames is 10, the peak 0.5, and the sum of squares 10 × 0.5² = 2.5;
        // callbacks reaches 5 + 2 = 7. dropped stays 3 because the 64-frame ring holds both calls'
        // 20 frames.
        IORender::render({&tap, 1}, layout, ring, &meter, scratch.data());
        QCOMPARE(meter.resetRequested.load(), 0);
        QCOMPARE(meter.frames.load(), 10);
        QCOMPARE(meter.systemPeak.load(), 0.5f);
        QCOMPARE(meter.systemSumSquares.load(), 2.5);
        QCOMPARE(meter.callbacks.load(), 7);
        QCOMPARE(meter.droppedFrames.load(), 3);
    }

    // Frames the server skipped become silence in the ring and are counted apart from the ring's
    // overflow; while paused nothing is lost.
    void skippedFramesAreSilenceCountedApart_data()
    {
        QTest::addColumn<int64_t>("lost");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<int64_t>("ringCapacity");
        QTest::addColumn<int64_t>("written");
        QTest::addColumn<int64_t>("dropped");
        QTest::newRow("a few frames") << int64_t(100) << false << int64_t(1 << 15) << int64_t(100) << int64_t(0);
        QTest::newRow("more than a piece") << IORender::kPieceFrames + 7 << false << int64_t(1 << 15)
                                           << IORender::kPieceFrames + 7 << int64_t(0);
        // 5,000 silent frames into a 4,096-frame ring: 4,096 are written and 904 are dropped.
        QTest::newRow("more than the ring holds") << int64_t(5000) << false << int64_t(4096) << int64_t(4096) << int64_t(904);
        // Twice kLostFramesLimit lost frames yields only kLostFramesLimit silent frames, and
        // lostFrames is capped at the same value.
        QTest::newRow("a restarted clock is not filled")
            << IORender::kLostFramesLimit * 2 << false << int64_t(1 << 20) << IORender::kLostFramesLimit << int64_t(0);
        QTest::newRow("paused") << int64_t(100) << true << int64_t(1 << 15) << int64_t(0) << int64_t(0);
    }
    void skippedFramesAreSilenceCountedApart()
    {
        QFETCH(int64_t, lost);
        QFETCH(bool, paused);
        QFETCH(int64_t, ringCapacity);
        QFETCH(int64_t, written);
        QFETCH(int64_t, dropped);
        AudioRingBuffer ring(ringCapacity, 2);
        MeterState meter;
        meter.paused = paused ? 1 : 0;
        // The scratch starts at 0.7, so the all-zero check on the ring shows the silence is
        // written fresh rather than taken from the scratch's leftovers.
        std::vector<float> scratch(size_t(IORender::kScratchSamples), 0.7f);

        IORender::renderLost(lost, ring, &meter, scratch.data());

        QCOMPARE(ring.writeCount(), written);
        // Paused calls add nothing to lostFrames; otherwise it counts up to kLostFramesLimit.
        QCOMPARE(meter.lostFrames.load(), paused ? 0 : std::min(lost, IORender::kLostFramesLimit));
        QCOMPARE(meter.droppedFrames.load(), dropped);
        // At least one frame is allocated so data() is usable when written is 0. The 1.0 fill
        // means only copied zeros pass the check below.
        std::vector<float> out(size_t(2 * std::max<int64_t>(written, 1)), 1.0f);
        QCOMPARE(ring.read(out.data(), written), written);
        QVERIFY(std::all_of(out.begin(), out.begin() + 2 * written, [](float v) { return v == 0.0f; }));
    }

    void emptyCallbackMetersNothing_data()
    {
        QTest::addColumn<int64_t>("byteSize");
        QTest::addColumn<int64_t>("channel");
        QTest::newRow("zero frames") << int64_t(0) << int64_t(0);
        // 400 bytes holds 50 two-channel frames, but channel 2 lies past the buffer's 2 channels.
        // Like zero frames, this is expected to meter and write nothing without flagging a
        // mismatch.
        QTest::newRow("picked channel beyond the buffer") << int64_t(400) << int64_t(2);
    }
    void emptyCallbackMetersNothing()
    {
        QFETCH(int64_t, byteSize);
        QFETCH(int64_t, channel);
        const std::vector<float> samples(100, 0.5f);
        const InputBuffer tap{2, byteSize, samples.data()};
        const IOLayout layout{{}, {}, pick(0, channel, 2), pick(0, channel, 2), true, 1, true};
        AudioRingBuffer ring(64, 2);
        MeterState meter;
        std::vector<float> scratch(size_t(IORender::kScratchSamples));
        IORender::render({&tap, 1}, layout, ring, &meter, scratch.data());
        QCOMPARE(meter.callbacks.load(), 1);
        QCOMPARE(meter.frames.load(), 0);
        QCOMPARE(ring.writeCount(), 0);
        QCOMPARE(meter.layoutMismatch.load(), 0);
    }
};

// Builds main() around a non-GUI application object and runs the slots above.
QTEST_GUILESS_MAIN(IORenderTest)
#include "tst_audio_io_render.moc"
