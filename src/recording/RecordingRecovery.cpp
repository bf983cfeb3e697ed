/*
 * Works on the recording work folders on disk. scan() walks the recordings folder and loads each
 * recording.json, or rebuilds one from its segment files; it keeps unfinished recordings and
 * deletes folders marked sent or discarded. remeasureSilence() checks a sidecar flagged silent
 * against its audio, reading segments through listen() until each side is heard. Loading,
 * rebuilding, re-measuring and removing first check that the id is a work-folder name and not a
 * symbolic link. Nothing here asserts the main thread, and RecordingRecoveries runs scan() and
 * remeasureSilence() on the shared pool.
 */
#include "recording/RecordingRecovery.h"

#include "audio/RecorderDeviceNames.h"
#include "foundation/HarkwellLog.h"
#include "foundation/RecordingSidecarStore.h"
#include "platform/audiohal/RecorderHAL.h"
#include "platform/media/AudioFileReader.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace harkwell {

namespace {

void log(const QString& message) { HarkwellLog::log(QStringLiteral("[harkwell] recorder: ") + message); }

void newestFirst(QList<RecordingSidecar>& list)
{
    std::stable_sort(
        list.begin(), list.end(), [](const RecordingSidecar& a, const RecordingSidecar& b) { return a.startedAt > b.startedAt; });
}

// An invalid time becomes nullopt, so callers can chain value_or fallbacks.
std::optional<QDateTime> validTime(const QDateTime& time) { return time.isValid() ? std::optional(time) : std::nullopt; }

// The sides some segment has shown sound on. It is shared across segments so reading can stop
// early.
struct Heard {
    bool microphone = false;
    bool system = false;
};

// Reads the segment until each side its layout names has been heard, or to its end.
void listen(const QString& path, const QString& layout, Heard& heard)
{
    // A file that cannot be opened, or has no channels, adds nothing, and its sides stay as they
    // were.
    auto reader = AudioFileReader::open(path);
    if (!reader)
        return;
    const int channels = (*reader)->format().channels;
    if (channels <= 0)
        return;
    // Only a two-channel file in the microphone-system layout is split, with channel 0 as
    // microphone and channel 1 as system. The same layout with another channel count falls to the
    // last branch below.
    const bool split = layout == QLatin1String(ChannelLayout::kMicrophoneSystem) && channels == 2;
    const bool systemOnly = layout == QLatin1String(ChannelLayout::kSystemStereo);
    constexpr qint64 kFrames = 4096;
    std::vector<std::vector<float>> buffers(static_cast<size_t>(channels), std::vector<float>(kFrames));
    std::vector<float*> pointers;
    for (auto& buffer : buffers)
        pointers.push_back(buffer.data());
    // With a system-only layout the loop ends once the system side is heard, since that layout
    // cannot tell the microphone.
    const bool tellsMicrophone = !systemOnly;
    while (!(heard.system && (heard.microphone || !tellsMicrophone))) {
        // Reads up to 4096 frames into the per-channel buffers. A failed read or end of file ends
        // the loop, and only the first `*read` samples of each buffer are checked, since the rest
        // hold an earlier block.
        const auto read = (*reader)->read(pointers.data(), kFrames);
        if (!read || *read <= 0)
            return;
        for (int ch = 0; ch < channels; ++ch) {
            const auto& samples = buffers[size_t(ch)];
            // Strictly above kHeardFloor, the same test the live level watch uses.
            const bool loud = std::any_of(
                samples.begin(), samples.begin() + *read, [](float v) { return std::abs(v) > RecordingRecovery::kHeardFloor; });
            if (!loud)
                continue;
            if (split)
                (ch == 0 ? heard.microphone : heard.system) = true;
            else if (systemOnly)
                heard.system = true;
            else  // a layout this build cannot place: sound anywhere counts for both sides
                heard.microphone = heard.system = true;
        }
    }
}

}  // namespace

bool RecordingRecovery::flaggedSilent(const RecordingSidecar& sidecar)
{
    // The system side must be flagged, and the microphone side too when a microphone was named. A
    // recording without a microphone name needs only the system flag.
    return sidecar.systemSideSilent && (!sidecar.microphoneName || sidecar.micSideSilent);
}

RecordingSidecar RecordingRecovery::remeasureSilence(RecordingSidecar sidecar)
{
    // With nothing flagged there is nothing to measure and nothing to save.
    if (!sidecar.systemSideSilent && !sidecar.micSideSilent)
        return sidecar;
    if (!RecordingPaths::isWorkFolderName(sidecar.id) || isLink(sidecar.id))
        return sidecar;
    const QDir folder(RecordingPaths::workFolder(sidecar.id));
    Heard heard;
    for (const RecordingSidecar::Segment& segment : sidecar.segments) {
        if (heard.microphone && heard.system)
            break;
        // A segment name is one file of this folder; anything else is not read.
        if (segment.file.contains(QLatin1Char('/')) || segment.file.startsWith(QLatin1Char('.')))
            continue;
        // A segment's own channel layout wins over the recording's.
        listen(folder.filePath(segment.file), segment.channelLayout.value_or(sidecar.channelLayout), heard);
    }
    // Flags are only cleared, never set: a side not flagged stays heard whatever the audio shows.
    const bool systemSilent = sidecar.systemSideSilent && !heard.system;
    const bool micSilent = sidecar.micSideSilent && !heard.microphone;
    // Unchanged flags mean no log line and no write to recording.json.
    if (systemSilent == sidecar.systemSideSilent && micSilent == sidecar.micSideSilent)
        return sidecar;
    log(QStringLiteral("recovery: %1 was marked silent (system %2, microphone %3) but its audio holds sound; "
                       "marked heard")
            .arg(sidecar.id, sidecar.systemSideSilent ? QStringLiteral("silent") : QStringLiteral("heard"),
                sidecar.micSideSilent ? QStringLiteral("silent") : QStringLiteral("heard")));
    sidecar.systemSideSilent = systemSilent;
    sidecar.micSideSilent = micSilent;
    // Saved, so the next scan loads the corrected flags without reading the audio again.
    saveSidecar(sidecar);
    return sidecar;
}

const QSet<QString>& RecordingRecovery::unfinishedStatuses()
{
    // Statuses that make a folder an unfinished recording to offer. scan() deletes folders marked
    // sent or discarded and leaves any other status alone.
    static const QSet<QString> statuses{QString::fromLatin1(RecordingStatus::kRecording),
        QString::fromLatin1(RecordingStatus::kPaused), QString::fromLatin1(RecordingStatus::kStopped),
        QString::fromLatin1(RecordingStatus::kEncoded)};
    return statuses;
}

QList<RecordingSidecar> RecordingRecovery::scan(const std::optional<QString>& excluding)
{
    QList<RecordingSidecar> result;
    const QDir root(Paths::recordingsFolder());
    // A missing recordings folder gives an empty list, not an error.
    if (!root.exists())
        return result;
    // Hidden entries are left out. Links are listed (System brings dangling ones too) only to be
    // named in the log: one pointing outside would otherwise be offered, and emptied on Discard.
    const QFileInfoList entries = root.entryInfoList(QDir::Dirs | QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString id = entry.fileName();
        if (entry.isSymLink()) {
            log(QStringLiteral("recovery: %1 is a symbolic link; ignored").arg(id));
            continue;
        }
        // Plain files and the excluded recording are skipped without a log line.
        if (!entry.isDir() || (excluding && *excluding == id))
            continue;
        std::optional<RecordingSidecar> sidecar = loadSidecar(id);
        // When recording.json is missing or cannot be decoded, the sidecar is rebuilt from segment
        // files, and reconstructSidecar() saves it.
        if (!sidecar)
            sidecar = reconstructSidecar(id);
        if (!sidecar) {
            log(QStringLiteral("recovery: %1 has no readable recording.json and no audio; left alone").arg(id));
            continue;
        }
        if (unfinishedStatuses().contains(sidecar->status)) {
            // Flagged recordings are re-measured here, on the worker, so the offer already carries
            // what the audio shows.
            result.append(flaggedSilent(*sidecar) ? remeasureSilence(*sidecar) : *sidecar);
        } else if (sidecar->status == QLatin1String(RecordingStatus::kSent)
                   || sidecar->status == QLatin1String(RecordingStatus::kDiscarded)) {
            // Folders whose status says sent or discarded are deleted during the scan and never
            // offered.
            removeWorkFolder(id);
            log(QStringLiteral("recovery: removed leftover %1 folder (%2)").arg(id, sidecar->status));
        }
    }
    newestFirst(result);
    return result;
}

bool RecordingRecovery::isLink(const QString& id) { return QFileInfo(RecordingPaths::workFolder(id)).isSymLink(); }

std::optional<RecordingSidecar> RecordingRecovery::loadSidecar(const QString& id)
{
    if (!RecordingPaths::isWorkFolderName(id) || isLink(id))
        return std::nullopt;
    QFile file(RecordingSidecarStore::path(id));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    // Each date decoding is tried in turn and the first that succeeds is taken, so a
    // recording.json whose dates use any of the three forms loads.
    for (const auto dates : {RecordingSidecar::DateDecoding::Iso8601, RecordingSidecar::DateDecoding::Iso8601Fractional,
             RecordingSidecar::DateDecoding::ReferenceSeconds}) {
        auto decoded = RecordingSidecar::decode(bytes, dates);
        if (!decoded)
            continue;
        // The folder is the recording: a copied folder (a backup, a sync conflict) still holds the
        // original's id, and whatever is done to this recording must happen to this folder only.
        if (decoded->id != id) {
            log(QStringLiteral("recovery: %1 holds a recording.json with the id “%2”; taken as %1").arg(id, decoded->id));
            decoded->id = id;
        }
        return *decoded;
    }
    return std::nullopt;
}

std::optional<QDateTime> RecordingRecovery::startFromId(const QString& id)
{
    static const QRegularExpression stamp(QStringLiteral("^(\\d{2})(\\d{2})(\\d{2})-(\\d{2})(\\d{2})(\\d{2})"));
    // Only the first 13 characters are read, in the form YYMMDD-HHMMSS with the year taken as
    // 20YY. Fields out of range, such as month 13 or hour 25, give nullopt.
    const auto match = stamp.match(id.left(13));
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(2000 + match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return validTime(QDateTime(date, time, Qt::LocalTime));
}

std::optional<RecordingSidecar> RecordingRecovery::reconstructSidecar(const QString& id)
{
    if (!RecordingPaths::isWorkFolderName(id) || isLink(id))
        return std::nullopt;
    const QDir folder(RecordingPaths::workFolder(id));
    if (!folder.exists())
        return std::nullopt;
    QStringList names;
    // Hidden and system entries are listed too, but only names of the form segment-*.caf are kept.
    for (const QString& name : folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (name.startsWith(QLatin1String("segment-")) && name.endsWith(QLatin1String(".caf")))
            names.append(name);
    if (names.isEmpty())
        return std::nullopt;
    // By number: past segment-999 the names grow a digit, and segment-1000 follows segment-999.
    const auto number = [](const QString& name) {
        bool ok = false;
        const qlonglong n = QStringView(name).sliced(8, name.size() - 12).toLongLong(&ok);
        return ok ? n : std::numeric_limits<qlonglong>::max();
    };
    std::sort(names.begin(), names.end(),
        [&](const QString& a, const QString& b) { return std::pair(number(a), a) < std::pair(number(b), b); });

    RecordingSidecar sidecar;
    for (const QString& name : names) {
        const QFileInfo info(folder.filePath(name));
        const auto created = validTime(info.birthTime());
        const auto modified = validTime(info.lastModified());
        RecordingSidecar::Segment segment;
        segment.file = name;
        // The start is the creation time when the file system gives one, else the modification
        // time, else now in UTC. The end is the modification time, or the start.
        segment.startedAt = created.value_or(modified.value_or(QDateTime::currentDateTimeUtc()));
        segment.endedAt = modified.value_or(segment.startedAt);
        // 48000 Hz unless the file opens and reports a positive rate.
        segment.sampleRate = 48000;
        if (const auto reader = AudioFileReader::open(info.filePath()); reader && (*reader)->format().sampleRate > 0)
            segment.sampleRate = (*reader)->format().sampleRate;
        // The first segment starts the recording, and each later one counts as a resume.
        segment.reason = QString::fromLatin1(sidecar.segments.isEmpty() ? SegmentReason::kStart : SegmentReason::kResume);
        sidecar.segments.append(segment);
    }

    sidecar.id = id;
    // The id's timestamp wins over the first segment's file time. The list is not empty here,
    // because names was not.
    sidecar.startedAt = startFromId(id).value_or(sidecar.segments.first().startedAt);
    sidecar.endedAt = sidecar.segments.last().endedAt;
    sidecar.source = RecordingSource::allAudio();
    // A microphone is assumed, with the combined layout and neither side flagged silent, so a
    // rebuilt recording is never refused as silent and is offered as stopped.
    sidecar.microphoneName = QStringLiteral("unknown");
    sidecar.channelLayout = QString::fromLatin1(ChannelLayout::kMicrophoneSystem);
    sidecar.status = QString::fromLatin1(RecordingStatus::kStopped);
    sidecar.systemSideSilent = false;
    sidecar.micSideSilent = false;
    sidecar.reconstructed = true;

    // Saved at once, so later scans load it instead of rebuilding.
    saveSidecar(sidecar);
    log(QStringLiteral("recovery: %1 had no readable recording.json; rebuilt it from %2 segment(s)")
            .arg(id)
            .arg(sidecar.segments.size()));
    return sidecar;
}

RecordingSidecar RecordingRecovery::closeOpenEnds(RecordingSidecar sidecar)
{
    // The last segment file's modification time is taken as the end, when it can be read.
    std::optional<QDateTime> lastEnd;
    if (!sidecar.segments.isEmpty())
        lastEnd = validTime(
            QFileInfo(QDir(RecordingPaths::workFolder(sidecar.id)).filePath(sidecar.segments.last().file)).lastModified());
    // Only an open end is filled; an end already set is kept. Without a file time the segment gets
    // zero length, ending at its start.
    if (!sidecar.segments.isEmpty() && !sidecar.segments.last().endedAt)
        sidecar.segments.last().endedAt = lastEnd.value_or(sidecar.segments.last().startedAt);
    // The recording's end comes from the file time first, then the last segment's end, then its
    // own start when it has no segments.
    if (!sidecar.endedAt) {
        if (lastEnd)
            sidecar.endedAt = lastEnd;
        else if (!sidecar.segments.isEmpty())
            sidecar.endedAt = sidecar.segments.last().endedAt;
        else
            sidecar.endedAt = sidecar.startedAt;
    }
    return sidecar;
}

void RecordingRecovery::saveSidecar(const RecordingSidecar& sidecar) { RecordingSidecarStore::save(sidecar); }

void RecordingRecovery::removeEncodedParts(const QString& id)
{
    if (!RecordingPaths::isWorkFolderName(id) || isLink(id))
        return;
    const QDir folder(RecordingPaths::workFolder(id));
    // Deletes every .m4a file directly in the folder, hidden ones included. Segment files and
    // recording.json stay.
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (name.endsWith(QLatin1String(".m4a")))
            QFile::remove(folder.filePath(name));
}

bool RecordingRecovery::removeWorkFolder(const QString& id)
{
    if (!RecordingPaths::isWorkFolderName(id)) {
        log(QStringLiteral("not removing the work folder of “%1”: not a recording id").arg(id));
        return false;
    }
    if (isLink(id)) {
        log(QStringLiteral("not removing %1: it is a symbolic link").arg(id));
        return false;
    }
    // removeRecursively() unlinks the links it meets inside and does not descend into them.
    QDir folder(RecordingPaths::workFolder(id));
    // A folder that is already gone counts as removed.
    if (!folder.exists())
        return true;
    if (folder.removeRecursively())
        return true;
    // A partial removal leaves some files behind and returns false, so a later scan may find the
    // folder again.
    log(QStringLiteral("could not remove %1: %2").arg(folder.path(), QStringLiteral("some files could not be deleted")));
    return false;
}

int RecordingRecovery::destroyLeftoverAggregates(RecorderHAL& hal)
{
    int destroyed = 0;
    const QString prefix = QString::fromLatin1(kRecorderAggregateUidPrefix);
    // Every device whose UID begins with the recorder's aggregate prefix is destroyed. A failure
    // is logged and the rest are still tried, and the count of those destroyed is returned.
    for (const AudioObjectId device : hal.objectIds(RecorderHAL::kSystemObject, AudioProperty::Devices)) {
        const auto uid = hal.string(device, AudioProperty::DeviceUid);
        if (!uid || !uid->startsWith(prefix))
            continue;
        // Any non-zero status counts as failure, and that device is not counted.
        if (const HalStatus status = hal.destroyAggregateDevice(device); status != 0) {
            log(QStringLiteral("could not destroy leftover aggregate device %1 (OSStatus %2)")
                    .arg(*uid, QString::number(status)));
            continue;
        }
        ++destroyed;
        log(QStringLiteral("destroyed leftover aggregate device %1").arg(*uid));
    }
    return destroyed;
}

}  // namespace harkwell
