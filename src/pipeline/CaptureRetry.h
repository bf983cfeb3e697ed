#pragma once
// Uploads again the inbox captures whose upload never happened or led to no transcript, one after
// the other with a pause between them, reporting its progress; and lists inbox captures by their
// job status for it and for the pipeline's resume. Notes created before the retry watermark (the
// first launch) are left alone, except recordings.

#include "foundation/InboxFrontmatter.h"
#include "pipeline/BatchProgress.h"
#include "pipeline/VaultDisk.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace harkwell {

class CapturePipeline;
class Clock;
class Settings;

class CaptureRetry final : public QObject {
    Q_OBJECT
public:
    using Progress = BatchProgress;
    using Predicate = std::function<bool(const InboxFrontmatter&)>;

    static constexpr char kWatermarkKey[] = "harkwell.captureRetry.watermark";
    static constexpr std::chrono::seconds kGapBetweenUploads{2};

    // The pipeline's uploadExisting does the uploads; the vault is read from the settings afresh.
    CaptureRetry(CapturePipeline& pipeline, Settings& settings, Clock& clock, QObject* parent = nullptr);

    // Fixed at its first read (the first launch) and never moved afterwards; after a damaged
    // defaults file, the date its text still holds, or else the earliest date.
    static QDateTime retryWatermark(Clock& clock);
    static bool isRetryable(const InboxFrontmatter& note);
    // Ids of the inbox notes the predicate accepts, created at or after the watermark (or made by
    // the recorder), whose audio copy exists; in ascending order. Blocking, for a worker.
    static QStringList ids(const VaultDisk::Inbox& inbox, const Predicate& accept, Clock& clock);
    // The same, against a watermark read already: for a worker that must not reach the clock.
    static QStringList ids(const VaultDisk::Inbox& inbox, const Predicate& accept, const QDateTime& watermark);
    // The ids a retry would upload now, listed on a worker; none while the vault's disk does not answer.
    QCoro::Task<std::optional<QStringList>> pendingIds() const;

    bool isRunning() const { return m_running; }
    // One retry pass. `onProgress` is called on this object's thread, in order, after each report.
    QCoro::Task<> run(std::function<void(const Progress&)> onProgress);
    // Ends the run after the upload under way; a pause in progress ends at once.
    void cancel();

signals:
    void cancelled();

private:
    static std::optional<QDateTime> watermarkIn(const QString& damagedFile);
    QString vaultRoot() const;
    QCoro::Task<> pause();

    CapturePipeline& m_pipeline;
    Settings& m_settings;
    Clock& m_clock;
    bool m_running = false;
    bool m_cancelled = false;
};

}  // namespace harkwell
