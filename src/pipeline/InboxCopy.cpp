#include "pipeline/InboxCopy.h"

#include "capture/CaptureCoordinator.h"
#include "foundation/HarkwellLog.h"
#include "pipeline/CaptureAdmission.h"
#include "pipeline/CaptureNotes.h"
#include "pipeline/VaultDisk.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/threads/ProgressDeadline.h"

#include <qcoro/qcorofuture.h>

namespace harkwell {

namespace {

void log(const QString& line) { HarkwellLog::log(QStringLiteral("[harkwell] capture pipeline: ") + line); }

}  // namespace

InboxCopy::InboxCopy(Services services) : m_services(std::move(services)) { }

QCoro::Task<std::optional<qint64>> InboxCopy::sizeWhileAnswering(FolderWatcher::NewCapture capture) const
{
    const QString sourcePath = capture.sourceUrl.toLocalFile();
    // The file lies in a watched folder, maybe on a mount that stops answering: its own work is
    // waited for only while the mount answers, and a file it holds waits for a later poll.
    FileSystem* files = m_services.files;
    auto sizing = ProgressDeadline::run<qint64>(
        m_services.fileDeadline,
        [sourcePath, files](const ProgressDeadline::Answered&) {
            const std::optional<FileStat> info = files->linkStat(sourcePath);
            return info ? info->size : qint64(0);
        },
        [files, sourcePath] { files->prepare(sourcePath); });
    const std::optional<qint64> sized = co_await sizing;
    if (!sized) {
        if (m_services.coordinator)
            m_services.coordinator->captureCutOff(capture.folderId);
        co_await m_services.admission->release(capture, QString::fromLatin1(CaptureAdmission::kFolderNotAnswering));
        co_return std::nullopt;
    }

    // Every step after this reads or writes the vault, each on a pool thread: one held by a disk that
    // does not answer would hold that thread, and the process at its end, until the disk answered. So
    // the vault is asked first, and while it does not answer the file waits for a later poll.
    auto asking = m_services.notes->disk().run(m_services.notes->vault(), [](const VaultDisk::Inbox&) {});
    if (!co_await asking) {
        co_await m_services.admission->release(capture, QString::fromLatin1(VaultDisk::kNotAnswering));
        co_return std::nullopt;
    }
    co_return sized;
}

QCoro::Task<std::optional<QString>> InboxCopy::copy(FolderWatcher::NewCapture capture, QString id, QString vault) const
{
    const QString sourcePath = capture.sourceUrl.toLocalFile();
    const std::optional<FileStat> settled = capture.settled;
    using Copied = std::expected<QString, InboxError>;
    auto copying = ProgressDeadline::run<Copied>(
        m_services.fileDeadline,
        [vault, sourcePath, id, settled, reads = m_services.reads](const ProgressDeadline::Answered& answered) -> Copied {
            // The vault was asked before the file's size was taken.
            return *VaultDisk::withinDeadline(vault, [&](const VaultDisk::Inbox& inbox) -> Copied {
                if (auto made = inbox->ensureDirectories(); !made)
                    return std::unexpected(made.error());
                return inbox->copyAudio(sourcePath, id, settled, answered, reads);
            });
        },
        [reads = m_services.reads, sourcePath] { reads.prepare(sourcePath); });
    const std::optional<Copied> copyAnswer = co_await copying;
    if (!copyAnswer || (!*copyAnswer && copyAnswer->error().kind == InboxError::Kind::SourceUnanswered)) {
        if (m_services.coordinator)
            m_services.coordinator->captureCutOff(capture.folderId);
        // A limit reached or a connection gone is said as such: the disk may answer well. (Named
        // before the co_await: g++ 12 destroys a conditional's temporary in one twice.)
        QString why = copyAnswer ? copyAnswer->error().unansweredReason : QString();
        if (why.isEmpty())
            why = QString::fromLatin1(CaptureAdmission::kFolderNotAnswering);
        co_await m_services.admission->release(capture, why);
        co_return std::nullopt;
    }
    const Copied& copied = *copyAnswer;
    if (!copied && copied.error().kind == InboxError::Kind::SourceChanged) {
        // Half a recording is worse than a later one: once it is at rest again a poll takes it whole.
        co_await m_services.admission->release(capture, QStringLiteral("it changed while it was copied"));
        co_return std::nullopt;
    }
    if (!copied && copied.error().kind == InboxError::Kind::SourceUnreadable) {
        // The file's own fault: it waits out a back-off before the watcher offers it again, and the
        // same failure is said once, not at every try.
        co_await m_services.admission->releaseUnreadable(capture, id, copied.error().text);
        co_return std::nullopt;
    }
    if (!copied) {
        log(QStringLiteral("copyAudio failed for %1: %2").arg(id, copied.error().text));
        if (m_services.vaultRefused)
            m_services.vaultRefused(copied.error().reason());
        co_await m_services.admission->release(capture, QStringLiteral("its audio could not be copied"));
        co_return std::nullopt;
    }
    co_return *copied;
}

}  // namespace harkwell
