// The real harkwell binary, headless, against the fake service on loopback that answers slowly,
// fails now and then and drops connections: recordings arrive in two watched folders while the
// process is killed (SIGKILL) or asked to quit (SIGTERM) at random moments and started again.
// At the end every recording is exactly one note with one audio copy, every note has its
// transcript, and no temporary is left.
//
// Also: a launch with no watched folder still clears what the last run left; the wall clock set
// back or forward under the running binary (libfaketime, monotonic time left alone) stops no
// capture, from a local folder or one on a mount, and starts no file helper anew; a
// network mount that stops answering in the middle of a capture's read holds up no way of ending
// the process, and leaves nothing of harkwell's running once it answers; a quit ends the
// after-transcript commands still running.
//
// HARKWELL_CRASH_FILES (recordings, default 4), HARKWELL_CRASH_LIVES (interrupted runs, default 3)
// and HARKWELL_CRASH_SEED make a larger run by hand; the figures are printed at the end.

#include "CaptureHarness.h"

#include "foundation/InboxWriter.h"
#include "foundation/JobStatus.h"
#include "foundation/Settings.h"
#include "foundation/WatchedFolder.h"
#include "platform/paths/Paths.h"
#include "support/FakeMirelonService.h"
#include "support/PrivateSessionBus.h"
#include "support/SlowMount.h"
#include "support/TempHome.h"
#include "support/TestAudio.h"

#include <QCryptographicHash>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <random>

#include <filesystem>

#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harkwell;
using namespace harkwell::test;

namespace {

int setting(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

QByteArray digest(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(); }

// When harkwell logged the first line holding `text`, to the second its log gives; none when no
// line holds it.
std::optional<QDateTime> loggedAt(const QString& log, const QString& text)
{
    const qsizetype at = log.indexOf(text);
    if (at < 0)
        return std::nullopt;
    const qsizetype start = log.lastIndexOf(QLatin1Char('\n'), at) + 1;
    const QDateTime time = QDateTime::fromString(log.mid(start, 20), Qt::ISODate);
    return time.isValid() ? std::optional(time) : std::nullopt;
}

struct Figures {
    int filesIn = 0;
    int notesOut = 0;
    int lost = 0;
    int duplicated = 0;
    int acceptedTwice = 0;
};

}  // namespace

class CaptureCrashTest : public QObject {
    Q_OBJECT
private slots:
    // A logout's SIGTERM, Ctrl+C's SIGINT or a closed terminal's SIGHUP: the orderly quit runs
    // and the process ends by itself rather than being cut off.
    void quitSignalsEndInOrder_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void quitSignalsEndInOrder()
    {
        QFETCH(int, signal);
        Harness h;
        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 30000), qPrintable(logText()));
        ::kill(pid_t(h.process.processId()), signal);
        QVERIFY(h.process.waitForFinished(20000));
        QCOMPARE(h.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(h.process.exitCode(), 0);
        QVERIFY(h.waitForLine(QStringLiteral("[harkwell] quit: done"), 5000));
    }

    // A quit, by `harkwell --quit` or a logout's SIGTERM, while an after-transcript command runs on
    // (one that hangs), or after one ended that left a job running in its group: the whole process
    // group gets a terminate request, and a kill after a short grace when it ignores that; the log
    // says which, and nothing of the command outlives harkwell. A second SIGTERM during the grace
    // ends harkwell at once, but kills the group first. harkwell started during the grace waits for
    // the quitting one to end and then runs in its place.
    void aQuitEndsTheAfterTranscriptCommandsItStarted_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<bool>("ignoresTerminate");
        QTest::addColumn<bool>("leavesAJob");
        QTest::newRow("--quit") << QStringLiteral("--quit") << false << false;
        QTest::newRow("--quit, terminate ignored") << QStringLiteral("--quit") << true << false;
        QTest::newRow("SIGTERM") << QStringLiteral("SIGTERM") << false << false;
        QTest::newRow("SIGTERM, terminate ignored") << QStringLiteral("SIGTERM") << true << false;
        QTest::newRow("--quit, the command ended and left a job") << QStringLiteral("--quit") << false << true;
        QTest::newRow("SIGTERM, the command ended and left a job that ignores terminate")
            << QStringLiteral("SIGTERM") << true << true;
        QTest::newRow("SIGTERM twice, terminate ignored") << QStringLiteral("SIGTERM twice") << true << false;
        QTest::newRow("--quit, then harkwell started at once") << QStringLiteral("--quit, then a start") << true << false;
    }
    void aQuitEndsTheAfterTranscriptCommandsItStarted()
    {
        QFETCH(QString, ending);
        QFETCH(bool, ignoresTerminate);
        QFETCH(bool, leavesAJob);
        PrivateSessionBus bus;
        QVERIFY2(!bus.address().isEmpty(), "no private session bus (dbus-daemon)");
        QProcessEnvironment onBus;
        onBus.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());

        Harness h;
        // A transcript written just before the last run ended, its command due: run at launch.
        const InboxWriter inbox(h.vault);
        QVERIFY(inbox.ensureDirectories().has_value());
        InboxFrontmatter note = InboxWriter::stubNote(QStringLiteral("260304-090000"), QDateTime::currentDateTimeUtc(),
            QStringLiteral("audio_capture"), QStringLiteral("watched_folder"));
        note.mirelonJobStatus = QString::fromLatin1(JobStatus::kDone);
        QVERIFY(inbox.writeMarkdown(note, QStringLiteral("The transcript.")).has_value());
        QVERIFY(QDir().mkpath(Paths::afterTranscriptDueFolder()));
        QFile due(Paths::afterTranscriptDueFolder() + QStringLiteral("/260304-090000"));
        QVERIFY(due.open(QIODevice::WriteOnly));
        due.close();
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) {
            s.captureMirelonEnabled = false;
            // The shell's group and its child, which hang until they are ended; or the child alone,
            // left in the group by a shell that ends.
            s.afterTranscriptCommand = QStringLiteral("%1sleep 1000 & echo \"$$ $!\" > group.txt%2")
                                           .arg(ignoresTerminate ? QStringLiteral("trap '' TERM; ") : QString(),
                                               leavesAJob ? QString() : QStringLiteral("; wait; wait"));
        });
        QVERIFY(settings.save().has_value());

        h.start(onBus);
        const QString groupFile = h.vault + QStringLiteral("/group.txt");
        QVERIFY2(
            QTest::qWaitFor([&] { return readAll(groupFile).endsWith('\n'); }, 60000), qPrintable(logText().mid(h.logBefore)));
        const QList<QByteArray> pids = readAll(groupFile).trimmed().split(' ');
        QCOMPARE(pids.size(), 2);
        const pid_t group = pid_t(pids.at(0).toInt());
        const pid_t child = pid_t(pids.at(1).toInt());
        QVERIFY(group > 1 && child > 1);
        const auto cleanUp = qScopeGuard([group] { ::kill(-group, SIGKILL); });
        // Gone, or a zombie that waits only for a parent to reap it.
        const auto gone = [](pid_t pid) {
            const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
            return stat.isEmpty() || stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
        };
        if (leavesAJob)
            QVERIFY2(h.waitForLine(QStringLiteral("after-transcript: 260304-090000 ended and left processes running in its "
                                                  "process group %1")
                                       .arg(group),
                         30000),
                qPrintable(logText().mid(h.logBefore)));
        QVERIFY(!gone(child));
        QVERIFY(leavesAJob || !gone(group));
        const QString termSent
            = QStringLiteral("after-transcript: 260304-090000 still running at the quit: TERM sent to its process group %1")
                  .arg(group);

        QProcess quit;
        QProcess again;
        const auto cleanUpAgain = qScopeGuard([&again] {
            if (again.state() != QProcess::NotRunning) {
                again.kill();
                again.waitForFinished(5000);
            }
        });
        if (ending.startsWith(QLatin1String("--quit"))) {
            quit.setProcessEnvironment(h.process.processEnvironment());
            quit.setProcessChannelMode(QProcess::ForwardedChannels);
            quit.start(QStringLiteral(HARKWELL_BINARY), {QStringLiteral("--quit")});
            if (ending == QLatin1String("--quit, then a start")) {
                QVERIFY2(h.waitForLine(termSent, 30000), qPrintable(logText().mid(h.logBefore)));
                // The quitting one is held in its grace until the later start has found it running
                // and asked it over the bus: on a loaded machine that start may otherwise take
                // longer than the grace to get so far, and start after it as any start does.
                QDBusConnection watcher = bus.connect(QStringLiteral("watcher"));
                const QStringList onTheBus = watcher.interface()->registeredServiceNames().value();
                const pid_t quitting = pid_t(h.process.processId());
                QCOMPARE(::kill(quitting, SIGSTOP), 0);
                const auto goOn = qScopeGuard([quitting] { ::kill(quitting, SIGCONT); });
                again.setProcessEnvironment(h.process.processEnvironment());
                again.setProcessChannelMode(QProcess::ForwardedChannels);
                again.start(QStringLiteral(HARKWELL_BINARY), {});
                QVERIFY(again.waitForStarted(10000));
                const auto asked = [&] {
                    const QStringList now = watcher.interface()->registeredServiceNames().value();
                    return std::ranges::any_of(now, [&](const QString& name) { return !onTheBus.contains(name); });
                };
                QVERIFY2(QTest::qWaitFor(asked, 60000), "the later start never reached the bus");
            }
            // It may have returned while the later start was waited for.
            QVERIFY(quit.state() == QProcess::NotRunning || quit.waitForFinished(30000));
            QCOMPARE(quit.exitCode(), 0);
        } else {
            ::kill(pid_t(h.process.processId()), SIGTERM);
            if (ending == QLatin1String("SIGTERM twice")) {
                QVERIFY2(h.waitForLine(termSent, 30000), qPrintable(logText().mid(h.logBefore)));
                ::kill(pid_t(h.process.processId()), SIGTERM);
            }
        }
        QVERIFY(h.process.waitForFinished(20000));
        if (ending == QLatin1String("SIGTERM twice")) {
            QCOMPARE(h.process.exitStatus(), QProcess::CrashExit);
            QVERIFY2(QTest::qWaitFor([&] { return gone(child); }, 1000), "the command outlived the second signal");
            return;
        }
        QCOMPARE(h.process.exitCode(), 0);
        QVERIFY2(QTest::qWaitFor([&] { return gone(group) && gone(child); }, 10000), qPrintable(logText().mid(h.logBefore)));
        if (ending == QLatin1String("--quit, then a start")) {
            // The start during the grace did not give up: it runs, in the place of the one that quit.
            const auto runsInItsPlace = [&] {
                const QString log = logText().mid(h.logBefore);
                const qsizetype at
                    = log.indexOf(QStringLiteral("which took nothing and has ended since; this start takes its place"));
                return at >= 0 && log.indexOf(QStringLiteral("capture: coordinator started"), at) > at;
            };
            if (!QTest::qWaitFor(runsInItsPlace, 60000)) {
                for (const QString& line : logText().mid(h.logBefore).split(QLatin1Char('\n')))
                    qInfo("%s", qPrintable(line));
                QFAIL("the start during the quit did not run in its place");
            }
            QVERIFY(again.state() == QProcess::Running);
            ::kill(pid_t(again.processId()), SIGTERM);
            QVERIFY(again.waitForFinished(20000));
            QCOMPARE(again.exitCode(), 0);
        }

        const QString log = logText().mid(h.logBefore);
        QVERIFY2(log.contains(termSent), qPrintable(log));
        const QString killed = QStringLiteral("after-transcript: 260304-090000 still running 2 s after TERM: KILL sent to its "
                                              "process group %1")
                                   .arg(group);
        QCOMPARE(log.contains(killed), ignoresTerminate);
        QCOMPARE(log.contains(QStringLiteral("after-transcript: 260304-090000 ended at TERM")), !ignoresTerminate);
        QVERIFY(log.indexOf(QStringLiteral("after-transcript: 260304-090000"))
                < log.indexOf(QStringLiteral("[harkwell] quit: done")));
    }

    // A keyring that takes every call and never answers (one waiting on its unlock prompt) holds
    // up nothing: the instance's name is taken at once, an unfinished recording is uploaded within
    // seconds of launch with the file-kept token, a file dropped meanwhile is captured, and
    // `harkwell --quit` ends the process although keyring reads are still waiting.
    void aKeyringThatNeverAnswersHoldsUpNothing()
    {
        PrivateSessionBus bus;
        QVERIFY2(!bus.address().isEmpty(), "no private session bus (dbus-daemon)");
        QProcessEnvironment onBus;
        onBus.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        QProcess keyring;
        QProcessEnvironment keyringEnvironment = QProcessEnvironment::systemEnvironment();
        keyringEnvironment.insert(onBus);
        keyring.setProcessEnvironment(keyringEnvironment);
        keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        keyring.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(HARKWELL_SILENT_KEYRING)});
        QVERIFY(keyring.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&] { return keyring.canReadLine(); }, 20000));
        QVERIFY(keyring.readLine().contains("ready"));
        QDBusConnection watcher = bus.connect(QStringLiteral("watcher"));

        Harness h;
        // A recording whose upload the last run did not finish: taken up again at launch.
        const InboxWriter inbox(h.vault);
        QVERIFY(inbox.ensureDirectories().has_value());
        InboxFrontmatter unfinished = InboxWriter::stubNote(QStringLiteral("unfinished-recording"),
            QDateTime::currentDateTimeUtc(), QStringLiteral("meeting"), QStringLiteral("harkwell_recorder"));
        unfinished.mirelonJobStatus = QString::fromLatin1(JobStatus::kQueued);
        QVERIFY(inbox.writeMarkdown(unfinished, QString()).has_value());
        QFile audio(*inbox.audioCopyPath(unfinished.id));
        QVERIFY(audio.open(QIODevice::WriteOnly));
        audio.write(wav(1.0));
        audio.close();

        QElapsedTimer sinceLaunch;
        sinceLaunch.start();
        h.start(onBus);
        const auto uploads = [&] { return h.service.requests("POST", QStringLiteral("sources")); };
        const bool uploaded = QTest::qWaitFor([&] { return !uploads().isEmpty(); }, 60000);
        qInfo("first upload %lld ms after launch", sinceLaunch.elapsed());
        QVERIFY2(uploaded, qPrintable(logText().mid(h.logBefore)));
        // Timed by harkwell's own log, from its launch on: a loaded machine may take seconds to load
        // the binary. A wait on the keyring would last its call limit (5 s), and the log says the
        // time to the second.
        QVERIFY2(h.waitForLine(QStringLiteral("capture pipeline: unfinished-recording queued as task"), 30000),
            qPrintable(logText().mid(h.logBefore)));
        const QString log = logText().mid(h.logBefore);
        const std::optional<QDateTime> launched = loggedAt(log, QStringLiteral("[harkwell] launch: 1.0.0"));
        const std::optional<QDateTime> accepted
            = loggedAt(log, QStringLiteral("capture pipeline: unfinished-recording queued as task"));
        QVERIFY2(launched && accepted, qPrintable(log));
        QVERIFY2(launched->secsTo(*accepted) < 5, qPrintable(log));
        QCOMPARE(uploads().first().header("Authorization"), QByteArray("Bearer hwdt_crash_test"));
        QTRY_VERIFY_WITH_TIMEOUT(
            watcher.interface()->isServiceRegistered(QStringLiteral("app.harkwell.Harkwell")).value(), 20000);
        QVERIFY2(h.waitForLine(QStringLiteral("[harkwell] capture: [Phone] access ->"), 30000), qPrintable(logText()));
        QVERIFY(keyring.canReadLine() || keyring.waitForReadyRead(20000));  // the keyring has been asked
        QFile memo(h.folders.at(0) + QStringLiteral("/during-the-wait.wav"));
        QVERIFY(memo.open(QIODevice::WriteOnly));
        memo.write(wav(1.0));
        memo.close();
        QVERIFY2(h.waitForLine(QStringLiteral("[harkwell] capture: [Phone] new file -- during-the-wait.wav"), 60000),
            qPrintable(logText().mid(h.logBefore)));

        QProcess quit;
        QProcessEnvironment quitEnvironment = h.process.processEnvironment();
        quit.setProcessEnvironment(quitEnvironment);
        quit.setProcessChannelMode(QProcess::ForwardedChannels);
        quit.start(QStringLiteral(HARKWELL_BINARY), {QStringLiteral("--quit")});
        QVERIFY(quit.waitForFinished(30000));
        QCOMPARE(quit.exitCode(), 0);
        QVERIFY(h.process.waitForFinished(20000));
        QCOMPARE(h.process.exitCode(), 0);
        keyring.terminate();
        keyring.waitForFinished(10000);
    }

    // An NTP step or a clock set by hand moves the wall clock back an hour, or a day forward: the
    // next poll still comes 30 seconds after the last one, each file dropped after the step, into a
    // local folder and into one on a network mount, is captured once and marked seen with its note,
    // and the mount's file helper is kept from poll to poll (its idle end and every call's deadline
    // count in monotonic time, which the step leaves alone), not started anew at each.
    void aWallClockStepStopsNoCapture_data()
    {
        QTest::addColumn<QByteArray>("step");  // as libfaketime takes an offset
        QTest::newRow("set back an hour") << QByteArray("-1h");
        QTest::newRow("a day forward") << QByteArray("+1d");
    }
    void aWallClockStepStopsNoCapture()
    {
        QFETCH(QByteArray, step);
        const QString library = QStringLiteral(HARKWELL_FAKETIME_LIBRARY);
        QVERIFY2(QFileInfo::exists(library), "libfaketime is missing: scripts/setup installs it");
        Harness h;
        const QString backing = h.home.make(QStringLiteral("Backing"));
        const QString mountPoint = h.home.make(QStringLiteral("Mounts/share"));
        const std::unique_ptr<SlowMount> mount = SlowMount::answeringSlowly(mountPoint, backing, 0.0);
        QVERIFY2(mount->start(), qPrintable(mount->error()));
        const WatchedFolder phone = WatchedFolder::generic(h.folders.at(0), QStringLiteral("Phone"));
        const WatchedFolder share = WatchedFolder::generic(mountPoint, QStringLiteral("Share"));
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) { s.watchedFoldersRaw = QList<WatchedFolder>{phone, share}; });
        QVERIFY(settings.save().has_value());

        const QString offsetFile = h.home.path() + QStringLiteral("/faketime-offset");
        auto setOffset = [&](const QByteArray& offset) {
            QFile file(offsetFile);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(offset + '\n');
        };
        setOffset("+0");
        // The file helpers inherit it: the step reaches them too.
        QProcessEnvironment faked;
        faked.insert(QStringLiteral("LD_PRELOAD"), library);
        faked.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), offsetFile);
        faked.insert(QStringLiteral("FAKETIME_CACHE_DURATION"), QStringLiteral("1"));
        faked.insert(QStringLiteral("DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        // The sanitizer's runtime would otherwise refuse a library loaded ahead of it.
        faked.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:verify_asan_link_order=0"));
        h.start(faked);
        // The first poll, two seconds after the start, reports the folders; the step comes after it.
        for (const QString& name : {phone.displayName, share.displayName})
            QVERIFY2(h.waitForLine(QStringLiteral("[harkwell] capture: [%1] access ->").arg(name), 60000),
                qPrintable(logText().mid(h.logBefore)));
        // The token is stored: the start never says otherwise while its first read is under way.
        QVERIFY2(!logText().mid(h.logBefore).contains(QStringLiteral("not paired yet")), qPrintable(logText().mid(h.logBefore)));
        HelperCensus helpers;
        helpers.look();
        const QSet<pid_t> beforeStep = helpers.seen;
        QVERIFY(!beforeStep.isEmpty());  // kept from the mount's index and first poll
        setOffset(step);

        // Each file dropped after the step is taken by a poll of its own, so the third needs polls
        // scheduled after the step.
        QHash<QString, QHash<QString, QByteArray>> dropped;  // folder id → name → audio
        const QStringList names{QStringLiteral("first.wav"), QStringLiteral("second.wav"), QStringLiteral("third.wav")};
        for (int i = 0; i < names.size(); ++i) {
            for (const auto& [folder, into] : {std::pair(phone, h.folders.at(0)), std::pair(share, backing)}) {
                const QByteArray audio = wav(1.0, i + (folder.id == share.id ? 10 : 0));
                QFile memo(into + QLatin1Char('/') + names.at(i));
                QVERIFY(memo.open(QIODevice::WriteOnly));
                QCOMPARE(memo.write(audio), audio.size());
                dropped[folder.id].insert(names.at(i), audio);
            }
            for (const QString& folder : {phone.displayName, share.displayName}) {
                const QString line = QStringLiteral("[harkwell] capture: [%1] new file -- %2").arg(folder, names.at(i));
                const auto taken = [&] {
                    helpers.look();
                    return logText().mid(h.logBefore).contains(line);
                };
                QVERIFY2(QTest::qWaitFor(taken, 60000), qPrintable(logText().mid(h.logBefore)));
            }
        }
        const auto marked = [&] {
            helpers.look();
            return ledgerMarksAll(dropped);
        };
        QVERIFY2(QTest::qWaitFor(marked, 60000), qPrintable(logText().mid(h.logBefore)));
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
        QCOMPARE(h.process.exitStatus(), QProcess::NormalExit);

        verifyEachCapturedOnce(h.vault, dropped);
        const QSet<pid_t> started = helpers.seen - beforeStep;
        qInfo("file helpers: %d kept at the step, %d started over the %d polls after it", int(beforeStep.size()),
            int(started.size()), int(names.size()));
        // At most a second one, kept for a capture's copy beside a poll's calls: one started at each
        // poll would make three.
        QVERIFY2(started.size() <= 1, qPrintable(logText().mid(h.logBefore)));
    }

    // Someone who only records watches no folder: the launch still takes care of what the last run
    // left, a copy cut short by a kill and an after-transcript command it marked due.
    void aLaunchWithoutWatchedFoldersClearsWhatTheLastRunLeft()
    {
        Harness h;
        const QString hook = h.home.writeFile(QStringLiteral("hook.sh"), "printf '%s\\n' \"$HARKWELL_ID\" >> \"$PWD/ran.txt\"\n");
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) {
            s.watchedFoldersRaw = QList<WatchedFolder>();
            s.afterTranscriptCommand = QStringLiteral("sh '%1'").arg(hook);
        });
        QVERIFY(settings.save().has_value());

        const InboxWriter inbox(h.vault);
        QVERIFY(inbox.ensureDirectories().has_value());
        const QString leftover = inbox.audioFolder() + QStringLiteral("/.260101-101010.m4a.Ab12Cd");
        QFile cut(leftover);
        QVERIFY(cut.open(QIODevice::WriteOnly) && cut.write("half") == 4 && cut.flush());
        QVERIFY(cut.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
        cut.close();
        const QString id = QStringLiteral("260304-080000");
        InboxFrontmatter done = InboxWriter::stubNote(
            id, QDateTime::currentDateTimeUtc(), QStringLiteral("meeting"), QStringLiteral("harkwell_recorder"));
        done.mirelonJobStatus = QString::fromLatin1(JobStatus::kDone);
        done.afterTranscriptAt = QDateTime::currentDateTimeUtc();
        QVERIFY(inbox.writeMarkdown(done, QStringLiteral("Words.")).has_value());
        QVERIFY(QDir().mkpath(Paths::afterTranscriptDueFolder()));
        QFile due(Paths::afterTranscriptDueFolder() + QLatin1Char('/') + id);
        QVERIFY(due.open(QIODevice::WriteOnly));
        due.close();

        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("no watched folders enabled; not starting"), 30000), qPrintable(logText()));
        QVERIFY2(
            h.waitForLine(QStringLiteral("removed .260101-101010.m4a.Ab12Cd"), 30000), qPrintable(logText().mid(h.logBefore)));
        QTRY_COMPARE_WITH_TIMEOUT(
            QString::fromUtf8(readAll(h.vault + QStringLiteral("/ran.txt"))), id + QLatin1Char('\n'), 30000);
        QVERIFY(!QFile::exists(leftover));
        QTRY_VERIFY_WITH_TIMEOUT(QDir(Paths::afterTranscriptDueFolder()).isEmpty(), 10000);
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
    }

    // A watched folder on a network mount that stops answering while harkwell reads a recording
    // from it (a request the mount's server has taken holds its reader where no signal reaches
    // it): `harkwell --quit`, a logout's SIGTERM or a SIGKILL still ends the process while the read
    // is held, nothing of harkwell's is left running once the mount answers, and the next start
    // takes the recording whole, once.
    void aMountHoldingACaptureReadHoldsUpNoEnd_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<bool>("midCopy");  // held from the copy's third block on, else from the first read
        QTest::newRow("harkwell --quit, the first read held") << QStringLiteral("--quit") << false;
        QTest::newRow("harkwell --quit, held in the middle of the copy") << QStringLiteral("--quit") << true;
        QTest::newRow("SIGTERM, held in the middle of the copy") << QStringLiteral("SIGTERM") << true;
        QTest::newRow("SIGKILL, held in the middle of the copy") << QStringLiteral("SIGKILL") << true;
    }
    void aMountHoldingACaptureReadHoldsUpNoEnd()
    {
        QFETCH(QString, ending);
        QFETCH(bool, midCopy);
        // `--quit` reaches the running instance over the session bus.
        PrivateSessionBus bus;
        QVERIFY2(!bus.address().isEmpty(), "no private session bus (dbus-daemon)");
        QProcessEnvironment onBus;
        onBus.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());

        Harness h;
        const QString backing = h.home.make(QStringLiteral("Backing"));
        const QString hold = h.home.writeFile(QStringLiteral("hold-reads"), "");
        const QString held = h.home.path() + QStringLiteral("/held-reads");
        const QString mountPoint = h.home.path() + QStringLiteral("/Mounts/share");
        // Its duration is read from the first blocks; the copy reads 128 KiB blocks from the start.
        const qint64 holdFrom = midCopy ? 256 * 1024 : 0;
        const std::unique_ptr<SlowMount> mount
            = SlowMount::answeringSlowly(mountPoint, backing, 0.0, hold, held, SlowMount::Reads::Direct, holdFrom);
        QVERIFY2(mount->start(), qPrintable(mount->error()));
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) {
            s.captureMirelonEnabled = false;
            s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::generic(mountPoint, QStringLiteral("Share"))};
        });
        QVERIFY(settings.save().has_value());
        // Synced from a phone whose clock runs ahead: the first index takes it as arrived after the
        // launch, so the first poll captures it.
        const QByteArray audio = wav(20.0, 7);
        {
            QFile memo(backing + QStringLiteral("/memo.wav"));
            QVERIFY(memo.open(QIODevice::WriteOnly));
            QCOMPARE(memo.write(audio), audio.size());
            QVERIFY(memo.setFileTime(QDateTime::currentDateTimeUtc().addSecs(600), QFileDevice::FileModificationTime));
        }

        // Whatever harkwell leaves behind when it ends comes to this process, to be seen and reaped.
        QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
        QSet<pid_t> kept;
        for (pid_t pid : descendants())
            kept.insert(pid);
        // On a failure too: the mount answers again, so that a stuck process can end.
        const auto release = qScopeGuard([&] {
            QFile::remove(hold);
            if (h.process.state() != QProcess::NotRunning) {
                h.process.kill();
                h.process.waitForFinished(30000);
            }
            (void)QTest::qWaitFor([&] { return reapAdopted(kept); }, 30000);
            (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
        });
        const auto start = [&] {
            h.start(onBus);
            kept.insert(pid_t(h.process.processId()));
        };

        start();
        // A read of the capture is held: its duration's, or its copy's once the file was taken.
        const auto readHeld = [&] {
            return readAll(held).count('\n') >= 1
                   && (!midCopy || logText().mid(h.logBefore).contains(QStringLiteral("[Share] new file -- memo.wav")));
        };
        QVERIFY2(QTest::qWaitFor(readHeld, 90000), qPrintable(logText().mid(h.logBefore)));

        QElapsedTimer sinceAsked;
        sinceAsked.start();
        QProcess quit;
        if (ending == QLatin1String("--quit")) {
            quit.setProcessEnvironment(h.process.processEnvironment());
            quit.setProcessChannelMode(QProcess::ForwardedChannels);
            quit.start(QStringLiteral(HARKWELL_BINARY), {ending});
            QVERIFY(quit.waitForStarted(10000));
            kept.insert(pid_t(quit.processId()));
        } else {
            ::kill(pid_t(h.process.processId()), ending == QLatin1String("SIGTERM") ? SIGTERM : SIGKILL);
        }
        const QDeadlineTimer bound(20000);
        const bool ended = h.process.waitForFinished(int(bound.remainingTime()));
        const qint64 endedMs = sinceAsked.elapsed();
        const QString left = ended ? QString() : threadsNotSleeping(h.process.processId());
        const bool quitReturned = ending != QLatin1String("--quit") || quit.state() == QProcess::NotRunning
                                  || quit.waitForFinished(int(std::max<qint64>(1000, bound.remainingTime())));
        qInfo("%s: the process %s %lld ms after it was asked to end%s", qPrintable(ending), ended ? "ended" : "was still there",
            endedMs,
            ending != QLatin1String("--quit") ? ""
            : quitReturned                    ? "; the command returned"
                                              : "; the command did not return");
        QVERIFY2(ended, qPrintable(left));
        QVERIFY(QFile::exists(hold));  // ended while the read was still held
        QVERIFY(quitReturned);
        if (ending == QLatin1String("--quit"))
            QCOMPARE(quit.exitCode(), 0);
        if (ending != QLatin1String("SIGKILL")) {
            QCOMPARE(h.process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(h.process.exitCode(), 0);
            // Its last words, written though the process ended without waiting for the poll (the
            // duration's read is the poll's; a copy is the pipeline's, which the end lets go).
            if (!midCopy)
                QVERIFY2(
                    logText().mid(h.logBefore).contains(QStringLiteral("[harkwell] quit: a folder's poll is still under way")),
                    qPrintable(logText().mid(h.logBefore)));
        }

        // Nothing of harkwell's outlives the mount's answer.
        QVERIFY(QFile::remove(hold));
        QTRY_VERIFY_WITH_TIMEOUT(harkwellsBelow().isEmpty(), 20000);
        QVERIFY(QTest::qWaitFor([&] { return reapAdopted(kept); }, 20000));

        // The next start, with the mount answering, takes the recording whole, once. The start's
        // clean-up keeps a temporary written within its last second (the file system's coarse clock
        // cannot tell it from one just begun; the start after takes it): a user starts later.
        const QDir audioFolder(InboxWriter(h.vault).audioFolder());
        QTRY_VERIFY_WITH_TIMEOUT(
            std::ranges::all_of(audioFolder.entryInfoList(QDir::Files | QDir::Hidden),
                [](const QFileInfo& file) { return file.lastModified().msecsTo(QDateTime::currentDateTime()) > 2000; }),
            10000);
        start();
        QVERIFY2(h.waitForLine(QStringLiteral("remains pending in vault"), 60000), qPrintable(logText().mid(h.logBefore)));
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
        // Ended in order, though a poll may still have waited on the mount: nothing used after its end.
        QCOMPARE(h.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(h.process.exitCode(), 0);
        const InboxWriter inbox(h.vault);
        const QStringList notes = QDir(inbox.inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files);
        QCOMPARE(notes.size(), 1);
        const auto note = InboxWriter::readFrontmatter(inbox.inboxFolder() + QLatin1Char('/') + notes.first());
        QVERIFY(note.has_value());
        QCOMPARE(readAll(h.vault + QLatin1Char('/') + note->audioPath), audio);
        // The copy alone: no temporary of an earlier copy beside it.
        const QStringList audioFiles = QDir(inbox.audioFolder()).entryList(QDir::Files | QDir::Hidden);
        QVERIFY2(audioFiles == QStringList{QFileInfo(note->audioPath).fileName()},
            qPrintable(audioFiles.join(QLatin1Char(' ')) + QLatin1Char('\n') + logText()));
        QCOMPARE(QDir(inbox.inboxFolder()).entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden), QStringList{});
    }

    // The user's process limit is reached while harkwell watches a folder on a network mount: no
    // file helper can start, so nothing is captured and the log says why; once the limit lifts,
    // every recording that arrived meanwhile is captured, each once, and marked seen with its id.
    // As root, who is exempt from the limit, harkwell runs under a user id of its own.
    void aProcessLimitHoldsCaptureUntilItLifts()
    {
        Harness h;
        const std::optional<uid_t> user = spareUser();
        QVERIFY(::geteuid() != 0 || user);
        const QString backing = h.home.make(QStringLiteral("Backing"));
        const QString mountPoint = h.home.make(QStringLiteral("Mounts/share"));
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) {
            s.captureMirelonEnabled = false;
            s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::generic(mountPoint, QStringLiteral("Share"))};
        });
        QVERIFY(settings.save().has_value());
        const std::optional<QStringList> runAs = launcherFor(user, h.home.path());
        QVERIFY(runAs);
        const QStringList launcher = *runAs;
        const std::unique_ptr<SlowMount> mount = SlowMount::answeringSlowly(mountPoint, backing, 0.0);
        // Only harkwell under a user of its own needs it; a user's own mount refuses the option
        // unless fuse.conf allows it.
        if (user)
            mount->openToEveryUser();
        QVERIFY2(mount->start(), qPrintable(mount->error()));

        h.start({}, launcher);
        QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 60000), qPrintable(logText()));
        // Every task the user has counts: at a limit of one, no fork and no thread of harkwell's
        // is let through. The helpers the first index left are ended, as the system's
        // out-of-memory killer might, so that each call needs a new one.
        const pid_t pid = pid_t(h.process.processId());
        const QByteArray before = taskLimit(pid);
        QVERIFY(!before.isEmpty());
        QVERIFY(limitTasks(launcher, pid, "1"));
        auto lifted = qScopeGuard([&] { (void)limitTasks(launcher, pid, before); });
        for (pid_t helper : fileHelpers())
            ::kill(helper, SIGKILL);
        const qsizetype heldFrom = logText().size();
        QHash<QString, QByteArray> dropped;  // name → its audio
        for (int i = 0; i < 3; ++i) {
            const QString name = QStringLiteral("memo-%1.wav").arg(i);
            dropped.insert(name, wav(1.0, i));
            QFile memo(backing + QLatin1Char('/') + name);
            QVERIFY(memo.open(QIODevice::WriteOnly));
            QCOMPARE(memo.write(dropped.value(name)), dropped.value(name).size());
        }
        // The folder's next poll gets no helper, and says so with the system's reason; the files
        // were there before it, as no poll without a helper can see them.
        const QString why = QStringLiteral("[harkwell] capture: [Share] not answering: the file helper could not start: "
                                           "too many processes are running (Resource temporarily unavailable)");
        QVERIFY2(QTest::qWaitFor([&] { return logText().mid(heldFrom).contains(why); }, 90000),
            qPrintable(logText().mid(h.logBefore)));
        const InboxWriter inbox(h.vault);
        const auto notes = [&] { return QDir(inbox.inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files); };
        QCOMPARE(notes(), QStringList());
        QVERIFY(!logText().mid(heldFrom).contains(QStringLiteral("new file")));
        // Said as the limit, never as a disk that stopped answering.
        QVERIFY2(
            !logText().mid(heldFrom).contains(QStringLiteral("no answer from its disk")), qPrintable(logText().mid(h.logBefore)));

        lifted.dismiss();
        QVERIFY(limitTasks(launcher, pid, before));
        const QHash<QString, QHash<QString, QByteArray>> byFolder{
            {WatchedFolder::generic(mountPoint, QStringLiteral("Share")).id, dropped}};
        QVERIFY2(QTest::qWaitFor([&] { return ledgerMarksAll(byFolder); }, 120000), qPrintable(logText().mid(h.logBefore)));
        ::kill(pid, SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
        QCOMPARE(h.process.exitStatus(), QProcess::NormalExit);

        verifyEachCapturedOnce(h.vault, byFolder);
    }

    void everyRecordingEndsAsOneNoteWhateverHappensToTheProcess()
    {
        const int files = setting("HARKWELL_CRASH_FILES", 4);
        const int lives = setting("HARKWELL_CRASH_LIVES", 3);
        std::mt19937 random(quint32(setting("HARKWELL_CRASH_SEED", 12)));
        auto chance = [&](int percent) { return int(random() % 100) < percent; };

        Harness h;
        // The service turns an upload's task into a source by itself, so a start after a kill finds
        // it in the list of sources whether or not its task was polled.
        h.service.setTaskReadyAfterMs(1000);
        QHash<QByteArray, int> accepted;  // content digest → uploads the service took
        h.service.setInterference([&](const RecordedRequest& request) {
            FakeInterference interference;
            interference.extraDelayMs = chance(30) ? int(random() % 1500) : 0;
            if (chance(10))
                interference.instead = FakeReply{500, R"({"detail":"busy"})"};
            else if (chance(8))
                interference.instead = FakeReply{200, {}, 0, {}, /*dropConnection*/ true};
            else if (request.method == "POST" && request.path == QLatin1String("sources")) {
                interference.dropAfterHandling = chance(15);
                if (const auto file = request.formPart(QStringLiteral("file")))
                    ++accepted[digest(file->data)];
            }
            return interference;
        });

        // The folders are indexed empty by a first run, so everything after that is new.
        QSet<QByteArray> dropped;
        int next = 0;
        auto drop = [&](int count) {
            for (int i = 0; i < count && next < files; ++i, ++next) {
                const QByteArray bytes = wav(1.0, next);
                const QString folder = h.folders.at(next % h.folders.size());
                QFile file(folder + QStringLiteral("/memo-%1.wav").arg(next));
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(bytes);
                file.close();
                dropped.insert(digest(bytes));
            }
        };

        const int perLife = (files + lives - 1) / lives;
        for (int life = 0; life < lives; ++life) {
            h.start();
            QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 30000), qPrintable(logText()));
            drop(perLife);
            QTest::qWait(1000 + int(random() % 6000));
            const bool term = chance(50);
            ::kill(pid_t(h.process.processId()), term ? SIGTERM : SIGKILL);
            QVERIFY(h.process.waitForFinished(20000));
            if (term)
                QCOMPARE(h.process.exitStatus(), QProcess::NormalExit);
        }
        drop(files);

        // Clean runs against a healthy service carry everything to its end: what a run left failed
        // (an upload refused by the flaky service) is taken up again by the next start.
        h.service.setInterference({});
        const InboxWriter inbox(h.vault);
        auto allDone = [&] {
            const QStringList notes = QDir(inbox.inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files);
            if (notes.size() < files)
                return false;
            for (const QString& name : notes) {
                const auto note = InboxWriter::readFrontmatter(inbox.inboxFolder() + QLatin1Char('/') + name);
                if (!note || note->mirelonJobStatus != QLatin1String("done"))
                    return false;
            }
            return true;
        };
        bool finished = false;
        for (int clean = 0; clean < 3 && !finished; ++clean) {
            h.start();
            finished = QTest::qWaitFor(allDone, 30000 + files * 2500);
            ::kill(pid_t(h.process.processId()), SIGTERM);
            QVERIFY(h.process.waitForFinished(20000));
            QCOMPARE(h.process.exitStatus(), QProcess::NormalExit);
        }

        // Every recording: one note, one audio copy, its transcript; nothing else, nothing twice.
        Figures figures;
        figures.filesIn = int(dropped.size());
        QHash<QByteArray, int> notesByContent;
        QStringList unfinished;
        const QStringList notes = QDir(inbox.inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files);
        figures.notesOut = int(notes.size());
        for (const QString& name : notes) {
            const auto note = InboxWriter::readFrontmatter(inbox.inboxFolder() + QLatin1Char('/') + name);
            QVERIFY2(note.has_value(), qPrintable(name));
            if (note->mirelonJobStatus != QLatin1String("done"))
                unfinished.append(name + QLatin1Char('=') + note->mirelonJobStatus.value_or(QStringLiteral("(none)")));
            ++notesByContent[digest(readAll(h.vault + QLatin1Char('/') + note->audioPath))];
        }
        for (const QByteArray& content : dropped) {
            const int count = notesByContent.value(content);
            figures.lost += count == 0 ? 1 : 0;
            figures.duplicated += count > 1 ? count - 1 : 0;
        }
        for (int times : accepted)
            figures.acceptedTwice += times > 1 ? 1 : 0;
        const QStringList copies = QDir(inbox.audioFolder()).entryList(QDir::Files | QDir::Hidden);
        const QStringList leftovers = QDir(inbox.inboxFolder()).entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden);

        qInfo("crash test: %d files in, %d notes out, %d lost, %d duplicated, %d uploads accepted twice, %d audio copies",
            figures.filesIn, figures.notesOut, figures.lost, figures.duplicated, figures.acceptedTwice, int(copies.size()));
        if (!finished)
            qWarning("%s", qPrintable(logText()));
        QVERIFY2(finished, qPrintable(unfinished.join(QLatin1Char(' '))));
        QCOMPARE(figures.lost, 0);
        QCOMPARE(figures.duplicated, 0);
        QCOMPARE(figures.notesOut, figures.filesIn);
        QCOMPARE(int(copies.size()), figures.filesIn);  // no hidden temporary among them
        QCOMPARE(leftovers, QStringList{});
    }
};

QTEST_GUILESS_MAIN(CaptureCrashTest)
#include "tst_capture_crash.moc"
