// The real harkwell binary when it looks again at what it took: a name saved under again (another
// recording, one the recorder went on with after the user wrote in its note, one first passed over
// as too short), a first launch killed before its index wrote anything, a vault gone or left. Nothing
// in the vault is destroyed, and each recording ends as a note of its own.

#include "CaptureHarness.h"

#include "foundation/InboxWriter.h"
#include "foundation/JobStatus.h"
#include "foundation/Settings.h"
#include "foundation/WatchedFolder.h"
#include "platform/paths/Paths.h"
#include "support/BindMount.h"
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
#include <csignal>

using namespace harkwell;
using namespace harkwell::test;

class SecondLookTest : public QObject {
    Q_OBJECT

private slots:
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

    // The vault moved away, or its disk unplugged and its mount point left as an empty folder,
    // while recordings arrive: nothing is made at the vault's place, the log says why, and the
    // recordings wait in their folder, not marked seen; once the vault is back, each is captured
    // once, into it.
    void aRecordingWaitsWhileTheVaultIsGone_data()
    {
        QTest::addColumn<bool>("onADisk");
        QTest::newRow("vault moved away") << false;
        QTest::newRow("vault's disk unplugged") << true;
    }
    void aRecordingWaitsWhileTheVaultIsGone()
    {
        QFETCH(bool, onADisk);
        Harness h;
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) { s.captureMirelonEnabled = false; });
        QVERIFY(settings.save().has_value());
        BindMount disk(h.home.make(QStringLiteral("Disk")), h.vault);
        if (onADisk)
            QVERIFY2(disk.plugIn(), qPrintable(disk.error()));
        const QString folder = h.folders.first();
        const QString folderId = WatchedFolder::generic(folder, QFileInfo(folder).fileName()).id;
        QHash<QString, QByteArray> dropped;  // name → its audio
        const auto drop = [&](const QString& name) {
            dropped.insert(name, wav(1.0, 60 + int(dropped.size())));
            QFile memo(folder + QLatin1Char('/') + name);
            QVERIFY(memo.open(QIODevice::WriteOnly));
            QCOMPARE(memo.write(dropped.value(name)), dropped.value(name).size());
        };
        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 60000), qPrintable(logText()));
        drop(QStringLiteral("before.wav"));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return ledgerMarksAll({{folderId, dropped}});
                     },
                     120000),
            qPrintable(logText().mid(h.logBefore)));

        const QString away = h.home.path() + QStringLiteral("/Vault moved");
        if (onADisk)
            QVERIFY2(disk.unplug(), qPrintable(disk.error()));
        else
            QVERIFY(QDir().rename(h.vault, away));
        const qsizetype gone = logText().size();
        drop(QStringLiteral("while-gone-1.wav"));
        drop(QStringLiteral("while-gone-2.wav"));
        const QString why = onADisk ? QStringLiteral("the disk it was on is not mounted at ") + h.vault
                                    : QStringLiteral("its folder %1 is missing").arg(h.vault);
        QVERIFY2(QTest::qWaitFor([&] { return logText().mid(gone).count(why) >= 2; }, 120000), qPrintable(logText().mid(gone)));
        QCOMPARE(QFileInfo::exists(h.vault), onADisk);
        QVERIFY(!QFileInfo::exists(h.vault + QStringLiteral("/_inbox")));
        QVERIFY(!ledgerMarksAll({{folderId, {{QStringLiteral("while-gone-1.wav"), {}}}}}));
        QVERIFY(!ledgerMarksAll({{folderId, {{QStringLiteral("while-gone-2.wav"), {}}}}}));

        if (onADisk)
            QVERIFY2(disk.plugIn(), qPrintable(disk.error()));
        else
            QVERIFY(QDir().rename(away, h.vault));
        QVERIFY2(QTest::qWaitFor([&] { return ledgerMarksAll({{folderId, dropped}}); }, 120000), qPrintable(logText().mid(gone)));
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
        QCOMPARE(h.process.exitStatus(), QProcess::NormalExit);
        verifyEachCapturedOnce(h.vault, {{folderId, dropped}});
    }

    // A capture still on its way in the vault set before (its upload never finished), and harkwell
    // started with another vault: the capture is said, with the way to finish it, not forgotten;
    // once that vault is set again, the start takes it up where its note is.
    void aCaptureLeftInAnEarlierVaultIsSaid()
    {
        Harness h;
        const InboxWriter earlier(h.vault);
        QVERIFY(earlier.ensureDirectories().has_value());
        InboxFrontmatter unfinished = InboxWriter::stubNote(QStringLiteral("260304-090000"), QDateTime::currentDateTimeUtc(),
            QStringLiteral("meeting"), QStringLiteral("harkwell_recorder"));
        unfinished.mirelonJobStatus = QString::fromLatin1(JobStatus::kQueued);
        QVERIFY(earlier.writeMarkdown(unfinished, QString()).has_value());
        QFile audio(*earlier.audioCopyPath(unfinished.id));
        QVERIFY(audio.open(QIODevice::WriteOnly));
        audio.write(wav(1.0));
        audio.close();
        const auto setVault = [](const QString& vault) {
            Settings settings(Paths::settingsFile());
            settings.update([&](AppSettings& s) { s.vaultPath = vault; });
            QVERIFY(settings.save().has_value());
        };
        setVault(h.home.make(QStringLiteral("Other Vault")));

        h.start();
        const QString said = QStringLiteral("1 capture was left unfinished in %1; set it as the vault in Settings to finish it")
                                 .arg(Paths::withTilde(h.vault));
        QVERIFY2(h.waitForLine(said, 60000), qPrintable(logText().mid(h.logBefore)));
        QVERIFY(h.service.requests("POST", QStringLiteral("sources")).isEmpty());
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));

        setVault(h.vault);
        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("260304-090000 resumed"), 60000), qPrintable(logText().mid(h.logBefore)));
        QVERIFY(QTest::qWaitFor([&] { return !h.service.requests("POST", QStringLiteral("sources")).isEmpty(); }, 60000));
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
        QVERIFY2(!logText().mid(h.logBefore).contains(QStringLiteral("left unfinished")), qPrintable(logText().mid(h.logBefore)));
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
        const auto entry = [&](const QString& name) { return ledgerEntry(folderId, name); };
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
    // A name taken before and used again by another recording, on any day: a recorder that numbers
    // its files from 1 again after its card was cleared saves a longer one days later, or another
    // of the very same size and time is renamed over it. Each is taken as a recording of its own,
    // and the first stays as it was.
    void aNameReusedOnAnyDayIsTaken_data()
    {
        QTest::addColumn<bool>("daysLater");
        QTest::addColumn<bool>("sameSizeAndTime");
        QTest::newRow("a longer one saved three days later") << true << false;
        QTest::newRow("one of the same size and time renamed over it") << false << true;
        QTest::newRow("the same, three days later") << true << true;
    }
    void aNameReusedOnAnyDayIsTaken()
    {
        QFETCH(bool, daysLater);
        QFETCH(bool, sameSizeAndTime);
        Harness h;
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) { s.captureMirelonEnabled = false; });
        QVERIFY(settings.save().has_value());
        const QString folder = h.folders.first();
        const QString folderId = WatchedFolder::generic(folder, QFileInfo(folder).fileName()).id;
        const QString memo = folder + QStringLiteral("/memo.wav");
        const QByteArray first = wav(2.0, 30);
        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 60000), qPrintable(logText()));
        h.home.writeFile(memo, first);
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return ledgerMarksAll({{folderId, {{QStringLiteral("memo.wav"), first}}}});
                     },
                     120000),
            qPrintable(logText().mid(h.logBefore)));
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));

        if (daysLater) {
            // harkwell stopped meanwhile: its ledger says the name was first seen three days ago.
            QJsonObject state = QJsonDocument::fromJson(readAll(Paths::stateFile())).object();
            QJsonObject byFolder = state.value(QStringLiteral("seenByFolder")).toObject();
            QJsonObject names = byFolder.value(folderId).toObject();
            QJsonObject entry = names.value(QStringLiteral("memo.wav")).toObject();
            entry.insert(QStringLiteral("firstSeen"), QDateTime::currentDateTimeUtc().addDays(-3).toString(Qt::ISODate));
            names.insert(QStringLiteral("memo.wav"), entry);
            byFolder.insert(folderId, names);
            state.insert(QStringLiteral("seenByFolder"), byFolder);
            QFile file(Paths::stateFile());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QJsonDocument(state).toJson());
        }
        const QByteArray second = sameSizeAndTime ? wav(2.0, 31) : wav(3.0, 31);
        QCOMPARE(second.size() == first.size(), sameSizeAndTime);
        const QDateTime firstTime = QFileInfo(memo).lastModified();
        // Written beside the folder, on its disk, and moved in whole, as a copy from a card is.
        const QString staged = h.home.writeFile(QStringLiteral("staged.wav"), second);
        if (sameSizeAndTime) {
            QFile stagedFile(staged);
            QVERIFY(stagedFile.open(QIODevice::ReadWrite));
            QVERIFY(stagedFile.setFileTime(firstTime, QFileDevice::FileModificationTime));
        }
        QCOMPARE(::rename(QFile::encodeName(staged).constData(), QFile::encodeName(memo).constData()), 0);
        if (sameSizeAndTime)
            QCOMPARE(QFileInfo(memo).lastModified(), firstTime);

        h.start();
        const InboxWriter inbox(h.vault);
        const auto notes = [&] { return QDir(inbox.inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files); };
        QVERIFY2(QTest::qWaitFor([&] { return notes().size() == 2; }, 120000), qPrintable(logText().mid(h.logBefore)));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return ledgerMarksAll({{folderId, {{QStringLiteral("memo.wav"), second}}}});
                     },
                     60000),
            qPrintable(logText().mid(h.logBefore)));
        ::kill(pid_t(h.process.processId()), SIGTERM);
        QVERIFY(h.process.waitForFinished(20000));
        QSet<QByteArray> copies;
        for (const QString& name : notes()) {
            const auto note = InboxWriter::readFrontmatter(inbox.inboxFolder() + QLatin1Char('/') + name);
            QVERIFY(note.has_value());
            copies.insert(readAll(h.vault + QLatin1Char('/') + note->audioPath));
        }
        QCOMPARE(copies, (QSet<QByteArray>{first, second}));
    }
};

QTEST_GUILESS_MAIN(SecondLookTest)
#include "tst_second_look.moc"
