#include "recording/RecordingHandOver.h"

#include "platform/threads/MainThread.h"

#include "foundation/Settings.h"
#include "platform/media/AudioFileReader.h"
#include "platform/paths/Paths.h"
#include "platform/threads/ThreadPool.h"
#include "recording/RecorderLog.h"
#include "recording/RecordingEncoder.h"
#include "recording/RecordingRecovery.h"

#include <QDir>
#include <QFileInfo>

#include <qcoro/qcorofuture.h>

#include <cmath>

namespace harkwell {

namespace {

constexpr char kNotInVault[] = "the audio did not arrive in the vault's _inbox/.audio";

std::optional<qint64> fileSize(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() ? std::optional(info.size()) : std::nullopt;
}

double playingSeconds(const QString& path)
{
    const auto reader = AudioFileReader::open(path);
    if (!reader || (*reader)->format().sampleRate <= 0)
        return 0;
    return double((*reader)->lengthFrames()) / (*reader)->format().sampleRate;
}

QString uploadName(RecordingSubmitOutcome::Upload upload)
{
    switch (upload) {
    case RecordingSubmitOutcome::Upload::Nothing:
        return QStringLiteral("nothing");
    case RecordingSubmitOutcome::Upload::Uploading:
        return QStringLiteral("uploading");
    case RecordingSubmitOutcome::Upload::UploadOff:
        return QStringLiteral("uploadOff");
    case RecordingSubmitOutcome::Upload::NotPaired:
        break;
    }
    return QStringLiteral("notPaired");
}

}  // namespace

RecordingHandOver::RecordingHandOver(Settings& settings, Submit submit) : m_settings(settings), m_submit(std::move(submit)) { }

QCoro::Task<std::expected<QString, QString>> RecordingHandOver::send(RecordingSidecar sidecar)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const QString id = sidecar.id;
    const QString folder = RecordingPaths::workFolder(id);
    RecordingRecovery::removeEncodedParts(id);

    // Process-wide: on the shared pool (hw.pool), named in main().
    QFuture<std::expected<QStringList, EncodeError>> encoding
        = ThreadPool::shared().run([folder, sidecar] { return RecordingEncoder::encode(folder, sidecar); });
    const auto parts = co_await encoding;
    if (!parts)
        co_return std::unexpected(parts.error().text());
    if (parts->isEmpty())
        co_return std::unexpected(QString::fromLatin1(kNotInVault));

    RecordingSidecar encoded = sidecar;
    encoded.status = QString::fromLatin1(RecordingStatus::kEncoded);
    RecordingRecovery::saveSidecar(encoded);

    QList<std::optional<qint64>> sizes;
    QList<QUrl> urls;
    double duration = 0;
    for (const QString& part : *parts) {
        sizes.append(fileSize(part));
        urls.append(QUrl::fromLocalFile(part));
        duration += playingSeconds(part);
    }

    auto submitting = m_submit(urls, encoded);
    const RecordingSubmitOutcome outcome = co_await submitting;
    if (!vaultHasParts(outcome, sizes))
        co_return std::unexpected(QString::fromLatin1(kNotInVault));

    encoded.status = QString::fromLatin1(RecordingStatus::kSent);
    RecordingRecovery::saveSidecar(encoded);
    RecordingRecovery::removeWorkFolder(id);

    const QString durationText = duration >= 60 ? QStringLiteral("%1 min").arg(std::lround(duration / 60))
                                                : QStringLiteral("%1 s").arg(std::lround(duration));
    const QString partsText = parts->size() > 1 ? QStringLiteral(" in %1 parts").arg(parts->size()) : QString();
    RecorderLog::write(
        QStringLiteral("handed over %1%2 (%3), upload %4").arg(id, partsText, durationText, uploadName(outcome.upload)));
    switch (outcome.upload) {
    case RecordingSubmitOutcome::Upload::Uploading:
        co_return QStringLiteral("Sent ") + id + partsText + QStringLiteral(" (") + durationText + QStringLiteral(")");
    case RecordingSubmitOutcome::Upload::UploadOff:
        co_return QStringLiteral("Saved ") + id + partsText + QStringLiteral(" to _inbox (") + durationText
            + QStringLiteral("); Mirelon upload is off");
    case RecordingSubmitOutcome::Upload::NotPaired:
    case RecordingSubmitOutcome::Upload::Nothing:
        break;
    }
    co_return QStringLiteral("Saved ") + id + partsText + QStringLiteral(" to _inbox (") + durationText
        + QStringLiteral("); connect Mirelon in Settings to transcribe it");
}

bool RecordingHandOver::vaultHasParts(const RecordingSubmitOutcome& outcome, const QList<std::optional<qint64>>& sizes) const
{
    if (sizes.isEmpty() || outcome.partIds.size() != sizes.size())
        return false;
    const QDir inbox(Paths::expandTilde(m_settings.settings().vaultPath) + QStringLiteral("/_inbox"));
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        const std::optional<QString>& partId = outcome.partIds[i];
        if (!partId || partId->isEmpty())
            return false;
        if (!QFileInfo(inbox.filePath(*partId + QStringLiteral(".md"))).isFile())
            return false;
        const auto copied = fileSize(inbox.filePath(QStringLiteral(".audio/") + *partId + QStringLiteral(".m4a")));
        if (!copied)
            return false;
        if (outcome.reused.contains(*partId))
            continue;
        if (!sizes[i] || *sizes[i] != *copied)
            return false;
    }
    return true;
}

}  // namespace harkwell
