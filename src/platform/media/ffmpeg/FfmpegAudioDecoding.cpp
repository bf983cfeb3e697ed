/*
 * Decodes one audio file to per-channel float. open() demuxes the file, picks its best audio
 * stream, opens a decoder and records the rate, channel count and, where known, the length in
 * frames. read() copies from per-channel pending buffers; when those run dry, decodeMore() pulls
 * one decoded frame and converts each sample to float. The end and any failure stick once reached,
 * and a failure is held back until the frames already decoded have been handed out.
 */
#include "platform/media/ffmpeg/FfmpegAudioDecoding.h"

#include "platform/media/ffmpeg/Ffmpeg.h"

#include <QFile>

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>

namespace harkwell {

namespace {

// One sample of any packed or planar layout as a float.
float sampleAt(const AVFrame& frame, AVSampleFormat format, int channel, int index, int channels)
{
    // Planar data keeps one buffer per channel; packed data interleaves them, so in stereo, sample
    // 3 of channel 1 sits at 3*2+1 = 7.
    const bool planar = av_sample_fmt_is_planar(format);
    const uint8_t* base = planar ? frame.extended_data[channel] : frame.extended_data[0];
    const int at = planar ? index : index * channels + channel;
    // Maps each planar format to its packed twin, so one switch covers both layouts.
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        // Unsigned 8-bit is centred on 128: 0 maps to -1.0 and 255 to about 0.992.
        return (float(base[at]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16:
        // Signed formats are divided by their magnitude range: -32768 gives exactly -1.0.
        return float(reinterpret_cast<const int16_t*>(base)[at]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
        return float(double(reinterpret_cast<const int32_t*>(base)[at]) / 2147483648.0);
    case AV_SAMPLE_FMT_S64:
        return float(double(reinterpret_cast<const int64_t*>(base)[at]) / 9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float*>(base)[at];
    case AV_SAMPLE_FMT_DBL:
        return float(reinterpret_cast<const double*>(base)[at]);
    // Any other format reads as silence.
    default:
        return 0;
    }
}

}  // namespace

// `stream` is the index of the chosen stream in the container's stream list.
struct FfmpegAudioDecoding::Context {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    bool drained = false;  // the decoder was told the input ended

    ~Context()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        // Each of these calls accepts a null object, so a Context left half built by open() frees
        // cleanly.
        avformat_close_input(&format);
    }
};

FfmpegAudioDecoding::FfmpegAudioDecoding(std::unique_ptr<Context> context) : m_context(std::move(context)) { }

FfmpegAudioDecoding::~FfmpegAudioDecoding() = default;

std::expected<std::unique_ptr<AudioDecoding>, QString> FfmpegAudioDecoding::open(const QString& path)
{
    quietFfmpeg();
    auto context = std::make_unique<Context>();
    if (const int status = avformat_open_input(&context->format, QFile::encodeName(path).constData(), nullptr, nullptr);
        status < 0)
        return std::unexpected(ffmpegError(status));
    if (const int status = avformat_find_stream_info(context->format, nullptr); status < 0)
        return std::unexpected(ffmpegError(status));
    const AVCodec* decoder = nullptr;
    // Also chooses the decoder for the stream it picks.
    context->stream = av_find_best_stream(context->format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (context->stream < 0 || !decoder)
        return std::unexpected(QStringLiteral("no audio stream"));
    const AVStream* stream = context->format->streams[context->stream];
    context->codec = avcodec_alloc_context3(decoder);
    if (!context->codec)
        return std::unexpected(ffmpegError(AVERROR(ENOMEM)));
    if (const int status = avcodec_parameters_to_context(context->codec, stream->codecpar); status < 0)
        return std::unexpected(ffmpegError(status));
    if (const int status = avcodec_open2(context->codec, decoder, nullptr); status < 0)
        return std::unexpected(ffmpegError(status));
    context->packet = av_packet_alloc();
    context->frame = av_frame_alloc();
    if (!context->packet || !context->frame)
        return std::unexpected(ffmpegError(AVERROR(ENOMEM)));

    const int channels = context->codec->ch_layout.nb_channels;
    const int rate = context->codec->sample_rate;
    // Later code sizes the pending buffers and scales the length by these two values, so neither
    // may be zero.
    if (channels < 1 || rate < 1)
        return std::unexpected(QStringLiteral("the audio stream has no channels or no sample rate"));

    std::unique_ptr<FfmpegAudioDecoding> reader(new FfmpegAudioDecoding(std::move(context)));
    reader->m_sampleRate = rate;
    reader->m_channels = channels;
    // The stream's duration is in its own time base: 441000 ticks at 1/44100 and 44100 Hz give
    // 441000 frames. The container's fallback is in microseconds: 10,000,000 at 48000 Hz gives
    // 480000. With neither, m_length keeps its initial value.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        reader->m_length = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
    else if (reader->m_context->format->duration != AV_NOPTS_VALUE && reader->m_context->format->duration > 0)
        reader->m_length = av_rescale(reader->m_context->format->duration, rate, AV_TIME_BASE);
    // One pending buffer per channel, all kept the same length.
    reader->m_pending.resize(size_t(channels));
    return reader;
}

std::expected<bool, QString> FfmpegAudioDecoding::decodeMore()
{
    Context& c = *m_context;
    for (;;) {
        // Receiving comes first, because a single packet already sent may still hold frames.
        const int received = avcodec_receive_frame(c.codec, c.frame);
        if (received == 0) {
            const int channels = m_channels;
            const auto format = AVSampleFormat(c.frame->format);
            for (int ch = 0; ch < channels; ++ch) {
                std::vector<float>& pending = m_pending[size_t(ch)];
                // The consumed prefix is dropped only when a new frame arrives. Every channel uses
                // the same m_pendingStart because all buffers stay the same length.
                pending.erase(pending.begin(), pending.begin() + m_pendingStart);
                pending.reserve(pending.size() + size_t(c.frame->nb_samples));
                for (int i = 0; i < c.frame->nb_samples; ++i)
                    pending.push_back(sampleAt(*c.frame, format, ch, i, channels));
            }
            m_pendingStart = 0;
            av_frame_unref(c.frame);
            return true;
        }
        if (received == AVERROR_EOF)
            return false;
        if (received != AVERROR(EAGAIN))
            return std::unexpected(ffmpegError(received));

        // The decoder wants input.
        if (c.drained)
            return false;
        const int status = av_read_frame(c.format, c.packet);
        if (status == AVERROR_EOF) {
            c.drained = true;
            // A null packet puts the decoder into draining; the loop then collects its remaining
            // frames until EOF.
            avcodec_send_packet(c.codec, nullptr);
            continue;
        }
        if (status < 0)
            return std::unexpected(ffmpegError(status));
        // Packets from other streams, such as video or cover art, are dropped.
        if (c.packet->stream_index == c.stream) {
            const int sent = avcodec_send_packet(c.codec, c.packet);
            av_packet_unref(c.packet);
            if (sent < 0 && sent != AVERROR(EAGAIN))
                return std::unexpected(ffmpegError(sent));
        } else {
            av_packet_unref(c.packet);
        }
    }
}

std::expected<qint64, QString> FfmpegAudioDecoding::read(float* const* channels, qint64 frames)
{
    // After a failure, once everything pending has been handed out, every call returns that
    // failure.
    if (m_failure && qint64(m_pending[0].size()) == m_pendingStart)
        return std::unexpected(*m_failure);
    qint64 done = 0;
    while (done < frames) {
        // Channel 0's length stands for every channel.
        const qint64 available = qint64(m_pending[0].size()) - m_pendingStart;
        if (available > 0) {
            const qint64 take = std::min(available, frames - done);
            for (int ch = 0; ch < m_channels; ++ch)
                std::copy_n(m_pending[size_t(ch)].begin() + m_pendingStart, take, channels[ch] + done);
            m_pendingStart += take;
            done += take;
            continue;
        }
        // Ending early returns whatever was copied; zero with no failure means the file has ended.
        if (m_ended || m_failure)
            break;
        const auto more = decodeMore();
        if (!more) {
            // The frames decoded before the failure go out now; the failure comes with the next call.
            m_failure = more.error();
            break;
        }
        if (!*more)
            m_ended = true;
    }
    // With 300 frames pending and a decode failure, a request for 1024 returns 300; the next call
    // returns the failure.
    if (done == 0 && m_failure)
        return std::unexpected(*m_failure);
    return done;
}

}  // namespace harkwell
