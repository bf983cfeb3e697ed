#include "pipeline/UnfinishedCaptures.h"

#include "foundation/HarkwellLog.h"
#include "foundation/InboxWriter.h"
#include "foundation/WrittenNotes.h"
#include "pipeline/CaptureClaims.h"
#include "pipeline/CaptureNotes.h"
#include "pipeline/CapturePipeline.h"
#include "pipeline/CaptureUploads.h"
#include "pipeline/NoteBodies.h"
#include "platform/clock/Clock.h"
#include "platform/threads/ProgressDeadline.h"

#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorofuture.h>

#include <utility>

namespace harkwell {

namespace {

void log(const QString& line) { HarkwellLog::log(QStringLiteral("[harkwell] capture pipeline: ") + line); }

bool wentToTheService(const InboxFrontmatter& note) { return !note.externalId.value_or(QString()).isEmpty(); }

void logKept(const QString& earlierId, const QString& fileName)
{
    log(QStringLiteral("%1 was made from %2 while it was unfinished and was sent already; it stays, and its note "
                       "names the whole one")
            .arg(earlierId, fileName));
}

}  // namespace

UnfinishedCaptures::UnfinishedCaptures(Services services) : m_services(std::move(services)) { }

QCoro::Task<UnfinishedCaptures::Change> UnfinishedCaptures::judge(QString earlierId, FolderWatcher::NewCapture capture)
{
    const QString vault = m_services.notes->vault();
    const QString sourcePath = capture.sourceUrl.toLocalFile();
    auto asking = m_services.notes->disk().run(vault, [](const VaultDisk::Inbox&) {});
    if (!co_await asking)
        co_return Change::VaultUnanswered;
    auto comparing = ProgressDeadline::run<Change>(
        m_services.fileDeadline,
        [vault, earlierId, sourcePath, reads = m_services.reads](const ProgressDeadline::Answered& answered) {
            return *VaultDisk::withinDeadline(vault, [&](const VaultDisk::Inbox& inbox) {
                const std::optional<InboxFrontmatter> note = inbox->frontmatterOf(earlierId);
                const QString copy = inbox->audioCopyPath(earlierId).value_or(QString());
                // A recording's note under the id is not this file's capture, whatever the ledger says;
                // and where the earlier copy is gone there is nothing to go on from.
                if ((note && CapturePipeline::isRecordingOrigin(note->sourceOrigin)) || copy.isEmpty() || !QFile::exists(copy))
                    return Change::Unknown;
                const std::optional<SourceComparison> comparison = reads.compare(copy, sourcePath, answered);
                if (!comparison)
                    return Change::FileUnanswered;
                switch (*comparison) {
                case SourceComparison::Same:
                    return Change::Same;
                case SourceComparison::Continues:
                    return Change::Continues;
                case SourceComparison::Other:
                    break;
                }
                return Change::Other;
            });
        },
        [reads = m_services.reads, sourcePath] { reads.prepare(sourcePath); });
    const std::optional<Change> change = co_await comparing;
    co_return change.value_or(Change::FileUnanswered);
}

QCoro::Task<UnfinishedCaptures::Earlier> UnfinishedCaptures::makeWay(QString earlierId, QString fileName)
{
    CaptureUploads& uploads = *m_services.uploads;
    bool waitSaid = false;
    for (;;) {
        if (CaptureClaims::Claim claim = m_services.claims->claim(earlierId)) {
            // Nobody else carries it now, and nobody starts to while the claim is held.
            uploads.allowAgain(earlierId);
            auto removing = removeUnsent(earlierId, fileName);
            co_return co_await removing;
        }
        if (uploads.withdraw(earlierId) == CaptureUploads::Withdrawal::Sent) {
            uploads.allowAgain(earlierId);
            logKept(earlierId, fileName);
            co_return Earlier::Kept;
        }
        // Its task may be past its upload (polling), or about to find an earlier one in the
        // service's list: the note knows once the key is there.
        auto reading = m_services.notes->read(earlierId);
        const std::optional<InboxFrontmatter> note = co_await reading;
        if (note && wentToTheService(*note)) {
            uploads.allowAgain(earlierId);
            logKept(earlierId, fileName);
            co_return Earlier::Kept;
        }
        if (!std::exchange(waitSaid, true))
            log(QStringLiteral("%1, made from %2 while it was unfinished, is still being handled; its upload is called "
                               "off, and the whole file waits for it to end")
                    .arg(earlierId, fileName));
        auto sleeping = m_services.clock->sleep(kClaimRecheck);
        co_await sleeping;
    }
}

QCoro::Task<UnfinishedCaptures::Earlier> UnfinishedCaptures::removeUnsent(QString earlierId, QString fileName)
{
    auto removing = m_services.notes->disk().run(m_services.notes->vault(), [earlierId, fileName](const VaultDisk::Inbox& inbox) {
        const std::optional<InboxFrontmatter> note = inbox->frontmatterOf(earlierId);
        // A recording's note under the id is not this file's capture, whatever the ledger says.
        if (note && CapturePipeline::isRecordingOrigin(note->sourceOrigin))
            return Earlier::Gone;
        if (note && wentToTheService(*note)) {
            logKept(earlierId, fileName);
            return Earlier::Kept;
        }
        // The user's words are never removed with harkwell's part of a note: a note is harkwell's
        // only while it holds the very bytes harkwell last wrote into it. One that cannot be read
        // is the user's too.
        const QString path = inbox->notePath(earlierId).value_or(QString());
        const bool noteThere = !path.isEmpty() && QFileInfo::exists(path);
        if (noteThere && !WrittenNotes::holdsWhatWasWritten(path)) {
            log(QStringLiteral("%1 was made from %2 while it was unfinished, and its note was written in since; it "
                               "stays, and its note names the whole one")
                    .arg(earlierId, fileName));
            return Earlier::Kept;
        }
        const QString audio = inbox->audioCopyPath(earlierId).value_or(QString());
        const bool audioThere = !audio.isEmpty() && QFile::exists(audio);
        if (!noteThere && audioThere) {
            // Renamed in the inbox, its note is the user's, and names the whole one; moved out
            // of it (never looked for through the vault), it may still name the copy, which
            // stays unless harkwell's own removal of the note was cut short.
            if (const std::optional<QString> renamed = inbox->renamedNoteOf(earlierId)) {
                log(QStringLiteral("%1 was made from %2 while it was unfinished, and its note was renamed %3 "
                                   "since; it stays, and its note names the whole one")
                        .arg(earlierId, fileName, *renamed));
                return Earlier::Kept;
            }
            if (!inbox->isAudioCopyGoing(earlierId)) {
                log(QStringLiteral("%1, made from %2 while it was unfinished, has no note in the inbox; its audio "
                                   "copy stays, since a note moved elsewhere may name it, and the whole file is "
                                   "taken alone")
                        .arg(earlierId, fileName));
                return Earlier::CopyKept;
            }
        }
        // The note first: a kill before the audio goes leaves at most a copy no note names, never
        // a note without its audio; a note whose removal fails keeps its copy, and stays to be
        // pointed at the whole capture. The copy is marked first, so the next look knows the
        // copy no note names as one harkwell was removing.
        if (noteThere && audioThere)
            inbox->markAudioCopyGoing(earlierId);
        if (noteThere && !QFile::remove(path)) {
            log(QStringLiteral("%1 could not be removed; it stays beside the whole one").arg(earlierId));
            return Earlier::Kept;
        }
        if (audioThere && !QFile::remove(audio))
            log(QStringLiteral("%1's audio copy could not be removed; no note names it").arg(earlierId));
        return noteThere || audioThere ? Earlier::Removed : Earlier::Gone;
    });
    const std::optional<Earlier> reached = co_await removing;
    const Earlier earlier = reached.value_or(Earlier::Unanswered);
    switch (earlier) {
    case Earlier::Removed:
        log(QStringLiteral("%1 was made from %2 while it was unfinished and was never sent; its note and audio are "
                           "removed, and the whole file takes its place")
                .arg(earlierId, fileName));
        break;
    case Earlier::Kept:
    case Earlier::CopyKept:
        break;  // said where it was decided
    case Earlier::Gone:
        log(QStringLiteral("%1, made from %2 while it was unfinished, is no longer in the inbox; the whole file is "
                           "taken alone")
                .arg(earlierId, fileName));
        break;
    case Earlier::Unanswered:
        break;
    }
    co_return earlier;
}

QCoro::Task<> UnfinishedCaptures::pointToWhole(QString earlierId, QString wholeId)
{
    // An upload of it still on its way writes its key into the note next: written in between, one
    // write would take the other's place, so the key is waited for while its task goes on.
    for (;;) {
        auto reading = m_services.notes->read(earlierId);
        const std::optional<InboxFrontmatter> note = co_await reading;
        if (!note || wentToTheService(*note) || !m_services.claims->isClaimed(earlierId))
            break;
        auto sleeping = m_services.clock->sleep(kClaimRecheck);
        co_await sleeping;
    }
    auto writing = m_services.notes->disk().run(
        m_services.notes->vault(), [earlierId, wholeId](const VaultDisk::Inbox& inbox) -> std::expected<void, InboxError> {
            const InboxWriter::NoteRewrite pointing = [&](const InboxFrontmatter& read, const QByteArray& body) {
                InboxFrontmatter note = read;
                note.partialOf = wholeId;
                return std::optional(InboxWriter::NoteChange{note, NoteBodies::withPartialNotice(note, body)});
            };
            const QString path = inbox->notePath(earlierId).value_or(QString());
            if (!path.isEmpty() && !QFileInfo::exists(path)) {
                if (const std::optional<QString> renamed = inbox->renamedNoteOf(earlierId))
                    return inbox->rewriteRenamedNote(*renamed, pointing);
            }
            return inbox->rewriteNote(earlierId, pointing);
        });
    const std::optional<std::expected<void, InboxError>> reached = co_await writing;
    const std::expected<void, InboxError> written
        = reached ? *reached : std::unexpected(InboxError{InboxError::Kind::File, QString::fromLatin1(VaultDisk::kNotAnswering)});
    if (written)
        log(QStringLiteral("%1's note says it was made from an unfinished file, and names %2").arg(earlierId, wholeId));
    else
        log(QStringLiteral("%1's note could not be pointed at %2, the capture of the whole file: %3")
                .arg(earlierId, wholeId, written.error().text));
}

}  // namespace harkwell
