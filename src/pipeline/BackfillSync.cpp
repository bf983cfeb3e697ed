/*
 * Pulls the account's listed transcripts into the inbox on the main thread. run lists the sources,
 * has a disk job gather the external ids already on inbox notes, then fetches each remaining live
 * source in turn and reports BatchProgress as it goes. Each fetched source goes to writeNote,
 * which picks the note's time, then picks a free id and writes the note inside one disk job. A
 * failure on one source is logged and counted without stopping the loop; only a failed listing or
 * an unanswered inbox read ends the run early.
 */
#include "pipeline/BackfillSync.h"

#include "foundation/DurationSeconds.h"
#include "foundation/HarkwellLog.h"
#include "foundation/InboxWriter.h"
#include "foundation/JobStatus.h"
#include "foundation/RecordingTypes.h"
#include "platform/clock/Clock.h"
#include "platform/threads/MainThread.h"

#include <QDir>
#include <QFileInfo>

#include <qcoro/qcorofuture.h>

#include <cmath>
#include <limits>

namespace harkwell {

namespace {

void log(const QString& line) { HarkwellLog::log(QStringLiteral("[harkwell] BackfillSync: ") + line); }

// Seconds since 1970 that name a time a note can carry; 0, negative, absurd or non-finite values
// count as no time at all.
std::optional<QDateTime> usableTime(const std::optional<double>& seconds)
{
    constexpr double kLastSecondOfYear9999 = 253'402'300'799.0;
    // Missing values, NaN, infinities, zero, negatives and anything past the last second of year
    // 9999 all give no time.
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > kLastSecondOfYear9999)
        return std::nullopt;
    // Seconds are rounded to the nearest whole millisecond and read as UTC: 12.3456 gives 12346
    // ms.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(*seconds * 1000.0)), Qt::UTC);
}

// The base id, or the first of <base>_2, <base>_3 … that no note stands under.
QString freeNoteId(const QString& inboxFolder, const QString& base)
{
    auto taken
        = [&](const QString& id) { return QFileInfo::exists(inboxFolder + QLatin1Char('/') + id + QStringLiteral(".md")); };
    // Example: with X.md and X_2.md present, X_3 is returned; the search has no upper bound and
    // stops at the first name with no .md file.
    if (!taken(base))
        return base;
    for (int n = 2;; ++n) {
        const QString candidate = base + QLatin1Char('_') + QString::number(n);
        if (!taken(candidate))
            return candidate;
    }
}

}  // namespace

BackfillSync::BackfillSync(MirelonClient client, QString vault, VaultDisk disk, Clock& clock)
    : m_client(std::move(client)), m_vault(std::move(vault)), m_disk(disk), m_clock(&clock)
{
}

QSet<QString> BackfillSync::existingExternalIds(const VaultDisk::Inbox& inbox)
{
    QSet<QString> ids;
    const QFileInfoList entries
        = QDir(inbox->inboxFolder()).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    // Only .md entries count; a note whose frontmatter cannot be read, or whose external id is
    // missing or empty, adds nothing, so its source counts as not held.
    for (const QFileInfo& entry : entries) {
        if (entry.suffix() != QLatin1String("md"))
            continue;
        const auto note = inbox->readFrontmatter(entry.filePath());
        if (note && note->externalId && !note->externalId->isEmpty())
            ids.insert(*note->externalId);
    }
    return ids;
}

QCoro::Task<> BackfillSync::run(ProgressHandler progress)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    progress(Progress::gathering());
    auto listed = co_await m_client.listAllSources(false);
    if (!listed) {
        log(QStringLiteral("listAllSources failed: %1").arg(listed.error().plainDescription()));
        progress(Progress::gatheringFailed(listed.error()));
        co_return;
    }

    // Futures are named rather than awaited as temporaries: g++ 12 destroys a co_await
    // expression's temporaries twice.
    auto reading = m_disk.run(m_vault, [](const VaultDisk::Inbox& inbox) { return existingExternalIds(inbox); });
    const std::optional<QSet<QString>> found = co_await reading;
    if (!found) {
        // Without the keys the inbox holds, every transcript would be written again beside its note.
        log(QStringLiteral("the inbox could not be read: %1").arg(QString::fromLatin1(VaultDisk::kNotAnswering)));
        progress(Progress::gatheringFailed(
            ClientError::platform(QStringLiteral("The vault's disk does not answer; nothing was synced."))));
        co_return;
    }
    const QSet<QString> held = *found;
    QList<SourceMetadata> toFetch;
    // A source with no deleted flag counts as live; matching its cache_key against the held
    // external ids keeps a second note from being written beside an existing one.
    for (const SourceMetadata& source : *listed)
        if (!source.is_deleted.value_or(false) && !held.contains(source.cache_key))
            toFetch.append(source);

    // already_local is listed minus to-fetch, so deleted sources count there too: 10 listed, 2
    // deleted and 3 held gives already_local=5 and to_fetch=5, and the same figure is reported as
    // skipped.
    const int listedCount = int(listed->size());
    const int total = int(toFetch.size());
    log(QStringLiteral("total_remote=%1 already_local=%2 to_fetch=%3").arg(listedCount).arg(listedCount - total).arg(total));
    progress(Progress::working(0, total, std::nullopt));

    int synced = 0;
    int failed = 0;
    for (const SourceMetadata& source : toFetch) {
        // Checked only between sources, so a cancel made during a fetch or write takes effect once
        // that source is finished and counted.
        if (m_cancelled) {
            log(QStringLiteral("cancelled at %1/%2").arg(synced).arg(total));
            break;
        }
        progress(Progress::working(synced, total, source.llm_title));

        std::optional<QString> failure;
        auto detail = co_await m_client.source(source.cache_key);
        if (detail) {
            QCoro::Task<std::optional<QString>> writing = writeNote(*std::move(detail), source);
            failure = co_await writing;
        } else {
            failure = detail.error().plainDescription();
        }
        if (failure) {
            ++failed;
            log(QStringLiteral("failed cache_key=%1 err=%2").arg(source.cache_key, *failure));
        } else {
            ++synced;
        }
    }

    // done is the synced count, so failures leave it below total: 5 to fetch with 1 failure
    // reports 4 of 5.
    progress(Progress::working(synced, total, std::nullopt));
    progress(Progress::finished(synced, listedCount - total, failed));
}

QCoro::Task<std::optional<QString>> BackfillSync::writeNote(SourceDetail detail, SourceMetadata listed)
{
    // Uses created_at, else timestamp, else the clock's now, taking each only when usableTime
    // accepts it.
    const QDateTime created = usableTime(listed.created_at).value_or(usableTime(listed.timestamp).value_or(m_clock->now()));
    auto writing
        = m_disk.run(m_vault, [detail = std::move(detail), created](const VaultDisk::Inbox& inbox) -> std::optional<QString> {
              // The free id is picked inside the same disk job that writes the note, so the
              // existence check and the write happen in one place.
              InboxFrontmatter note = InboxWriter::stubNote(freeNoteId(inbox->inboxFolder(), recordingCanonicalId(created)),
                  created, QStringLiteral("voice_memo"), QStringLiteral("mirelon_backfill"));
              note.audioDurationSec = DurationSeconds::rounded(detail.result.duration);
              note.externalId = detail.cache_key;
              note.mirelonJobStatus = QString::fromLatin1(JobStatus::kDone);
              note.title = detail.result.llm_title;
              note.tags = {QStringLiteral("voice-memo"), QStringLiteral("harkwell-backfill")};

              const QString body = detail.result.text          ? *detail.result.text
                                   : detail.result.llm_summary ? *detail.result.llm_summary
                                                               : QString::fromLatin1(kNoContentBody);
              if (auto made = inbox->ensureDirectories(); !made)
                  return made.error().text;
              if (auto written = inbox->writeMarkdown(note, body); !written)
                  return written.error().text;
              return std::nullopt;
          });
    const std::optional<std::optional<QString>> failure = co_await writing;
    // An empty outer optional means the disk job gave no answer, which is reported as
    // kNotAnswering; otherwise the job's own result passes through.
    co_return failure ? *failure : std::optional<QString>(QString::fromLatin1(VaultDisk::kNotAnswering));
}

}  // namespace harkwell
