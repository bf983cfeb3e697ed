/*
 * Uploads again the inbox captures whose job status JobStatus::isRetryable accepts, one after the
 * other through the pipeline's uploadExisting, with a pause of kGapBetweenUploads between uploads.
 * The list is built on the vault disk's worker through VaultDisk::run, so a disk that does not
 * answer yields no list instead of a blocked thread. A note must pass the predicate, be no older
 * than the retry watermark unless the recorder made it, and still have its audio copy. run() is
 * the only entry that uploads; cancel() sets a flag it checks before each capture and, through the
 * cancelled signal, cuts a pause short.
 */
#include "pipeline/CaptureRetry.h"

#include "foundation/DateForms.h"
#include "foundation/HarkwellLog.h"
#include "foundation/InboxWriter.h"
#include "foundation/JobStatus.h"
#include "foundation/Settings.h"
#include "pipeline/CapturePipeline.h"
#include "platform/clock/Clock.h"
#include "platform/defaults/Defaults.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <algorithm>

namespace harkwell {

namespace {

// Wakes a paused run either when its time is up or when the run is cancelled.
class PauseWaker : public QObject {
    Q_OBJECT
signals:
    void woken();
};

// The waker lives on the stack of pause(); if a cancel ends the pause first, the waker is gone
// when the sleep ends, the QPointer is null, and nothing is emitted.
QCoro::Task<> wakeAfter(Clock& clock, std::chrono::milliseconds duration, QPointer<PauseWaker> waker)
{
    co_await clock.sleep(duration);
    if (waker)
        emit waker->woken();
}

}  // namespace

CaptureRetry::CaptureRetry(CapturePipeline& pipeline, Settings& settings, Clock& clock, QObject* parent)
    : QObject(parent), m_pipeline(pipeline), m_settings(settings), m_clock(clock)
{
}

QDateTime CaptureRetry::retryWatermark(Clock& clock)
{
    Defaults defaults = Defaults::standard();
    const QString key = QString::fromLatin1(kWatermarkKey);
    if (const std::optional<QDateTime> stored = defaults.dateValue(key))
        return *stored;

    // A damaged defaults file (or the copy of one kept aside before the watermark was stored again)
    // says nothing about the first launch being now: "now" would keep every older capture from ever
    // being retried. The date is taken from the damaged text while it is still there; without it
    // no capture is kept out by its age.
    const bool keptNow = defaults.keepAsideIfDamaged();
    // The kept-aside copy is looked at even when nothing was kept aside just now, so a copy left
    // by an earlier launch is read too; keptNow only chooses the wording of the log line.
    if (QFileInfo::exists(defaults.keptAsidePath())) {
        const std::optional<QDateTime> recovered = watermarkIn(defaults.keptAsidePath());
        // Without a recovered date the epoch is used: every note's created date lies after it, so
        // age keeps no capture out.
        const QDateTime watermark = recovered.value_or(QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
        // Storing the date means every later read takes the stored value, and the damaged text is
        // read this one time only.
        defaults.setDate(key, watermark);
        const QString file = QFileInfo(defaults.filePath()).fileName();
        const QString kept = QFileInfo(defaults.keptAsidePath()).fileName();
        const QString what = keptNow ? QStringLiteral("%1 could not be read; kept it as %2").arg(file, kept)
                                     : QStringLiteral("%1 was damaged before and is kept as %2").arg(file, kept);
        HarkwellLog::log(recovered ? QStringLiteral("[harkwell] capture retry: %1; watermark %2 taken from it")
                                         .arg(what, DateForms::internetDateTime(watermark))
                                   : QStringLiteral("[harkwell] capture retry: %1; it holds no watermark, so captures "
                                                    "of any age are retried")
                                         .arg(what));
        return watermark;
    }

    // Only reached when nothing is stored and nothing is kept aside, which is taken as the first
    // launch.
    const QDateTime now = clock.now();
    defaults.setDate(key, now);
    HarkwellLog::log(QStringLiteral("[harkwell] capture retry: watermark set to %1 — captures older than this are never retried")
                         .arg(DateForms::internetDateTime(now)));
    return now;
}

std::optional<QDateTime> CaptureRetry::watermarkIn(const QString& damagedFile)
{
    QFile file(damagedFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The text need not parse as a whole: a truncated file still holds the pairs before its cut.
    static const QRegularExpression pair(
        QStringLiteral("\"%1\"\\s*:\\s*\"([^\"]*)\"").arg(QRegularExpression::escape(QString::fromLatin1(kWatermarkKey))));
    // Only the first match counts, and its text is taken as it stands, without JSON unescaping.
    const QRegularExpressionMatch match = pair.match(QString::fromUtf8(file.readAll()));
    if (!match.hasMatch())
        return std::nullopt;
    // A value that is not an ISO date with milliseconds counts as no watermark at all.
    const QDateTime date = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
    return date.isValid() ? std::optional(date) : std::nullopt;
}

bool CaptureRetry::isRetryable(const InboxFrontmatter& note)
{
    return JobStatus::isRetryable(note.mirelonJobStatus, note.externalId);
}

QStringList CaptureRetry::ids(const VaultDisk::Inbox& inbox, const Predicate& accept, Clock& clock)
{
    return ids(inbox, accept, retryWatermark(clock));
}

QStringList CaptureRetry::ids(const VaultDisk::Inbox& inbox, const Predicate& accept, const QDateTime& watermark)
{
    // Notes keep their time to the whole second, the watermark to the millisecond: a capture of the
    // watermark's own second counts as made after it.
    const QDateTime oldestKept = QDateTime::fromSecsSinceEpoch(watermark.toSecsSinceEpoch(), Qt::UTC);
    // For example, a watermark of 10:00:00.750 gives 10:00:00.000, so a note created at 10:00:00
    // is still listed.
    const QDir folder(inbox->inboxFolder());
    if (!folder.exists())
        return {};
    QStringList found;
    const QFileInfoList entries = folder.entryInfoList({QStringLiteral("*.md")}, QDir::Files, QDir::Name);
    for (const QFileInfo& entry : entries) {
        // The name filter is not case-sensitive, so a file ending in .MD also matches; only a
        // lowercase md suffix is read.
        if (entry.suffix() != QLatin1String("md"))
            continue;
        const auto note = inbox->readFrontmatter(entry.absoluteFilePath());
        if (!note || !accept(*note))
            continue;
        // Notes from the recorder are kept whatever their age.
        if (note->created < oldestKept && !CapturePipeline::isRecordingOrigin(note->sourceOrigin))
            continue;
        // A note whose audio copy is gone has nothing to send, so it is left out.
        const auto audio = inbox->audioCopyPath(note->id);
        if (!audio || !QFileInfo::exists(*audio))
            continue;
        found.append(note->id);
    }
    // Entries come sorted by file name, but the list is of ids, so it is sorted again.
    std::sort(found.begin(), found.end());
    return found;
}

QString CaptureRetry::vaultRoot() const { return Paths::expandTilde(m_settings.settings().vaultPath); }

QCoro::Task<std::optional<QStringList>> CaptureRetry::pendingIds() const
{
    // The watermark is read here, on the caller's thread, so the worker lambda never reaches the
    // clock or the defaults.
    const QDateTime watermark = retryWatermark(m_clock);
    auto listing = m_pipeline.vaultDisk().run(
        vaultRoot(), [watermark](const VaultDisk::Inbox& inbox) { return ids(inbox, &CaptureRetry::isRetryable, watermark); });
    const std::optional<QStringList> pending = co_await listing;
    co_return pending;
}

void CaptureRetry::cancel()
{
    // The flag stops the loop in run() before its next capture; the signal wakes a pause already
    // waiting.
    m_cancelled = true;
    emit cancelled();
}

QCoro::Task<> CaptureRetry::pause()
{
    if (m_cancelled)
        co_return;
    PauseWaker waker;
    connect(this, &CaptureRetry::cancelled, &waker, &PauseWaker::woken);
    // Not awaited: the sleep runs on its own, and whichever comes first, its wake or a cancel,
    // resumes the pause.
    wakeAfter(m_clock, kGapBetweenUploads, &waker);
    co_await qCoro(&waker, &PauseWaker::woken);
}

QCoro::Task<> CaptureRetry::run(std::function<void(const Progress&)> onProgress)
{
    // A second call while a run is under way returns at once, without a report.
    if (m_running)
        co_return;
    m_running = true;
    // Cleared at the start, so a cancel left from an earlier run does not end this one.
    m_cancelled = false;
    // Reports reach the caller one by one, in order, from this object's event loop.
    auto report = [this, onProgress](const Progress& progress) {
        // Queued, so onProgress never runs inside this coroutine and sees the reports in the order
        // they were made.
        QMetaObject::invokeMethod(
            this, [onProgress, progress] { onProgress(progress); }, Qt::QueuedConnection);
    };
    report(Progress::gathering());

    auto listing = pendingIds();
    const std::optional<QStringList> listed = co_await listing;
    // With no listing the loop runs zero times and the finished report carries three zeros.
    if (!listed)
        HarkwellLog::log(
            QStringLiteral("[harkwell] capture retry: nothing uploaded: %1").arg(QString::fromLatin1(VaultDisk::kNotAnswering)));
    const QStringList pending = listed.value_or(QStringList());
    int uploaded = 0;
    int skipped = 0;
    int failed = 0;
    for (qsizetype i = 0; i < pending.size(); ++i) {
        if (m_cancelled)
            break;
        const QString& id = pending.at(i);
        report(Progress::working(int(i), int(pending.size()), id));

        auto reading
            = m_pipeline.vaultDisk().run(vaultRoot(), [id](const VaultDisk::Inbox& inbox) { return inbox->frontmatterOf(id); });
        const std::optional<std::optional<InboxFrontmatter>> note = co_await reading;
        // The note is read again just before its upload: one whose status changed since the
        // listing is skipped. If the read gets no answer or no frontmatter, the upload is still
        // tried.
        if (note && *note && !isRetryable(**note)) {
            ++skipped;
            continue;
        }
        if (co_await m_pipeline.uploadExisting(id))
            ++uploaded;
        else
            ++failed;
        // No pause after the last capture, so the finished report is not held back.
        if (i + 1 < pending.size())
            co_await pause();
    }
    // A cancelled run reports finished too, with the counts reached so far.
    report(Progress::finished(uploaded, skipped, failed));
    m_running = false;
}

}  // namespace harkwell

#include "CaptureRetry.moc"
