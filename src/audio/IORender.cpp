/*
 * Turns one input callback's buffer list into interleaved stereo frames for the recording ring.
 * render resolves each channel pick to a Source and takes the shortest delivered length. It builds
 * [microphone, system] or [left, right] pairs one piece at a time in the caller's scratch and
 * writes each piece to the ring. Every meter counter is updated with relaxed loads and stores, and
 * a callback's levels are gathered locally and added once at its end. renderLost and countPadded
 * account for gaps; renderLost also writes silence through the same scratch and ring.
 */
#include "audio/IORender.h"

#include "audio/AudioRingBuffer.h"
#include "audio/MeterState.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace harkwell {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// A chosen channel that the buffer list can actually deliver.
struct Source {
    const float* samples = nullptr;  // first sample of the channel
    int64_t stride = 0;              // the buffer's channel count
    int64_t frames = 0;

    bool isSource() const { return samples != nullptr; }
    // A non-finite sample would make the recording unencodable for ever; it becomes silence.
    float at(int64_t frame) const
    {
        const float value = samples[frame * stride];
        return std::isfinite(value) ? value : 0.0f;
    }
};

// Returns an empty Source when the pick names no existing buffer or channel. The frame count comes
// from the byte size of interleaved floats: 8192 bytes over 2 channels is 8192 / (4 × 2) = 1024
// frames.
Source sourceOf(const ChannelPick& pick, std::span<const InputBuffer> input)
{
    if (pick.buffer < 0 || pick.buffer >= int64_t(input.size()))
        return {};
    const InputBuffer& buffer = input[size_t(pick.buffer)];
    if (buffer.channels < 1 || buffer.data == nullptr || pick.channel < 0 || pick.channel >= buffer.channels)
        return {};
    return {buffer.data + pick.channel, buffer.channels, buffer.byteSize / (int64_t(sizeof(float)) * buffer.channels)};
}

// A pick of no channel always fits. Any other pick must name an existing buffer whose channel
// count is still the one the layout was made for.
bool fits(const ChannelPick& pick, std::span<const InputBuffer> input)
{
    if (pick.isNone())
        return true;
    return pick.buffer >= 0 && pick.buffer < int64_t(input.size()) && input[size_t(pick.buffer)].channels == pick.bufferChannels;
}

bool layoutFits(const IOLayout& layout, std::span<const InputBuffer> input)
{
    return int64_t(input.size()) == layout.bufferCount && fits(layout.micA, input) && fits(layout.micB, input)
           && fits(layout.tapL, input) && fits(layout.tapR, input);
}

void takeMeterReset(MeterState* meter)
{
    // The exchange clears the request in the same step that reads it, so one request zeroes the
    // meters once.
    if (meter->resetRequested.exchange(0, kRelaxed) == 0)
        return;
    meter->micPeak.store(0, kRelaxed);
    meter->systemPeak.store(0, kRelaxed);
    meter->micSumSquares.store(0, kRelaxed);
    meter->systemSumSquares.store(0, kRelaxed);
    meter->frames.store(0, kRelaxed);
}

// One callback's levels, added to the meters once at its end.
struct Levels {
    float micPeak = 0;
    float systemPeak = 0;
    float micSum = 0;
    float systemSum = 0;
};

void addToMeters(MeterState* meter, const Levels& levels, int64_t frames)
{
    if (levels.micPeak > meter->micPeak.load(kRelaxed))
        meter->micPeak.store(levels.micPeak, kRelaxed);
    if (levels.systemPeak > meter->systemPeak.load(kRelaxed))
        meter->systemPeak.store(levels.systemPeak, kRelaxed);
    meter->micSumSquares.store(meter->micSumSquares.load(kRelaxed) + double(levels.micSum), kRelaxed);
    meter->systemSumSquares.store(meter->systemSumSquares.load(kRelaxed) + double(levels.systemSum), kRelaxed);
    meter->frames.store(meter->frames.load(kRelaxed) + frames, kRelaxed);
}

}  // namespace

void IORender::renderLost(int64_t frames, AudioRingBuffer& ring, MeterState* meter, float* scratch)
{
    frames = std::min(frames, kLostFramesLimit);
    if (frames <= 0 || meter->paused.load(kRelaxed) != 0)
        return;  // paused, nothing was being recorded to lose
    meter->lostFrames.store(meter->lostFrames.load(kRelaxed) + frames, kRelaxed);
    // The whole scratch is zeroed once. Every piece below writes its first `piece` stereo frames,
    // all silence.
    std::fill_n(scratch, kScratchSamples, 0.0f);
    for (int64_t done = 0; done < frames;) {
        const int64_t piece = std::min(kPieceFrames, frames - done);
        const int64_t stored = ring.write(scratch, piece);
        // Frames the full ring refuses are counted as dropped, separately from lost.
        if (stored < piece)
            meter->droppedFrames.store(meter->droppedFrames.load(kRelaxed) + (piece - stored), kRelaxed);
        done += piece;
    }
}

void IORender::countPadded(int64_t frames, MeterState* meter)
{
    if (frames > 0 && meter->paused.load(kRelaxed) == 0)
        meter->lostFrames.store(meter->lostFrames.load(kRelaxed) + std::min(frames, kLostFramesLimit), kRelaxed);
}

void IORender::render(
    std::span<const InputBuffer> input, const IOLayout& layout, AudioRingBuffer& ring, MeterState* meter, float* scratch)
{
    takeMeterReset(meter);
    meter->callbacks.store(meter->callbacks.load(kRelaxed) + 1, kRelaxed);
    // A strict layout that no longer matches the buffers only raises the flag and writes nothing.
    // The callback has already been counted and any meter reset taken.
    if (layout.strict && !layoutFits(layout, input)) {
        meter->layoutMismatch.store(1, kRelaxed);
        return;
    }

    const Source micA = sourceOf(layout.micA, input);
    const Source micB = sourceOf(layout.micB, input);
    const Source tapL = sourceOf(layout.tapL, input);
    const Source tapR = sourceOf(layout.tapR, input);
    // Only delivered channels limit the length: micA at 512 frames and tapL at 480 give 480. With
    // no channel delivered at all, nothing is written or metered.
    int64_t frames = std::numeric_limits<int64_t>::max();
    for (const Source* source : {&micA, &micB, &tapL, &tapR})
        if (source->isSource())
            frames = std::min(frames, source->frames);
    if (frames == std::numeric_limits<int64_t>::max() || frames <= 0)
        return;

    const bool paused = meter->paused.load(kRelaxed) != 0;
    // micB counts only when micA is present. On its own it is ignored, and the microphone stays
    // silent.
    const bool micMean = micA.isSource() && micB.isSource();
    Levels levels;

    for (int64_t start = 0; start < frames; start += kPieceFrames) {
        const int64_t piece = std::min(kPieceFrames, frames - start);
        float* out = scratch;
        for (int64_t f = start; f < start + piece; ++f) {
            float mic = 0;
            if (micA.isSource())
                mic = micMean ? (micA.at(f) + micB.at(f)) * 0.5f : micA.at(f);
            const float left = tapL.isSource() ? tapL.at(f) : 0.0f;
            // A missing right tap repeats the left one, so a mono tap makes the system mix equal
            // to it.
            const float right = tapR.isSource() ? tapR.at(f) : left;
            const float system = (left + right) * 0.5f;
            *out++ = layout.stereoSystem ? left : mic;
            *out++ = layout.stereoSystem ? right : system;
            // Levels always follow the mono microphone and system mixes, whichever pair the frame
            // holds.
            levels.micPeak = std::max(levels.micPeak, std::abs(mic));
            levels.systemPeak = std::max(levels.systemPeak, std::abs(system));
            levels.micSum += mic * mic;
            levels.systemSum += system * system;
        }
        // Paused callbacks still build frames and feed the meters, but store nothing.
        if (!paused) {
            const int64_t stored = ring.write(scratch, piece);
            if (stored < piece)
                meter->droppedFrames.store(meter->droppedFrames.load(kRelaxed) + (piece - stored), kRelaxed);
        }
    }
    addToMeters(meter, levels, frames);
}

}  // namespace harkwell
