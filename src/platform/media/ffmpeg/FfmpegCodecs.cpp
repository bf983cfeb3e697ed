/*
 * The codec module's single entry point hands out one FfmpegCodecs object, whose factories forward
 * to the FFmpeg encoding, decoding and resampling classes. duration() probes a file itself,
 * without decoding any audio.
 */
#include "platform/media/ffmpeg/FfmpegCodecs.h"

#include "platform/media/ffmpeg/Ffmpeg.h"
#include "platform/media/ffmpeg/FfmpegAacEncoding.h"
#include "platform/media/ffmpeg/FfmpegAudioDecoding.h"
#include "platform/media/ffmpeg/FfmpegResampling.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <memory>

// Default visibility keeps the symbol findable by dlsym. The function-local static is built on the
// first call, and C++ guarantees that construction is safe across threads.
extern "C" __attribute__((visibility("default"))) harkwell::MediaCodecs* harkwell_media_codecs()
{
    // Process-wide: the module's one entry, loaded once and never closed.
    static harkwell::FfmpegCodecs codecs;
    return &codecs;
}

namespace harkwell {

std::expected<std::unique_ptr<AacEncoding>, QString> FfmpegCodecs::createAacEncoding(
    const QString& path, int sampleRate, int channels, int bitRate)
{
    return FfmpegAacEncoding::create(path, sampleRate, channels, bitRate);
}

std::expected<std::unique_ptr<AudioDecoding>, QString> FfmpegCodecs::openAudioDecoding(const QString& path)
{
    return FfmpegAudioDecoding::open(path);
}

std::expected<std::unique_ptr<AudioResampling>, QString> FfmpegCodecs::createResampling(
    double fromRate, int fromChannels, double toRate, int toChannels)
{
    return FfmpegResampling::create(fromRate, fromChannels, toRate, toChannels);
}

std::optional<double> FfmpegCodecs::duration(const QByteArray& nativePath)
{
    quietFfmpeg();
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, nativePath.constData(), nullptr, nullptr) != 0)
        return std::nullopt;
    // Closes the context on every return after a successful open.
    const std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> context(&opened, avformat_close_input);
    if (avformat_find_stream_info(opened, nullptr) < 0)
        return std::nullopt;

    bool hasAudio = false;
    // -1 marks that no audio stream has reported a duration yet.
    double longest = -1;
    for (unsigned i = 0; i < opened->nb_streams; ++i) {
        const AVStream* stream = opened->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        hasAudio = true;
        // Stream durations are in the stream's time base: 132300 ticks at 1/44100 make 3.0
        // seconds.
        if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0)
            longest = std::max(longest, double(stream->duration) * av_q2d(stream->time_base));
    }
    // A file with no audio stream gives nothing, even when the container reports a duration.
    if (!hasAudio)
        return std::nullopt;
    // The container's duration, in AV_TIME_BASE units (microseconds), wins over any stream's.
    if (opened->duration != AV_NOPTS_VALUE && opened->duration >= 0)
        return double(opened->duration) / AV_TIME_BASE;
    if (longest >= 0)
        return longest;
    return std::nullopt;
}

}  // namespace harkwell
