// Capture status counts: inbox notes by job status, today's total and the newest note; what cannot
// be listed or read shrinks into the counts; the timer's first count comes after 1 s and then every
// 30 s; the coordinator's reports publish only what changed.

#include "foundation/Settings.h"
#include "pipeline/CaptureStatus.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/clock/FakeClock.h"
#include "platform/files/StuckMounts.h"
#include "platform/filesystem/FakeFileSystem.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/paths/Paths.h"
#include "support/Fifo.h"
#include "support/TempHome.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>

using namespace harkwell;
using namespace std::chrono_literals;

namespace {

// The machine's own, where a test works with real files, processes or time.
LocalFileSystem localFiles;
SpawnProcessRunner childProcesses;

// Converts to UTC before formatting, so the trailing Z holds whatever the machine's time zone is;
// seconds are the finest unit written.
QString utcText(const QDateTime& time) { return time.toUTC().toString("yyyy-MM-ddTHH:mm:ssZ"); }

// Each Inbox owns its own temporary home, so no test sees another's notes; tests that also use
// Settings make it after the Inbox.
class Inbox {
public:
    QString vault() const { return home.path() + "/Vault"; }
    QString folder() const { return vault() + "/_inbox"; }

    // A note as the pipeline writes it; absent values leave their line out.
    void note(const QString& name, std::optional<QString> status, std::optional<QDateTime> created = {},
        std::optional<QString> title = {}) const
    {
        // The id is the name up to its first dot: "a.md" gives "a", "capital.MD" gives "capital",
        // and ".hidden.md" gives an empty id.
        const QString id = name.section('.', 0, 0);
        QStringList lines{"---", "id: " + id};
        if (created)
            lines << "created: " + utcText(*created);
        // The top-level "status: pending" is written for every note, yet a "done" job status still
        // counts as done, so the buckets follow the job status nested under source, not this line.
        lines << "classification: voice_memo"
              << "status: pending"
              << "source:"
              << "  type: audio";
        // Indented two spaces so the key sits inside the source block opened above.
        if (status)
            lines << "  mirelon_job_status: " + *status;
        if (title)
            lines << "title: " + *title;
        lines << "---"
              << ""
              << "body";
        home.writeFile("Vault/_inbox/" + name, lines.join('\n').toUtf8());
    }

    test::TempHome home;
};

// 15:00 local on the test day: an hour back stays on the same day, and midnight lies 15 h before
// it.
const QDateTime kNow = QDateTime(QDate(2026, 3, 4), QTime(15, 0)).toLocalTime();

}  // namespace

class CaptureStatusTest : public QObject {
    Q_OBJECT
private slots:
    // Only the listed values map to processing, done or failed; "completed", "unknown", any other
    // value and a missing key all fall into pending.
    void countsByJobStatus_data()
    {
        QTest::addColumn<QString>("status");  // "<absent>": no key at all
        QTest::addColumn<QString>("bucket");
        for (const char* s : {"done"})
            QTest::newRow(s) << s << "done";
        QTest::newRow("processing") << "processing"
                                    << "processing";
        for (const char* s : {"upload_failed", "failed", "poll_timeout", "paywalled"})
            QTest::newRow(s) << s << "failed";
        for (const char* s : {"queued", "skipped", "duplicate_upload", "pending", "completed", "unknown", "<absent>"})
            QTest::newRow(s) << s << "pending";
    }
    void countsByJobStatus()
    {
        QFETCH(QString, status);
        QFETCH(QString, bucket);
        Inbox inbox;
        // Created a minute before kNow, so the note is also today's and not the newest by accident
        // of a later one.
        inbox.note("a.md", status == "<absent>" ? std::nullopt : std::optional(status), kNow.addSecs(-60));
        const CaptureStatus::Snapshot s = CaptureStatus::count(inbox.folder(), kNow, localFiles);
        // All four buckets are checked, so exactly one holds the single note and the others stay
        // at 0.
        const QMap<QString, int> counts{
            {"pending", s.pending}, {"processing", s.processing}, {"done", s.done}, {"failed", s.failed}};
        for (auto it = counts.begin(); it != counts.end(); ++it)
            QCOMPARE(it.value(), it.key() == bucket ? 1 : 0);
    }

    // The status counts cover every note whatever its date, while totalToday starts at midnight:
    // done = midnight + yesterday = 2, but totalToday = midnight, newest, older = 3, with
    // yesterday's note one second too early.
    void todaysTotalAndTheNewestNote()
    {
        Inbox inbox;
        const QDateTime midnight = kNow.date().startOfDay();
        inbox.note("midnight.md", "done", midnight, "Standup");
        inbox.note("yesterday.md", "done", midnight.addSecs(-1), "Late thought");
        // Newest by its created time; its missing title gives a missing mostRecentTitle rather
        // than another note's title.
        inbox.note("newest.md", "queued", kNow.addSecs(-5));  // untitled, though others have titles
        inbox.note("older.md", "failed", kNow.addSecs(-3600), "Older");

        const CaptureStatus::Snapshot s = CaptureStatus::count(inbox.folder(), kNow, localFiles);
        QCOMPARE(s.totalToday, 3);
        QCOMPARE(s.done, 2);
        QCOMPARE(s.pending, 1);
        QCOMPARE(s.failed, 1);
        QCOMPARE(s.mostRecentId, std::optional<QString>("newest"));
        QCOMPARE(s.mostRecentTitle, std::nullopt);
    }

    // A note with no created line still counts toward today and wins as newest over a note dated a
    // minute back.
    void aNoteWithoutCreatedIsTodaysNewest()
    {
        Inbox inbox;
        const QDateTime now = QDateTime::currentDateTime();
        inbox.note("dated.md", "done", now.addSecs(-60), "Dated");
        inbox.note("undated.md", std::nullopt, std::nullopt, "Undated");
        const CaptureStatus::Snapshot s = CaptureStatus::count(inbox.folder(), now, localFiles);
        QCOMPARE(s.totalToday, 2);
        QCOMPARE(s.mostRecentTitle, std::optional<QString>("Undated"));
    }

    // Of seven files only counted.md passes: no frontmatter, an uppercase extension, a leading
    // dot, a non-.md name, a hidden subfolder and a plain subfolder each leave a file out of every
    // bucket.
    void onlyReadableTopLevelNotesCount()
    {
        Inbox inbox;
        inbox.note("counted.md", "done", kNow);
        inbox.home.writeFile("Vault/_inbox/plain.md", "# no frontmatter\n");
        inbox.note("capital.MD", "done", kNow);
        inbox.note(".hidden.md", "done", kNow);
        inbox.note("audio.m4a", "done", kNow);
        inbox.home.writeFile("Vault/_inbox/.audio/inside.md", "---\nid: inside\n---\n");
        inbox.home.writeFile("Vault/_inbox/sub/nested.md", "---\nid: nested\n---\n");
        const CaptureStatus::Snapshot s = CaptureStatus::count(inbox.folder(), kNow, localFiles);
        QCOMPARE(s.done + s.pending + s.processing + s.failed, 1);
        QCOMPARE(s.mostRecentId, std::optional<QString>("counted"));
    }

    // A FIFO blocks an open for reading until a writer appears; finishesWithoutWriter fails the
    // test if count waits on it, and the total of 1 shows the pipe is not counted.
    void aFifoInTheInboxIsPassedOverWithoutWaiting()
    {
        Inbox inbox;
        inbox.note("counted.md", "done", kNow);
        const QString fifo = inbox.folder() + "/pipe.md";
        QVERIFY(test::makeFifo(fifo));
        CaptureStatus::Snapshot s;
        QVERIFY(test::finishesWithoutWriter(fifo, [&] { s = CaptureStatus::count(inbox.folder(), kNow, localFiles); }));
        QCOMPARE(s.done + s.pending + s.processing + s.failed, 1);
        QCOMPARE(s.mostRecentId, std::optional<QString>("counted"));
    }

    // A listing refused with EACCES and a folder that does not exist both give a Snapshot equal to
    // the default one.
    void anUnlistableInboxCountsNothing()
    {
        Inbox inbox;
        inbox.note("a.md", "done", kNow, "A");
        FakeFileSystem files;
        files.denyListing(inbox.folder(), EACCES);
        QCOMPARE(CaptureStatus::count(inbox.folder(), kNow, files), CaptureStatus::Snapshot{});
        QCOMPARE(CaptureStatus::count(inbox.home.path() + "/NoVault/_inbox", kNow, localFiles), CaptureStatus::Snapshot{});
    }

    void countsOneSecondAfterStartThenEveryThirtySeconds()
    {
        Inbox inbox;
        inbox.note("a.md", "done", kNow, "A");
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) { s.vaultPath = inbox.vault(); });
        FakeClock clock(kNow);
        CaptureStatus status(settings, clock, localFiles, stuckMounts, childProcesses);
        QSignalSpy changed(&status, &CaptureStatus::changed);

        // start() only schedules; the first sleeper on the fake clock is the 1 s wait before the
        // first count.
        status.start();
        QTRY_COMPARE_WITH_TIMEOUT(clock.pendingSleepers(), 1, 5000);
        // At 999 ms the sleeper is still waiting, so no count can have run early.
        clock.advance(999ms);
        QCOMPARE(clock.pendingSleepers(), 1);
        clock.advance(1ms);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
        QCOMPARE(status.snapshot().done, 1);
        QCOMPARE(status.snapshot().mostRecentTitle, std::optional<QString>("A"));

        // Published again even when nothing changed, and the inbox is read afresh.
        QTRY_COMPARE_WITH_TIMEOUT(clock.pendingSleepers(), 1, 5000);
        // 29 999 ms into the 30 s interval the next count has still not run, so the note written
        // next must be read by it.
        clock.advance(29999ms);
        QCOMPARE(clock.pendingSleepers(), 1);
        // Written before the tick, so failed = 1 shows the inbox is read afresh at each count, not
        // cached.
        inbox.note("b.md", "failed", kNow, "B");
        clock.advance(1ms);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 5000);
        QCOMPARE(status.snapshot().failed, 1);

        // A restart's first count comes 1 s later; the old schedule stops.
        QTRY_COMPARE_WITH_TIMEOUT(clock.pendingSleepers(), 1, 5000);
        // Timeline from the second count: restart at t = 10 s, while the old schedule's next
        // deadline is t = 30 s.
        clock.advance(10s);
        status.start();
        // Two sleepers: the old schedule's wait is still on the clock beside the new 1 s wait, due
        // at t = 11 s.
        QTRY_COMPARE_WITH_TIMEOUT(clock.pendingSleepers(), 2, 5000);
        clock.advance(1s);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 3, 5000);
        // t = 31 s passes the old deadline at t = 30 s; the 10 s after reach t = 41 s, 30 s after
        // the new first count.
        clock.advance(20s);  // the old schedule's tick, then the new one's at 31 s
        clock.advance(10s);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 4, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(clock.pendingSleepers(), 1, 5000);
        // Had the old schedule's deadline also counted, changed would read 5 here, not 4.
        QCOMPARE(changed.size(), 4);
    }

    // A clock that jumps ahead (a wake from sleep, a time set by hand) gives one count for all the
    // deadlines it passed, and the next comes a full interval or less after it.
    void aJumpOfTheClockCountsOnce_data()
    {
        // 30 s is exactly one interval; 301 s and eight hours pass many deadlines, yet each must
        // give a single count.
        QTest::addColumn<int>("jumpSeconds");
        QTest::newRow("one interval") << 30;
        QTest::newRow("five minutes and a bit") << 301;
        QTest::newRow("eight hours") << 8 * 3600;
    }
    void aJumpOfTheClockCountsOnce()
    {
        QFETCH(int, jumpSeconds);
        Inbox inbox;
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) { s.vaultPath = inbox.vault(); });
        FakeClock clock(kNow);
        CaptureStatus status(settings, clock, localFiles, stuckMounts, childProcesses);
        QSignalSpy changed(&status, &CaptureStatus::changed);
        status.start();
        QTRY_COMPARE_WITH_TIMEOUT(clock.pendingSleepers(), 1, 5000);
        clock.advance(1s);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(clock.pendingSleepers(), 1, 5000);

        // setNow jumps the clock instead of advancing it through each deadline.
        clock.setNow(clock.now().addSecs(jumpSeconds));
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(clock.pendingSleepers(), 1, 5000);
        // The short wait gives any extra count for the skipped deadlines time to arrive before the
        // size is checked.
        QTest::qWait(50);
        QCOMPARE(changed.size(), 2);
        // The next count comes within 30 s of the jump, not at a deadline left from before it.
        clock.advance(30s);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 3, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(clock.pendingSleepers(), 1, 5000);
        QTest::qWait(50);
        QCOMPARE(changed.size(), 3);
    }

    // The wall clock stepped either way (NTP, a time set by hand) moves no count.
    void aWallClockStepMovesNoCount_data()
    {
        // One step backward and one forward, each larger than the 30 s interval.
        QTest::addColumn<qint64>("stepSeconds");
        QTest::newRow("an hour back") << qint64(-3600);
        QTest::newRow("a day ahead") << qint64(86400);
    }
    void aWallClockStepMovesNoCount()
    {
        QFETCH(qint64, stepSeconds);
        Inbox inbox;
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) { s.vaultPath = inbox.vault(); });
        FakeClock clock(kNow);
        CaptureStatus status(settings, clock, localFiles, stuckMounts, childProcesses);
        QSignalSpy changed(&status, &CaptureStatus::changed);
        status.start();
        QTRY_COMPARE_WITH_TIMEOUT(clock.pendingSleepers(), 1, 5000);
        clock.advance(1s);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(clock.pendingSleepers(), 1, 5000);

        // Only the wall time moves; each following count still needs 30 s of clock.advance.
        clock.stepWallClock(std::chrono::seconds(stepSeconds));
        // Two intervals in a row: at 29 999 ms there is still no count, at 30 000 ms there is, for
        // counts 2 and then 3.
        for (int count = 2; count <= 3; ++count) {
            clock.advance(29999ms);
            QTest::qWait(50);
            QCOMPARE(changed.size(), count - 1);
            clock.advance(1ms);
            QTRY_COMPARE_WITH_TIMEOUT(changed.size(), count, 5000);
            QTRY_COMPARE_WITH_TIMEOUT(clock.pendingSleepers(), 1, 5000);
        }
    }

    void coordinatorReportsPublishWhatChanged()
    {
        test::TempHome home;
        Settings settings(Paths::settingsFile());
        FakeClock clock(kNow);
        CaptureStatus status(settings, clock, localFiles, stuckMounts, childProcesses);
        QSignalSpy changed(&status, &CaptureStatus::changed);

        // Two new captures set lastNewCapture as well as lastPoll to the clock's time.
        status.recordPoll(2);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
        QCOMPARE(status.lastPoll(), std::optional(kNow));
        QCOMPARE(status.lastNewCapture(), std::optional(kNow));

        clock.advance(30s);
        // A poll with nothing new moves lastPoll to kNow + 30 s and leaves lastNewCapture at kNow.
        status.recordPoll(0);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 5000);
        QCOMPARE(status.lastPoll(), std::optional(kNow.addSecs(30)));
        QCOMPARE(status.lastNewCapture(), std::optional(kNow));

        // Counting from 2: ok(3) publishes (3), its repeat publishes nothing, ok(4) publishes (4),
        // and the recordPoll below publishes (5) though the clock has not moved.
        status.updateAccess(CaptureAccess::State::ok(3));
        status.updateAccess(CaptureAccess::State::ok(3));
        status.updateAccess(CaptureAccess::State::ok(4));
        status.recordPoll(0);  // a marker: everything before it has been delivered
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 5, 5000);
        // The state last published is the last one given.
        QCOMPARE(status.access(), std::optional(CaptureAccess::State::ok(4)));
    }

private:
    StuckMounts stuckMounts;  // the vault's probes that stayed stuck, as the application keeps them
};

// The tests need an event loop for the timers and signals, but no GUI.
QTEST_GUILESS_MAIN(CaptureStatusTest)
#include "tst_capture_status.moc"
