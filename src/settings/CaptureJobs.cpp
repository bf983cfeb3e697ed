#include "settings/CaptureJobs.h"

#include "foundation/Settings.h"
#include "pipeline/CapturePipeline.h"
#include "platform/identity/Identity.h"
#include "platform/paths/Paths.h"
#include "platform/threads/ThreadPool.h"
#include "service/Keychain.h"
#include "service/MirelonClient.h"
#include "settings/ServiceAddress.h"
#include "settings/SettingsEditingCopy.h"
#include "settings/SettingsServices.h"

#include <QPointer>

namespace harkwell {

CaptureJobs::CaptureJobs(const SettingsServices& services, QObject* parent)
    : QObject(parent), m_services(services), m_answers(std::make_shared<AnswerGuard<CaptureJobs>>(this))
{
}

CaptureJobs::~CaptureJobs()
{
    m_answers->letGo();
    // A run still going holds its job; it must not report into a window that is gone.
    if (m_activeSync)
        m_activeSync->cancel();
    if (m_activeRetry)
        m_activeRetry->cancel();
}

QString CaptureJobs::savedVaultRoot() const { return Paths::expandTilde(m_services.settings->settings().vaultPath); }

bool CaptureJobs::syncEnabled(const SettingsEditingCopy& copy) const
{
    // A sync writes into the saved vault, so an edited path alone (never saved) is not enough.
    return copy.captureMirelon && m_services.keychain->isPaired() && !SettingsEditingCopy::trimBlanks(copy.vaultPath).isEmpty()
           && !m_services.settings->settings().vaultPath.trimmed().isEmpty() && !m_activeSync;
}

bool CaptureJobs::retryEnabled(const SettingsEditingCopy& copy) const
{
    return syncEnabled(copy) && m_retryPending != 0 && !m_activeRetry;
}

QUrl CaptureJobs::syncBaseUrl(const QString& edited, const std::optional<QString>& saved)
{
    if (const std::optional<QUrl> url = ServiceAddress::parse(SettingsEditingCopy::trimBlanks(edited)))
        return *url;
    if (saved) {
        if (const std::optional<QUrl> url = ServiceAddress::parse(saved->trimmed()))
            return *url;
    }
    return ServiceAddress::defaultBaseUrl();
}

void CaptureJobs::startSync(const SettingsEditingCopy& copy)
{
    if (!syncEnabled(copy))
        return;
    const QUrl baseUrl = syncBaseUrl(copy.mirelonBaseUrl, m_services.settings->settings().mirelonBaseUrl);
    MirelonClient client(baseUrl, *m_services.session, *m_services.uploads, *m_services.clock, *m_services.keychain);
    m_activeSync = std::make_shared<BackfillSync>(client, savedVaultRoot(), m_services.pipeline->vaultDisk(), *m_services.clock);
    m_syncProgress = BackfillSync::Progress::gathering();
    m_showSyncSheet = true;
    emit changed();
    runSync(QPointer<CaptureJobs>(this), m_activeSync);
}

QCoro::Task<> CaptureJobs::runSync(QPointer<CaptureJobs> self, std::shared_ptr<BackfillSync> job)
{
    BackfillSync::ProgressHandler report = [self, job](const BackfillSync::Progress& progress) {
        // A report of a sync the user has closed meanwhile belongs to no sheet.
        if (!self || self->m_activeSync != job)
            return;
        self->m_syncProgress = progress;
        emit self->changed();
    };
    co_await job->run(report);
}

void CaptureJobs::cancelSync()
{
    if (m_activeSync)
        m_activeSync->cancel();
}

void CaptureJobs::dismissSyncSheet()
{
    m_activeSync.reset();
    m_syncProgress.reset();
    m_showSyncSheet = false;
    emit changed();
}

void CaptureJobs::startRetry(const SettingsEditingCopy& copy)
{
    if (!retryEnabled(copy))
        return;
    m_activeRetry = std::make_shared<CaptureRetry>(*m_services.pipeline, *m_services.settings, *m_services.clock);
    emit changed();
    runRetry(QPointer<CaptureJobs>(this), m_activeRetry);
}

QCoro::Task<> CaptureJobs::runRetry(QPointer<CaptureJobs> self, std::shared_ptr<CaptureRetry> job)
{
    std::function<void(const CaptureRetry::Progress&)> report = [self, job](const CaptureRetry::Progress& progress) {
        if (!self)
            return;
        self->m_retryProgress = progress;
        if (progress.kind == CaptureRetry::Progress::Kind::Finished) {
            self->m_activeRetry.reset();
            // Counted again off this thread; the count of before the run stands until then.
            self->countPending();
        }
        emit self->changed();
    };
    co_await job->run(report);
}

void CaptureJobs::countPending()
{
    const QString vault = savedVaultRoot();
    const quint64 asked = ++m_countsAsked;
    if (vault.trimmed().isEmpty() || !m_services.pipeline) {
        m_retryPending = 0;
        emit changed();
        return;
    }
    // Every note of the inbox is read, which the window's thread never waits for; the answer finds
    // the window only while it lives. One to an earlier question, or to one asked before a retry
    // ended, is old news.
    const QDateTime watermark = CaptureRetry::retryWatermark(*m_services.clock);
    // Process-wide: on the shared pool (hw.pool), named in main().
    ThreadPool::shared().start([answers = m_answers, vault, watermark, asked, disk = m_services.pipeline->vaultDisk()] {
        // While the vault's disk does not answer the last count stands.
        const std::optional<int> counted = disk.reach(vault, [&](const VaultDisk::Inbox& inbox) {
            return static_cast<int>(CaptureRetry::ids(inbox, &CaptureRetry::isRetryable, watermark).size());
        });
        if (!counted)
            return;
        answers->post([asked, pending = *counted](CaptureJobs& jobs) {
            if (asked != jobs.m_countsAsked)
                return;
            jobs.m_retryPending = pending;
            emit jobs.changed();
        });
    });
}

QString CaptureJobs::retryButtonTitle(int pending)
{
    if (pending < 1)
        return QStringLiteral("Upload pending captures…");
    return QStringLiteral("Upload pending captures (%1)…").arg(pending);
}

QString CaptureJobs::retryLine(const std::optional<CaptureRetry::Progress>& progress)
{
    if (!progress)
        return {};
    using Kind = CaptureRetry::Progress::Kind;
    switch (progress->kind) {
    case Kind::Gathering:
        return QStringLiteral("Scanning _inbox…");
    case Kind::Working:
        return QStringLiteral("Uploading %1 of %2 — %3")
            .arg(progress->done + 1)
            .arg(progress->total)
            .arg(progress->current.value_or(QString()));
    case Kind::Finished:
        return QStringLiteral("Done. %1 uploaded, %2 skipped, %3 failed.")
            .arg(progress->succeeded)
            .arg(progress->skipped)
            .arg(progress->failed);
    case Kind::Failed:
        return progress->error ? progress->error->text() : QString();
    }
    return {};
}

}  // namespace harkwell
