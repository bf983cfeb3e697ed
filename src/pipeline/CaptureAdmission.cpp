#include "pipeline/CaptureAdmission.h"

#include "capture/CaptureStateStore.h"
#include "foundation/HarkwellLog.h"
#include "foundation/JobStatus.h"
#include "pipeline/CaptureNotes.h"
#include "pipeline/CapturePipeline.h"
#include "platform/clock/Clock.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/threads/ProgressDeadline.h"
#include "platform/threads/ThreadPool.h"

#include <QFileInfo>
#include <QUuid>

#include <qcoro/qcorofuture.h>

#include <algorithm>

namespace harkwell {

namespace {

void log(const QString& line) { HarkwellLog::log(QStringLiteral("[harkwell] capture pipeline: ") + line); }

// Blocking file work runs on a worker; awaiting the future resumes the task on its own thread.
// A plain function rather than a coroutine, so the work's captures never live in a coroutine frame
// whose parameters the compiler may destroy out of order.
// Process-wide: on the shared pool (hw.pool), named in main().
template <typename Work> auto offThread(Work work) { return ThreadPool::shared().run(std::move(work)); }

// Gives the name back to the watcher: its hold ends, and a name recorded by an older version is
// forgotten as well, so a later poll takes it again. A file taken again once it grew keeps the
// entry of its earlier capture: the later poll sees it grown again, and takes it in that one's place.
void releaseName(CaptureStateStore& ledger, const FolderWatcher::NewCapture& capture, const QString& name)
{
    ledger.release(name, capture.folderId);
    if (!capture.replaces && ledger.snapshot().seenByFolder.value(capture.folderId).contains(name))
        ledger.forget({name}, capture.folderId);
}

// Whether the capture under `id` is transcribed already (logged: the file is then skipped).
QCoro::Task<bool> hasTranscript(const CaptureNotes& notes, QString id)
{
    auto reading = notes.read(id);
    const std::optional<InboxFrontmatter> existing = co_await reading;
    if (!existing || existing->mirelonJobStatus != QLatin1String(JobStatus::kDone))
        co_return false;
    log(QStringLiteral("%1 already has its transcript; skipping").arg(id));
    co_return true;
}

// A file captured under another id than its own, and why.
void logMovedAside(const QString& canonical, const QString& fileName, const QString& id, bool canonicalIsRecording)
{
    log(canonicalIsRecording ? QStringLiteral("%1 is a recording's id; capturing %2 as %3").arg(canonical, fileName, id)
                             : QStringLiteral("%1 holds other audio; capturing %2 as %3").arg(canonical, fileName, id));
}

}  // namespace

CaptureAdmission::CaptureAdmission(Services services) : m_services(std::move(services)) { }

QCoro::Task<CaptureClaims::Claim> CaptureAdmission::admit(FolderWatcher::NewCapture capture)
{
    const QString sourcePath = capture.sourceUrl.toLocalFile();
    const CaptureClaims::Source source{
        capture.folderId + QLatin1Char('/') + QFileInfo(sourcePath).fileName(), sourcePath, capture.settled};
    CaptureClaims& claims = *m_services.claims;
    bool waitSaid = false;

    // The id is resolved and claimed in one go; when another file took the id in between, resolve
    // again from there. Files of one second share their canonical id: begun again from the start,
    // each of a hundred of them dropped at once would look at every id the others took, again for
    // every id lost to another, and a batch took many minutes.
    int from = 1;
    bool canonicalIsRecording = false;
    int attempt = 0;
    for (; attempt < 1000; ++attempt) {
        const Resolved resolved = co_await resolveId(capture, source, from);
        const QString& id = resolved.id;
        if (id.isEmpty())
            break;
        if (from == 1)
            canonicalIsRecording = resolved.canonicalIsRecording;
        from = std::max(resolved.place, 1);
        auto checking = hasTranscript(*m_services.notes, id);
        if (co_await checking) {
            co_await settle(capture, id);
            co_return CaptureClaims::Claim();
        }
        CaptureClaims::Claim claim = claims.claim(id, source);
        if (claim) {
            // Another file may have taken the id and finished with it since it was found free: what
            // stands there now is looked at again under the claim, where nobody else can change it.
            const Occupant now = co_await lookAt(id, sourcePath);
            if (now.unanswered) {
                claim.release();
                break;
            }
            if (!standsFree(now)) {
                claim.release();
                continue;
            }
            if (resolved.place != 1)
                logMovedAside(capture.canonicalId, QFileInfo(sourcePath).fileName(), id, canonicalIsRecording);
            co_return std::move(claim);
        }
        const Occupant there = co_await lookAt(id, sourcePath);
        const Contest contest = contestFor(there, source, capture.replaces.has_value());
        if (contest == Contest::Unanswered)
            break;
        if (contest == Contest::OwnTask || contest == Contest::Carried) {
            log(QStringLiteral("%1 is already being handled; skipping").arg(id));
            if (contest == Contest::Carried)
                co_await settle(capture, id);
            co_return CaptureClaims::Claim();
        }
        if (contest == Contest::CopyPending) {
            if (!std::exchange(waitSaid, true))
                log(QStringLiteral("%1 is already being handled; waiting for its audio copy").arg(id));
            co_await m_services.clock->sleep(kCopyRecheck);
        }
    }
    const QString why = attempt < 1000 ? QString::fromLatin1(kFolderNotAnswering) : QStringLiteral("no free capture id");
    co_await release(capture, why);
    co_return CaptureClaims::Claim();
}

bool CaptureAdmission::isOwn(const CaptureClaims::Source& claimant, const CaptureClaims::Source& source, bool replacing)
{
    if (claimant.key != source.key)
        return false;
    // The earlier take of a file that grew may still be carried under its own id: the whole file
    // is other audio to it, not the same capture queued again.
    return !(replacing && claimant.settled && source.settled && !claimant.settled->sameContentAs(*source.settled));
}

bool CaptureAdmission::standsFree(const Occupant& there)
{
    if (there.recording)
        return false;
    if (there.audioExists)
        return there.sameAudio;
    return !there.noteExists;
}

CaptureAdmission::Contest CaptureAdmission::contestFor(const Occupant& there, const CaptureClaims::Source& source, bool replacing)
{
    if (there.unanswered)
        return Contest::Unanswered;
    // The task that carries this file records it.
    if (there.claimant && isOwn(*there.claimant, source, replacing))
        return Contest::OwnTask;
    if (!there.claimed)
        return Contest::LetGo;
    // Its audio is this file's and the claimant (a new capture, a re-upload or a resumed poll)
    // carries it on.
    if (!there.claimant || there.sameAudio)
        return Contest::Carried;
    // The claimant's copy is still being made. Settled now, this file would be lost with a copy
    // that fails (its source renamed away in the middle, say); so it waits for the copy, then is
    // settled under the id, or takes the id itself if the claimant let go.
    if (there.claimantsTwin)
        return Contest::CopyPending;
    return Contest::Other;
}

QCoro::Task<CaptureAdmission::Occupant> CaptureAdmission::lookAt(QString id, QString sourcePath) const
{
    const QString vault = m_services.notes->vault();
    Occupant claim;
    claim.claimed = m_services.claims->isClaimed(id);
    claim.claimant = m_services.claims->claimedSource(id);
    FileSystem* files = m_services.files;
    const SourceReads reads = m_services.reads;
    auto reading = ProgressDeadline::run<Occupant>(
        m_services.fileDeadline,
        [vault, id, sourcePath, claim, files, reads](const ProgressDeadline::Answered& answered) {
            return *VaultDisk::withinDeadline(vault, [&](const VaultDisk::Inbox& inbox) {
                Occupant found = claim;
                const auto note = inbox->frontmatterOf(id);
                found.recording = note && CapturePipeline::isRecordingOrigin(note->sourceOrigin);
                const auto notePath = inbox->notePath(id);
                found.noteExists = notePath && QFileInfo::exists(*notePath);
                const auto audioPath = inbox->audioCopyPath(id);
                found.audioExists = audioPath && QFileInfo::exists(*audioPath);
                // A source whose disk gave no answer says nothing of its bytes.
                const auto same = [&](const QString& kept) {
                    const std::optional<bool> answer = reads.sameBytes(kept, sourcePath, answered);
                    found.unanswered = found.unanswered || !answer;
                    return answer.value_or(false);
                };
                found.sameAudio = found.audioExists && same(*audioPath);
                if (found.claimant && !found.audioExists && found.claimant->path != sourcePath) {
                    // Renamed (or linked) it is the claimant's own file; copied, it holds the same bytes.
                    const std::optional<CaptureClaims::Source>& claimant = found.claimant;
                    const std::optional<FileStat> mine = files->linkStat(sourcePath);
                    (void)answered();
                    found.claimantsTwin = (mine && claimant->settled && mine->sameFileAs(*claimant->settled)
                                              && mine->sameContentAs(*claimant->settled))
                                          || same(claimant->path);
                }
                return found;
            });
        },
        [reads, sourcePath] { reads.prepare(sourcePath); });
    const std::optional<Occupant> found = co_await reading;
    if (!found) {
        Occupant unknown = claim;
        unknown.unanswered = true;
        co_return unknown;
    }
    co_return *found;
}

QCoro::Task<CaptureAdmission::Resolved> CaptureAdmission::resolveId(
    FolderWatcher::NewCapture capture, CaptureClaims::Source source, int from)
{
    const bool replacing = capture.replaces.has_value();
    const QString canonical = capture.canonicalId;
    const QString sourcePath = capture.sourceUrl.toLocalFile();
    // An id fits when nothing stands there, or this same file does: the same file queued again keeps
    // its id. Another file is told apart by its source while it is being handled and by its bytes
    // after, never by its size: two recordings of one second may well have the same length. A
    // recording's note is never taken over, nor a note of other audio. A capture still on its way
    // to its copy counts as standing there.
    auto fits = [&](const Occupant& there) {
        if (there.recording)
            return false;
        // While claimed, another file is the same capture only with the claimant's bytes (a copy,
        // or the file renamed), whether its copy exists yet or not: it is then told "already being
        // handled", not given an id of its own.
        if (there.claimed && there.claimant)
            return isOwn(*there.claimant, source, replacing) || there.sameAudio || there.claimantsTwin;
        return standsFree(there);
    };

    Resolved resolved;
    if (from <= 1) {
        const Occupant first = co_await lookAt(canonical, sourcePath);
        if (first.unanswered)
            co_return resolved;
        if (fits(first)) {
            resolved.id = canonical;
            co_return resolved;
        }
        resolved.canonicalIsRecording = first.recording;
    }

    for (int n = std::max(from, 2); n <= 999; ++n) {
        const QString candidate = canonical + QLatin1Char('_') + QString::number(n);
        const Occupant there = co_await lookAt(candidate, sourcePath);
        if (there.unanswered) {
            resolved.id.clear();
            co_return resolved;
        }
        if (fits(there)) {
            resolved.id = candidate;
            resolved.place = n;
            co_return resolved;
        }
    }
    resolved.id = canonical + QLatin1Char('_') + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper();
    resolved.place = 0;
    HarkwellLog::log(QStringLiteral("[harkwell] capture: collision resolver hit 1000 attempts on %1, fallback=%2")
                         .arg(canonical, resolved.id));
    co_return resolved;
}

QCoro::Task<> CaptureAdmission::settle(FolderWatcher::NewCapture capture, QString id)
{
    CaptureStateStore* ledger = m_services.seenLedger;
    if (!ledger)
        co_return;
    const QString name = QFileInfo(capture.sourceUrl.toLocalFile()).fileName();
    const QDateTime now = m_services.clock->now();
    auto marking = offThread([ledger, name, id, capture, now] { ledger->markSeen(name, id, capture.folderId, now); });
    co_await marking;
}

QCoro::Task<> CaptureAdmission::keepAsTaken(FolderWatcher::NewCapture capture)
{
    CaptureStateStore* ledger = m_services.seenLedger;
    if (!ledger)
        co_return;
    const QString name = QFileInfo(capture.sourceUrl.toLocalFile()).fileName();
    const CaptureStateStore::Taken taken
        = capture.settled ? CaptureStateStore::Taken::of(*capture.settled) : CaptureStateStore::Taken{};
    auto keeping = offThread([ledger, name, capture, taken] { ledger->retake(name, capture.folderId, taken); });
    co_await keeping;
}

QCoro::Task<> CaptureAdmission::release(FolderWatcher::NewCapture capture, QString why)
{
    CaptureStateStore* ledger = m_services.seenLedger;
    if (!ledger)
        co_return;
    const QString name = QFileInfo(capture.sourceUrl.toLocalFile()).fileName();
    auto releasing = offThread([ledger, name, capture] { releaseName(*ledger, capture, name); });
    co_await releasing;
    log(QStringLiteral("%1 released in the seen ledger (%2); a later poll takes it again").arg(name, why));
}

QCoro::Task<> CaptureAdmission::releaseUnreadable(FolderWatcher::NewCapture capture, QString id, QString why)
{
    CaptureStateStore* ledger = m_services.seenLedger;
    const QString sourcePath = capture.sourceUrl.toLocalFile();
    const QString name = QFileInfo(sourcePath).fileName();
    const std::optional<FileStat> settled = capture.settled;
    FileSystem* files = m_services.files;
    auto releasing = offThread([ledger, name, sourcePath, settled, capture, files] {
        if (!ledger)
            return true;
        const std::optional<FileStat> seen = settled ? settled : files->linkStat(sourcePath);
        const bool isNew = ledger->oddFiles().found(capture.folderId, name, seen, QStringLiteral("cannot be copied"));
        releaseName(*ledger, capture, name);
        return isNew;
    });
    if (co_await releasing) {
        log(QStringLiteral("copyAudio failed for %1: %2").arg(id, why));
        log(QStringLiteral("%1 released in the seen ledger (its audio could not be copied); tried again later").arg(name));
    }
}

}  // namespace harkwell
