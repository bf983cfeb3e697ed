#include "vault/SearchFileActions.h"

#include "foundation/HarkwellLog.h"
#include "foundation/Opening.h"
#include "foundation/Settings.h"
#include "platform/childprocess/ProcessRunner.h"
#include "platform/filemanager/FileManager.h"
#include "platform/files/FileNames.h"
#include "platform/mail/MailComposer.h"
#include "platform/notifications/Notifications.h"
#include "platform/paths/Paths.h"
#include "platform/syslog/SystemLog.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/ThreadPool.h"
#include "vault/PdfExport.h"
#include "vault/RemoteCopy.h"
#include "vault/SearchIndex.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <qcoro/qcorofuture.h>

namespace harkwell {

namespace {

// What became of a file sent to the trash; a refusal with the file manager's reason.
struct TrashOutcome {
    enum class Kind { Trashed, Refused, NotAnswering };
    Kind kind = Kind::Trashed;
    QString reason;
};

// Blocking. Whether the disk of the file at `path` answers a child process within `wait`, whether
// or not the file is there: a thread of this process that touched a frozen mount itself would be
// held in the kernel until the mount answered, and the process could not end before it. Only a
// disk that has just answered is worked on in this process.
bool diskAnswers(const QByteArray& path, std::chrono::milliseconds wait, ProcessRunner& runner)
{
    const auto looked = runner.run(QList<QByteArray>{"test", "-e", path}, wait, {});
    return !looked || looked->ending != ProcessRun::Ending::KilledAtLimit;
}

// Blocking, on a thread of the remote copies' pool.
TrashOutcome trash(FileManager& fileManager, const QUrl& url, std::chrono::milliseconds wait, ProcessRunner& runner)
{
    if (!diskAnswers(FileNames::nativePath(url), wait, runner))
        return {TrashOutcome::Kind::NotAnswering, {}};
    if (const auto moved = fileManager.moveToTrash(url); !moved)
        return {TrashOutcome::Kind::Refused, moved.error().text};
    return {};
}

// Blocking, on a thread of the remote copies' pool. A remote file's copy goes once the script is done.
std::expected<QByteArray, QString> convert(
    const PdfExport::Job& job, bool remote, const QString& notAnswering, ProcessRunner& runner)
{
    // The script would wait on the file's disk for as long as it gives a script.
    if (!remote && !diskAnswers(job.input, SearchFileActions::kDiskWait, runner))
        return std::unexpected(notAnswering);
    auto made = PdfExport::run(job, runner);
    if (remote)
        RemoteCopy::removeCopy(job.input);
    return made;
}

// The PDF made at `made` from `source`'s note, as the list shows it until the next scan.
FileEntry pdfEntry(const QByteArray& made, const FileEntry& source, const QString& outputFolder)
{
    const QUrl pdfUrl = FileNames::fileUrl(made);
    const QFileInfo pdf(pdfUrl.toLocalFile());
    FileEntry result;
    result.id = QUuid::createUuid();
    result.setFilename(FileNames::display(made.mid(made.lastIndexOf('/') + 1)));
    result.setRelativePath(FileNames::display(made));
    result.setParentFolder(QFileInfo(outputFolder).fileName());
    result.creationDate = QDateTime::currentDateTime();
    result.modificationDate = result.creationDate;
    result.size = pdf.exists() ? pdf.size() : 0;
    result.setFullPath(pdfUrl);
    result.source = FileEntry::Source::Workspace;
    result.setFilenameDate(source.filenameDate());
    result.setDomain(source.domain());
    result.setFileType(source.fileType());
    return result;
}

}  // namespace

SearchFileActions::SearchFileActions(SearchIndex& index, Settings& settings, Services services, QObject* parent)
    : QObject(parent), m_index(index), m_settings(settings), m_copies(*services.copies), m_fileManager(services.fileManager),
      m_mail(services.mail), m_runner(services.runner), m_python3(std::move(services.python3)),
      m_notifications(*services.notifications), m_opening(*services.opening)
{
}

void SearchFileActions::openFile(const FileEntry& entry, std::function<void()> opened)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!RemoteCopy::isOnSSHFS(entry, m_settings.settings().remotesPath)) {
        openLocalLater(entry, std::move(opened));
        return;
    }
    openLater(entry, std::move(opened));
}

std::function<void(const std::optional<QString>&)> SearchFileActions::openAnswer(
    const QPointer<SearchIndex>& index, const FileEntry& entry, std::function<void()> opened)
{
    // The opening has logged a failure already.
    return [index, name = entry.filename(), opened = std::move(opened)](const std::optional<QString>& failure) {
        if (!failure) {
            if (opened)
                opened();
            return;
        }
        if (index)
            index->setNotice(QStringLiteral("“%1” couldn’t be opened. %2").arg(name, *failure));
    };
}

QCoro::Task<> SearchFileActions::openLocalLater(FileEntry entry, std::function<void()> opened)
{
    // A notice says what a frozen disk held up as well, for a panel closed meanwhile; the opening
    // itself would only leave a line in the log.
    Notifications& notifications = m_notifications;
    const Opening& opening = m_opening;
    const QPointer<SearchIndex> index(&m_index);
    QFuture<bool> looking = m_copies.run(
        [path = FileNames::nativePath(entry.fullPath()), runner = &m_runner] { return diskAnswers(path, kDiskWait, *runner); });
    const bool answers = co_await looking;
    if (!answers) {
        const QString said = QString::fromUtf8(kOpenNotAnswering).arg(entry.filename());
        notifyCopyFailure(notifications, QStringLiteral("Open"), said);
        if (index)
            index->setNotice(said);
        co_return;
    }
    opening.openWithoutWaiting(entry.fullPath(), openAnswer(index, entry, std::move(opened)));
}

QCoro::Task<> SearchFileActions::openLater(FileEntry entry, std::function<void()> opened)
{
    // A slow mount holds up the copy, never the panel.
    QFuture<std::expected<QByteArray, QString>> copying
        = m_copies.run([entry, runner = &m_runner] { return RemoteCopy::copyToTemp(entry, *runner); });
    const QPointer<SearchFileActions> self(this);
    const auto copy = co_await copying;
    if (!self)
        co_return;
    if (!copy) {
        notifyCopyFailure(m_notifications, QStringLiteral("Open"), copy.error());
        m_index.setNotice(copy.error());
        co_return;
    }
    m_opening.openWithoutWaiting(FileNames::fileUrl(*copy), openAnswer(&m_index, entry, std::move(opened)));
}

void SearchFileActions::revealSelected(std::function<void()> shown)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Asks the file manager over the bus and returns: nothing here looks at the file.
    const auto selected = m_index.selectedFile();
    if (!selected)
        return;
    m_fileManager.reveal(selected->fullPath(), [index = QPointer<SearchIndex>(&m_index), name = selected->filename(),
                                                   shown = std::move(shown)](const std::optional<FileManagerError>& failure) {
        if (!failure) {
            if (shown)
                shown();
            return;
        }
        const QString said = QStringLiteral("“%1” couldn’t be shown. %2").arg(name, failure->text);
        HarkwellLog::log(QStringLiteral("[harkwell] reveal failed -- %1").arg(said));
        if (index)
            index->setNotice(said);
    });
}

void SearchFileActions::deleteSelected()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (const auto selected = m_index.selectedFile())
        trashLater(*selected);
}

QCoro::Task<> SearchFileActions::trashLater(FileEntry entry)
{
    const QPointer<SearchFileActions> self(this);
    const QPointer<SearchIndex> index(&m_index);
    FileManager* fileManager = &m_fileManager;
    QFuture<TrashOutcome> trashing = m_copies.run(
        [fileManager, url = entry.fullPath(), runner = &m_runner] { return trash(*fileManager, url, kDiskWait, *runner); });
    const TrashOutcome outcome = co_await trashing;
    if (outcome.kind == TrashOutcome::Kind::Refused)
        HarkwellLog::log(QStringLiteral("[harkwell] trash failed -- %1").arg(outcome.reason));
    if (!self || !index)
        co_return;
    switch (outcome.kind) {
    case TrashOutcome::Kind::Trashed:
        index->removeFromCurrentList(entry);
        break;
    case TrashOutcome::Kind::NotAnswering:
        index->setNotice(QString::fromUtf8(kTrashNotAnswering).arg(entry.filename()));
        break;
    case TrashOutcome::Kind::Refused:
        // File and lists stay as they were; the panel says why, in the file manager's words.
        index->setNotice(outcome.reason);
        break;
    }
}

void SearchFileActions::mailSelected(std::function<void()> taken)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const auto selected = m_index.selectedFile();
    if (!selected)
        return;
    if (!RemoteCopy::isOnSSHFS(*selected, m_settings.settings().remotesPath)) {
        compose(selected->fullPath().toLocalFile(), std::move(taken));
        return;
    }
    mailLater(*selected, std::move(taken));
}

void SearchFileActions::compose(const QString& attachment, std::function<void()> taken)
{
    const QPointer<SearchFileActions> self(this);
    const QPointer<SearchIndex> index(&m_index);
    m_mail.compose({attachment}, std::nullopt, [self, index, taken = std::move(taken)](const std::optional<MailError>& failure) {
        if (!failure) {
            if (self && taken)
                taken();
            return;
        }
        const QString said = QStringLiteral("No message was written: %1.").arg(failure->text);
        HarkwellLog::log(QStringLiteral("[harkwell] mail failed -- %1").arg(said));
        if (index)
            index->setNotice(said);
    });
}

QCoro::Task<> SearchFileActions::mailLater(FileEntry entry, std::function<void()> taken)
{
    const QPointer<SearchFileActions> self(this);
    QFuture<std::expected<QByteArray, QString>> copying
        = m_copies.run([entry, runner = &m_runner] { return RemoteCopy::copyToTemp(entry, *runner); });
    const auto copy = co_await copying;
    if (!self)
        co_return;
    if (!copy) {
        notifyCopyFailure(m_notifications, QStringLiteral("Mail"), copy.error());
        co_return;
    }
    compose(QFile::decodeName(*copy), std::move(taken));
}

void SearchFileActions::pdfSelected()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const auto selected = m_index.selectedFile();
    if (!selected || !selected->fullPath().path().endsWith(QLatin1String(".md")))
        return;
    makePdf(*selected);
}

QCoro::Task<> SearchFileActions::makePdf(FileEntry entry)
{
    const QPointer<SearchFileActions> self(this);
    const QPointer<SearchIndex> index(&m_index);
    Notifications& notifications = m_notifications;
    ThreadPool& copies = m_copies;        // outlives the actions, which may be gone after the copy
    ProcessRunner& processes = m_runner;  // the same
    const AppSettings settings = m_settings.settings();
    const bool remote = RemoteCopy::isOnSSHFS(entry, settings.remotesPath);
    const std::optional<QString> python3 = m_python3();
    if (!python3) {
        tellPdfFailure(index, notifications, QString::fromLatin1(kPythonMissing), entry);
        co_return;
    }

    PdfExport::Job job;
    job.python3 = *python3;
    job.script = PdfExport::scriptPath();
    job.outputFolder = QDir(Paths::expandTilde(settings.vaultPath)).filePath(QStringLiteral("_outbox"));
    job.input = FileNames::nativePath(entry.fullPath());
    if (remote) {
        // The script runs on a copy of this very file or not at all.
        QFuture<std::expected<QByteArray, QString>> copying
            = copies.run([entry, runner = &processes] { return RemoteCopy::copyToTemp(entry, *runner); });
        const auto copy = co_await copying;
        if (!copy) {
            tellPdfFailure(index, notifications, copy.error(), entry);
            co_return;
        }
        job.input = *copy;
    }
    job.workingFolder = job.input.left(job.input.lastIndexOf('/'));

    // Not the shared workers: the application waits for those when it quits.
    const QString notAnswering = QString::fromUtf8(kPdfNotAnswering).arg(entry.filename());
    QFuture<std::expected<QByteArray, QString>> converting
        = copies.run([job, remote, notAnswering, runner = &processes] { return convert(job, remote, notAnswering, *runner); });
    const std::expected<QByteArray, QString> made = co_await converting;
    if (!made) {
        tellPdfFailure(index, notifications, made.error(), entry);
        co_return;
    }
    if (!self || !index)
        co_return;
    index->insertAtTop(pdfEntry(*made, entry, job.outputFolder));
}

void SearchFileActions::notifyCopyFailure(Notifications& notifications, const QString& action, const QString& message)
{
    HarkwellLog::log(QStringLiteral("[harkwell] %1 failed -- %2").arg(action.toLower(), message));
    NotificationRequest request;
    request.identifier = QStringLiteral("copy-fail-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // The desktop names the application beside every notice: the title need not.
    request.title = QStringLiteral("%1 failed").arg(action);
    request.body = message;
    request.sound = false;
    notifications.add(request);
}

void SearchFileActions::tellPdfFailure(
    const QPointer<SearchIndex>& index, Notifications& notifications, const QString& message, const FileEntry& note)
{
    // The panel the PDF was asked in says why, with the command that mends a missing converter;
    // the notice stays for a panel closed meanwhile.
    if (index)
        index->setNotice(message);
    notifyPdfFailure(notifications, message, note);
}

void SearchFileActions::notifyPdfFailure(Notifications& notifications, const QString& message, const FileEntry& note)
{
    SystemLog::write(QStringLiteral("[harkwell] %1").arg(message));
    NotificationRequest request;
    request.identifier = QStringLiteral("pdf-fail-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    request.title = QStringLiteral("PDF failed");
    request.body = message;
    request.payload = {{QStringLiteral("filePath"), note.fullPath().toLocalFile()}};
    request.sound = false;
    notifications.add(request);
}

}  // namespace harkwell
