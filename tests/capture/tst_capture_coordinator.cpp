// Folder access states and their texts, one-time notices, and the coordinator's schedule, hand-over
// and access reporting.

#include "CaptureFixtures.h"
#include "capture/CaptureCoordinator.h"
#include "foundation/EnvironmentCheck.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/defaults/Defaults.h"
#include "platform/files/StuckMounts.h"
#include "platform/filesystem/FakeFileSystem.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/media/FakeDurationProbe.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/threads/ThreadPool.h"
#include "support/ProgramLifetime.h"
#include "support/SlowMount.h"
#include "support/TempHome.h"

#include <QDir>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <ctime>

using namespace harkwell;
using namespace std::chrono_literals;
using test::logText;
using test::wav;
using Kind = CaptureAccess::State::Kind;

namespace {

// The machine's own, where a test works with real files, processes or time.
LocalFileSystem localFiles;
SpawnProcessRunner childProcesses;

// The program's: a listing its caller let go at the deadline may return after its test has ended.
FakeFileSystem& programFakeFiles()
{
    static auto* files = new FakeFileSystem;
    return *files;
}

// A coordinator over a temporary home: its folders, fakes and a manual clock.
struct CoordinatorFixture {
    ~CoordinatorFixture()
    {
        coordinator.reset();
        HarkwellLog::waitUntilWritten();
    }

    QString addFolder(const QString& name)
    {
        const QString path = home.make(name);
        QMutexLocker locker(&lock);
        folders.append(WatchedFolder::generic(path, name));
        return path;
    }
    int pollCount()
    {
        QMutexLocker locker(&lock);
        return polls;
    }
    QList<FolderWatcher::NewCapture> captured()
    {
        QMutexLocker locker(&lock);
        return captures;
    }
    // Lets fake time run in steps of the re-check pause until the condition holds.
    bool runUntil(const std::function<bool()>& condition)
    {
        return QTest::qWaitFor(
            [&] {
                if (condition())
                    return true;
                clock.advance(CaptureGuards::kRecheckPause);
                return false;
            },
            20000);
    }
    void restart()
    {
        coordinator.reset();
        store = std::make_unique<CaptureStateStore>(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        coordinator = makeCoordinator();
    }

    test::TempHome home;
    FakeClock clock;
    FakeFileSystem& files = programFakeFiles();  // its faults are kept by path, each test's own
    ThreadPool probeThreads;                     // ends after the probe, which lets a hanging one go
    StuckMounts stuckMounts;
    FakeDurationProbe durations;
    FakeNotifications notifications;
    QMutex lock;  // guards folders and the three records below, filled on the coordinator's queue
    QList<FolderWatcher::NewCapture> captures;
    int polls = 0;
    QList<CaptureAccess::State> voiceMemosStates;
    QList<WatchedFolder> folders;
    std::unique_ptr<CaptureStateStore> store
        = std::make_unique<CaptureStateStore>(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
    std::unique_ptr<CaptureCoordinator> coordinator = makeCoordinator();

private:
    std::unique_ptr<CaptureCoordinator> makeCoordinator()
    {
        auto made = std::make_unique<CaptureCoordinator>(
            *store, CaptureProbes{files, durations, clock, childProcesses, probeThreads, stuckMounts},
            [this] {
                QMutexLocker locker(&lock);
                return folders;
            },
            notifications);
        // Takes each capture as the pipeline does once its note exists: marks it seen.
        made->setOnNewCapture([this](const FolderWatcher::NewCapture& capture) {
            store->markSeen(capture.sourceUrl.fileName(), capture.canonicalId, capture.folderId, clock.now());
            QMutexLocker locker(&lock);
            captures.append(capture);
        });
        made->setOnPollFinished([this](int) {
            QMutexLocker locker(&lock);
            ++polls;
        });
        made->setOnVoiceMemosAccess([this](const CaptureAccess::State& state) {
            QMutexLocker locker(&lock);
            voiceMemosStates.append(state);
        });
        return made;
    }
};

}  // namespace

class CaptureCoordinatorTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qputenv("TZ", "Europe/Berlin");
        tzset();
    }

    void probesAccess_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<CaptureAccess::State>("state");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("logLine");  // empty: no line
        QTest::newRow("disabled, even when absent")
            << "absent" << false << CaptureAccess::State::notConfigured() << "Capture is off"
            << "";
        QTest::newRow("absent") << "absent" << true << CaptureAccess::State::missing() << "Voice Memos folder not found"
                                << "";
        QTest::newRow("a file in its place")
            << "file" << true << CaptureAccess::State::missing() << "Voice Memos folder not found"
            << "";
        QTest::newRow("hidden and other files only")
            << "others" << true << CaptureAccess::State::empty() << "Voice Memos: readable but no audio files"
            << "";
        QTest::newRow("one upper-case M4A") << "one" << true << CaptureAccess::State::ok(1) << "Voice Memos: 1 file visible"
                                            << "";
        QTest::newRow("twelve") << "twelve" << true << CaptureAccess::State::ok(12) << "Voice Memos: 12 files visible"
                                << "";
        QTest::newRow("permission denied, quietly")
            << "EACCES" << true << CaptureAccess::State::denied() << "Voice Memos cannot be read: permission denied"
            << "";
        QTest::newRow("not permitted, quietly")
            << "EPERM" << true << CaptureAccess::State::denied() << "Voice Memos cannot be read: permission denied"
            << "";
        QTest::newRow("other failure is named and logged")
            << "EIO" << true << CaptureAccess::State::unreadable("Input/output error")
            << "Voice Memos cannot be read: Input/output error"
            << "[harkwell] capture: unexpected error probing %1: Input/output error";
        QTest::newRow("its asker cannot start: not answering, not missing")
            << "no asker" << true
            << CaptureAccess::State::unreadable("Could not start the file helper: Resource temporarily unavailable")
            << "Voice Memos cannot be read: Could not start the file helper: Resource temporarily unavailable"
            << "";
        QTest::newRow("a folder gone stale") << "ESTALE" << true << CaptureAccess::State::unreadable("Stale file handle")
                                             << "Voice Memos cannot be read: Stale file handle"
                                             << "[harkwell] capture: unexpected error probing %1: Stale file handle";
    }
    void probesAccess()
    {
        QFETCH(QString, setup);
        QFETCH(bool, enabled);
        QFETCH(CaptureAccess::State, state);
        QFETCH(QString, summary);
        QFETCH(QString, logLine);
        test::TempHome home;
        FakeFileSystem files;
        const QString folder = home.path() + "/Recordings";
        if (setup == "file")
            home.writeFile("Recordings", "x");
        if (setup == "others") {
            home.writeFile("Recordings/.hidden.m4a", "x");
            home.writeFile("Recordings/notes.txt", "x");
        }
        if (setup == "one")
            home.writeFile("Recordings/A.M4A", "x");
        if (setup == "twelve") {
            for (int i = 0; i < 12; ++i)
                home.writeFile(QString("Recordings/%1.wav").arg(i), "x");
        }
        if (setup == "no asker") {
            home.make("Recordings");
            files.failAsker(folder, "Could not start the file helper: Resource temporarily unavailable");
        }
        if (setup.startsWith('E')) {
            home.make("Recordings");
            files.denyListing(folder, setup == "EACCES" ? EACCES : setup == "EPERM" ? EPERM : setup == "EIO" ? EIO : ESTALE);
        }

        const CaptureAccess::State probed = CaptureAccess::check(folder, {"m4a", "wav"}, enabled, files);
        QCOMPARE(probed, state);
        QCOMPARE(probed.summary("Voice Memos"), summary);
        const QString log = logText();
        if (logLine.isEmpty())
            QVERIFY(!log.contains("unexpected error"));
        else
            QVERIFY2(log.contains(logLine.arg(folder)), qPrintable(log));
    }

    void statesTellFileCountsApartAndExplainThemselves()
    {
        QVERIFY(CaptureAccess::State::ok(3) != CaptureAccess::State::ok(4));
        // Any watched folder's words: no Mac app, pane or grant is named.
        QCOMPARE(CaptureAccess::State::ok(1).explanation(), "harkwell can read the folder (1 file).");
        QCOMPARE(CaptureAccess::State::ok(3).explanation(), "harkwell can read the folder (3 files).");
        QCOMPARE(CaptureAccess::State::notConfigured().explanation(), "Capture is switched off in Settings.");
        QCOMPARE(CaptureAccess::State::missing().explanation(),
            "The folder does not exist on this computer. harkwell will pick it up automatically once the folder "
            "appears.");
        const QString empty = CaptureAccess::State::empty().explanation();
        QCOMPARE(empty, "harkwell can read the folder, but it contains no audio files yet. Recordings saved there are sent "
                        "as they appear.");
        QCOMPARE(CaptureAccess::State::denied().explanation(),
            "The folder's permissions do not let harkwell read it. Give your user read access to it; harkwell tries "
            "again at every poll.");
    }

    void notifiesOnceUntilTheFlagIsRemoved()
    {
        test::TempHome home;
        FakeNotifications notifications;
        EnvironmentCheck::notifyOnce(notifications, "probe", "Title", "Body");
        EnvironmentCheck::notifyOnce(notifications, "probe", "Title again", "Body again");
        QTRY_COMPARE(notifications.posted().size(), 1);
        QCOMPARE(notifications.posted()[0].identifier, "env.probe");
        QCOMPARE(notifications.posted()[0].title, "Title");
        QCOMPARE(notifications.posted()[0].body, "Body");
        QVERIFY(Defaults::standard().boolValue("harkwell.envNotified.probe"));

        Defaults::standard().remove("harkwell.envNotified.probe");
        EnvironmentCheck::notifyOnce(notifications, "probe", "Title again", "Body again");
        QTRY_COMPARE(notifications.posted().size(), 2);
        QCOMPARE(notifications.posted()[1].title, "Title again");
    }

    // With no service to show it, or one that refuses it, the notice is still owed.
    void aNoticeNotSentIsOwedStill_data()
    {
        QTest::addColumn<bool>("serviceAnswers");
        QTest::newRow("no notification service") << false;
        QTest::newRow("the service refuses it") << true;
    }
    void aNoticeNotSentIsOwedStill()
    {
        QFETCH(bool, serviceAnswers);
        test::TempHome home;
        FakeNotifications notifications;
        notifications.setAuthorization(
            serviceAnswers ? NotificationAuthorization::Authorized : NotificationAuthorization::NotDetermined);
        if (serviceAnswers)
            notifications.setAddError(QStringLiteral("refused"));
        EnvironmentCheck::notifyOnce(notifications, "probe", "Title", "Body");
        QTRY_VERIFY(!Defaults::standard().boolValue("harkwell.envNotified.probe"));

        notifications.setAuthorization(NotificationAuthorization::Authorized);
        notifications.setAddError(std::nullopt);
        EnvironmentCheck::notifyOnce(notifications, "probe", "Title", "Body");
        QTRY_COMPARE(notifications.posted().size(), 1);
        QVERIFY(Defaults::standard().boolValue("harkwell.envNotified.probe"));
    }

    void withNoFolderItStaysIdle()
    {
        CoordinatorFixture f;
        f.coordinator->start();
        QTRY_VERIFY(logText().contains("[harkwell] capture: no folders enabled; coordinator idle"));
        QCOMPARE(f.clock.pendingSleepers(), 0);
        f.clock.advance(1h);
        QCOMPARE(f.pollCount(), 0);
    }

    void ticksTwoSecondsAfterStartThenEveryThirty()
    {
        CoordinatorFixture f;
        const QString inbox = f.addFolder("Inbox");
        QVERIFY(QDir(inbox).removeRecursively());  // not there yet: not indexed by the first start
        f.coordinator->start();
        f.coordinator->start();
        QTRY_COMPARE(f.clock.pendingSleepers(), 1);
        QTRY_VERIFY(logText().contains("[harkwell] capture: coordinator started (poll=30s, folders=Inbox)"));
        f.clock.advance(1999ms);
        QCOMPARE(f.clock.pendingSleepers(), 1);
        f.clock.advance(1ms);
        QTRY_COMPARE(f.pollCount(), 1);
        QTRY_COMPARE(f.clock.pendingSleepers(), 1);
        f.clock.advance(29999ms);
        QCOMPARE(f.clock.pendingSleepers(), 1);
        f.clock.advance(1ms);
        QTRY_COMPARE(f.pollCount(), 2);
        QCOMPARE(logText().count("coordinator started"), 1);

        f.coordinator->stop();
        QTRY_VERIFY(logText().contains("[harkwell] capture: coordinator stopped"));
        f.clock.advance(1h);
        QTest::qWait(0);
        QCOMPARE(f.pollCount(), 2);
    }

    // A poll waiting between two looks at a new file when the coordinator goes (the process ending)
    // is unwound by its clock afterwards, and touches nothing of the coordinator as it unwinds.
    void aPollWaitingWhenItsCoordinatorGoesUnwindsOnItsOwn()
    {
        auto f = std::make_unique<CoordinatorFixture>();
        f->addFolder("Inbox");
        f->coordinator->start();
        QTRY_VERIFY(logText().contains("[harkwell] capture: [Inbox] initial index complete"));
        f->home.writeFile("Inbox/fresh.wav", wav(1.0));
        const auto rechecks = [&] { return f->clock.requestedSleeps().count(CaptureGuards::kRecheckPause); };
        const qsizetype before = rechecks();
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (rechecks() > before)
                    return true;
                f->clock.advance(1s);
                return false;
            },
            20000));
        QTRY_VERIFY(f->coordinator->pollsUnderWay());
        f.reset();  // AddressSanitizer tells a touch of the coordinator once it has gone
    }
    // The wall clock stepped either way (NTP, a time set by hand) changes no interval.
    void aWallClockStepMovesNoTick_data()
    {
        QTest::addColumn<qint64>("stepSeconds");
        QTest::newRow("an hour back") << qint64(-3600);
        QTest::newRow("a day ahead") << qint64(86400);
    }
    void aWallClockStepMovesNoTick()
    {
        QFETCH(qint64, stepSeconds);
        CoordinatorFixture f;
        f.addFolder("Inbox");
        f.coordinator->start();
        QTRY_COMPARE(f.clock.pendingSleepers(), 1);
        f.clock.advance(2s);
        QTRY_COMPARE(f.pollCount(), 1);
        QTRY_COMPARE(f.clock.pendingSleepers(), 1);

        f.clock.stepWallClock(std::chrono::seconds(stepSeconds));
        for (int tick = 2; tick <= 3; ++tick) {
            f.clock.advance(29999ms);
            QTest::qWait(0);
            QCOMPARE(f.pollCount(), tick - 1);
            f.clock.advance(1ms);
            QTRY_COMPARE(f.pollCount(), tick);
            QTRY_COMPARE(f.clock.pendingSleepers(), 1);
        }
    }

    // Ticks missed while the process stood still (a suspend, a stalled machine) are one poll, not
    // one each in a row; the ticks after it keep their times.
    void ticksMissedInAStallAreOnePoll()
    {
        CoordinatorFixture f;
        f.addFolder("Inbox");
        f.coordinator->start();
        QTRY_COMPARE(f.clock.pendingSleepers(), 1);
        f.clock.advance(2s);
        QTRY_COMPARE(f.pollCount(), 1);
        QTRY_COMPARE(f.clock.pendingSleepers(), 1);

        // Three ticks and a third of one missed: the next is due at 122 s, 20 s after the stall.
        const qsizetype asked = f.clock.requestedSleeps().size();
        f.clock.advance(100s);
        QTRY_COMPARE(f.pollCount(), 2);
        QTRY_VERIFY(f.clock.requestedSleeps().size() > asked && f.clock.requestedSleeps().last() > 0ms);
        QCOMPARE(f.clock.requestedSleeps().mid(asked), QList<std::chrono::milliseconds>{20s});
        f.clock.advance(19999ms);
        QTest::qWait(0);
        QCOMPARE(f.pollCount(), 2);
        f.clock.advance(1ms);
        QTRY_COMPARE(f.pollCount(), 3);
    }

    // A folder on a mount that stopped answering is said once when its call misses the deadline, and
    // skipped from then on; files dropped into the other folders are taken as if it were not there.
    void aHangingFolderHoldsNoOtherFolder()
    {
        test::TempHome home;
        FakeNotifications notifications;
        const QString dead = home.path() + "/Mounts/dead";
        std::optional<test::SlowMount> mount(std::in_place, dead, 60);
        QVERIFY2(mount->start(), qPrintable(mount->error()));
        const QString inbox = home.make("Inbox");
        FakeClock clock;
        ThreadPool probeThreads;  // ends after the probe, which lets a hanging one go
        FakeDurationProbe durations;
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        QMutex lock;  // guards captured, filled on the coordinator's queue
        QStringList captured;
        {
            const QList<WatchedFolder> folders{WatchedFolder::generic(dead, "Dead"), WatchedFolder::generic(inbox, "Inbox")};
            CaptureCoordinator coordinator(
                store, CaptureProbes{localFiles, durations, clock, childProcesses, probeThreads, test::programStuckMounts()},
                [&] { return folders; }, notifications);
            coordinator.setOnNewCapture([&](const FolderWatcher::NewCapture& capture) {
                store.markSeen(capture.sourceUrl.fileName(), capture.canonicalId, capture.folderId, clock.now());
                QMutexLocker locker(&lock);
                captured.append(capture.sourceUrl.fileName());
            });
            const auto takenSoon = [&](const QString& name) {
                return QTest::qWaitFor(
                    [&] {
                        QMutexLocker locker(&lock);
                        if (captured.contains(name))
                            return true;
                        clock.advance(CaptureGuards::kRecheckPause);
                        return false;
                    },
                    20000);
            };
            coordinator.start();
            QTRY_VERIFY_WITH_TIMEOUT(logText().contains("[harkwell] capture: [Inbox] initial index complete"), 20000);
            const QString notAnswering = "[harkwell] capture: [Dead] not answering: ";
            // Within the probe's limit: a call's deadline for each call its read of the folder makes.
            QTRY_COMPARE_WITH_TIMEOUT(logText().count(notAnswering), 1, 40000);
            // Said where the user looks (the menu and Settings read it here) by the poll that found it.
            const QString deadId = WatchedFolder::generic(dead, "Dead").id;
            QTRY_VERIFY(coordinator.notAnswering().contains(deadId));
            QCOMPARE(coordinator.notAnswering().value(deadId).name, QStringLiteral("Dead"));
            QCOMPARE(coordinator.notAnswering().size(), 1);
            for (const QString name : {"one.wav", "two.wav"}) {
                test::writeNative(QFile::encodeName(inbox + "/" + name), wav(1.0), clock.now().addSecs(-60));
                QVERIFY2(takenSoon(name), qPrintable(logText()));
            }
            QCOMPARE(logText().count(notAnswering), 1);
            QVERIFY(!logText().contains("[Dead] initial index complete"));
            QVERIFY(!logText().contains("[Dead] access ->"));

            // A capture it holds up (its copy let go) is told once it has not answered for minutes.
            coordinator.captureCutOff(deadId);
            const auto told = [&](const QString& title) {
                return std::count_if(notifications.posted().begin(), notifications.posted().end(),
                    [&](const NotificationRequest& request) { return request.title == title; });
            };
            QTRY_VERIFY_WITH_TIMEOUT(
                (clock.advance(CaptureCoordinator::kPollInterval), told("Dead is not answering") >= 1), 20000);
            QCOMPARE(told("Dead is not answering"), 1);

            // Once the mount goes, the call left hanging returns: the folder answers again, which is
            // told once, and its row goes.
            mount.reset();
            QTRY_VERIFY_WITH_TIMEOUT(logText().contains("[harkwell] capture: [Dead] answering again"), 40000);
            QTRY_VERIFY_WITH_TIMEOUT((clock.advance(CaptureCoordinator::kPollInterval), told("Dead answers again") >= 1), 20000);
            QCOMPARE(told("Dead answers again"), 1);
            QCOMPARE(told("Dead is not answering"), 1);
            QVERIFY(coordinator.notAnswering().isEmpty());
            coordinator.setOnNewCapture({});
        }
        HarkwellLog::waitUntilWritten();
    }

    // Each folder is indexed and polled on its own: with a call deadline longer than the test, the
    // other folder's file is taken while the hung folder's first call is still waiting on the mount.
    void aFolderThatDoesNotAnswerHoldsNoOtherEvenOnce()
    {
        test::TempHome home;
        FakeNotifications notifications;
        const QString dead = home.path() + "/Mounts/dead";
        const QString inbox = home.make("Inbox");
        FakeClock clock;
        ThreadPool probeThreads;  // ends after the probe, which lets a hanging one go
        FakeDurationProbe durations;
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        QMutex lock;  // guards captured, filled on the folders' threads
        QStringList captured;
        {
            const QList<WatchedFolder> folders{WatchedFolder::generic(dead, "Dead"), WatchedFolder::generic(inbox, "Inbox")};
            CaptureCoordinator coordinator(
                store, CaptureProbes{localFiles, durations, clock, childProcesses, probeThreads, test::programStuckMounts()},
                [&] { return folders; }, notifications, std::chrono::hours(1));
            coordinator.setOnNewCapture([&](const FolderWatcher::NewCapture& capture) {
                store.markSeen(capture.sourceUrl.fileName(), capture.canonicalId, capture.folderId, clock.now());
                QMutexLocker locker(&lock);
                captured.append(capture.sourceUrl.fileName());
            });
            // Unmounted before the coordinator goes, which lets the call waiting on it return.
            test::SlowMount mount(dead, 60);
            QVERIFY2(mount.start(), qPrintable(mount.error()));
            coordinator.start();
            QTRY_VERIFY_WITH_TIMEOUT(logText().contains("[harkwell] capture: [Inbox] initial index complete"), 20000);
            test::writeNative(QFile::encodeName(inbox + "/one.wav"), wav(1.0), clock.now().addSecs(-60));
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             QMutexLocker locker(&lock);
                             if (captured.contains("one.wav"))
                                 return true;
                             clock.advance(CaptureGuards::kRecheckPause);
                             return false;
                         },
                         20000),
                qPrintable(logText()));
            QVERIFY(!logText().contains("[Dead] not answering"));
            QVERIFY(!logText().contains("[Dead] initial index complete"));
            coordinator.setOnNewCapture({});
        }
        HarkwellLog::waitUntilWritten();
    }

    // A poll that runs past its interval (a folder on a mount that answers slowly) is said by the
    // folder's name until it ends.
    void aPollPastItsIntervalIsOverdue()
    {
        test::TempHome home;
        FakeClock clock;
        FakeFileSystem files;
        ThreadPool probeThreads;  // ends after the probe, which lets a hanging one go
        FakeDurationProbe durations;
        const QString slow = home.make("Slow");
        const QList<WatchedFolder> folders{WatchedFolder::generic(slow, "Slow")};
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        store.markSeen(QString::fromLatin1(CaptureStateStore::kIndexMarker), QString(), folders.first().id, clock.now());
        FakeNotifications notifications;
        StuckMounts stuckMounts;
        CaptureCoordinator coordinator(
            store, CaptureProbes{files, durations, clock, childProcesses, probeThreads, stuckMounts}, [&] { return folders; },
            notifications, std::chrono::hours(1));
        files.holdListing(slow);
        coordinator.start();
        QTRY_COMPARE(clock.pendingSleepers(), 1);
        QVERIFY(coordinator.overduePolls().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT((clock.advance(1s), coordinator.overduePolls()), QStringList{"Slow"}, 20000);
        // Under way until its last step: the process's end does not destroy what such a poll uses.
        QVERIFY(coordinator.pollsUnderWay());
        files.releaseListing(slow);
        QTRY_VERIFY(coordinator.overduePolls().isEmpty());
        QTRY_VERIFY(!coordinator.pollsUnderWay());
        coordinator.stop();
        HarkwellLog::waitUntilWritten();
    }

    // A folder that does not answer at the start is indexed once it answers: what it held by then
    // was there before, and only what comes after it is new.
    void aFolderThatHungAtTheStartIsIndexedOnceItAnswers()
    {
        CoordinatorFixture f;
        const QString slow = f.addFolder("Slow");
        test::writeNative(QFile::encodeName(slow + "/old.wav"), wav(1.0), f.clock.now().addSecs(-3600));
        f.files.holdListing(slow);
        f.coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("[harkwell] capture: [Slow] not answering"), 20000);
        f.files.releaseListing(slow);
        QVERIFY2(f.runUntil([] { return logText().contains("[Slow] initial index complete (1 existing files marked seen)"); }),
            qPrintable(logText()));
        test::writeNative(QFile::encodeName(slow + "/new.wav"), wav(1.0), f.clock.now().addSecs(-60));
        QVERIFY2(f.runUntil([&] { return !f.captured().isEmpty(); }), qPrintable(logText()));
        const QList<FolderWatcher::NewCapture> captured = f.captured();
        QCOMPARE(captured.size(), 1);
        QCOMPARE(captured.first().sourceUrl.fileName(), QStringLiteral("new.wav"));
    }

    // A folder told as not answering, with a capture it held up, is told once more when it answers
    // again; one never told (a short blip, or nothing held up) answers without a word. Its row goes
    // either way. Settings applied meanwhile start the folder's watching afresh, which tells
    // nothing of the folder until it has answered a call; a folder no longer watched loses its row.
    void aFolderToldAsNotAnsweringIsToldWhenItAnswersAgain_data()
    {
        QTest::addColumn<QString>("cutOff");   // when a capture of the folder was cut off
        QTest::addColumn<int>("hungTicks");    // polls, 30 s apart, that find the folder still hanging
        QTest::addColumn<QString>("applied");  // settings applied while it hangs: the folders then watched
        QTest::addColumn<bool>("told");        // that it is not answering
        QTest::newRow("cut off, told, answers again") << "while hung" << 8 << "" << true;
        QTest::newRow("a short blip with a capture cut off") << "while hung" << 3 << "" << false;
        QTest::newRow("minutes with nothing held up") << "never" << 8 << "" << false;
        QTest::newRow("its copy cut off before its listing hung") << "before it hung" << 8 << "" << true;
        QTest::newRow("cut off, then taken by a poll that answered") << "then answered" << 8 << "" << false;
        QTest::newRow("settings applied while it hangs") << "while hung" << 8 << "Drop, Inbox" << true;
        QTest::newRow("the folder no longer watched") << "while hung" << 8 << "Inbox" << true;
    }
    void aFolderToldAsNotAnsweringIsToldWhenItAnswersAgain()
    {
        QFETCH(QString, cutOff);
        QFETCH(int, hungTicks);
        QFETCH(QString, applied);
        QFETCH(bool, told);
        CoordinatorFixture f;
        const QString drop = f.addFolder("Drop");
        f.addFolder("Inbox");
        const QString id = WatchedFolder::generic(drop, "Drop").id;
        const auto releasing = qScopeGuard([&] { f.files.releaseListing(drop); });
        const auto posted = [&](const QString& title) {
            return std::count_if(f.notifications.posted().begin(), f.notifications.posted().end(),
                [&](const NotificationRequest& request) { return request.title == title; });
        };
        // One tick, its polls ended, and what they told delivered.
        const auto tick = [&] {
            const int before = f.pollCount();
            f.clock.advance(CaptureCoordinator::kPollInterval);
            const bool ended = QTest::qWaitFor([&] { return f.pollCount() > before; }, 20000);
            QCoreApplication::processEvents();
            return ended;
        };
        f.coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("[harkwell] capture: coordinator started"), 20000);

        if (cutOff != "while hung" && cutOff != "never")
            f.coordinator->captureCutOff(id);
        if (cutOff == "then answered")
            QVERIFY2(tick(), qPrintable(logText()));
        f.files.holdListing(drop);
        QVERIFY2(tick(), qPrintable(logText()));  // its listing misses the call's deadline
        QVERIFY2(f.coordinator->notAnswering().contains(id), qPrintable(logText()));
        const QDateTime since = f.coordinator->notAnswering().value(id).since;
        QCOMPARE(since, f.clock.now());
        if (cutOff == "while hung")
            f.coordinator->captureCutOff(id);
        for (int hung = 0; hung < hungTicks; ++hung)
            QVERIFY2(tick(), qPrintable(logText()));
        QCOMPARE(posted("Drop is not answering"), told ? 1 : 0);
        const bool watched = applied.isEmpty() || applied.contains("Drop");
        if (!applied.isEmpty()) {
            if (!watched) {
                QMutexLocker locker(&f.lock);
                f.folders.removeFirst();
            }
            f.coordinator->reload();
            QTRY_COMPARE_WITH_TIMEOUT(logText().count("[harkwell] capture: coordinator started"), 2, 20000);
            for (int hung = 0; hung < 2; ++hung)
                QVERIFY2(tick(), qPrintable(logText()));
            QCOMPARE(f.coordinator->notAnswering().value(id).since, watched ? since : QDateTime());
        }
        QCOMPARE(posted("Drop answers again"), 0);

        f.files.releaseListing(drop);
        if (watched)
            QTRY_VERIFY_WITH_TIMEOUT(logText().contains("[harkwell] capture: [Drop] answering again"), 20000);
        for (int answered = 0; answered < 3; ++answered)
            QVERIFY2(tick(), qPrintable(logText()));
        QCOMPARE(posted("Drop answers again"), told && watched ? 1 : 0);
        QCOMPARE(posted("Drop is not answering"), told ? 1 : 0);
        QVERIFY(f.coordinator->notAnswering().isEmpty());
        QVERIFY(f.coordinator->overduePolls().isEmpty());
        // Both said in one place, the later in place of the earlier.
        for (const NotificationRequest& request : f.notifications.posted())
            QCOMPARE(request.identifier, "capture-not-answering-" + id);
    }

    // A folder whose calls got no answer for a reason that is neither the folder's nor its files' (a
    // file helper the system would not start, harkwell or the computer out of descriptors, a share
    // whose connection is gone) is not answering, with that reason for the menu and Settings to say,
    // never an unreadable folder; a reason that follows another (a helper ended by a signal, then
    // none the system would start) is said too. Once its calls answer again its row goes, and a
    // recording that arrived meanwhile is captured.
    void aFolderWhoseCallsFailIsNotAnsweringWithTheReason_data()
    {
        QTest::addColumn<int>("error");  // the listing's, or 0: the asker fails
        QTest::addColumn<QString>("reason");
        QTest::newRow("a file helper that would not start")
            << 0 << "the file helper could not start: Resource temporarily unavailable";
        QTest::newRow("harkwell out of descriptors") << EMFILE << "harkwell has too many files open (Too many open files)";
        QTest::newRow("the computer out of descriptors")
            << ENFILE << "this computer has too many files open (Too many open files in system)";
        QTest::newRow("a share whose connection is gone")
            << ENOTCONN << "its connection is gone (Transport endpoint is not connected)";
    }
    void aFolderWhoseCallsFailIsNotAnsweringWithTheReason()
    {
        QFETCH(int, error);
        QFETCH(QString, reason);
        CoordinatorFixture f;
        const QString drop = f.addFolder("Drop");
        const QString id = WatchedFolder::generic(drop, "Drop").id;
        const auto tick = [&] {
            const int before = f.pollCount();
            f.clock.advance(CaptureCoordinator::kPollInterval);
            return QTest::qWaitFor([&] { return f.pollCount() > before; }, 20000);
        };
        f.coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("[harkwell] capture: coordinator started"), 20000);
        QVERIFY(logText().contains("[harkwell] capture: [Drop] initial index complete"));
        const QString first = "the file helper was ended by a signal before it answered";
        f.files.failAsker(drop, first);
        QVERIFY2(tick(), qPrintable(logText()));
        f.files.clearFaults();
        if (error == 0)
            f.files.failAsker(drop, reason);
        else
            f.files.denyListing(drop, error);
        QVERIFY2(tick(), qPrintable(logText()));
        test::writeNative(QFile::encodeName(drop + "/meanwhile.wav"), wav(1.0), f.clock.now().addSecs(-60));
        QVERIFY2(tick(), qPrintable(logText()));
        QVERIFY2(f.coordinator->notAnswering().contains(id), qPrintable(logText()));
        QCOMPARE(f.coordinator->notAnswering().value(id).reason, reason);
        QCOMPARE(logText().count("[harkwell] capture: [Drop] not answering: " + first), 1);
        QVERIFY2(logText().contains("[harkwell] capture: [Drop] not answering: " + reason), qPrintable(logText()));
        QVERIFY2(!logText().contains("[Drop] access -> Drop cannot be read") && !logText().contains("unexpected error"),
            qPrintable(logText()));
        QVERIFY(f.captured().isEmpty());

        f.files.clearFaults();
        f.clock.advance(CaptureCoordinator::kPollInterval);
        QVERIFY2(f.runUntil([&] { return f.captured().size() == 1; }), qPrintable(logText()));
        QCOMPARE(f.captured().first().sourceUrl, QUrl::fromLocalFile(drop + "/meanwhile.wav"));
        QTRY_VERIFY_WITH_TIMEOUT(f.coordinator->notAnswering().isEmpty(), 20000);
    }

    // A poll let go by a stop or by settings applied says nothing of its folder: the folder it was
    // listing is not said to hang.
    void aPollLetGoSaysNothingOfItsFolder_data()
    {
        QTest::addColumn<QString>("letGoBy");
        QTest::newRow("capture stopped") << "stop";
        QTest::newRow("settings applied without the folder") << "reload";
    }
    void aPollLetGoSaysNothingOfItsFolder()
    {
        QFETCH(QString, letGoBy);
        test::TempHome home;
        FakeClock clock;
        ThreadPool probeThreads;  // ends after the probe, which lets a hanging one go
        FakeDurationProbe durations;
        const QString drop = home.make("Drop");
        QList<WatchedFolder> folders{WatchedFolder::generic(drop, "Drop")};  // read on the coordinator's queue
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        store.markSeen(QString::fromLatin1(CaptureStateStore::kIndexMarker), QString(), folders.first().id, clock.now());
        FakeNotifications notifications;
        StuckMounts stuckMounts;
        FakeFileSystem& files = programFakeFiles();
        const auto releasing = qScopeGuard([&] { files.releaseListing(drop); });
        // No call misses its deadline here: the listing is under way when it is let go.
        CaptureCoordinator coordinator(
            store, CaptureProbes{files, durations, clock, childProcesses, probeThreads, stuckMounts}, [&] { return folders; },
            notifications, std::chrono::hours(1));
        files.holdListing(drop);
        coordinator.start();
        QTRY_COMPARE(clock.pendingSleepers(), 1);
        QTRY_COMPARE_WITH_TIMEOUT((clock.advance(1s), coordinator.overduePolls()), QStringList{"Drop"}, 20000);
        if (letGoBy == "stop") {
            coordinator.stop();
        } else {
            folders.clear();
            coordinator.reload();
        }
        QTRY_VERIFY(coordinator.overduePolls().isEmpty());  // the poll let go has ended
        QVERIFY(coordinator.notAnswering().isEmpty());
        coordinator.stop();
        HarkwellLog::waitUntilWritten();
    }

    void eachNewFileBecomesOneCaptureAcrossRestarts()
    {
        CoordinatorFixture f;
        const QString inbox = f.addFolder("Inbox");
        f.home.writeFile("Inbox/already.wav", wav(1.0));
        f.coordinator->start();
        QTRY_VERIFY(logText().contains("[harkwell] capture: [Inbox] initial index complete (1 existing files marked seen)"));

        QFile fresh(inbox + "/fresh.wav");
        QVERIFY(fresh.open(QIODevice::WriteOnly));
        fresh.write(wav(1.0));
        fresh.flush();
        fresh.setFileTime(QDateTime(QDate(2024, 3, 1), QTime(10, 20, 30), Qt::LocalTime), QFileDevice::FileModificationTime);
        fresh.close();

        QVERIFY(f.runUntil([&] { return f.captured().size() == 1; }));
        const FolderWatcher::NewCapture capture = f.captured().first();
        QCOMPARE(capture.canonicalId, "240301-102030");
        QCOMPARE(capture.sourceUrl, QUrl::fromLocalFile(inbox + "/fresh.wav"));
        QCOMPARE(capture.folderId, WatchedFolder::generic(inbox, "Inbox").id);

        // More ticks, a restart with the ledger read back from state.json, a reload: still one.
        const int polls = f.pollCount();
        QVERIFY(f.runUntil([&] { return f.pollCount() >= polls + 2; }));
        f.restart();
        f.coordinator->start();
        QVERIFY(f.runUntil([&] { return f.pollCount() >= polls + 4; }));
        f.coordinator->reload();
        QVERIFY(f.runUntil([&] { return f.pollCount() >= polls + 6; }));
        QCOMPARE(f.captured().size(), 1);
        QCOMPARE(logText().count("initial index complete"), 1);
        QCOMPARE(logText().count("[harkwell] capture: [Inbox] access -> Inbox: 2 files visible"), 2);  // once per coordinator
    }

    void onlyTheFirstStartOrAReloadIndexes()
    {
        CoordinatorFixture f;
        const QString inbox = f.addFolder("Inbox");
        QVERIFY(QDir(inbox).removeRecursively());  // not there yet: not indexed by the first start
        f.coordinator->start();
        f.coordinator->stop();
        QTRY_VERIFY(logText().contains("[harkwell] capture: coordinator stopped"));
        // A folder added while stopped is not indexed by the next start: what it holds is new.
        f.addFolder("Later");
        f.home.writeFile("Later/waiting.wav", wav(1.0));
        f.coordinator->start();
        QVERIFY2(f.runUntil([&] { return f.captured().size() == 1; }), qPrintable(logText()));
        QCOMPARE(f.captured().first().sourceUrl.fileName(), "waiting.wav");

        // A reload indexes again, but only folders whose ledger is still empty.
        QVERIFY(QDir().mkpath(inbox));
        f.home.writeFile("Inbox/after-reload.wav", wav(1.0));
        f.coordinator->reload();
        QTRY_VERIFY(logText().contains("[harkwell] capture: [Inbox] initial index complete (1 existing files marked seen)"));
        QVERIFY(!logText().contains("[Later] initial index"));
        const int polls = f.pollCount();
        QVERIFY(f.runUntil([&] { return f.pollCount() >= polls + 2; }));
        QCOMPARE(f.captured().size(), 1);
    }

    void accessChangesAreLoggedAndNotifiedOnce()
    {
        CoordinatorFixture f;
        {
            QMutexLocker locker(&f.lock);
            f.folders.append(WatchedFolder::defaultVoiceMemos(true));
        }
        const QString folder = Paths::voiceMemosFolder();
        f.coordinator->start();
        // A poll may be under way on the folder's thread while the test changes the folder; it can
        // end after the change and tell the folder as it was. The one after it started after the
        // change, so two polls settle it.
        const auto tickThenSettle = [&] {
            const int polls = f.pollCount();
            return f.runUntil([&] { return f.pollCount() >= polls + 2; });
        };

        QVERIFY(tickThenSettle());  // missing
        QVERIFY(tickThenSettle());  // still missing: no second line
        QDir().mkpath(folder);
        f.home.writeFile(folder.mid(f.home.path().size() + 1) + "/20240115 143022.m4a", wav(1.0));
        QVERIFY(tickThenSettle());  // ok
        f.files.denyListing(folder, EACCES);
        QVERIFY(tickThenSettle());  // denied
        f.files.clearFaults();
        QVERIFY(tickThenSettle());  // ok again: flags removed
        f.files.denyListing(folder, EACCES);
        QVERIFY(tickThenSettle());  // denied again: notified again

        const QString log = logText();
        QCOMPARE(log.count("[harkwell] capture: [Voice Memos] access -> Voice Memos folder not found"), 1);
        QCOMPARE(log.count("[harkwell] capture: [Voice Memos] access -> Voice Memos: 1 file visible"), 2);
        QCOMPARE(log.count("[harkwell] capture: [Voice Memos] access -> Voice Memos cannot be read: permission denied"), 2);

        // Voice Memos keeps no folder here, so its absence is not told; a block is, each time anew.
        QTRY_COMPARE(f.notifications.posted().size(), 2);
        QCOMPARE(f.notifications.posted()[0].identifier, "env.capture-access-voice-memos-denied");
        QCOMPARE(f.notifications.posted()[1].identifier, "env.capture-access-voice-memos-denied");
        QVERIFY(Defaults::standard().boolValue("harkwell.envNotified.capture-access-voice-memos-denied"));
        QVERIFY(!Defaults::standard().contains("harkwell.envNotified.capture-access-voice-memos-missing"));

        QMutexLocker locker(&f.lock);
        const QList<Kind> kinds = [&] {
            QList<Kind> list;
            for (const auto& state : f.voiceMemosStates)
                list.append(state.kind());
            return list;
        }();
        QCOMPARE(kinds, (QList<Kind>{Kind::Missing, Kind::Ok, Kind::Denied, Kind::Ok, Kind::Denied}));
    }

    // A folder just added and still empty waits for its first recording: nothing to tell. Being
    // readable, it counts as mended after a problem, so a later one is told again.
    void anEmptyFolderIsNoProblemToTell()
    {
        CoordinatorFixture f;
        const QString drop = f.addFolder(QStringLiteral("Drop"));
        f.coordinator->start();
        const auto tickThenSettle = [&] {
            const int polls = f.pollCount();
            return f.runUntil([&] { return f.pollCount() >= polls + 2; });
        };
        QVERIFY(tickThenSettle());
        QVERIFY(logText().contains("[harkwell] capture: [Drop] access -> Drop: readable but no audio files"));
        f.files.denyListing(drop, EACCES);
        QVERIFY(tickThenSettle());
        f.files.clearFaults();
        QVERIFY(tickThenSettle());  // empty again
        f.files.denyListing(drop, EACCES);
        QVERIFY(tickThenSettle());

        QTRY_COMPARE(f.notifications.posted().size(), 2);
        for (const NotificationRequest& told : f.notifications.posted())
            QCOMPARE(told.title, "Drop cannot be read: permission denied");
        QCOMPARE(logText().count("[harkwell] capture: [Drop] access -> Drop: readable but no audio files"), 2);
    }

    void aMissingFolderIsToldInItsOwnName()
    {
        CoordinatorFixture f;
        const QString calls = f.addFolder(QStringLiteral("Calls"));
        QVERIFY(QDir(calls).removeRecursively());
        f.coordinator->start();
        QVERIFY(f.runUntil([&] { return !f.notifications.posted().isEmpty(); }));
        QCOMPARE(f.notifications.posted().size(), 1);
        const NotificationRequest told = f.notifications.posted().first();
        QCOMPARE(told.title, "Calls folder not found");
        QCOMPARE(told.body, "The folder does not exist on this computer. harkwell will pick it up automatically once the "
                            "folder appears.");
    }
};

QTEST_GUILESS_MAIN(CaptureCoordinatorTest)
#include "tst_capture_coordinator.moc"
