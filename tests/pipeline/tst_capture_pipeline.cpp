// The road of one capture against the fake service: from a file in a watched folder to its
// transcript note, how each failure ends, ids that collide, and the resume of unfinished captures.

#include "PipelineFixture.h"

#include "foundation/JobStatus.h"
#include "pipeline/CaptureAdmission.h"
#include "pipeline/CaptureNotes.h"
#include "platform/files/FileNames.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/paths/Paths.h"
#include "platform/threads/ThreadPool.h"
#include "service/HttpExchange.h"
#include "service/MirelonClient.h"
#include "support/HelperChildren.h"
#include "support/SharedPoolHold.h"
#include "support/SlowMount.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

using namespace harkwell;
using namespace harkwell::test;
using namespace std::chrono_literals;

namespace {

// The machine's own, where a test works with real files, processes or time.
LocalFileSystem localFiles;

const QString kId = QStringLiteral("260304-090000");

// A folder of the vault that refuses new files until allowed again, as a disk turned read-only:
// by its mode, or for root, whom no mode stops, by a read-only bind mount of it over itself. The
// folder `keep` inside it goes on taking files.
class RefusingFolder {
public:
    RefusingFolder(const QString& folder, const QString& keep)
        : m_folder(QFile::encodeName(folder)), m_keep(QFile::encodeName(keep))
    {
    }
    ~RefusingFolder() { allow(); }

    // False with errno set when the folder could not be made to refuse.
    bool refuse()
    {
        if (::geteuid() != 0)
            return ::chmod(m_folder.constData(), 0555) == 0;
        if (::mount(m_folder.constData(), m_folder.constData(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        m_mounts.append(m_folder);
        if (::mount(nullptr, m_folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return false;
        if (m_keep.isEmpty())
            return true;
        if (::mount(m_keep.constData(), m_keep.constData(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        m_mounts.append(m_keep);
        return true;
    }
    void allow()
    {
        if (::geteuid() != 0)
            ::chmod(m_folder.constData(), 0755);
        while (!m_mounts.isEmpty()) {
            const QByteArray mount = m_mounts.takeLast();
            if (::umount2(mount.constData(), 0) != 0)
                ::umount2(mount.constData(), MNT_DETACH);
        }
    }
    // What the system says of a write into the folder while it refuses.
    static QString refusal() { return QString::fromLocal8Bit(std::strerror(::geteuid() == 0 ? EROFS : EACCES)); }

private:
    QByteArray m_folder;
    QByteArray m_keep;
    QList<QByteArray> m_mounts;
};

// Harkwell's whole log, a line at a time (a failure's message is cut short), when `ok` is false.
void showLogUnless(const test::PipelineFixture& f, bool ok)
{
    if (ok)
        return;
    for (const QString& line : f.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        qInfo().noquote() << line;
}

// On a crowded machine a file's work may find no answer within its deadline: the file is let go for
// the watcher's next poll, which takes it again as this does, up to three polls. How many were let go.
qsizetype takeAgainWhatWasLetGo(test::PipelineFixture& f, const QString& id)
{
    const QRegularExpression letGo(QStringLiteral("(\\S+) released in the seen ledger"));
    qsizetype released = 0;
    for (int poll = 0; poll < 3; ++poll) {
        QStringList again;
        const QString log = f.logText();
        for (auto match = letGo.globalMatch(log); match.hasNext();)
            again << match.next().captured(1);
        if (again.size() == released)
            break;
        for (const QString& name : again.mid(released)) {
            qInfo() << "taken again at the next poll:" << name;
            QCoro::waitFor(f.pipeline->handle(f.capture(name, id)));
        }
        released = again.size();
    }
    return released;
}

}  // namespace

class TestCapturePipeline : public QObject {
    Q_OBJECT

private slots:
    void aDroppedFileBecomesATranscriptNote()
    {
        PipelineFixture f;
        const QString hook = f.home.writeFile(QStringLiteral("hook.sh"),
            "printf '%s\\n' \"$HARKWELL_ID\" \"$HARKWELL_FILE\" \"$HARKWELL_FOLDER\" > \"$PWD/after.txt\"\n");
        f.settings->update([&](AppSettings& s) { s.afterTranscriptCommand = QStringLiteral("sh '%1'").arg(hook); });
        f.service.script("GET", QStringLiteral("sources/*/status"),
            {{200, statusAnswer(QStringLiteral("processing"))}, {200, statusAnswer(QStringLiteral("done"))}}, true);
        // What the note says each time the service is asked again.
        QStringList statusAtPoll;
        connect(&f.service, &FakeMirelonService::requestArrived, this, [&](const RecordedRequest& request) {
            const QStringList notes = inboxNotes(f);
            if (request.path.endsWith(QLatin1String("/status")) && !notes.isEmpty())
                statusAtPoll << f.note(notes.first().chopped(3))->mirelonJobStatus.value_or(QString());
        });

        // When the transcript is announced its note says the command was taken, and the command is
        // due on the disk: a process ended before the command starts runs it at its next start.
        std::optional<bool> dueWithTheNote;
        connect(f.pipeline.get(), &CapturePipeline::captureEvent, this, [&](const CaptureEvent& event) {
            if (!event.isTranscriptReady())
                return;
            const std::optional<InboxFrontmatter> note = f.note(event.id);
            dueWithTheNote = note && note->afterTranscriptAt
                             && QFile::exists(Paths::afterTranscriptDueFolder() + QLatin1Char('/') + event.id);
        });

        const QByteArray audio("memo bytes, not really audio");
        f.dropFile(QStringLiteral("memo.m4a"), audio);
        f.pipeline->start();
        QTRY_VERIFY_WITH_TIMEOUT((f.coordinatorClock.advance(2s), f.events.size() >= 2), 20000);
        f.pipeline->stop();

        const QStringList notes = inboxNotes(f);
        QCOMPARE(notes.size(), 1);
        const QString id = notes.first().chopped(3);
        QCOMPARE(f.eventNames(), (QStringList{QStringLiteral("sent"), QStringLiteral("transcriptReady")}));
        QCOMPARE(readAll(*f.inbox().audioCopyPath(id)), audio);
        QCOMPARE(statusAtPoll, (QStringList{QStringLiteral("queued"), QStringLiteral("processing")}));

        const InboxFrontmatter note = *f.note(id);
        QCOMPARE(note.mirelonJobStatus, QStringLiteral("done"));
        QCOMPARE(note.externalId, QStringLiteral("key-1"));
        QCOMPARE(note.audioDurationSec, 12);
        QCOMPARE(note.classification, QStringLiteral("audio_capture"));
        QCOMPARE(note.sourceOrigin, QStringLiteral("watched_folder:memos"));
        QCOMPARE(note.status, QStringLiteral("pending"));
        QCOMPARE(f.body(id), QStringLiteral("Transcript text."));

        const RecordedRequest upload = f.service.requests("POST", QStringLiteral("sources")).first();
        QCOMPARE(upload.formPart(QStringLiteral("content_source"))->data, QByteArray("voice_memo"));
        QCOMPARE(upload.formPart(QStringLiteral("file"))->fileName, id + QStringLiteral(".m4a"));

        const QString after = f.vault() + QStringLiteral("/after.txt");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(after), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(readAll(after)),
            QStringList({id, f.vault() + QStringLiteral("/_inbox/") + id + QStringLiteral(".md"), f.vault(), QString()})
                .join(QLatin1Char('\n')),
            10000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.command->isRunning(id), 10000);
        QCOMPARE(dueWithTheNote, std::optional(true));
        QVERIFY(QDir(Paths::afterTranscriptDueFolder()).isEmpty());
    }

    // A command that cannot be marked due (its folder cannot be made) still runs, and the log says
    // that a process ended before it would not run it again.
    void aCommandThatCannotBeMarkedDueRunsAndIsSaid()
    {
        PipelineFixture f;
        const QString hook = f.home.writeFile(QStringLiteral("hook.sh"), "printf ran > \"$PWD/after.txt\"\n");
        f.settings->update([&](AppSettings& s) { s.afterTranscriptCommand = QStringLiteral("sh '%1'").arg(hook); });
        f.service.script("GET", QStringLiteral("sources/*/status"), {{200, statusAnswer(QStringLiteral("done"))}}, true);
        const QString due = Paths::afterTranscriptDueFolder();
        QVERIFY(QDir().mkpath(QFileInfo(due).path()));
        QVERIFY(QFile(due).open(QIODevice::WriteOnly));  // a file where the folder should be
        f.dropFile(QStringLiteral("memo.m4a"), "memo bytes");
        f.pipeline->start();
        QTRY_VERIFY_WITH_TIMEOUT((f.coordinatorClock.advance(2s), f.events.size() >= 2), 20000);
        f.pipeline->stop();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(f.vault() + QStringLiteral("/after.txt")), 10000);
        QVERIFY2(f.logText().contains(QStringLiteral("the after-transcript command could not be marked due")),
            qPrintable(f.logText()));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("finalStatus");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("logLine");

        const QString sent = QStringLiteral("sent");
        QTest::newRow("upload 500") << "upload 500"
                                    << "upload_failed" << QStringList{QStringLiteral("failed:upload_failed")}
                                    << "upload failed for 260304-090000: ";
        QTest::newRow("duplicate upload") << "duplicate upload"
                                          << "done" << QStringList{QStringLiteral("transcriptReady")}
                                          << "260304-090000 already in Mirelon library; cache_key=key-dup (seen before)";
        QTest::newRow("ten 404s twice") << "ten 404s twice"
                                        << "failed" << QStringList{sent, QStringLiteral("failed:failed")}
                                        << "260304-090000 moved in Mirelon: key-1 -> key-moved";
        QTest::newRow("plan required at fetch")
            << "plan required at fetch"
            << "failed" << QStringList{sent, QStringLiteral("failed:failed")}
            << "retrieval refused for 260304-090000: Mirelon refused this request for your plan (402, needs pro)";
        QTest::newRow("six hours") << "six hours"
                                   << "poll_timeout" << QStringList{sent, QStringLiteral("failed:poll_timeout")}
                                   << "polling timed out for 260304-090000 (>360 min)";
        // The six hours are the poll's own time: a wall clock set a day ahead meanwhile ends nothing.
        QTest::newRow("wall clock a day ahead")
            << "wall clock a day ahead"
            << "done" << QStringList{sent, QStringLiteral("transcriptReady")} << "transcript written for 260304-090000";
        QTest::newRow("fetch fails once after done")
            << "fetch fails once after done"
            << "done" << QStringList{sent, QStringLiteral("transcriptReady")} << "fetch transcript failed for 260304-090000: ";
        // Ends that no number of polls would change: said at once, not after six hours.
        QTest::newRow("key no URL can carry") << "key .."
                                              << "failed" << QStringList{sent, QStringLiteral("failed:failed")}
                                              << "cache key .. for 260304-090000 can never be asked for; giving up";
        QTest::newRow("a folder where the note belongs")
            << "note is a folder"
            << "" << QStringList{sent, QStringLiteral("failed:failed")} << "transcript for 260304-090000 can never be written (";
    }

    void failures()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, finalStatus);
        QFETCH(QStringList, events);
        QFETCH(QString, logLine);

        QStringList statusAtFetch;
        PipelineFixture f;
        f.service.setUploadsAnswerWithTask(false);
        QObject listening;  // goes first, so no request reaches these lambdas while the fixture goes away
        connect(&f.service, &FakeMirelonService::requestArrived, &listening, [&](const RecordedRequest& request) {
            if (request.method == "GET" && request.path.startsWith(QLatin1String("sources/key-"))
                && request.path.count(QLatin1Char('/')) == 1)
                if (const auto note = f.note(kId))
                    statusAtFetch << note->mirelonJobStatus.value_or(QString());
        });
        if (scenario == QLatin1String("upload 500")) {
            f.service.script("POST", QStringLiteral("sources"), {{500, "boom"}});
        } else if (scenario == QLatin1String("duplicate upload")) {
            FakeSource known;
            known.cacheKey = QStringLiteral("key-dup");
            known.statusSequence = {QStringLiteral("completed")};
            f.service.addSource(known);
            f.service.script("POST", QStringLiteral("sources"),
                {{200, R"({"status":"duplicate_upload","cache_key":"key-dup","message":"seen before"})"}});
        } else if (scenario == QLatin1String("ten 404s twice")) {
            FakeSource moved;
            moved.cacheKey = QStringLiteral("key-moved");
            moved.originalFilename = kId + QStringLiteral(".m4a");
            f.service.addSource(moved);
            f.service.script("GET", QStringLiteral("sources/*/status"), {{404, R"({"detail":"not found"})"}}, true);
        } else if (scenario == QLatin1String("plan required at fetch")) {
            f.service.script("GET", QStringLiteral("sources/*"), {{402, R"({"plan":"pro"})"}}, true);
        } else if (scenario == QLatin1String("six hours")) {
            f.service.script(
                "GET", QStringLiteral("sources/*/status"), {{200, statusAnswer(QStringLiteral("processing"))}}, true);
        } else if (scenario == QLatin1String("wall clock a day ahead")) {
            f.service.script("GET", QStringLiteral("sources/*/status"),
                {{200, statusAnswer(QStringLiteral("processing"))}, {200, statusAnswer(QStringLiteral("done"))}}, true);
            connect(&f.service, &FakeMirelonService::requestArrived, &listening,
                [&, stepped = false](const RecordedRequest& request) mutable {
                    if (!stepped && request.path.endsWith(QLatin1String("/status"))) {
                        stepped = true;
                        f.clock.stepWallClock(std::chrono::hours(24));
                    }
                });
        } else if (scenario == QLatin1String("fetch fails once after done")) {
            f.service.script("GET", QStringLiteral("sources/*/status"), {{200, statusAnswer(QStringLiteral("done"))}}, true);
            f.service.script("GET", QStringLiteral("sources/*"), {{500, "busy"}});
        } else if (scenario == QLatin1String("key ..")) {
            f.service.script("POST", QStringLiteral("sources"), {{200, R"({"status":"queued","cache_key":".."})"}});
        } else if (scenario == QLatin1String("note is a folder")) {
            f.service.script("GET", QStringLiteral("sources/*/status"), {{200, statusAnswer(QStringLiteral("done"))}}, true);
            connect(&f.service, &FakeMirelonService::requestArrived, &listening, [&](const RecordedRequest& request) {
                if (request.path.endsWith(QLatin1String("/status")) && QFile::remove(*f.inbox().notePath(kId)))
                    QDir().mkpath(*f.inbox().notePath(kId));
            });
        }

        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        QCoro::waitFor(f.pipeline->handle(f.capture(QStringLiteral("memo.m4a"), kId)));

        if (scenario == QLatin1String("key ..") || scenario == QLatin1String("note is a folder")) {
            QCOMPARE(f.service.requests("GET", QStringLiteral("sources/*/status")).size(),
                scenario == QLatin1String("key ..") ? 0 : 1);
            QCOMPARE(f.service.requests("GET", QStringLiteral("sources/*")).size(), scenario == QLatin1String("key ..") ? 0 : 1);
        }
        if (finalStatus.isEmpty()) {
            QCOMPARE(f.eventNames(), events);
            QVERIFY2(f.logText().contains(QStringLiteral("[harkwell] capture pipeline: ") + logLine), qPrintable(f.logText()));
            return;
        }
        QCOMPARE(f.note(kId)->mirelonJobStatus, finalStatus);
        QCOMPARE(f.eventNames(), events);
        QVERIFY2(f.logText().contains(QStringLiteral("[harkwell] capture pipeline: ") + logLine), qPrintable(logLine));
        QVERIFY(!f.pipeline->isClaimed(kId));

        if (scenario == QLatin1String("ten 404s twice")) {
            QCOMPARE(f.service.requests("GET", QStringLiteral("sources/key-1/status")).size(), 10);
            QCOMPARE(f.service.requests("GET", QStringLiteral("sources/key-moved/status")).size(), 10);
            QVERIFY(f.logText().contains(
                QStringLiteral("Mirelon has no document for 260304-090000 (cache_key key-moved); giving up")));
        }
        if (scenario == QLatin1String("fetch fails once after done")) {
            // Between the failed fetch and the next one the note was resumable, never "done" without its transcript.
            QCOMPARE(statusAtFetch, (QStringList{QStringLiteral("completed"), QStringLiteral("completed")}));
            QCOMPARE(f.body(kId), QStringLiteral("Transcript text."));
        }
        if (finalStatus != QLatin1String("done"))
            QCOMPARE(f.body(kId), QString());
    }

    // A key beginning "DOC_" gets one source request after its first status answer that is not
    // final; a source that is done there ends polling with the transcript. A new key after a move
    // is probed again.
    void documentKeysAreProbedOnce_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("statusPolls");
        QTest::addColumn<int>("firstKeySources");
        QTest::addColumn<int>("movedKeySources");
        QTest::addColumn<QString>("finalKey");
        QTest::addColumn<QString>("logLine");

        QTest::newRow("source says success") << "success" << 1 << 2 << 0 << "DOC_1"
                                             << "260304-090000 is done in Mirelon (status success, 7 words)";
        QTest::newRow("source not done: no second probe") << "not done" << 3 << 2 << 0 << "DOC_1"
                                                          << "transcript written for 260304-090000 (7 words)";
        QTest::newRow("probed again after a move") << "moved" << 12 << 1 << 2 << "DOC_2"
                                                   << "260304-090000 is done in Mirelon (status completed, 3 words)";
    }

    void documentKeysAreProbedOnce()
    {
        QFETCH(QString, scenario);
        QFETCH(int, statusPolls);
        QFETCH(int, firstKeySources);
        QFETCH(int, movedKeySources);
        QFETCH(QString, finalKey);
        QFETCH(QString, logLine);

        PipelineFixture f;
        f.service.script("POST", QStringLiteral("sources"), {{200, R"({"status":"processing","cache_key":"DOC_1"})"}});
        const QByteArray pending = statusAnswer(QStringLiteral("pending"));
        const QByteArray notDone = R"({"success":true,"cache_key":"DOC_1","result":{"status":"processing"}})";
        const QByteArray done
            = R"({"success":true,"cache_key":"DOC_1","result":{"status":"success","text":"Probed text.","word_count":7}})";
        if (scenario == QLatin1String("success")) {
            f.service.script("GET", QStringLiteral("sources/DOC_1/status"), {{200, pending}}, true);
            f.service.script("GET", QStringLiteral("sources/DOC_1"), {{200, done}}, true);
        } else if (scenario == QLatin1String("not done")) {
            f.service.script("GET", QStringLiteral("sources/DOC_1/status"),
                {{200, pending}, {200, pending}, {200, statusAnswer(QStringLiteral("completed"))}}, true);
            f.service.script("GET", QStringLiteral("sources/DOC_1"), {{200, notDone}, {200, done}}, true);
        } else {
            f.service.script(
                "GET", QStringLiteral("sources/DOC_1/status"), {{200, pending}, {404, R"({"detail":"not found"})"}}, true);
            f.service.script("GET", QStringLiteral("sources/DOC_1"), {{200, notDone}}, true);
            FakeSource moved;
            moved.cacheKey = QStringLiteral("DOC_2");
            moved.originalFilename = kId + QStringLiteral(".m4a");
            moved.statusSequence = {QStringLiteral("pending")};
            f.service.addSource(moved);
        }

        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        QCoro::waitFor(f.pipeline->handle(f.capture(QStringLiteral("memo.m4a"), kId)));

        QCOMPARE(f.service.requests("GET", QStringLiteral("sources/*/status")).size(), statusPolls);
        QCOMPARE(f.service.requests("GET", QStringLiteral("sources/DOC_1")).size(), firstKeySources);
        QCOMPARE(f.service.requests("GET", QStringLiteral("sources/DOC_2")).size(), movedKeySources);
        QCOMPARE(f.eventNames(), (QStringList{QStringLiteral("sent"), QStringLiteral("transcriptReady")}));
        QCOMPARE(f.note(kId)->mirelonJobStatus, QStringLiteral("done"));
        QCOMPARE(f.note(kId)->externalId, finalKey);
        QVERIFY2(f.logText().contains(QStringLiteral("[harkwell] capture pipeline: ") + logLine), qPrintable(logLine));
    }

    void pollsOnTheBackOffScheduleForSixHours()
    {
        PipelineFixture f;
        f.service.setUploadsAnswerWithTask(false);
        f.service.script("GET", QStringLiteral("sources/*/status"), {{200, statusAnswer(QStringLiteral("processing"))}}, true);
        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        QCoro::waitFor(f.pipeline->handle(f.capture(QStringLiteral("memo.m4a"), kId)));

        QList<std::chrono::milliseconds> expected;
        expected.append(QList<std::chrono::milliseconds>(12, 5s));
        expected.append(QList<std::chrono::milliseconds>(18, 30s));
        expected.append(QList<std::chrono::milliseconds>(25, 120s));
        expected.append(QList<std::chrono::milliseconds>(60, 300s));
        QCOMPARE(f.clock.requestedSleeps(), expected);
        QCOMPARE(f.service.requests("GET", QStringLiteral("sources/key-1/status")).size(), expected.size());
    }

    void aFailedCopyIsTakenAgainOnALaterTick()
    {
        PipelineFixture f(/*uploads*/ false);
        // A vault path that names a file: the inbox cannot be made.
        f.home.writeFile(QStringLiteral("Blocked"), "not a folder");
        f.settings->update([](AppSettings& s) { s.vaultPath = QStringLiteral("~/Blocked"); });
        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        f.pipeline->start();

        QTRY_VERIFY_WITH_TIMEOUT(
            (f.coordinatorClock.advance(2s), f.logText().contains(QStringLiteral("released in the seen ledger"))), 20000);
        QVERIFY(f.logText().contains(QStringLiteral("capture pipeline: copyAudio failed for ")));
        QVERIFY(!f.ledger->hasSeen(QStringLiteral("memo.m4a"), QString::fromLatin1(PipelineFixture::kFolderId)));

        f.settings->update([](AppSettings& s) { s.vaultPath = QStringLiteral("~/Vault"); });
        QTRY_VERIFY_WITH_TIMEOUT(
            (f.coordinatorClock.advance(30s), f.logText().contains(QStringLiteral("remains pending in vault"))), 20000);
        f.pipeline->stop();
        const QString id = inboxNotes(f).first().chopped(3);
        QCOMPARE(f.note(id)->mirelonJobStatus, QStringLiteral("skipped"));
        QCOMPARE(readAll(*f.inbox().audioCopyPath(id)), QByteArray("memo"));
        QVERIFY(f.ledger->hasSeen(QStringLiteral("memo.m4a"), QString::fromLatin1(PipelineFixture::kFolderId)));
        QVERIFY(f.logText().contains(QStringLiteral("Mirelon upload disabled; %1 remains pending in vault").arg(id)));
    }

    // A vault moved away after setup is said as a read-only vault is, with why; nothing is made
    // at its place, and once it is back the file that waited meanwhile is taken, once. Once it has
    // held the recording up for three minutes it is told once, and again only after it took notes.
    void aVaultMovedAwayIsSaidAndWhatWaitedIsTakenOnceItIsBack()
    {
        PipelineFixture f(/*uploads*/ false);
        const QString folderId = QString::fromLatin1(PipelineFixture::kFolderId);
        QVERIFY(f.inbox().ensureDirectories().has_value());
        const QString away = f.home.path() + QStringLiteral("/Vault moved");
        QVERIFY(QDir().rename(f.vault(), away));
        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        QSignalSpy told(f.status.get(), &CaptureStatus::vaultHoldsUpCaptures);
        f.pipeline->start();

        QTRY_VERIFY_WITH_TIMEOUT((f.coordinatorClock.advance(2s), f.status->vaultRefusal().has_value()), 20000);
        QCOMPARE(CaptureStatus::refusalLine(*f.status->vaultRefusal()),
            QStringLiteral("The vault cannot take new notes since %1: its folder %2 is missing")
                .arg(f.status->vaultRefusal()->since.toLocalTime().toString(QStringLiteral("HH:mm")), f.vault()));
        QVERIFY(!QFileInfo::exists(f.vault()));
        QVERIFY(!f.settled(QStringLiteral("memo.m4a"), folderId));
        QCOMPARE(told.size(), 0);
        f.clock.advance(CaptureStatus::kHeldUpNotice - 1s);
        for (int poll = 0; poll < 3; ++poll)
            QTest::qWait((f.coordinatorClock.advance(30s), 300));
        QCOMPARE(told.size(), 0);
        f.clock.advance(1s);
        QTRY_VERIFY_WITH_TIMEOUT((f.coordinatorClock.advance(30s), told.size() == 1), 20000);
        QCOMPARE(told.first().first().toString(), QStringLiteral("its folder %1 is missing").arg(f.vault()));
        f.clock.advance(CaptureStatus::kHeldUpNotice);
        for (int poll = 0; poll < 3; ++poll)
            QTest::qWait((f.coordinatorClock.advance(30s), 300));
        QCOMPARE(told.size(), 1);

        QVERIFY(QDir().rename(away, f.vault()));
        QTRY_VERIFY_WITH_TIMEOUT((f.coordinatorClock.advance(30s), f.settled(QStringLiteral("memo.m4a"), folderId)), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.status->vaultRefusal(), 10000);
        const QStringList notes = inboxNotes(f);
        QCOMPARE(notes.size(), 1);
        QCOMPARE(readAll(*f.inbox().audioCopyPath(notes.first().chopped(3))), QByteArray("memo"));

        // Away again after it took notes: told again once the next recording has waited as long.
        QVERIFY(QDir().rename(f.vault(), away));
        f.dropFile(QStringLiteral("second.m4a"), "second");
        QTRY_VERIFY_WITH_TIMEOUT((f.coordinatorClock.advance(30s), f.status->vaultRefusal().has_value()), 20000);
        f.clock.advance(CaptureStatus::kHeldUpNotice);
        QTRY_VERIFY_WITH_TIMEOUT((f.coordinatorClock.advance(30s), told.size() == 2), 20000);
        f.pipeline->stop();
    }

    // A vault that turns read-only after setup: while it refuses the new captures' copies or their
    // notes, the status says so, with the system's reason, from the first refusal on; once it takes
    // them again, each file that waited becomes one note with one copy, and later polls add none.
    void aVaultThatRefusesNewNotesIsSaidAndWhatWaitedIsTakenOnce_data()
    {
        QTest::addColumn<QString>("refused");  // under the vault
        QTest::addColumn<QString>("kept");
        QTest::newRow("the audio copy refused") << "_inbox/.audio"
                                                << "";
        QTest::newRow("the note refused") << "_inbox"
                                          << "_inbox/.audio";
    }
    void aVaultThatRefusesNewNotesIsSaidAndWhatWaitedIsTakenOnce()
    {
        QFETCH(QString, refused);
        QFETCH(QString, kept);
        PipelineFixture f(/*uploads*/ false);
        const QString folderId = QString::fromLatin1(PipelineFixture::kFolderId);
        QVERIFY(f.inbox().ensureDirectories().has_value());
        RefusingFolder refusing(
            f.vault() + QLatin1Char('/') + refused, kept.isEmpty() ? QString() : f.vault() + QLatin1Char('/') + kept);
        QVERIFY2(refusing.refuse(), std::strerror(errno));
        f.dropFile(QStringLiteral("memo-a.m4a"), "memo a");
        f.dropFile(QStringLiteral("memo-b.m4a"), "memo b");
        f.pipeline->start();

        const auto releases = [&] { return f.logText().count(QStringLiteral(" released in the seen ledger (")); };
        QTRY_VERIFY_WITH_TIMEOUT((f.coordinatorClock.advance(2s), releases() >= 2 && f.status->vaultRefusal()), 20000);
        QCOMPARE(f.status->vaultRefusal()->reason, RefusingFolder::refusal());
        const QDateTime since = f.status->vaultRefusal()->since;
        // Refused again at a later poll: still said, since the first time.
        const int before = releases();
        QTRY_VERIFY_WITH_TIMEOUT((f.coordinatorClock.advance(30s), releases() >= before + 2), 20000);
        QCOMPARE(f.status->vaultRefusal()->reason, RefusingFolder::refusal());
        QCOMPARE(f.status->vaultRefusal()->since, since);
        QVERIFY(inboxNotes(f).isEmpty());
        QVERIFY(!f.settled(QStringLiteral("memo-a.m4a"), folderId));

        refusing.allow();
        QTRY_VERIFY_WITH_TIMEOUT((f.coordinatorClock.advance(30s), f.settled(QStringLiteral("memo-a.m4a"), folderId)
                                                                       && f.settled(QStringLiteral("memo-b.m4a"), folderId)),
            20000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.status->vaultRefusal(), 10000);
        for (int poll = 0; poll < 3; ++poll) {
            f.coordinatorClock.advance(30s);
            QTest::qWait(50);
        }
        f.pipeline->stop();
        const QStringList notes = inboxNotes(f);
        QCOMPARE(notes.size(), 2);
        QSet<QByteArray> copies;
        for (const QString& note : notes)
            copies.insert(readAll(*f.inbox().audioCopyPath(note.chopped(3))));
        QCOMPARE(copies, (QSet<QByteArray>{"memo a", "memo b"}));
        QCOMPARE(QDir(f.inbox().audioFolder()).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    // A vault on a mount that does not answer is not touched: each call into it would hold a pool
    // thread, and the process at its end, until the mount answered. The file waits for a later poll.
    void aVaultThatDoesNotAnswerIsNotTouched()
    {
        PipelineFixture f(/*uploads*/ false);
        test::SlowMount mount(f.home.path() + QStringLiteral("/Dead"), 60, test::SlowMount::Hang::ListingAndLookups);
        QVERIFY2(mount.start(), qPrintable(mount.error()));
        f.settings->update([](AppSettings& s) { s.vaultPath = QStringLiteral("~/Dead"); });
        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        f.pipeline->start();

        const QString waits = QStringLiteral("memo.m4a released in the seen ledger (the vault's disk does not answer)");
        QTRY_VERIFY_WITH_TIMEOUT((f.coordinatorClock.advance(2s), f.logText().contains(waits)), 20000);
        QVERIFY(!f.ledger->hasSeen(QStringLiteral("memo.m4a"), QString::fromLatin1(PipelineFixture::kFolderId)));
        QVERIFY2(ThreadPool::shared().waitForDone(5000), "a pool thread is held by the vault");
        f.pipeline->stop();
    }

    // A watched folder on a mount that answers every call, only slowly, is indexed and its new file
    // becomes a note, however long a whole listing takes; one whose listing gets no answer is let go
    // at the deadline, said once. A file dropped into another folder meanwhile becomes its note first.
    void aSlowMountIsCapturedAndAHungOneLetGo_data()
    {
        QTest::addColumn<double>("secondsPerCall");  // 0: a mount whose listing never answers
        QTest::addColumn<int>("oldFiles");
        // The program's deadline of five seconds a call: a first index longer than the deadline in
        // short calls (a deadline counted from the index's start lets it go at every poll; at 0.1 s a
        // call the index ended within it), and one of four calls of nearly a third of the deadline
        // each. At a deadline scaled down to a second, a call of 0.3 s missed it on two loaded cores.
        QTest::newRow("short calls, many files") << 0.3 << 60;
        QTest::newRow("long calls, one file") << 1.5 << 1;
        QTest::newRow("a call that never answers") << 0.0 << 0;
    }
    void aSlowMountIsCapturedAndAHungOneLetGo()
    {
        QFETCH(double, secondsPerCall);
        QFETCH(int, oldFiles);
        PipelineFixture f(/*uploads*/ false);
        const QString backing = f.home.make(QStringLiteral("Backing"));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < oldFiles; ++i)
            writeAt(backing + QStringLiteral("/old-%1.m4a").arg(i), "old audio", now.addSecs(-7200 + i));
        const QString mountPoint = f.home.path() + QStringLiteral("/Mounts/slow");
        const std::unique_ptr<SlowMount> mount = secondsPerCall > 0
                                                     ? SlowMount::answeringSlowly(mountPoint, backing, secondsPerCall)
                                                     : std::make_unique<SlowMount>(mountPoint, 60);
        QVERIFY2(mount->start(), qPrintable(mount->error()));
        const WatchedFolder slow = watchAlso(f, mountPoint, QStringLiteral("Slow"));
        f.pipeline->start();

        const QString letGo = QStringLiteral("[harkwell] capture: [Slow] not answering: ");
        const QString indexed
            = QStringLiteral("[harkwell] capture: [Slow] initial index complete (%1 existing files marked seen)").arg(oldFiles);
        // The clock moves while this waits: a call slowed past the deadline (a loaded machine) leaves
        // the index to a later poll, and only a tick brings one.
        QTRY_VERIFY2_WITH_TIMEOUT((f.coordinatorClock.advance(2s), f.logText().contains(secondsPerCall > 0 ? indexed : letGo)),
            qPrintable(f.logText()), 120000);

        QElapsedTimer sinceDrop;
        sinceDrop.start();
        writeAt(backing + QStringLiteral("/new.m4a"), "new audio on the slow mount", now.addSecs(-120));
        writeAt(f.memos() + QStringLiteral("/local.m4a"), "audio in a local folder", now.addSecs(-60));
        const QString memos = QString::fromLatin1(PipelineFixture::kFolderId);
        qint64 localMs = -1;
        qint64 slowMs = -1;
        const auto noted = [&] {
            if (localMs < 0 && f.settled(QStringLiteral("local.m4a"), memos))
                localMs = sinceDrop.elapsed();
            if (slowMs < 0 && f.settled(QStringLiteral("new.m4a"), slow.id))
                slowMs = sinceDrop.elapsed();
            return localMs >= 0 && (secondsPerCall == 0 || slowMs >= 0);
        };
        // Waited for no longer than its limit: a try macro waits three times as long before it fails.
        const auto reached = [&] {
            f.coordinatorClock.advance(2s);
            return noted();
        };
        QVERIFY2(QTest::qWaitFor(reached, 120000), qPrintable(f.logText()));
        qInfo("drop to note: %lld ms in the slow folder, %lld ms in the local one", slowMs, localMs);
        f.pipeline->stop();

        QCOMPARE(inboxNotes(f).size(), secondsPerCall > 0 ? 2 : 1);
        QVERIFY(localMs <= slowMs || secondsPerCall == 0);
        QCOMPARE(f.logText().count(letGo), secondsPerCall > 0 ? 0 : 1);
        // A hang is told once, by the line above. In the slow rows a listing error of another kind
        // was logged once in a loaded full run (three of twenty runs side by side) and never alone;
        // its text is shown here so that its cause can be found, rather than failing at random.
        const QStringList probing = f.logText().split(QLatin1Char('\n')).filter(QStringLiteral("unexpected error probing"));
        if (secondsPerCall == 0)
            QVERIFY2(probing.isEmpty(), qPrintable(probing.join(QLatin1Char('\n'))));
        else if (!probing.isEmpty())
            qWarning("%s", qPrintable(probing.join(QLatin1Char('\n'))));
    }

    // Helper children killed at random moments (between calls, in the middle of a look, a listing or
    // a copy) during a first index and the captures after it lose nothing and take nothing twice:
    // a look that got no answer leaves its file to be looked at again, never marks it seen.
    void killedHelperChildrenLoseNothing()
    {
        PipelineFixture f(/*uploads*/ false);
        const QString backing = f.home.make(QStringLiteral("Backing"));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        constexpr int kOld = 40;
        constexpr int kNew = 10;
        for (int i = 0; i < kOld; ++i)
            writeAt(backing + QStringLiteral("/old-%1.m4a").arg(i), "old audio", now.addSecs(-7200 + i));
        const QString mountPoint = f.home.path() + QStringLiteral("/Mounts/share");
        const std::unique_ptr<SlowMount> mount = SlowMount::answeringSlowly(mountPoint, backing, 0.0);
        QVERIFY2(mount->start(), qPrintable(mount->error()));
        const WatchedFolder share = watchAlso(f, mountPoint, QStringLiteral("Share"));

        // The kills are counted out to each stage rather than timed: a killer that never stops
        // starves the work it interrupts once a loaded machine slows every new child past its
        // interval (six programs on one core took more than two minutes for the index alone).
        constexpr int kIndexKills = 10;
        constexpr int kCopyKills = 10;
        int kills = 0;
        int killsAllowed = kIndexKills;
        QTimer killer;
        connect(&killer, &QTimer::timeout, [&] {
            const QList<pid_t> children = helperChildren();
            if (kills < killsAllowed && !children.isEmpty()
                && ::kill(children.at(QRandomGenerator::global()->bounded(children.size())), SIGKILL) == 0)
                ++kills;
            // Now and then, with room for a new child to start and answer (longer under the sanitizers).
            killer.setInterval(QRandomGenerator::global()->bounded(100, 1500));
        });
        killer.start(100);
        f.pipeline->start();
        const QString indexed
            = QStringLiteral("[harkwell] capture: [Share] initial index complete (%1 existing files marked seen)").arg(kOld);
        QTRY_VERIFY2_WITH_TIMEOUT(
            (f.coordinatorClock.advance(2s), f.logText().contains(indexed)), qPrintable(f.logText()), 120000);
        for (int i = 0; i < kOld; ++i) {
            const auto entry = f.ledger->entry(QStringLiteral("old-%1.m4a").arg(i), share.id);
            QVERIFY2(entry && !entry->canonicalId.isEmpty(), qPrintable(QStringLiteral("old-%1.m4a").arg(i)));
        }

        for (int i = 0; i < kNew; ++i)
            writeAt(backing + QStringLiteral("/new-%1.m4a").arg(i), QByteArray("new audio ") + QByteArray::number(i),
                now.addSecs(-600 + 30 * i));
        const auto allSettled = [&] {
            for (int i = 0; i < kNew; ++i)
                if (!f.settled(QStringLiteral("new-%1.m4a").arg(i), share.id))
                    return false;
            return true;
        };
        killsAllowed = kIndexKills + kCopyKills;
        // Waited for no longer than their limits: a try macro waits three times as long before it fails.
        const auto killedAll = [&] {
            f.coordinatorClock.advance(2s);
            return kills == killsAllowed;
        };
        QVERIFY2(QTest::qWaitFor(killedAll, 120000), qPrintable(f.logText()));
        killer.stop();
        const auto settledAll = [&] {
            f.coordinatorClock.advance(2s);
            return allSettled();
        };
        QVERIFY2(QTest::qWaitFor(settledAll, 120000), qPrintable(f.logText()));
        f.pipeline->stop();

        QCOMPARE(inboxNotes(f).size(), kNew);
        QSet<QString> ids;
        for (int i = 0; i < kNew; ++i) {
            const QString id = f.ledger->entry(QStringLiteral("new-%1.m4a").arg(i), share.id)->canonicalId;
            QVERIFY(!id.isEmpty());
            ids.insert(id);
            QCOMPARE(readAll(*f.inbox().audioCopyPath(id)), QByteArray("new audio ") + QByteArray::number(i));
        }
        QCOMPARE(ids.size(), kNew);
        QVERIFY2(!f.logText().contains(QStringLiteral("unparseable name")), qPrintable(f.logText()));
        QTRY_VERIFY(QDir(f.inbox().audioFolder()).entryList({QStringLiteral(".*.m4a.*")}, QDir::Hidden | QDir::Files).isEmpty());
    }

    // A mount that stops answering while a capture's audio is copied from it holds only that
    // capture: it is let go at the deadline and taken whole by a later poll once the mount answers,
    // while a file in another folder becomes its note meanwhile and no pool thread is held.
    void aCopyThatHangsWaitsForALaterPoll()
    {
        PipelineFixture f(/*uploads*/ false);
        const QString backing = f.home.make(QStringLiteral("Backing"));
        const QString hold = f.home.writeFile(QStringLiteral("hold-reads"), "");
        const QString mountPoint = f.home.path() + QStringLiteral("/Mounts/slow");
        const std::unique_ptr<SlowMount> mount = SlowMount::answeringSlowly(mountPoint, backing, 0.0, hold);
        QVERIFY2(mount->start(), qPrintable(mount->error()));
        const WatchedFolder slow = watchAlso(f, mountPoint, QStringLiteral("Slow"));
        f.ledger->markSeen(QString::fromLatin1(CaptureStateStore::kIndexMarker), QString(), slow.id, f.clock.now());
        f.useDeadline(1s);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QByteArray audio("audio on a mount that stops answering");
        writeAt(backing + QStringLiteral("/held.m4a"), audio, now.addSecs(-120));
        f.pipeline->start();

        const QString waits = QStringLiteral("held.m4a released in the seen ledger (its folder's disk stopped answering)");
        QTRY_VERIFY2_WITH_TIMEOUT((f.coordinatorClock.advance(2s), f.logText().contains(waits)), qPrintable(f.logText()), 30000);
        writeAt(f.memos() + QStringLiteral("/local.m4a"), "audio in a local folder", now.addSecs(-60));
        const QString memos = QString::fromLatin1(PipelineFixture::kFolderId);
        QTRY_VERIFY2_WITH_TIMEOUT(
            (f.coordinatorClock.advance(2s), f.settled(QStringLiteral("local.m4a"), memos)), qPrintable(f.logText()), 30000);
        QVERIFY(!f.settled(QStringLiteral("held.m4a"), slow.id));
        QVERIFY2(ThreadPool::shared().waitForDone(5000), "a pool thread is held by the mount");

        QVERIFY(QFile::remove(hold));
        QTRY_VERIFY2_WITH_TIMEOUT(
            (f.coordinatorClock.advance(2s), f.settled(QStringLiteral("held.m4a"), slow.id)), qPrintable(f.logText()), 30000);
        f.pipeline->stop();
        const QString id = f.ledger->entry(QStringLiteral("held.m4a"), slow.id)->canonicalId;
        QCOMPARE(readAll(*f.inbox().audioCopyPath(id)), audio);
        // The copies let go end with the mount's answer, and leave nothing behind.
        QTRY_VERIFY(QDir(f.inbox().audioFolder()).entryList({QStringLiteral(".*.m4a.*")}, QDir::Hidden | QDir::Files).isEmpty());
    }

    // A share whose connection goes while a capture's audio is read from it: the read under way
    // fails (ECONNABORTED), and the file is let go with that reason, not as a disk that stopped
    // answering nor as an unreadable file put into a back-off; once the share is back it is taken.
    void aCopyWhoseShareGoesSaysWhyAndIsTakenOnceItIsBack()
    {
        PipelineFixture f(/*uploads*/ false);
        const QString backing = f.home.make(QStringLiteral("Backing"));
        const QString hold = f.home.writeFile(QStringLiteral("hold-reads"), "");
        const QString held = f.home.path() + QStringLiteral("/reads-held");
        const QString mountPoint = f.home.path() + QStringLiteral("/Mounts/share");
        std::unique_ptr<SlowMount> mount
            = SlowMount::answeringSlowly(mountPoint, backing, 0.0, hold, held, SlowMount::Reads::Direct);
        QVERIFY2(mount->start(), qPrintable(mount->error()));
        const WatchedFolder share = watchAlso(f, mountPoint, QStringLiteral("Share"));
        f.ledger->markSeen(QString::fromLatin1(CaptureStateStore::kIndexMarker), QString(), share.id, f.clock.now());
        const QByteArray audio("audio on a share whose connection goes");
        writeAt(backing + QStringLiteral("/memo.m4a"), audio, QDateTime::currentDateTimeUtc().addSecs(-120));
        f.pipeline->start();

        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         f.coordinatorClock.advance(2s);
                         return QFileInfo(held).size() > 0;
                     },
                     60000),
            qPrintable(f.logText()));
        mount->dropConnection();
        const QString why
            = QStringLiteral("memo.m4a released in the seen ledger (its connection is gone (Software caused connection abort))");
        QVERIFY2(QTest::qWaitFor([&] { return f.logText().contains(why); }, 60000), qPrintable(f.logText()));
        QVERIFY2(!f.logText().contains(QStringLiteral("copyAudio failed")), qPrintable(f.logText()));

        // The share back, as a remount gives it: the recording is taken whole, once.
        mount.reset();
        QVERIFY(QFile::remove(hold));
        mount = SlowMount::answeringSlowly(mountPoint, backing, 0.0);
        QVERIFY2(mount->start(), qPrintable(mount->error()));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         f.coordinatorClock.advance(2s);
                         return f.settled(QStringLiteral("memo.m4a"), share.id);
                     },
                     60000),
            qPrintable(f.logText()));
        f.pipeline->stop();
        const QString id = f.ledger->entry(QStringLiteral("memo.m4a"), share.id)->canonicalId;
        QCOMPARE(readAll(*f.inbox().audioCopyPath(id)), audio);
        QCOMPARE(inboxNotes(f).size(), 1);
    }

    // A file that changes after its guards let it go (a writer that went on after a pause, a sync
    // that put a new version in its place) is not kept as it was half-way: its copy is thrown away,
    // nothing is recorded, and the file is taken again whole.
    void aSourceThatChangesAfterItsGuardsIsTakenAgainWhole_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("appended") << "append";
        QTest::newRow("rewritten in place") << "rewrite";            // same size, a later time
        QTest::newRow("another file renamed over it") << "replace";  // same size and time
    }
    void aSourceThatChangesAfterItsGuardsIsTakenAgainWhole()
    {
        QFETCH(QString, change);
        PipelineFixture f(/*uploads*/ false);
        const QString folderId = QString::fromLatin1(PipelineFixture::kFolderId);
        const QDateTime written(QDate(2026, 3, 4), QTime(8, 0), Qt::UTC);
        auto put = [&](const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode, const QDateTime& time) {
            QFile file(path);
            QVERIFY(file.open(mode));
            file.write(bytes);
            file.flush();
            QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
        };
        const QString path = f.dropFile(QStringLiteral("memo.m4a"), QByteArray());
        put(path, "first half", QIODevice::WriteOnly, written);
        FolderWatcher::NewCapture capture = f.capture(QStringLiteral("memo.m4a"), kId);
        capture.settled = localFiles.stat(path);
        f.ledger->hold(QStringLiteral("memo.m4a"), folderId);

        QByteArray whole;
        if (change == QLatin1String("append")) {
            put(path, " and the rest", QIODevice::Append, written.addSecs(9));
            whole = "first half and the rest";
        } else if (change == QLatin1String("rewrite")) {
            put(path, "FIRST HALF", QIODevice::WriteOnly, written.addSecs(9));
            whole = "FIRST HALF";
        } else {
            put(path + QStringLiteral(".part"), "other half", QIODevice::WriteOnly, written);
            QVERIFY(::rename(QFile::encodeName(path + QStringLiteral(".part")).constData(), QFile::encodeName(path).constData())
                    == 0);
            whole = "other half";
        }
        QCoro::waitFor(f.pipeline->handle(capture));
        QVERIFY(inboxNotes(f).isEmpty());
        QCOMPARE(QDir(f.inbox().audioFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
        QVERIFY(!f.ledger->hasSeen(QStringLiteral("memo.m4a"), folderId));
        QVERIFY2(f.logText().contains(QStringLiteral("memo.m4a released in the seen ledger (it changed while it was copied)")),
            qPrintable(f.logText()));

        // The next poll finds it at rest again and hands it on as it is now.
        capture.settled = localFiles.stat(path);
        QCoro::waitFor(f.pipeline->handle(capture));
        QCOMPARE(inboxNotes(f), QStringList{kId + QStringLiteral(".md")});
        QCOMPARE(readAll(*f.inbox().audioCopyPath(kId)), whole);
        QVERIFY(f.ledger->hasSeen(QStringLiteral("memo.m4a"), folderId));
    }

    // A file whose writer paused past the quiet period is taken unfinished, and taken again once it
    // grew: one note of the recording remains. Never sent, the earlier capture gives way to the whole
    // one, and an upload of it still waiting for its turn never goes out; sent already, it stays,
    // and its note says it was made from an unfinished file and names the whole capture, above its
    // transcript too.
    void aFileTakenUnfinishedEndsAsOneNoteOfTheWholeRecording_data()
    {
        QTest::addColumn<QString>("upload");
        // Both takes of the file in one second: both have one canonical id.
        QTest::addColumn<bool>("oneSecond");
        QTest::newRow("upload off") << "off" << false;
        QTest::newRow("upload off, one second") << "off" << true;
        QTest::newRow("the unfinished one's upload waiting for its turn") << "waiting" << false;
        QTest::newRow("the unfinished one's upload failed") << "failed" << false;
        QTest::newRow("the unfinished one's upload on the wire") << "wire" << false;
        QTest::newRow("the unfinished one sent already") << "sent" << false;
        QTest::newRow("the unfinished one sent already, one second") << "sent" << true;
    }
    void aFileTakenUnfinishedEndsAsOneNoteOfTheWholeRecording()
    {
        QFETCH(QString, upload);
        QFETCH(bool, oneSecond);
        PipelineFixture f(/*uploads*/ upload != QLatin1String("off"));
        // Both clocks move together, by hand: the ledger's times and the watcher's stay comparable,
        // and the unfinished one's transcript waits for the test.
        f.clock.setAutoAdvance(false);
        auto tick = [&] {
            f.coordinatorClock.advance(2s);
            f.clock.advance(2s);
        };
        const QString folderId = QString::fromLatin1(PipelineFixture::kFolderId);
        const QString name = QStringLiteral("memo.m4a");
        const QByteArray first("the first part of a recording");
        const QByteArray whole = first + QByteArray(" and the rest of it, written after a long pause");
        auto put = [&](const QByteArray& bytes, QIODevice::OpenMode mode, const QDateTime& time) {
            QFile file(f.memos() + QLatin1Char('/') + name);
            QVERIFY(file.open(mode));
            file.write(bytes);
            file.flush();
            QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
        };
        const QDateTime started = f.coordinatorClock.now().addSecs(-60);
        put(first, QIODevice::WriteOnly, started);
        f.service.script("GET", QStringLiteral("sources/*/status"), {{200, statusAnswer(QStringLiteral("processing"))}}, true);
        if (upload == QLatin1String("waiting"))
            QCoro::waitFor(f.uploads.acquire());  // another upload on the wire
        if (upload == QLatin1String("failed"))
            f.service.script("POST", QStringLiteral("sources"), {{500, "busy"}});
        if (upload == QLatin1String("wire")) {
            f.service.setInterference([](const RecordedRequest& request) {
                FakeInterference slow;
                if (request.method == "POST" && request.formPart(QStringLiteral("file"))->data.size() < 40)
                    slow.extraDelayMs = 8000;
                return slow;
            });
        }
        const bool sent = upload == QLatin1String("sent") || upload == QLatin1String("wire");

        f.pipeline->start();
        QTRY_VERIFY_WITH_TIMEOUT((tick(), f.settled(name, folderId)), 30000);
        const QString earlier = f.ledger->entry(name, folderId)->canonicalId;
        if (upload == QLatin1String("waiting"))
            QTRY_COMPARE_WITH_TIMEOUT(f.uploads.waiting(), 1, 10000);
        if (upload == QLatin1String("failed"))
            QTRY_COMPARE_WITH_TIMEOUT(f.note(earlier)->mirelonJobStatus, QStringLiteral("upload_failed"), 20000);
        if (upload == QLatin1String("sent"))
            QTRY_VERIFY_WITH_TIMEOUT((tick(), f.note(earlier)->externalId.has_value()), 30000);
        if (upload == QLatin1String("wire"))
            QTRY_COMPARE_WITH_TIMEOUT(f.service.requests("POST", QStringLiteral("sources")).size(), 1, 10000);

        put(whole.mid(first.size()), QIODevice::Append, oneSecond ? started.addMSecs(500) : started.addSecs(10));
        if (upload == QLatin1String("waiting")) {
            // The whole file is seen while the unfinished one's upload still waits: it never goes out.
            QTRY_VERIFY_WITH_TIMEOUT((tick(), f.logText().contains(earlier
                                                                   + QStringLiteral(", made from memo.m4a while it was "
                                                                                    "unfinished, is still being handled"))),
                30000);
            f.uploads.release();
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            (tick(), f.settled(name, folderId) && f.ledger->entry(name, folderId)->size == whole.size()), 30000);
        // The whole one is in the vault before the earlier one gives way: in one second, it takes the
        // next id.
        const QString wholeId = f.ledger->entry(name, folderId)->canonicalId;
        QCOMPARE(wholeId == earlier + QStringLiteral("_2"), oneSecond);
        QVERIFY(wholeId != earlier);
        if (sent)
            QTRY_COMPARE_WITH_TIMEOUT((tick(), f.note(earlier)->partialOf), wholeId, 30000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(
                (tick(), f.logText().contains(earlier + QStringLiteral(" was made from memo.m4a while it was unfinished"))),
                30000);
        // Let both transcripts come.
        f.service.script("GET", QStringLiteral("sources/*/status"), {{200, statusAnswer(QStringLiteral("done"))}}, true);
        const bool uploads = upload != QLatin1String("off");
        if (uploads)
            QTRY_COMPARE_WITH_TIMEOUT((tick(), f.note(wholeId)->mirelonJobStatus), QStringLiteral("done"), 30000);
        f.pipeline->stop();

        QCOMPARE(readAll(*f.inbox().audioCopyPath(wholeId)), whole);
        QVERIFY(f.note(wholeId));
        QVERIFY(!f.note(wholeId)->partialOf);
        QStringList posted;
        for (const RecordedRequest& request : f.service.requests("POST", QStringLiteral("sources")))
            posted << QString::fromUtf8(request.formPart(QStringLiteral("file"))->data);
        if (!sent) {
            QCOMPARE(inboxNotes(f), QStringList{wholeId + QStringLiteral(".md")});
            QCOMPARE(QDir(f.inbox().audioFolder()).entryList(QDir::Files | QDir::Hidden),
                QStringList{wholeId + QStringLiteral(".m4a")});
            QStringList sent;
            if (upload == QLatin1String("failed"))
                sent << QString::fromUtf8(first);
            if (uploads)
                sent << QString::fromUtf8(whole);
            QCOMPARE(posted, sent);
            QVERIFY2(f.logText().contains(earlier
                                          + QStringLiteral(" was made from memo.m4a while it was unfinished and was never "
                                                           "sent; its note and audio are removed")),
                qPrintable(f.logText()));
            QVERIFY(!f.eventNames().contains(QStringLiteral("failed:upload_failed")) || upload == QLatin1String("failed"));
            return;
        }
        // Sent already: it stays, says so, and names the whole one, above its transcript too.
        QCOMPARE(posted, (QStringList{QString::fromUtf8(first), QString::fromUtf8(whole)}));
        QTRY_COMPARE_WITH_TIMEOUT((tick(), f.note(earlier)->mirelonJobStatus), QStringLiteral("done"), 30000);
        QCOMPARE(inboxNotes(f), (QStringList{earlier + QStringLiteral(".md"), wholeId + QStringLiteral(".md")}));
        QCOMPARE(f.note(earlier)->partialOf, wholeId);
        QCOMPARE(f.note(earlier)->externalId, QStringLiteral("key-1"));
        QCOMPARE(f.body(earlier), InboxWriter::partialNotice(wholeId) + QStringLiteral("\n\nTranscript text."));
        QCOMPARE(readAll(*f.inbox().audioCopyPath(earlier)), first);
        QCOMPARE(f.body(wholeId), QStringLiteral("Transcript text."));
    }

    // A file that cannot be read when it comes to be copied (a FIFO or a symbolic link put in its
    // place, which even root cannot copy) leaves nothing in the inbox, under its id or any other; it
    // is said once however often it is tried, and waits out a back-off before a poll offers it again.
    void aFileThatCannotBeCopiedIsSaidOnceAndNeverTakenUnderAnotherId_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("symbolic link") << "link";
        QTest::newRow("no read permission") << "unreadable";
    }
    void aFileThatCannotBeCopiedIsSaidOnceAndNeverTakenUnderAnotherId()
    {
        QFETCH(QString, kind);
        if (kind == QLatin1String("unreadable") && ::geteuid() == 0)
            QSKIP("root reads a file whatever its mode says; the FIFO and link rows fail the copy for root too");
        PipelineFixture f(/*uploads*/ false);
        const QString folderId = QString::fromLatin1(PipelineFixture::kFolderId);
        const QString path = f.memos() + QStringLiteral("/memo.m4a");
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        } else if (kind == QLatin1String("link")) {
            f.home.writeFile(QStringLiteral("private.txt"), "private");
            QVERIFY(QFile::link(f.home.path() + QStringLiteral("/private.txt"), path));
        } else {
            f.dropFile(QStringLiteral("memo.m4a"), "memo");
            QVERIFY(QFile::setPermissions(path, {}));
        }

        for (int attempt = 0; attempt < 4; ++attempt) {
            f.ledger->hold(QStringLiteral("memo.m4a"), folderId);
            QCoro::waitFor(f.pipeline->handle(f.capture(QStringLiteral("memo.m4a"), kId)));
        }
        QVERIFY(inboxNotes(f).isEmpty());
        QCOMPARE(QDir(f.inbox().audioFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
        QCOMPARE(f.logText().count(QStringLiteral("copyAudio failed for ")), 1);
        QVERIFY(!f.ledger->hasSeen(QStringLiteral("memo.m4a"), folderId));
        QVERIFY(f.ledger->oddFiles().waits(folderId, QStringLiteral("memo.m4a"), localFiles.linkStat(path)));
    }

    // A name that is not UTF-8 still names its file on every step: copied byte for byte, and
    // recorded under a key that is its own.
    void aFileWhoseNameIsNotUtf8BecomesANote()
    {
        PipelineFixture f(/*uploads*/ false);
        const QByteArray name("\xff\xfe memo.m4a");
        const QString path = FileNames::text(FileNames::native(f.memos()) + '/' + name);
        {
            QFile file;
            const int fd = ::open(FileNames::native(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            QVERIFY(fd >= 0 && file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle));
            QCOMPARE(file.write("odd bytes"), 9);
        }
        f.pipeline->start();
        QTRY_VERIFY_WITH_TIMEOUT(
            (f.coordinatorClock.advance(2s), f.logText().contains(QStringLiteral("remains pending in vault"))), 20000);
        f.pipeline->stop();
        const QStringList notes = inboxNotes(f);
        QCOMPARE(notes.size(), 1);
        QCOMPARE(readAll(*f.inbox().audioCopyPath(notes.first().chopped(3))), QByteArray("odd bytes"));
        QVERIFY(f.ledger->hasSeen(FileNames::text(name), QString::fromLatin1(PipelineFixture::kFolderId)));
        QVERIFY(!f.ledger->hasSeen(QFile::decodeName(name), QString::fromLatin1(PipelineFixture::kFolderId)));
    }

    // A file larger than the service takes is still copied and noted; with uploads on, its note
    // says why it was not sent, and nothing is sent.
    void aFileOverTheLargestUploadIsCopiedAndNoted_data()
    {
        QTest::addColumn<bool>("uploads");
        QTest::newRow("uploads on") << true;
        QTest::newRow("uploads off") << false;
    }
    void aFileOverTheLargestUploadIsCopiedAndNoted()
    {
        QFETCH(bool, uploads);
        PipelineFixture f(uploads);
        MirelonClient::Limits limits;
        limits.maxUploadBytes = 10;
        f.clientLimits = limits;
        const QByteArray audio(11, 'a');
        f.dropFile(QStringLiteral("long.m4a"), audio);
        QCoro::waitFor(f.pipeline->handle(f.capture(QStringLiteral("long.m4a"), kId)));

        QCOMPARE(readAll(*f.inbox().audioCopyPath(kId)), audio);
        QCOMPARE(f.note(kId)->mirelonJobStatus, QStringLiteral("skipped"));
        const QString why
            = QStringLiteral("Not sent to Mirelon: ") + MirelonClient::tooLargeToSend(QStringLiteral("long.m4a"), 11, 10);
        QCOMPARE(f.body(kId), uploads ? why : QString());
        QVERIFY(f.service.requests().isEmpty());
        QVERIFY(f.ledger->hasSeen(QStringLiteral("long.m4a"), QString::fromLatin1(PipelineFixture::kFolderId)));
    }

    // The audio copy is a new file like any other: its mode is what the umask leaves.
    void theAudioCopyHonoursTheUmask()
    {
        PipelineFixture f(false);
        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        const mode_t before = ::umask(027);
        QCoro::waitFor(f.pipeline->handle(f.capture(QStringLiteral("memo.m4a"), kId)));
        ::umask(before);
        struct stat copy { };
        QCOMPARE(::stat(QFile::encodeName(*f.inbox().audioCopyPath(kId)).constData(), &copy), 0);
        QCOMPARE(copy.st_mode & 0777, mode_t(0640));
    }

    // Files of one second share their canonical id; each still becomes its own note with its own
    // audio, told apart by where it comes from and by its bytes, never by its size.
    void filesWithOneIdBecomeOneNoteEach_data()
    {
        QTest::addColumn<QByteArray>("second");  // the bytes of b.m4a; a.m4a holds "first file"
        QTest::addColumn<bool>("together");      // both handled at once, or b after a has its note
        QTest::newRow("other size, at once") << QByteArray("the second, longer file") << true;
        QTest::newRow("other size, one after the other") << QByteArray("the second, longer file") << false;
        QTest::newRow("same size, at once") << QByteArray("other file") << true;
        QTest::newRow("same size, one after the other") << QByteArray("other file") << false;
    }
    void filesWithOneIdBecomeOneNoteEach()
    {
        QFETCH(QByteArray, second);
        QFETCH(bool, together);
        PipelineFixture f(/*uploads*/ false);
        f.dropFile(QStringLiteral("a.m4a"), "first file");
        f.dropFile(QStringLiteral("b.m4a"), second);
        QCoro::Task<> first = f.pipeline->handle(f.capture(QStringLiteral("a.m4a"), kId));
        if (!together)
            QCoro::waitFor(first);
        QCoro::Task<> other = f.pipeline->handle(f.capture(QStringLiteral("b.m4a"), kId));
        QCoro::waitFor(first);
        QCoro::waitFor(other);
        takeAgainWhatWasLetGo(f, kId);

        const QString suffixed = kId + QStringLiteral("_2");
        const QStringList both{kId + QStringLiteral(".md"), suffixed + QStringLiteral(".md")};
        showLogUnless(f, inboxNotes(f) == both);
        QCOMPARE(inboxNotes(f), both);
        QSet<QByteArray> copies{readAll(*f.inbox().audioCopyPath(kId)), readAll(*f.inbox().audioCopyPath(suffixed))};
        QCOMPARE(copies, (QSet<QByteArray>{"first file", second}));
        const CaptureStateStore::FolderMap seen
            = f.ledger->snapshot().seenByFolder.value(QString::fromLatin1(PipelineFixture::kFolderId));
        QSet<QString> ids{seen.value(QStringLiteral("a.m4a")).canonicalId, seen.value(QStringLiteral("b.m4a")).canonicalId};
        QCOMPARE(ids, (QSet<QString>{kId, suffixed}));

        // The same file queued again keeps its id.
        QCoro::waitFor(f.pipeline->handle(f.capture(QStringLiteral("b.m4a"), kId)));
        QCOMPARE(inboxNotes(f).size(), 2);
    }

    // A batch dropped at once shares its second: each file looks for its id once, from where it
    // lost the last one to another file of the batch, and the log names its id once.
    void aBatchOfOneSecondGivesEachFileTheNextIdOnce()
    {
        PipelineFixture f(/*uploads*/ false);
        constexpr int kFiles = 12;
        std::vector<QCoro::Task<>> handling;
        for (int i = 0; i < kFiles; ++i) {
            const QString name = QStringLiteral("memo-%1.m4a").arg(i);
            f.dropFile(name, QByteArray("audio of file ") + QByteArray::number(i));
            handling.push_back(f.pipeline->handle(f.capture(name, kId)));
        }
        for (QCoro::Task<>& task : handling)
            QCoro::waitFor(task);
        const qsizetype released = takeAgainWhatWasLetGo(f, kId);

        QStringList expected{kId + QStringLiteral(".md")};
        for (int n = 2; n <= kFiles; ++n)
            expected << kId + QStringLiteral("_%1.md").arg(n);
        expected.sort();
        showLogUnless(f, inboxNotes(f) == expected);
        QCOMPARE(inboxNotes(f), expected);
        if (released > 0)
            return;  // a file taken again looked for its id again
        const QString log = f.logText();
        for (int i = 0; i < kFiles; ++i) {
            const QString said = QStringLiteral("capturing memo-%1.m4a as ").arg(i);
            QVERIFY2(log.count(said) <= 1, qPrintable(said));
        }
        QCOMPARE(log.count(QStringLiteral("holds other audio; capturing ")), kFiles - 1);
    }

    // A kill after the copy and before the note: the file comes back at the next start, finds its own
    // copy under its id and gets its note there, with nothing copied twice.
    void aCopyLeftByAnEarlierRunGetsItsNote()
    {
        PipelineFixture f(/*uploads*/ false);
        QVERIFY(f.inbox().ensureDirectories());
        QFile copy(*f.inbox().audioCopyPath(kId));
        QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write("memo") == 4);
        copy.close();
        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        QCoro::waitFor(f.pipeline->handle(f.capture(QStringLiteral("memo.m4a"), kId)));
        QCOMPARE(inboxNotes(f), QStringList{kId + QStringLiteral(".md")});
        QCOMPARE(QDir(f.inbox().audioFolder()).entryList(QDir::Files | QDir::Hidden), QStringList{kId + QStringLiteral(".m4a")});
        QCOMPARE(f.ledger->snapshot()
                     .seenByFolder.value(QString::fromLatin1(PipelineFixture::kFolderId))
                     .value(QStringLiteral("memo.m4a"))
                     .canonicalId,
            kId);
    }

    // What a crash left half-written (an audio copy, a note) goes at the next start; nothing else
    // does, nor a temporary written since this process began.
    void leftoverTemporariesAreRemovedAtStart_data()
    {
        QTest::addColumn<bool>("notes");
        QTest::addColumn<QString>("extension");
        QTest::newRow("audio copies") << false << "m4a";
        QTest::newRow("notes") << true << "md";
    }
    void leftoverTemporariesAreRemovedAtStart()
    {
        QFETCH(bool, notes);
        QFETCH(QString, extension);
        // The file system's clock runs up to a tick behind the one the pipeline reads, so a file
        // written just after the pipeline came to be can carry a time from just before it.
        const QDateTime justBefore = QDateTime::currentDateTimeUtc();
        PipelineFixture f(/*uploads*/ false);
        QVERIFY(f.inbox().ensureDirectories());
        const QString folder = notes ? f.inbox().inboxFolder() : f.inbox().audioFolder();
        auto place = [&](const QString& pattern, bool old) {
            QFile file(folder + QLatin1Char('/') + (pattern.contains(QLatin1String("%1")) ? pattern.arg(extension) : pattern));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.setFileTime(
                old ? QDateTime::currentDateTimeUtc().addSecs(-3600) : justBefore, QFileDevice::FileModificationTime));
        };
        place(QStringLiteral(".260101-101010.%1.Ab12Cd"), true);
        place(QStringLiteral(".260101-101011.%1.xYz789"), true);
        place(QStringLiteral("260101-101012.%1"), true);
        place(QStringLiteral(".kept-by-someone"), true);
        place(QStringLiteral(".260101-101013.%1.new123"), false);
        f.pipeline->start();
        QTRY_VERIFY(f.logText().contains(
            QStringLiteral("removed .260101-101010.%1.Ab12Cd, left over from a write that did not finish").arg(extension)));
        QTRY_VERIFY(f.logText().contains(QStringLiteral("removed .260101-101011.%1.xYz789").arg(extension)));
        f.pipeline->stop();
        QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        left.sort();
        QCOMPARE(left, (QStringList{QStringLiteral(".260101-101013.%1.new123").arg(extension), QStringLiteral(".kept-by-someone"),
                           QStringLiteral("260101-101012.%1").arg(extension)}));
    }

    // The launch work runs once: a start after it (a settings save that enables a folder) leaves
    // the temporaries alone, as by then they may be this process's own.
    void theLaunchWorkRunsOnce()
    {
        PipelineFixture f(/*uploads*/ false);
        QVERIFY(f.inbox().ensureDirectories());
        const auto leave = [&](const QString& name) {
            return writeAt(
                f.inbox().audioFolder() + QLatin1Char('/') + name, "half", QDateTime::currentDateTimeUtc().addSecs(-3600));
        };
        const QString first = leave(QStringLiteral(".260101-101010.m4a.Ab12Cd"));
        f.pipeline->launch();
        QTRY_VERIFY(f.logText().contains(QStringLiteral("removed .260101-101010.m4a.Ab12Cd")));
        QVERIFY(!QFile::exists(first));

        const QString second = leave(QStringLiteral(".260101-101011.m4a.Ef34Gh"));
        f.pipeline->start();
        f.pipeline->stop();
        f.pipeline.reset();  // waits for a removal under way
        QVERIFY(QFile::exists(second));
    }

    void aRecordingsNoteIsNeverTakenOver()
    {
        PipelineFixture f(/*uploads*/ false);
        InboxFrontmatter recording = PipelineFixture::noteFor(kId, QStringLiteral("done"), QStringLiteral("key-r"));
        recording.sourceOrigin = QStringLiteral("harkwell_recorder");
        f.placeNote(recording, "memo");
        f.dropFile(QStringLiteral("memo.m4a"), "memo");

        QCoro::waitFor(f.pipeline->handle(f.capture(QStringLiteral("memo.m4a"), kId)));
        QCOMPARE(f.note(kId)->sourceOrigin, QStringLiteral("harkwell_recorder"));
        QCOMPARE(f.note(kId + QStringLiteral("_2"))->mirelonJobStatus, QStringLiteral("skipped"));
        QVERIFY(f.logText().contains(QStringLiteral("%1 is a recording's id; capturing memo.m4a as %1_2").arg(kId)));
    }

    // What a re-upload sends: the note's own profile (meeting or voice memo), with any argument given
    // replacing its part of it.
    void uploadExistingSendsTheProfileWithTheGivenArgumentsOverIt_data()
    {
        QTest::addColumn<QString>("classification");
        QTest::addColumn<QString>("microphone");
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("givenSource");
        QTest::addColumn<QStringList>("givenTags");
        QTest::addColumn<bool>("givenMetadata");
        QTest::addColumn<QString>("contentSource");
        QTest::addColumn<QString>("tags");
        QTest::addColumn<QString>("metadata");

        const QStringList none;
        const QString meetingTags = QStringLiteral("meeting,harkwell-mac");
        QTest::newRow("meeting without recorder fields")
            << "meeting_recording"
            << ""
            << ""
            << "" << none << false << "meeting" << meetingTags
            << R"({"channel_layout":"L=system-left,R=system-right","harkwell_id":"260304-080000","meeting_started_at":"2026-03-04T08:00:00Z","microphone":"off","recorder_source":"All audio"})";
        QTest::newRow("meeting with a microphone")
            << "meeting_recording"
            << "Desk Mic"
            << ""
            << "" << none << false << "meeting" << meetingTags
            << R"({"channel_layout":"L=microphone,R=system","harkwell_id":"260304-080000","meeting_started_at":"2026-03-04T08:00:00Z","microphone":"Desk Mic","recorder_source":"All audio"})";
        QTest::newRow("meeting with its own layout")
            << "meeting_recording"
            << "Desk Mic"
            << "L=a,R=b"
            << "" << none << false << "meeting" << meetingTags
            << R"({"channel_layout":"L=a,R=b","harkwell_id":"260304-080000","meeting_started_at":"2026-03-04T08:00:00Z","microphone":"Desk Mic","recorder_source":"All audio"})";
        QTest::newRow("content source given, tags from the profile") << "voice_memo"
                                                                     << ""
                                                                     << ""
                                                                     << "dictation" << none << false << "dictation"
                                                                     << "voice-memo,harkwell-mac"
                                                                     << R"({"harkwell_id":"260304-080000"})";
        QTest::newRow("everything given over a meeting")
            << "meeting_recording"
            << ""
            << ""
            << "call" << QStringList{QStringLiteral("x"), QStringLiteral("y")} << true << "call"
            << "x,y"
            << R"({"given":"yes"})";
    }

    void uploadExistingSendsTheProfileWithTheGivenArgumentsOverIt()
    {
        QFETCH(QString, classification);
        QFETCH(QString, microphone);
        QFETCH(QString, layout);
        QFETCH(QString, givenSource);
        QFETCH(QStringList, givenTags);
        QFETCH(bool, givenMetadata);
        QFETCH(QString, contentSource);
        QFETCH(QString, tags);
        QFETCH(QString, metadata);

        PipelineFixture f;
        const QString id = QStringLiteral("260304-080000");
        InboxFrontmatter note = PipelineFixture::noteFor(id, QStringLiteral("upload_failed"));
        note.classification = classification;
        if (!microphone.isEmpty())
            note.recorderMicrophone = microphone;
        if (!layout.isEmpty())
            note.recorderChannelLayout = layout;
        f.placeNote(note);

        const std::optional<QString> source = givenSource.isEmpty() ? std::nullopt : std::optional(givenSource);
        const std::optional<QStringList> tagList = givenTags.isEmpty() ? std::nullopt : std::optional(givenTags);
        const std::optional<QMap<QString, QString>> metadataMap
            = givenMetadata ? std::optional(QMap<QString, QString>{{QStringLiteral("given"), QStringLiteral("yes")}})
                            : std::nullopt;
        QCoro::Task<bool> upload = f.pipeline->uploadExisting(id, source, tagList, metadataMap);
        QVERIFY(QCoro::waitFor(upload));

        const RecordedRequest sent = f.service.requests("POST", QStringLiteral("sources")).first();
        QCOMPARE(QString::fromUtf8(sent.formPart(QStringLiteral("content_source"))->data), contentSource);
        QCOMPARE(QString::fromUtf8(sent.formPart(QStringLiteral("tags"))->data), tags);
        QCOMPARE(QString::fromUtf8(sent.formPart(QStringLiteral("content_source_metadata"))->data), metadata);
        QVERIFY(!sent.formPart(QStringLiteral("language")));
        QVERIFY(f.logText().contains(QStringLiteral("[harkwell] capture retry: %1 uploaded; cache_key=key-1").arg(id)));
        // No "sent" event for a re-upload; polling goes on by itself and holds the id until it ends.
        QVERIFY(f.pipeline->isClaimed(id));
        QTRY_COMPARE_WITH_TIMEOUT(f.eventNames(), QStringList{QStringLiteral("transcriptReady")}, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.pipeline->isClaimed(id), 10000);
    }

    void resume_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");

        QTest::newRow("upload_failed with a key") << "upload_failed"
                                                  << "key-stored"
                                                  << "upload";
        QTest::newRow("queued without a key") << "queued"
                                              << ""
                                              << "upload";
        QTest::newRow("processing without a key") << "processing"
                                                  << ""
                                                  << "upload";
        QTest::newRow("queued with a key") << "queued"
                                           << "key-stored"
                                           << "poll";
        QTest::newRow("poll_timeout with a key") << "poll_timeout"
                                                 << "key-stored"
                                                 << "poll";
        QTest::newRow("completed with a key") << "completed"
                                              << "key-stored"
                                              << "poll";
        QTest::newRow("done") << "done"
                              << "key-stored"
                              << "none";
        QTest::newRow("failed") << "failed"
                                << "key-stored"
                                << "none";
        QTest::newRow("skipped") << "skipped"
                                 << ""
                                 << "none";
        QTest::newRow("unknown") << "unknown"
                                 << "key-stored"
                                 << "none";
        QTest::newRow("no status") << ""
                                   << ""
                                   << "none";
    }

    void resume()
    {
        QFETCH(QString, status);
        QFETCH(QString, key);
        QFETCH(QString, expected);

        PipelineFixture f;
        FakeSource stored;
        stored.cacheKey = QStringLiteral("key-stored");
        stored.statusSequence = {QStringLiteral("completed")};
        f.service.addSource(stored);
        const QString id = QStringLiteral("260304-080000");
        f.placeNote(PipelineFixture::noteFor(
            id, status.isEmpty() ? std::nullopt : std::optional(status), key.isEmpty() ? std::nullopt : std::optional(key)));

        QCoro::waitFor(f.pipeline->resumeWork());
        if (expected == QLatin1String("none")) {
            QCoreApplication::processEvents();
            QVERIFY(f.service.requests().isEmpty());
            QVERIFY(!f.logText().contains(QStringLiteral("resuming")));
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(f.eventNames(), QStringList{QStringLiteral("transcriptReady")}, 20000);
        QVERIFY(f.logText().contains(QStringLiteral("capture pipeline: resuming 1 unfinished capture(s)")));
        if (expected == QLatin1String("upload")) {
            QCOMPARE(f.service.requests("POST", QStringLiteral("sources")).size(), 1);
            QVERIFY(f.logText().contains(QStringLiteral("%1 resumed (uploading again)").arg(id)));
            QCOMPARE(f.note(id)->externalId, QStringLiteral("key-1"));
        } else {
            QVERIFY(f.service.requests("POST", QStringLiteral("sources")).isEmpty());
            QVERIFY(f.logText().contains(QStringLiteral("%1 resumed (polling key-stored)").arg(id)));
            QCOMPARE(f.note(id)->externalId, QStringLiteral("key-stored"));
        }
        QCOMPARE(f.note(id)->mirelonJobStatus, QStringLiteral("done"));
        QTRY_VERIFY_WITH_TIMEOUT(!f.pipeline->isClaimed(id), 10000);
    }

    // The service took an upload but its answer, or the key it led to, never reached the note (a
    // kill, a dropped connection): before uploading again, the service's list of sources is searched
    // for a live source under the file name the upload carried, the one thing of the upload the
    // list shows.
    void anUploadTheServiceTookIsFoundBeforeUploadingAgain_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("listedName");
        QTest::addColumn<QString>("listedStatus");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<bool>("looked");
        QTest::addColumn<bool>("found");

        const QString name = kId + QStringLiteral(".m4a");
        QTest::newRow("queued, listed") << "queued" << name << "completed" << false << true << true;
        QTest::newRow("upload_failed, listed while processing")
            << "upload_failed" << name << "processing" << false << true << true;
        QTest::newRow("not listed") << "queued" << QString() << QString() << false << true << false;
        QTest::newRow("listed under another name")
            << "queued" << kId + QStringLiteral("_2.m4a") << "completed" << false << true << false;
        QTest::newRow("listed as failed") << "upload_failed" << name << "Failed" << false << true << false;
        QTest::newRow("listed as deleted") << "queued" << name << "completed" << true << true << false;
        QTest::newRow("never set out") << "skipped" << name << "completed" << false << false << false;
    }
    void anUploadTheServiceTookIsFoundBeforeUploadingAgain()
    {
        QFETCH(QString, status);
        QFETCH(QString, listedName);
        QFETCH(QString, listedStatus);
        QFETCH(bool, deleted);
        QFETCH(bool, looked);
        QFETCH(bool, found);

        PipelineFixture f;
        if (!listedName.isEmpty()) {
            FakeSource earlier;
            earlier.cacheKey = QStringLiteral("key-earlier");
            earlier.originalFilename = listedName;
            earlier.status = listedStatus;
            earlier.deleted = deleted;
            earlier.statusSequence = {QStringLiteral("completed")};
            f.service.addSource(earlier);
        }
        f.placeNote(PipelineFixture::noteFor(kId, status));

        QVERIFY(QCoro::waitFor(f.pipeline->uploadExisting(kId)));
        QTRY_COMPARE_WITH_TIMEOUT(f.eventNames(), QStringList{QStringLiteral("transcriptReady")}, 20000);
        QCOMPARE(f.service.requests("GET", QStringLiteral("sources")).size(), looked ? 1 : 0);
        QCOMPARE(f.service.requests("POST", QStringLiteral("sources")).size(), found ? 0 : 1);
        QCOMPARE(f.note(kId)->externalId, found ? QStringLiteral("key-earlier") : QStringLiteral("key-1"));
        QCOMPARE(f.note(kId)->mirelonJobStatus, QStringLiteral("done"));
        QCOMPARE(f.logText().contains(QStringLiteral("%1 is already in Mirelon as key-earlier").arg(kId)), found);
    }

    // The pipeline may go while a poll waits for the service: the poll ends there without touching
    // it, and its claim goes with it.
    void aPollOutlivingItsPipelineEndsWithoutTouchingIt()
    {
        PipelineFixture f;
        f.placeNote(PipelineFixture::noteFor(kId, QStringLiteral("queued"), QStringLiteral("key-stored")));
        FakeSource stored;
        stored.cacheKey = QStringLiteral("key-stored");
        f.service.addSource(stored);
        f.service.script("GET", QStringLiteral("sources/*/status"),
            {FakeReply{200, R"({"status":{"transcription":{"status":"processing"}}})", 300}});
        QCoro::waitFor(f.pipeline->resumeWork());
        QTRY_COMPARE_WITH_TIMEOUT(f.service.requests("GET", QStringLiteral("sources/*/status")).size(), 1, 10000);
        f.pipeline.reset();
        // The answer arrives and its job-status write lands; nothing of the pipeline is touched.
        QTest::qWait(600);
        ThreadPool::shared().waitForDone();
        QCoreApplication::processEvents();
        QCOMPARE(f.service.requests("GET", QStringLiteral("sources/*/status")).size(), 1);
        QCOMPARE(f.note(kId)->mirelonJobStatus, QStringLiteral("queued"));
    }

    // The pipeline may go while an upload's answer waits to be written into its note (a quit, with
    // every worker busy): the upload ends there without touching it.
    void anUploadOutlivingItsPipelineEndsWithoutTouchingIt()
    {
        PipelineFixture f;
        f.placeNote(PipelineFixture::noteFor(kId, QStringLiteral("upload_failed")));
        f.service.setInterference([](const RecordedRequest& request) {
            FakeInterference slow;
            if (request.method == "POST")
                slow.extraDelayMs = 1000;
            return slow;
        });
        QCoro::Task<bool> upload = f.pipeline->uploadExisting(kId);
        QTRY_COMPARE_WITH_TIMEOUT(f.service.requests("POST", QStringLiteral("sources")).size(), 1, 10000);
        {
            test::SharedPoolHold hold;
            QTest::qWait(2500);  // the answer has come, and its write waits for a thread
            f.pipeline.reset();
        }
        QVERIFY(ThreadPool::shared().waitForDone(30'000));
        QCoreApplication::processEvents();
        QTest::qWait(200);
    }

    // The pipeline may go (a quit) while a new capture's upload waits for the service to give its
    // key, or while a retry looks for its audio copy on a pool thread: each ends where it resumes,
    // touching nothing of the pipeline, and writes nothing into the note.
    void aCaptureOrRetryOutlivingItsPipelineEndsWhereItResumes_data()
    {
        QTest::addColumn<bool>("retry");
        QTest::newRow("a new capture's key on its way") << false;
        QTest::newRow("a retry looking for its audio") << true;
    }
    void aCaptureOrRetryOutlivingItsPipelineEndsWhereItResumes()
    {
        QFETCH(bool, retry);
        PipelineFixture f;
        std::optional<QCoro::Task<>> work;
        if (retry) {
            f.placeNote(PipelineFixture::noteFor(kId, QStringLiteral("upload_failed")));
            test::SharedPoolHold hold;
            work.emplace([](QCoro::Task<bool> upload) -> QCoro::Task<> { co_await upload; }(f.pipeline->uploadExisting(kId)));
            f.pipeline.reset();
        } else {
            f.service.setInterference([](const RecordedRequest& request) {
                FakeInterference slow;
                if (request.path.contains(QLatin1String("/tasks/")))
                    slow.extraDelayMs = 500;
                return slow;
            });
            f.dropFile(QStringLiteral("memo.m4a"), "memo");
            work.emplace(f.pipeline->handle(f.capture(QStringLiteral("memo.m4a"), kId)));
            QTRY_COMPARE_WITH_TIMEOUT(f.service.requests("GET", QStringLiteral("sources/tasks/*")).size(), 1, 10000);
            f.pipeline.reset();
        }
        QTRY_VERIFY_WITH_TIMEOUT(work->isReady(), 10000);
        QVERIFY(ThreadPool::shared().waitForDone(30'000));
        QCoreApplication::processEvents();
        QCOMPARE(f.note(kId)->mirelonJobStatus, retry ? QStringLiteral("upload_failed") : QStringLiteral("queued"));
        QCOMPARE(f.service.requests("POST", QStringLiteral("sources")).size(), retry ? 0 : 1);
    }

    // A file whose note already has its transcript, or whose id another task holds for it, is not
    // taken again: nothing is copied or sent, and it stays recorded as seen under that id.
    void handleSkipsWhatIsDoneOrAlreadyHeld_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("has its transcript") << "done"
                                            << "260304-090000 already has its transcript; skipping";
        QTest::newRow("the same file on its way") << "same file"
                                                  << "260304-090000 is already being handled; skipping";
        QTest::newRow("held by a resumed poll") << "resumed poll"
                                                << "260304-090000 is already being handled; skipping";
    }
    void handleSkipsWhatIsDoneOrAlreadyHeld()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, logLine);
        PipelineFixture f;
        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        const FolderWatcher::NewCapture capture = f.capture(QStringLiteral("memo.m4a"), kId);
        std::optional<QCoro::Task<>> holder;
        if (scenario == QLatin1String("done")) {
            f.placeNote(PipelineFixture::noteFor(kId, QStringLiteral("done"), QStringLiteral("key-done")), "memo");
        } else if (scenario == QLatin1String("same file")) {
            // The first task holds the id while its upload waits for an answer.
            f.service.setInterference([](const RecordedRequest& request) {
                FakeInterference late;
                if (request.method == "POST")
                    late.extraDelayMs = 3000;
                return late;
            });
            holder = f.pipeline->handle(capture);
            QTRY_COMPARE_WITH_TIMEOUT(f.service.requests("POST", QStringLiteral("sources")).size(), 1, 10000);
        } else {
            // A poll resumed from the note holds the id while its first status answer is on its way.
            f.placeNote(PipelineFixture::noteFor(kId, QStringLiteral("queued"), QStringLiteral("key-stored")), "memo");
            FakeSource stored;
            stored.cacheKey = QStringLiteral("key-stored");
            stored.statusSequence = {QStringLiteral("completed")};
            f.service.addSource(stored);
            f.service.setInterference([](const RecordedRequest& request) {
                FakeInterference late;
                if (request.path.endsWith(QLatin1String("/status")))
                    late.extraDelayMs = 3000;
                return late;
            });
            QCoro::waitFor(f.pipeline->resumeWork());
            QVERIFY(f.pipeline->isClaimed(kId));
        }

        QCoro::waitFor(f.pipeline->handle(capture));
        QVERIFY2(f.logText().contains(QStringLiteral("[harkwell] capture pipeline: ") + logLine), qPrintable(f.logText()));
        QVERIFY(!f.logText().contains(QStringLiteral("released in the seen ledger")));
        QCOMPARE(f.service.requests("POST", QStringLiteral("sources")).size(), scenario == QLatin1String("same file") ? 1 : 0);
        QCOMPARE(inboxNotes(f), QStringList{kId + QStringLiteral(".md")});
        QCOMPARE(f.ledger->snapshot()
                     .seenByFolder.value(QString::fromLatin1(PipelineFixture::kFolderId))
                     .value(QStringLiteral("memo.m4a"))
                     .canonicalId,
            kId);
        if (scenario == QLatin1String("done")) {
            QCOMPARE(f.note(kId)->mirelonJobStatus, QStringLiteral("done"));
            QCOMPARE(f.note(kId)->externalId, QStringLiteral("key-done"));
            QVERIFY(f.service.requests().isEmpty());
            return;
        }
        // The holder carries the capture to its transcript.
        if (holder)
            QCoro::waitFor(*holder);
        QTRY_COMPARE_WITH_TIMEOUT(f.note(kId)->mirelonJobStatus, QStringLiteral("done"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.pipeline->isClaimed(kId), 10000);
    }

    // Another file with the bytes of a capture still on its way (a copy, or the file renamed) is
    // that capture: "already being handled", settled under its id, never a second note or upload.
    void aFileWithTheBytesOfOneInFlightIsAlreadyBeingHandled_data()
    {
        QTest::addColumn<bool>("renamed");
        QTest::newRow("a copy") << false;
        QTest::newRow("renamed") << true;
    }
    void aFileWithTheBytesOfOneInFlightIsAlreadyBeingHandled()
    {
        QFETCH(bool, renamed);
        PipelineFixture f;
        f.service.setInterference([](const RecordedRequest& request) {
            FakeInterference late;
            if (request.method == "POST")
                late.extraDelayMs = 3000;
            return late;
        });
        const QByteArray audio("memo bytes");
        f.dropFile(QStringLiteral("a.m4a"), audio);
        QCoro::Task<> first = f.pipeline->handle(f.capture(QStringLiteral("a.m4a"), kId));
        QTRY_COMPARE_WITH_TIMEOUT(f.service.requests("POST", QStringLiteral("sources")).size(), 1, 10000);
        if (renamed)
            QVERIFY(QFile::rename(f.memos() + QStringLiteral("/a.m4a"), f.memos() + QStringLiteral("/b.m4a")));
        else
            f.dropFile(QStringLiteral("b.m4a"), audio);

        QCoro::waitFor(f.pipeline->handle(f.capture(QStringLiteral("b.m4a"), kId)));
        QVERIFY2(
            f.logText().contains(QStringLiteral("[harkwell] capture pipeline: %1 is already being handled; skipping").arg(kId)),
            qPrintable(f.logText()));
        QCOMPARE(inboxNotes(f), QStringList{kId + QStringLiteral(".md")});
        QCOMPARE(f.ledger->snapshot()
                     .seenByFolder.value(QString::fromLatin1(PipelineFixture::kFolderId))
                     .value(QStringLiteral("b.m4a"))
                     .canonicalId,
            kId);
        QCoro::waitFor(first);
        QTRY_COMPARE_WITH_TIMEOUT(f.note(kId)->mirelonJobStatus, QStringLiteral("done"), 20000);
        QCOMPARE(f.service.requests("POST", QStringLiteral("sources")).size(), 1);
    }

    // The same before the first capture's copy exists: the other file waits for that copy instead of
    // taking "_2", then is settled under the id; if the first capture lets go without a copy (its
    // file renamed away from under it), the other file takes the id itself.
    void aTwinOfACaptureNotYetCopiedWaitsForItsCopy_data()
    {
        QTest::addColumn<bool>("renamed");
        QTest::newRow("a copy; the first is copied") << false;
        QTest::newRow("renamed; the first lets go") << true;
    }
    void aTwinOfACaptureNotYetCopiedWaitsForItsCopy()
    {
        QFETCH(bool, renamed);
        PipelineFixture f;
        const QByteArray audio("memo bytes");
        const QString first = f.dropFile(QStringLiteral("a.m4a"), audio);
        CaptureClaims claims;
        const CaptureNotes notes({[&f] { return f.vault(); }, &f.stuckMounts, &f.processes, [](const CaptureEvent&) {}});
        CaptureAdmission admission({&notes, &claims, f.ledger.get(), &f.clock, &localFiles});
        // The first capture holds the id; its copy is not made yet.
        CaptureClaims::Claim held
            = claims.claim(kId, CaptureClaims::Source{QStringLiteral("memos/a.m4a"), first, localFiles.linkStat(first)});
        const QString second = f.memos() + QStringLiteral("/b.m4a");
        if (renamed)
            QVERIFY(QFile::rename(first, second));
        else
            f.dropFile(QStringLiteral("b.m4a"), audio);
        FolderWatcher::NewCapture twin = f.capture(QStringLiteral("b.m4a"), kId);
        twin.settled = localFiles.linkStat(second);

        QCoro::Task<CaptureClaims::Claim> admitting = admission.admit(twin);
        QTRY_VERIFY2_WITH_TIMEOUT(f.logText().contains(QStringLiteral("[harkwell] capture pipeline: %1 is already being "
                                                                      "handled; waiting for its audio copy")
                                                           .arg(kId)),
            qPrintable(f.logText()), 10000);
        QVERIFY(!admitting.isReady());
        if (renamed) {
            held.release();
        } else {
            QVERIFY(f.inbox().ensureDirectories().has_value());
            QFile copy(*f.inbox().audioCopyPath(kId));
            QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(audio) == audio.size());
            copy.close();
        }
        const CaptureClaims::Claim admitted = QCoro::waitFor(admitting);
        QVERIFY2(!f.logText().contains(QStringLiteral("capturing b.m4a as")), qPrintable(f.logText()));
        if (renamed) {
            QCOMPARE(admitted.id(), kId);
        } else {
            QVERIFY(!admitted);
            QCOMPARE(f.ledger->entry(QStringLiteral("b.m4a"), QString::fromLatin1(PipelineFixture::kFolderId))->canonicalId, kId);
        }
    }

    // An answer that can never be used (not JSON, past its cap) is asked for three times, then the
    // capture ends failed with the reason, not after six hours of asking.
    void answersThatCannotBeUsedEndTheCaptureAfterThreeTries_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("reason");
        QTest::newRow("status not JSON") << "sources/*/status" << QByteArray("not json")
                                         << "Mirelon response malformed: status: ";
        QTest::newRow("status past its cap") << "sources/*/status" << QByteArray(MirelonClient::kMaxJsonAnswerBytes + 1, ' ')
                                             << HttpExchange::answerTooLarge(MirelonClient::kMaxJsonAnswerBytes);
        QTest::newRow("transcript not JSON") << "sources/*" << QByteArray("not json") << "Mirelon response malformed: source: ";
        // Before any key is known: the upload was answered with a task, whose answers never decode.
        QTest::newRow("task not JSON") << "sources/tasks/*" << QByteArray("not json") << "Mirelon response malformed: task: ";
        QTest::newRow("task with a key of the wrong type")
            << "sources/tasks/*" << QByteArray(R"({"cache_key":5})") << "Mirelon response malformed: task: ";
    }
    void answersThatCannotBeUsedEndTheCaptureAfterThreeTries()
    {
        QFETCH(QString, route);
        QFETCH(QByteArray, answer);
        QFETCH(QString, reason);
        const bool task = route.startsWith(QLatin1String("sources/tasks/"));
        PipelineFixture f;
        f.service.setUploadsAnswerWithTask(task);
        f.service.script("GET", QStringLiteral("sources/*/status"), {{200, statusAnswer(QStringLiteral("done"))}}, true);
        f.service.script("GET", route, {{200, answer}}, true);
        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        QCoro::waitFor(f.pipeline->handle(f.capture(QStringLiteral("memo.m4a"), kId)));

        QCOMPARE(f.note(kId)->mirelonJobStatus, QStringLiteral("failed"));
        QCOMPARE(f.eventNames(), task ? QStringList{QStringLiteral("failed:failed")}
                                      : (QStringList{QStringLiteral("sent"), QStringLiteral("failed:failed")}));
        QCOMPARE(f.service.requests("GET", route).size(), 3);
        const QString said
            = QStringLiteral("[harkwell] capture pipeline: Mirelon's answer for %1 cannot be used (%2").arg(kId, reason);
        QVERIFY2(f.logText().contains(said), qPrintable(f.logText()));
        QVERIFY(f.logText().contains(QStringLiteral("giving up after 3 tries")));
    }

    // A page of the source list that cannot be used (not JSON, a value of the wrong type, a server
    // error) says nothing of whether the audio is there: it counts toward the three tries and never
    // leads to a second upload, which the user would pay for twice.
    static void unreadableListPages()
    {
        QTest::addColumn<FakeReply>("page");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not JSON") << FakeReply{200, "not json"} << "Mirelon response malformed: list: ";
        QTest::newRow("a key of the wrong type")
            << FakeReply{200, R"({"files":[{"cache_key":5,"original_filename":"x.m4a"}],"count":1,"has_more":false})"}
            << "Mirelon response malformed: list: files[0].cache_key";
        QTest::newRow("server error") << FakeReply{503, "down"} << "Mirelon request failed (503): down";
    }
    void aKeySearchThatCannotReadTheListUploadsNothingAgain_data() { unreadableListPages(); }
    void aKeySearchThatCannotReadTheListUploadsNothingAgain()
    {
        QFETCH(FakeReply, page);
        QFETCH(QString, reason);
        PipelineFixture f;
        f.service.setUploadsAnswerWithTask(false);
        // The key stops answering, so the list is searched for it.
        f.service.script("GET", QStringLiteral("sources/*/status"), {{404, R"({"detail":"not found"})"}}, true);
        f.service.script("GET", QStringLiteral("sources"), {page}, true);
        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        QCoro::waitFor(f.pipeline->handle(f.capture(QStringLiteral("memo.m4a"), kId)));

        QCOMPARE(f.service.requests("POST", QStringLiteral("sources")).size(), 1);
        QCOMPARE(f.service.requests("GET", QStringLiteral("sources")).size(), 3);
        QCOMPARE(f.note(kId)->mirelonJobStatus, QStringLiteral("failed"));
        QCOMPARE(f.eventNames(), (QStringList{QStringLiteral("sent"), QStringLiteral("failed:failed")}));
        QVERIFY2(f.logText().contains(QStringLiteral("Mirelon's answer for %1 cannot be used (%2").arg(kId, reason)),
            qPrintable(f.logText()));
        QVERIFY(f.logText().contains(QStringLiteral("giving up after 3 tries")));
        QVERIFY(!f.pipeline->isClaimed(kId));
    }

    // The same before uploading a capture whose earlier upload may have been taken: the capture is
    // kept as it was, not uploaded, and a later try that can read the list goes on from there.
    void aCaptureWhoseEarlierUploadCannotBeLookedForWaits_data() { unreadableListPages(); }
    void aCaptureWhoseEarlierUploadCannotBeLookedForWaits()
    {
        QFETCH(FakeReply, page);
        QFETCH(QString, reason);
        PipelineFixture f;
        f.placeNote(PipelineFixture::noteFor(kId, QStringLiteral("queued")));
        f.service.script("GET", QStringLiteral("sources"), {page}, true);

        QVERIFY(!QCoro::waitFor(f.pipeline->uploadExisting(kId)));
        QCOMPARE(f.service.requests("POST", QStringLiteral("sources")).size(), 0);
        QCOMPARE(f.service.requests("GET", QStringLiteral("sources")).size(), 3);
        QCOMPARE(f.note(kId)->mirelonJobStatus, QStringLiteral("queued"));
        QVERIFY(f.eventNames().isEmpty());
        QVERIFY(!f.pipeline->isClaimed(kId));
        const QString said = QStringLiteral("%1 not uploaded: Mirelon's list of sources could not be read (%2").arg(kId, reason);
        QVERIFY2(f.logText().contains(said), qPrintable(f.logText()));

        f.service.clearScripts();
        QVERIFY(QCoro::waitFor(f.pipeline->uploadExisting(kId)));
        QTRY_COMPARE_WITH_TIMEOUT(f.eventNames(), QStringList{QStringLiteral("transcriptReady")}, 20000);
        QCOMPARE(f.service.requests("POST", QStringLiteral("sources")).size(), 1);
    }

    // Two resume passes at once (a start and a pairing): the later one finds a capture the earlier
    // one carried to its end meanwhile and leaves it, instead of polling it and writing it again.
    void aResumeLeavesACaptureFinishedMeanwhile()
    {
        PipelineFixture f;
        const QString slow = QStringLiteral("260304-070000");  // listed first, its upload held
        const QString ready = QStringLiteral("260304-080000");
        f.placeNote(PipelineFixture::noteFor(slow, QStringLiteral("queued")));
        f.placeNote(PipelineFixture::noteFor(ready, QStringLiteral("queued"), QStringLiteral("key-stored")));
        FakeSource stored;
        stored.cacheKey = QStringLiteral("key-stored");
        stored.statusSequence = {QStringLiteral("completed")};
        f.service.addSource(stored);
        f.service.setInterference([](const RecordedRequest& request) {
            FakeInterference late;
            if (request.method == "POST")
                late.extraDelayMs = 2000;
            return late;
        });

        QCoro::Task<> one = f.pipeline->resumeWork();
        QCoro::Task<> other = f.pipeline->resumeWork();
        QCoro::waitFor(one);
        QCoro::waitFor(other);
        QTRY_VERIFY_WITH_TIMEOUT(!f.pipeline->isClaimed(slow) && !f.pipeline->isClaimed(ready), 20000);
        QCOMPARE(f.note(slow)->mirelonJobStatus, QStringLiteral("done"));
        QCOMPARE(f.note(ready)->mirelonJobStatus, QStringLiteral("done"));
        QCOMPARE(f.service.requests("GET", QStringLiteral("sources/key-stored")).size(), 1);
        int ready_written = 0;
        for (const CaptureEvent& event : f.events)
            ready_written += event.isTranscriptReady() && event.id == ready;
        QCOMPARE(ready_written, 1);
    }

    // The after-transcript command runs once for a capture, even when its transcript is written
    // again after a restart; a transcript without a word count is logged without one.
    void theAfterTranscriptCommandRunsOnceAcrossARestart()
    {
        PipelineFixture f;
        const QString hook = f.home.writeFile(QStringLiteral("hook.sh"), "printf '%s\\n' \"$HARKWELL_ID\" >> \"$PWD/ran.txt\"\n");
        f.settings->update([&](AppSettings& s) { s.afterTranscriptCommand = QStringLiteral("sh '%1'").arg(hook); });
        FakeSource stored;
        stored.cacheKey = QStringLiteral("key-stored");
        stored.statusSequence = {QStringLiteral("completed")};
        f.service.addSource(stored);
        f.service.script("GET", QStringLiteral("sources/key-stored"),
            {{200, R"({"success":true,"cache_key":"key-stored","result":{"text":"Words."}})"}}, true);
        const QString id = QStringLiteral("260304-080000");
        f.placeNote(PipelineFixture::noteFor(id, QStringLiteral("completed"), QStringLiteral("key-stored")));
        const QString ran = f.vault() + QStringLiteral("/ran.txt");

        QCoro::waitFor(f.pipeline->resumeWork());
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(readAll(ran)), id + QStringLiteral("\n"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.command->isRunning(id), 10000);
        QVERIFY(f.logText().contains(QStringLiteral("capture pipeline: transcript written for %1\n").arg(id)));
        QVERIFY(!f.logText().contains(QStringLiteral("words)")));

        // A status written late leaves the note to be taken up again at the next start.
        QVERIFY(f.inbox().updateMirelonJobStatus(id, QStringLiteral("completed")));
        f.restart();
        QCoro::waitFor(f.pipeline->resumeWork());
        QTRY_VERIFY_WITH_TIMEOUT(
            f.logText().contains(QStringLiteral("the after-transcript command was already run for %1; not run again").arg(id)),
            20000);
        QCOMPARE(f.note(id)->mirelonJobStatus, QStringLiteral("done"));
        QCOMPARE(QString::fromUtf8(readAll(ran)), id + QStringLiteral("\n"));
    }

    // A process that ended after a transcript's note was written and before its command started
    // leaves the command due: the next start runs it, once; a mark whose note never got its
    // transcript goes without a run.
    void anAfterTranscriptCommandCutShortByTheEndRunsAtTheNextStart()
    {
        PipelineFixture f(/*uploads*/ false);
        const QString hook = f.home.writeFile(QStringLiteral("hook.sh"), "printf '%s\\n' \"$HARKWELL_ID\" >> \"$PWD/ran.txt\"\n");
        f.settings->update([&](AppSettings& s) { s.afterTranscriptCommand = QStringLiteral("sh '%1'").arg(hook); });
        const QString ran = f.vault() + QStringLiteral("/ran.txt");
        // As the ended process left them: each note written, each command marked due.
        const auto leftDue = [&](const QString& id, const char* status) {
            InboxFrontmatter note = PipelineFixture::noteFor(id, QString::fromLatin1(status), QStringLiteral("key"));
            note.afterTranscriptAt = f.clock.now();
            f.placeNote(note);
            QVERIFY(AfterTranscriptCommand::markDue(id).has_value());
        };
        leftDue(QStringLiteral("260304-080000"), JobStatus::kDone);
        leftDue(QStringLiteral("260304-081500"), JobStatus::kQueued);

        f.pipeline->start();
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(readAll(ran)), QStringLiteral("260304-080000\n"), 20000);
        QTRY_VERIFY(!f.command->isRunning(QStringLiteral("260304-080000")));
        QTRY_VERIFY(QDir(Paths::afterTranscriptDueFolder()).isEmpty());
        f.pipeline->stop();

        // Started again, only what is due since runs.
        f.restart();
        leftDue(QStringLiteral("260304-090000"), JobStatus::kDone);
        f.pipeline->start();
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(readAll(ran)), QStringLiteral("260304-080000\n260304-090000\n"), 20000);
        QTRY_VERIFY(!f.command->isRunning(QStringLiteral("260304-090000")));
        f.pipeline->stop();
        QCOMPARE(QString::fromUtf8(readAll(ran)), QStringLiteral("260304-080000\n260304-090000\n"));
    }

    // The service handing one key to two captures is said in the log.
    void aKeyGivenToTwoCapturesIsSaid()
    {
        PipelineFixture f;
        f.service.setUploadsAnswerWithTask(false);
        const QByteArray same = R"({"status":"queued","cache_key":"key-same"})";
        f.service.script("POST", QStringLiteral("sources"), {{200, same}, {200, same}});
        FakeSource stored;
        stored.cacheKey = QStringLiteral("key-same");
        stored.statusSequence = {QStringLiteral("completed")};
        f.service.addSource(stored);
        f.placeNote(PipelineFixture::noteFor(QStringLiteral("260304-070000"), QStringLiteral("queued")), "one");
        f.placeNote(PipelineFixture::noteFor(QStringLiteral("260304-080000"), QStringLiteral("queued")), "two");
        QCoro::waitFor(f.pipeline->resumeWork());
        QTRY_VERIFY_WITH_TIMEOUT(
            !f.pipeline->isClaimed(QStringLiteral("260304-070000")) && !f.pipeline->isClaimed(QStringLiteral("260304-080000")),
            20000);
        QVERIFY2(f.logText().contains(QStringLiteral(
                     "capture pipeline: Mirelon gave cache_key key-same to 260304-080000, as it did to 260304-070000")),
            qPrintable(f.logText()));
    }

    // A note deleted while its capture is polled comes back with the transcript, from a fresh
    // record created at the time of that write.
    void aNoteDeletedWhilePollingIsWrittenAgain()
    {
        PipelineFixture f;
        f.service.script("GET", QStringLiteral("sources/*/status"),
            {{200, statusAnswer(QStringLiteral("processing"))}, {200, statusAnswer(QStringLiteral("done"))}}, true);
        QDateTime fetchedAt;
        QObject listening;
        connect(&f.service, &FakeMirelonService::requestArrived, &listening, [&](const RecordedRequest& request) {
            if (request.path.endsWith(QLatin1String("/status")))
                QFile::remove(*f.inbox().notePath(kId));
            else if (request.method == "GET" && request.path == QLatin1String("sources/key-1"))
                fetchedAt = f.clock.now();
        });
        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        const FolderWatcher::NewCapture capture = f.capture(QStringLiteral("memo.m4a"), kId);
        QCoro::waitFor(f.pipeline->handle(capture));

        QCOMPARE(f.eventNames(), (QStringList{QStringLiteral("sent"), QStringLiteral("transcriptReady")}));
        const std::optional<InboxFrontmatter> note = f.note(kId);
        QVERIFY(note);
        QCOMPARE(f.body(kId), QStringLiteral("Transcript text."));
        QCOMPARE(note->mirelonJobStatus, QStringLiteral("done"));
        QCOMPARE(note->externalId, QStringLiteral("key-1"));
        QVERIFY(fetchedAt.isValid() && fetchedAt > capture.timestamp);
        QCOMPARE(note->created.toSecsSinceEpoch(), fetchedAt.toSecsSinceEpoch());
        // What the fresh record holds, not what the stub held (a watched folder's capture).
        QCOMPARE(note->sourceOrigin, QStringLiteral("voice_memo"));
        QCOMPARE(note->classification, QStringLiteral("voice_memo"));
        QCOMPARE(note->audioPath, QStringLiteral("_inbox/.audio/") + kId + QStringLiteral(".m4a"));
    }

    // A note its user writes in while the transcript is on its way, saved as a notes app saves it
    // (properties added at the end of the frontmatter as block lists, a key of their own, a line in
    // the body; the file truncated and written in place) keeps all of it through the upload's key,
    // every status polled and the transcript, which comes under the user's words.
    void whatTheUserWritesWhileTheTranscriptIsOnItsWayStays()
    {
        PipelineFixture f;
        f.service.script("GET", QStringLiteral("sources/*/status"),
            {{200, statusAnswer(QStringLiteral("processing"))}, {200, statusAnswer(QStringLiteral("transcribing"))},
                {200, statusAnswer(QStringLiteral("done"))}},
            true);
        const QString note = *f.inbox().notePath(kId);
        const QByteArray properties = "tags:\n  - meeting\naliases:\n  - Plumber call\nproject: Boiler\n";
        const QByteArray words = "Call the plumber back about the boiler.\n";
        // At each request after the upload: the status the note says, and whether all of it is there.
        QStringList statusAtPoll;
        QList<bool> keptAtPoll;
        QObject listening;
        connect(&f.service, &FakeMirelonService::requestArrived, &listening, [&](const RecordedRequest& request) {
            QByteArray text = readAll(note);
            if (request.method == "POST") {
                text.insert(text.indexOf("\n---\n") + 1, properties);
                QFile file(note);
                QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                file.write(text + words);
            } else if (request.path.endsWith(QLatin1String("/status"))) {
                statusAtPoll << f.note(kId)->mirelonJobStatus.value_or(QString());
                keptAtPoll << (text.contains(properties + "---\n") && text.endsWith(words));
            }
        });
        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        QCoro::waitFor(f.pipeline->handle(f.capture(QStringLiteral("memo.m4a"), kId)));

        QCOMPARE(f.eventNames(), (QStringList{QStringLiteral("sent"), QStringLiteral("transcriptReady")}));
        QCOMPARE(
            statusAtPoll, (QStringList{QStringLiteral("queued"), QStringLiteral("processing"), QStringLiteral("transcribing")}));
        QCOMPARE(keptAtPoll, (QList<bool>{true, true, true}));
        const QByteArray text = readAll(note);
        QVERIFY2(text.contains(properties + "---\n"), text.constData());
        QCOMPARE(f.body(kId), QString::fromUtf8(words) + QStringLiteral("\nTranscript text."));
        QCOMPARE(f.note(kId)->mirelonJobStatus, QStringLiteral("done"));
        QCOMPARE(f.note(kId)->externalId, QStringLiteral("key-1"));
    }

    // A transcript that arrives while the vault's disk does not answer is not written there (a pool
    // thread held by the write would keep the process from ending): it is fetched again at the next
    // poll, and written once the vault answers.
    void aTranscriptWaitsForAVaultThatDoesNotAnswer()
    {
        PipelineFixture f;
        test::SlowMount mount(f.home.path() + QStringLiteral("/Dead"), 600, test::SlowMount::Hang::ListingAndLookups);
        QVERIFY2(mount.start(), qPrintable(mount.error()));
        f.service.script("GET", QStringLiteral("sources/*/status"),
            {{200, statusAnswer(QStringLiteral("processing"))}, {200, statusAnswer(QStringLiteral("done"))}}, true);
        int fetches = 0;
        QObject listening;
        connect(&f.service, &FakeMirelonService::requestArrived, &listening, [&](const RecordedRequest& request) {
            if (request.path.endsWith(QLatin1String("/status")))
                f.settings->update([](AppSettings& s) { s.vaultPath = QStringLiteral("~/Dead"); });
            else if (request.method == "GET" && request.path == QLatin1String("sources/key-1") && ++fetches == 2)
                f.settings->update([](AppSettings& s) { s.vaultPath = QStringLiteral("~/Vault"); });
        });
        f.dropFile(QStringLiteral("memo.m4a"), "memo");
        f.pipeline->handle(f.capture(QStringLiteral("memo.m4a"), kId));

        QTRY_COMPARE_WITH_TIMEOUT(
            f.eventNames(), (QStringList{QStringLiteral("sent"), QStringLiteral("transcriptReady")}), 30000);
        QCOMPARE(fetches, 2);
        QVERIFY(
            f.logText().contains(QStringLiteral("fetch transcript failed for %1: the vault's disk does not answer").arg(kId)));
        QCOMPARE(f.body(kId), QStringLiteral("Transcript text."));
        QCOMPARE(f.note(kId)->mirelonJobStatus, QStringLiteral("done"));
        QVERIFY2(ThreadPool::shared().waitForDone(5000), "a pool thread is held by the vault");
    }

    // Resuming needs uploads on and a paired computer. The wait covers the queued start, the read of
    // the token store and the listing of the inbox on workers, and the task taking them up: without
    // both, nothing has begun by then.
    void resumeNeedsUploadsOnAndAPairedComputer_data()
    {
        QTest::addColumn<bool>("uploads");
        QTest::addColumn<bool>("paired");
        QTest::newRow("not paired") << true << false;
        QTest::newRow("uploads off") << false << true;
        QTest::newRow("both") << true << true;
    }

    void resumeNeedsUploadsOnAndAPairedComputer()
    {
        QFETCH(bool, uploads);
        QFETCH(bool, paired);
        PipelineFixture f(uploads);
        f.isPaired(paired);
        const QString id = QStringLiteral("260304-080000");
        f.placeNote(PipelineFixture::noteFor(id, QStringLiteral("upload_failed")));
        f.pipeline->resumeUnfinished();
        QCoreApplication::processEvents();
        ThreadPool::shared().waitForDone();
        QCoreApplication::processEvents();
        const bool resumes = uploads && paired;
        const QString line = QStringLiteral("capture pipeline: resuming 1 unfinished capture(s)");
        if (resumes)
            QTRY_VERIFY_WITH_TIMEOUT(f.logText().contains(line), 10000);
        else
            QVERIFY(!f.logText().contains(line));
        if (!resumes) {
            QVERIFY(f.service.requests().isEmpty());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(f.eventNames(), QStringList{QStringLiteral("transcriptReady")}, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.pipeline->isClaimed(id), 10000);
    }
};

QTEST_GUILESS_MAIN(TestCapturePipeline)
#include "tst_capture_pipeline.moc"
