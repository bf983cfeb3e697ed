#pragma once
// What the search panel does with a file: open it, show it in the file manager, move it to the
// trash, attach it to a new e-mail, or turn a markdown file into a PDF in the vault's "_outbox".
// Files on a remote mount are copied to a private temporary folder first (not for showing or
// trashing); a copy that fails stops its action with a notice saying why. No file is touched on
// the main thread, wherever it lies: any folder may hold a mount that hangs. A file goes to the
// trash only once its disk has answered a child process in time, else the panel says so. A PDF
// that cannot be made says why in the panel (a missing converter with the command that installs
// it) and posts a notice of its own. Main thread only; copying, trashing and the PDF script run on
// the copies' threads, which the application never waits for when it quits.

#include "foundation/FileEntry.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace harkwell {

class FileManager;
class MailComposer;
class Notifications;
class ProcessRunner;
class Opening;
class SearchIndex;
class Settings;
class ThreadPool;

class SearchFileActions final : public QObject {
    Q_OBJECT
public:
    using Python3Lookup = std::function<std::optional<QString>()>;

    // The application's: the desktop's file manager and mail, the machine's child processes (which
    // outlive the actions: the copies' threads may still use them), and the python3 found at launch.
    struct Services {
        FileManager& fileManager;
        MailComposer& mail;
        ProcessRunner& runner;
        Python3Lookup python3;
        Notifications* notifications = nullptr;  // the failure notices; the process's, never null
        ThreadPool* copies = nullptr;            // the remote copies' threads (RemoteCopy): never waited for at quit
        const Opening* opening = nullptr;        // hands the files to the desktop; the process's, never null
    };

    SearchFileActions(SearchIndex& index, Settings& settings, Services services, QObject* parent = nullptr);

    // With its default application, through a temporary copy when the file is remote; a file whose
    // disk does not answer in time is not handed over, and a notice says so. `opened` runs once an
    // application has the file; when none takes it, the panel's notice says why instead.
    void openFile(const FileEntry& entry, std::function<void()> opened = {});
    // Each acts on the index's selected file and does nothing without one. `shown` runs once the
    // file manager (or, without one, the desktop) shows the file; else the panel's notice says why.
    void revealSelected(std::function<void()> shown = {});
    void deleteSelected();
    // `taken` runs once the mail program has the message; when none takes it, the panel's notice
    // and the log say why instead.
    void mailSelected(std::function<void()> taken = {});
    void pdfSelected();  // returns at once; the PDF joins the results when it is made

    // "[harkwell] <message>" to the system log and a notice "harkwell: PDF failed" of its own,
    // which opens `note`, the file the PDF was to be made of, when clicked.
    static void notifyPdfFailure(Notifications& notifications, const QString& message, const FileEntry& note);

    static constexpr const char* kPythonMissing = "python3 not found -- install via `sudo apt install python3`";
    // How long a file's disk may take to answer before the file is left alone (not trashed, no PDF).
    static constexpr std::chrono::milliseconds kDiskWait{std::chrono::seconds(3)};
    static constexpr const char* kTrashNotAnswering = "The disk “%1” is on doesn’t answer: it wasn’t moved to the Trash.";
    static constexpr const char* kPdfNotAnswering = "The disk “%1” is on doesn’t answer: no PDF was made.";
    static constexpr const char* kOpenNotAnswering = "The disk “%1” is on doesn’t answer: it wasn’t opened.";

private:
    QCoro::Task<> openLater(FileEntry entry, std::function<void()> opened);
    QCoro::Task<> openLocalLater(FileEntry entry, std::function<void()> opened);
    // What the panel hears of an open of `entry`: `opened` runs, or its notice says why not. Main thread.
    static std::function<void(const std::optional<QString>&)> openAnswer(
        const QPointer<SearchIndex>& index, const FileEntry& entry, std::function<void()> opened);
    QCoro::Task<> mailLater(FileEntry entry, std::function<void()> taken);
    void compose(const QString& attachment, std::function<void()> taken);
    QCoro::Task<> trashLater(FileEntry entry);
    QCoro::Task<> makePdf(FileEntry entry);
    static void notifyCopyFailure(Notifications& notifications, const QString& action, const QString& message);
    // The panel's notice, while the panel is there, and notifyPdfFailure. Main thread.
    static void tellPdfFailure(
        const QPointer<SearchIndex>& index, Notifications& notifications, const QString& message, const FileEntry& note);

    SearchIndex& m_index;
    Settings& m_settings;
    ThreadPool& m_copies;
    FileManager& m_fileManager;
    MailComposer& m_mail;
    ProcessRunner& m_runner;
    Python3Lookup m_python3;
    // Outlives the actions: a notice may come once the panel is gone.
    Notifications& m_notifications;
    const Opening& m_opening;
};

}  // namespace harkwell
