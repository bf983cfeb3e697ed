/*
 * Places a finished recording's parts in the vault inbox and starts their uploads. place runs
 * through VaultDisk::run and fills a Placement, which reuseEarlierPart also writes into. Each part
 * gets a start time from the summed durations of the parts before it. Each part is then either
 * matched to an earlier hand-over or copied under a free id with a stub note. After every placed
 * part the sidecar's submittedParts is saved, so a later attempt knows what went where. submit
 * then reads the Placement and starts uploads only when the inbox was ready, uploads are on and
 * the device is paired.
 */
#include "pipeline/RecordingSubmission.h"

#include "foundation/DateForms.h"
#include "foundation/DurationSeconds.h"
#include "foundation/HarkwellLog.h"
#include "foundation/JobStatus.h"
#include "foundation/RecordingSidecarStore.h"
#include "foundation/Settings.h"
#include "platform/media/AudioDurationProbe.h"
#include "platform/paths/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <qcoro/qcorofuture.h>

#include <cmath>
#include <limits>

namespace harkwell {

namespace {

void log(const QString& line) { HarkwellLog::log(QStringLiteral("[harkwell] recorder: ") + line); }

// recordingInVault applies this only when it is given a start, that is, on the base-id lookup. A
// stub created 1500 ms from the computed start matches; one 2500 ms away does not.
constexpr qint64 kSameStartToleranceMs = 2000;

// A path that cannot be formed counts as not standing there. isSymLink also catches a link whose
// target is gone, which exists() alone would miss because it follows the link.
bool standsThere(const std::expected<QString, InboxError>& path)
{
    if (!path)
        return false;
    const QFileInfo info(*path);
    return info.exists() || info.isSymLink();
}

// An id that another part of this recording holds is never taken for this one: a short part
// would otherwise find the stub of the part before it (both within 2 s) and its own audio
// would never reach the vault.
bool heldByAnotherPart(
    const QList<std::optional<QString>>& partIds, const QStringList& submitted, qsizetype index, const QString& id)
{
    // The check covers ids placed in this run (partIds) and ids the sidecar records for other
    // parts. value() yields an empty string past the end of submitted.
    for (qsizetype other = 0; other < partIds.size(); ++other)
        if (other != index && (partIds[other] == id || submitted.value(other) == id))
            return true;
    return false;
}

InboxFrontmatter recordingStub(const QString& id, const QDateTime& partStart, const std::optional<double>& duration,
    const QString& jobStatus, const QString& sourceText, const RecordingSidecar& sidecar)
{
    InboxFrontmatter stub
        = InboxWriter::stubNote(id, partStart, QStringLiteral("meeting_recording"), QStringLiteral("harkwell_recorder"));
    stub.audioDurationSec = DurationSeconds::rounded(duration);
    stub.mirelonJobStatus = jobStatus;
    stub.recorderSource = sourceText;
    // A recording made without a microphone is written as "off".
    stub.recorderMicrophone = sidecar.microphoneName.value_or(QStringLiteral("off"));
    stub.recorderChannelLayout = sidecar.channelLayout;
    stub.recorderLostSeconds = sidecar.lostSeconds;
    stub.tags = {QStringLiteral("meeting"), QStringLiteral("recording")};
    return stub;
}

// A stub that cannot be written takes its audio copy with it.
bool writeStub(const VaultDisk::Inbox& inbox, const InboxFrontmatter& stub)
{
    // When the directories or the note cannot be written, the audio copy that place made just
    // before is removed, so the inbox is not left holding audio without a note.
    auto written = inbox->ensureDirectories();
    if (written)
        written = inbox->writeMarkdown(stub, QString());
    if (!written) {
        log(QStringLiteral("writing the stub for %1 failed: %2").arg(stub.id, written.error().text));
        QFile::remove(*inbox->audioCopyPath(stub.id));
        return false;
    }
    return true;
}

}  // namespace

struct RecordingSubmission::Placement {
    // Stays false when the inbox directories cannot be made; submit then reports Upload::Nothing.
    bool inboxReady = false;
    // Holds one slot per part: the id the part is under, or nullopt when its copy or stub failed.
    QList<std::optional<QString>> partIds;
    // Ids taken over from an earlier hand-over instead of being copied again.
    QSet<QString> reused;
    QList<QPair<QString, QDateTime>> uploads;  // (id, start of its audio), in the order handled
};

RecordingSubmission::RecordingSubmission(Services services) : m_services(std::move(services)) { }

QString RecordingSubmission::recorderSourceText(const RecordingSource& source)
{
    return source.isApp() ? source.name : QStringLiteral("All audio");
}

QString RecordingSubmission::freeId(const VaultDisk::Inbox& inbox, const QString& base)
{
    auto isFree = [&](const QString& candidate) {
        return !standsThere(inbox->notePath(candidate)) && !standsThere(inbox->audioCopyPath(candidate));
    };
    // Example: if base "R" is taken, "R_2" is tried next, then "R_3", and so on up to "R_999".
    if (isFree(base))
        return base;
    for (int k = 2; k < 1000; ++k) {
        const QString candidate = base + QLatin1Char('_') + QString::number(k);
        if (isFree(candidate))
            return candidate;
    }
    const QString fallback = base + QLatin1Char('_') + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper();
    HarkwellLog::log(
        QStringLiteral("[harkwell] capture: collision resolver hit 1000 attempts on %1, fallback=%2").arg(base, fallback));
    return fallback;
}

std::optional<InboxFrontmatter> RecordingSubmission::recordingInVault(
    const VaultDisk::Inbox& inbox, const QString& id, const std::optional<QDateTime>& startedAt)
{
    const auto notePath = inbox->notePath(id);
    if (!notePath)
        return std::nullopt;
    auto stub = inbox->readFrontmatter(*notePath);
    if (!stub)
        return std::nullopt;
    // Stubs of either recorder origin count as an earlier hand-over.
    if (stub->sourceOrigin != QLatin1String("harkwell_recorder") && stub->sourceOrigin != QLatin1String("corvale_recorder"))
        return std::nullopt;
    // A stub without its audio file is not reused, so the part is copied afresh under a free id.
    if (!QFileInfo(*inbox->audioCopyPath(id)).isFile())
        return std::nullopt;
    if (startedAt && std::abs(startedAt->msecsTo(stub->created)) > kSameStartToleranceMs)
        return std::nullopt;
    return *std::move(stub);
}

RecordingSubmission::Placement RecordingSubmission::place(
    const QList<QUrl>& parts, RecordingSidecar sidecar, const VaultDisk::Inbox& inbox, bool uploadOn) const
{
    Placement placed;
    // Sizing partIds before the early return lets submit hand out one slot per part even when
    // nothing was placed.
    placed.partIds.fill(std::nullopt, parts.size());
    if (auto made = inbox->ensureDirectories(); !made) {
        log(QStringLiteral("cannot create the inbox for %1: %2").arg(sidecar.id, made.error().text));
        return placed;
    }
    placed.inboxReady = true;

    // submitted is padded to one entry per part, so submitted[i] and heldByAnotherPart can index
    // it by part.
    QStringList submitted = sidecar.submittedParts.value_or(QStringList());
    while (submitted.size() < parts.size())
        submitted.append(QString());
    const QString jobStatus = QString::fromLatin1(uploadOn ? JobStatus::kQueued : JobStatus::kSkipped);
    const QString sourceText = recorderSourceText(sidecar.source);

    double elapsed = 0.0;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString partPath = parts[i].toLocalFile();
        std::optional<double> duration = m_services.durations->duration(partPath);
        // A negative or non-finite duration is dropped. The stub then has no duration, and the
        // part adds nothing to later start times.
        if (duration && (!std::isfinite(*duration) || *duration < 0))
            duration.reset();
        // The start is taken before this part's duration is added. With durations 1800.4 s and
        // 1200 s, part 2 starts at startedAt + 1800400 ms and part 3 at + 3000400 ms.
        const QDateTime partStart = sidecar.startedAt.addMSecs(std::llround(elapsed * 1000.0));
        elapsed += duration.value_or(0.0);
        // Part 1 takes the sidecar's id, and part k takes "<id>_k".
        const QString baseId = i == 0 ? sidecar.id : sidecar.id + QLatin1Char('_') + QString::number(i + 1);
        if (reuseEarlierPart(inbox, i, baseId, partStart, sidecar, submitted, placed))
            continue;

        const QString id = freeId(inbox, baseId);
        if (auto copied = inbox->copyAudio(partPath, id); !copied) {
            log(QStringLiteral("copying %1 into the inbox as %2 failed: %3")
                    .arg(QFileInfo(partPath).fileName(), id, copied.error().text));
            // A failed copy leaves the part's slot and sidecar entry empty, so a later hand-over
            // tries it again.
            continue;
        }
        const InboxFrontmatter stub = recordingStub(id, partStart, duration, jobStatus, sourceText, sidecar);
        if (!writeStub(inbox, stub))
            continue;

        // The sidecar is saved after each part, so an attempt that ends midway still records the
        // parts already placed.
        submitted[i] = id;
        sidecar.submittedParts = submitted;
        RecordingSidecarStore::save(sidecar);
        log(QStringLiteral("%1 is in the inbox (%2, %3 s)")
                .arg(id, sourceText, QString::number(stub.audioDurationSec.value_or(-1))));
        placed.partIds[i] = id;
        // A new part is always queued for upload, with its computed start.
        placed.uploads.append({id, partStart});
    }
    return placed;
}

bool RecordingSubmission::reuseEarlierPart(const VaultDisk::Inbox& inbox, qsizetype index, const QString& baseId,
    const QDateTime& partStart, RecordingSidecar& sidecar, QStringList& submitted, Placement& placed)
{
    std::optional<InboxFrontmatter> earlier;
    QString earlierId;
    // The id the sidecar recorded is trusted without a start check, but only when no other part
    // holds it.
    if (!submitted[index].isEmpty() && !heldByAnotherPart(placed.partIds, submitted, index, submitted[index])) {
        earlier = recordingInVault(inbox, submitted[index], std::nullopt);
        earlierId = submitted[index];
    }
    // The base id needs a stub created within the tolerance of this part's start.
    if (!earlier && !heldByAnotherPart(placed.partIds, submitted, index, baseId)) {
        earlier = recordingInVault(inbox, baseId, partStart);
        earlierId = baseId;
    }
    if (!earlier)
        return false;

    placed.partIds[index] = earlierId;
    placed.reused.insert(earlierId);
    // A part whose status is done is not uploaded again. Any other status, skipped or failed among
    // them, is queued again with the stub's creation time as its start.
    if (earlier->mirelonJobStatus != QLatin1String(JobStatus::kDone))
        placed.uploads.append({earlierId, earlier->created});
    // The sidecar is rewritten only when the id found differs from the one it records.
    if (submitted[index] != earlierId) {
        submitted[index] = earlierId;
        sidecar.submittedParts = submitted;
        RecordingSidecarStore::save(sidecar);
    }
    log(QStringLiteral("part %1 of %2 is already in the inbox as %3 (%4)")
            .arg(index + 1)
            .arg(sidecar.id, earlierId, earlier->mirelonJobStatus.value_or(QStringLiteral("no status"))));
    return true;
}

QCoro::Task<RecordingSubmitOutcome> RecordingSubmission::submit(QList<QUrl> parts, RecordingSidecar sidecar) const
{
    const AppSettings settings = m_services.settings->settings();
    const QString vault = Paths::expandTilde(settings.vaultPath);
    const bool uploadOn = settings.captureMirelonEnabled.value_or(false);

    // The future is named rather than awaited as a temporary: g++ 12 destroys a co_await
    // expression's temporaries twice.
    auto placing = VaultDisk(*m_services.stuckMounts, *m_services.processes)
                       .run(vault, [this, parts, sidecar, uploadOn](
                                       const VaultDisk::Inbox& inbox) { return place(parts, sidecar, inbox, uploadOn); });
    // The result is empty when the vault's disk did not answer; no file work was then done.
    const std::optional<Placement> reached = co_await placing;
    if (!reached)
        log(QStringLiteral("%1 waits: %2").arg(sidecar.id, QString::fromLatin1(VaultDisk::kNotAnswering)));
    // A default Placement has inboxReady false, so this case ends as Upload::Nothing with every
    // slot empty.
    Placement placed = reached.value_or(Placement{});
    if (!reached)
        placed.partIds.fill(std::nullopt, parts.size());

    RecordingSubmitOutcome outcome;
    outcome.partIds = placed.partIds;
    outcome.reused = placed.reused;
    if (!placed.inboxReady) {
        outcome.upload = RecordingSubmitOutcome::Upload::Nothing;
    } else if (!uploadOn) {
        log(QStringLiteral("Mirelon upload disabled; %1 stays skipped in the vault").arg(sidecar.id));
        outcome.upload = RecordingSubmitOutcome::Upload::UploadOff;
    } else if (!m_services.isPaired()) {
        log(QStringLiteral("not paired with Mirelon; %1 waits in the vault (queued) until pairing").arg(sidecar.id));
        outcome.upload = RecordingSubmitOutcome::Upload::NotPaired;
    } else {
        const QString sourceText = recorderSourceText(sidecar.source);
        // Uploads start in the order place handled the parts, reused ones included. None of them
        // is awaited.
        for (const auto& [id, start] : placed.uploads) {
            const QMap<QString, QString> metadata{
                {QStringLiteral("harkwell_id"), id},
                {QStringLiteral("recorder_source"), sourceText},
                {QStringLiteral("microphone"), sidecar.microphoneName.value_or(QStringLiteral("off"))},
                {QStringLiteral("channel_layout"), sidecar.channelLayout},
                {QStringLiteral("meeting_started_at"), DateForms::internetDateTime(start)},
            };
            m_services.startUpload(
                id, QStringLiteral("meeting"), {QStringLiteral("meeting"), QStringLiteral("harkwell-mac")}, metadata);
        }
        outcome.upload = RecordingSubmitOutcome::Upload::Uploading;
    }
    co_return outcome;
}

}  // namespace harkwell
