// Retrying pending captures: the watermark, which inbox notes are listed, and a run's progress,
// pauses and cancellation.

#include "PipelineFixture.h"

#include "foundation/VaultMounts.h"
#include "pipeline/CaptureRetry.h"
#include "pipeline/EarlierVaults.h"
#include "platform/defaults/Defaults.h"
#include "platform/threads/ThreadPool.h"
#include "support/SlowMount.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <qcoro/qcorotask.h>

using namespace harkwell;
using namespace harkwell::test;
using namespace std::chrono_literals;

namespace {

using Progress = CaptureRetry::Progress;

// Turns each Progress into the short line the tests compare against. Working shows done/total,
// then the current id, or nothing if none is set. Finished shows succeeded/skipped/failed in that
// order, so "finished 2/1/0" means two uploaded, one skipped and none failed.
QString describe(const Progress& p)
{
    switch (p.kind) {
    case Progress::Kind::Gathering:
        return QStringLiteral("scanning");
    case Progress::Kind::Working:
        return QStringLiteral("uploading %1/%2 %3").arg(p.done).arg(p.total).arg(p.current.value_or(QString()));
    case Progress::Kind::Finished:
        return QStringLiteral("finished %1/%2/%3").arg(p.succeeded).arg(p.skipped).arg(p.failed);
    case Progress::Kind::Failed:
        return QStringLiteral("failed");
    }
    // Reached only for a kind outside the four cases above; the empty string then makes any
    // comparison of reports fail.
    return {};
}

// What a retry would upload now; a vault that does not answer lists nothing and says so.
QStringList pendingOf(CaptureRetry& retry)
{
    // The listing is awaited synchronously. An empty result stands for a vault that did not
    // answer, and the marker text makes that show up in a QCOMPARE diff instead of passing as an
    // empty "nothing pending" list.
    auto listing = retry.pendingIds();
    return QCoro::waitFor(listing).value_or(QStringList{QStringLiteral("(the vault's disk did not answer)")});
}

// Lists the same inbox with the pipeline's resumable predicate instead of the retry one, so a test
// can contrast what a retry would send with what the pipeline itself would resume. It falls back
// to the same marker when the disk does not answer.
QStringList resumableIn(PipelineFixture& f)
{
    return VaultDisk(f.stuckMounts, f.processes)
        .reach(f.vault(),
            [&](const VaultDisk::Inbox& inbox) { return CaptureRetry::ids(inbox, &CapturePipeline::isResumable, f.clock); })
        .value_or(QStringList{QStringLiteral("(the vault's disk did not answer)")});
}

}  // namespace

class TestCaptureRetry : public QObject {
    Q_OBJECT

private slots:
    // The key is removed first so the read below is the very first one. It must store the clock's
    // current time, and after an hour's advance the stored value, not the new now, must come back.
    // The expected log line depends on where the fixture clock starts.
    void theWatermarkIsFixedAtItsFirstRead()
    {
        PipelineFixture f;
        Defaults::standard().remove(QString::fromLatin1(CaptureRetry::kWatermarkKey));
        const QDateTime first = CaptureRetry::retryWatermark(f.clock);
        QCOMPARE(first, f.clock.now());
        f.clock.advance(1h);
        QCOMPARE(CaptureRetry::retryWatermark(f.clock), first);
        QVERIFY(f.logText().contains(QStringLiteral("[harkwell] capture retry: watermark set to 2026-03-04T09:00:00Z")));
    }

    // A damaged defaults file, or the copy of one an earlier start kept aside, never moves the
    // watermark to now: its date comes from the damaged text, or else no capture is too old.
    void aDamagedDefaultsFileNeverMovesTheWatermark_data()
    {
        // Each row damages one file and expects the watermark the read settles on, the one log
        // line it writes, and which ids are pending afterwards.
        QTest::addColumn<QByteArray>("damaged");
        QTest::addColumn<bool>("keptBefore");
        QTest::addColumn<QDateTime>("watermark");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("pending");

        // The text is valid up to the watermark entry and is then cut off mid-key, so the file
        // cannot be parsed but the watermark's date is still readable in it.
        const QByteArray truncated("{\"harkwell.loginItem.enabledOnce\": true,\n"
                                   "  \"harkwell.captureRetry.watermark\": \"2026-02-01T10:00:00.250Z\",\n"
                                   "  \"NSWindow Fra");
        const QDateTime february(QDate(2026, 2, 1), QTime(10, 0, 0, 250), Qt::UTC);
        // A watermark at the epoch lets captures of any age through, which is why the rows with no
        // recoverable date expect both notes pending.
        const QDateTime earliest = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
        // The logged date has whole seconds while the expected watermark keeps its 250 ms, so the
        // log drops milliseconds and the stored value does not.
        const QString taken = QStringLiteral("watermark 2026-02-01T10:00:00Z taken from it");
        const QString anyAge = QStringLiteral("it holds no watermark, so captures of any age are retried");
        const QStringList sinceFebruary{QStringLiteral("b-february")};
        const QStringList all{QStringLiteral("a-january"), QStringLiteral("b-february")};

        QTest::newRow("truncated") << truncated << false << february << taken << sinceFebruary;
        QTest::newRow("kept aside by an earlier start") << truncated << true << february << taken << sinceFebruary;
        QTest::newRow("empty") << QByteArray() << false << earliest << anyAge << all;
        QTest::newRow("not an object") << QByteArray("[1, 2]") << false << earliest << anyAge << all;
        QTest::newRow("watermark not a date")
            << QByteArray("{\"harkwell.captureRetry.watermark\": \"soon\"") << false << earliest << anyAge << all;
    }
    void aDamagedDefaultsFileNeverMovesTheWatermark()
    {
        QFETCH(QByteArray, damaged);
        QFETCH(bool, keptBefore);
        QFETCH(QDateTime, watermark);
        QFETCH(QString, line);
        QFETCH(QStringList, pending);

        PipelineFixture f;
        Defaults defaults = Defaults::standard();
        // keptBefore picks which file gets the damage. The live file's key is removed first, so
        // that file offers no watermark of its own and the date can only come from the kept-aside
        // copy.
        const QString damagedPath = keptBefore ? defaults.keptAsidePath() : defaults.filePath();
        if (keptBefore)
            defaults.remove(QString::fromLatin1(CaptureRetry::kWatermarkKey));
        QFile file(damagedPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(damaged);
        file.close();
        // Sets a note's creation to noon UTC on the given day. One note falls before the
        // recoverable watermark and one after it, so rows with a recovered date list only the
        // later note, while the epoch rows list both.
        auto created = [](InboxFrontmatter note, QDate day) {
            note.created = QDateTime(day, QTime(12, 0), Qt::UTC);
            return note;
        };
        f.placeNote(
            created(PipelineFixture::noteFor(QStringLiteral("a-january"), QStringLiteral("upload_failed")), QDate(2026, 1, 20)));
        f.placeNote(
            created(PipelineFixture::noteFor(QStringLiteral("b-february"), QStringLiteral("upload_failed")), QDate(2026, 2, 20)));

        // Two reads an hour apart show the damage never leads to now: the first read settles the
        // value and the second returns it unchanged.
        QCOMPARE(CaptureRetry::retryWatermark(f.clock), watermark);
        f.clock.advance(1h);
        QCOMPARE(CaptureRetry::retryWatermark(f.clock), watermark);
        CaptureRetry retry(*f.pipeline, *f.settings, f.clock);
        QCOMPARE(pendingOf(retry), pending);

        // The damaged text stays for a person to read, the file holds the watermark again, and the
        // log says it once.
        QFile kept(defaults.keptAsidePath());
        // After reading, the damaged bytes must sit at the kept-aside path byte for byte, while
        // the live file opens again and holds the watermark as a date.
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), damaged);
        QVERIFY(!defaults.cannotBeOpened());
        QCOMPARE(defaults.dateValue(QString::fromLatin1(CaptureRetry::kWatermarkKey)), watermark);
        // Only one "capture retry: " line appears across both watermark reads and the listing, so
        // only the settling read logs.
        QCOMPARE(f.logText().count(QStringLiteral("capture retry: ")), 1);
        QVERIFY2(f.logText().contains(line), qPrintable(f.logText()));
    }

    // Notes keep whole seconds, the watermark milliseconds: a capture of the watermark's own second
    // is listed and sent once, one of the second before is left alone.
    void theWatermarksOwnSecondCounts_data()
    {
        QTest::addColumn<QTime>("created");
        QTest::addColumn<bool>("listed");
        // The watermark below is 400 ms past a whole second. A note stamped at that whole second
        // is earlier by 400 ms yet must be listed, while one stamped a full second earlier must
        // not.
        QTest::newRow("second before") << QTime(8, 59, 59) << false;
        QTest::newRow("same second") << QTime(9, 0, 0) << true;
        QTest::newRow("second after") << QTime(9, 0, 1) << true;
    }
    void theWatermarksOwnSecondCounts()
    {
        QFETCH(QTime, created);
        QFETCH(bool, listed);

        PipelineFixture f;
        // Notes carry only whole seconds, so none can equal this watermark exactly; the rows
        // expect the comparison to be made per second.
        Defaults::standard().setDate(
            QString::fromLatin1(CaptureRetry::kWatermarkKey), QDateTime(QDate(2026, 3, 4), QTime(9, 0, 0, 400), Qt::UTC));
        InboxFrontmatter note = PipelineFixture::noteFor(QStringLiteral("260304-090000"), QStringLiteral("upload_failed"));
        note.created = QDateTime(QDate(2026, 3, 4), created, Qt::UTC);
        f.placeNote(note);

        CaptureRetry retry(*f.pipeline, *f.settings, f.clock);
        QCOMPARE(pendingOf(retry).size(), listed ? 1 : 0);
        // The resume listing applies the same cutoff, so both predicates treat the watermark's own
        // second alike.
        QCOMPARE(resumableIn(f).size(), listed ? 1 : 0);
        // The first run uploads the note if it is listed, after which nothing is pending. A second
        // run adds no POST, so a listed note is sent once only.
        QCoro::waitFor(retry.run([](const Progress&) {}));
        QCOMPARE(f.service.requests("POST", QStringLiteral("sources")).size(), listed ? 1 : 0);
        QVERIFY(pendingOf(retry).isEmpty());
        QCoro::waitFor(retry.run([](const Progress&) {}));
        QCOMPARE(f.service.requests("POST", QStringLiteral("sources")).size(), listed ? 1 : 0);
        // Only an uploaded note leads to a transcript; this polls up to 20 s for the pipeline's
        // event.
        if (listed)
            QTRY_VERIFY_WITH_TIMEOUT(f.eventNames().contains(QStringLiteral("transcriptReady")), 20000);
    }

    void listsRetryableNotesWithAudioSinceTheWatermark()
    {
        PipelineFixture f;
        Defaults::standard().setDate(
            QString::fromLatin1(CaptureRetry::kWatermarkKey), QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC));
        // Moves a note to a month before the watermark set above.
        auto old = [](InboxFrontmatter note) {
            note.created = QDateTime(QDate(2026, 2, 1), QTime(0, 0), Qt::UTC);
            return note;
        };
        f.placeNote(PipelineFixture::noteFor(QStringLiteral("a-no-status"), std::nullopt));
        f.placeNote(PipelineFixture::noteFor(QStringLiteral("b-queued-no-key"), QStringLiteral("queued"), QString()));
        f.placeNote(PipelineFixture::noteFor(QStringLiteral("c-queued-key"), QStringLiteral("queued"), QStringLiteral("k")));
        f.placeNote(PipelineFixture::noteFor(QStringLiteral("d-paywalled"), QStringLiteral("paywalled"), QStringLiteral("k")));
        f.placeNote(PipelineFixture::noteFor(QStringLiteral("e-done"), QStringLiteral("done"), QStringLiteral("k")));
        // This note is old and failed, so it is left out as too old.
        f.placeNote(old(PipelineFixture::noteFor(QStringLiteral("f-old"), QStringLiteral("failed"))));
        InboxFrontmatter recording = old(PipelineFixture::noteFor(QStringLiteral("g-old-recording"), QStringLiteral("failed")));
        // The recorder origin is the only difference from the old note above, and this note is
        // expected in the retry listing despite its age.
        recording.sourceOrigin = QStringLiteral("harkwell_recorder");
        f.placeNote(recording);
        f.placeNote(PipelineFixture::noteFor(QStringLiteral("h-no-audio"), QStringLiteral("skipped")));
        // Removing the audio copy leaves this note with nothing to upload, so it is not listed
        // although it was skipped.
        QFile::remove(*f.inbox().audioCopyPath(QStringLiteral("h-no-audio")));

        CaptureRetry retry(*f.pipeline, *f.settings, f.clock);
        // A note with no status, one queued without a key, a paywalled one and the old recording
        // are expected. A queued note with a key, a done note, the old failed note and the note
        // without audio are left out.
        QCOMPARE(pendingOf(retry), (QStringList{QStringLiteral("a-no-status"), QStringLiteral("b-queued-no-key"),
                                       QStringLiteral("d-paywalled"), QStringLiteral("g-old-recording")}));
        // Only queued notes are resumable, with or without a key. So c is resumable but not
        // retried, and b is both.
        QCOMPARE(resumableIn(f), (QStringList{QStringLiteral("b-queued-no-key"), QStringLiteral("c-queued-key")}));
    }

    // "Upload pending captures" with the vault on a mount that does not answer: the run says why
    // it uploads nothing and ends, and neither the window's thread nor a pool thread is held by the
    // listing or by a note's read.
    void aRetryOverAVaultThatDoesNotAnswerHoldsNothing()
    {
        PipelineFixture f;
        // The vault is placed inside a mount whose listings and lookups hang, so any synchronous
        // read of it would block.
        test::SlowMount mount(f.home.path() + QStringLiteral("/Dead"), 600, test::SlowMount::Hang::ListingAndLookups);
        QVERIFY2(mount.start(), qPrintable(mount.error()));
        f.settings->update([](AppSettings& s) { s.vaultPath = QStringLiteral("~/Dead"); });
        CaptureRetry retry(*f.pipeline, *f.settings, f.clock);
        QStringList reports;
        // The task is kept rather than awaited, so the checks below run while it is still in
        // flight.
        QCoro::Task<> running = retry.run([&](const Progress& progress) { reports.append(describe(progress)); });
        // Started, the run waits on a worker: had it listed the inbox here, it would be over by now.
        QVERIFY(retry.isRunning());
        // An unreachable vault reports scanning and then Finished with zero counts, never Working
        // or Failed.
        QTRY_COMPARE_WITH_TIMEOUT(reports, (QStringList{QStringLiteral("scanning"), QStringLiteral("finished 0/0/0")}), 20000);
        QVERIFY(f.logText().contains(QStringLiteral("capture retry: nothing uploaded: the vault's disk does not answer")));
        // waitForDone fails if any pool task is still busy after 5 s, which would mean a worker is
        // stuck on the hung mount.
        QVERIFY2(ThreadPool::shared().waitForDone(5000), "a pool thread is held by the vault");
    }

    void runsOneUploadAfterAnotherWithPauses()
    {
        PipelineFixture f;
        for (const char* id : {"260304-080001", "260304-080002", "260304-080003"})
            f.placeNote(PipelineFixture::noteFor(QString::fromLatin1(id), QStringLiteral("upload_failed")));
        // A separate clock for the retry means its pauses between uploads only end when the test
        // advances that clock.
        FakeClock pauses;
        CaptureRetry retry(*f.pipeline, *f.settings, pauses);
        QStringList reports;

        QCoro::Task<> run = retry.run([&](const Progress& p) { reports << describe(p); });
        // One sleeper means the first upload has been sent and the run is waiting out the gap.
        QTRY_COMPARE_WITH_TIMEOUT(pauses.pendingSleepers(), 1, 10000);
        QVERIFY(retry.isRunning());
        // A second run while one is under way does nothing.
        QCoro::waitFor(retry.run([&](const Progress&) { reports << QStringLiteral("second run"); }));
        // Each advance wakes one pause, and the next upload follows it. After the third upload no
        // pause comes, so three uploads cost two pauses.
        pauses.advance(CaptureRetry::kGapBetweenUploads);
        QTRY_COMPARE_WITH_TIMEOUT(pauses.pendingSleepers(), 1, 10000);
        pauses.advance(CaptureRetry::kGapBetweenUploads);
        QCoro::waitFor(run);
        QCoreApplication::processEvents();

        // A Working report names the note about to go, with done counting the uploads before it;
        // the first therefore reads 0/3.
        QCOMPARE(reports, (QStringList{QStringLiteral("scanning"), QStringLiteral("uploading 0/3 260304-080001"),
                              QStringLiteral("uploading 1/3 260304-080002"), QStringLiteral("uploading 2/3 260304-080003"),
                              QStringLiteral("finished 3/0/0")}));
        // Pauses come only between uploads and last kCapture gap each, two seconds here.
        QCOMPARE(pauses.requestedSleeps(), (QList<std::chrono::milliseconds>{2s, 2s}));
        QCOMPARE(f.service.requests("POST", QStringLiteral("sources")).size(), 3);
        // The running flag clears once the run ends, so a later run is no longer ignored.
        QVERIFY(!retry.isRunning());
        // Each upload goes on polling in the pipeline until its transcript is in.
        QTRY_COMPARE_WITH_TIMEOUT(f.events.size(), 3, 20000);
    }

    // The second note changes while the first is being uploaded: no longer retryable, it is skipped
    // without an upload or a pause; unreadable, it is uploaded all the same.
    void aNoteThatChangedMeanwhileIsSkippedOrUploaded_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("finished");
        QTest::addColumn<int>("uploads");
        QTest::addColumn<int>("pauses");

        // The second note changes on the first POST. Done, or queued with a key, make it no longer
        // retryable, so it is skipped: two uploads and one pause. Unreadable text still gets
        // uploaded, giving three uploads and two pauses.
        QTest::newRow("now done") << "done"
                                  << "finished 2/1/0" << 2 << 1;
        QTest::newRow("now queued with a key") << "queued with a key"
                                               << "finished 2/1/0" << 2 << 1;
        QTest::newRow("now unreadable") << "unreadable"
                                        << "finished 3/0/0" << 3 << 2;
    }

    void aNoteThatChangedMeanwhileIsSkippedOrUploaded()
    {
        QFETCH(QString, change);
        QFETCH(QString, finished);
        QFETCH(int, uploads);
        QFETCH(int, pauses);

        PipelineFixture f;
        const QString second = QStringLiteral("260304-080002");
        for (const char* id : {"260304-080001", "260304-080002", "260304-080003"})
            f.placeNote(PipelineFixture::noteFor(QString::fromLatin1(id), QStringLiteral("upload_failed")));
        bool changed = false;
        // This handler fires on the first POST only, held to one by changed, and rewrites the
        // second note while the first upload is in flight. The run must therefore read each note
        // again just before sending it.
        connect(&f.service, &FakeMirelonService::requestArrived, this, [&](const RecordedRequest& request) {
            if (changed || request.method != "POST")
                return;
            changed = true;
            if (change == QLatin1String("unreadable"))
                f.home.writeFile(QStringLiteral("Vault/_inbox/") + second + QStringLiteral(".md"), "no frontmatter here");
            else if (change == QLatin1String("done"))
                f.placeNote(PipelineFixture::noteFor(second, QStringLiteral("done"), QStringLiteral("key-x")));
            else
                f.placeNote(PipelineFixture::noteFor(second, QStringLiteral("queued"), QStringLiteral("key-x")));
        });
        FakeClock pauseClock;
        CaptureRetry retry(*f.pipeline, *f.settings, pauseClock);
        QStringList reports;

        QCoro::Task<> run = retry.run([&](const Progress& p) { reports << describe(p); });
        QTRY_COMPARE_WITH_TIMEOUT(pauseClock.pendingSleepers(), 1, 10000);
        pauseClock.advance(CaptureRetry::kGapBetweenUploads);
        // Only the unreadable row has a second pause to wake; a skipped note costs no pause.
        if (pauses == 2) {
            QTRY_COMPARE_WITH_TIMEOUT(pauseClock.pendingSleepers(), 1, 10000);
            pauseClock.advance(CaptureRetry::kGapBetweenUploads);
        }
        QCoro::waitFor(run);
        QCoreApplication::processEvents();

        // The second note's Working report appears in every row, so progress is reported before
        // the note is checked again and possibly skipped.
        QCOMPARE(reports.mid(1, 3),
            (QStringList{QStringLiteral("uploading 0/3 260304-080001"), QStringLiteral("uploading 1/3 260304-080002"),
                QStringLiteral("uploading 2/3 260304-080003")}));
        QCOMPARE(reports.last(), finished);
        QCOMPARE(pauseClock.requestedSleeps().size(), pauses);
        QCOMPARE(f.service.requests("POST", QStringLiteral("sources")).size(), uploads);
        // Each sent note leads to one pipeline event, matching the upload count.
        QTRY_COMPARE_WITH_TIMEOUT(f.events.size(), uploads, 20000);
    }

    // Captures left unfinished in vaults set before are said per vault with their count: never the
    // vault in use spelled another way (a link to it), never one left with none, and a vault known
    // under two spellings once.
    void earlierVaultsAreOnlyThoseLeftWithCaptures()
    {
        PipelineFixture f;
        // Writes count queued notes stamped a minute after the fixture clock's now, each with an
        // audio copy. A count of 0 still creates the inbox directories. Ids take a single digit,
        // so counts above ten would repeat them.
        const auto plantUnfinished = [&](const QString& vault, int count) {
            const InboxWriter inbox(vault);
            QVERIFY(inbox.ensureDirectories().has_value());
            for (int i = 0; i < count; ++i) {
                InboxFrontmatter note
                    = PipelineFixture::noteFor(QStringLiteral("260304-08000%1").arg(i), QStringLiteral("queued"));
                note.created = f.clock.now().addSecs(60);
                QVERIFY(inbox.writeMarkdown(note, QString()).has_value());
                f.home.writeFile(*inbox.audioCopyPath(note.id), "audio");
            }
        };
        plantUnfinished(f.vault(), 2);
        const QString done = f.home.make(QStringLiteral("Done Notes"));
        plantUnfinished(done, 0);
        const QString old = f.home.make(QStringLiteral("Old Notes"));
        plantUnfinished(old, 1);
        // The old vault gets a second spelling through a link, and the vault in use gets one too.
        QVERIFY(QFile::link(old, f.home.path() + QStringLiteral("/Old link")));
        const QString inUse = f.home.path() + QStringLiteral("/Vault link");
        QVERIFY(QFile::link(f.vault(), inUse));
        // Each path is recorded as a vault seen before, with the old vault recorded both directly
        // and through its link.
        for (const QString& vault : {f.vault(), done, old, f.home.path() + QStringLiteral("/Old link")})
            VaultMounts::found(vault);

        // The vault in use is passed by its link spelling. Only the old vault should come back,
        // once and with its single note. The vault in use is excluded despite the other spelling,
        // and the empty vault is excluded for having none.
        const QList<EarlierVaults::LeftBehind> left = EarlierVaults::find(inUse, VaultDisk(f.stuckMounts, f.processes), f.clock);
        QCOMPARE(left.size(), 1);
        // Canonical paths are compared because the entry may carry either spelling of the old
        // vault.
        QCOMPARE(QFileInfo(left.first().vault).canonicalFilePath(), QFileInfo(old).canonicalFilePath());
        QCOMPARE(left.first().count, 1);
    }

    void cancellingDuringAPauseFinishesWithTheCountsSoFar()
    {
        PipelineFixture f;
        for (const char* id : {"260304-080001", "260304-080002", "260304-080003"})
            f.placeNote(PipelineFixture::noteFor(QString::fromLatin1(id), QStringLiteral("skipped")));
        FakeClock pauses;
        CaptureRetry retry(*f.pipeline, *f.settings, pauses);
        QStringList reports;

        QCoro::Task<> run = retry.run([&](const Progress& p) { reports << describe(p); });
        // The first pause follows the first upload. After waking it, the test waits for the second
        // upload and the second pause to start, then cancels during that pause.
        QTRY_COMPARE_WITH_TIMEOUT(pauses.pendingSleepers(), 1, 10000);
        pauses.advance(CaptureRetry::kGapBetweenUploads);
        QTRY_COMPARE_WITH_TIMEOUT(f.service.requests("POST", QStringLiteral("sources")).size(), 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(pauses.requestedSleeps().size(), 2, 10000);
        retry.cancel();
        QCoro::waitFor(run);
        QCoreApplication::processEvents();

        // Cancelling ends with a Finished report holding the counts so far, not Failed, and the
        // third note is never sent.
        QCOMPARE(reports.last(), QStringLiteral("finished 2/0/0"));
        QCOMPARE(f.service.requests("POST", QStringLiteral("sources")).size(), 2);
        // The two uploads already made still run on in the pipeline to their transcripts.
        QTRY_COMPARE_WITH_TIMEOUT(f.events.size(), 2, 20000);
    }
};

// Runs the tests under a QCoreApplication with no GUI, which the event-driven waits above rely on.
QTEST_GUILESS_MAIN(TestCaptureRetry)
#include "tst_capture_retry.moc"
