// A watched file that changes after it was taken, judged by what it holds beside the earlier
// capture's audio copy: nothing of the vault is lost to a second look at it.

#include "PipelineFixture.h"

#include "capture/FilenameNormaliser.h"
#include "foundation/InboxNoteEdit.h"
#include "foundation/InboxNoteFormat.h"
#include "pipeline/CapturePipeline.h"
#include "support/SlowMount.h"
#include "support/TestAudio.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <atomic>
#include <functional>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

using namespace harkwell;
using namespace harkwell::test;
using namespace std::chrono_literals;

namespace {

// Both clocks moved together, by hand: the ledger's times and the watcher's stay comparable, and
// what waits on the pipeline's clock waits for the test. Each call moves them 2 s.
std::function<void()> byHand(PipelineFixture& f)
{
    f.clock.setAutoAdvance(false);
    return [&f] {
        f.coordinatorClock.advance(2s);
        f.clock.advance(2s);
    };
}

void put(const QString& path, const QByteArray& bytes, const QDateTime& time)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// memo.wav on a share that answers at once (a read waits while a file is at `hold`, if given), gone
// on since its earlier take 260304-085900: that take's note and copy in the vault, the whole file on
// the share, and the capture the watcher hands over, held in the ledger as the watcher holds it.
void wentOnOnAShare(
    PipelineFixture& f, const QString& hold, std::unique_ptr<SlowMount>& mount, FolderWatcher::NewCapture& capture)
{
    const QString folderId = QString::fromLatin1(PipelineFixture::kFolderId);
    const QString backing = f.home.make(QStringLiteral("Backing"));
    const QString share = f.home.make(QStringLiteral("Share"));
    mount = SlowMount::answeringSlowly(share, backing, 0.0, hold);
    QVERIFY2(mount->start(), qPrintable(mount->error()));
    const QString earlierId = QStringLiteral("260304-085900");
    f.placeNote(PipelineFixture::noteFor(earlierId, QStringLiteral("skipped")), wav(2.0, 1));
    put(backing + QStringLiteral("/memo.wav"), wav(4.0, 1), QDateTime(QDate(2026, 3, 4), QTime(8, 59, 20), Qt::UTC));

    capture = FolderWatcher::NewCapture{
        QUrl::fromLocalFile(share + QStringLiteral("/memo.wav")), QStringLiteral("260304-085920"), f.clock.now(), folderId};
    capture.settled = f.files.linkStat(share + QStringLiteral("/memo.wav"));
    QVERIFY(capture.settled);
    capture.replaces = earlierId;
    f.ledger->markSeen(QStringLiteral("memo.wav"), earlierId, folderId, f.clock.now());
    f.ledger->hold(QStringLiteral("memo.wav"), folderId, {capture.settled->size, capture.settled->modified});
}

// Renames a file away the moment the copy `kept` is opened: harkwell compares the file with the
// earlier capture's copy (the file open first) before it copies the file, so the comparison sees it
// and the copy of the whole recording then fails at the open of its source.
class RenameAtComparison {
public:
    RenameAtComparison(const QString& kept, QString from, QString to)
        : m_kept(QFile::encodeName(QFileInfo(kept).fileName())), m_from(std::move(from)), m_to(std::move(to))
    {
        m_watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_watch >= 0)
            m_ok = ::inotify_add_watch(m_watch, QFile::encodeName(QFileInfo(kept).path()).constData(), IN_OPEN) >= 0;
        m_thread = std::thread([this] { run(); });
    }
    ~RenameAtComparison()
    {
        m_stop = true;
        m_thread.join();
        if (m_watch >= 0)
            ::close(m_watch);
    }
    bool ok() const { return m_ok; }
    bool done() const { return m_done; }

private:
    void run()
    {
        alignas(inotify_event) char buffer[4096];
        while (!m_stop && !m_done) {
            pollfd ready{m_watch, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t got = ::read(m_watch, buffer, sizeof buffer);
            for (ssize_t at = 0; got > 0 && at < got && !m_done;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->len > 0 && QByteArray(event->name) == m_kept)
                    m_done = ::rename(QFile::encodeName(m_from).constData(), QFile::encodeName(m_to).constData()) == 0;
            }
        }
    }
    QByteArray m_kept;
    QString m_from;
    QString m_to;
    int m_watch = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

}  // namespace

class ChangedCapturesTest : public QObject {
    Q_OBJECT

private slots:
    // A file changed after it was taken: the same bytes take nothing; the earlier capture's audio
    // going on in it (a WAV whose header the recorder keeps true) takes the earlier one's place once
    // the whole one is in the vault; anything else, longer or shorter, is a recording of its own, and
    // the earlier capture stays as it was. An earlier note the user wrote in, or one transcribed
    // already, is never removed: it names the whole one. A whole copy that fails leaves the earlier
    // capture as it was, and the file is taken once it is back.
    void aFileChangedAfterItWasTakenIsJudgedByWhatItHolds_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("earlier");  // what becomes of the earlier capture
        QTest::newRow("the same bytes, touched") << "touch"
                                                 << "alone";
        QTest::newRow("the recorder went on") << "continue"
                                              << "removed";
        QTest::newRow("another, longer recording under the name") << "longer"
                                                                  << "untouched";
        QTest::newRow("another, shorter recording under the name") << "shorter"
                                                                   << "untouched";
        QTest::newRow("the recorder went on, its note written in") << "continue, note written in"
                                                                   << "names the whole";
        QTest::newRow("the recorder went on, a known field changed in its note") << "continue, known fields changed"
                                                                                 << "names the whole";
        QTest::newRow("the recorder went on, a key and a comment in its note") << "continue, a key and a comment"
                                                                               << "names the whole";
        QTest::newRow("the recorder went on, bytes not UTF-8 in its note") << "continue, not UTF-8"
                                                                           << "names the whole";
        QTest::newRow("the recorder went on, its transcript done") << "continue, transcribed"
                                                                   << "names the whole";
        QTest::newRow("the recorder went on, a recording's note under its id") << "continue, a recording's id"
                                                                               << "untouched";
        QTest::newRow("the recorder went on, the whole copy failed") << "continue, copy fails"
                                                                     << "removed";
        QTest::newRow("the recorder went on, its note renamed in the inbox") << "continue, renamed"
                                                                             << "renamed, names the whole";
        QTest::newRow("the recorder went on, its note moved to another folder") << "continue, moved"
                                                                                << "moved, its audio kept";
    }
    void aFileChangedAfterItWasTakenIsJudgedByWhatItHolds()
    {
        QFETCH(QString, change);
        QFETCH(QString, earlier);
        const bool transcribed = change.endsWith(QLatin1String("transcribed"));
        PipelineFixture f(/*uploads*/ transcribed);
        const auto tick = byHand(f);
        const QString folderId = QString::fromLatin1(PipelineFixture::kFolderId);
        const QString name = QStringLiteral("memo.wav");
        const QString path = f.memos() + QLatin1Char('/') + name;
        // A WAV whose header the recorder keeps true to what it wrote: going on, it rewrites the lengths.
        const QByteArray first = wav(2.0, 1);
        const QDateTime started = f.coordinatorClock.now().addSecs(-60);
        put(path, first, started);
        if (transcribed)
            f.service.script("GET", QStringLiteral("sources/*/status"), {{200, statusAnswer(QStringLiteral("done"))}}, true);
        f.pipeline->start();
        QTRY_VERIFY_WITH_TIMEOUT((tick(), f.settled(name, folderId)), 30000);
        const QString earlierId = f.ledger->entry(name, folderId)->canonicalId;
        const QString earlierNote = *f.inbox().notePath(earlierId);
        const QString earlierCopy = *f.inbox().audioCopyPath(earlierId);
        if (transcribed)
            QTRY_COMPARE_WITH_TIMEOUT((tick(), f.note(earlierId)->mirelonJobStatus), QStringLiteral("done"), 30000);
        if (change.endsWith(QLatin1String("note written in"))) {
            QFile note(earlierNote);
            QVERIFY(note.open(QIODevice::Append));
            note.write("\nCall Dana back about the lease.\n");
        }
        // Saved as a notes app saves: the file truncated and written in place.
        if (change.endsWith(QLatin1String("known fields changed")))
            put(earlierNote,
                readAll(earlierNote)
                    .replace("status: pending", "status: reviewed")
                    .replace("target_skill: /transcript", "target_skill: /summary"),
                started);
        if (change.endsWith(QLatin1String("a key and a comment")))
            put(earlierNote, readAll(earlierNote).replace("\n---\n", "\nproject: Boiler\n# asked by Dana\n---\n"), started);
        if (change.endsWith(QLatin1String("not UTF-8")))
            put(earlierNote, readAll(earlierNote) + "caf\xe9 au lait\n", started);
        if (change.endsWith(QLatin1String("a recording's id"))) {
            // The recorder's own note came to hold the id since: never the file's to give way.
            InboxFrontmatter recording = *f.note(earlierId);
            recording.sourceOrigin = QStringLiteral("harkwell_recorder");
            QVERIFY(f.inbox().writeMarkdown(recording, QStringLiteral("A recorded call.")).has_value());
        }
        const QByteArray noteBefore = readAll(earlierNote);
        // Renamed or moved as a notes app does it: the same file under another name.
        QString userNote = earlierNote;
        if (change.endsWith(QLatin1String("renamed")))
            userNote = f.inbox().inboxFolder() + QStringLiteral("/Plumber call.md");
        if (change.endsWith(QLatin1String("moved")))
            userNote = f.home.make(QStringLiteral("Vault/Calls")) + QStringLiteral("/Plumber call.md");
        if (userNote != earlierNote)
            QVERIFY(QFile::rename(earlierNote, userNote));

        QByteArray now;
        if (change == QLatin1String("touch"))
            now = first;
        else if (change == QLatin1String("longer"))
            now = wav(4.0, 2);
        else if (change == QLatin1String("shorter"))
            now = wav(1.0, 3);
        else
            now = wav(4.0, 1);
        const QString aside = f.home.make(QStringLiteral("Aside")) + QLatin1Char('/') + name;
        std::optional<RenameAtComparison> failing;
        if (change.endsWith(QLatin1String("copy fails"))) {
            failing.emplace(earlierCopy, path, aside);
            QVERIFY(failing->ok());
        }
        const QDateTime later = started.addSecs(20);
        put(path, now, later);

        if (failing) {
            QTRY_VERIFY_WITH_TIMEOUT((tick(), failing->done()), 30000);
            QTRY_VERIFY_WITH_TIMEOUT((tick(), !f.ledger->isHeld(name, folderId)), 30000);
            // The whole one is not in: the earlier capture is as it was.
            QCOMPARE(inboxNotes(f), QStringList{earlierId + QStringLiteral(".md")});
            QCOMPARE(readAll(earlierCopy), first);
            QCOMPARE(readAll(earlierNote), noteBefore);
            QVERIFY(QFile::rename(aside, path));
        }
        if (change == QLatin1String("touch")) {
            QTRY_VERIFY_WITH_TIMEOUT(
                (tick(), f.ledger->entry(name, folderId)->modified.toMSecsSinceEpoch() == later.toMSecsSinceEpoch()), 30000);
            for (int poll = 0; poll < 20; ++poll)
                tick();
            QTest::qWait(200);
            f.pipeline->stop();
            QCOMPARE(inboxNotes(f), QStringList{earlierId + QStringLiteral(".md")});
            QCOMPARE(f.ledger->entry(name, folderId)->canonicalId, earlierId);
            QVERIFY(f.logText().contains(QStringLiteral("memo.wav holds the same audio as %1; nothing to take").arg(earlierId)));
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            (tick(), f.settled(name, folderId) && f.ledger->entry(name, folderId)->size == now.size()), 60000);
        const QString wholeId = f.ledger->entry(name, folderId)->canonicalId;
        QVERIFY(wholeId != earlierId);
        QCOMPARE(readAll(*f.inbox().audioCopyPath(wholeId)), now);
        // Settled only once the earlier one has given way: what became of it is there to see now.
        if (earlier == QLatin1String("removed"))
            QCOMPARE(inboxNotes(f), QStringList{wholeId + QStringLiteral(".md")});
        if (earlier == QLatin1String("names the whole"))
            QCOMPARE(f.note(earlierId).value_or(InboxFrontmatter()).partialOf, wholeId);
        for (int poll = 0; poll < 5; ++poll)
            tick();
        QTest::qWait(200);
        f.pipeline->stop();

        QVERIFY(!f.note(wholeId)->partialOf);
        if (earlier == QLatin1String("removed")) {
            QVERIFY(!QFile::exists(earlierCopy));
            return;
        }
        if (earlier == QLatin1String("moved, its audio kept")) {
            QCOMPARE(inboxNotes(f), QStringList{wholeId + QStringLiteral(".md")});
            QCOMPARE(readAll(userNote), noteBefore);
            QCOMPARE(readAll(earlierCopy), first);
            return;
        }
        if (earlier.startsWith(QLatin1String("renamed"))) {
            QCOMPARE(inboxNotes(f), (QStringList{wholeId + QStringLiteral(".md"), QStringLiteral("Plumber call.md")}));
            QCOMPARE(readAll(earlierCopy), first);
        }
        if (userNote == earlierNote)
            QCOMPARE(inboxNotes(f), (QStringList{earlierId + QStringLiteral(".md"), wholeId + QStringLiteral(".md")}));
        QCOMPARE(readAll(earlierCopy), first);
        if (earlier == QLatin1String("untouched")) {
            QCOMPARE(readAll(earlierNote), noteBefore);
            return;
        }
        // It stays, says it came from an unfinished file, and keeps every byte written in it.
        const QByteArray kept = readAll(userNote);
        const QByteArray notice = InboxWriter::partialNotice(wholeId).toUtf8();
        QVERIFY2(InboxNoteEdit::bodyOf(kept).startsWith(notice), kept.constData());
        QCOMPARE(QByteArray(kept)
                     .replace("  partial_of: " + wholeId.toUtf8() + '\n', "")
                     .replace(notice + "\n\n", "")
                     .replace(notice, ""),
            noteBefore);
        if (transcribed)
            QCOMPARE(f.note(earlierId)->mirelonJobStatus, QStringLiteral("done"));
    }

    // A recording that goes on twice within one second, its first part's upload called off while it
    // waited for its turn: each later take is sent, the last under the id the first part gave back.
    void aRecordingThatGoesOnTwiceInOneSecondIsSentWhole()
    {
        PipelineFixture f(/*uploads*/ true);
        const auto tick = byHand(f);
        const QString folderId = QString::fromLatin1(PipelineFixture::kFolderId);
        const QString name = QStringLiteral("memo.wav");
        const QString path = f.memos() + QLatin1Char('/') + name;
        const QDateTime started = f.coordinatorClock.now().addSecs(-60);
        f.service.script("GET", QStringLiteral("sources/*/status"), {{200, statusAnswer(QStringLiteral("processing"))}}, true);
        QCoro::waitFor(f.uploads.acquire());  // another upload on the wire
        put(path, wav(1.0, 1), started);
        f.pipeline->start();
        QTRY_VERIFY_WITH_TIMEOUT((tick(), f.settled(name, folderId)), 30000);
        const QString first = f.ledger->entry(name, folderId)->canonicalId;
        QTRY_COMPARE_WITH_TIMEOUT(f.uploads.waiting(), 1, 10000);

        put(path, wav(2.0, 1), started.addMSecs(300));
        QTRY_VERIFY_WITH_TIMEOUT((tick(), f.logText().contains(first
                                                               + QStringLiteral(", made from memo.wav while it was "
                                                                                "unfinished, is still being handled"))),
            30000);
        f.uploads.release();
        QTRY_COMPARE_WITH_TIMEOUT((tick(), inboxNotes(f)), QStringList{first + QStringLiteral("_2.md")}, 30000);

        // The second take went out already: it stays, naming the third.
        put(path, wav(3.0, 1), started.addMSecs(600));
        QTRY_VERIFY_WITH_TIMEOUT(
            (tick(), f.settled(name, folderId) && f.ledger->entry(name, folderId)->size == wav(3.0, 1).size()), 30000);
        QCOMPARE(f.ledger->entry(name, folderId)->canonicalId, first);
        QCOMPARE(f.note(first + QStringLiteral("_2"))->partialOf, first);
        QCOMPARE(inboxNotes(f), (QStringList{first + QStringLiteral(".md"), first + QStringLiteral("_2.md")}));
        // Its upload goes out right after: an id called off once is not called off for good.
        QTRY_VERIFY_WITH_TIMEOUT((tick(), f.note(first).value_or(InboxFrontmatter()).externalId.has_value()), 10000);
        f.pipeline->stop();
        QStringList posted;
        for (const RecordedRequest& request : f.service.requests("POST", QStringLiteral("sources")))
            posted << QString::number(request.formPart(QStringLiteral("file"))->data.size());
        QCOMPARE(posted, (QStringList{QString::number(wav(2.0, 1).size()), QString::number(wav(3.0, 1).size())}));
    }

    // What a quit leaves once the whole take of a recording that went on is in the vault and before
    // the earlier take gave way: both notes, and the ledger naming the earlier take. The next start
    // takes the file again, finds the whole one's copy and note under its id, and the earlier take
    // gives way then: one note of the recording, none beside it that says nothing of it.
    void aQuitBeforeTheEarlierTakeGaveWayLeavesNoStrayTake()
    {
        PipelineFixture f(/*uploads*/ false);
        const QString folderId = QString::fromLatin1(PipelineFixture::kFolderId);
        const QString name = QStringLiteral("memo.wav");
        const QDateTime started(QDate(2026, 3, 4), QTime(8, 59), Qt::UTC);
        const QString earlier = FilenameNormaliser::canonicalId(started);
        const QString whole = FilenameNormaliser::canonicalId(started.addSecs(20));
        f.placeNote(PipelineFixture::noteFor(earlier, QStringLiteral("skipped")), wav(1.0, 1));
        f.placeNote(PipelineFixture::noteFor(whole, QStringLiteral("skipped")), wav(2.0, 1));
        f.ledger->hold(name, folderId, {wav(1.0, 1).size(), started});
        f.ledger->markSeen(name, earlier, folderId, f.clock.now());
        put(f.memos() + QLatin1Char('/') + name, wav(2.0, 1), started.addSecs(20));

        f.pipeline->start();
        QTRY_VERIFY_WITH_TIMEOUT(
            (f.coordinatorClock.advance(2s), f.ledger->entry(name, folderId)->canonicalId == whole && f.settled(name, folderId)),
            30000);
        QCOMPARE(inboxNotes(f), QStringList{whole + QStringLiteral(".md")});
        QCOMPARE(readAll(*f.inbox().audioCopyPath(whole)), wav(2.0, 1));
        QVERIFY(!QFile::exists(*f.inbox().audioCopyPath(earlier)));
        f.pipeline->stop();
    }

    // A kill between the earlier take's two removals leaves its audio copy with no note, marked as
    // going before the note went: the next look at the file removes it. (A copy whose note the user
    // moved out of the inbox bears no mark, and stays.)
    void aCopyLeftByARemovalCutShortGoesAtTheNextLook()
    {
        PipelineFixture f(/*uploads*/ false);
        const QString folderId = QString::fromLatin1(PipelineFixture::kFolderId);
        const QString name = QStringLiteral("memo.wav");
        const QDateTime started(QDate(2026, 3, 4), QTime(8, 59), Qt::UTC);
        const QString earlier = FilenameNormaliser::canonicalId(started);
        f.placeNote(PipelineFixture::noteFor(earlier, QStringLiteral("skipped")), wav(1.0, 1));
        QVERIFY(f.inbox().markAudioCopyGoing(earlier));
        QVERIFY(QFile::remove(*f.inbox().notePath(earlier)));
        f.ledger->hold(name, folderId, {wav(1.0, 1).size(), started});
        f.ledger->markSeen(name, earlier, folderId, f.clock.now());
        put(f.memos() + QLatin1Char('/') + name, wav(2.0, 1), started.addSecs(20));

        f.pipeline->start();
        QTRY_VERIFY_WITH_TIMEOUT((f.coordinatorClock.advance(2s),
                                     f.settled(name, folderId) && f.ledger->entry(name, folderId)->size == wav(2.0, 1).size()),
            30000);
        f.pipeline->stop();
        const QString whole = f.ledger->entry(name, folderId)->canonicalId;
        QCOMPARE(inboxNotes(f), QStringList{whole + QStringLiteral(".md")});
        QVERIFY(!QFile::exists(*f.inbox().audioCopyPath(earlier)));
        QCOMPARE(readAll(*f.inbox().audioCopyPath(whole)), wav(2.0, 1));
    }

    // A changed file whose bytes get no answer while they are compared (its share holds every read)
    // is given back to the watcher, to be looked at again once the share answers: never held for
    // the rest of the run.
    void aChangedFileThatCannotBeComparedIsTakenAgainLater()
    {
        // The real deadline: under load a file helper alone can take longer than a short one to start.
        PipelineFixture f(/*uploads*/ false);
        const QString folderId = QString::fromLatin1(PipelineFixture::kFolderId);
        const QString hold = f.home.path() + QStringLiteral("/hold");
        const QString earlierId = QStringLiteral("260304-085900");
        std::unique_ptr<SlowMount> mount;
        FolderWatcher::NewCapture capture;
        wentOnOnAShare(f, hold, mount, capture);
        if (QTest::currentTestFailed())
            return;
        {
            QFile held(hold);
            QVERIFY(held.open(QIODevice::WriteOnly));
        }
        QCoro::waitFor(f.pipeline->handle(capture));
        QVERIFY(!f.ledger->isHeld(QStringLiteral("memo.wav"), folderId));
        QVERIFY2(
            f.logText().contains(QStringLiteral("memo.wav released in the seen ledger (its folder's disk stopped answering)")),
            qPrintable(f.logText()));
        QCOMPARE(f.ledger->entry(QStringLiteral("memo.wav"), folderId)->canonicalId, earlierId);
        QCOMPARE(inboxNotes(f), QStringList{earlierId + QStringLiteral(".md")});

        QVERIFY(QFile::remove(hold));
        f.ledger->hold(QStringLiteral("memo.wav"), folderId, {capture.settled->size, capture.settled->modified});
        QCoro::waitFor(f.pipeline->handle(capture));
        QVERIFY2(f.ledger->entry(QStringLiteral("memo.wav"), folderId)->canonicalId == QStringLiteral("260304-085920"),
            qPrintable(f.logText()));
        QCOMPARE(inboxNotes(f), QStringList{QStringLiteral("260304-085920.md")});
    }

    // A loaded machine may take longer than the disk's deadline to start the process that reads a
    // share: the disk answered all along, and the whole recording is taken at once.
    void aReaderSlowToStartIsNoSilenceOfTheDisk()
    {
        PipelineFixture f(/*uploads*/ false);
        f.readThrough(programSlowStartingFileHelper());
        const QString folderId = QString::fromLatin1(PipelineFixture::kFolderId);
        std::unique_ptr<SlowMount> mount;
        FolderWatcher::NewCapture capture;
        wentOnOnAShare(f, QString(), mount, capture);
        if (QTest::currentTestFailed())
            return;
        QCoro::waitFor(f.pipeline->handle(capture));
        QVERIFY2(f.ledger->entry(QStringLiteral("memo.wav"), folderId)->canonicalId == QStringLiteral("260304-085920"),
            qPrintable(f.logText()));
        QCOMPARE(inboxNotes(f), QStringList{QStringLiteral("260304-085920.md")});
        QCOMPARE(readAll(f.inbox().audioCopyPath(QStringLiteral("260304-085920")).value_or(QString())), wav(4.0, 1));
    }
};

QTEST_GUILESS_MAIN(ChangedCapturesTest)
#include "tst_changed_captures.moc"
