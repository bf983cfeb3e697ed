/*
 * Hands a finished recording over to the vault. It encodes the segments into parts on the shared
 * thread pool, marks the sidecar encoded and submits the parts. It then checks on the vault's disk
 * that every part arrived before marking the recording sent and deleting the work folder. send is
 * a main-thread coroutine that awaits the heavy steps running elsewhere. Its result is either a
 * status line for the user or an error text, and on any error the work folder stays in place.
 */
#include "recording/RecordingHandOver.h"

#include "platform/threads/MainThread.h"

#include "foundation/Settings.h"
#include "platform/media/AudioFileReader.h"
#include "platform/paths/Paths.h"
#include "platform/threads/ThreadPool.h"
#include "recording/RecorderLog.h"
#include "recording/RecordingEncoder.h"
#include "recording/RecordingRecovery.h"

#include <QFileInfo>

#include <qcoro/qcorofuture.h>

#include <cmath>

namespace harkwell {

namespace {

constexpr char kNotInVault[] = "the audio did not arrive in the vault's _inbox/.audio";

std::optional<qint64> fileSize(const QString& path)
{
    const QFileInfo info(path);
    // nullopt when the path is not a regular file, so a missing part counts as having an unknown
    // size.
    return info.isFile() ? std::optional(info.size()) : std::nullopt;
}

// Length in seconds from the decoded frame count. It is 0 when the file cannot be opened or
// reports no positive rate, which also avoids dividing by zero.
double playingSeconds(const QString& path)
{
    const auto reader = AudioFileReader::open(path);
    if (!reader || (*reader)->format().sampleRate <= 0)
        return 0;
    return double((*reader)->lengthFrames()) / (*reader)->format().sampleRate;
}

// Log name of the upload outcome; NotPaired, and any value outside the listed enumerators, fall
// through to notPaired.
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

RecordingHandOver::RecordingHandOver(Settings& settings, VaultDisk vaultDisk, Submit submit)
    : m_settings(settings), m_vaultDisk(vaultDisk), m_submit(std::move(submit))
{
}

QCoro::Task<std::expected<QString, QString>> RecordingHandOver::send(RecordingSidecar sidecar)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const QString id = sidecar.id;
    const QString folder = RecordingPaths::workFolder(id);
    // Parts left from an earlier attempt are removed before encoding again.
    RecordingRecovery::removeEncodedParts(id);

    struct Encoded {
        QStringList parts;
        QList<std::optional<qint64>> sizes;
        double duration = 0;
    };
    // Process-wide: on the shared pool (hw.pool), named in main().
    QFuture<std::expected<Encoded, EncodeError>> encoding
        = ThreadPool::shared().run([folder, sidecar]() -> std::expected<Encoded, EncodeError> {
              // Runs off the main thread, and sizes and durations are measured right after
              // encoding, so the main thread never reads the parts. A part whose size cannot be
              // read gets nullopt, which later fails the vault match.
              auto parts = RecordingEncoder::encode(folder, sidecar);
              if (!parts)
                  return std::unexpected(parts.error());
              Encoded encoded{*parts, {}, 0};
              for (const QString& part : encoded.parts) {
                  encoded.sizes.append(fileSize(part));
                  encoded.duration += playingSeconds(part);
              }
              return encoded;
          });
    const auto made = co_await encoding;
    if (!made)
        co_return std::unexpected(made.error().text());
    const QStringList& parts = made->parts;
    // An empty part list is reported as the audio not reaching the vault.
    if (parts.isEmpty())
        co_return std::unexpected(QString::fromLatin1(kNotInVault));

    // The sidecar is saved as encoded before submitting, so it records that parts exist even if
    // submitting or the vault check fails afterwards.
    RecordingSidecar encoded = sidecar;
    encoded.status = QString::fromLatin1(RecordingStatus::kEncoded);
    RecordingRecovery::saveSidecar(encoded);

    QList<QUrl> urls;
    for (const QString& part : parts)
        urls.append(QUrl::fromLocalFile(part));
    const double duration = made->duration;

    auto submitting = m_submit(urls, encoded);
    const RecordingSubmitOutcome outcome = co_await submitting;
    // The vault may have stopped answering since its notes were written: the work folder stays
    // until the parts are seen there, and the window's thread never waits on that disk.
    QFuture<std::optional<bool>> looking = m_vaultDisk.run(Paths::expandTilde(m_settings.settings().vaultPath),
        [outcome, sizes = made->sizes](const VaultDisk::Inbox& inbox) { return vaultHasParts(inbox, outcome, sizes); });
    // nullopt means the vault disk gave no answer, and false means some part is not there; both
    // keep the work folder.
    const std::optional<bool> arrived = co_await looking;
    if (!arrived)
        co_return std::unexpected(QString::fromLatin1(VaultDisk::kNotAnswering));
    if (!*arrived)
        co_return std::unexpected(QString::fromLatin1(kNotInVault));

    // The sidecar is marked sent and the work folder removed only after every part has been
    // confirmed.
    encoded.status = QString::fromLatin1(RecordingStatus::kSent);
    RecordingRecovery::saveSidecar(encoded);
    RecordingRecovery::removeWorkFolder(id);

    // From one minute on, the duration is rounded to whole minutes: 90 s gives 2 min, since lround
    // rounds halves away from zero. Below a minute it shows whole seconds, so 59.6 s shows as 60
    // s.
    const QString durationText = duration >= 60 ? QStringLiteral("%1 min").arg(std::lround(duration / 60))
                                                : QStringLiteral("%1 s").arg(std::lround(duration));
    // The part count is shown only when there is more than one part.
    const QString partsText = parts.size() > 1 ? QStringLiteral(" in %1 parts").arg(parts.size()) : QString();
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

// Every encoded part must match, by position, a part id. Each needs a non-empty id, a note that
// exists as a file and an audio copy whose size can be read. For parts the outcome lists as
// reused, the size is not compared. For the rest, the copy's size must equal the encoded size
// exactly, and an unknown encoded size fails the match.
bool RecordingHandOver::vaultHasParts(
    const VaultDisk::Inbox& inbox, const RecordingSubmitOutcome& outcome, const QList<std::optional<qint64>>& sizes)
{
    // No parts, or a different number of ids than parts, never counts as arrived.
    if (sizes.isEmpty() || outcome.partIds.size() != sizes.size())
        return false;
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        const std::optional<QString>& partId = outcome.partIds[i];
        if (!partId || partId->isEmpty())
            return false;
        const auto note = inbox->notePath(*partId);
        const auto copy = inbox->audioCopyPath(*partId);
        if (!note || !copy || !QFileInfo(*note).isFile())
            return false;
        const auto copied = fileSize(*copy);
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
