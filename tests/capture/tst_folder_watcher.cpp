// The guards a new file passes, the duration probe and its limit, and the folder watcher's index and poll.

#include "CaptureFixtures.h"
#include "capture/CaptureGuards.h"
#include "capture/FilenameNormaliser.h"
#include "capture/FolderWatcher.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/clock/LaunchMoment.h"
#include "platform/files/StuckMounts.h"
#include "platform/filesystem/FakeFileSystem.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/media/FakeDurationProbe.h"
#include "platform/media/FfmpegDurationProbe.h"
#include "platform/threads/ThreadPool.h"
#include "support/NoNewThreads.h"
#include "support/TempHome.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

using namespace harkwell;
using namespace std::chrono_literals;
using test::logText;
using test::wav;

namespace {

// The machine's own, where a test works with real files, processes or time.
LocalFileSystem localFiles;
SpawnProcessRunner childProcesses;

// A watched folder in a temporary home, with the ledger, the fakes and a manual clock around it.
struct WatchedFixture {
    explicit WatchedFixture(WatchedFolder watched) : folder(std::move(watched))
    {
        folderPath = folder.id == QLatin1String(WatchedFolder::kVoiceMemosId) ? Paths::voiceMemosFolder()
                                                                              : Paths::expandTilde(folder.path);
        QDir().mkpath(folderPath);
    }
    // Lines still on their way to the log would land in a home that is being removed.
    ~WatchedFixture() { HarkwellLog::waitUntilWritten(); }
    WatchedFixture(WatchedFixture&&) = delete;

    static WatchedFixture generic(QStringList extensions = {})
    {
        WatchedFolder folder = WatchedFolder::generic(QStringLiteral("~/Inbox"), QStringLiteral("Inbox"));
        folder.extensions = std::move(extensions);
        return WatchedFixture(folder);
    }
    static WatchedFixture voiceMemos() { return WatchedFixture(WatchedFolder::defaultVoiceMemos(true)); }

    QString write(const QString& name, const QByteArray& content, std::optional<QDateTime> modified = std::nullopt) const
    {
        const QString path = folderPath + QLatin1Char('/') + name;
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        file.flush();  // before the time is set: a later flush would move it again
        if (modified)
            file.setFileTime(*modified, QFileDevice::FileModificationTime);
        return path;
    }
    std::optional<QList<FolderWatcher::NewCapture>> poll() { return test::runPoll(watcher, clock); }

    test::TempHome home;  // first: the paths below are in it
    WatchedFolder folder;
    QString folderPath;
    FakeClock clock;
    FakeFileSystem files;
    ThreadPool probeThreads;
    StuckMounts stuckMounts;
    FfmpegDurationProbe durations;
    CaptureStateStore store{Paths::stateFile(), Paths::legacyWatcherStateFile(), clock};
    FolderWatcher watcher{folder, store, CaptureProbes{files, durations, clock, childProcesses, probeThreads, stuckMounts}};
};

QDateTime local(int y, int mo, int d, int h, int mi, int s) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime); }

}  // namespace

class FolderWatcherTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qputenv("TZ", "Europe/Berlin");
        tzset();
    }

    void parsesAfinfoOutput_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<double>("seconds");  // negative: nothing
        QTest::newRow("one line with fields") << "3.250 sec, 44100 Hz\n" << 3.25;
        QTest::newRow("leading blanks") << "  \t 3.250 sec" << 3.25;
        QTest::newRow("named line passed over") << "rec.m4a: 9.0 sec\n1.5 sec\n" << 1.5;
        QTest::newRow("the word seconds") << "2 seconds" << 2.0;
        QTest::newRow("capital S") << "2 Sec" << -1.0;
        QTest::newRow("no blank before sec") << "2sec" << -1.0;
        QTest::newRow("empty") << "" << -1.0;
        QTest::newRow("no qualifying line") << "format: aac\nbits: 0\n" << -1.0;
        QTest::newRow("carriage returns split lines") << "x: 1 sec\r0.25 sec" << 0.25;
    }
    void parsesAfinfoOutput()
    {
        QFETCH(QString, output);
        QFETCH(double, seconds);
        const std::optional<double> parsed = CaptureGuards::parseDuration(output);
        QCOMPARE(parsed.has_value(), seconds >= 0);
        if (parsed)
            QCOMPARE(*parsed, seconds);
    }

    void probesDurationOfRealFiles()
    {
        test::TempHome home;
        FfmpegDurationProbe probe;
        QCOMPARE(probe.duration(home.writeFile("short.wav", wav(0.3))).value_or(-1), 0.3);
        QVERIFY(!probe.duration(home.writeFile("junk.m4a", "not audio at all")).has_value());
        QVERIFY(!probe.duration(home.path() + "/absent.wav").has_value());

        const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
        if (ffmpeg.isEmpty())
            QSKIP("ffmpeg is not installed: no AAC fixture");
        const QString m4a = home.path() + "/tone.m4a";
        QProcess encoder;
        encoder.start(ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1.5", "-c:a", "aac", m4a});
        QVERIFY(encoder.waitForFinished(30000) && encoder.exitCode() == 0);
        QVERIFY(std::abs(probe.duration(m4a).value_or(-1) - 1.5) < 0.1);
    }

    void durationProbeGivesUpAtItsLimit()
    {
        test::TempHome home;
        FakeClock clock;
        FakeFileSystem files;
        ThreadPool probeThreads;  // ends after the probe, which lets a hanging one go
        FakeDurationProbe durations;
        const QString path = home.writeFile("stuck.m4a", "x");
        durations.hang(path);
        StuckMounts stuckMounts;
        CaptureGuards guards(CaptureProbes{files, durations, clock, childProcesses, probeThreads, stuckMounts});

        std::optional<std::optional<double>> answer;
        auto done = guards.duration(path).then([&](std::optional<double> seconds) { answer = seconds; });
        QTRY_COMPARE(durations.calls(), 1);
        clock.advance(CaptureGuards::kDurationProbeLimit - 1ms);
        QTest::qWait(0);
        QVERIFY(!answer.has_value());
        clock.advance(1ms);
        QTRY_VERIFY(answer.has_value());
        QVERIFY(!answer->has_value());
        QVERIFY(
            logText().contains("[harkwell] capture: duration probe gave no answer within 10s, treating as unreadable: " + path));
        durations.release();

        // An answer before the limit is taken as it is.
        durations.setDuration(path, 4.0);
        answer.reset();
        auto second = guards.duration(path).then([&](std::optional<double> seconds) { answer = seconds; });
        QTRY_VERIFY(answer.has_value());
        QCOMPARE(answer->value_or(-1), 4.0);
    }

    void guardsDeferOrPassOver_data()
    {
        QTest::addColumn<QString>("kind");  // "generic", "qta" (extensions qta only) or "voice-memos"
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("fault");    // what the world does to the file
        QTest::addColumn<QString>("outcome");  // "defer", "skip" or the capture id
        QTest::addColumn<QString>("logLine");

        const QByteArray second = wav(1.0);
        QTest::newRow("gone since the listing") << "generic"
                                                << "a.m4a" << second << "failStat"
                                                << "defer"
                                                << "[harkwell] capture: [Inbox] deferring a.m4a (gone from the folder; "
                                                   "taken when it is back)";
        QTest::newRow("0 bytes") << "generic"
                                 << "a.m4a" << QByteArray() << ""
                                 << "defer"
                                 << "[harkwell] capture: [Inbox] deferring a.m4a (0-byte file, sync in flight)";
        QTest::newRow("qta with its m4a twin")
            << "qta"
            << "memo.qta" << second << "twin"
            << "skip"
            << "[harkwell] capture: [Inbox] skipping memo.qta (memo.m4a is the canonical twin)";
        QTest::newRow("young qta")
            << "qta"
            << "memo.qta" << second << "age 42"
            << "defer"
            << "[harkwell] capture: [Inbox] deferring memo.qta (young .qta (42s < 600s), may still be recording)";
        QTest::newRow("old qta goes on") << "qta"
                                         << "memo.qta" << second << "age 700"
                                         << "260304-094820"
                                         << "[harkwell] capture: [Inbox] new file -- memo.qta -> 260304-094820";
        QTest::newRow("growing file") << "generic"
                                      << "a.m4a" << second << "grow"
                                      << "defer"
                                      << "[harkwell] capture: [Inbox] deferring a.m4a (size still changing)";
        // A writer that stops for a moment is not cut off: the file is taken only once it has stood
        // still for the whole quiet period, and then as the guards last saw it.
        QTest::newRow("writer pauses, then goes on") << "generic"
                                                     << "a.m4a" << second << "pause"
                                                     << "defer"
                                                     << "[harkwell] capture: [Inbox] deferring a.m4a (size still changing)";
        QTest::newRow("writer pauses 2 s, then ends") << "generic"
                                                      << "a.m4a" << second << "pause 2s"
                                                      << "260304-100000"
                                                      << "[harkwell] capture: [Inbox] new file -- a.m4a -> 260304-100000";
        // Rewritten in place at the same size (or touched) at every look: it is not its size.
        QTest::newRow("only its time keeps changing")
            << "generic"
            << "a.m4a" << second << "touch"
            << "defer"
            << "[harkwell] capture: [Inbox] deferring a.m4a (modification time still changing)";
        QTest::newRow("vanishes during re-check") << "generic"
                                                  << "a.m4a" << second << "lose"
                                                  << "defer"
                                                  << "[harkwell] capture: [Inbox] deferring a.m4a (gone from the folder; "
                                                     "taken when it is back)";
        // Another file of the same size and time renamed into its place starts the quiet period over.
        QTest::newRow("replaced during re-check") << "generic"
                                                  << "a.m4a" << second << "replace"
                                                  << "240301-102030"
                                                  << "[harkwell] capture: [Inbox] new file -- a.m4a -> 240301-102030";
        QTest::newRow("too short") << "generic"
                                   << "short.wav" << wav(0.31) << ""
                                   << "skip"
                                   << "[harkwell] capture: [Inbox] skipping short.wav (audio too short (0.31s < 0.50s))";
        // Half a second is long enough; one sample less (3,999 at 8 kHz) is not, though it
        // prints as 0.50.
        QTest::newRow("exactly 0.5 s goes on") << "generic"
                                               << "a.wav" << wav(0.5) << ""
                                               << "240301-102030"
                                               << "[harkwell] capture: [Inbox] new file -- a.wav -> 240301-102030";
        QTest::newRow("a sample under 0.5 s")
            << "generic"
            << "short.wav" << wav(0.4999) << ""
            << "skip"
            << "[harkwell] capture: [Inbox] skipping short.wav (audio too short (0.50s < 0.50s))";
        QTest::newRow("unreadable duration passes") << "generic"
                                                    << "a.m4a" << QByteArray("no audio") << ""
                                                    << "240301-102030"
                                                    << "[harkwell] capture: [Inbox] new file -- a.m4a -> 240301-102030";
        QTest::newRow("unparseable Voice Memos name")
            << "voice-memos"
            << "Recording 1.m4a" << second << ""
            << "skip"
            << "[harkwell] capture: [Voice Memos] unparseable name, marking seen: Recording 1.m4a";
        QTest::newRow("Voice Memos WAV is unparseable")
            << "voice-memos"
            << "20240115 143022.wav" << second << ""
            << "skip"
            << "[harkwell] capture: [Voice Memos] unparseable name, marking seen: 20240115 143022.wav";
        QTest::newRow("Voice Memos recording")
            << "voice-memos"
            << "20240115 143022-3F2A1B.m4a" << second << ""
            << "240115-143022"
            << "[harkwell] capture: [Voice Memos] new file -- 20240115 143022-3F2A1B.m4a -> 240115-143022";
    }
    void guardsDeferOrPassOver()
    {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, fault);
        QFETCH(QString, outcome);
        QFETCH(QString, logLine);

        WatchedFixture f = kind == "voice-memos" ? WatchedFixture::voiceMemos()
                                                 : WatchedFixture::generic(kind == "qta" ? QStringList{"QTA"} : QStringList{});
        QDateTime modified = local(2024, 3, 1, 10, 20, 30);
        if (fault.startsWith("age "))
            modified = f.clock.now().addSecs(-fault.mid(4).toInt());
        if (fault.startsWith("pause"))
            modified = f.clock.now();  // written just now
        const QString path = f.write(name, content, modified);
        if (fault == "failStat")
            f.files.failStat(path);
        if (fault == "twin")
            f.write("memo.m4a", content);
        if (fault == "grow")
            f.files.scriptSizes(path, {10, 20, 30, 40, 50, 60, 70});
        if (fault == "lose")
            f.files.loseAfterFirstStat(path);
        if (fault == "touch") {
            QList<QDateTime> times;
            for (int look = 0; look <= CaptureGuards::kMaxRechecks; ++look)
                times.append(modified.addSecs(look));
            f.files.scriptTimes(path, times);
        }
        if (fault == "replace")
            f.files.replaceAfterFirstStat(path);
        if (fault == "pause")  // still for 4 s, then it grows again
            f.files.scriptSizes(path, {1000, 1000, 1000, 2000});
        if (fault == "pause 2s")
            f.files.scriptSizes(path, {1000, 1000, 2000});

        const auto found = f.poll();
        QVERIFY(found.has_value());
        const QString log = logText();
        QVERIFY2(log.contains(logLine), qPrintable(log));

        if (outcome == "defer") {
            QVERIFY(found->isEmpty());
            QVERIFY(!f.store.hasSeen(name, f.folder.id));
        } else if (outcome == "skip") {
            QVERIFY(found->isEmpty());
            QCOMPARE(f.store.snapshot().seenByFolder[f.folder.id].value(name).canonicalId, QString());
            QVERIFY(f.store.hasSeen(name, f.folder.id));
        } else {
            QCOMPARE(found->size(), 1);
            QCOMPARE(found->first().canonicalId, outcome);
            QCOMPARE(found->first().sourceUrl, QUrl::fromLocalFile(path));
            QCOMPARE(found->first().folderId, f.folder.id);
            QCOMPARE(FilenameNormaliser::canonicalId(found->first().timestamp), outcome);
            QVERIFY(found->first().settled.has_value());
            QCOMPARE(found->first().settled->size, fault == "pause 2s" ? 2000 : qint64(QFileInfo(path).size()));
            // A file long at rest costs one re-check; one just written (or just put in place) waits
            // out the quiet period, and is taken as the guards last saw it.
            const int pauses = fault == "pause 2s" ? 5 : fault == "replace" ? 4 : 1;
            QCOMPARE(test::requestedPauses(f.clock, CaptureGuards::kRecheckPause), pauses);
            if (fault == "replace")
                QCOMPARE(found->first().settled->inode, localFiles.linkStat(path)->inode + 1);
            // Held for this run only: its taker records it once its copy and note exist.
            QVERIFY(f.store.hasSeen(name, f.folder.id));
            QVERIFY(!f.store.snapshot().seenByFolder[f.folder.id].contains(name));
        }
        if (fault == "grow" || fault == "touch")
            QCOMPARE(test::requestedPauses(f.clock, CaptureGuards::kRecheckPause), CaptureGuards::kMaxRechecks);
    }

    // A recording renamed away for a moment (a sync tool, a user tidying up) at any of the watcher's
    // looks is never marked seen: it is left until it is back, then taken once, with its own id.
    void aFileGoneForAMomentIsTakenOnceItIsBack_data()
    {
        QTest::addColumn<int>("answeredLooks");  // the looks at the file before it is gone
        QTest::newRow("at its first look") << 0;
        QTest::newRow("while it waits out its quiet period") << 1;
        QTest::newRow("at its time, after its duration probe") << 2;
    }
    void aFileGoneForAMomentIsTakenOnceItIsBack()
    {
        QFETCH(int, answeredLooks);
        WatchedFixture f = WatchedFixture::generic();
        QCOMPARE(f.watcher.runInitialIndex(), 0);
        const QString path = f.write("memo.m4a", wav(1.0), local(2024, 3, 1, 10, 20, 30));
        f.files.loseAfterStats(path, answeredLooks);

        const auto whileGone = f.poll();
        QVERIFY(whileGone.has_value());
        QVERIFY(whileGone->isEmpty());
        QVERIFY(!f.store.hasSeen("memo.m4a", f.folder.id));
        const QString log = logText();
        QVERIFY2(!log.contains("unparseable name"), qPrintable(log));
        QVERIFY2(log.contains("[harkwell] capture: [Inbox] deferring memo.m4a (gone from the folder; taken when it is back)"),
            qPrintable(log));

        f.files.clearFaults();
        const auto back = f.poll();
        QVERIFY(back.has_value());
        QCOMPARE(back->size(), 1);
        QCOMPARE(back->first().canonicalId, "240301-102030");
        QVERIFY(f.poll()->isEmpty());
    }

    void deferredFileIsTakenOnceItSettles()
    {
        WatchedFixture f = WatchedFixture::generic();
        const QString path = f.write("a.wav", QByteArray(), local(2024, 3, 1, 10, 20, 30));
        QVERIFY(f.poll()->isEmpty());
        QVERIFY(f.poll()->isEmpty());
        f.write("a.wav", wav(1.0), local(2024, 3, 1, 10, 20, 30));
        QCOMPARE(f.poll()->size(), 1);
        QVERIFY(f.poll()->isEmpty());
        QCOMPARE(logText().count("deferring a.wav (0-byte file, sync in flight)"), 1);
        Q_UNUSED(path);
    }

    // Objects that cannot be taken as they stand are said once, not at every poll, cost no pause and
    // are looked at again on a doubling back-off; a change to the file ends the wait at once.
    void oddFilesAreSaidOnceAndTriedOnABackOff_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("FIFO") << "fifo"
                              << "not a regular file";
        QTest::newRow("empty file") << "empty"
                                    << "0-byte file, sync in flight";
        QTest::newRow("no read permission") << "unreadable"
                                            << "cannot read file: Permission denied";
    }
    void oddFilesAreSaidOnceAndTriedOnABackOff()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        WatchedFixture f = WatchedFixture::generic();
        QCOMPARE(f.watcher.runInitialIndex(), 0);
        const QString path = f.folderPath + "/a.m4a";
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        } else if (kind == "empty") {
            f.write("a.m4a", QByteArray(), local(2024, 3, 1, 10, 20, 30));
        } else {
            f.write("a.m4a", wav(1.0), local(2024, 3, 1, 10, 20, 30));
            QVERIFY(QFile::setPermissions(path, {}));
            f.files.failOpen(path, EACCES);  // root reads a file whatever its mode says
        }

        for (int poll = 1; poll <= 8; ++poll)
            QVERIFY(f.poll()->isEmpty());
        const QString log = logText();
        QCOMPARE(log.count("deferring a.m4a"), 1);
        QVERIFY2(log.contains("[harkwell] capture: [Inbox] deferring a.m4a (" + reason + ")"), qPrintable(log));
        QVERIFY(!f.store.hasSeen("a.m4a", f.folder.id));
        QCOMPARE(test::requestedPauses(f.clock, CaptureGuards::kRecheckPause), 0);

        // Polls 7 to 10 wait; made whole at poll 9, it is taken there.
        f.files.clearFaults();
        QFile::remove(path);
        f.write("a.m4a", wav(1.0), local(2024, 3, 2, 10, 20, 30));
        const auto found = f.poll();
        QCOMPARE(found->size(), 1);
        QCOMPARE(found->first().canonicalId, "240302-102030");
    }

    // A file whose look or open got no answer because the helper asking it died is no odd file: the
    // folder is not answering, for that reason, the file waits out no back-off and is not said to be
    // deferred, and the next poll that gets answers takes it.
    // So is one whose open the limit on open files refused: harkwell's limit, not the file's fault.
    void aFileWhoseAskerDiedWaitsOutNoBackOff_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("its look") << "look";
        QTest::newRow("its open") << "open";
        QTest::newRow("its open, at the limit on open files") << "limit";
    }
    void aFileWhoseAskerDiedWaitsOutNoBackOff()
    {
        QFETCH(QString, fault);
        WatchedFixture f = WatchedFixture::generic();
        QCOMPARE(f.watcher.runInitialIndex(), 0);
        const QString path = f.write("a.m4a", wav(1.0), local(2024, 3, 1, 10, 20, 30));
        const QString reason = "the file helper was ended by a signal before it answered";
        if (fault == "open")
            f.files.failAskerOnOpen(path, reason);
        else if (fault == "look")
            f.files.failAsker(path, reason);
        else
            f.files.failOpen(path, EMFILE);
        QVERIFY(f.poll()->isEmpty());
        if (fault != "limit")
            QCOMPARE(f.watcher.failure(), std::optional<QString>(reason));
        QVERIFY(!f.store.hasSeen("a.m4a", f.folder.id));

        f.files.clearFaults();
        const auto found = f.poll();
        QCOMPARE(found->size(), 1);
        QCOMPARE(found->first().canonicalId, "240301-102030");
        QVERIFY2(!logText().contains("deferring a.m4a"), qPrintable(logText()));
    }

    // A symbolic link in a watched folder is never followed, wherever it leads (a private file
    // outside, nowhere, a file beside it), and is said once, not at every poll; what it points at
    // is taken only where it stands as a file of the folder itself.
    void symbolicLinksAreSkippedAndSaidOnce()
    {
        WatchedFixture f = WatchedFixture::generic();
        QCOMPARE(f.watcher.runInitialIndex(), 0);
        f.home.writeFile("private.txt", "private notes");
        const QString real = f.write("real.m4a", wav(1.0), local(2024, 3, 1, 10, 20, 30));
        QVERIFY(QFile::link(f.home.path() + "/private.txt", f.folderPath + "/private.m4a"));
        QVERIFY(QFile::link(f.home.path() + "/nowhere.m4a", f.folderPath + "/dangling.m4a"));
        QVERIFY(QFile::link(real, f.folderPath + "/alias.m4a"));

        QStringList taken;
        for (int poll = 0; poll < 4; ++poll) {
            const auto found = f.poll();
            QVERIFY(found.has_value());
            for (const FolderWatcher::NewCapture& capture : *found) {
                taken << capture.sourceUrl.fileName();
                f.store.markSeen(capture.sourceUrl.fileName(), capture.canonicalId, f.folder.id, f.clock.now());
            }
        }
        QCOMPARE(taken, QStringList{"real.m4a"});
        const QString log = logText();
        for (const char* link : {"private.m4a", "dangling.m4a", "alias.m4a"}) {
            QCOMPARE(log.count(QStringLiteral("[harkwell] capture: [Inbox] ignoring %1 (a symbolic link; links are not followed)")
                                   .arg(link)),
                1);
            QCOMPARE(log.count(QString::fromLatin1(link)), 1);
            QVERIFY(!f.store.hasSeen(link, f.folder.id));
        }

        // Put in place of a file that is being checked, a link is refused there too.
        f.write("swapped.m4a", wav(1.0), local(2024, 3, 1, 10, 20, 30));
        auto swapping = f.watcher.poll();
        QTRY_VERIFY(test::requestedPauses(f.clock, CaptureGuards::kRecheckPause) > 0);
        QVERIFY(QFile::remove(f.folderPath + "/swapped.m4a"));
        QVERIFY(QFile::link(f.home.path() + "/private.txt", f.folderPath + "/swapped.m4a"));
        std::optional<QList<FolderWatcher::NewCapture>> found;
        auto done = std::move(swapping).then([&](QList<FolderWatcher::NewCapture> result) { found = std::move(result); });
        QTRY_VERIFY((f.clock.advance(CaptureGuards::kRecheckPause), found.has_value()));
        QVERIFY(found->isEmpty());
        QVERIFY(!f.store.hasSeen("swapped.m4a", f.folder.id));
    }

    // Names the file system holds as bytes that are not UTF-8 are captured under those bytes, each
    // under a ledger key of its own that survives a restart.
    void namesThatAreNotUtf8AreCapturedEachUnderItsOwnKey()
    {
        WatchedFixture f = WatchedFixture::generic();
        QCOMPARE(f.watcher.runInitialIndex(), 0);
        const QByteArray folder = FileNames::native(f.folderPath);
        const QList<QByteArray> names{"\xff\xfe.m4a", "\xfe\xff.m4a", "\xef\xbf\xbd\xef\xbf\xbd.m4a", "caf\xe9.m4a"};
        QStringList paths;
        for (const QByteArray& name : names)
            paths << test::writeNative(folder + '/' + name, wav(1.0), local(2024, 3, 1, 10, 20, 30));

        const auto found = f.poll();
        QVERIFY(found.has_value());
        QCOMPARE(found->size(), names.size());
        QSet<QByteArray> sources;
        for (const FolderWatcher::NewCapture& capture : *found) {
            sources.insert(FileNames::native(capture.sourceUrl.toLocalFile()));
            f.store.markSeen(
                QFileInfo(capture.sourceUrl.toLocalFile()).fileName(), capture.canonicalId, f.folder.id, f.clock.now());
        }
        QCOMPARE(sources.size(), names.size());
        for (const QByteArray& name : names)
            QVERIFY(sources.contains(folder + '/' + name));
        QVERIFY(!logText().contains("cannot stat file"));
        QVERIFY(logText().contains("[harkwell] capture: [Inbox] new file -- \\xFF\\xFE.m4a -> 240301-102030"));

        CaptureStateStore restarted(Paths::stateFile(), Paths::legacyWatcherStateFile(), f.clock);
        for (const QByteArray& name : names)
            QVERIFY2(restarted.hasSeen(FileNames::text(name), f.folder.id), name.toHex().constData());
        QCOMPARE(restarted.seenCount(f.folder.id), names.size() + 1);  // and the index marker
    }

    void initialIndexMarksWhatIsThereAndOnlyNewFilesBecomeCaptures()
    {
        WatchedFixture f = WatchedFixture::voiceMemos();
        f.write("20240115 143022-3F2A1B.m4a", wav(1.0));
        f.write("Recording 1.m4a", wav(1.0));
        f.write(".hidden.m4a", wav(1.0));
        f.write("notes.txt", "x");
        QDir(f.folderPath).mkdir("folder.m4a");

        QCOMPARE(f.watcher.runInitialIndex(), 2);
        QVERIFY(logText().contains("[harkwell] capture: [Voice Memos] initial index complete (2 existing files marked seen)"));
        const auto seen = f.store.snapshot().seenByFolder["voice-memos"];
        QCOMPARE(seen.keys(), (QStringList{".harkwell-index-done", "20240115 143022-3F2A1B.m4a", "Recording 1.m4a"}));
        QCOMPARE(seen["20240115 143022-3F2A1B.m4a"].canonicalId, "240115-143022");
        QCOMPARE(seen["Recording 1.m4a"].canonicalId, "");
        QCOMPARE(f.watcher.runInitialIndex(), 0);

        // Nothing new: no pause, no line.
        QVERIFY(f.poll()->isEmpty());
        QCOMPARE(f.clock.requestedSleeps().size(), 0);

        // Two recordings in the same second share an id; the pipeline settles the clash.
        f.write("20240301 102030-AA.m4a", wav(1.0));
        f.write("20240301 102030-BB.m4a", wav(1.0));
        const auto found = f.poll();
        QCOMPARE(found->size(), 2);
        QCOMPARE(found->at(0).canonicalId, "240301-102030");
        QCOMPARE(found->at(1).canonicalId, "240301-102030");
        QCOMPARE(found->at(0).timestamp, local(2024, 3, 1, 10, 20, 30));
        QVERIFY(f.poll()->isEmpty());
    }

    // A file that arrived while the start was still under way (waiting on a keyring or a slow bus)
    // is a new one, not one of those the folder held before.
    void aFileChangedSinceTheLaunchIsNotIndexedAway()
    {
        WatchedFixture f = WatchedFixture::generic();
        const QDateTime launched = QDateTime::currentDateTime().addSecs(-60);
        LaunchMoment::mark(launched);
        const auto unmark = qScopeGuard([] { LaunchMoment::mark(QDateTime()); });
        f.write("before.m4a", wav(1.0), launched.addSecs(-3600));
        f.write("during.m4a", wav(1.0), launched.addSecs(30));

        QCOMPARE(f.watcher.runInitialIndex(), 1);
        const auto found = f.poll();
        QVERIFY(found);
        QCOMPARE(found->size(), 1);
        QCOMPARE(found->first().sourceUrl.fileName(), QString("during.m4a"));
    }

    // A first index on a slow disk looks at its files' times a part at a time, after each poll. A
    // quit before it has looked at them all loses none: the rest are kept on disk as not looked at
    // yet, and the next start goes on judging them against the first launch: each file that arrived
    // after it is taken, once, and none that was there before it.
    void aFirstIndexCutShortGoesOnAfterARestart()
    {
        WatchedFixture f = WatchedFixture::generic();
        const QDateTime now = QDateTime::currentDateTime();
        // The launch to the millisecond, on a disk that keeps whole seconds.
        const QDateTime launched(now.date(), QTime(now.time().hour(), now.time().minute(), now.time().second(), 500));
        LaunchMoment::mark(launched);
        const auto unmark = qScopeGuard([] { LaunchMoment::mark(QDateTime()); });
        QSet<QString> arrived;
        for (int i = 0; i < 3; ++i)
            f.write(QStringLiteral("before-%1.m4a").arg(i), wav(1.0), launched.addSecs(-3600 - i));
        for (int i = 0; i < 12; ++i) {
            f.write(QStringLiteral("during-%1.m4a").arg(i), wav(1.0), launched.addSecs(1 + i));
            arrived.insert(QStringLiteral("during-%1.m4a").arg(i));
        }
        // Written just after the launch, dated in its own second: new, a second copy at worst.
        f.write("same-second.m4a", wav(1.0), launched.addMSecs(-500));
        arrived.insert("same-second.m4a");
        f.files.answerLookUpsInParts(f.folderPath, 2);

        QMultiHash<QString, QString> taken;  // name → id, as the pipeline records each
        const auto settle = [&](CaptureStateStore& store, const std::optional<QList<FolderWatcher::NewCapture>>& found) {
            QVERIFY(found.has_value());
            for (const FolderWatcher::NewCapture& capture : *found) {
                taken.insert(capture.sourceUrl.fileName(), capture.canonicalId);
                store.markSeen(capture.sourceUrl.fileName(), capture.canonicalId, f.folder.id, f.clock.now());
            }
        };

        f.watcher.runInitialIndex();
        QCOMPARE(f.watcher.uncheckedCount(), 14);
        // A pass while the disk gives no answer looks at none of them and keeps them all.
        f.files.answerLookUpsInParts(f.folderPath, 0);
        settle(f.store, f.poll());
        QCOMPARE(f.watcher.uncheckedCount(), 14);
        // One that looks at part of them keeps the rest.
        f.files.answerLookUpsInParts(f.folderPath, 2);
        settle(f.store, f.poll());
        QCOMPARE(f.watcher.uncheckedCount(), 12);

        // Quit, and started again a minute later.
        LaunchMoment::mark(launched.addSecs(60));
        CaptureStateStore restarted(Paths::stateFile(), Paths::legacyWatcherStateFile(), f.clock);
        FolderWatcher watcher(
            f.folder, restarted, CaptureProbes{f.files, f.durations, f.clock, childProcesses, f.probeThreads, f.stuckMounts});
        QCOMPARE(watcher.runInitialIndex(), 0);
        QCOMPARE(watcher.uncheckedCount(), 12);
        for (int pass = 0; pass < 10 && watcher.uncheckedCount() > 0; ++pass)
            settle(restarted, test::runPoll(watcher, f.clock));
        QCOMPARE(watcher.uncheckedCount(), 0);
        settle(restarted, test::runPoll(watcher, f.clock));

        QCOMPARE(QSet<QString>(taken.keyBegin(), taken.keyEnd()), arrived);
        QCOMPARE(taken.size(), arrived.size());
        for (int i = 0; i < 3; ++i)
            QVERIFY(restarted.entry(QStringLiteral("before-%1.m4a").arg(i), f.folder.id).has_value());
        // Said once, counting the files found there before the launch over both starts.
        QCOMPARE(logText().count("[harkwell] capture: [Inbox] initial index complete ("), 1);
        QVERIFY2(logText().contains("[harkwell] capture: [Inbox] initial index complete (3 existing files marked seen)"),
            qPrintable(logText()));
    }

    void unreadableFolderYieldsNothing()
    {
        WatchedFixture f = WatchedFixture::generic();
        f.write("a.wav", wav(1.0));
        f.files.denyListing(f.folderPath, EACCES);
        QCOMPARE(f.watcher.accessState(), CaptureAccess::State::denied());
        QCOMPARE(f.watcher.runInitialIndex(), 0);
        QVERIFY(f.poll()->isEmpty());
        QCOMPARE(f.store.seenCount(f.folder.id), 0);

        // Once it can be read, what it holds is new: the folder was never indexed by this watcher's poll.
        f.files.clearFaults();
        QCOMPARE(f.poll()->size(), 1);
    }

    void releasedFileIsTakenAgainWithoutReindexing()
    {
        WatchedFixture f = WatchedFixture::generic();
        f.write("a.wav", wav(1.0), local(2024, 3, 1, 10, 20, 30));
        QCOMPARE(f.poll()->size(), 1);
        QVERIFY(f.poll()->isEmpty());  // held: not offered twice in one run

        // The pipeline could not copy it: it releases the file, and the next poll takes it again.
        f.store.release("a.wav", f.folder.id);
        QCOMPARE(f.watcher.runInitialIndex(), 0);
        const auto again = f.poll();
        QCOMPARE(again->size(), 1);
        QCOMPARE(again->first().canonicalId, "240301-102030");
    }

    // A quit, a logout or a crash between a file passing the guards and its note being written
    // gives the file back at the next start; once its taker marked it seen, it stays taken.
    void fileHandedOnButNotSettledComesBackAfterARestart()
    {
        WatchedFixture f = WatchedFixture::generic();
        QCOMPARE(f.watcher.runInitialIndex(), 0);
        for (const char* name : {"a.wav", "b.wav", "c.wav"})
            f.write(name, wav(1.0), local(2024, 3, 1, 10, 20, 30));
        QCOMPARE(f.poll()->size(), 3);
        f.store.markSeen("b.wav", "240301-102030", f.folder.id, f.clock.now());

        CaptureStateStore restarted(Paths::stateFile(), Paths::legacyWatcherStateFile(), f.clock);
        FolderWatcher watcher(
            f.folder, restarted, CaptureProbes{f.files, f.durations, f.clock, childProcesses, f.probeThreads, f.stuckMounts});
        QCOMPARE(watcher.runInitialIndex(), 0);
        const auto again = test::runPoll(watcher, f.clock);
        QVERIFY(again.has_value());
        QStringList names;
        for (const FolderWatcher::NewCapture& capture : *again)
            names.append(capture.sourceUrl.fileName());
        QCOMPARE(names.size(), 2);
        QVERIFY(names.contains("a.wav") && names.contains("c.wav"));
    }

    // Whatever a folder held at its first index, files that arrive while the app is not running are
    // captured at the next start; only a folder that could not be read stays unindexed.
    void initialIndexHoldsAcrossRestarts_data()
    {
        QTest::addColumn<QString>("before");     // what the folder holds at the first start
        QTest::addColumn<bool>("indexed");       // the folder counts as indexed after the first start
        QTest::addColumn<QStringList>("taken");  // names captured at the second start
        QTest::newRow("empty folder") << "empty" << true << QStringList{"arrived.wav"};
        QTest::newRow("folder with audio") << "audio" << true << QStringList{"arrived.wav"};
        QTest::newRow("only other files") << "text" << true << QStringList{"arrived.wav"};
        // Indexed at the second start instead: what stands there then counts as existing.
        QTest::newRow("folder missing at first") << "missing" << false << QStringList{};
        // Files from before the damaged ledger's last write count as indexed; later ones are new.
        QTest::newRow("damaged ledger at the second start") << "damaged" << true << QStringList{"arrived.wav"};
    }
    void initialIndexHoldsAcrossRestarts()
    {
        QFETCH(QString, before);
        QFETCH(bool, indexed);
        QFETCH(QStringList, taken);
        WatchedFixture f = WatchedFixture::generic();
        if (before == "audio" || before == "damaged")
            f.write("old.wav", wav(1.0), local(2024, 3, 1, 10, 20, 30));
        if (before == "text")
            f.write("notes.txt", "x");
        if (before == "missing")
            QDir(f.folderPath).removeRecursively();
        f.watcher.runInitialIndex();
        QCOMPARE(f.store.seenCount(f.folder.id) != 0, indexed);

        QDir().mkpath(f.folderPath);
        f.write("arrived.wav", wav(1.0), local(2024, 3, 2, 10, 20, 30));
        if (before == "damaged") {
            QFile state(Paths::stateFile());
            QVERIFY(state.resize(state.size() / 2));
            QVERIFY(state.open(QIODevice::ReadWrite));
            QVERIFY(state.setFileTime(local(2024, 3, 1, 12, 0, 0), QFileDevice::FileModificationTime));
        }
        CaptureStateStore restarted(Paths::stateFile(), Paths::legacyWatcherStateFile(), f.clock);
        FolderWatcher watcher(
            f.folder, restarted, CaptureProbes{f.files, f.durations, f.clock, childProcesses, f.probeThreads, f.stuckMounts});
        watcher.runInitialIndex();
        QVERIFY(restarted.seenCount(f.folder.id) != 0);
        const auto found = test::runPoll(watcher, f.clock);
        QVERIFY(found.has_value());
        QStringList names;
        for (const FolderWatcher::NewCapture& capture : *found)
            names.append(capture.sourceUrl.fileName());
        names.sort();
        QCOMPARE(names, taken);
    }

    // A file whose disk still holds an earlier call (a read left behind in a child) when the watcher
    // comes to take it says nothing about itself: it is not marked seen, and once the disk answers
    // again it is taken, once.
    void aFileWhoseDiskHoldsACallIsTakenOnceItAnswers()
    {
        test::TempHome home;
        FakeClock clock;
        FakeFileSystem files;
        ThreadPool probeThreads;  // ends after the probe, which lets a hanging one go
        FakeDurationProbe durations;
        StuckMounts stuckMounts;
        const WatchedFolder folder = WatchedFolder::generic(home.make("Share"), "Share");
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        FolderWatcher watcher(folder, store, CaptureProbes{files, durations, clock, childProcesses, probeThreads, stuckMounts});
        QCOMPARE(watcher.runInitialIndex(), 0);
        const QString path
            = test::writeNative(QFile::encodeName(folder.path + "/memo.wav"), wav(1.0), local(2024, 3, 1, 10, 20, 30));
        durations.hang(path);

        std::optional<QList<FolderWatcher::NewCapture>> result;
        auto done = watcher.poll().then([&](QList<FolderWatcher::NewCapture> found) { result = std::move(found); });
        const auto pause = CaptureGuards::kRecheckPause;
        QTRY_VERIFY((clock.advance(pause), durations.calls() == 1));
        // Its duration is being read when the disk comes to hold a call left behind.
        files.holdDisk(folder.path);
        durations.release();
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
        QVERIFY(result->isEmpty());
        QVERIFY(!store.hasSeen("memo.wav", folder.id));
        QVERIFY(!watcher.answering());

        files.releaseDisk(folder.path);
        durations.setDuration(path, 1.0);
        QTRY_VERIFY_WITH_TIMEOUT(watcher.answering(), 10000);
        const auto again = test::runPoll(watcher, clock);
        QVERIFY(again.has_value());
        QCOMPARE(again->size(), 1);
        QCOMPARE(again->first().canonicalId, QString("240301-102030"));
    }

    // A folder whose calls the system gives no thread (the user's process limit) is not answering,
    // says why once and marks nothing seen, however many polls come; once threads start again every
    // file is taken, once.
    void aFolderWithoutAThreadForItsCallsMarksNothingSeen()
    {
        test::TempHome home;
        FakeClock clock;
        FakeFileSystem files;
        ThreadPool probeThreads;
        FakeDurationProbe durations;
        StuckMounts stuckMounts;
        const WatchedFolder folder = WatchedFolder::generic(home.make("Inbox"), "Inbox");
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        (void)test::logText();  // the log's own thread runs before the limit
        // Files that arrive after the launch are new to the index that waits for the folder.
        LaunchMoment::mark(QDateTime::currentDateTime().addSecs(-60));
        const auto unmark = qScopeGuard([] { LaunchMoment::mark(QDateTime()); });

        NoNewThreads limit;
        FolderWatcher watcher(folder, store, CaptureProbes{files, durations, clock, childProcesses, probeThreads, stuckMounts});
        QCOMPARE(watcher.runInitialIndex(), 0);
        QStringList paths;
        for (const char* name : {"20240301 102030-AA.wav", "20240301 102031-BB.wav"}) {
            paths << test::writeNative(QFile::encodeName(folder.path + '/' + name), wav(1.0));
            durations.setDuration(paths.last(), 1.0);
        }
        for (int poll = 0; poll < 3; ++poll) {
            const auto found = test::runPoll(watcher, clock);
            QVERIFY(found.has_value());
            QVERIFY(found->isEmpty());
        }
        QVERIFY(!watcher.answering());
        QCOMPARE(watcher.answers(), std::optional<bool>(false));  // what the menu and Settings show
        QVERIFY(watcher.failure().value_or(QString()).contains("no thread could be started"));
        QCOMPARE(store.seenCount(folder.id), 0);
        QCOMPARE(logText().count("[harkwell] capture: [Inbox] not answering: no thread could be started ("), 1);

        limit.lift();
        QCOMPARE(watcher.runInitialIndex(), 0);
        QStringList taken;
        for (int poll = 0; poll < 3; ++poll) {
            const auto found = test::runPoll(watcher, clock);
            QVERIFY(found.has_value());
            for (const auto& capture : *found)
                taken << capture.sourceUrl.fileName();
        }
        taken.sort();
        QCOMPARE(taken, (QStringList{"20240301 102030-AA.wav", "20240301 102031-BB.wav"}));
        QVERIFY(watcher.answering());
        QVERIFY(logText().contains("[harkwell] capture: [Inbox] answering again"));
    }

    // Many files dropped at once wait out one quiet period together, and each is handed on as soon
    // as it is found quiet, ahead of a file in the same batch that is still being written.
    void aBatchOfNewFilesSharesOneQuietPeriod()
    {
        WatchedFixture f = WatchedFixture::generic();
        QCOMPARE(f.watcher.runInitialIndex(), 0);
        const QByteArray audio = wav(0.6);
        const QString growing = f.write("000-growing.wav", audio, f.clock.now());
        f.files.scriptSizes(growing, {10, 20, 30, 40, 50, 60, 70});
        for (int i = 1; i <= 200; ++i)
            f.write(QString("%1.wav").arg(i, 3, 10, QChar('0')), audio, f.clock.now());  // written just now

        const std::chrono::milliseconds started = f.clock.monotonic();
        QStringList handed;
        std::optional<QList<FolderWatcher::NewCapture>> result;
        int pausesWhenAllHanded = -1;
        auto done = f.watcher
                        .poll([&](const FolderWatcher::NewCapture& capture) {
                            handed.append(capture.sourceUrl.fileName());
                            if (handed.size() == 200)
                                pausesWhenAllHanded = test::requestedPauses(f.clock, CaptureGuards::kRecheckPause);
                        })
                        .then([&](QList<FolderWatcher::NewCapture> found) { result = std::move(found); });
        int letThrough = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (; letThrough < test::requestedPauses(f.clock, CaptureGuards::kRecheckPause); ++letThrough)
                    f.clock.advance(CaptureGuards::kRecheckPause);
                return result.has_value();
            },
            60000));
        QCOMPARE(result->size(), 200);
        QCOMPARE(handed.size(), 200);
        QVERIFY(!handed.contains("000-growing.wav"));
        // Handed on once quiet (three pauses make the six seconds), not when the growing file gave up.
        QCOMPARE(pausesWhenAllHanded, 3);
        QVERIFY(logText().contains("[harkwell] capture: [Inbox] deferring 000-growing.wav (size still changing)"));
        // The quiet period once for the batch, not a pause per file.
        QCOMPARE(test::requestedPauses(f.clock, CaptureGuards::kRecheckPause), CaptureGuards::kMaxRechecks);
        QVERIFY(f.clock.monotonic() - started <= 90s);
    }

    // A file that changes after it was taken (it grew, shrank, only its time changed, or another
    // file of the same size and time was renamed over it), however long after, is handed on again,
    // naming the earlier capture, for its taker to tell by its bytes whether it goes on from that one.
    void aFileThatGrowsAfterItWasTakenIsTakenAgain_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("takenAgain");
        QTest::newRow("writer went on after a pause") << "grow" << true;
        QTest::newRow("only its time changed") << "touch" << true;
        QTest::newRow("grew more than a day later") << "grow a day later" << true;
        QTest::newRow("shrank") << "shrink" << true;
        QTest::newRow("another of the same size and time renamed over it") << "rename over" << true;
    }
    void aFileThatGrowsAfterItWasTakenIsTakenAgain()
    {
        QFETCH(QString, change);
        QFETCH(bool, takenAgain);
        WatchedFixture f = WatchedFixture::generic();
        QCOMPARE(f.watcher.runInitialIndex(), 0);
        const QByteArray whole = wav(2.0);
        f.write("a.wav", whole.left(whole.size() / 2), f.clock.now().addSecs(-60));
        const auto first = f.poll();
        QCOMPARE(first->size(), 1);
        QCOMPARE(first->first().replaces, std::nullopt);
        // Recorded by its taker as the pipeline does, with the size the watcher took it at.
        f.store.markSeen("a.wav", first->first().canonicalId, f.folder.id, f.clock.now());
        QCOMPARE(f.store.entry("a.wav", f.folder.id)->size, qint64(whole.size() / 2));

        f.clock.advance(change == "grow a day later" ? 25h : 40s);
        const QDateTime later = f.clock.now().addSecs(-10);
        if (change == "touch")
            f.write("a.wav", whole.left(whole.size() / 2), later);
        else if (change == "rename over") {
            const QString path = f.folderPath + QStringLiteral("/a.wav");
            const QDateTime taken = QFileInfo(path).lastModified();
            const QString staged = f.folderPath + QStringLiteral("/../staged.wav");
            QFile other(staged);
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write(QByteArray(whole.size() / 2, 'o'));
            QVERIFY(other.setFileTime(taken, QFileDevice::FileModificationTime));
            other.close();
            QCOMPARE(::rename(QFile::encodeName(staged).constData(), QFile::encodeName(path).constData()), 0);
        } else
            f.write("a.wav", change == "shrink" ? whole.left(whole.size() / 2 - 4000) : whole, later);
        const qint64 now = QFileInfo(f.folderPath + QStringLiteral("/a.wav")).size();

        const auto again = f.poll();
        QCOMPARE(again->size(), takenAgain ? 1 : 0);
        const bool said
            = logText().contains(QString("[harkwell] capture: [Inbox] a.wav changed after it was taken (%1 -> %2 bytes); "
                                         "looking at it beside the earlier capture %3")
                                     .arg(QString::number(whole.size() / 2), QString::number(now), first->first().canonicalId));
        QCOMPARE(said, takenAgain);
        if (takenAgain) {
            QCOMPARE(again->first().settled->size, now);
            // The pipeline puts the whole one in the earlier one's place.
            QCOMPARE(again->first().replaces, first->first().canonicalId);
            f.store.markSeen("a.wav", again->first().canonicalId, f.folder.id, f.clock.now());
            QVERIFY(f.poll()->isEmpty());
        }
        // The size taken survives a restart, in a ledger that older builds still read.
        QFile state(Paths::stateFile());
        QVERIFY(state.open(QIODevice::ReadOnly));
        const QByteArray onDisk = state.readAll();
        QVERIFY(CaptureStateStore::State::decode(onDisk).has_value());
        QVERIFY(onDisk.contains("\"size\""));
    }

    // On a share mounted afresh after a restart its disk has another number, and only the size and
    // time a file was taken at (to the millisecond) tell another recording of the same size under a
    // taken name: both come back from the ledger.
    void aSameSizeRecordingUnderATakenNameIsTakenAfterARestart()
    {
        WatchedFixture f = WatchedFixture::generic();
        QCOMPARE(f.watcher.runInitialIndex(), 0);
        const QByteArray audio = wav(1.0);
        const QString path = f.write("a.wav", audio, f.clock.now().addMSecs(-60'250));
        const auto first = f.poll();
        QCOMPARE(first->size(), 1);
        std::optional<FileStat> asTaken = f.files.linkStat(path);
        QVERIFY(asTaken);
        asTaken->device += 1;  // the disk's number at the earlier mount
        f.store.hold("a.wav", f.folder.id, CaptureStateStore::Taken::of(*asTaken));
        f.store.markSeen("a.wav", first->first().canonicalId, f.folder.id, f.clock.now());

        CaptureStateStore restarted(Paths::stateFile(), Paths::legacyWatcherStateFile(), f.clock);
        FolderWatcher watcher(
            f.folder, restarted, CaptureProbes{f.files, f.durations, f.clock, childProcesses, f.probeThreads, f.stuckMounts});
        QCOMPARE(watcher.runInitialIndex(), 0);
        QVERIFY(test::runPoll(watcher, f.clock)->isEmpty());

        f.clock.advance(40s);
        f.write("a.wav", audio, f.clock.now().addSecs(-10));
        const auto again = test::runPoll(watcher, f.clock);
        QCOMPARE(again->size(), 1);
        QCOMPARE(again->first().replaces, first->first().canonicalId);
    }

    // A recording whose first moments sat still past the quiet period is passed over as too short
    // while it may still be written: once it grows it is looked at again, and taken once it is long
    // enough; one that stays short is passed over again, said each time it changed.
    void aFilePassedOverAsTooShortIsTakenOnceItGrows()
    {
        WatchedFixture f = WatchedFixture::generic();
        QCOMPARE(f.watcher.runInitialIndex(), 0);
        const QDateTime started = f.clock.now().addSecs(-60);
        f.write("call.wav", wav(0.25), started);
        QVERIFY(f.poll()->isEmpty());
        QVERIFY(logText().contains("[harkwell] capture: [Inbox] skipping call.wav (audio too short (0.25s < 0.50s))"));
        QVERIFY(f.poll()->isEmpty());

        f.clock.advance(40s);
        f.write("call.wav", wav(0.4), started.addSecs(10));
        QVERIFY(f.poll()->isEmpty());
        QVERIFY(logText().contains("[harkwell] capture: [Inbox] skipping call.wav (audio too short (0.40s < 0.50s))"));

        f.clock.advance(40s);
        f.write("call.wav", wav(8.0), started.addSecs(20));
        const auto grown = f.poll();
        QCOMPARE(grown->size(), 1);
        QCOMPARE(grown->first().replaces, std::nullopt);
        QCOMPARE(grown->first().settled->size, wav(8.0).size());
        f.store.markSeen("call.wav", grown->first().canonicalId, f.folder.id, f.clock.now());
        QVERIFY(f.poll()->isEmpty());
    }

    // A first launch cut short before its index wrote anything (a kill on a slow share) leaves its
    // moment on disk: the next start judges the files against it, so that what arrived after the
    // first launch is new, and a later launch's own moment counts nothing it missed as existing.
    void aFirstLaunchKilledBeforeItsIndexKeepsItsMoment()
    {
        const QDateTime first = QDateTime::currentDateTime().addSecs(-120);
        LaunchMoment::mark(first);
        const auto unmark = qScopeGuard([] { LaunchMoment::mark(QDateTime()); });
        WatchedFixture f = WatchedFixture::generic();
        WatchedFixture* killed = &f;
        killed->write("old.m4a", wav(1.0), first.addSecs(-3600));
        killed->write("arrived.m4a", wav(1.0), first.addMSecs(500));
        // The first listing gets no answer: the process is killed in it.
        killed->files.denyListing(killed->folderPath, ETIMEDOUT);
        killed->watcher.runInitialIndex();
        QCOMPARE(killed->store.seenCount(killed->folder.id), 0);

        LaunchMoment::mark(first.addSecs(60));
        CaptureStateStore restarted(Paths::stateFile(), Paths::legacyWatcherStateFile(), killed->clock);
        killed->files.clearFaults();
        FolderWatcher watcher(killed->folder, restarted,
            CaptureProbes{
                killed->files, killed->durations, killed->clock, childProcesses, killed->probeThreads, killed->stuckMounts});
        QCOMPARE(watcher.runInitialIndex(), 1);
        const auto found = test::runPoll(watcher, killed->clock);
        QCOMPARE(found->size(), 1);
        QCOMPARE(found->first().sourceUrl.fileName(), QString("arrived.m4a"));
        QVERIFY(restarted.entry("old.m4a", killed->folder.id).has_value());
        // Once the index is written, the ledger holds nothing of the launch.
        QVERIFY(restarted.snapshot().uncheckedByFolder.isEmpty());
    }

    // A listed name the first index, or a later pass over its names not looked at yet, finds gone
    // when it looks is recorded as nothing: it is taken as new once it is back. The names a pass
    // settles are listed in the log a few at a time, never by the thousand.
    void aNameGoneAtTheIndexsLookIsTakenWhenItIsBack()
    {
        const QDateTime launched = QDateTime::currentDateTime().addSecs(-60);
        LaunchMoment::mark(launched);
        const auto unmark = qScopeGuard([] { LaunchMoment::mark(QDateTime()); });
        {
            WatchedFixture f = WatchedFixture::generic();
            f.files.loseAfterStats(f.write("gone.m4a", wav(1.0), launched.addSecs(-3600)), 0);
            f.write("kept.m4a", wav(1.0), launched.addSecs(-3600));
            QCOMPARE(f.watcher.runInitialIndex(), 1);
            QVERIFY(!f.store.hasSeen("gone.m4a", f.folder.id));
            QVERIFY(f.store.hasSeen("kept.m4a", f.folder.id));
        }

        WatchedFixture f = WatchedFixture::generic();
        QStringList names;
        for (int i = 0; i < 60; ++i) {
            names.append(QStringLiteral("old-%1.m4a").arg(i, 2, 10, QLatin1Char('0')));
            f.write(names.last(), wav(0.5), launched.addSecs(-7200));
        }
        // No look-up answered at the index: every name is left to the passes after the polls.
        f.files.answerLookUpsInParts(f.folderPath, 0);
        f.watcher.runInitialIndex();
        QCOMPARE(f.watcher.uncheckedCount(), 60);
        f.files.clearFaults();
        QVERIFY(QFile::rename(f.folderPath + "/old-00.m4a", f.folderPath + "/aside"));
        for (int i = 1; i < 41; ++i)
            QVERIFY(QFile::remove(f.folderPath + QLatin1Char('/') + names[i]));
        QVERIFY(f.poll()->isEmpty());
        QCOMPARE(f.watcher.uncheckedCount(), 0);
        QVERIFY(!f.store.hasSeen("old-00.m4a", f.folder.id));
        QVERIFY(f.store.hasSeen("old-41.m4a", f.folder.id));
        static const QRegularExpression said(
            R"(\[Inbox\] (old-\d\d\.m4a, ){19}old-\d\d\.m4a and 21 more gone since the first index listed it)");
        QVERIFY2(said.match(logText()).hasMatch(), qPrintable(logText()));

        QVERIFY(QFile::rename(f.folderPath + "/aside", f.folderPath + "/old-00.m4a"));
        const auto back = f.poll();
        QCOMPARE(back->size(), 1);
        QCOMPARE(back->first().sourceUrl.fileName(), QString("old-00.m4a"));
    }

    // A folder's name is the user's text: a "%1" in it stays as it is in the log.
    void aFolderNameWithPercentSignsIsLoggedAsItIs()
    {
        WatchedFolder folder = WatchedFolder::generic(QStringLiteral("~/Inbox"), QStringLiteral("Memos %1 %2"));
        WatchedFixture f(folder);
        f.write("a.wav", wav(1.0));
        QCOMPARE(f.watcher.runInitialIndex(), 1);
        QVERIFY2(logText().contains("[harkwell] capture: [Memos %1 %2] initial index complete (1 existing files marked seen)"),
            qPrintable(logText()));
    }
};

QTEST_GUILESS_MAIN(FolderWatcherTest)
#include "tst_folder_watcher.moc"
