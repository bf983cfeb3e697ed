// What the search panel does with a file: open (through a copy when it lies on a remote mount),
// reveal, trash, mail, and the PDF export with a notice for each way it can fail; and the desktop
// file manager's reveal, which opens the folder when no file manager answers.

#include "SearchFixture.h"
#include "VaultFixture.h"

#include "foundation/Opening.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/filemanager/DesktopFileManager.h"
#include "platform/filemanager/FakeFileManager.h"
#include "platform/files/FileNames.h"
#include "platform/mail/FakeMailComposer.h"
#include "platform/mail/XdgEmailComposer.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/threads/ThreadPool.h"
#include "platform/workspace/FakeWorkspace.h"
#include "platform/workspace/Workspace.h"
#include "support/LogFile.h"
#include "support/LoopWatch.h"
#include "support/PrivateSessionBus.h"
#include "support/SlowMount.h"
#include "support/TestOpening.h"
#include "vault/PdfExport.h"
#include "vault/RemoteCopy.h"
#include "vault/SearchFileActions.h"
#include "vault/SearchIndex.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using namespace harkwell;
using namespace harkwell::test;

namespace {

// The machine's own, where a test works with real files, processes or time.
SpawnProcessRunner childProcesses;

// One selected file in an index, and the actions over fakes.
struct Actions {
    SearchHome home;
    FakeWorkspace workspace;
    TestOpening opening{workspace};
    FakeFileManager fileManager;
    FakeMailComposer mail;
    FakeNotifications notifications;
    // The machine's python3 with the converter's modules there, whether or not this machine has them.
    std::optional<QString> python3 = pythonWith("import markdown, weasyprint", "exit 0");
    std::unique_ptr<FileScanner> scanner;
    std::unique_ptr<SearchIndex> index;
    std::unique_ptr<SearchFileActions> actions;

    // `relativePaths` below the home, each written to disk unless it begins with "missing/" or
    // "remotes/dead/" (the frozen mount's place).
    explicit Actions(const QStringList& relativePaths, std::optional<QString> remotes = {})
    {
        QList<FileEntry> listed;
        int hour = 0;
        for (const QString& relative : relativePaths) {
            if (!relative.startsWith("missing/") && !relative.startsWith("remotes/dead/"))
                VaultTree::file(home.home.path(), relative, at(1, 1 + hour), "# " + relative.toUtf8());
            listed.append(entry(home.home.path(), relative, at(1, 20 - hour++)));
        }
        setUp(listed, remotes);
    }
    void setUp(const QList<FileEntry>& listed, std::optional<QString> remotes)
    {
        actions.reset();
        index.reset();
        home.settings.update([&](AppSettings& values) { values.remotesPath = remotes; });
        home.listers->set(listed);
        scanner = home.scanner();
        index = std::make_unique<SearchIndex>(
            *scanner, home.settings, programCopies(), childProcesses, [] { return QList<FileEntry>{}; });
        index->search();
        SearchFileActions::Services services{
            fileManager, mail, childProcesses, [this] { return python3; }, &notifications, &programCopies()};
        services.opening = &opening.opening;
        actions = std::make_unique<SearchFileActions>(*index, home.settings, services);
    }
    QString path(const QString& relative) const { return home.home.path() + "/" + relative; }
    QUrl url(const QString& relative) const { return QUrl::fromLocalFile(path(relative)); }

    // A python3 that answers `-c <check>` with the shell's `answer` and runs the machine's python3
    // for everything else.
    std::optional<QString> pythonWith(const QByteArray& check, const QByteArray& answer) const
    {
        const QString real = QStandardPaths::findExecutable("python3");
        if (real.isEmpty())
            return std::nullopt;
        const QString wrapper
            = home.home.writeFile(".local/bin/python3", "#!/bin/sh\nif [ \"$1\" = -c ] && [ \"$2\" = '" + check + "' ]; then "
                                                            + answer + "; fi\nexec '" + QFile::encodeName(real) + "' \"$@\"\n");
        QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return wrapper;
    }

    // The PDF script, with `body` after the arguments are read (input, "-o", output folder).
    void writeScript(const QByteArray& body) const
    {
        home.home.writeFile(".claude/skills/folioize/folioize.py", "import sys, os\nsrc, out = sys.argv[1], sys.argv[3]\n"
                                                                   "name = os.path.splitext(os.path.basename(src))[0] + '.pdf'\n"
                                                                       + body);
    }
};

QByteArray readAll(const QByteArray& path)
{
    QByteArray content;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, count);
    ::close(fd);
    return content;
}

bool writeBytes(const QByteArray& path, const QByteArray& content)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    ::close(fd);
    return written;
}

QStringList copyFolderEntries()
{
    return QDir(RemoteCopy::copyFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// The desktop's folders, the program's own: the machine's applications are not there, only a viewer
// of Markdown and plain text that writes what it was given to `opened`; the machine's file types
// are; and the user's own choices are those of the program's home. Set before anything reads them,
// as GLib reads them once per process.
struct DesktopFolders {
    QTemporaryDir dir;
    QString opened() const { return dir.filePath("opened"); }

    DesktopFolders()
    {
        programHome();
        QDir().mkpath(dir.filePath("share/applications"));
        QDir().mkpath(dir.filePath("config"));
        QFile::link("/usr/share/mime", dir.filePath("share/mime"));
        QFile viewer(dir.filePath("viewer"));
        if (viewer.open(QIODevice::WriteOnly))
            viewer.write("#!/bin/sh\nprintf '%s' \"$1\" > '" + QFile::encodeName(opened()) + "'\n");
        viewer.close();
        viewer.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile entry(dir.filePath("share/applications/harkwell-test-viewer.desktop"));
        if (entry.open(QIODevice::WriteOnly))
            entry.write("[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + QFile::encodeName(viewer.fileName())
                        + " %f\nMimeType=text/markdown;text/plain;\n");
        // As the system's packages leave it: the index GLib looks types up in.
        QFile index(dir.filePath("share/applications/mimeinfo.cache"));
        if (index.open(QIODevice::WriteOnly))
            index.write("[MIME Cache]\ntext/markdown=harkwell-test-viewer.desktop;\ntext/plain=harkwell-test-viewer.desktop;\n");
        index.close();
        qputenv("XDG_DATA_DIRS", QFile::encodeName(dir.filePath("share")));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(dir.filePath("config")));
    }
};

}  // namespace

class SearchActionsTest : public QObject {
    Q_OBJECT

    DesktopFolders m_desktop;

private slots:
    void openHandsTheFileToTheDesktop();
    void openAndMailUseACopyOfARemoteFile();
    void remoteNamesReachCpLiterally();
    void remoteCopyOfAMissingFileGivesNothing();
    void failedCopyStopsItsActionWithANotice();
    void onlyFilesBelowTheRemotesFolderAreRemote_data();
    void onlyFilesBelowTheRemotesFolderAreRemote();
    void copiesOfEarlierRunsAreRemoved();
    void frozenMountNeverHoldsUpTheEventLoop_data();
    void frozenMountNeverHoldsUpTheEventLoop();
    void namesThatAreNotUtf8KeepTheirBytes();
    void revealShowsTheSelectedFile();
    void trashRemovesFromTheList();
    void trashRefusedOrAlreadyGoneKeepsTheList();
    void mailWithoutAMailProgramSaysSo();
    void xdgToolsSayWhetherAProgramTookTheRequest_data();
    void xdgToolsSayWhetherAProgramTookTheRequest();
    void openingSaysWhenNoApplicationIsSet_data();
    void openingSaysWhenNoApplicationIsSet();
    void pdfJoinsTheResults();
    void pdfFailuresPostANotice_data();
    void pdfFailuresPostANotice();
    void pdfOfARemoteFileWorksOnTheCopy();
    void pdfIsNeverMadeFromAnotherFile();
    void pdfNameReplacesOnlyTheLastExtension();
    void desktopRevealFallsBackToTheFolder();
    void desktopTrash();
    void trashRefusalSaysWhyInTheUsersWords_data();
    void trashRefusalSaysWhyInTheUsersWords();
};

void SearchActionsTest::openHandsTheFileToTheDesktop()
{
    Actions fixture({"vault/a.md"});
    fixture.actions->openFile(fixture.index->results().first());
    QTRY_COMPARE(fixture.workspace.opened(), QList<QUrl>{QUrl::fromLocalFile(fixture.path("vault/a.md"))});
}

void SearchActionsTest::openAndMailUseACopyOfARemoteFile()
{
    const QString name = QString::fromUtf8("M\xc3\xb6te (1) & $x.md");
    Actions fixture({"remotes/box/" + name}, QStringLiteral("~/remotes"));
    const FileEntry remote = fixture.index->results().first();
    const QString decomposed = name.normalized(QString::NormalizationForm_D);

    fixture.actions->openFile(remote);
    QTRY_COMPARE(fixture.workspace.opened().size(), 1);
    const QString copy = fixture.workspace.opened().first().toLocalFile();
    QVERIFY2(copy.startsWith(RemoteCopy::copyFolder() + "/") && copy.endsWith("/" + decomposed), qPrintable(copy));
    QFile copied(copy);
    QVERIFY(copied.open(QIODevice::ReadOnly));
    QCOMPARE(copied.readAll(), "# remotes/box/" + name.toUtf8());

    // Each job copies into a folder of its own: a second copy never stands in for the first.
    fixture.actions->mailSelected();
    QTRY_COMPARE(fixture.mail.composed().size(), 1);
    const QString attachment = fixture.mail.composed().first().first();
    QVERIFY(attachment.endsWith("/" + decomposed));
    QVERIFY(QFileInfo(attachment).absolutePath() != QFileInfo(copy).absolutePath());
    fixture.actions->revealSelected();  // revealed where it is
    QCOMPARE(fixture.fileManager.revealed(), QList<QUrl>{fixture.url("remotes/box/" + name)});
    QVERIFY(fixture.notifications.posted().isEmpty());
}

void SearchActionsTest::remoteNamesReachCpLiterally()
{
    // Names a shell would expand or run, and a name the mount spells decomposed.
    SearchHome home;
    const QString folder = home.home.make("remotes/m/we`ird \"$HOME\"");
    const QString tricky = "a`touch pwned`;#<b>\n$(x).md";
    VaultTree::file(folder, tricky, at(1), "tricky");
    VaultTree::file(folder, QString::fromUtf8("Cafe\xcc\x81.md"), at(1), "decomposed");

    FileEntry file = entry(folder, tricky, at(1));
    const auto copy = RemoteCopy::copyToTemp(file, childProcesses);
    QVERIFY2(copy, qPrintable(copy.error()));
    QCOMPARE(readAll(*copy), QByteArray("tricky"));
    QVERIFY(!QFile::exists(QDir::currentPath() + "/pwned"));

    FileEntry composed = entry(folder, QString::fromUtf8("Caf\xc3\xa9.md"), at(1));
    const auto second = RemoteCopy::copyToTemp(composed, childProcesses);
    QVERIFY2(second, qPrintable(second.error()));
    QCOMPARE(readAll(*second), QByteArray("decomposed"));
}

void SearchActionsTest::remoteCopyOfAMissingFileGivesNothing()
{
    Actions fixture({"missing/gone.md"}, QStringLiteral("~/missing"));
    const QStringList before = copyFolderEntries();
    const auto copy = RemoteCopy::copyToTemp(fixture.index->results().first(), childProcesses);
    QVERIFY(!copy);
    QVERIFY2(copy.error().contains("gone.md"), qPrintable(copy.error()));
    QCOMPARE(copyFolderEntries(), before);  // its folder went with it
    // Not remote at all when remotesPath is unset.
    QVERIFY(!RemoteCopy::isOnSSHFS(fixture.index->results().first(), std::nullopt));
}

void SearchActionsTest::failedCopyStopsItsActionWithANotice()
{
    Actions fixture({"missing/gone.md"}, QStringLiteral("~/missing"));
    fixture.actions->openFile(fixture.index->results().first());
    fixture.actions->mailSelected();
    QTRY_COMPARE(fixture.notifications.posted().size(), 2);
    QStringList titles;
    for (const NotificationRequest& notice : fixture.notifications.posted()) {
        titles.append(notice.title);
        QVERIFY2(notice.body.contains("“gone.md” couldn’t be copied from the remote mount."), qPrintable(notice.body));
    }
    titles.sort();
    QCOMPARE(titles, (QStringList{"Mail failed", "Open failed"}));
    QVERIFY(fixture.workspace.opened().isEmpty());
    QVERIFY(fixture.mail.composed().isEmpty());
}

void SearchActionsTest::onlyFilesBelowTheRemotesFolderAreRemote_data()
{
    QTest::addColumn<QString>("remotes");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("remote");
    QTest::newRow("below the folder") << "~/workspace/remotes"
                                      << "workspace/remotes/box/a.md" << true;
    QTest::newRow("the folder given with a slash") << "~/workspace/remotes/"
                                                   << "workspace/remotes/box/a.md" << true;
    QTest::newRow("a folder beside it with a longer name") << "~/workspace/remotes"
                                                           << "workspace/remotes-old/box/a.md" << false;
    QTest::newRow("a file beside it with a longer name") << "~/workspace/remotes"
                                                         << "workspace/remotes.md" << false;
    QTest::newRow("no remotes folder") << ""
                                       << "workspace/remotes/box/a.md" << false;
}

void SearchActionsTest::onlyFilesBelowTheRemotesFolderAreRemote()
{
    QFETCH(QString, remotes);
    QFETCH(QString, file);
    QFETCH(bool, remote);
    TempHome home;
    const FileEntry listed = entry(home.path(), file, at(1));
    const std::optional<QString> setting = remotes.isEmpty() ? std::nullopt : std::optional(remotes);
    QCOMPARE(RemoteCopy::isOnSSHFS(listed, setting), remote);

    // A local file opens in place, so edits land in the file itself.
    if (!remote && setting) {
        Actions fixture({file}, setting);
        fixture.actions->openFile(fixture.index->results().first());
        QTRY_COMPARE(fixture.workspace.opened(), QList<QUrl>{fixture.url(file)});
    }
}

void SearchActionsTest::copiesOfEarlierRunsAreRemoved()
{
    SearchHome remote;
    VaultTree::file(remote.home.path(), "remotes/box/now.md", at(1), "now");
    const auto current = RemoteCopy::copyToTemp(entry(remote.home.path(), "remotes/box/now.md", at(1)), childProcesses);
    QVERIFY2(current, qPrintable(current.error()));
    // What an earlier run left: a copy folder of its own, and a copy of an older version's kind.
    VaultTree::file(RemoteCopy::copyFolder(), "copy-0123456789ab-Xy12Zw/old.md", at(1));
    VaultTree::file(RemoteCopy::copyFolder(), "old plain.md", at(1));

    RemoteCopy::removeLeftovers();
    QCOMPARE(readAll(*current), QByteArray("now"));
    QCOMPARE(copyFolderEntries().size(), 1);

    RemoteCopy::removeCopy(*current);
    QVERIFY(copyFolderEntries().isEmpty());
}

void SearchActionsTest::revealShowsTheSelectedFile()
{
    Actions fixture({"vault/a.md", "vault/b.md"});
    fixture.index->moveDown();
    fixture.actions->revealSelected();
    QCOMPARE(fixture.fileManager.revealed(), QList<QUrl>{fixture.url("vault/b.md")});

    fixture.index->setQuery("nothing");
    fixture.actions->revealSelected();
    fixture.actions->deleteSelected();
    fixture.actions->mailSelected();
    fixture.actions->pdfSelected();
    QCOMPARE(fixture.fileManager.revealed().size(), 1);
    QVERIFY(fixture.fileManager.trashAttempts().isEmpty());
}

void SearchActionsTest::trashRemovesFromTheList()
{
    Actions fixture({"vault/a.md", "vault/b.md"});
    fixture.index->moveDown();
    fixture.actions->deleteSelected();
    QTRY_COMPARE(names(fixture.index->results()), QStringList{"a.md"});
    QVERIFY(!QFile::exists(fixture.path("vault/b.md")));
    QCOMPARE(fixture.index->selectedIndex(), 0);
}

void SearchActionsTest::trashRefusedOrAlreadyGoneKeepsTheList()
{
    Actions fixture({"vault/a.md", "missing/b.md"});
    const QString refusal = QStringLiteral("“a.md” couldn’t be moved to the Trash: Read-only file system");
    fixture.fileManager.setRefusal(refusal);
    fixture.actions->deleteSelected();
    QTRY_COMPARE(fixture.fileManager.trashAttempts().size(), 1);
    QVERIFY(QFile::exists(fixture.path("vault/a.md")));
    // The refusal is said in the panel and the log, in the file manager's words.
    QTRY_COMPARE(fixture.index->notice(), std::optional(refusal));
    QVERIFY(logText().contains("trash failed -- " + refusal));
    fixture.fileManager.setRefusal(std::nullopt);
    fixture.index->moveDown();
    fixture.actions->deleteSelected();  // another program removed it already
    QTRY_COMPARE(fixture.fileManager.trashAttempts().size(), 2);
    QCOMPARE(names(fixture.index->results()), (QStringList{"a.md", "b.md"}));
    QVERIFY(fixture.notifications.posted().isEmpty());
}

void SearchActionsTest::mailWithoutAMailProgramSaysSo()
{
    Actions fixture({"vault/a.md"});
    int taken = 0;
    fixture.mail.setAvailable(false);
    fixture.actions->mailSelected([&] { ++taken; });
    const QString said = QStringLiteral("No message was written: %1.").arg(FakeMailComposer::kNoMailProgram);
    QCOMPARE(fixture.index->notice(), std::optional(said));
    QVERIFY(logText().contains("mail failed -- " + said));
    QCOMPARE(taken, 0);
    fixture.mail.setAvailable(true);
    fixture.actions->mailSelected([&] { ++taken; });
    QTRY_COMPARE(fixture.mail.composed(), QList<QStringList>{{fixture.path("vault/a.md")}});
    QCOMPARE(taken, 1);
}

// The desktop's tools' exits tell a request a program took from one nobody took, with the reason;
// a file's name reaches xdg-open as its URL, every byte kept.
void SearchActionsTest::xdgToolsSayWhetherAProgramTookTheRequest_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("failure");  // empty: taken
    QTest::newRow("mail taken") << "xdg-email" << QByteArray("exit 0") << QString();
    QTest::newRow("no mail program") << "xdg-email" << QByteArray("exit 3") << XdgEmailComposer::reasonFor(3);
    QTest::newRow("the mail program failed") << "xdg-email" << QByteArray("exit 4") << XdgEmailComposer::reasonFor(4);
    QTest::newRow("opened") << "xdg-open" << QByteArray("exit 0") << QString();
    QTest::newRow("no application for the file") << "xdg-open" << QByteArray("exit 3") << DesktopWorkspace::reasonFor(3);
    QTest::newRow("the file went") << "xdg-open" << QByteArray("exit 2") << DesktopWorkspace::reasonFor(2);
    // The test's desktop sets its viewer for Markdown: the one that failed is named.
    QTest::newRow("the application failed") << "xdg-open" << QByteArray("exit 4")
                                            << QStringLiteral("Viewer, the application set to open it, failed.");
    // An opener that runs the viewer in its place: the viewer is open, the panel is not held.
    QTest::newRow("a viewer still open") << "xdg-open" << QByteArray("sleep 5; exit 4") << QString();
}
void SearchActionsTest::xdgToolsSayWhetherAProgramTookTheRequest()
{
    QFETCH(QString, tool);
    QFETCH(QByteArray, script);
    QFETCH(QString, failure);
    QTemporaryDir bin;
    QFile program(bin.filePath(tool));
    QVERIFY(program.open(QIODevice::WriteOnly));
    program.write("#!/bin/sh\nprintf '%s' \"$1\" > \"$0.asked\"\n" + script + "\n");
    program.close();
    program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ":" + path);
    const QByteArray file = QFile::encodeName(bin.path()) + "/caf\xe9 \xff.md";
    std::optional<QString> answer;
    const auto said = [&answer](const std::optional<QString>& e) { answer = e.value_or(QString()); };
    XdgEmailComposer composer;
    DesktopWorkspace workspace;
    if (tool == "xdg-email")
        composer.compose({bin.filePath("a.md")}, std::nullopt,
            [&said](const std::optional<MailError>& e) { said(e ? std::optional(e->text) : std::nullopt); });
    else
        workspace.open(FileNames::fileUrl(file), said);
    qputenv("PATH", path);
    QTRY_VERIFY(answer.has_value());
    QCOMPARE(*answer, failure);
    if (tool == "xdg-open")
        QCOMPARE(readAll(QFile::encodeName(program.fileName()) + ".asked"), FileNames::fileUrl(file).toEncoded());
}

// A file that no application is set to open says so, naming its type, however the desktop's opener
// tells it (GNOME's with a failure's status), and one whose application failed names it; a file one
// is set for opens in it, on GNOME and elsewhere. The machine's xdg-open, on the program's desktop
// folders.
void SearchActionsTest::openingSaysWhenNoApplicationIsSet_data()
{
    QTest::addColumn<QByteArray>("opener");  // empty: the machine's
    QTest::addColumn<QByteArray>("desktop");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("failure");  // empty: opened
    const QString none = QStringLiteral("No application is set to open “PNG image” files.");
    QTest::newRow("GNOME, none set") << QByteArray() << QByteArray("GNOME") << "picture.png" << none;
    QTest::newRow("GNOME, one set") << QByteArray() << QByteArray("GNOME") << "notes.md" << QString();
    QTest::newRow("elsewhere, one set") << QByteArray() << QByteArray("X-Generic") << "notes.md" << QString();
    QTest::newRow("an opener that knows none") << QByteArray("exit 3") << QByteArray("X-Generic") << "picture.png" << none;
    QTest::newRow("a file of no known type") << QByteArray("exit 4") << QByteArray("GNOME") << "data.zz9"
                                             << QStringLiteral("No application is set to open this kind of file.");
    // Plasma's opener says only that the application failed: which one is the desktop's lists' word.
    QTest::newRow("the application set for it failed") << QByteArray("exit 4") << QByteArray("KDE") << "notes.md"
                                                       << QStringLiteral("Viewer, the application set to open it, failed.");
}
void SearchActionsTest::openingSaysWhenNoApplicationIsSet()
{
    QFETCH(QByteArray, opener);
    QFETCH(QByteArray, desktop);
    QFETCH(QString, name);
    QFETCH(QString, failure);
    QVERIFY2(!QStandardPaths::findExecutable("xdg-open").isEmpty(), "xdg-open (xdg-utils) is needed");
    QVERIFY2(!QStandardPaths::findExecutable("gio").isEmpty(), "gio (GLib's tools) is needed");
    test::PrivateSessionBus bus;
    QVERIFY2(!bus.address().isEmpty(), "no private session bus (dbus-daemon)");
    QFile::remove(m_desktop.opened());
    QTemporaryDir files;
    QVERIFY(writeBytes(QFile::encodeName(files.filePath("picture.png")), QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)));
    QVERIFY(writeBytes(QFile::encodeName(files.filePath("notes.md")), "# Notes\n\nSome words.\n"));
    QVERIFY(writeBytes(QFile::encodeName(files.filePath("data.zz9")), QByteArray("\x01\x02\x03\x04", 4)));
    QTemporaryDir bin;
    if (!opener.isEmpty()) {
        QFile program(bin.filePath("xdg-open"));
        QVERIFY(program.open(QIODevice::WriteOnly));
        program.write("#!/bin/sh\n" + opener + "\n");
        program.close();
        program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // For the opener only: a desktop, a bus, and a display by name (elsewhere, xdg-open asks the
    // desktop's lists only where there is one).
    const QList<QByteArray> variables{"PATH", "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"};
    QList<QByteArray> saved;
    for (const QByteArray& variable : variables)
        saved.append(qgetenv(variable.constData()));
    qputenv("PATH", QFile::encodeName(bin.path()) + ":" + saved.at(0));
    qputenv("XDG_CURRENT_DESKTOP", desktop);
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    qputenv("WAYLAND_DISPLAY", "harkwell-test-none");
    std::optional<QString> answer;
    DesktopWorkspace workspace;
    const QString file = files.filePath(name);
    workspace.open(QUrl::fromLocalFile(file), [&answer](const std::optional<QString>& e) { answer = e.value_or(QString()); });
    for (qsizetype i = 0; i < variables.size(); ++i) {
        if (saved.at(i).isNull())
            qunsetenv(variables.at(i).constData());
        else
            qputenv(variables.at(i).constData(), saved.at(i));
    }

    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
    QCOMPARE(*answer, failure);
    if (failure.isEmpty())
        QTRY_COMPARE(readAll(QFile::encodeName(m_desktop.opened())), QFile::encodeName(file));
    else
        QCOMPARE(readAll(QFile::encodeName(m_desktop.opened())), QByteArray("<missing>"));
}

void SearchActionsTest::pdfJoinsTheResults()
{
    QVERIFY2(QStandardPaths::findExecutable("python3").size(), "python3 is needed");
    Actions fixture({"vault/notes.draft.md", "vault/other.md"});
    fixture.writeScript("os.makedirs(out, exist_ok=True)\n"
                        "open(os.path.join(out, name), 'w').write(open(src).read() + ' ' + os.getcwd())\n");
    fixture.index->moveDown();
    fixture.index->moveUp();  // notes.draft.md, the newest
    fixture.actions->pdfSelected();
    fixture.actions->pdfSelected();  // a second conversion adds its own entry

    const QString pdf = fixture.home.vault() + "/_outbox/notes.draft.pdf";
    QTRY_COMPARE_WITH_TIMEOUT(names(fixture.index->results()).count("notes.draft.pdf"), 2, 20000);
    const FileEntry made = fixture.index->results().first();
    QCOMPARE(made.fullPath(), QUrl::fromLocalFile(pdf));
    QCOMPARE(made.relativePath(), pdf);
    QCOMPARE(made.parentFolder(), QStringLiteral("_outbox"));
    QCOMPARE(made.source, FileEntry::Source::Workspace);
    QVERIFY(made.size > 0);
    QCOMPARE(fixture.index->selectedIndex(), 0);
    QFile output(pdf);
    QVERIFY(output.open(QIODevice::ReadOnly));
    QCOMPARE(output.readAll(), "# vault/notes.draft.md " + fixture.path("vault").toUtf8());
    QVERIFY(fixture.notifications.posted().isEmpty());
}

void SearchActionsTest::pdfFailuresPostANotice_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("python3");
    QTest::addColumn<QString>("message");

    QTest::newRow("the script fails: its last error line")
        << QByteArray("sys.stderr.write('loading\\n\\nModuleNotFoundError: weasyprint\\n\\n')\nsys.exit(3)\n") << ""
        << "folioize failed: ModuleNotFoundError: weasyprint";
    QTest::newRow("succeeds but writes no PDF") << QByteArray("sys.exit(0)\n") << ""
                                                << "folioize failed: unknown error";
    QTest::newRow("error output that is not UTF-8")
        << QByteArray("sys.stderr.buffer.write(b'\\xff\\xfe bad\\n')\nsys.exit(1)\n") << ""
        << "folioize failed: unknown error";
    QTest::newRow("a chatty script does not stall")
        << QByteArray("for i in range(20000):\n    print('x' * 100)\n    sys.stderr.write('line %d\\n' % i)\nsys.exit(1)\n") << ""
        << "folioize failed: line 19999";
    QTest::newRow("no python3") << QByteArray() << "none" << QString::fromLatin1(SearchFileActions::kPythonMissing);
    QTest::newRow("python3 cannot start") << QByteArray() << "/nonexistent/python3"
                                          << "folioize launch failed: ";
    // The converter is there but not its modules: the script's traceback gives way to the packages.
    QTest::newRow("the converter's modules are missing")
        << QByteArray("import weasyprint\n") << "no modules"
        << "folioize: missing Python module `weasyprint` -- run `sudo apt install python3-markdown python3-weasyprint`";
}

void SearchActionsTest::pdfFailuresPostANotice()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, python3);
    QFETCH(QString, message);
    QVERIFY2(QStandardPaths::findExecutable("python3").size(), "python3 is needed");

    Actions fixture({"vault/a.md"});
    if (python3 == "none")
        fixture.python3.reset();
    else if (python3 == "no modules")
        fixture.python3 = fixture.pythonWith(
            "import markdown, weasyprint", "echo \"ModuleNotFoundError: No module named 'weasyprint'\" >&2; exit 1");
    else if (!python3.isEmpty())
        fixture.python3 = python3;
    fixture.writeScript(script);
    fixture.actions->pdfSelected();

    QTRY_COMPARE_WITH_TIMEOUT(fixture.notifications.posted().size(), 1, 20000);
    const NotificationRequest notice = fixture.notifications.posted().first();
    QCOMPARE(notice.title, QStringLiteral("PDF failed"));
    QVERIFY2(notice.body.startsWith(message), qPrintable(notice.body));
    // Said where it was asked for, too.
    QCOMPARE(fixture.index->notice(), std::optional(notice.body));
    QVERIFY(notice.identifier.startsWith("pdf-fail-"));
    QVERIFY(!QUuid::fromString(notice.identifier.mid(9)).isNull());
    // Its "Open" opens the note the PDF was to be made of.
    QCOMPARE(notice.payload, (QMap<QString, QString>{{"filePath", fixture.path("vault/a.md")}}));
    QVERIFY(!notice.sound);
    QCOMPARE(names(fixture.index->results()), QStringList{"a.md"});

    // Each failure has a notice of its own.
    fixture.actions->pdfSelected();
    QTRY_COMPARE_WITH_TIMEOUT(fixture.notifications.posted().size(), 2, 20000);
    QVERIFY(fixture.notifications.posted()[1].identifier != notice.identifier);
}

void SearchActionsTest::pdfOfARemoteFileWorksOnTheCopy()
{
    QVERIFY2(QStandardPaths::findExecutable("python3").size(), "python3 is needed");
    Actions fixture({"remotes/box/talk.md", "remotes/box/slides.pdf"}, QStringLiteral("~/remotes"));
    fixture.writeScript("open(os.path.join(out, name), 'w').write(src + '\\n' + os.getcwd() + '\\n' + open(src).read())\n");
    fixture.actions->pdfSelected();
    QTRY_COMPARE_WITH_TIMEOUT(fixture.index->results().first().filename(), QStringLiteral("talk.pdf"), 20000);
    QFile output(fixture.home.vault() + "/_outbox/talk.pdf");
    QVERIFY(output.open(QIODevice::ReadOnly));
    const QStringList seen = QString::fromUtf8(output.readAll()).split('\n');
    QCOMPARE(seen.size(), 3);
    QVERIFY2(seen[0].startsWith(RemoteCopy::copyFolder() + "/") && seen[0].endsWith("/talk.md"), qPrintable(seen[0]));
    QCOMPARE(QFileInfo(seen[0]).absolutePath(), seen[1]);  // run in the copy's folder
    QCOMPARE(seen[2], QStringLiteral("# remotes/box/talk.md"));
    QVERIFY(!QFile::exists(fixture.path("remotes/box/talk.pdf")));
    QVERIFY(!QFileInfo::exists(seen[1]));  // the copy went once the PDF was made

    // Not markdown: nothing is started.
    fixture.index->moveDown();
    fixture.index->moveDown();
    QCOMPARE(fixture.index->selectedFile()->filename(), QStringLiteral("slides.pdf"));
    fixture.actions->pdfSelected();
    QCOMPARE(fixture.index->results().size(), 3);
}

void SearchActionsTest::pdfIsNeverMadeFromAnotherFile()
{
    QVERIFY2(QStandardPaths::findExecutable("python3").size(), "python3 is needed");
    // A copy of another file of the same name, where copies used to be kept, and a remote file
    // that can no longer be copied.
    Actions fixture({"missing/talk.md"}, QStringLiteral("~/missing"));
    VaultTree::file(RemoteCopy::copyFolder(), "talk.md", at(1), "# someone else's talk");
    fixture.writeScript("open(os.path.join(out, name), 'w').write(open(src).read())\n");
    fixture.actions->pdfSelected();

    QTRY_COMPARE_WITH_TIMEOUT(fixture.notifications.posted().size(), 1, 20000);
    const NotificationRequest notice = fixture.notifications.posted().first();
    QCOMPARE(notice.title, QStringLiteral("PDF failed"));
    QVERIFY2(notice.body.contains("“talk.md” couldn’t be copied from the remote mount."), qPrintable(notice.body));
    QVERIFY(!QFile::exists(fixture.home.vault() + "/_outbox/talk.pdf"));
    QCOMPARE(names(fixture.index->results()), QStringList{"talk.md"});
}

void SearchActionsTest::frozenMountNeverHoldsUpTheEventLoop_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("open a file whose disk does not answer") << "open";
    QTest::newRow("open a remote file: the copy waits") << "copy";
    QTest::newRow("trash a remote file") << "trash";
    QTest::newRow("list a remote file's folder") << "folder";
}

void SearchActionsTest::frozenMountNeverHoldsUpTheEventLoop()
{
    QFETCH(QString, action);
    const bool remote = action != "open";
    Actions fixture({"remotes/dead/note.md"}, remote ? std::optional<QString>("~/remotes") : std::nullopt);
    // Every name in the mount takes 8 s to look up; the mount itself lists no faster.
    auto mount = std::make_unique<test::SlowMount>(fixture.path("remotes/dead"), 8, test::SlowMount::Hang::ListingAndLookups);
    QVERIFY2(mount->start(), qPrintable(mount->error()));
    const FileEntry file = fixture.index->results().first();
    const int globalBusy = ThreadPool::shared().activeThreadCount();

    LoopWatch watch;
    if (action == "open")
        fixture.opening.opening.openWithoutWaiting(file.fullPath());
    else if (action == "copy")
        fixture.actions->openFile(file);
    else if (action == "trash")
        fixture.actions->deleteSelected();
    else
        fixture.index->drillIntoFolder();

    if (action == "open") {
        QTRY_VERIFY_WITH_TIMEOUT(test::logText().contains("The disk the file is on doesn’t answer."), 8000);
    } else if (action == "copy") {
        QTest::qWait(2500);
        // The copy waits on threads of its own; the shared workers stay free for the scanner.
        QCOMPARE(ThreadPool::shared().activeThreadCount(), globalBusy);
    } else if (action == "trash") {
        QTRY_COMPARE_WITH_TIMEOUT(fixture.index->notice().value_or(QString()),
            QString::fromUtf8(SearchFileActions::kTrashNotAnswering).arg("note.md"), 6000);
    } else {
        QCOMPARE(fixture.index->folderPath(), QStringLiteral("remotes/dead"));
        QTRY_COMPARE_WITH_TIMEOUT(
            fixture.index->notice().value_or(QString()), QStringLiteral("The remote mount doesn’t answer."), 8000);
    }
    QVERIFY2(watch.worstAsleepMs() < 1000, qPrintable(QStringLiteral("the loop was held asleep %1 ms (%2 ms between two turns)")
                                                          .arg(watch.worstAsleepMs())
                                                          .arg(watch.worstGapMs())));
    QVERIFY(fixture.workspace.opened().isEmpty());
    QCOMPARE(names(fixture.index->results()), QStringList{"note.md"});

    // Once the mount is gone, what still waited on it ends, and says so; a file whose disk did not
    // answer was never asked to go.
    mount.reset();
    if (action == "copy")
        QTRY_COMPARE_WITH_TIMEOUT(fixture.notifications.posted().size(), 1, 10000);
    else if (action == "trash")
        QVERIFY(fixture.fileManager.trashAttempts().isEmpty());
}

void SearchActionsTest::namesThatAreNotUtf8KeepTheirBytes()
{
    QVERIFY2(QStandardPaths::findExecutable("python3").size(), "python3 is needed");
    // "café.md" and "thé.md" as Latin-1 bytes: not valid UTF-8.
    QList<FileEntry> listed;
    QList<QByteArray> paths;
    std::unique_ptr<Actions> fixture;
    {
        auto made = std::make_unique<Actions>(QStringList{}, std::nullopt);
        const QByteArray vault = QFile::encodeName(made->home.vault());
        for (const QByteArray& name : {QByteArray("caf\xe9.md"), QByteArray("th\xe9.md")}) {
            const QByteArray path = vault + '/' + name;
            QVERIFY(writeBytes(path, "# " + name));
            FileEntry file = entry(made->home.vault(), FileNames::display(name), at(1, 9 + int(paths.size())));
            file.setFullPath(FileNames::fileUrl(path));
            listed.append(file);
            paths.append(path);
        }
        made->setUp(listed, std::nullopt);
        fixture = std::move(made);
    }
    QCOMPARE(fixture->index->results().size(), 2);
    QCOMPARE(FileNames::nativePath(fixture->index->results().at(0).fullPath()), paths.at(1));  // thé, the newer

    // Open: the existence check and the desktop get the very bytes.
    fixture->actions->openFile(fixture->index->results().at(0));
    QTRY_COMPARE(fixture->workspace.opened().size(), 1);
    QCOMPARE(FileNames::nativePath(fixture->workspace.opened().first()), paths.at(1));

    // The folder list lists such names by their bytes too.
    fixture->index->drillIntoFolder();
    QTRY_COMPARE(fixture->index->folderFiles().size(), 2);
    QCOMPARE(FileNames::nativePath(fixture->index->selectedFile()->fullPath()), paths.at(1));
    fixture->index->exitFolderMode();
    fixture->index->setSelectedIndex(0);

    // PDF: the script reads the file and the PDF keeps the name's bytes.
    fixture->writeScript("open(os.path.join(out, name), 'wb').write(open(src, 'rb').read())\n");
    fixture->actions->pdfSelected();
    QTRY_COMPARE_WITH_TIMEOUT(fixture->index->results().size(), 3, 20000);
    const QByteArray pdf = QFile::encodeName(fixture->home.vault()) + "/_outbox/th\xe9.pdf";
    QCOMPARE(FileNames::nativePath(fixture->index->results().first().fullPath()), pdf);
    QCOMPARE(readAll(pdf), QByteArray("# th\xe9.md"));
    QVERIFY(fixture->notifications.posted().isEmpty());

    // Trash: the file itself goes.
    fixture->index->setSelectedIndex(1);
    fixture->actions->deleteSelected();
    QTRY_COMPARE(fixture->index->results().size(), 2);
    QCOMPARE(::access(paths.at(1).constData(), F_OK), -1);

    // And the desktop's trash takes such a name too, keeping its bytes.
    DesktopFileManager manager(QDBusConnection(QStringLiteral("none")), fixture->workspace);
    QVERIFY(manager.moveToTrash(FileNames::fileUrl(paths.at(0))));
    QCOMPARE(::access(paths.at(0).constData(), F_OK), -1);
    const QByteArray trash = QFile::encodeName(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)) + "/Trash";
    QCOMPARE(readAll(trash + "/files/caf\xe9.md"), QByteArray("# caf\xe9.md"));
    QVERIFY(readAll(trash + "/info/caf\xe9.md.trashinfo").contains("Path=" + paths.at(0).toPercentEncoding("/") + "\n"));
}

void SearchActionsTest::pdfNameReplacesOnlyTheLastExtension()
{
    QCOMPARE(PdfExport::pdfName("/v/notes.draft.md"), QStringLiteral("notes.draft.pdf"));
    QCOMPARE(PdfExport::pdfName("/v/plain"), QStringLiteral("plain.pdf"));
}

namespace {

// The freedesktop file manager's interface, served by the test on a bus of its own.
class FileManagerService : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    explicit FileManagerService(QObject* parent) : QDBusAbstractAdaptor(parent) { }
    QStringList shown;
public slots:
    void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
};

// The private bus activates nothing, so no file manager of the machine answers.
using PrivateBus = test::PrivateSessionBus;

}  // namespace

void SearchActionsTest::desktopRevealFallsBackToTheFolder()
{
    PrivateBus bus;
    QDBusConnection client = bus.connect("client");
    if (!client.isConnected())
        QSKIP("dbus-daemon could not be started");
    TempHome home;
    const QString file = home.writeFile("Notes/a b.md", "x");
    FakeWorkspace workspace;
    DesktopFileManager manager(client, workspace);

    QStringList answers;
    const auto answer = [&answers](const std::optional<FileManagerError>& failure) {
        answers.append(failure ? failure->text : QStringLiteral("shown"));
    };
    manager.reveal(QUrl::fromLocalFile(file), answer);
    QTRY_COMPARE(workspace.opened(), QList<QUrl>{QUrl::fromLocalFile(home.path() + "/Notes")});
    QTRY_COMPARE(answers, QStringList{"shown"});
    // Nor can the folder be opened: nothing was shown, and the answer says so.
    workspace.setSucceeds(false);
    manager.reveal(QUrl::fromLocalFile(file), answer);
    QTRY_COMPARE(answers.size(), 2);
    QCOMPARE(answers[1],
        QStringLiteral("No file manager answered, and its folder didn’t open. %1").arg(FakeWorkspace::kNoApplication));

    QDBusConnection server = bus.connect("server");
    QObject root;
    auto* service = new FileManagerService(&root);
    QVERIFY(server.registerObject("/org/freedesktop/FileManager1", &root));
    QVERIFY(server.registerService("org.freedesktop.FileManager1"));
    manager.reveal(QUrl::fromLocalFile(file), answer);
    QTRY_COMPARE(service->shown, QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});
    QTRY_COMPARE(answers.size(), 3);
    QCOMPARE(answers[2], QStringLiteral("shown"));
    QCOMPARE(workspace.opened().size(), 2);
}

void SearchActionsTest::desktopTrash()
{
    TempHome home;
    const QString file = home.writeFile("Notes/a.md", "x");
    FakeWorkspace workspace;
    DesktopFileManager manager(QDBusConnection(QStringLiteral("none")), workspace);
    QVERIFY(manager.moveToTrash(QUrl::fromLocalFile(file)));
    QVERIFY(!QFile::exists(file));
    const auto again = manager.moveToTrash(QUrl::fromLocalFile(file));
    QVERIFY(!again);
    QVERIFY(again.error().text.contains("a.md"));
}

// A refusal says what stood in the way, never the words of the rename across disks that Qt falls
// back on once the disk's own trash could not be made.
void SearchActionsTest::trashRefusalSaysWhyInTheUsersWords_data()
{
    QTest::addColumn<bool>("diskReadOnly");
    QTest::addColumn<bool>("folderReadOnly");
    QTest::addColumn<bool>("otherDisk");
    QTest::addColumn<QString>("reason");
    const QString crossDevice = QStringLiteral("Invalid cross-device link");
    QTest::newRow("a read-only disk") << true << false << true << QStringLiteral("The disk it is on is read-only.");
    QTest::newRow("a read-only folder") << false << true << true
                                        << QStringLiteral("Its folder can’t be changed: it is read-only to you.");
    QTest::newRow("a disk without a trash") << false << false << true
                                            << QStringLiteral("Its disk has no Trash that harkwell can use.");
    QTest::newRow("nothing seen") << false << false << false << crossDevice;
}
void SearchActionsTest::trashRefusalSaysWhyInTheUsersWords()
{
    QFETCH(bool, diskReadOnly);
    QFETCH(bool, folderReadOnly);
    QFETCH(bool, otherDisk);
    QFETCH(QString, reason);
    QCOMPARE(DesktopFileManager::refusalReason({diskReadOnly, folderReadOnly, otherDisk}, "Invalid cross-device link"), reason);
}

QTEST_GUILESS_MAIN(SearchActionsTest)
#include "tst_search_actions.moc"
