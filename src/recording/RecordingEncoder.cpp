/*
 * Streams a recording's segment files, in sidecar order, into PartSink, which writes stereo AAC
 * parts named after the recording id. A reader feeds each segment, and a resampler sits in between
 * when its format differs from the working one. PartSink writes frames straight to the open part
 * until only the window before the part cap is left. It then holds that window, and once the
 * window is full it ends the part at quietestCut's point and starts the next part with the
 * remainder. finish writes a partly filled window without seeking a cut and closes the last part.
 * A read failure ends a segment early but keeps what was read; a writer or converter failure
 * aborts the whole encode.
 */
#include "recording/RecordingEncoder.h"

#include "foundation/HarkwellLog.h"
#include "platform/media/AacFileWriter.h"
#include "platform/media/AudioFileReader.h"
#include "platform/media/AudioResampler.h"
#include "platform/media/MediaCodecs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cfloat>
#include <memory>
#include <new>
#include <vector>

namespace harkwell {

namespace {

using Channels = std::array<const float*, RecordingEncoder::kChannels>;

// Every encoder log line goes through HarkwellLog with this recorder prefix.
void log(const QString& message) { HarkwellLog::log(QStringLiteral("[harkwell] recorder: ") + message); }

// Nothrow new gives a null pointer instead of throwing when memory runs out; every caller tests
// the result for null and turns it into an error.
std::unique_ptr<float[]> allocate(qint64 count) { return std::unique_ptr<float[]>(new (std::nothrow) float[size_t(count)]); }

// Receives working-format frames in order and writes them into consecutive parts, holding the
// last stretch before each part's cap back until the cut is known.
class PartSink {
public:
    PartSink(QString workFolder, QString id, RecordingEncoder::Limits limits)
        : m_workFolder(std::move(workFolder)), m_id(std::move(id)), m_limits(limits)
    {
    }

    // Must succeed before append is called. It gets one window buffer per channel, each
    // windowFrames long (at least one frame, so a zero window still has a valid buffer); false
    // means any of them could not be had.
    bool allocate()
    {
        for (auto& channel : m_window)
            if (!(channel = harkwell::allocate(std::max<qint64>(m_limits.windowFrames, 1))))
                return false;
        return true;
    }

    // Splits the n incoming frames between two modes. Outside the window, frames go straight to
    // the open part, up to the room left before the window starts. Inside it, they are copied into
    // the held buffers, and a full window triggers cut(). The loop keeps going after a cut, so one
    // call can switch modes several times.
    std::expected<void, EncodeError> append(const Channels& in, qint64 n)
    {
        qint64 p = 0;
        while (p < n) {
            if (!m_inWindow) {
                // Room keeps part plus held window within partFrames: with the 48 kHz defaults it
                // is 571,950,545 - 2,880,000 - m_partFrames. After a cut, the new part already
                // holds the rest of the old window, and this subtraction takes that off.
                const qint64 room = m_limits.partFrames - m_limits.windowFrames - m_partFrames;
                // No room left: start holding frames without consuming any input on this pass. If
                // a part's cap is no larger than the window, holding starts from that part's first
                // frame.
                if (room < 1) {
                    m_inWindow = true;
                    m_windowFrames = 0;
                    continue;
                }
                const qint64 count = std::min(n - p, room);
                if (auto written = write(in, p, count); !written)
                    return written;
                p += count;
            } else {
                const qint64 count = std::min(n - p, m_limits.windowFrames - m_windowFrames);
                for (int ch = 0; ch < RecordingEncoder::kChannels; ++ch)
                    std::copy_n(in[size_t(ch)] + p, count, m_window[size_t(ch)].get() + m_windowFrames);
                m_windowFrames += count;
                p += count;
                if (m_windowFrames == m_limits.windowFrames)
                    if (auto cut = this->cut(); !cut)
                        return cut;
            }
        }
        return {};
    }

    // A window that never filled is written as it stands, with no cut sought, and then the last
    // part is closed. If no frame was ever written, no part was opened and the list comes back
    // empty.
    std::expected<QStringList, EncodeError> finish()
    {
        if (m_inWindow && m_windowFrames > 0)
            if (auto written = write(window(), 0, m_windowFrames); !written)
                return std::unexpected(written.error());
        m_inWindow = false;
        m_windowFrames = 0;
        if (auto closed = closePart(); !closed)
            return std::unexpected(closed.error());
        return m_parts;
    }

    const QStringList& parts() const { return m_parts; }
    qint64 totalFrames() const { return m_totalFrames; }

private:
    Channels window() const
    {
        Channels channels{};
        for (int ch = 0; ch < RecordingEncoder::kChannels; ++ch)
            channels[size_t(ch)] = m_window[size_t(ch)].get();
        return channels;
    }

    // Parts open lazily on the first write after a close, so a stream with no frames creates no
    // file. The index is one past the parts so far, giving id.m4a and then id_2.m4a. Any stale
    // file with that name is deleted before the writer creates it.
    std::expected<AacFileWriter*, EncodeError> openPartIfNeeded()
    {
        if (m_file)
            return m_file.get();
        const QString name = RecordingEncoder::partName(m_id, int(m_parts.size()) + 1);
        const QString path = QDir(m_workFolder).filePath(name);
        QFile::remove(path);
        auto file
            = AacFileWriter::create(path, RecordingEncoder::kSampleRate, RecordingEncoder::kChannels, RecordingEncoder::kBitRate);
        if (!file)
            return std::unexpected(EncodeError::cannotCreatePart(name, file.error()));
        m_file = std::move(*file);
        m_parts.append(path);
        m_partFrames = 0;
        return m_file.get();
    }

    // Writes count frames from offset `from` of each channel, handing the writer at most
    // kBufferFrames frames per call. The part and total counters grow only after all chunks
    // succeed. A count below one writes nothing and opens no part.
    std::expected<void, EncodeError> write(const Channels& in, qint64 from, qint64 count)
    {
        if (count < 1)
            return {};
        auto file = openPartIfNeeded();
        if (!file)
            return std::unexpected(file.error());
        for (qint64 done = 0; done < count;) {
            const qint64 run = std::min(count - done, RecordingEncoder::kBufferFrames);
            Channels at{};
            for (int ch = 0; ch < RecordingEncoder::kChannels; ++ch)
                at[size_t(ch)] = in[size_t(ch)] + from + done;
            if (auto written = (*file)->write(at.data(), run); !written)
                return std::unexpected(EncodeError::writeFailed(QFileInfo((*file)->path()).fileName(), written.error()));
            done += run;
        }
        m_partFrames += count;
        m_totalFrames += count;
        return {};
    }

    // Moves the writer out of m_file before closing it, so m_file is empty even when close fails
    // and the next write opens a fresh part.
    std::expected<void, EncodeError> closePart()
    {
        if (!m_file)
            return {};
        const std::unique_ptr<AacFileWriter> file = std::move(m_file);
        if (auto closed = file->close(); !closed)
            return std::unexpected(EncodeError::writeFailed(QFileInfo(file->path()).fileName(), closed.error()));
        return {};
    }

    // Ends the current part inside the full window. quietestCut looks at one-second blocks
    // (blockFrames is the sample rate) and returns the middle of the quietest one. For example, in
    // a 2,880,000-frame window whose quietest block is k = 10, m = 480,000 + 24,000 = 504,000:
    // those frames close this part and the other 2,376,000 open the next.
    std::expected<void, EncodeError> cut()
    {
        const qint64 n = m_windowFrames;
        const Channels held = window();
        const qint64 m
            = RecordingEncoder::quietestCut(held.data(), RecordingEncoder::kChannels, n, RecordingEncoder::kSampleRate);
        if (auto written = write(held, 0, m); !written)
            return written;
        // At this point m_parts.size() is still the 1-based index of the part being closed, and
        // m_partFrames is its length, logged in seconds to one decimal.
        log(QStringLiteral("part %1 cut at %2 s")
                .arg(m_parts.size())
                .arg(double(m_partFrames) / RecordingEncoder::kSampleRate, 0, 'f', 1));
        if (auto closed = closePart(); !closed)
            return closed;
        m_inWindow = false;
        // The remainder goes into the next part, which write opens; it counts against that part's
        // room on the next append.
        if (m < n)
            if (auto written = write(held, m, n - m); !written)
                return written;
        m_windowFrames = 0;
        return {};
    }

    const QString m_workFolder;
    const QString m_id;
    const RecordingEncoder::Limits m_limits;
    QStringList m_parts;
    qint64 m_totalFrames = 0;
    // The part being written; it is empty between a close and the next write.
    std::unique_ptr<AacFileWriter> m_file;
    qint64 m_partFrames = 0;
    // Holds the stretch before the cap, one buffer per channel, filled up to m_windowFrames while
    // m_inWindow is set.
    std::array<std::unique_ptr<float[]>, RecordingEncoder::kChannels> m_window;
    qint64 m_windowFrames = 0;
    bool m_inWindow = false;
};

// Deletes the recording's earlier parts by name: exactly id.m4a, or any name that starts with id_
// and ends in .m4a. Hidden and system entries are listed as well.
void removeOldParts(const QString& workFolder, const QString& id)
{
    const QDir folder(workFolder);
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        const bool first = name == id + QStringLiteral(".m4a");
        const bool later = name.startsWith(id + QLatin1Char('_')) && name.endsWith(QStringLiteral(".m4a"));
        if (first || later)
            QFile::remove(folder.filePath(name));
    }
}

void logReadFailure(const QString& name, qint64 position, const QString& reason)
{
    log(QStringLiteral("%1 readable up to frame %2: %3").arg(name, QString::number(position), reason));
}

// One segment file into the sink, converted to the working format where it differs.
std::expected<void, EncodeError> feed(AudioFileReader& file, const QString& name, PartSink& sink)
{
    const AudioFileReader::Format format = file.format();
    // The source-side buffers hold kBufferFrames frames for each channel of the file's own layout.
    // An allocation failure is reported as a conversion error, which aborts the encode.
    std::vector<std::unique_ptr<float[]>> read(size_t(format.channels));
    std::vector<float*> readChannels(size_t(format.channels));
    for (size_t ch = 0; ch < read.size(); ++ch)
        if (!(readChannels[ch] = (read[ch] = allocate(RecordingEncoder::kBufferFrames)).get()))
            return std::unexpected(EncodeError::conversionFailed(name, QStringLiteral("could not allocate a read buffer")));

    // Fast path: the file is already in the working format, so frames pass straight to the sink. A
    // read error is logged and ends this segment as a success, keeping every frame read before it;
    // a read of zero frames is the end of the file.
    if (format.sampleRate == RecordingEncoder::kSampleRate && format.channels == RecordingEncoder::kChannels) {
        for (;;) {
            const qint64 position = file.position();
            const auto frames = file.read(readChannels.data(), RecordingEncoder::kBufferFrames);
            if (!frames) {
                logReadFailure(name, position, frames.error());
                return {};
            }
            if (*frames == 0)
                return {};
            if (auto appended = sink.append({readChannels[0], readChannels[1]}, *frames); !appended)
                return appended;
        }
    }

    auto converter
        = AudioResampler::create(format.sampleRate, format.channels, RecordingEncoder::kSampleRate, RecordingEncoder::kChannels);
    if (!converter)
        return std::unexpected(EncodeError::conversionFailed(
            name, QStringLiteral("no converter from %1 Hz / %2 ch").arg(qint64(format.sampleRate)).arg(format.channels)));
    // Each output channel is reserved for one buffer's worth at the new rate plus slack. From
    // 44,100 Hz, for example, that is 48,000 / 44,100 × 32,768 ≈ 35,666 + 1,024 frames.
    std::vector<std::vector<float>> converted(RecordingEncoder::kChannels);
    for (auto& channel : converted)
        channel.reserve(
            size_t(double(RecordingEncoder::kSampleRate) / format.sampleRate * RecordingEncoder::kBufferFrames) + 1024);
    for (bool ended = false; !ended;) {
        for (auto& channel : converted)
            channel.clear();
        const qint64 position = file.position();
        const auto frames = file.read(readChannels.data(), RecordingEncoder::kBufferFrames);
        if (!frames)
            logReadFailure(name, position, frames.error());
        // A read error is logged and treated like the end of the file, so the converter is still
        // flushed and the frames read so far are kept.
        ended = !frames || *frames == 0;
        // At the end the filter gives up what it still holds.
        const auto done = ended ? (*converter)->convert(nullptr, 0, converted)
                                : (*converter)->convert(readChannels.data(), *frames, converted);
        // An error with no text is reported as unknown error, so the message is never blank.
        if (!done)
            return std::unexpected(
                EncodeError::conversionFailed(name, done.error().isEmpty() ? QStringLiteral("unknown error") : done.error()));
        // A pass that produces no frames appends nothing.
        if (!converted[0].empty())
            if (auto appended = sink.append({converted[0].data(), converted[1].data()}, qint64(converted[0].size())); !appended)
                return appended;
    }
    return {};
}

}  // namespace

// At 48,000 Hz, part = max(96,000, 571,950,545) = 571,950,545 frames, and window = max(48,000,
// 2,880,000) = 2,880,000 frames, which is sixty seconds. The other branch would make the window
// half of a part smaller than 5,760,000 frames.
RecordingEncoder::Limits RecordingEncoder::Limits::forRate(int sampleRate)
{
    const qint64 rate = sampleRate;
    const qint64 part = std::max<qint64>(2 * rate, 571'950'545);
    const qint64 window = std::max<qint64>(rate, part < 5'760'000 ? part / 2 : 2'880'000);
    return {part, window};
}

QString RecordingEncoder::partName(const QString& id, int index)
{
    // Any index of 1 or below gives the bare id.m4a name.
    return index <= 1 ? id + QStringLiteral(".m4a") : QStringLiteral("%1_%2.m4a").arg(id, QString::number(index));
}

// Sums the squared samples of each whole block over every channel; each channel's sum is kept in
// float and then added as a double. Because the comparison is <=, a later block replaces an equal
// earlier one. Frames past the last whole block are never examined. For example, length 2,880,000
// and b = 48,000 give blocks k = 0..59; if k = 59 is the quietest, the result is 2,832,000 +
// 24,000 = 2,856,000.
qint64 RecordingEncoder::quietestCut(const float* const* channels, int channelCount, qint64 length, qint64 blockFrames)
{
    const qint64 b = blockFrames;
    if (!channels || b < 1 || length < b)
        return length;
    double least = DBL_MAX;
    // This default, the last whole block, survives only if no block's energy compares <= DBL_MAX,
    // as with NaN samples.
    qint64 start = length - b;
    for (qint64 k = 0; (k + 1) * b <= length; ++k) {
        double energy = 0;
        for (int ch = 0; ch < channelCount; ++ch) {
            const float* samples = channels[ch] + k * b;
            float sum = 0;
            for (qint64 i = 0; i < b; ++i)
                sum += samples[i] * samples[i];
            energy += double(sum);
        }
        if (energy <= least) {
            least = energy;
            start = k * b;
        }
    }
    return start + b / 2;
}

// The steps run in order: reject an empty sidecar, make sure the codecs load, clear old parts,
// allocate the window, then feed the segments. Segments that are missing, empty, unopenable or
// zero-length are logged and skipped. A failure while feeding one returns at once and leaves the
// parts written so far on disk.
std::expected<QStringList, EncodeError> RecordingEncoder::encode(
    const QString& workFolder, const RecordingSidecar& sidecar, Limits limits)
{
    if (sidecar.segments.isEmpty())
        return std::unexpected(EncodeError::noSegments());
    // The codecs are a module of their own, which a broken install can lack; every segment would
    // then be skipped as unreadable and the recording said to hold no audio.
    if (const auto codecs = MediaCodecs::load(); !codecs)
        return std::unexpected(EncodeError::conversionFailed(QStringLiteral("the recording"), codecs.error()));
    removeOldParts(workFolder, sidecar.id);

    PartSink sink(workFolder, sidecar.id, limits);
    if (!sink.allocate())
        return std::unexpected(
            EncodeError::conversionFailed(QStringLiteral("output"), QStringLiteral("could not allocate encoder buffers")));

    // Counts the segments that were fed, each of which may still have produced no frames.
    int fed = 0;
    for (const RecordingSidecar::Segment& segment : sidecar.segments) {
        const QString name = segment.file;
        const QFileInfo info(QDir(workFolder).filePath(name));
        if (!info.isFile() || info.size() < 1) {
            log(QStringLiteral("skipping empty or missing %1").arg(name));
            continue;
        }
        auto file = AudioFileReader::open(info.filePath());
        if (!file) {
            log(QStringLiteral("cannot open %1, skipped: %2").arg(name, file.error()));
            continue;
        }
        if ((*file)->lengthFrames() < 1) {
            log(QStringLiteral("skipping zero-length %1").arg(name));
            continue;
        }
        if (auto fedOne = feed(**file, name, sink); !fedOne)
            return std::unexpected(fedOne.error());
        ++fed;
    }

    auto parts = sink.finish();
    if (!parts)
        return std::unexpected(parts.error());
    // With nothing fed there should be no part, but any part that does exist is deleted before
    // reporting no audio.
    if (fed == 0) {
        for (const QString& part : *parts)
            QFile::remove(part);
        return std::unexpected(EncodeError::noAudio());
    }
    // Segments that were fed but produced no frames never opened a part, which also counts as no
    // audio.
    if (parts->isEmpty())
        return std::unexpected(EncodeError::noAudio());
    // The total length is logged in whole seconds.
    log(QStringLiteral("encoded %1 into %2 part(s), %3 s")
            .arg(sidecar.id)
            .arg(parts->size())
            .arg(double(sink.totalFrames()) / kSampleRate, 0, 'f', 0));
    return *parts;
}

}  // namespace harkwell
