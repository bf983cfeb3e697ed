// The real harkwell binary in a vault others can write into (a synced folder, a shared drive): a
// note planted in its inbox whose audio copy is a link to, or another name of, a file of the user's
// elsewhere never has that file sent, and an inbox that is a link out of the vault takes nothing.
// What the stand-in service received is looked at.

#include "CaptureHarness.h"

#include "foundation/InboxWriter.h"
#include "foundation/JobStatus.h"
#include "foundation/Settings.h"
#include "foundation/WatchedFolder.h"
#include "platform/paths/Paths.h"
#include "support/TestAudio.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <csignal>

#include <unistd.h>

using namespace harkwell;
using namespace harkwell::test;

namespace {

const QByteArray kSecret = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA planted\n";

// Whether any request the service received carried `bytes`.
bool sentAnywhere(const FakeMirelonService& service, const QByteArray& bytes)
{
    const QList<RecordedRequest> requests = service.requests();
    return std::any_of(requests.cbegin(), requests.cend(), [&](const RecordedRequest& r) { return r.body.contains(bytes); });
}

void stop(Harness& h)
{
    ::kill(pid_t(h.process.processId()), SIGTERM);
    QVERIFY(h.process.waitForFinished(20000));
}

}  // namespace

class PlantedAudioTest : public QObject {
    Q_OBJECT

private slots:
    // A note planted with a status the start's resume uploads again, beside an audio copy that is
    // not a file of the inbox's own: nothing of it is sent, the log says why, and the note is marked
    // refused so that no later start or retry tries it again. A copy of its own is sent as ever.
    void aPlantedNoteSendsNothingFromElsewhere_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("planted");
        QTest::newRow("upload failed, its copy a link out of the vault") << "upload_failed"
                                                                         << "link out";
        QTest::newRow("queued without a key, a link out") << "queued"
                                                          << "link out";
        QTest::newRow("timed out polling without a key, a link out") << "poll_timeout"
                                                                     << "link out";
        QTest::newRow("processing without a key, a link out") << "processing"
                                                              << "link out";
        QTest::newRow("upload failed, a link to another note's copy") << "upload_failed"
                                                                      << "link in";
        QTest::newRow("upload failed, a second name of a file elsewhere") << "upload_failed"
                                                                          << "hard link";
        QTest::newRow("upload failed, a copy of its own") << "upload_failed"
                                                          << "own";
    }
    void aPlantedNoteSendsNothingFromElsewhere()
    {
        QFETCH(QString, status);
        QFETCH(QString, planted);
        Harness h;
        const QString key = h.home.writeFile(QStringLiteral(".ssh/id_rsa"), kSecret);
        const InboxWriter inbox(h.vault);
        QVERIFY(inbox.ensureDirectories().has_value());
        // Dated ahead, as whoever plants it can: no watermark of the user's start keeps it out.
        InboxFrontmatter note = InboxWriter::stubNote(QStringLiteral("ev"), QDateTime::currentDateTimeUtc().addSecs(600),
            QStringLiteral("voice_memo"), QStringLiteral("voice_memo"));
        note.mirelonJobStatus = status;
        QVERIFY(inbox.writeMarkdown(note, QString()).has_value());
        const QByteArray copy = QFile::encodeName(*inbox.audioCopyPath(note.id));
        const QByteArray ownAudio = wav(1.0, 5);
        if (planted == QLatin1String("own"))
            h.home.writeFile(QString::fromUtf8(copy), ownAudio);
        if (planted == QLatin1String("link out"))
            QCOMPARE(::symlink(QFile::encodeName(key).constData(), copy.constData()), 0);
        if (planted == QLatin1String("hard link"))
            QCOMPARE(::link(QFile::encodeName(key).constData(), copy.constData()), 0);
        QByteArray other;
        if (planted == QLatin1String("link in")) {
            // Another note's copy, long done: sent once already, and never under this note's name.
            InboxFrontmatter done = InboxWriter::stubNote(QStringLiteral("260101-090000"),
                QDateTime::currentDateTimeUtc().addDays(-3), QStringLiteral("voice_memo"), QStringLiteral("voice_memo"));
            done.mirelonJobStatus = QString::fromLatin1(JobStatus::kDone);
            done.externalId = QStringLiteral("ck_done");
            QVERIFY(inbox.writeMarkdown(done, QStringLiteral("The transcript.")).has_value());
            other = wav(1.0, 9);
            const QString otherCopy = h.home.writeFile(*inbox.audioCopyPath(done.id), other);
            QCOMPARE(::symlink(QFile::encodeName(otherCopy).constData(), copy.constData()), 0);
        }

        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("ev resumed (uploading again)"), 60000), qPrintable(logText().mid(h.logBefore)));
        if (planted == QLatin1String("own")) {
            QVERIFY2(h.waitForLine(QStringLiteral("capture retry: ev uploaded"), 60000), qPrintable(logText().mid(h.logBefore)));
            QVERIFY(sentAnywhere(h.service, ownAudio));
            stop(h);
            return;
        }
        QVERIFY2(h.waitForLine(QStringLiteral("capture retry: ev not sent: %1/_inbox/.audio/ev.m4a is ").arg(h.vault), 60000),
            qPrintable(logText().mid(h.logBefore)));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const auto read = InboxWriter::readFrontmatter(*inbox.notePath(note.id));
                         return read && read->mirelonJobStatus == QLatin1String(JobStatus::kAudioRefused);
                     },
                     20000),
            qPrintable(QString::fromUtf8(readAll(*inbox.notePath(note.id)))));
        stop(h);
        QVERIFY2(!sentAnywhere(h.service, kSecret), "the private key was sent");
        if (!other.isEmpty())
            QVERIFY2(!sentAnywhere(h.service, other), "another note's audio was sent under the planted note's name");
        QVERIFY(h.service.requests("POST", QStringLiteral("sources")).isEmpty());
        QCOMPARE(readAll(key), kSecret);

        // The next start leaves the refused note alone.
        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 60000), qPrintable(logText().mid(h.logBefore)));
        QTest::qWait(3000);
        stop(h);
        QVERIFY2(!logText().mid(h.logBefore).contains(QStringLiteral("ev resumed")), qPrintable(logText().mid(h.logBefore)));
        QVERIFY(h.service.requests("POST", QStringLiteral("sources")).isEmpty());
    }

    // The inbox, or its audio folder, made a link to a folder outside the vault: a recording that
    // arrives is not written there; the log says why, the recording waits in its folder, and once the
    // folder is the vault's own again it is taken, once.
    void aRecordingWaitsWhileTheInboxLeadsOut_data()
    {
        QTest::addColumn<QString>("linked");
        QTest::newRow("_inbox a link out") << "_inbox";
        QTest::newRow("_inbox/.audio a link out") << "_inbox/.audio";
    }
    void aRecordingWaitsWhileTheInboxLeadsOut()
    {
        QFETCH(QString, linked);
        Harness h;
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) { s.captureMirelonEnabled = false; });
        QVERIFY(settings.save().has_value());
        const InboxWriter inbox(h.vault);
        QVERIFY(inbox.ensureDirectories().has_value());
        const QString folder = h.vault + QLatin1Char('/') + linked;
        const QString elsewhere = h.home.make(QStringLiteral("Shared elsewhere"));
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(QFile::link(elsewhere, folder));

        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 60000), qPrintable(logText().mid(h.logBefore)));
        const QString watched = h.folders.first();
        const QString folderId = WatchedFolder::generic(watched, QFileInfo(watched).fileName()).id;
        const QHash<QString, QByteArray> dropped{{QStringLiteral("call.wav"), wav(1.0, 21)}};
        h.home.writeFile(watched + QStringLiteral("/call.wav"), dropped.value(QStringLiteral("call.wav")));
        const QString refused
            = QStringLiteral("%1 is a symbolic link, and notes and audio are written only into the vault's own folders")
                  .arg(linked);
        QVERIFY2(h.waitForLine(refused, 90000), qPrintable(logText().mid(h.logBefore)));
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(!ledgerMarksAll({{folderId, dropped}}));

        QVERIFY(QFile::remove(folder));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return ledgerMarksAll({{folderId, dropped}});
                     },
                     120000),
            qPrintable(logText().mid(h.logBefore)));
        stop(h);
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        verifyEachCapturedOnce(h.vault, {{folderId, dropped}});
    }

    // A second name, in a watched folder, of a file of the user's elsewhere: passed over with a line
    // that says why, never copied into the vault nor sent.
    void aHardLinkInAWatchedFolderIsPassedOver()
    {
        Harness h;
        const QString key = h.home.writeFile(QStringLiteral(".ssh/id_rsa"), kSecret);
        const QString watched = h.folders.first();
        h.start();
        QVERIFY2(h.waitForLine(QStringLiteral("capture: coordinator started"), 60000), qPrintable(logText().mid(h.logBefore)));
        QCOMPARE(
            ::link(QFile::encodeName(key).constData(), QFile::encodeName(watched + QStringLiteral("/x.wav")).constData()), 0);
        QVERIFY2(
            h.waitForLine(QStringLiteral("x.wav (one of 2 names of the same file; a file with other names is not taken)"), 90000),
            qPrintable(logText().mid(h.logBefore)));
        stop(h);
        QVERIFY(!sentAnywhere(h.service, kSecret));
        QCOMPARE(QDir(InboxWriter(h.vault).audioFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
};

QTEST_MAIN(PlantedAudioTest)
#include "tst_planted_audio.moc"
