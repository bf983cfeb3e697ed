// Transcript notifications: batches settle after 10 s and never wait past 60 s, a capture is
// reported once with ready over failed over sent, and every text, identifier and payload is the
// one the menu's click handling and the user expect.

#include "foundation/HarkwellLog.h"
#include "foundation/Settings.h"
#include "pipeline/TranscriptNotifier.h"
#include "platform/clock/FakeClock.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/paths/Paths.h"
#include "support/TempHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

using namespace harkwell;
using namespace std::chrono_literals;

namespace {

// Every single-failure body ends with this sentence; singleFailure_data appends it to each row, so
// a change to the wording is made here once.
const QString kSendAgain = "Send it again from Settings > Captures > Upload pending captures.";

// Values for one stub note's front matter. Brace lists in the tests fill title, classification,
// duration and created in this order. A default Stub is an untitled voice memo with no duration.
struct Stub {
    std::optional<QString> title;
    QString classification = "voice_memo";
    std::optional<int> durationSec;
    QString created = "2026-03-04T08:30:00Z";
};

// Pairs a real notifier with settings in a temporary home, a fake clock and a fake notification
// centre, so each test moves time by hand and reads what would have gone to the user. The notifier
// is declared last because it is built from references to settings, clock and centre, and members
// are constructed in declaration order.
class Fixture {
public:
    // With hasBundleIdentifier false, withoutBundleIdentifierNothingIsAskedOrPosted expects
    // nothing asked and nothing posted. The constructor points settings at a vault in the
    // temporary home and makes its inbox, whose path the payloads are compared against.
    explicit Fixture(bool hasBundleIdentifier = true)
        : settings(Paths::settingsFile()), notifier(settings, clock, centre, hasBundleIdentifier)
    {
        settings.update([&](AppSettings& s) {
            s.vaultPath = vault();
            s.vaultName = "Vault";
        });
        QDir().mkpath(inbox());
    }

    // The vault sits inside the temporary home, so each Fixture starts from an empty one.
    QString vault() const { return home.path() + "/Vault"; }
    QString inbox() const { return vault() + "/_inbox"; }

    // Writes Vault/_inbox/<id>.md with the front matter the notifier reads titles, kinds and
    // durations from. For example, stub("A", {"T"}) gives title T, voice_memo, no duration and the
    // default created time.
    void stub(const QString& id, const Stub& stub = {}) const
    {
        QStringList lines{"---", "id: " + id, "created: " + stub.created, "classification: " + stub.classification,
            "status: pending", "confidence: high", "source:", "  type: audio", "  origin: voice_memo",
            "  audio_path: _inbox/.audio/" + id + ".m4a"};
        // The duration line is left out when unset; the "absent" row of durationTexts relies on
        // this. It is indented two spaces so that it stays under source.
        if (stub.durationSec)
            lines << "  audio_duration_sec: " + QString::number(*stub.durationSec);
        lines << "  ingestion_tool: harkwell-mac"
              << "  mirelon_job_status: queued"
              << "target_skill: /transcript";
        // Without a title line the notices show the id instead, as the "untitled" row of summaries
        // and the X rows of singleFailure expect.
        if (stub.title)
            lines << "title: \"" + *stub.title + "\"";
        // The closing marker and two empty strings make the joined text end in a blank line after
        // the front matter.
        lines << "---"
              << ""
              << "";
        home.writeFile("Vault/_inbox/" + id + ".md", lines.join('\n').toUtf8());
    }

    // Moves the fake clock and lets the woken flush run.
    void advance(std::chrono::milliseconds duration)
    {
        // Five passes of the event loop rather than one also give events queued while earlier ones
        // were handled a turn, before the test looks at the centre.
        clock.advance(duration);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    // Reduces each posted request to "identifier | title", so a whole sequence compares in one
    // QCOMPARE. Bodies and payloads are checked on their own.
    QStringList posted() const
    {
        QStringList out;
        for (const NotificationRequest& r : centre.posted())
            out << r.identifier + " | " + r.title;
        return out;
    }

    // Waits for the log writer first, so lines logged just before appear in the file. If the file
    // cannot be opened, it returns an empty string, and a contains check then fails rather than
    // crashes.
    QString log() const
    {
        HarkwellLog::waitUntilWritten();
        QFile file(Paths::logFile());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    test::TempHome home;
    Settings settings;
    // A fixed wall-clock start, so texts derived from the clock come out the same on each run.
    FakeClock clock{QDateTime(QDate(2026, 3, 4), QTime(9, 0), Qt::UTC)};
    FakeNotifications centre;
    TranscriptNotifier notifier;
};

// "s:A" sent, "r:A" ready, "f:A:poll_timeout" failed.
CaptureEvent parseEvent(const QString& text)
{
    // "f:A:poll_timeout" splits into three parts. parts.value(2) gives an empty string when no
    // reason is written, where indexing would go out of range.
    const QStringList parts = text.split(':');
    if (parts[0] == "s")
        return CaptureEvent::sent(parts[1]);
    if (parts[0] == "r")
        return CaptureEvent::transcriptReady(parts[1]);
    // Any prefix other than s or r is read as a failure.
    return CaptureEvent::failed(parts[1], parts.value(2));
}

}  // namespace

class TranscriptNotifierTest : public QObject {
    Q_OBJECT
private slots:
    // Traces the settle time: the sent report arrives at 0, nothing is posted at 9.999 s, and it
    // is posted at exactly 10 s. Sent and ready share the identifier harkwell.transcript.<id>, so
    // in the centre the later one takes the earlier one's place. The fake centre keeps both, so
    // the test reads the last.
    void oneSentIsPostedAfterSettlingAndItsReadyReplacesIt()
    {
        Fixture f;
        // Title, classification, a 150 s duration and the created time, in the Stub's field order.
        f.stub("260304-083000", {"Weekly sync", "meeting_recording", 150, "2026-03-04T08:30:00Z"});
        f.notifier.receive(CaptureEvent::sent("260304-083000"));
        f.advance(9999ms);
        QVERIFY(f.centre.posted().isEmpty());
        f.advance(1ms);
        QCOMPARE(f.posted(), QStringList{"harkwell.transcript.260304-083000 | Sending to Mirelon"});
        const NotificationRequest sent = f.centre.posted().constFirst();
        QVERIFY2(sent.body.startsWith("Meeting recording recorded "), qPrintable(sent.body));
        // 150 s shows as 3 min, since halves round up, as durationTexts pins down at 89 and 90 s.
        QVERIFY2(sent.body.endsWith(" \u00B7 3 min\nThe transcript follows in a few minutes."), qPrintable(sent.body));
        QCOMPARE(sent.threadIdentifier, QString("harkwell.transcripts"));
        QCOMPARE(sent.payload, (QMap<QString, QString>{{"filePath", f.inbox() + "/260304-083000.md"}}));

        // A later batch starts its own settle time rather than flushing at once.
        f.advance(70s);
        f.notifier.receive(CaptureEvent::transcriptReady("260304-083000"));
        // The ready report arrives 70 s after the first post, so it waits its own full 10 s rather
        // than going out at once.
        f.advance(9s);
        QCOMPARE(f.centre.posted().size(), 1);
        f.advance(1s);
        QCOMPARE(f.posted().last(), QString("harkwell.transcript.260304-083000 | Transcript ready"));
        const NotificationRequest ready = f.centre.posted().last();
        QCOMPARE(ready.body, QString("Weekly sync\nMeeting recording \u00B7 3 min"));
        QCOMPARE(ready.payload, (QMap<QString, QString>{{"filePath", f.inbox() + "/260304-083000.md"}}));
    }

    // The wall clock stepped after the first report (NTP, a time set by hand) moves nothing.
    void steadyReportsArePostedSixtySecondsAfterTheFirst_data()
    {
        // How far the wall clock jumps right after the first report; zero is the control row.
        QTest::addColumn<qint64>("stepSeconds");
        QTest::newRow("steady clock") << qint64(0);
        QTest::newRow("wall clock set a day forward") << qint64(86400);
        QTest::newRow("wall clock set an hour back") << qint64(-3600);
    }
    // Reports arrive every 5 s, always inside the 10 s settle time, so the batch would never
    // settle on its own. The 60 s cap must post it: report 11 lands at 55 s, nothing is posted at
    // 59.999 s, and the post comes at 60 s. Only the steady clock may count.
    void steadyReportsArePostedSixtySecondsAfterTheFirst()
    {
        QFETCH(qint64, stepSeconds);
        Fixture f;
        for (int i = 0; i < 12; ++i) {  // at 0, 5, … 55 s
            f.notifier.receive(CaptureEvent::transcriptReady(QString("id%1").arg(i)));
            if (i == 0)
                f.clock.stepWallClock(std::chrono::seconds(stepSeconds));
            f.advance(5s - 1ms);
            QVERIFY2(f.centre.posted().isEmpty(), qPrintable(QString("posted before report %1").arg(i + 1)));
            f.advance(1ms);
        }
        // The summary's identifier carries the last capture's id, and its title carries the count
        // of all twelve.
        QCOMPARE(f.posted(), QStringList{"harkwell.transcripts.id11 | 12 transcripts ready"});
    }

    // Each event uses parseEvent's notation. Expected lists posts in the order they are made after
    // one 10 s settle.
    void oneNotificationPerCapture_data()
    {
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("ready over sent") << QStringList{"s:A", "r:A"} << QStringList{"harkwell.transcript.A | Transcript ready"};
        QTest::newRow("ready over earlier failure")
            << QStringList{"f:A:failed", "r:A"} << QStringList{"harkwell.transcript.A | Transcript ready"};
        QTest::newRow("ready over later failure")
            << QStringList{"r:A", "f:A:failed"} << QStringList{"harkwell.transcript.A | Transcript ready"};
        QTest::newRow("failed over sent") << QStringList{"s:A", "f:A:upload_failed"}
                                          << QStringList{"harkwell.transcript.failed.A | Transcript failed"};
        // A second sent report for the same capture does not make a "2 voice memos" summary.
        QTest::newRow("sent twice counts once")
            << QStringList{"s:A", "s:A"} << QStringList{"harkwell.transcript.A | Sending to Mirelon"};
        // Posts come out grouped by kind (sent, ready, failed), whatever order the events arrived
        // in. Failures use their own harkwell.transcript.failed.<id> identifier.
        QTest::newRow("kinds in order sent, ready, failed")
            << QStringList{"f:C:failed", "r:B", "s:A"}
            << QStringList{"harkwell.transcript.A | Sending to Mirelon", "harkwell.transcript.B | Transcript ready",
                   "harkwell.transcript.failed.C | Transcript failed"};
        // A repeated ready report counts its capture once and makes it the newest, so the summary
        // is named after A.
        QTest::newRow("repeat moves to the end")
            << QStringList{"r:A", "r:B", "r:A"} << QStringList{"harkwell.transcripts.A | 2 transcripts ready"};
    }
    void oneNotificationPerCapture()
    {
        QFETCH(QStringList, events);
        QFETCH(QStringList, expected);
        Fixture f;
        for (const QString& event : events)
            f.notifier.receive(parseEvent(event));
        // All events arrive at time 0, so one 10 s advance settles the whole batch.
        f.advance(10s);
        QCOMPARE(f.posted(), expected);
    }

    // Switching ready notices off must not also drop the sent notice that a ready would otherwise
    // have replaced. The second half shows the immediate recording-not-sent notice is held back
    // when failures are off; immediateNotices shows it still goes with only ready and sent off.
    void switchedOffKindsAreDroppedWithoutClearingOthers()
    {
        Fixture f;
        f.settings.update([](AppSettings& s) {
            s.notifyTranscriptReady = false;
            s.notifyVoiceMemoSent = true;
        });
        f.notifier.receive(CaptureEvent::sent("A"));
        f.notifier.receive(CaptureEvent::transcriptReady("A"));
        f.advance(10s);
        QCOMPARE(f.posted(), QStringList{"harkwell.transcript.A | Sending to Mirelon"});

        f.settings.update([](AppSettings& s) {
            s.notifyVoiceMemoSent = false;
            s.notifyTranscriptFailed = false;
        });
        f.notifier.receive(CaptureEvent::sent("B"));
        f.notifier.receive(CaptureEvent::failed("B", "failed"));
        f.notifier.recordingNotSent("260304-090000", "Upload is switched off.");
        // 60 s passes both the settle time and the cap, so nothing can still be waiting when the
        // count is checked.
        f.advance(60s);
        QCOMPARE(f.centre.posted().size(), 1);
    }

    // Batches of one kind become one summary named after the newest capture. Ready summaries list
    // the three newest titles and count the rest. Failed summaries use the last capture's reason
    // for all of them and open capture settings. Sent summaries point at the inbox folder rather
    // than at one note.
    void summaries_data()
    {
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("payloadKey");
        QTest::newRow("ready, newest three first") << QStringList{"r:A", "r:B", "r:C", "r:D", "r:E"} << "harkwell.transcripts.E"
                                                   << "5 transcripts ready"
                                                   << "Title E; Title D; Title C and 2 more"
                                                   << "filePath";
        // The capture named untitled has no title in its stub, so its id stands in its place in
        // the list.
        QTest::newRow("ready, three") << QStringList{"r:A", "r:B", "r:untitled"} << "harkwell.transcripts.untitled"
                                      << "3 transcripts ready"
                                      << "untitled; Title B; Title A"
                                      << "filePath";
        QTest::newRow("failed, reason of the last")
            << QStringList{"f:A:upload_failed", "f:B:failed", "f:C:poll_timeout"} << "harkwell.transcripts.failed.C"
            << "3 transcripts failed"
            << "Mirelon did not finish it in time for 3 captures. Send them again from Settings > Captures > Upload pending "
               "captures."
            << "action";
        QTest::newRow("sent") << QStringList{"s:A", "s:B"} << "harkwell.sent.B"
                              << "Sending 2 voice memos to Mirelon"
                              << "The transcripts follow over the next minutes."
                              << "filePath";
    }
    void summaries()
    {
        QFETCH(QStringList, events);
        QFETCH(QString, identifier);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QString, payloadKey);
        Fixture f;
        // Titled stubs for A to E, and one left untitled, cover every id the rows use.
        for (const QString id : {"A", "B", "C", "D", "E"})
            f.stub(id, {"Title " + id});
        f.stub("untitled");
        for (const QString& event : events)
            f.notifier.receive(parseEvent(event));
        f.advance(10s);
        QCOMPARE(f.centre.posted().size(), 1);
        const NotificationRequest r = f.centre.posted().constFirst();
        QCOMPARE(r.identifier, identifier);
        QCOMPARE(r.title, title);
        QCOMPARE(r.body, body);
        // payloadKey chooses between the capture-settings action and the inbox folder's path.
        const QMap<QString, QString> expected = payloadKey == "action" ? QMap<QString, QString>{{"action", "captureSettings"}}
                                                                       : QMap<QString, QString>{{"filePath", f.inbox()}};
        QCOMPARE(r.payload, expected);
    }

    // A failed after-transcript command joins its transcript's notice while that still waits, as
    // its first line: a banner shows no more than the first lines; "c:B" is B's command exiting 3.
    void aFailedCommandJoinsItsWaitingReadyNotice_data()
    {
        // "c:X" means X's after-transcript command failed; the other events use parseEvent's
        // notation.
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<bool>("failuresOn");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("alone");  // B's failure went at once, with nothing waiting to join
        // With a single capture, the failure sentence goes above the usual ready body.
        QTest::newRow("one of one") << QStringList{"r:A", "c:A"} << true
                                    << "The after-transcript command exited with status 3.\nTitle A\nVoice memo" << false;
        // With more than one capture, the failure names its capture's title, then the summary line
        // follows.
        QTest::newRow("one of two") << QStringList{"r:A", "r:B", "c:A"} << true
                                    << "For Title A, the after-transcript command exited with status 3.\nTitle B; Title A"
                                    << false;
        // When two commands fail, the sentence gives a count and points to the capture log instead
        // of naming titles.
        QTest::newRow("two of two") << QStringList{"r:A", "r:B", "c:B", "c:A"} << true
                                    << "The after-transcript command failed for 2 of them; the capture log says why.\nTitle "
                                       "B; Title A"
                                    << false;
        // B has no ready notice waiting, so its failure is posted on its own at once, and A's
        // ready notice stays plain.
        QTest::newRow("nothing waiting") << QStringList{"r:A", "c:B"} << true << "Title A\nVoice memo" << true;
        QTest::newRow("failures not notified") << QStringList{"r:A", "c:A", "c:B"} << false << "Title A\nVoice memo" << false;
    }
    void aFailedCommandJoinsItsWaitingReadyNotice()
    {
        QFETCH(QStringList, events);
        QFETCH(bool, failuresOn);
        QFETCH(QString, body);
        QFETCH(bool, alone);
        Fixture f;
        f.settings.update([&](AppSettings& s) { s.notifyTranscriptFailed = failuresOn; });
        f.stub("A", {"Title A"});
        f.stub("B", {"Title B"});
        for (const QString& event : events) {
            // Command failures go to commandFailed with a fixed reason; everything else goes
            // through receive.
            if (event.startsWith("c:"))
                f.notifier.commandFailed(event.mid(2), "exited with status 3");
            else
                f.notifier.receive(parseEvent(event));
        }
        f.advance(10s);
        // Expects two posts only when a failure could not join a waiting notice.
        QCOMPARE(f.centre.posted().size(), alone ? 2 : 1);
        if (alone) {
            // B's own notice comes first because it went at once, while A's ready waited for the
            // 10 s settle.
            const NotificationRequest& first = f.centre.posted().constFirst();
            QCOMPARE(first.identifier, QString("harkwell.aftertranscript.failed.B"));
            QCOMPARE(first.title, QString("After-transcript command failed"));
            QCOMPARE(first.body, QString("Title B\nThe after-transcript command exited with status 3. The end of its output is "
                                         "in the capture log."));
            QCOMPARE(first.payload, (QMap<QString, QString>{{"filePath", f.inbox() + "/B.md"}}));
        }
        // The last post is always the ready notice, which holds any failure that joined it.
        QCOMPARE(f.centre.posted().constLast().body, body);
    }

    // A vault that holds a recording up is told with its reason, and where to look: Settings'
    // captures, as for a failed transcript.
    void aVaultHoldingUpARecordingIsToldWithItsReason()
    {
        // Posted at once, with no advance of the clock. The reason gets a capital first letter and
        // a closing full stop inside the body.
        Fixture f;
        f.notifier.vaultHoldsUpCaptures(QStringLiteral("the disk it was on is not mounted at /media/disk"));
        QCOMPARE(f.centre.posted().size(), 1);
        const NotificationRequest r = f.centre.posted().constFirst();
        QCOMPARE(r.title, QStringLiteral("The vault cannot take new notes"));
        QCOMPARE(
            r.body, QStringLiteral("The disk it was on is not mounted at /media/disk. A recording waits to be captured; harkwell "
                                   "takes it as soon as the vault takes notes again, and nothing is lost meanwhile."));
        QCOMPARE(r.payload, (QMap<QString, QString>{{"action", "captureSettings"}}));
    }

    // Classification picks the words in brackets: voice_memo and meeting_recording get their own,
    // any other kind is called audio, and with no stub readable it falls back to voice memo.
    // Status picks the sentence.
    void singleFailure_data()
    {
        QTest::addColumn<bool>("hasStub");
        QTest::addColumn<QString>("classification");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("body");
        QTest::newRow("untitled voice memo, upload") << true << "voice_memo"
                                                     << "upload_failed"
                                                     << "X (voice memo): the upload failed. " + kSendAgain;
        QTest::newRow("meeting, timeout") << true << "meeting_recording"
                                          << "poll_timeout"
                                          << "X (meeting recording): Mirelon did not finish it in time. " + kSendAgain;
        QTest::newRow("other kind, failed") << true << "phone_call"
                                            << "failed"
                                            << "X (audio): Mirelon could not transcribe it. " + kSendAgain;
        QTest::newRow("unreadable stub") << false << ""
                                         << "failed"
                                         << "X (voice memo): Mirelon could not transcribe it. " + kSendAgain;
    }
    void singleFailure()
    {
        QFETCH(bool, hasStub);
        QFETCH(QString, classification);
        QFETCH(QString, status);
        QFETCH(QString, body);
        Fixture f;
        // The title is left empty, so the body names the capture by its id, X.
        if (hasStub)
            f.stub("X", {std::nullopt, classification});
        f.notifier.receive(CaptureEvent::failed("X", status));
        f.advance(10s);
        QCOMPARE(f.posted(), QStringList{"harkwell.transcript.failed.X | Transcript failed"});
        QCOMPARE(f.centre.posted().constFirst().body, body);
        QCOMPARE(f.centre.posted().constFirst().payload, (QMap<QString, QString>{{"action", "captureSettings"}}));
    }

    // Both absent and zero durations leave the length out. Under a minute is shown in seconds;
    // from 60 s on it is shown in minutes with halves rounded up, so 89 s is 1 min and 90 s is 2
    // min.
    void durationTexts_data()
    {
        QTest::addColumn<int>("seconds");  // -1: none in the stub
        QTest::addColumn<QString>("body");
        QTest::newRow("absent") << -1 << "T\nVoice memo";
        QTest::newRow("zero") << 0 << "T\nVoice memo";
        QTest::newRow("59 s") << 59 << "T\nVoice memo \u00B7 59 s";
        QTest::newRow("60 s") << 60 << "T\nVoice memo \u00B7 1 min";
        QTest::newRow("89 s") << 89 << "T\nVoice memo \u00B7 1 min";
        QTest::newRow("90 s") << 90 << "T\nVoice memo \u00B7 2 min";
        QTest::newRow("150 s") << 150 << "T\nVoice memo \u00B7 3 min";
    }
    void durationTexts()
    {
        QFETCH(int, seconds);
        QFETCH(QString, body);
        Fixture f;
        // A negative row value stands for no duration line at all.
        f.stub("A", {"T", "voice_memo", seconds < 0 ? std::nullopt : std::optional(seconds)});
        f.notifier.receive(CaptureEvent::transcriptReady("A"));
        f.advance(10s);
        QCOMPARE(f.centre.posted().constFirst().body, body);
    }

    // The obsidian link is added only once the vault has a .obsidian folder. Before that the
    // payload holds just the file path. The vault name holds &, + and #, so any of them left
    // unescaped would corrupt the query.
    void readyLinksIntoObsidianVaultsOnly()
    {
        Fixture f;
        f.settings.update([](AppSettings& s) { s.vaultName = "Notes & Ideas+#1"; });
        f.stub("A", {"T"});
        f.notifier.receive(CaptureEvent::transcriptReady("A"));
        f.advance(10s);
        QCOMPARE(f.centre.posted().constFirst().payload, (QMap<QString, QString>{{"filePath", f.inbox() + "/A.md"}}));

        QVERIFY(QDir().mkpath(f.vault() + "/.obsidian"));
        f.notifier.receive(CaptureEvent::transcriptReady("A"));
        f.advance(10s);
        const QMap<QString, QString> payload = f.centre.posted().last().payload;
        QCOMPARE(payload.value("filePath"), f.inbox() + "/A.md");
        // Strict parsing fails on characters that should have been percent-encoded. The file is
        // given relative to the vault, without its .md.
        const QUrl link(payload.value("obsidianLink"), QUrl::StrictMode);
        QVERIFY(link.isValid());
        QCOMPARE(link.scheme(), QString("obsidian"));
        QCOMPARE(link.host(), QString("open"));
        const QUrlQuery query(link);
        QCOMPARE(query.queryItemValue("vault", QUrl::FullyDecoded), QString("Notes & Ideas+#1"));
        QCOMPARE(query.queryItemValue("file", QUrl::FullyDecoded), QString("_inbox/A"));
    }

    // Covers four states in turn. Undecided: the first post asks and is declined. Undecided again,
    // but granted on asking: the post goes out. Denied: nothing is posted and the skip is logged.
    // Authorized, but the centre fails to add: the error is logged.
    void permissionPaths()
    {
        Fixture f;
        // Not asked yet: the first post asks, and goes out only once granted.
        f.centre.setAuthorization(NotificationAuthorization::NotDetermined);
        f.notifier.sendTest();
        QCOMPARE(f.centre.authorizationRequests(), 1);
        QVERIFY(f.centre.posted().isEmpty());
        QVERIFY(f.log().contains("[harkwell] notifications: permission declined"));

        f.centre.setGrantOnRequest(true);
        f.notifier.sendTest();
        QCOMPARE(f.posted(), QStringList{"harkwell.test | Transcript ready"});
        QVERIFY(f.log().contains("[harkwell] notifications: permission granted"));

        // Clears earlier posts so the denied check sees only what this step posts.
        f.centre.clearPosted();
        f.centre.setAuthorization(NotificationAuthorization::Denied);
        QVERIFY(f.notifier.notificationsDenied());
        f.notifier.sendTest();
        QVERIFY(f.centre.posted().isEmpty());
        QVERIFY(f.log().contains("[harkwell] notifications: off for harkwell; not posting harkwell.test"));

        f.centre.setAuthorization(NotificationAuthorization::Authorized);
        QVERIFY(!f.notifier.notificationsDenied());
        f.centre.setAddError(QString("service went away"));
        f.notifier.sendTest();
        QVERIFY(f.log().contains("[harkwell] notifications: could not post harkwell.test: service went away"));
    }

    // Without a bundle identifier, the centre's Denied state is not reported as denied, and
    // neither a request nor a post reaches the centre.
    void withoutBundleIdentifierNothingIsAskedOrPosted()
    {
        Fixture f(false);
        f.centre.setAuthorization(NotificationAuthorization::Denied);
        QVERIFY(!f.notifier.notificationsDenied());
        f.centre.setAuthorization(NotificationAuthorization::NotDetermined);
        f.notifier.sendTest();
        f.notifier.receive(CaptureEvent::transcriptReady("A"));
        f.advance(10s);
        QVERIFY(f.centre.posted().isEmpty());
        QCOMPARE(f.centre.authorizationRequests(), 0);
    }

    // The test notice and the not-sent notice post at once, with no clock advance, and the ready
    // and sent switches being off does not stop them. The not-sent notice opens the recorder
    // rather than a file.
    void immediateNotices()
    {
        Fixture f;
        f.settings.update([](AppSettings& s) {
            s.notifyTranscriptReady = false;
            s.notifyVoiceMemoSent = false;
        });
        f.notifier.sendTest();
        f.notifier.recordingNotSent("260304-090000", "Mirelon is not paired.");
        QCOMPARE(f.posted(),
            (QStringList{"harkwell.test | Transcript ready", "harkwell.recording.notsent.260304-090000 | Recording not sent"}));
        const NotificationRequest test = f.centre.posted().at(0);
        QCOMPARE(test.body, QString("This is a test notification from harkwell.\nMeeting recording \u00B7 42 min"));
        QCOMPARE(test.payload, (QMap<QString, QString>{{"filePath", f.inbox()}}));
        const NotificationRequest notSent = f.centre.posted().at(1);
        QCOMPARE(notSent.body, QString("Mirelon is not paired."));
        QCOMPARE(notSent.payload, (QMap<QString, QString>{{"action", "recorder"}}));
    }
};

// Runs the tests under a QCoreApplication, whose event loop the Fixture's processEvents calls
// need.
QTEST_GUILESS_MAIN(TranscriptNotifierTest)
#include "tst_transcript_notifier.moc"
