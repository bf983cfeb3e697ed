#include "pipeline/TranscriptFetch.h"

#include "foundation/DurationSeconds.h"
#include "foundation/HarkwellLog.h"
#include "foundation/InboxWriter.h"
#include "foundation/JobStatus.h"
#include "pipeline/AfterTranscriptCommand.h"
#include "pipeline/CaptureEvent.h"
#include "pipeline/CaptureNotes.h"
#include "pipeline/NoteBodies.h"
#include "pipeline/VaultDisk.h"
#include "platform/clock/Clock.h"

#include <QFileInfo>
#include <QPointer>

#include <qcoro/qcorofuture.h>

#include <cerrno>

namespace harkwell {

namespace {

void log(const QString& line) { HarkwellLog::log(QStringLiteral("[harkwell] capture pipeline: ") + line); }

// A transcript's note, written on a pool thread.
struct TranscriptWritten {
    std::expected<void, InboxError> result;
    bool afterTranscriptTaken = false;
    bool notAnswering = false;  // the vault's disk did not answer: nothing was touched
};

TranscriptWritten writeTranscriptNote(const VaultDisk::Inbox& inbox, const QString& id, const QString& cacheKey,
    const SourceDetail& detail, const QDateTime& now, bool runsCommands)
{
    bool taken = false;
    // The fields the transcript sets; the rest, the user's changes among them, as read.
    const auto transcribed = [&](InboxFrontmatter note) {
        note.mirelonJobStatus = QString::fromLatin1(JobStatus::kDone);
        note.externalId = cacheKey;
        if (detail.result.llm_title && !note.title)
            note.title = detail.result.llm_title;
        if (const std::optional<int> seconds = DurationSeconds::truncated(detail.result.duration))
            note.audioDurationSec = seconds;
        taken = note.afterTranscriptAt.has_value();
        if (!taken) {
            // Due on the disk before the note says it was taken: a process ended in between
            // runs it at its next start.
            // Without the mark the command still runs now, but not at the next start if this process
            // ends first: said, so that a command that never ran can be told from one that failed.
            if (runsCommands)
                if (const auto marked = AfterTranscriptCommand::markDue(id); !marked)
                    log(QStringLiteral("%1: the after-transcript command could not be marked due (%2); it runs now, but "
                                       "not again should harkwell end before it does")
                            .arg(id, marked.error().text));
            note.afterTranscriptAt = now;
        }
        return note;
    };
    const QString transcript = detail.result.text.value_or(QString());
    auto written = inbox->rewriteNote(id, [&](const InboxFrontmatter& read, const QByteArray& body) {
        const InboxFrontmatter note = transcribed(read);
        // A note cut from an unfinished file keeps saying so above its transcript, and words the
        // user wrote in the note stay beside it.
        return std::optional(InboxWriter::NoteChange{note, NoteBodies::withTranscript(note, body, transcript)});
    });
    if (!written && written.error().systemError == ENOENT) {
        // The note went away while polling: write it again from a fresh record.
        InboxFrontmatter fresh;
        fresh.id = id;
        fresh.created = now;
        fresh.audioPath = InboxWriter::audioRelativePath(id);
        written = inbox->writeMarkdown(transcribed(fresh), transcript);
    }
    return TranscriptWritten{written, taken};
}

// Whether a failed write of the note can never succeed, however often it is tried.
bool neverWritable(const VaultDisk::Inbox& inbox, const QString& id, const InboxError& error)
{
    if (error.kind == InboxError::Kind::InvalidId)
        return true;
    const auto path = inbox->notePath(id);
    return path && QFileInfo(*path).isDir();
}

}  // namespace

TranscriptFetch::TranscriptFetch(Services services, QObject* parent) : QObject(parent), m_services(std::move(services)) { }

QCoro::Task<TranscriptFetch::Outcome> TranscriptFetch::fetchAndWrite(
    MirelonClient& client, QString id, QString cacheKey, QString* unusable)
{
    QPointer<TranscriptFetch> self(this);
    auto source = co_await client.source(cacheKey);
    if (!self)
        co_return Outcome::Refused;
    std::expected<void, InboxError> written;
    // Whether the note said the after-transcript step was already taken for it (in this run or an
    // earlier one): the command runs once for a capture, however often its transcript is written.
    bool afterTranscriptTaken = false;
    bool vaultAnswers = true;
    if (source) {
        const QDateTime now = m_services.clock->now();
        const SourceDetail detail = *source;
        const bool runsCommands = m_services.afterTranscript != nullptr;
        // Written at a later poll while the vault's disk does not answer.
        auto writing = m_services.notes->disk().run(
            m_services.notes->vault(), [id, cacheKey, detail, now, runsCommands](const VaultDisk::Inbox& inbox) {
                return writeTranscriptNote(inbox, id, cacheKey, detail, now, runsCommands);
            });
        const std::optional<TranscriptWritten> reached = co_await writing;
        const TranscriptWritten outcome
            = reached ? *reached
                      : TranscriptWritten{
                          std::unexpected(InboxError{InboxError::Kind::File, QString::fromLatin1(VaultDisk::kNotAnswering)}),
                          false, true};
        written = outcome.result;
        afterTranscriptTaken = outcome.afterTranscriptTaken;
        vaultAnswers = !outcome.notAnswering;
        if (!self)
            co_return Outcome::Refused;
    }

    if (source && !written && vaultAnswers) {
        // An id that names no file, or a folder standing where the note belongs, does not heal by
        // itself: fetching the transcript again every poll for six hours changes nothing.
        const InboxError error = written.error();
        auto judging = m_services.notes->disk().run(
            m_services.notes->vault(), [id, error](const VaultDisk::Inbox& inbox) { return neverWritable(inbox, id, error); });
        const std::optional<bool> judged = co_await judging;
        const bool never = judged.value_or(false);
        if (!self)
            co_return Outcome::Refused;
        if (never) {
            log(QStringLiteral("transcript for %1 can never be written (%2); giving up").arg(id, error.text));
            co_await m_services.notes->fail(id, JobStatus::kFailed);
            co_return Outcome::Refused;
        }
    }

    if (!source && source.error().kind == ClientError::Kind::PlanRequired) {
        log(QStringLiteral("retrieval refused for %1: %2").arg(id, source.error().text()));
        co_await m_services.notes->fail(id, JobStatus::kFailed);
        co_return Outcome::Refused;
    }
    if (!source || !written)
        co_return missed(id, source, written, unusable);

    transcriptWritten(id, source->result.word_count, afterTranscriptTaken);
    co_return Outcome::Written;
}

TranscriptFetch::Outcome TranscriptFetch::missed(const QString& id, const MirelonClient::Result<SourceDetail>& source,
    const std::expected<void, InboxError>& written, QString* unusable)
{
    const QString why = source ? written.error().text : source.error().plainDescription();
    log(QStringLiteral("fetch transcript failed for %1: %2").arg(id, why));
    if (!source && source.error().isUnusableAnswer()) {
        if (unusable)
            *unusable = source.error().text();
        return Outcome::Unusable;
    }
    return Outcome::TryAgain;
}

void TranscriptFetch::transcriptWritten(const QString& id, std::optional<int> words, bool afterTranscriptTaken)
{
    if (words)
        log(QStringLiteral("transcript written for %1 (%2 words)").arg(id, QString::number(*words)));
    else
        log(QStringLiteral("transcript written for %1").arg(id));
    m_services.notes->report(CaptureEvent::transcriptReady(id));
    if (afterTranscriptTaken)
        log(QStringLiteral("the after-transcript command was already run for %1; not run again").arg(id));
    else if (m_services.afterTranscript)
        m_services.afterTranscript->transcriptWritten(id);
}

}  // namespace harkwell
