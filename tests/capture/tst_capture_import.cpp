// Sending recordings already in Voice Memos, and keeping Voice Memos running.

#include "CaptureFixtures.h"
#include "capture/CaptureImport.h"
#include "capture/VoiceMemosKeeper.h"
#include "platform/apps/DesktopApplicationLauncher.h"
#include "platform/apps/FakeApplicationLauncher.h"
#include "platform/clock/Clock.h"
#include "platform/filesystem/FakeFileSystem.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "support/TempHome.h"

#include <cerrno>
#include <ctime>

using namespace harkwell;
using namespace std::chrono_literals;
using test::logText;

namespace {

// The machine's own, where a test works with real files, processes or time.
SystemClock wallClock;
// Used by the tests that list a real temporary home; the unreadable-folder test passes a
// FakeFileSystem instead, so that listing fails with a chosen errno.
LocalFileSystem localFiles;
// Passed to the keeper in linuxDesktopNeverFindsVoiceMemos, where the test expects the app to be
// reported as not found.
DesktopApplicationLauncher desktopLauncher;

// Relative to the test home: files written here through TempHome are the ones the import lists
// from Paths::voiceMemosFolder().
const QString kRecordings = QStringLiteral("Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings/");
// The keeper test counts this line rather than just searching for it: each check that finds no app
// adds one, so the count tells how many checks ran.
const QString kKeeperNotFound = QStringLiteral("[harkwell] voice memos keeper: Voice Memos.app not found");

QDateTime localDay(int y, int m, int d) { return QDateTime(QDate(y, m, d), QTime(0, 30), Qt::LocalTime); }

}  // namespace

class CaptureImportTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Half past midnight in Berlin is the day before in UTC: the cut-off must be the local day.
        qputenv("TZ", "Europe/Berlin");
        // tzset makes the C library reread TZ at once; otherwise the zone in use would not follow
        // the new variable.
        tzset();
    }

    void listsRecordingsFromTheirDay_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QDateTime>("since");  // invalid: no date
        QTest::addColumn<QStringList>("names");
        // The listing drops the hidden dot-file, the .qta and the .txt, and keeps .WAV whatever
        // its case. It sorts by plain character order, so "+" and digits come before "M".
        const QStringList mixed{"20250301 090000.m4a", "20250228 235959.m4a", "Memo.WAV", "x.qta", ".20250302 hidden.m4a",
            "notes.txt", "123.m4a", "+2026031.wav"};
        QTest::newRow("all, sorted, any case of extension")
            << mixed << QDateTime()
            << QStringList{"+2026031.wav", "123.m4a", "20250228 235959.m4a", "20250301 090000.m4a", "Memo.WAV"};
        // With a cut-off, 123.m4a and Memo.WAV drop out along with the day before.
        QTest::newRow("from 1 March 2025") << mixed << localDay(2025, 3, 1)
                                           << QStringList{"20250301 090000.m4a"};  // "+2026031" reads as a number but sorts below
        QTest::newRow("empty folder") << QStringList{} << QDateTime() << QStringList{};
        // A folder that holds files but no listable recording still gives an empty list, not an
        // error.
        QTest::newRow("nothing of audio") << QStringList{".a.m4a", "b.txt"} << QDateTime() << QStringList{};
    }
    void listsRecordingsFromTheirDay()
    {
        QFETCH(QStringList, files);
        QFETCH(QDateTime, since);
        QFETCH(QStringList, names);
        test::TempHome home;
        home.make(kRecordings);
        for (const QString& file : files)
            home.writeFile(kRecordings + file, "x");

        // An invalid QDateTime in the row means no cut-off; a valid one is passed as the day to
        // start from.
        const auto recordings
            = CaptureImport::voiceMemosRecordings(since.isValid() ? std::optional(since) : std::nullopt, localFiles);
        // The folder exists even in the empty rows because home.make created it, so listing
        // succeeds.
        QVERIFY(recordings.has_value());
        QCOMPARE(recordings->names, names);
        QCOMPARE(recordings->folder.id, "voice-memos");
        QCOMPARE(recordings->folder.displayName, "Voice Memos");
        QCOMPARE(recordings->folder.normaliser, WatchedFolder::Normaliser::VoiceMemos);
        QCOMPARE(recordings->folder.path, Paths::voiceMemosFolder());
    }

    void queuesByForgettingAndReportsWhatWasSeen()
    {
        test::TempHome home;
        FakeClock clock;
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        home.writeFile(kRecordings + "20250301 090000.m4a", "x");
        home.writeFile(kRecordings + "20250302 090000.m4a", "x");
        store.markSeen("20250301 090000.m4a", "250301-090000", "voice-memos", clock.now());

        // queueExisting forgets each listed name in the store. queued counts all listed
        // recordings; previouslySeen counts only those the store had marked.
        const auto result = CaptureImport::queueExisting(std::nullopt, store, localFiles);
        QVERIFY(result.has_value());
        QCOMPARE(result->folderPath, Paths::voiceMemosFolder());
        QCOMPARE(result->queued, 2);
        QCOMPARE(result->previouslySeen, 1);
        QVERIFY(!store.hasSeen("20250301 090000.m4a", "voice-memos"));
        QCOMPARE(store.seenCount("voice-memos"), 1);  // the index marker keeps the folder from being indexed away
        QVERIFY(logText().contains(QString("[harkwell] capture import: 2 recordings from %1 queued (1 were marked seen)")
                                       .arg(Paths::voiceMemosFolder())));
    }

    void nothingToQueueTouchesNothing()
    {
        test::TempHome home;
        home.make(kRecordings);
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
        // With nothing listed, no state file is created and no import line is logged.
        const auto result = CaptureImport::queueExisting(std::nullopt, store, localFiles);
        QCOMPARE(result->queued, 0);
        QCOMPARE(result->previouslySeen, 0);
        QVERIFY(!QFile::exists(Paths::stateFile()));
        QVERIFY(!logText().contains("capture import"));
    }

    void unreadableFolderFailsBeforeAnyChange()
    {
        test::TempHome home;
        home.writeFile(kRecordings + "20250301 090000.m4a", "x");
        FakeFileSystem files;
        // Listing the folder through this file system fails with EACCES, although the real
        // recording is there.
        files.denyListing(Paths::voiceMemosFolder(), EACCES);
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
        const auto result = CaptureImport::queueExisting(std::nullopt, store, files);
        QVERIFY(!result.has_value());
        QCOMPARE(result.error().path, Paths::voiceMemosFolder());
        // The message ends in the standard text for EACCES.
        QCOMPARE(result.error().text(), "Cannot read the Voice Memos folder: Permission denied");
        // The failure comes before the store is touched, so no state file is written.
        QVERIFY(!QFile::exists(Paths::stateFile()));

        // A folder that is not there at all is unreadable too.
        QDir(Paths::voiceMemosFolder()).removeRecursively();
        QVERIFY(!CaptureImport::voiceMemosRecordings(std::nullopt, localFiles).has_value());
    }

    void keeperChecksAfterOneSecondThenEveryFiveMinutes()
    {
        test::TempHome home;
        FakeClock clock;
        FakeApplicationLauncher launcher;
        VoiceMemosKeeper keeper(launcher, clock);
        keeper.start();
        keeper.start();
        // One pending sleep after two start() calls: a second start does not add another check
        // loop.
        QCOMPARE(clock.pendingSleepers(), 1);

        // Not installed: every check says so and nothing else happens.
        clock.advance(999ms);
        QCOMPARE(clock.pendingSleepers(), 1);
        clock.advance(1ms);
        QTRY_COMPARE(logText().count(kKeeperNotFound), 1);
        // Waiting for the keeper to sleep again before each advance makes the next interval count
        // from that sleep; advancing earlier would pass time no one waits on.
        QTRY_COMPARE(clock.pendingSleepers(), 1);
        // kCheckInterval is the 300 s named in the keeper's "on" line.
        clock.advance(VoiceMemosKeeper::kCheckInterval);
        QTRY_COMPARE(logText().count(kKeeperNotFound), 2);

        // Installed and running: nothing launched, nothing logged.
        launcher.setInstalled(VoiceMemosKeeper::kBundleIdentifier, "/Applications/VoiceMemos.app");
        launcher.setRunning(VoiceMemosKeeper::kBundleIdentifier, true);
        QTRY_COMPARE(clock.pendingSleepers(), 1);
        clock.advance(VoiceMemosKeeper::kCheckInterval);
        QTRY_COMPARE(clock.pendingSleepers(), 1);
        // Running is checked before any launch, so an installed, running app is left alone.
        QVERIFY(launcher.launched().isEmpty());

        // Quit by the user: started again, hidden, at the next check; a failure is logged with its reason.
        launcher.setRunning(VoiceMemosKeeper::kBundleIdentifier, false);
        clock.advance(VoiceMemosKeeper::kCheckInterval);
        QTRY_VERIFY(logText().contains("[harkwell] voice memos keeper: launched Voice Memos (hidden)"));
        // launched() holds the path given to setInstalled.
        QCOMPARE(launcher.launched(), QStringList{"/Applications/VoiceMemos.app"});
        launcher.setLaunchError(QString("The application could not be opened."));
        QTRY_COMPARE(clock.pendingSleepers(), 1);
        // The app is still not running, so this check tries to launch again and gets the set
        // error.
        clock.advance(VoiceMemosKeeper::kCheckInterval);
        QTRY_VERIFY(logText().contains("[harkwell] voice memos keeper: launch failed -- The application could not be opened."));

        keeper.stop();
        // A second stop is harmless: the "off" line is logged only once, as checked below.
        keeper.stop();
        QTRY_COMPARE(clock.pendingSleepers(), 1);
        // A stopped keeper runs no check even an hour on: launched() stays at the two attempts,
        // the failed one included.
        clock.advance(1h);
        QTest::qWait(0);
        QCOMPARE(launcher.launched().size(), 2);
        const QString log = logText();
        // The double start and the double stop each log once. The not-found line comes only from
        // the two checks made while the app was not installed.
        QCOMPARE(log.count("[harkwell] voice memos keeper: on (check every 300s)"), 1);
        QCOMPARE(log.count("[harkwell] voice memos keeper: off"), 1);
        QCOMPARE(log.count(kKeeperNotFound), 2);
    }

    void linuxDesktopNeverFindsVoiceMemos()
    {
        test::TempHome home;
        FakeClock clock;
        VoiceMemosKeeper keeper(desktopLauncher, clock);
        keeper.start();
        // One second is the delay before the first check.
        clock.advance(1s);
        QTRY_VERIFY(logText().contains(kKeeperNotFound));
        keeper.stop();
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(CaptureImportTest)
#include "tst_capture_import.moc"
