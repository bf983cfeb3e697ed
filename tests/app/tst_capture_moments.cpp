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

    // A first launch killed before its first index of a slow share wrote anything: the recordings
    // that arrived after that launch are new at the next start, however long its own index takes,
    // and none of those there before it is taken.
    void aKillBeforeTheFirstIndexWroteLosesNothing()
    {
        Harness h;
        const QString backing = h.home.make(QStringLiteral("Backing"));
        const QString mountPoint = h.home.make(QStringLiteral("Mounts/share"));
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-7200);
        const auto write = [&](const QString& name, const QByteArray& audio, const std::optional<QDateTime>& modified) {
            QFile memo(backing + QLatin1Char('/') + name);
            QVERIFY(memo.open(QIODevice::WriteOnly));
            QCOMPARE(memo.write(audio), audio.size());
            QVERIFY(memo.flush());
            if (modified)
                QVERIFY(memo.setFileTime(*modified, QFileDevice::FileModificationTime));
        };
        for (int i = 0; i < 4; ++i)
            write(QStringLiteral("old-%1.wav").arg(i), wav(1.0, 300 + i), before.addSecs(i));
        const WatchedFolder share = WatchedFolder::generic(mountPoint, QStringLiteral("Share"));
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) {
            s.captureMirelonEnabled = false;
            s.watchedFoldersRaw = QList<WatchedFolder>{share};
        });
        QVERIFY(settings.save().has_value());
        // A call a second and a half: the first index is still listing and looking when the kill comes.
        const std::unique_ptr<SlowMount> mount = SlowMount::answeringSlowly(mountPoint, backing, 1.5);
        QVERIFY2(mount->start(), qPrintable(mount->error()));

        h.start();
        // The launch's line comes before the folders are indexed; the start's once they are.
        QVERIFY2(h.waitForLine(QStringLiteral("[harkwell] launch: "), 60000), qPrintable(logText().mid(h.logBefore)));
        QTest::qWait(500);
        QHash<QString, QByteArray> dropped;  // name → its audio
        for (int i = 0; i < 3; ++i) {
            const QString name = QStringLiteral("arrived-%1.wav").arg(i);
            dropped.insert(name, wav(1.0, 400 + i));
            write(name, dropped.value(name), std::nullopt);
        }
        QTest::qWait(1500);
        ::kill(pid_t(h.process.processId()), SIGKILL);
        QVERIFY(h.process.waitForFinished(20000));
        const QJsonObject written = QJsonDocument::fromJson(readAll(Paths::stateFile())).object();
        QVERIFY2(!written.value(QStringLiteral("seenByFolder")).toObject().contains(share.id),
            "the first index wrote before the kill: not the moment this test is about");

        h.start();
        const QHash<QString, QHash<QString, QByteArray>> byFolder{{share.id, dropped}};
        QVERIFY2(QTest::qWaitFor([&] { return ledgerMarksAll(byFolder); }, 180000), qPrintable(logText().mid(h.logBefore)));
        QVERIFY2(h.waitForLine(QStringLiteral("[Share] initial index complete"), 120000), qPrintable(logText().mid(h.logBefore)));
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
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

    // Names taken before, saved under again: a recorder that reuses its name for another recording
    // (longer or shorter), a recorder that went on after the user wrote in the first part's note,
    // and one whose first quarter second sat still past the quiet period. Nothing in the vault is
    // destroyed: another recording is one of its own beside the first, the user's words stay, and
    // the recording first passed over as too short is taken once it grew.
    void aNameSavedUnderAgainDestroysNothing()
    {
        Harness h;
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) { s.captureMirelonEnabled = false; });
        QVERIFY(settings.save().has_value());
        const QString folder = h.folders.first();
        const QString folderId = WatchedFolder::generic(folder, QFileInfo(folder).fileName()).id;
        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 60000), qPrintable(logText()));

        const QHash<QString, QByteArray> first{{QStringLiteral("reused.wav"), wav(2.0, 10)},
            {QStringLiteral("shorter.wav"), wav(2.0, 12)}, {QStringLiteral("written-in.wav"), wav(2.0, 14)},
            {QStringLiteral("short-start.wav"), wav(0.25, 16)}};
        const QHash<QString, QByteArray> then{{QStringLiteral("reused.wav"), wav(4.0, 11)},
            {QStringLiteral("shorter.wav"), wav(1.0, 13)}, {QStringLiteral("written-in.wav"), wav(6.0, 14)},
            {QStringLiteral("short-start.wav"), wav(8.0, 16)}};
        for (auto memo = first.cbegin(); memo != first.cend(); ++memo) {
            QFile file(folder + QLatin1Char('/') + memo.key());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(memo.value()), memo.value().size());
        }
        const auto entry = [&](const QString& name) {
            return QJsonDocument::fromJson(readAll(Paths::stateFile()))
                .object()
                .value(QStringLiteral("seenByFolder"))
                .toObject()
                .value(folderId)
                .toObject()
                .value(name)
                .toObject();
        };
        const auto takenAs = [&](const QHash<QString, QByteArray>& audio, const QString& name) {
            return qint64(entry(name).value(QStringLiteral("size")).toDouble()) == audio.value(name).size();
        };
        const QStringList named = first.keys();
        const QStringList whole{QStringLiteral("reused.wav"), QStringLiteral("shorter.wav"), QStringLiteral("written-in.wav")};
        const QString tooShort = QStringLiteral("skipping short-start.wav (audio too short (0.25s < 0.50s))");
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return std::all_of(whole.cbegin(), whole.cend(), [&](const QString& name) {
                             return takenAs(first, name);
                         }) && logText().mid(h.logBefore).contains(tooShort);
                     },
                     120000),
            qPrintable(logText().mid(h.logBefore)));
        const InboxWriter inbox(h.vault);
        QHash<QString, QString> earlier;  // name → the id of its first capture
        QHash<QString, QByteArray> earlierNote;
        for (const QString& name :
            {QStringLiteral("reused.wav"), QStringLiteral("shorter.wav"), QStringLiteral("written-in.wav")}) {
            earlier.insert(name, entry(name).value(QStringLiteral("canonicalId")).toString());
            earlierNote.insert(name, readAll(*inbox.notePath(earlier.value(name))));
        }
        {
            QFile note(*inbox.notePath(earlier.value(QStringLiteral("written-in.wav"))));
            QVERIFY(note.open(QIODevice::Append));
            note.write("\nAsk about the second quote.\n");
        }

        // A reused name is written over; a recorder that goes on rewrites its header and appends.
        for (auto memo = then.cbegin(); memo != then.cend(); ++memo) {
            QFile file(folder + QLatin1Char('/') + memo.key());
            const bool goesOn = memo.key() == QLatin1String("written-in.wav") || memo.key() == QLatin1String("short-start.wav");
            QVERIFY(file.open(goesOn ? QIODevice::ReadWrite : QIODevice::WriteOnly | QIODevice::Truncate));
            if (goesOn) {
                const QByteArray before = first.value(memo.key());
                QCOMPARE(file.write(memo.value().left(44)), 44);
                QVERIFY(file.seek(before.size()));
                QCOMPARE(file.write(memo.value().mid(before.size())), memo.value().size() - before.size());
            } else {
                QCOMPARE(file.write(memo.value()), memo.value().size());
            }
            file.close();
            QCOMPARE(readAll(file.fileName()), memo.value());
        }
        const QString written = earlier.value(QStringLiteral("written-in.wav"));
        const bool settled = QTest::qWaitFor(
            [&] {
                return std::all_of(named.cbegin(), named.cend(), [&](const QString& name) { return takenAs(then, name); })
                       && readAll(*inbox.notePath(written)).contains("partial_of");
            },
            120000);
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));

        // The first ones stay as they were, each with its audio; every recording has a note of its own.
        for (const QString& name : {QStringLiteral("reused.wav"), QStringLiteral("shorter.wav")})
            QCOMPARE(readAll(*inbox.notePath(earlier.value(name))), earlierNote.value(name));
        const QString kept = QString::fromUtf8(readAll(*inbox.notePath(written)));
        QVERIFY2(kept.contains(QStringLiteral("Ask about the second quote.")), qPrintable(kept));
        QSet<QByteArray> copies;
        const QStringList notes = QDir(inbox.inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files);
        for (const QString& note : notes)
            copies.insert(readAll(*inbox.audioCopyPath(QFileInfo(note).completeBaseName())));
        QCOMPARE(notes.size(), 7);
        QCOMPARE(copies, (QSet<QByteArray>{first.value(QStringLiteral("reused.wav")), first.value(QStringLiteral("shorter.wav")),
                             first.value(QStringLiteral("written-in.wav")), then.value(QStringLiteral("reused.wav")),
                             then.value(QStringLiteral("shorter.wav")), then.value(QStringLiteral("written-in.wav")),
                             then.value(QStringLiteral("short-start.wav"))}));
        for (auto memo = then.cbegin(); memo != then.cend(); ++memo)
            QVERIFY(entry(memo.key()).value(QStringLiteral("canonicalId")).toString() != earlier.value(memo.key()));
        QVERIFY2(settled, qPrintable(logText().mid(h.logBefore)));
    }
};

QTEST_GUILESS_MAIN(CaptureMomentsTest)
#include "tst_capture_moments.moc"
