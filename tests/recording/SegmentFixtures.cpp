/*
 * Builds test material for the recording tests: a synthetic audio segment written to disk, and the
 * facts that ffprobe reports about a media file. writeSegment renders a list of stretches into a
 * little-endian float CAF file through libsndfile. Each stretch is a 480 Hz sine at its own
 * amplitude and length. ffprobe runs the external tool with JSON output and copies the first
 * stream's codec, sample rate and channel count, plus the container's duration and major brand,
 * into a Probe. Both report failure as a value, false or an empty optional, rather than by
 * throwing.
 */
#include "SegmentFixtures.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <sndfile.h>

#include <cmath>
#include <vector>

namespace harkwell::test {

bool writeSegment(const QString& path, const QList<Stretch>& stretches, int sampleRate, int channels)
{
    // Zero-initialised so that only the three fields set below carry meaning when libsndfile opens
    // the file for writing.
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE;
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    // Counts frames across all stretches, so the sine's phase carries on from one stretch into the
    // next instead of restarting.
    qint64 frame = 0;
    bool ok = true;
    for (const Stretch& stretch : stretches) {
        // Seconds are rounded to whole frames: 0.25 s at 48000 Hz gives 12000 frames. A zero
        // length gives an empty buffer and a zero-frame write.
        const qint64 frames = qint64(std::llround(stretch.seconds * sampleRate));
        std::vector<float> samples(size_t(frames * channels));
        // frame % sampleRate restarts the phase each second. Because 480 whole cycles fit in one
        // second, the wave stays continuous across that reset. Every channel of a frame gets the
        // same sample.
        for (qint64 i = 0; i < frames; ++i, ++frame)
            for (int ch = 0; ch < channels; ++ch)
                samples[size_t(i * channels + ch)]
                    = stretch.amplitude * float(std::sin(2 * M_PI * 480.0 * double(frame % sampleRate) / sampleRate));
        // A short write leaves ok false for good. The remaining stretches are still generated and
        // written.
        ok = ok && sf_writef_float(file, samples.data(), frames) == frames;
    }
    // The file is closed on both success and failure. A partly written file stays on disk.
    sf_close(file);
    return ok;
}

std::optional<Probe> ffprobe(const QString& path)
{
    QProcess process;
    process.start(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
            QStringLiteral("stream=codec_name,sample_rate,channels:format=duration:format_tags=major_brand"),
            QStringLiteral("-of"), QStringLiteral("json"), path});
    // A failed start (no ffprobe on the path), a run longer than 60 s, or a nonzero exit all give
    // nullopt.
    if (!process.waitForFinished(60'000) || process.exitCode() != 0)
        return std::nullopt;
    // Output that is not a JSON object yields an empty object, so the streams check below turns it
    // into nullopt.
    const QJsonObject root = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    const QJsonArray streams = root.value(QStringLiteral("streams")).toArray();
    if (streams.isEmpty())
        return std::nullopt;
    const QJsonObject stream = streams.first().toObject();
    const QJsonObject format = root.value(QStringLiteral("format")).toObject();
    // ffprobe's JSON gives sample_rate and duration as strings but channels as a number, hence the
    // different conversions. Missing fields come out as 0 or empty. major_brand sits under
    // format.tags.
    return Probe{stream.value(QStringLiteral("codec_name")).toString(),
        stream.value(QStringLiteral("sample_rate")).toString().toInt(), stream.value(QStringLiteral("channels")).toInt(),
        format.value(QStringLiteral("duration")).toString().toDouble(),
        format.value(QStringLiteral("tags")).toObject().value(QStringLiteral("major_brand")).toString()};
}

}  // namespace harkwell::test
