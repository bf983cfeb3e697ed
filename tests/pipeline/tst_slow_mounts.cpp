// Watched folders on slow mounts at full scale: the real deadline, the data shapes users have and
// the coordinator's clock moving at the pace of real time, so that a drop's way to its note is
// timed as a user meets it, beside a local folder's in the same run.

#include "PipelineFixture.h"

#include "platform/clock/LaunchMoment.h"
#include "support/SlowMount.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

using namespace harkwell;
using namespace harkwell::test;
using namespace std::chrono_literals;

namespace {

// Moves a fake clock on by the real time gone since the last call: the coordinator's ticks and
// pauses come as they do in the application, and the waits of a test never depend on them.
class RealPace {
public:
    explicit RealPace(FakeClock& clock) : m_clock(clock) { m_since.start(); }
    void keep()
    {
        const qint64 gone = m_since.restart();
        m_clock.advance(std::chrono::milliseconds(gone));
        m_elapsed += std::chrono::milliseconds(gone);
    }
    std::chrono::milliseconds elapsed() const { return m_elapsed; }

private:
    FakeClock& m_clock;
    QElapsedTimer m_since;
    std::chrono::milliseconds m_elapsed{0};
};

}  // namespace

class SlowMountsTest : public QObject {
    Q_OBJECT

private slots:
    // A folder on a mount that answers every call slowly is watched while its first index still looks
    // at the files it holds, and a recording dropped there becomes a note at the first poll after it
    // lands, nearly as soon as one dropped into a local folder at the same moment; nothing already
    // there is taken. The drops come just after a tick, as a user's come at any moment.
    void aSlowMountIsCapturedNearlyAsSoonAsALocalFolder_data()
    {
        QTest::addColumn<double>("secondsPerCall");
        QTest::addColumn<int>("oldFiles");
        QTest::addColumn<int>("recordingBytes");
        QTest::addColumn<double>("timesLocal");  // what the slow folder's drop-to-note may take, against the local one's
        QTest::newRow("0.3 s a call, 300 recordings there") << 0.3 << 300 << 200 * 1024 << 2.0;
        // Forty reads of 1.5 s: the copy alone takes a minute.
        QTest::newRow("1.5 s a call, a 5 MB recording") << 1.5 << 1 << 5 * 1024 * 1024 << 0.0;
    }
    void aSlowMountIsCapturedNearlyAsSoonAsALocalFolder()
    {
        QFETCH(double, secondsPerCall);
        QFETCH(int, oldFiles);
        QFETCH(int, recordingBytes);
        QFETCH(double, timesLocal);
        PipelineFixture f(/*uploads*/ false);
        const QString backing = f.home.make(QStringLiteral("Backing"));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < oldFiles; ++i)
            writeAt(backing + QStringLiteral("/old-%1.m4a").arg(i), "old audio", now.addSecs(-7200 + i));
        const QString mountPoint = f.home.path() + QStringLiteral("/Mounts/slow");
        const std::unique_ptr<SlowMount> mount = SlowMount::answeringSlowly(mountPoint, backing, secondsPerCall);
        QVERIFY2(mount->start(), qPrintable(mount->error()));
        const WatchedFolder slow = watchAlso(f, mountPoint, QStringLiteral("Slow"));
        RealPace pace(f.coordinatorClock);
        f.pipeline->start();

        // Once both folders' polls of the second tick (2 s, then every 30 s) have listed them: both
        // drops wait for the same next tick, as they would in the application.
        QTRY_VERIFY_WITH_TIMEOUT((pace.keep(), pace.elapsed() >= 40s), 60000);
        QElapsedTimer sinceDrop;
        sinceDrop.start();
        QByteArray recording(recordingBytes, Qt::Uninitialized);
        for (int i = 0; i < recording.size(); ++i)
            recording[i] = char(i * 7);
        writeAt(backing + QStringLiteral("/new.m4a"), recording, now.addSecs(-120));
        writeAt(f.memos() + QStringLiteral("/local.m4a"), "audio in a local folder", now.addSecs(-60));

        const QString memos = QString::fromLatin1(PipelineFixture::kFolderId);
        qint64 localMs = -1;
        qint64 slowMs = -1;
        const auto noted = [&] {
            if (localMs < 0 && f.settled(QStringLiteral("local.m4a"), memos))
                localMs = sinceDrop.elapsed();
            if (slowMs < 0 && f.settled(QStringLiteral("new.m4a"), slow.id))
                slowMs = sinceDrop.elapsed();
            return localMs >= 0 && slowMs >= 0;
        };
        // Waited for no longer than its limit: a try macro waits three times as long before it fails.
        const auto reached = [&] {
            pace.keep();
            return noted();
        };
        QVERIFY2(QTest::qWaitFor(reached, 400000), qPrintable(f.logText()));
        qInfo("drop to note: %lld ms in the slow folder (%.1f s a call), %lld ms in the local one", slowMs, secondsPerCall,
            localMs);
        f.pipeline->stop();

        // Taken whole at its first try: never let go as a mount that stopped answering.
        QVERIFY2(!f.logText().contains(QStringLiteral("new.m4a released in the seen ledger")), qPrintable(f.logText()));
        QVERIFY(!f.logText().contains(QStringLiteral("[harkwell] capture: [Slow] not answering: ")));
        const QString id = f.ledger->entry(QStringLiteral("new.m4a"), slow.id)->canonicalId;
        QFile copy(*f.inbox().audioCopyPath(id));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll() == recording);
        QCOMPARE(QDir(f.inbox().inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files).size(), 2);
        if (timesLocal > 0)
            QVERIFY2(double(slowMs) <= timesLocal * double(localMs),
                qPrintable(QStringLiteral("%1 ms against %2 ms").arg(slowMs).arg(localMs)));
    }

    // Recordings written while harkwell starts, in a folder so slow that its first index leaves
    // their times to be looked at after the first polls: a folder list saved meanwhile (Settings'
    // Save reloads the coordinator) hands what is left to the new watchers, so each is still taken.
    void aFolderListSavedDuringASlowFirstIndexLeavesNoRecordingBehind()
    {
        PipelineFixture f(/*uploads*/ false);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        LaunchMoment::mark(now.addSecs(-600));
        const auto unmark = qScopeGuard([] { LaunchMoment::mark(QDateTime()); });
        const QString backing = f.home.make(QStringLiteral("Backing"));
        constexpr int kRecordings = 10;
        for (int i = 0; i < kRecordings; ++i)
            writeAt(backing + QStringLiteral("/during-launch-%1.m4a").arg(i), "audio", now.addSecs(-300 + i));
        const QString mountPoint = f.home.path() + QStringLiteral("/Mounts/slow");
        const std::unique_ptr<SlowMount> mount = SlowMount::answeringSlowly(mountPoint, backing, 0.4);
        QVERIFY2(mount->start(), qPrintable(mount->error()));
        watchAlso(f, mountPoint, QStringLiteral("Slow"));
        f.pipeline->start();
        // The coordinator's clock stands still: no poll has looked at the rest yet.
        QTRY_VERIFY2_WITH_TIMEOUT(
            f.logText().contains(QStringLiteral("recorded to be looked at after each poll")), qPrintable(f.logText()), 60000);
        f.coordinator->reload();

        RealPace pace(f.coordinatorClock);
        const auto notes = [&] { return QDir(f.inbox().inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files).size(); };
        // Waited for no longer than its limit: a try macro waits three times as long before it fails.
        const auto reached = [&] {
            pace.keep();
            return notes() == kRecordings;
        };
        QVERIFY2(QTest::qWaitFor(reached, 300000), qPrintable(f.logText()));
        f.pipeline->stop();
    }
};

QTEST_GUILESS_MAIN(SlowMountsTest)
#include "tst_slow_mounts.moc"
