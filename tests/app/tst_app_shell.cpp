// The shell's small pieces: the label's time format and content, where a notification click leads
// (with the desktop's activation token), the login item's default, choices and entry, a file an
// earlier build left that the user must settle, the relaunch helper, one instance per user, the links.

#include "app/AppRelaunch.h"
#include "app/HarkwellLinks.h"
#include "app/LayoutMoveReport.h"
#include "app/LoginItem.h"
#include "app/MenuBarLabel.h"
#include "app/NotificationDelegate.h"
#include "foundation/HarkwellLog.h"
#include "platform/autostart/FakeAutostart.h"
#include "platform/instance/InstanceLock.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/paths/Paths.h"
#include "platform/schemes/SchemeHandlers.h"
#include "support/LogFile.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

using namespace harkwell;

using Payload = QMap<QString, QString>;

namespace {

using test::logText;

// Returns an empty string when the file cannot be opened, so a missing autostart entry makes the
// later contains() checks fail instead of stopping the test.
QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

// Each private slot is one test; a slot ending in _data fills a table whose rows QTest runs
// through the slot of the same name, read back with QFETCH.
class AppShellTest : public QObject {
    Q_OBJECT
private slots:
    // Below an hour the text is MM:SS, from 3600 seconds on it is H:MM:SS with an uncapped hour
    // count; fractions are cut, not rounded (59.9 gives 00:59), and negative or NaN input shows
    // 00:00.
    void formatElapsed_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "00:00";
        QTest::newRow("fraction truncates") << 59.9 << "00:59";
        QTest::newRow("over a minute") << 61.0 << "01:01";
        QTest::newRow("last second before the hour") << 3599.0 << "59:59";
        QTest::newRow("one hour") << 3600.0 << "1:00:00";
        // 36061 seconds is 10·3600 + 60 + 1, hence 10:01:01 with no leading zero on the hour.
        QTest::newRow("hours have no leading zero and no cap") << 36061.0 << "10:01:01";
        QTest::newRow("a hundred hours") << 360000.0 << "100:00:00";
        QTest::newRow("negative") << -5.0 << "00:00";
        QTest::newRow("not a number") << std::nan("") << "00:00";
    }
    void formatElapsed()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(MenuBarLabel::formatElapsed(seconds), text);
    }

    void labelShowsCountUnlessRecording()
    {
        // When not recording, the elapsed seconds are ignored: 12.0 seconds with a count of 0
        // shows "0", and the first field of Content is the recording flag.
        QCOMPARE(MenuBarLabel::content(false, 12.0, 0), (MenuBarLabel::Content{false, "0"}));
        QCOMPARE(MenuBarLabel::content(false, 12.0, 1234), (MenuBarLabel::Content{false, "1234"}));
        QCOMPARE(MenuBarLabel::content(true, 3600.0, 7), (MenuBarLabel::Content{true, "1:00:00"}));
        // The tooltip carries whichever figure the label shows: 61 seconds recording gives 01:01,
        // while idle it gives the count 7.
        QVERIFY(MenuBarLabel::toolTip(MenuBarLabel::content(true, 61, 7)).contains("01:01"));
        QVERIFY(MenuBarLabel::toolTip(MenuBarLabel::content(false, 0, 7)).contains("7"));
    }

    void linksFollowFirstLanguage_data()
    {
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<QString>("segment");
        // Only the first preferred language decides: "sv-SE" first gives "sv", Swedish in second
        // place still gives "en", and an empty list also falls back to "en".
        QTest::newRow("Swedish with region") << QStringList{"sv-SE", "en-US"} << "sv";
        QTest::newRow("Swedish second") << QStringList{"de-DE", "sv-SE"} << "en";
        QTest::newRow("none") << QStringList{} << "en";
    }
    void linksFollowFirstLanguage()
    {
        QFETCH(QStringList, languages);
        QFETCH(QString, segment);
        QCOMPARE(HarkwellLinks::languageSegment(languages), segment);
        // These link checks do not depend on the row, so they run once per row.
        QVERIFY(HarkwellLinks::productPage().isValid());
        QVERIFY(HarkwellLinks::productPage().toString().endsWith("/mac/"));
        QVERIFY(HarkwellLinks::setupGuide().toString().endsWith("/onboarding/"));
    }

    // --- notification clicks ---

    void clickRouting_data()
    {
        // Each row gives the click's payload, the activation token handed with the click, and the
        // ordered list of callbacks expected once the event loop has turned.
        QTest::addColumn<Payload>("payload");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QStringList>("done");

        // The file parameter carries a percent-encoded slash, so the link must be passed on
        // exactly as given in the expected "open" entry.
        const QString link = "obsidian://open?vault=Notes&file=_inbox%2F260304-090000.md";
        QTest::newRow("no known key") << Payload{{"other", "x"}} << "" << QStringList{};
        QTest::newRow("capture settings") << Payload{{"action", "captureSettings"}, {"filePath", "/v/_inbox"}} << ""
                                          << QStringList{"settings"};
        QTest::newRow("recorder") << Payload{{"action", "recorder"}} << "" << QStringList{"recorder"};
        // The first start's word where no tray shows the icon: the way back to the menu.
        QTest::newRow("menu, with the desktop's token")
            << Payload{{"action", "menu"}} << "tok-1" << QStringList{"token tok-1", "menu"};
        // A present but unrecognised action wins over everything: the link and file path are both
        // ignored and nothing happens.
        QTest::newRow("unknown action ignores links")
            << Payload{{"action", "bogus"}, {"obsidianLink", link}, {"filePath", "/v/_inbox/a.md"}} << "" << QStringList{};
        // When the link's scheme has a handler, the link is opened and the file path is not; the
        // token is adopted before anything opens.
        QTest::newRow("obsidian link wins over file") << Payload{{"obsidianLink", link}, {"filePath", "/v/_inbox/a.md"}}
                                                      << "tok-2" << QStringList{"token tok-2", "open " + link};
        // The fake handlers know only "obsidian" and "file", so this scheme has no handler and the
        // click falls back to a file URL built from filePath.
        QTest::newRow("unhandled scheme falls back to file") << Payload{{"obsidianLink", "nothandled://x"},
            {"filePath", "/v/_inbox/a.md"}} << "" << QStringList{"open file:///v/_inbox/a.md"};
        QTest::newRow("link that does not parse falls back to file")
            << Payload{{"obsidianLink", "::not a url"}, {"filePath", "/v/a b.md"}} << "" << QStringList{"open file:///v/a b.md"};
        // With only a folder path in the payload, that folder itself is opened as a file URL.
        QTest::newRow("batched notice opens the inbox folder")
            << Payload{{"filePath", "/v/_inbox"}} << "" << QStringList{"open file:///v/_inbox"};
    }
    void clickRouting()
    {
        QFETCH(Payload, payload);
        QFETCH(QString, token);
        QFETCH(QStringList, done);

        FakeNotifications centre;
        // The list of schemes given here is what decides the fallback rows above.
        FakeSchemeHandlers handlers({"obsidian", "file"});
        QStringList happened;
        NotificationDelegate delegate(centre, handlers,
            {.showCaptureSettings = [&] { happened << "settings"; },
                .showRecorder = [&] { happened << "recorder"; },
                .open = [&](const QUrl& url) { happened << "open " + url.toString(); },
                .showMenu = [&] { happened << "menu"; },
                .adoptActivationToken = [&](const QString& t) { happened << "token " + t; }});
        NotificationRequest request;
        request.identifier = "harkwell.transcript.x";
        request.payload = payload;
        // The token callback and an open may already have run here; only the window-opening
        // callbacks are required to be deferred.
        centre.click(request, token);

        // Windows open on a later turn of the main loop, after the click has been answered.
        QVERIFY(!happened.contains("settings") && !happened.contains("recorder") && !happened.contains("menu"));
        // A single pass of queued events must be enough, and the comparison is ordered, so for the
        // menu row "token tok-1" has to come before "menu".
        QCoreApplication::processEvents();
        QCOMPARE(happened, done);
    }

    // A ~/Library file kept because a newer one took its place is the user's to settle: said once,
    // in the log and in a notice, not at every start.
    void aLibraryFileKeptForAConflictIsToldOnce()
    {
        test::TempHome home;
        FakeNotifications notifications;
        LayoutMove::Outcome outcome;
        // One conflict: the kept file under ~/Library paired with the settings file that replaced
        // it.
        outcome.conflicts = {{home.path() + "/Library/Application Support/harkwell/settings.json", Paths::settingsFile()}};
        // Two simulated starts with the same outcome; the second must add neither a notice nor a
        // log line.
        for (int start = 1; start <= 2; ++start) {
            LayoutMoveReport::report(outcome, notifications);
            // QTRY_COMPARE waits for a notice that may be posted on a later loop turn; the extra
            // processEvents and recheck catch a second notice arriving late.
            QTRY_COMPARE(notifications.posted().size(), 1);
            QCoreApplication::processEvents();
            QCOMPARE(notifications.posted().size(), 1);
            QCOMPARE(logText().count(Paths::settingsFile() + " already exists"), 1);
        }
        const NotificationRequest notice = notifications.posted().first();
        QCOMPARE(notice.title, QString::fromUtf8(LayoutMoveReport::kConflictTitle));
        QVERIFY2(notice.body.contains(outcome.conflicts.first().kept) && notice.body.contains(Paths::settingsFile()),
            qPrintable(notice.body));
    }

    // --- login item ---

    void loginItemFirstLaunchRegistersAndRemembers()
    {
        test::TempHome home;
        Defaults defaults = Defaults::standard();
        // The older decision key is set so the test can see that the first run removes it.
        defaults.setValue(LoginItem::kOlderDecidedKey, true);
        // A path with a space forces the Exec value to be quoted, as the check below expects.
        XdgAutostart autostart("/opt/Hark well/bin/harkwell");
        LoginItem item(autostart, defaults, true);

        item.enableByDefaultOnce();
        QVERIFY(!defaults.contains(LoginItem::kOlderDecidedKey));
        QVERIFY(defaults.boolValue(LoginItem::kChosenKey));
        QCOMPARE(autostart.status(), AutostartStatus::Enabled);
        QVERIFY(readFile(Paths::autostartFile()).contains("Exec=\"/opt/Hark well/bin/harkwell\"\n"));
        // Shown in the session's list of programs started at login as the installed entry is.
        const QString installed = readFile(HARKWELL_DESKTOP_ENTRY);
        // For each key the whole line is copied from the installed desktop entry, from its leading
        // newline through the trailing one, and must appear verbatim in the autostart entry.
        for (const char* key : {"\nIcon=", "\nComment="}) {
            const qsizetype at = installed.indexOf(key);
            QVERIFY(at >= 0);
            // Length is the next newline's position minus the start plus one, so the slice
            // includes both newlines and cannot match a longer line with the same prefix.
            const QString line = installed.mid(at, installed.indexOf('\n', at + 1) - at + 1);
            QVERIFY2(readFile(Paths::autostartFile()).contains(line), qPrintable(line));
        }
        const QString log = logText();
        QVERIFY(log.contains("[harkwell] login item: not registered\n"));
        QVERIFY(log.contains("[harkwell] login item: on by default (no choice made yet)\n"));
        QVERIFY(log.contains("[harkwell] login item: registered (now enabled)\n"));

        // The user turns it off; later launches leave it off.
        QVERIFY(!item.set(false).has_value());
        QVERIFY(!QFile::exists(Paths::autostartFile()));
        QVERIFY(logText().contains("[harkwell] login item: unregistered (now not registered)\n"));
        // Once the user has chosen, a later first-run call must not register again.
        item.enableByDefaultOnce();
        QCOMPARE(autostart.status(), AutostartStatus::NotRegistered);
    }

    void loginItemEntryHiddenCountsAsOff()
    {
        test::TempHome home;
        // An entry marked Hidden=true counts as not registered, and registering replaces it with
        // an enabled one.
        home.writeFile(Paths::autostartFile(), "[Desktop Entry]\nType=Application\nHidden=true\n");
        XdgAutostart autostart("/usr/bin/harkwell");
        QCOMPARE(autostart.status(), AutostartStatus::NotRegistered);
        QVERIFY(autostart.registerItem().has_value());
        QCOMPARE(autostart.status(), AutostartStatus::Enabled);
    }

    // Installed on the PATH, the entry names the command, so the login start follows the installed
    // copy; any other binary (a build tree, a copy elsewhere) is named by its path.
    void loginItemNamesTheCommandOnlyWhenThePathFindsThisBinary_data()
    {
        QTest::addColumn<QString>("onPath");
        QTest::addColumn<QString>("exec");
        QTest::newRow("this binary") << "bin/harkwell"
                                     << "harkwell";
        QTest::newRow("a link to this binary") << "links/harkwell"
                                               << "harkwell";
        QTest::newRow("another binary") << "other/harkwell"
                                        << "\"%1/build/harkwell\"";
        QTest::newRow("none on the path") << ""
                                          << "\"%1/build/harkwell\"";
    }
    void loginItemNamesTheCommandOnlyWhenThePathFindsThisBinary()
    {
        QFETCH(QString, onPath);
        QFETCH(QString, exec);
        test::TempHome home;
        // build/harkwell is the running binary; bin/harkwell links to it and links/harkwell links
        // to that link, so both resolve to the same file.
        const QString self = home.writeFile("build/harkwell", "binary");
        QDir().mkpath(home.path() + "/bin");
        QVERIFY(QFile::link(self, home.path() + "/bin/harkwell"));
        QDir().mkpath(home.path() + "/links");
        QVERIFY(QFile::link(home.path() + "/bin/harkwell", home.path() + "/links/harkwell"));
        home.writeFile("other/harkwell", "another binary");
        // "bin/harkwell" stands for the installed binary itself, reached through its own link.
        const QString executable = onPath == "bin/harkwell" ? home.path() + "/bin/harkwell" : self;
        // An empty onPath stands for no harkwell found on the PATH and is passed as a null string;
        // %1 in the expected value becomes the temporary home.
        QCOMPARE(XdgAutostart::execValue(executable, onPath.isEmpty() ? QString() : home.path() + "/" + onPath),
            exec.contains("%1") ? exec.arg(home.path()) : exec);
    }

    // An entry a build tree wrote is taken over by the installed copy the PATH finds, and by
    // nothing else.
    void loginItemFollowsTheInstalledCopy_data()
    {
        QTest::addColumn<bool>("runningTheInstalledCopy");
        QTest::addColumn<QString>("exec");
        QTest::newRow("the installed copy") << true << "Exec=harkwell\n";
        QTest::newRow("another copy") << false << "Exec=\"/src/build/harkwell\"\n";
    }
    void loginItemFollowsTheInstalledCopy()
    {
        QFETCH(bool, runningTheInstalledCopy);
        QFETCH(QString, exec);
        test::TempHome home;
        const QString installed = home.writeFile("usr/bin/harkwell", "binary");
        // Made executable so a PATH lookup can find it; PATH is then narrowed to its folder alone.
        QVERIFY(QFile::setPermissions(installed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString copy = home.writeFile("copy/harkwell", "another binary");
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(home.path() + "/usr/bin"));
        // An entry left by a build tree, with an extra Terminal line that must survive the
        // rewrite.
        home.writeFile(
            Paths::autostartFile(), "[Desktop Entry]\nType=Application\nExec=\"/src/build/harkwell\"\nTerminal=false\n");

        Defaults defaults = Defaults::standard();
        // The choice is already recorded, so any change to Exec here comes from following the
        // installed copy, not from a first-run registration.
        defaults.setBool(LoginItem::kChosenKey, true);
        XdgAutostart autostart(runningTheInstalledCopy ? installed : copy);
        LoginItem(autostart, defaults, true).enableByDefaultOnce();
        // PATH is restored before any check, since a failing QVERIFY returns from the slot at
        // once.
        qputenv("PATH", oldPath);
        const QString entry = readFile(Paths::autostartFile());
        QVERIFY2(entry.contains(exec), qPrintable(entry));
        QVERIFY(entry.contains("Terminal=false\n"));
        QCOMPARE(logText().contains("[harkwell] login item: now starts the installed copy\n"), runningTheInstalledCopy);
    }

    void loginItemExecLineQuotesEveryReservedCharacter()
    {
        // The path is wrapped in double quotes; quote, dollar, backquote and backslash each get a
        // backslash, then every backslash is doubled once more, and % becomes %%. So "q" becomes
        // \\"q\\" and one backslash becomes four.
        QCOMPARE(
            XdgAutostart::execLine(R"(/a b/"q"/$x/`c`/back\slash/100%)"), R"("/a b/\\"q\\"/\\$x/\\`c\\`/back\\\\slash/100%%")");
    }

    void loginItemFailedDefaultIsTriedAgain()
    {
        test::TempHome home;
        Defaults defaults = Defaults::standard();
        FakeAutostart autostart;
        // Every register call on the fake fails with this text.
        autostart.setFailure("read-only file system");
        LoginItem item(autostart, defaults, true);

        item.enableByDefaultOnce();
        // After a failed registration no choice is recorded, so the next launch tries again, which
        // is why registerCalls reaches 2.
        QVERIFY(!defaults.contains(LoginItem::kChosenKey));
        QVERIFY(logText().contains("[harkwell] login item: register failed -- read-only file system\n"));
        item.enableByDefaultOnce();
        QCOMPARE(autostart.registerCalls(), 2);

        // A failed switch in the settings window is still the user's choice.
        QCOMPARE(item.set(false), std::optional<QString>("read-only file system"));
        QVERIFY(defaults.boolValue(LoginItem::kChosenKey));
    }

    void loginItemStatusDecides_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("hasBundle");
        QTest::addColumn<bool>("chosenBefore");
        QTest::addColumn<int>("registers");
        QTest::addColumn<bool>("chosenAfter");
        // Enabled and awaiting approval are taken as chosen without registering; not found
        // registers once; an earlier choice with no entry is left alone; without a bundle
        // identifier nothing is registered or recorded.
        QTest::newRow("enabled already: taken as chosen") << int(AutostartStatus::Enabled) << true << false << 0 << true;
        QTest::newRow("awaiting approval: taken as chosen")
            << int(AutostartStatus::RequiresApproval) << true << false << 0 << true;
        QTest::newRow("not found: default applied") << int(AutostartStatus::NotFound) << true << false << 1 << true;
        QTest::newRow("user removed it after choosing") << int(AutostartStatus::NotRegistered) << true << true << 0 << true;
        QTest::newRow("no bundle identifier") << int(AutostartStatus::NotRegistered) << false << false << 0 << false;
    }
    void loginItemStatusDecides()
    {
        QFETCH(int, status);
        QFETCH(bool, hasBundle);
        QFETCH(bool, chosenBefore);
        QFETCH(int, registers);
        QFETCH(bool, chosenAfter);
        test::TempHome home;
        Defaults defaults = Defaults::standard();
        if (chosenBefore)
            defaults.setBool(LoginItem::kChosenKey, true);
        FakeAutostart autostart;
        // Statuses travel through the table as int and are cast back to the enum here.
        autostart.setStatus(AutostartStatus(status));
        LoginItem(autostart, defaults, hasBundle).enableByDefaultOnce();
        QCOMPARE(autostart.registerCalls(), registers);
        QCOMPARE(defaults.boolValue(LoginItem::kChosenKey), chosenAfter);
    }

    void loginItemDescriptions()
    {
        QCOMPARE(LoginItem::describe(AutostartStatus::RequiresApproval), QString("requires approval of the autostart entry"));
        // A value outside the known statuses is described with its number.
        QCOMPARE(LoginItem::describe(AutostartStatus(7)), QString("unknown (7)"));
    }

    // --- relaunch ---

    void relaunchHelperStartsPathsWithShellCharactersAsGiven()
    {
        test::TempHome home;
        // A folder name that would run a command if it were pasted into the script text.
        const QString folder = home.make(R"(odd "dir" $(touch pwned) `x` 'q')");
        const QString marker = home.path() + "/started";
        const QString program = folder + "/harkwell";
        {
            QFile file(program);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QStringLiteral("#!/bin/sh\necho started > '%1'\n").arg(marker).toUtf8());
            // The executable bit is set while the file is open; the scope closes the file before
            // the helper runs it.
            file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
        }
        // A process that has already ended: the helper must not wait for it.
        QProcess gone;
        gone.start("/bin/true");
        const qint64 gonePid = gone.processId();
        QVERIFY(gone.waitForFinished());
        QVERIFY(AppRelaunch::startHelper(gonePid, program).has_value());
        // The marker shows the program ran; up to ten seconds are allowed because the helper runs
        // in the background.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
        // No pwned file in either the working folder or the odd folder means the substitution was
        // never run.
        QVERIFY(!QFile::exists(QDir::currentPath() + "/pwned"));
        QVERIFY(!QFile::exists(folder + "/pwned"));
        // Past the first two arguments, the script name, the pid and the program come as separate
        // arguments, never joined into script text.
        QCOMPARE(AppRelaunch::helperArguments(42, program).mid(2), (QStringList{"sh", "42", program}));
    }

    // --- one instance ---

    void secondInstanceIsRefusedUntilFirstEnds()
    {
        test::TempHome home;
        // Held in a unique_ptr so the first lock can be dropped partway through the test.
        auto first = std::make_unique<InstanceLock>(Paths::instanceLockFile());
        QVERIFY(first->acquire().has_value());
        InstanceLock second(Paths::instanceLockFile());
        const auto refused = second.acquire();
        QVERIFY(!refused.has_value());
        // The refusal names the holder's pid, which is this process, since both locks live here.
        QVERIFY(refused.error().text.contains(QString::number(QCoreApplication::applicationPid())));
        // Destroying the first lock releases it, and the same second object may then acquire it.
        first.reset();
        QVERIFY(second.acquire().has_value());
    }
};

// Generates main(), which creates the application object and runs each private slot in order.
QTEST_MAIN(AppShellTest)
#include "tst_app_shell.moc"
