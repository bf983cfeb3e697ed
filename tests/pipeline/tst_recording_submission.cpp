// Handing a finished recording's parts to the inbox: free ids and reuse of earlier hand-overs,
// the stubs, the sidecar's submitted parts after each part, failures part-way, and the upload cases.

#include "PipelineFixture.h"

#include "foundation/DateForms.h"
#include "foundation/HarkwellLog.h"
#include "foundation/InboxWriter.h"
#include "foundation/RecordingSidecarStore.h"
#include "foundation/Settings.h"
#include "pipeline/RecordingSubmission.h"
#include "platform/media/FakeDurationProbe.h"
#include "platform/paths/Paths.h"
#include "platform/secrets/FakeSecretStore.h"
#include "service/Keychain.h"
#include "support/LogFile.h"
#include "support/TempHome.h"
#include "support/TestKeychain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <algorithm>

using namespace harkwell;
using Upload = RecordingSubmitOutcome::Upload;

namespace {

// Base id of the recording. Part 1 is filed under it, later parts under it with "_<n>" appended,
// and the work folder and sidecar are keyed by it.
constexpr char kId[] = "260304-090000";

using test::logText;
using test::readAll;

// One call to the upload callback, kept in the order the calls arrive, so tests can check which
// part ids were handed on and with what content source, tags and metadata.
struct StartedUpload {
    QString id;
    QString contentSource;
    QStringList tags;
    QMap<QString, QString> metadata;
};

// Members are built in declaration order. That lets the keychain wrap secrets and lets the
// submission, built after settings, durations and uploads, point at them. The sidecar comes last
// and is filled in by the constructor.
struct Fixture {
    test::TempHome home;
    FakeSecretStore secrets;
    test::TestKeychain keychain{secrets};
    FakeDurationProbe durations;
    Settings settings{home.path() + "/settings.json"};
    QList<StartedUpload> uploads;
    // The pairing check reads the device token on every call, so a token the constructor writes
    // afterwards still counts. The upload callback only records its arguments, so no network is
    // involved.
    RecordingSubmission submission{{&settings, [this] { return keychain->hasDeviceToken(); }, &durations,
        [this](const QString& id, const QString& contentSource, const QStringList& tags, const QMap<QString, QString>& metadata) {
            uploads.append({id, contentSource, tags, metadata});
        },
        &test::programStuckMounts(), &test::programProcesses()}};
    RecordingSidecar sidecar;

    // An uploadOn of nullopt leaves the upload setting absent, which the upload cases expect to
    // act as off. A paired of false skips writing the device token, which gives the not-paired
    // outcome.
    explicit Fixture(std::optional<bool> uploadOn = true, bool paired = true)
    {
        // The vault lives inside the temporary home. The setting below names it with "~", so the
        // submission must resolve that against this home for files to land under home/Vault.
        home.make("Vault");
        settings.update([&](AppSettings& s) {
            s.vaultPath = "~/Vault";
            s.captureMirelonEnabled = uploadOn;
        });
        if (paired)
            keychain->write(Keychain::kDeviceTokenAccount, QStringLiteral("hwdt_test"), Keychain::deviceTokenService());
        // A recording that finished encoding and came from an app with a named microphone. Tests
        // change these fields before submitting when a case needs other values.
        sidecar.id = kId;
        sidecar.startedAt = QDateTime(QDate(2026, 3, 4), QTime(9, 0), Qt::UTC);
        sidecar.source = RecordingSource::app("us.zoom.xos", "Zoom");
        sidecar.microphoneName = "Built-in";
        sidecar.status = RecordingStatus::kEncoded;
        // The work folder holds the sidecar file that savedParts later reads, so it is made before
        // any submit.
        QDir().mkpath(Paths::recordingFolder(kId));
    }

    // Points at the same vault folder that the settings name, so paths found here are the ones the
    // submission writes.
    InboxWriter inbox() const { return InboxWriter(home.path() + "/Vault"); }
    QString notePath(const QString& id) const { return *inbox().notePath(id); }
    QString audioPath(const QString& id) const { return *inbox().audioCopyPath(id); }

    // Encoded parts in the work folder, named as the encoder names them, with their durations.
    QList<QUrl> parts(const QList<std::optional<double>>& seconds)
    {
        // Part 1 takes the bare id and part n takes "<id>_<n>", so three entries give <id>.m4a,
        // <id>_2.m4a and <id>_3.m4a. Each file's content names its part, so a copied audio file
        // can be matched to its source.
        QList<QUrl> urls;
        for (qsizetype i = 0; i < seconds.size(); ++i) {
            const QString name = i == 0 ? QString(kId) : QStringLiteral("%1_%2").arg(kId).arg(i + 1);
            const QString path = home.writeFile(Paths::recordingsFolder() + "/" + QString(kId) + "/" + name + ".m4a",
                "audio of part " + QByteArray::number(i + 1));
            // A nullopt duration makes the probe report an unknown length for that file.
            durations.setDuration(path, seconds[i]);
            urls.append(QUrl::fromLocalFile(path));
        }
        return urls;
    }

    // A note (with its audio copy unless told otherwise), as something earlier left it.
    void place(const QString& id, const QString& origin, const QDateTime& created, bool withAudio = true,
        std::optional<QString> status = QStringLiteral("queued"))
    {
        // The note's created time, origin and job status are what the submission compares when
        // deciding whether an earlier stub can be reused. The status may be nullopt to leave the
        // field out.
        InboxFrontmatter note;
        note.id = id;
        note.created = created;
        note.sourceOrigin = origin;
        note.mirelonJobStatus = status;
        QVERIFY(inbox().ensureDirectories());
        QVERIFY(inbox().writeMarkdown(note, "earlier"));
        // The audio copy sits where the submission looks for one. Without it a stub is not reused,
        // and an audio file alone still occupies an id.
        if (withAudio)
            home.writeFile("Vault/_inbox/.audio/" + id + ".m4a", "earlier audio");
    }

    // QCoro::waitFor runs an event loop until the submission's coroutine finishes, so each test
    // sees the final outcome synchronously.
    RecordingSubmitOutcome submit(const QList<QUrl>& parts) { return QCoro::waitFor(submission.submit(parts, sidecar)); }
    // Lets a retry pass a sidecar whose submittedParts differ from the fixture's own, as a later
    // attempt would read them back.
    RecordingSubmitOutcome submit(const QList<QUrl>& parts, const RecordingSidecar& given)
    {
        return QCoro::waitFor(submission.submit(parts, given));
    }

    // Reads the sidecar back from disk rather than from the fixture, so it shows what the
    // submission saved. It is nullopt if the file is missing, fails to decode or has no submitted
    // parts.
    std::optional<QStringList> savedParts() const
    {
        const auto saved = RecordingSidecar::decode(readAll(RecordingSidecarStore::path(kId)));
        return saved ? saved->submittedParts : std::nullopt;
    }
    // Ids in the order uploads were started, for comparing against part order.
    QStringList uploadedIds() const
    {
        QStringList ids;
        for (const StartedUpload& upload : uploads)
            ids.append(upload.id);
        return ids;
    }
};

// An empty string stands for a part that got no id, so test data can write a failed part as "".
QList<std::optional<QString>> ids(const QStringList& texts)
{
    QList<std::optional<QString>> list;
    for (const QString& text : texts)
        list.append(text.isEmpty() ? std::nullopt : std::optional(text));
    return list;
}

}  // namespace

// These types are used as QTest data columns and with QFETCH, which need them registered with the
// meta-type system.
Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(harkwell::RecordingSubmitOutcome::Upload)

class TestRecordingSubmission : public QObject {
    Q_OBJECT

private slots:
    // Each part wants the id for its position and, when that is taken, the first free one of
    // "<wanted>_2", "<wanted>_3" and so on. With an audio copy at the base id and a voice memo at
    // "<id>_2", part 1 passes over <id> and <id>_2 and lands on <id>_3. Part 2 wants <id>_2, finds
    // it taken and gets <id>_2_2.
    void newPartsTakeFreeIds_data()
    {
        QTest::addColumn<QStringList>("occupants");  // "<id>": a voice memo's note and audio; ".audio/<id>": audio alone
        QTest::addColumn<QList<double>>("seconds");
        QTest::addColumn<QStringList>("expected");

        const QString id = kId;
        QTest::newRow("all free") << QStringList() << QList<double>{600, 600, 30} << QStringList{id, id + "_2", id + "_3"};
        QTest::newRow("a voice memo at the base id")
            << QStringList{id} << QList<double>{600, 30} << QStringList{id + "_2", id + "_2_2"};
        // The first part is so short that the second part's start falls within 2 s of the first
        // part's stub: it must still get its own copy.
        QTest::newRow("a voice memo at the base id, a short first part")
            << QStringList{id} << QList<double>{1, 30} << QStringList{id + "_2", id + "_2_2"};
        QTest::newRow("an audio copy without a note")
            << QStringList{".audio/" + id, id + "_2"} << QList<double>{600, 30} << QStringList{id + "_3", id + "_2_2"};
    }
    void newPartsTakeFreeIds()
    {
        QFETCH(QStringList, occupants);
        QFETCH(QList<double>, seconds);
        QFETCH(QStringList, expected);

        Fixture f;
        // A voice-memo note carries the recording's own start time, so only its origin keeps it
        // from being reused as this recording's stub.
        for (const QString& occupant : occupants) {
            if (occupant.startsWith(".audio/"))
                f.home.writeFile("Vault/_inbox/" + occupant + ".m4a", "other audio");
            else
                f.place(occupant, "voice_memo", f.sidecar.startedAt);
        }
        // parts() takes optional durations; every duration in these rows is known.
        QList<std::optional<double>> durations(seconds.begin(), seconds.end());

        const RecordingSubmitOutcome outcome = f.submit(f.parts(durations));

        // No earlier stub exists for these parts, so nothing is reused. The sidecar's submitted
        // parts, the copied audio and the uploads all follow the same ids in part order.
        QCOMPARE(outcome.partIds, ids(expected));
        QVERIFY(outcome.reused.isEmpty());
        QCOMPARE(f.savedParts(), expected);
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QCOMPARE(readAll(f.audioPath(expected[i])), "audio of part " + QByteArray::number(i + 1));
            QCOMPARE(InboxWriter::readFrontmatter(f.notePath(expected[i]))->sourceOrigin, "harkwell_recorder");
        }
        QCOMPARE(f.uploadedIds(), expected);
    }

    // A stub is reused when it has the recorder's origin or its predecessor's, still has its audio
    // copy, and was created at most 2 s from the part's start on either side. The "2.5 s later"
    // row moves the start 0.5 s earlier while the stub stays 2 s after the original start, so the
    // two are 2.5 s apart.
    void anEarlierStubIsReusedWithinTwoSeconds_data()
    {
        QTest::addColumn<int>("startMs");      // the recording's start, from 09:00:00
        QTest::addColumn<int>("createdSecs");  // the stub's creation (whole seconds, as notes keep it)
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("withAudio");
        QTest::addColumn<bool>("reused");

        QTest::newRow("2.0 s later") << 0 << 2 << "harkwell_recorder" << true << true;
        QTest::newRow("2.0 s earlier") << 0 << -2 << "harkwell_recorder" << true << true;
        QTest::newRow("2.5 s later") << -500 << 2 << "harkwell_recorder" << true << false;
        QTest::newRow("the predecessor's recorder") << 0 << 0 << "corvale_recorder" << true << true;
        QTest::newRow("a voice memo") << 0 << 0 << "voice_memo" << true << false;
        QTest::newRow("its audio copy is gone") << 0 << 0 << "harkwell_recorder" << false << false;
    }
    void anEarlierStubIsReusedWithinTwoSeconds()
    {
        QFETCH(int, startMs);
        QFETCH(int, createdSecs);
        QFETCH(QString, origin);
        QFETCH(bool, withAudio);
        QFETCH(bool, reused);

        Fixture f;
        // created is taken from the unshifted start before startMs moves the recording, so the two
        // offsets add up to the gap each row names.
        const QDateTime created = f.sidecar.startedAt.addSecs(createdSecs);
        f.sidecar.startedAt = f.sidecar.startedAt.addMSecs(startMs);
        f.place(kId, origin, created, withAudio);

        const RecordingSubmitOutcome outcome = f.submit(f.parts({60}));

        // A stub that is not reused still occupies the base id, so the part moves to "<id>_2".
        const QString expected = reused ? QString(kId) : QString(kId) + "_2";
        QCOMPARE(outcome.partIds, ids({expected}));
        QCOMPARE(outcome.reused, reused ? QSet<QString>{kId} : QSet<QString>{});
        QCOMPARE(f.savedParts(), QStringList{expected});
        if (reused) {
            QCOMPARE(InboxWriter::readBody(f.notePath(kId)), "earlier");  // left as it stood
            QVERIFY(logText().contains(
                QStringLiteral("[harkwell] recorder: part 1 of %1 is already in the inbox as %1 (queued)").arg(kId)));
            // A reused stub's upload reports the stub's creation time as the meeting start, not
            // the recording's own start.
            QCOMPARE(f.uploads.first().metadata["meeting_started_at"], DateForms::internetDateTime(created));
        }
    }

    // Durations of 1805.5 s, unknown and 10 s show how the stored duration is rounded, how an
    // unknown duration affects later starts, and which fields a new stub always gets.
    void stubOfANewPart()
    {
        Fixture f;
        const QList<QUrl> parts = f.parts({1805.5, std::nullopt, 10});
        const RecordingSidecar given = f.sidecar;

        f.submit(parts);

        const auto first = InboxWriter::readFrontmatter(f.notePath(kId));
        QVERIFY(first);
        QCOMPARE(first->created, f.sidecar.startedAt);
        QCOMPARE(first->classification, "meeting_recording");
        QCOMPARE(first->status, "pending");
        QCOMPARE(first->sourceType, "audio");
        QCOMPARE(first->audioPath, QStringLiteral("_inbox/.audio/%1.m4a").arg(kId));
        // 1805.5 s is stored as 1806, and the log line below reports the same figure.
        QCOMPARE(first->audioDurationSec, 1806);
        QCOMPARE(first->ingestionTool, "harkwell-mac");
        QCOMPARE(first->externalId, std::nullopt);
        QCOMPARE(first->mirelonJobStatus, "queued");
        QCOMPARE(first->recorderSource, "Zoom");
        QCOMPARE(first->recorderMicrophone, "Built-in");
        QCOMPARE(first->recorderChannelLayout, "L=microphone,R=system");
        QCOMPARE(first->targetSkill, "/transcript");
        QCOMPARE(first->tags, QStringList({"meeting", "recording"}));
        QCOMPARE(InboxWriter::readBody(f.notePath(kId)), "");

        // An unknown duration leaves the field out, logs -1 and does not move the next part's start.
        const auto second = InboxWriter::readFrontmatter(f.notePath(QString(kId) + "_2"));
        QCOMPARE(second->audioDurationSec, std::nullopt);
        QCOMPARE(second->created, f.sidecar.startedAt.addSecs(1805));  // notes keep whole seconds
        QCOMPARE(InboxWriter::readFrontmatter(f.notePath(QString(kId) + "_3"))->created, second->created);
        const QString log = logText();
        QVERIFY(log.contains(QStringLiteral("[harkwell] recorder: %1 is in the inbox (Zoom, 1806 s)").arg(kId)));
        QVERIFY(log.contains(QStringLiteral("[harkwell] recorder: %1_2 is in the inbox (Zoom, -1 s)").arg(kId)));
        QCOMPARE(f.sidecar, given);  // the caller's record is not changed

        // Without an app and a microphone.
        Fixture g;
        g.sidecar.source = RecordingSource::allAudio();
        g.sidecar.microphoneName.reset();
        g.submit(g.parts({5}));
        const auto plain = InboxWriter::readFrontmatter(g.notePath(kId));
        // With no app the source reads "All audio", and a missing microphone reads "off", in both
        // the note and the upload metadata.
        QCOMPARE(plain->recorderSource, "All audio");
        QCOMPARE(plain->recorderMicrophone, "off");
        QCOMPARE(g.uploads.first().metadata["recorder_source"], "All audio");
        QCOMPARE(g.uploads.first().metadata["microphone"], "off");
    }

    // A missing encoded file makes part 2's copy fail. The sidecar then records "" for that part
    // unless an earlier hand-over had an entry, which it keeps. In the second row, part 1's
    // earlier "" is replaced by the base id, part 2 keeps "<id>_7", and the list grows to three
    // entries.
    void aCopyFailurePartWayLeavesThatPartOut_data()
    {
        QTest::addColumn<QStringList>("submittedBefore");
        QTest::addColumn<QStringList>("submittedAfter");
        const QString id = kId;
        QTest::newRow("no earlier hand-over") << QStringList() << QStringList{id, "", id + "_3"};
        QTest::newRow("an earlier entry naming a stub since deleted")
            << QStringList{"", id + "_7"} << QStringList{id, id + "_7", id + "_3"};
    }
    void aCopyFailurePartWayLeavesThatPartOut()
    {
        QFETCH(QStringList, submittedBefore);
        QFETCH(QStringList, submittedAfter);

        Fixture f;
        if (!submittedBefore.isEmpty())
            f.sidecar.submittedParts = submittedBefore;
        const QList<QUrl> parts = f.parts({60, 60, 60});
        // Removing the second part's encoded file is what makes its copy fail.
        QVERIFY(QFile::remove(parts[1].toLocalFile()));

        const RecordingSubmitOutcome outcome = f.submit(parts);

        // The part after the failed one still goes in, under the id its position gives it.
        QCOMPARE(outcome.partIds, ids({kId, "", QString(kId) + "_3"}));
        QCOMPARE(f.savedParts(), submittedAfter);
        // Neither a note nor an audio copy is left behind for the failed part.
        QVERIFY(!QFileInfo::exists(f.notePath(QString(kId) + "_2")));
        QVERIFY(!QFileInfo::exists(f.audioPath(QString(kId) + "_2")));
        QCOMPARE(f.uploadedIds(), QStringList({kId, QString(kId) + "_3"}));
        QVERIFY(
            logText().contains(QStringLiteral("[harkwell] recorder: copying %1_2.m4a into the inbox as %1_2 failed: ").arg(kId)));

        // The next attempt reuses what stands and places only the missing part.
        f.parts({60, 60, 60});
        f.uploads.clear();
        RecordingSidecar again = f.sidecar;
        // Passes on what the first attempt saved, as a later run would read the sidecar. The
        // "<id>_7" entry of the second row names no stub, so in both rows part 2 lands on
        // "<id>_2".
        again.submittedParts = f.savedParts();
        const RecordingSubmitOutcome retried = f.submit(parts, again);
        QCOMPARE(retried.partIds, ids({kId, QString(kId) + "_2", QString(kId) + "_3"}));
        QCOMPARE(retried.reused, QSet<QString>({kId, QString(kId) + "_3"}));
        QCOMPARE(f.savedParts(), QStringList({kId, QString(kId) + "_2", QString(kId) + "_3"}));
    }

    // A second hand-over finds every part either through the sidecar's submitted parts or, without
    // them, through the id each part would take and the stub's start time.
    void submittingAgainCopiesNothing_data()
    {
        QTest::addColumn<bool>("withSubmittedParts");
        QTest::newRow("found through submittedParts") << true;
        QTest::newRow("found through base id and start") << false;
    }
    void submittingAgainCopiesNothing()
    {
        QFETCH(bool, withSubmittedParts);
        Fixture f;
        const QList<QUrl> parts = f.parts({90, 45});
        const RecordingSubmitOutcome first = f.submit(parts);
        // Marking part 1 done lets the checks below show that a done part is reused but not
        // uploaded again.
        InboxWriter(f.inbox()).updateMirelonJobStatus(kId, "done");
        // File names in the inbox before the second attempt; an unchanged list shows that no note
        // was added.
        const QStringList notesBefore = QDir(f.inbox().inboxFolder()).entryList(QDir::Files);
        f.uploads.clear();

        RecordingSidecar again = f.sidecar;
        if (withSubmittedParts)
            again.submittedParts = f.savedParts();
        const RecordingSubmitOutcome second = f.submit(parts, again);

        QCOMPARE(second.partIds, first.partIds);
        QCOMPARE(second.reused, QSet<QString>({kId, QString(kId) + "_2"}));
        QCOMPARE(QDir(f.inbox().inboxFolder()).entryList(QDir::Files), notesBefore);
        QCOMPARE(f.uploadedIds(), QStringList{QString(kId) + "_2"});  // the done part is not uploaded again
        // Part 2 starts 90 s after the recording, which is part 1's duration.
        QCOMPARE(f.uploads.first().metadata["meeting_started_at"], "2026-03-04T09:01:30Z");
        QCOMPARE(f.savedParts(), QStringList({kId, QString(kId) + "_2"}));
    }

    // Upload off, or absent, marks stubs "skipped". Upload on but unpaired keeps them "queued" and
    // starts nothing. On and paired starts one upload per part that is not done. The outcome stays
    // Uploading even when every reused part is done and nothing starts.
    void uploadCases_data()
    {
        QTest::addColumn<std::optional<bool>>("uploadOn");
        QTest::addColumn<bool>("paired");
        QTest::addColumn<bool>("allDone");
        QTest::addColumn<Upload>("upload");
        QTest::addColumn<QString>("stubStatus");
        QTest::addColumn<int>("started");
        QTest::addColumn<QString>("line");

        QTest::newRow("off") << std::optional(false) << true << false << Upload::UploadOff << "skipped" << 0
                             << "Mirelon upload disabled; 260304-090000 stays skipped in the vault";
        QTest::newRow("absent counts as off")
            << std::optional<bool>() << true << false << Upload::UploadOff << "skipped" << 0 << "Mirelon upload disabled";
        QTest::newRow("not paired") << std::optional(true) << false << false << Upload::NotPaired << "queued" << 0
                                    << "not paired with Mirelon; 260304-090000 waits in the vault (queued) until pairing";
        // An empty line text means no log line is checked for that row.
        QTest::newRow("uploading") << std::optional(true) << true << false << Upload::Uploading << "queued" << 2 << "";
        QTest::newRow("uploading, every part done")
            << std::optional(true) << true << true << Upload::Uploading << "done" << 0 << "";
    }
    void uploadCases()
    {
        QFETCH(std::optional<bool>, uploadOn);
        QFETCH(bool, paired);
        QFETCH(bool, allDone);
        QFETCH(Upload, upload);
        QFETCH(QString, stubStatus);
        QFETCH(int, started);
        QFETCH(QString, line);

        Fixture f(uploadOn, paired);
        const QDateTime start = f.sidecar.startedAt;
        // Both stubs match the parts below, since part 2's stub is created 1200 s after the start,
        // exactly part 1's duration. So both are reused with status done.
        if (allDone) {
            f.place(kId, "harkwell_recorder", start, true, QStringLiteral("done"));
            f.place(QString(kId) + "_2", "harkwell_recorder", start.addSecs(1200), true, QStringLiteral("done"));
        }

        const RecordingSubmitOutcome outcome = f.submit(f.parts({1200, 300}));

        QCOMPARE(outcome.upload, upload);
        QCOMPARE(outcome.partIds.size(), 2);
        // The stub under the base id shows the job status each case leaves; in the last row "done"
        // is left as it was.
        QCOMPARE(InboxWriter::readFrontmatter(f.notePath(kId))->mirelonJobStatus, stubStatus);
        QCOMPARE(f.uploads.size(), started);
        if (!line.isEmpty())
            QVERIFY(logText().contains("[harkwell] recorder: " + line));
        // Rows start either no upload or both, so uploads[1] exists whenever this block runs.
        if (started > 0) {
            // uploads[1] is part 2, since calls are recorded in part order. Its meeting start is
            // the recording start plus part 1's 1200 s.
            const StartedUpload& second = f.uploads[1];
            QCOMPARE(second.id, QString(kId) + "_2");
            QCOMPARE(second.contentSource, "meeting");
            QCOMPARE(second.tags, QStringList({"meeting", "harkwell-mac"}));
            QCOMPARE(second.metadata, (QMap<QString, QString>{{"harkwell_id", QString(kId) + "_2"}, {"recorder_source", "Zoom"},
                                          {"microphone", "Built-in"}, {"channel_layout", "L=microphone,R=system"},
                                          {"meeting_started_at", "2026-03-04T09:20:00Z"}}));
        }
    }

    // Wired to the pipeline's re-upload entry: each part is uploaded as a meeting, polled and
    // written with its transcript, although the hand-over returned long before.
    void partsTravelThroughThePipeline()
    {
        // The pipeline fixture supplies its own settings, keychain, durations, mounts, processes
        // and a fake service that records requests.
        test::PipelineFixture p;
        QDir().mkpath(Paths::recordingFolder(kId));
        // Same dependencies as the fixture's submission, but the upload callback calls the
        // pipeline's uploadExisting instead of recording the call.
        RecordingSubmission submission({p.settings.get(), [&p] { return p.keychain->hasDeviceToken(); }, &p.durations,
            [&p](const QString& id, const QString& contentSource, const QStringList& tags,
                const QMap<QString, QString>& metadata) { p.pipeline->uploadExisting(id, contentSource, tags, metadata); },
            &p.stuckMounts, &p.processes});
        // A default sidecar with no app source or microphone; its source is reported as "All
        // audio" in the metadata checked below.
        RecordingSidecar sidecar;
        sidecar.id = kId;
        sidecar.startedAt = QDateTime(QDate(2026, 3, 4), QTime(9, 0), Qt::UTC);
        QList<QUrl> parts;
        for (const QString& name : {QString(kId), QString(kId) + "_2"}) {
            // The parts sit outside the recordings folder. Each is 60 s long, so part 2's meeting
            // start is one minute after the recording's.
            const QString path = p.home.writeFile("parts/" + name + ".m4a", "audio of " + name.toUtf8());
            p.durations.setDuration(path, 60);
            parts.append(QUrl::fromLocalFile(path));
        }

        const RecordingSubmitOutcome outcome = QCoro::waitFor(submission.submit(parts, sidecar));
        QCOMPARE(outcome.upload, Upload::Uploading);

        // Waits up to 10 s for both uploads to reach the service.
        QTRY_COMPARE_WITH_TIMEOUT(p.service.requests("POST", "sources").size(), 2, 10000);
        // The two uploads run side by side and may reach the service in either order.
        const QList<test::RecordedRequest> uploads = p.service.requests("POST", "sources");
        const test::RecordedRequest second = *std::find_if(uploads.cbegin(), uploads.cend(),
            [](const test::RecordedRequest& upload) { return upload.formPart("file")->fileName == QString(kId) + "_2.m4a"; });
        QCOMPARE(second.formPart("content_source")->data, "meeting");
        QCOMPARE(second.formPart("tags")->data, "meeting,harkwell-mac");
        QCOMPARE(second.formPart("file")->data, "audio of " + QByteArray(kId) + "_2");
        // The metadata travels as a JSON object in a single form field.
        const QJsonObject metadata = QJsonDocument::fromJson(second.formPart("content_source_metadata")->data).object();
        QCOMPARE(metadata["harkwell_id"].toString(), QString(kId) + "_2");
        QCOMPARE(metadata["recorder_source"].toString(), "All audio");
        QCOMPARE(metadata["meeting_started_at"].toString(), "2026-03-04T09:01:00Z");

        // value_or gives an empty frontmatter while a note cannot be read, so the wait keeps
        // polling instead of failing on a missing note.
        for (const QString& id : {QString(kId), QString(kId) + "_2"})
            QTRY_COMPARE_WITH_TIMEOUT(
                p.note(id).value_or(InboxFrontmatter()).mirelonJobStatus, std::optional<QString>("done"), 10000);
        // The transcript replaces the empty body the stub was written with.
        QCOMPARE(p.body(kId), "Transcript text.");
        // The note is on disk before its polling task has resumed; the pipeline must outlive that task.
        for (const QString& id : {QString(kId), QString(kId) + "_2"})
            QTRY_VERIFY_WITH_TIMEOUT(!p.pipeline->isClaimed(id), 10000);
    }

    // No parts still creates the inbox and its audio folder, yields no ids and no uploads, and
    // reports Uploading.
    void anEmptyRecordingStillMakesTheInbox()
    {
        Fixture f;
        const RecordingSubmitOutcome outcome = f.submit({});
        QCOMPARE(outcome, (RecordingSubmitOutcome{{}, {}, Upload::Uploading}));
        QVERIFY(QFileInfo(f.inbox().audioFolder()).isDir());
        QVERIFY(f.uploads.isEmpty());
    }

    void anInboxThatCannotBeMadeWritesNothing()
    {
        Fixture f;
        // A plain file at the inbox path makes creating the inbox directory fail.
        f.home.writeFile("Vault/_inbox", "a file where the inbox should be");
        // A sidecar file with recognizable content, to show that a failed inbox leaves it byte for
        // byte as it was.
        const QByteArray sidecarBefore = "{\"untouched\": true}";
        f.home.writeFile(Paths::recordingsFolder() + "/" + QString(kId) + "/recording.json", sidecarBefore);

        const RecordingSubmitOutcome outcome = f.submit(f.parts({60, 60}));

        // Every part comes back without an id and the upload state is Nothing, since no stub could
        // be written.
        QCOMPARE(outcome, (RecordingSubmitOutcome{{std::nullopt, std::nullopt}, {}, Upload::Nothing}));
        QVERIFY(f.uploads.isEmpty());
        QCOMPARE(readAll(RecordingSidecarStore::path(kId)), sidecarBefore);
        QVERIFY(logText().contains(QStringLiteral("[harkwell] recorder: cannot create the inbox for %1: ").arg(kId)));
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestRecordingSubmission)
#include "tst_recording_submission.moc"
