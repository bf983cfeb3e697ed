// The real harkwell binary at the moments the world misbehaves while it takes a recording: a file
// renamed away the moment it is opened, a slow share's first index cut short by a quit or a kill,
// a recorder that pauses longer than the quiet period. Each recording ends as one note, once.

#include "CaptureHarness.h"

#include "foundation/InboxWriter.h"
#include "foundation/Settings.h"
#include "foundation/WatchedFolder.h"
#include "platform/paths/Paths.h"
#include "support/SlowMount.h"
#include "support/TestAudio.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

using namespace harkwell;
using namespace harkwell::test;

class CaptureMomentsTest : public QObject {
    Q_OBJECT

private slots:
    // Recordings renamed away the moment harkwell opens them for their duration (a sync tool
    // replacing them, a user tidying up) and put back 15 s later: none is marked seen while gone,
    // and each is captured once it is back.
    void aRecordingRenamedAwayAsItIsTakenIsCapturedOnceBack()
    {
        Harness h;
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) { s.captureMirelonEnabled = false; });
        QVERIFY(settings.save().has_value());
        const QString folder = h.folders.first();
        const QString aside = h.home.make(QStringLiteral("Aside"));
        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 60000), qPrintable(logText()));

        constexpr int kRecordings = 6;
        QHash<QString, QByteArray> dropped;  // name → its audio
        for (int i = 0; i < kRecordings; ++i) {
            const QString name = QStringLiteral("memo-%1.wav").arg(i);
            dropped.insert(name, wav(1.0, 40 + i));
            QFile memo(folder + QLatin1Char('/') + name);
            QVERIFY(memo.open(QIODevice::WriteOnly));
            QCOMPARE(memo.write(dropped.value(name)), dropped.value(name).size());
        }
        // From here on only harkwell opens them: its look at whether it may read one, then its
        // duration probe, at which the file goes.
        const int watch = ::inotify_init1(IN_CLOEXEC);
        QVERIFY(watch >= 0);
        const auto closeWatch = qScopeGuard([&] { ::close(watch); });
        QVERIFY(::inotify_add_watch(watch, QFile::encodeName(folder).constData(), IN_OPEN) >= 0);
        std::atomic<bool> stop{false};
        std::atomic<int> renamed{0};
        std::thread renamer([&] {
            QHash<QByteArray, int> opens;
            alignas(inotify_event) char buffer[4096];
            while (!stop && renamed < kRecordings) {
                pollfd ready{watch, POLLIN, 0};
                if (::poll(&ready, 1, 100) <= 0)
                    continue;
                const ssize_t got = ::read(watch, buffer, sizeof buffer);
                for (ssize_t at = 0; got > 0 && at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    at += ssize_t(sizeof(inotify_event) + event->len);
                    const QByteArray name(event->len > 0 ? event->name : "");
                    if (!name.startsWith("memo-") || ++opens[name] != 2)
                        continue;
                    const QByteArray from = QFile::encodeName(folder) + '/' + name;
                    const QByteArray to = QFile::encodeName(aside) + '/' + name;
                    if (::rename(from.constData(), to.constData()) == 0)
                        ++renamed;
                }
            }
        });
        const bool allRenamed = QTest::qWaitFor([&] { return renamed == kRecordings; }, 120000);
        stop = true;
        renamer.join();
        QVERIFY2(allRenamed, qPrintable(logText().mid(h.logBefore)));
        QTest::qWait(15000);
        for (auto memo = dropped.cbegin(); memo != dropped.cend(); ++memo)
            QVERIFY(QFile::rename(aside + QLatin1Char('/') + memo.key(), folder + QLatin1Char('/') + memo.key()));

        const QHash<QString, QHash<QString, QByteArray>> byFolder{
            {WatchedFolder::generic(folder, QFileInfo(folder).fileName()).id, dropped}};
        QVERIFY2(QTest::qWaitFor([&] { return ledgerMarksAll(byFolder); }, 120000), qPrintable(logText().mid(h.logBefore)));
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
        QCOMPARE(h.process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(
            !logText().mid(h.logBefore).contains(QStringLiteral("unparseable name")), qPrintable(logText().mid(h.logBefore)));
        verifyEachCapturedOnce(h.vault, byFolder);
    }

    // A share so slow that its first index leaves most of its files' times to be looked at after
    // the first polls: harkwell ended before then (a logout, a crash) loses none of the recordings
    // that arrived after it started, and takes none of those that were there before.
    void aQuitDuringASlowFirstIndexLosesNothing_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGKILL") << int(SIGKILL);
    }
    void aQuitDuringASlowFirstIndexLosesNothing()
    {
        QFETCH(int, signal);
        Harness h;
        const QString backing = h.home.make(QStringLiteral("Backing"));
        const QString mountPoint = h.home.make(QStringLiteral("Mounts/share"));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const auto write = [&](const QString& name, const QByteArray& audio, const QDateTime& modified) {
            QFile memo(backing + QLatin1Char('/') + name);
            QVERIFY(memo.open(QIODevice::WriteOnly));
            QCOMPARE(memo.write(audio), audio.size());
            QVERIFY(memo.flush());  // before the time is set: a later flush would move it again
            QVERIFY(memo.setFileTime(modified, QFileDevice::FileModificationTime));
        };
        for (int i = 0; i < 40; ++i)
            write(QStringLiteral("old-%1.wav").arg(i), wav(1.0, 100 + i), now.addSecs(-7200 + i));
        // Synced from a phone whose clock runs ahead: they count as arrived after the launch, and
        // are in the first index's listing, after the old ones (the share lists names in order),
        // so the first look at the times leaves them to a later one.
        QHash<QString, QByteArray> dropped;  // name → its audio
        for (int i = 0; i < 3; ++i) {
            const QString name = QStringLiteral("recent-%1.wav").arg(i);
            dropped.insert(name, wav(1.0, 200 + i));
            write(name, dropped.value(name), now.addSecs(120));
        }
        const WatchedFolder share = WatchedFolder::generic(mountPoint, QStringLiteral("Share"));
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) {
            s.captureMirelonEnabled = false;
            s.watchedFoldersRaw = QList<WatchedFolder>{share};
        });
        QVERIFY(settings.save().has_value());
        const std::unique_ptr<SlowMount> mount = SlowMount::answeringSlowly(mountPoint, backing, 0.3);
        QVERIFY2(mount->start(), qPrintable(mount->error()));

        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("recorded to be looked at after each poll"), 60000),
            qPrintable(logText().mid(h.logBefore)));
        ::kill(pid_t(h.process.processId()), signal);
        QVERIFY(h.process.waitForFinished(20000));

        h.start();
        const QHash<QString, QHash<QString, QByteArray>> byFolder{{share.id, dropped}};
        QVERIFY2(QTest::qWaitFor([&] { return ledgerMarksAll(byFolder); }, 180000), qPrintable(logText().mid(h.logBefore)));
        QVERIFY2(h.waitForLine(QStringLiteral("[Share] initial index complete"), 60000), qPrintable(logText().mid(h.logBefore)));
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
        QCOMPARE(h.process.exitStatus(), QProcess::NormalExit);
        verifyEachCapturedOnce(h.vault, byFolder);
    }

#ifdef HARKWELL_WITHOUT_SANITIZERS
    // harkwell, under a user of its own, reaches its limit on open files while it watches a folder:
    // nothing is captured, and the log says why with the folder's name; once the limit lifts every
    // recording that arrived meanwhile is captured, each once. The limit is set far below what the
    // process holds, so that no descriptor it lets go meanwhile lets an open through. Built
    // without the sanitizers alone: their own checks open pipes, and end the process at the limit.
    void aDescriptorLimitHoldsCaptureUntilItLifts()
    {
        Harness h;
        const std::optional<uid_t> user = spareUser();
        QVERIFY(::geteuid() != 0 || user);
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) { s.captureMirelonEnabled = false; });
        QVERIFY(settings.save().has_value());
        const std::optional<QStringList> runAs = launcherFor(user, h.home.path());
        QVERIFY(runAs);
        const QStringList launcher = *runAs;
        const QString folder = h.folders.first();
        h.start({}, launcher);
        QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 60000), qPrintable(logText()));
        const pid_t pid = pid_t(h.process.processId());
        const QByteArray before = fileLimit(pid);
        QVERIFY(!before.isEmpty());
        QVERIFY(limitFiles(launcher, pid, "3"));
        auto lifted = qScopeGuard([&] { (void)limitFiles(launcher, pid, before); });
        const qsizetype heldFrom = logText().size();
        QHash<QString, QByteArray> dropped;  // name → its audio
        for (int i = 0; i < 3; ++i) {
            const QString name = QStringLiteral("memo-%1.wav").arg(i);
            dropped.insert(name, wav(1.0, 60 + i));
            QFile memo(folder + QLatin1Char('/') + name);
            QVERIFY(memo.open(QIODevice::WriteOnly));
            QCOMPARE(memo.write(dropped.value(name)), dropped.value(name).size());
        }
        const QString why = QStringLiteral("[harkwell] capture: [%1] not answering: harkwell has too many files open (")
                                .arg(QFileInfo(folder).fileName());
        QVERIFY2(QTest::qWaitFor([&] { return logText().mid(heldFrom).contains(why); }, 90000),
            qPrintable(logText().mid(h.logBefore)));
        const InboxWriter inbox(h.vault);
        QCOMPARE(QDir(inbox.inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files), QStringList());
        QVERIFY2(!logText().mid(heldFrom).contains(QStringLiteral("new file")), qPrintable(logText().mid(h.logBefore)));

        lifted.dismiss();
        QVERIFY(limitFiles(launcher, pid, before));
        const QHash<QString, QHash<QString, QByteArray>> byFolder{
            {WatchedFolder::generic(folder, QFileInfo(folder).fileName()).id, dropped}};
        QVERIFY2(QTest::qWaitFor([&] { return ledgerMarksAll(byFolder); }, 120000), qPrintable(logText().mid(h.logBefore)));
        ::kill(pid, SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
        QCOMPARE(h.process.exitStatus(), QProcess::NormalExit);
        verifyEachCapturedOnce(h.vault, byFolder);
    }
#endif

    // A recorder that pauses longer than the quiet period, in the middle of its recordings: a poll
    // takes each file unfinished and the next takes it again once it grew, as often as it grows.
    // Each recording still ends as one note of its whole audio, the ledger marking it with that note.
    void aRecordingWrittenWithPausesEndsAsOneNote()
    {
        Harness h;
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) { s.captureMirelonEnabled = false; });
        QVERIFY(settings.save().has_value());
        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 60000), qPrintable(logText()));

        // Two recordings in each folder, in two or three parts.
        struct Recording {
            QString folderId;
            QString path;
            QString name;
            QByteArray audio;
            int parts = 2;
        };
        QList<Recording> recordings;
        QHash<QString, QHash<QString, QByteArray>> dropped;  // folder id → name → audio
        for (int i = 0; i < 4; ++i) {
            const QString folder = h.folders.at(i % 2);
            const QString name = QStringLiteral("memo-%1.wav").arg(i);
            recordings.append({WatchedFolder::generic(folder, QFileInfo(folder).fileName()).id, folder + QLatin1Char('/') + name,
                name, wav(3.0, i), i < 2 ? 2 : 3});
            dropped[recordings.last().folderId].insert(name, recordings.last().audio);
        }
        // The size the ledger marks a recording's note with, once it has one.
        const auto markedSize = [&](const Recording& recording) {
            const QJsonObject seenByFolder
                = QJsonDocument::fromJson(readAll(Paths::stateFile())).object().value(QStringLiteral("seenByFolder")).toObject();
            return qint64(seenByFolder.value(recording.folderId)
                              .toObject()
                              .value(recording.name)
                              .toObject()
                              .value(QStringLiteral("size"))
                              .toDouble());
        };
        for (int part = 0; part < 3; ++part) {
            QHash<QString, qint64> written;
            for (const Recording& recording : std::as_const(recordings)) {
                const int upTo = std::min(part + 1, recording.parts);
                const qsizetype from = recording.audio.size() * (upTo - 1) / recording.parts;
                const qsizetype to = recording.audio.size() * upTo / recording.parts;
                written.insert(recording.name, to);
                if (part >= recording.parts)
                    continue;
                QFile file(recording.path);
                QVERIFY(file.open(QIODevice::Append));
                QCOMPARE(file.write(recording.audio.mid(from, to - from)), to - from);
            }
            // The writer pauses until a poll has taken what it wrote so far, and its note is written.
            const auto taken = [&] {
                return std::all_of(recordings.cbegin(), recordings.cend(),
                    [&](const Recording& recording) { return markedSize(recording) == written.value(recording.name); });
            };
            QVERIFY2(QTest::qWaitFor(taken, 120000), qPrintable(logText().mid(h.logBefore)));
        }
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
        QCOMPARE(h.process.exitStatus(), QProcess::NormalExit);

        QCOMPARE(logText().mid(h.logBefore).count(QStringLiteral("changed after it was taken")), 6);
        verifyEachCapturedOnce(h.vault, dropped);
    }
};

QTEST_GUILESS_MAIN(CaptureMomentsTest)
#include "tst_capture_moments.moc"
