// Start-up in the application's order: the migration first, the scanner when the menu is first
// built, the launch sequence (the capture road, then the recorder), then the menu's appear work
// (click handling, the search key, a first launch's welcome window). The pipeline starts only with
// a watched folder (warning once about a missing pairing); a settings save re-applies the keeper,
// the pipeline and the coordinator's folders; the menu's commands and notification clicks reach
// their windows.

#include "MenuTree.h"
#include "RecordingServices.h"
#include "app/AppDelegate.h"
#include "app/HarkwellApp.h"
#include "foundation/HarkwellLog.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/paths/Paths.h"
#include "platform/schemes/SchemeHandlers.h"
#include "support/TempHome.h"

#include <QFile>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

using namespace harkwell;
using harkwell::test::RecordingServices;

namespace {

// Waits for the log to finish writing, then reads the log file and returns its non-empty lines
// without their time stamps. If the file cannot be opened it returns an empty list, so a missing
// log reads as no lines.
QStringList logLines()
{
    HarkwellLog::waitUntilWritten();
    QFile file(Paths::logFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            lines << QString::fromUtf8(line.mid(line.indexOf(' ') + 1));  // without the time stamp
    return lines;
}

// The exact pairing warning expected when upload is on, a folder is watched and the computer is
// unpaired. It is compared whole against the log, so any change to the application's wording must
// be copied here.
const QString kNotPaired = QStringLiteral(
    "[harkwell] capture pipeline: upload is on but this computer is not paired yet (Settings > Captures > Connect to "
    "Mirelon\u2026). Captures are copied to the vault meanwhile; each upload reads the keyring, so no restart is needed "
    "after pairing.");
// Logged when no watched folder is enabled. The "nothing watched" rows expect this line and no
// pairing warning, even with upload on and the computer unpaired.
const QString kNotStarting = QStringLiteral("[harkwell] capture pipeline: no watched folders enabled; not starting");

}  // namespace

// Drives AppDelegate and HarkwellApp against RecordingServices, which appends each service call as
// a string to services.calls. Most tests pin start-up order by comparing that list.
class StartupTest : public QObject {
    Q_OBJECT
private slots:
    // Each row sets the five service flags and gives the calls and log lines expected after the
    // fixed head. keep is true only in the paired row, so only that row's head starts the keeper.
    void launchSequence_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::addColumn<bool>("watching");
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("paired");
        QTest::addColumn<bool>("recording");
        QTest::addColumn<QStringList>("tail");     // the calls after the login item
        QTest::addColumn<QStringList>("logTail");  // the lines after the launch line

        // The pipeline's launch work runs whether or not a folder is watched.
        const QStringList notify{"notifier.connect", "status.start", "pipeline.launch"};
        // The full recorder tail appears only when recording is true. In the "no audio system" row
        // only recorder.launchCheck is left.
        const QStringList recorder{"recorder.launchCheck", "recorder.install", "recorder.applyQuickKey"};
        // With nothing watched, pipeline.resumeUnfinished takes the place of pipeline.start and
        // kNotStarting is logged.
        QTest::newRow("first launch: nothing watched")
            << false << false << false << false << true << notify + QStringList{"pipeline.resumeUnfinished"} + recorder
            << QStringList{kNotStarting};
        QTest::newRow("watching, upload off")
            << false << true << false << false << true << notify + QStringList{"pipeline.start"} + recorder << QStringList{};
        QTest::newRow("watching, upload on, not paired")
            << false << true << true << false << true << notify + QStringList{"pipeline.start"} + recorder
            << QStringList{kNotPaired};
        QTest::newRow("watching, paired") << true << true << true << true << true
                                          << notify + QStringList{"pipeline.start"} + recorder << QStringList{};
        QTest::newRow("upload on, not paired, nothing watched: no pairing warning")
            << false << false << true << false << true << notify + QStringList{"pipeline.resumeUnfinished"} + recorder
            << QStringList{kNotStarting};
        // The launch check still runs without an audio system, but install and applyQuickKey are
        // not called.
        QTest::newRow("no audio system: unfinished recordings are still looked for")
            << false << true << false << false << false << notify + QStringList{"pipeline.start", "recorder.launchCheck"}
            << QStringList{};
    }
    // Runs applicationDidFinishLaunching once per row, then checks the calls as head plus tail and
    // the log as the launch line plus logTail.
    void launchSequence()
    {
        QFETCH(bool, keep);
        QFETCH(bool, watching);
        QFETCH(bool, upload);
        QFETCH(bool, paired);
        QFETCH(bool, recording);
        QFETCH(QStringList, tail);
        QFETCH(QStringList, logTail);
        // Each row gets its own home, so the launch line must be the first line of its log and
        // lines from earlier rows cannot leak in.
        test::TempHome home;
        RecordingServices services;
        services.keep = keep;
        services.watching = watching;
        services.upload = upload;
        services.paired = paired;
        services.recording = recording;

        // The AppDelegate is a temporary that is gone after this statement. Only services.calls
        // and the log are left to inspect.
        AppDelegate(services).applicationDidFinishLaunching();

        // Only the keeper step depends on a flag; the other three head calls come in this order in
        // every row.
        const QStringList head{
            "environmentCheck", keep ? "keeper.start" : "keeper.stop", "retryWatermark", "loginItem.enableByDefaultOnce"};
        QCOMPARE(services.calls, head + tail);
        const QStringList lines = logLines();
        QVERIFY(!lines.isEmpty());
        // Only the "1." start of the version is checked, so the rest of the launch line may vary.
        QVERIFY2(lines.first().startsWith("[harkwell] launch: 1."), qPrintable(lines.first()));
        // mid(1) drops the launch line. The "nothing watched" rows therefore expect exactly one
        // more line, kNotStarting.
        QCOMPARE(lines.mid(1), logTail);
    }

    // launchLine writes "[harkwell] launch: <version> (<variant>)" and puts "?" in place of each
    // empty part.
    void launchLineFallsBackToQuestionMarks()
    {
        QCOMPARE(AppDelegate::launchLine("1.0.0", "studio"), QString("[harkwell] launch: 1.0.0 (studio)"));
        QCOMPARE(AppDelegate::launchLine("", ""), QString("[harkwell] launch: ? (?)"));
    }

    void applyCaptureSettings_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::addColumn<bool>("watching");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("every folder disabled: pipeline stops") << false << false << QStringList{"keeper.stop", "pipeline.stop"};
        QTest::newRow("a folder enabled: pipeline starts, coordinator reloads")
            << true << true << QStringList{"keeper.start", "pipeline.start", "coordinator.reload"};
    }
    // The settings-save path re-applies the keeper, then the pipeline, and reloads the coordinator
    // only when a folder is watched.
    void applyCaptureSettings()
    {
        QFETCH(bool, keep);
        QFETCH(bool, watching);
        QFETCH(QStringList, calls);
        test::TempHome home;
        RecordingServices services;
        services.keep = keep;
        services.watching = watching;
        services.upload = true;  // no pairing warning here, and the status counter is left alone
        AppDelegate(services).applyCaptureSettings();
        QCOMPARE(services.calls, calls);
        // No log lines on this path: kNotStarting is not written even when every folder is
        // disabled.
        QVERIFY(logLines().isEmpty());
    }

    void applicationStartsInOrder()
    {
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        RecordingServices services;
        // Without a settings file the start counts as a first launch, so the welcome window is
        // expected later.
        services.settingsFile = false;

        HarkwellApp app(services, notifications, schemes);
        QCOMPARE(services.calls, (QStringList{"updater.start", "migration"}));
        // The constructor runs only the updater and the migration; the scanner is made in start().
        QVERIFY(!app.scanner());

        app.start();
        const QStringList launch{"environmentCheck", "keeper.stop", "retryWatermark", "loginItem.enableByDefaultOnce",
            "notifier.connect", "status.start", "pipeline.launch", "pipeline.resumeUnfinished", "recorder.launchCheck",
            "recorder.install", "recorder.applyQuickKey"};
        QCOMPARE(services.calls,
            (QStringList{"updater.start", "migration", "scanner.make"} + launch + QStringList{"search.registerKey"}));
        // The search feature is handed the same scanner object the application holds.
        QCOMPARE(services.searchScanner, app.scanner());

        // The welcome window waits for the appear work to end.
        QTRY_COMPARE(services.calls.last(), QString("welcome.show"));
        // Exactly once, even though the appear work may run again.
        QCOMPARE(services.calls.count("welcome.show"), 1);
    }

    void welcomeCompletionReloadsSettingsAndRefreshesScanner()
    {
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        RecordingServices services;
        services.settingsFile = false;
        HarkwellApp app(services, notifications, schemes);
        app.start();
        // The completion callback is handed over during the appear work, so the test polls until
        // it is set.
        QTRY_VERIFY(services.welcomeCompletion);
        // Waiting for the first scan to end gives a stable listing baseline, so isScanning after
        // completion shows that a new scan began.
        QTRY_VERIFY(!app.scanner()->isScanning());
        const int listings = services.listers->vaultListings;

        services.calls.clear();
        services.welcomeCompletion();
        QCOMPARE(services.calls, QStringList{"settings.load"});
        QVERIFY(app.scanner()->isScanning());
        // Exactly one more vault listing: the completion triggers a single rescan.
        QTRY_COMPARE(services.listers->vaultListings.load(), listings + 1);
    }

    // Settings exist by default here, so each aboutToShow only re-registers the search key and no
    // welcome window is shown.
    void appearRepeatsItsWorkWithoutWelcomeOnceSettingsExist()
    {
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        RecordingServices services;
        HarkwellApp app(services, notifications, schemes);
        app.start();
        services.calls.clear();

        emit app.menu()->aboutToShow();
        emit app.menu()->aboutToShow();
        // Lets queued appear work run before the calls are compared.
        QCoreApplication::processEvents();
        QCOMPARE(services.calls, (QStringList{"search.registerKey", "search.registerKey"}));
    }

    void labelShowsTodayCountFromScanner()
    {
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        RecordingServices services;
        FileEntry today;
        today.id = QUuid::createUuid();
        today.setFilename("today.md");
        today.setRelativePath("today.md");
        // Stamped with the services' clock, so the scanner counts the file as today's.
        today.creationDate = today.modificationDate = services.clock.now();  // the scanner's today
        today.setFullPath(QUrl::fromLocalFile(home.path() + "/today.md"));
        services.listers->setVaultFiles({today});

        HarkwellApp app(services, notifications, schemes);
        app.start();
        // The scan runs asynchronously, so the count is polled.
        QTRY_COMPARE(app.scanner()->todayCount(), 1);
        // The label shows the bare count, "1", while the menu row reads "Today (1)".
        QCOMPARE(app.labelContent().text, QString("1"));
        QVERIFY(test::findRow(app.menuRows(), "Today (1)"));
    }

    // The menu's capture rows read the status the services hand the application.
    void menuShowsTheCaptureStatusItIsHanded()
    {
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        RecordingServices services;
        // With a folder watched the pipeline starts, and the status row reads "starting…" until a
        // poll is recorded.
        services.watching = true;
        HarkwellApp app(services, notifications, schemes);
        app.start();
        QVERIFY(test::findRow(app.menuRows(), "Capture: starting\u2026"));

        // A poll that found nothing changes the row to "Checked HH:mm · nothing new since launch",
        // using the same clock's local time.
        services.captureStatus().recordPoll(0);
        const QString checked = QStringLiteral("Checked %1 \u00b7 nothing new since launch")
                                    .arg(services.clock.now().toLocalTime().toString(QStringLiteral("HH:mm")));
        QTRY_VERIFY(test::findRow(app.menuRows(), checked));
    }

    void menuCommandsAndClicksReachTheirWindows()
    {
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        RecordingServices services;
        HarkwellApp app(services, notifications, schemes);
        app.start();
        // The first scan must end first, so that Refresh starts exactly one new listing.
        QTRY_VERIFY(!app.scanner()->isScanning());
        const int listings = services.listers->vaultListings;
        services.calls.clear();

        const MenuRows rows = app.menuRows();
        // The order of triggering fixes the first four expected calls: recorder.front,
        // search.toggle, settings.show, welcome.show.
        for (const char* text : {"Record\u2026", "Search Vault\u2026", "Settings\u2026", "Welcome & guide\u2026"})
            test::findRow(rows, text)->action();
        // Refresh records no call and is checked only through the vault listing count.
        test::findRow(rows, "Refresh")->action();
        QTRY_COMPARE(services.listers->vaultListings.load(), listings + 1);

        NotificationRequest settingsNotice;
        settingsNotice.payload = {{"action", "captureSettings"}};
        // A click with action "captureSettings" shows settings; one with "recorder" brings the
        // recorder to the front.
        notifications.click(settingsNotice);
        NotificationRequest recorderNotice;
        recorderNotice.payload = {{"action", "recorder"}};
        notifications.click(recorderNotice);
        // Clicks may be handled later, so the test waits until all six calls are in before
        // comparing the order.
        QTRY_COMPARE(services.calls.size(), 6);
        QCOMPARE(services.calls,
            (QStringList{"recorder.front", "search.toggle", "settings.show", "welcome.show", "settings.show", "recorder.front"}));
    }

    void noRecordRowsWithoutAudioSystem()
    {
        test::TempHome home;
        FakeNotifications notifications;
        FakeSchemeHandlers schemes;
        RecordingServices services;
        services.recording = false;
        HarkwellApp app(services, notifications, schemes);
        app.start();
        // Without an audio system the Record row is left out, so Vault is the first row.
        QCOMPARE(app.menuRows().first().text, QString("Vault"));
        // The refresh start() began holds its frame until its listings report back.
        QTRY_VERIFY(!app.scanner()->isScanning());
    }
};

// QTEST_MAIN makes the application object and runs each private slot. A slot named with _data
// supplies the rows for the slot of the same name.
QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
