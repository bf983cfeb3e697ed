// The recorder's controller against the simulated audio system: a recording from start to the
// vault's inbox, pause and resume, discard, the all-silent stop, failed starts, the guards (disk,
// battery, silence, auto-stop), sleep and wake, quit, the echo decision, and unfinished recordings.

#include "SessionFixture.h"

#include "foundation/HarkwellLog.h"
#include "platform/media/AudioFileReader.h"
#include "platform/paths/Paths.h"
#include "support/Fifo.h"
#include "support/LogFile.h"
#include "support/SlowMount.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

using namespace harkwell;
using Kind = RecordingState::Kind;

namespace {

using test::logText;

// Lets a reader blocked in the FIFO go (a writer opens and closes the other end); true when one was
// waiting there.
bool releaseFifo(const QString& fifo)
{
    // A write-only open with O_NONBLOCK on a FIFO fails when no process has the read end open, so
    // success means a reader was waiting. Opening and then closing the write end gives that reader
    // end-of-file, which lets its blocked read or open return.
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Collects each segment's reason in segment order, so a test can check the recording's whole cut
// history in one comparison; for example, one pause and resume gives {"start", "resume"}.
QStringList reasons(const RecordingSidecar& sidecar)
{
    QStringList list;
    for (const auto& segment : sidecar.segments)
        list.append(segment.reason);
    return list;
}

}  // namespace

// Each slot builds its own SessionFixture, so the session, settings, simulated hardware and files
// of one test do not reach the next. Log checks use contains on logText rather than matching the
// whole log.
class TestRecordingSession : public QObject {
    Q_OBJECT

private slots:
    // Follows one recording through every state, from Starting to Idle, and checks what it leaves
    // on disk, in the inbox and in the notification list.
    void aRecordingGoesFromStartIntoTheInbox()
    {
        test::SessionFixture f;
        // Records every stateChanged kind in order, so the brief Starting and Finishing states can
        // be checked later along with the lasting ones.
        QList<Kind> states;
        connect(f.session.get(), &RecordingSession::stateChanged, this,
            [&](const RecordingState& state) { states.append(state.kind); });

        f.start();

        QCOMPARE(f.session->state().kind, Kind::Recording);
        const QString id = f.id();
        // The id is taken from the fixture's clock. In the prompt test, moving the clock on one
        // second gives 260304-090001 instead.
        QCOMPARE(id, QStringLiteral("260304-090000"));
        QVERIFY(f.session->options().includeMicrophone);
        QVERIFY(f.power.holding());
        const auto live = f.sidecarOnDisk(id);
        QVERIFY(live);
        QCOMPARE(live->status, QStringLiteral("recording"));
        QCOMPARE(live->microphoneName, std::optional<QString>("MacBook Microphone"));
        // With the microphone included, the left channel carries the microphone and the right
        // carries the system mix. A refused microphone gives the system stereo layout instead.
        QCOMPARE(live->channelLayout, QStringLiteral("L=microphone,R=system"));
        QCOMPARE(reasons(*live), QStringList{"start"});
        QCOMPARE(f.session->consentReminder(), std::optional<QString>(RecordingSession::kDefaultConsentText));
        QCOMPARE(f.notifications.posted().size(), 1);
        // The identifier ends with the recording id, so the notice can later be withdrawn for this
        // recording alone.
        QCOMPARE(f.notifications.posted().first().identifier, "harkwell.recorder.consent." + id);
        QVERIFY(f.session->consentNotified());

        f.play(3.0);
        // A peak above 0.1 shows that the simulated system audio reaches the meters, not only the
        // file.
        QVERIFY(f.session->meters().levels().systemPeak > 0.1f);
        QCOMPARE(f.session->elapsedClock().elapsed(), 3.0);
        f.stopAndSend();

        QCOMPARE(f.session->state().kind, Kind::Idle);
        // The stop passes through Finishing before Idle. Starting and Recording were already
        // recorded during start.
        QCOMPARE(states, (QList<Kind>{Kind::Starting, Kind::Recording, Kind::Finishing, Kind::Idle}));
        // The result names the id, the folder it went to and the length in whole seconds, then
        // adds the upload status.
        QCOMPARE(f.session->lastResult(), std::optional<QString>("Saved 260304-090000 to _inbox (3 s); Mirelon upload is off"));
        QVERIFY(QFileInfo(f.inbox() + "/260304-090000.md").isFile());
        QVERIFY(QFileInfo(f.inbox() + "/.audio/260304-090000.m4a").size() > 1000);
        // The work folder is removed only after a handover that arrived. In the failed-handover
        // tests the folder stays.
        QVERIFY(!QFileInfo::exists(f.workFolder(id)));
        // The power hold taken at start is released once the recording has been handed over.
        QVERIFY(!f.power.holding());
        QCOMPARE(f.session->currentId(), std::nullopt);
        QVERIFY(logText().contains("[harkwell] recorder: handed over 260304-090000 (3 s), upload uploadOff"));
    }

    // Five seconds waited while paused add nothing: elapsed stays at 2.0. After resuming, one more
    // second played brings it to 3.0.
    void pauseBanksTimeAndResumeCutsANewSegment()
    {
        test::SessionFixture f;
        f.start();
        f.play(2.0);
        f.session->pause();
        QCOMPARE(f.session->state().kind, Kind::Paused);
        // Pausing rewrites recording.json at once, so a crash while paused leaves the status
        // "paused" on disk.
        QCOMPARE(f.sidecarOnDisk(f.id())->status, QStringLiteral("paused"));
        f.wait(5.0);
        QCOMPARE(f.session->elapsed(), 2.0);

        f.session->resume();
        QCOMPARE(f.session->state().kind, Kind::Recording);
        f.play(1.0);
        QCOMPARE(f.session->elapsed(), 3.0);
        const auto live = f.sidecarOnDisk(f.id());
        // Resume opens a second segment with its own reason rather than appending to the first
        // one.
        QCOMPARE(reasons(*live), (QStringList{"start", "resume"}));
        QCOMPARE(live->status, QStringLiteral("recording"));
    }

    // Two rows run the same body: one discards straight from Recording, the other from Paused.
    void discardRemovesEverything_data()
    {
        QTest::addColumn<bool>("paused");
        QTest::newRow("while recording") << false;
        QTest::newRow("while paused") << true;
    }
    void discardRemovesEverything()
    {
        QFETCH(bool, paused);
        test::SessionFixture f;
        f.start();
        f.play(1.0);
        if (paused)
            f.session->pause();
        const QString id = f.id();

        f.session->discard();

        // Discarding goes directly to Idle with no Finishing step, and it deletes the work folder
        // instead of sending it.
        QCOMPARE(f.session->state().kind, Kind::Idle);
        QVERIFY(!QFileInfo::exists(f.workFolder(id)));
        QCOMPARE(f.session->elapsed(), 0.0);
        QVERIFY(!f.power.holding());
        // Warnings from the discarded recording do not carry over to the idle panel.
        QVERIFY(f.session->warnings().isEmpty());
        QVERIFY(logText().contains("[harkwell] recorder: discarded " + id));
    }

    // The clause about the microphone appears in the message only when the microphone was part of
    // the recording.
    void anAllSilentRecordingIsKeptBack_data()
    {
        QTest::addColumn<bool>("withMicrophone");
        QTest::addColumn<QString>("clause");
        QTest::newRow("no microphone") << false << "";
        QTest::newRow("a silent microphone") << true << " and the microphone was silent";
    }
    void anAllSilentRecordingIsKeptBack()
    {
        QFETCH(bool, withMicrophone);
        QFETCH(QString, clause);
        test::SessionFixture f;
        // Stopping f.zoom's playback leaves the system side with nothing to capture.
        f.hal.setPlaying(f.zoom, false);
        f.hal.setName("mic", "MacBook Microphone");
        f.hal.removeDevice("mic");
        // A new default input named Silent Microphone replaces the usual one. When it is included,
        // both sides of the recording stay quiet.
        SimulatedAudioHardware::Device mic{"mic2", "Silent Microphone", {1}, {}, 48000, AudioTransport::kBuiltIn};
        f.hal.addDevice(mic);
        f.hal.setDefaultInput("mic2");
        f.start(withMicrophone);
        f.play(2.0);
        const QString id = f.id();

        f.stopAndSend();

        const QString message = "Nothing was recorded: no system audio reached harkwell" + clause
                                + ". Linux asks no permission for system audio: check that PipeWire runs and the sound "
                                  "plays on the default output before the next recording. This recording is silent; "
                                  "discard it under Silent recording "
                                + id + ".";
        // A recording that is silent on every side ends in Failed rather than Idle, and the
        // message ends with the id under which it can be found and discarded.
        QCOMPARE(f.session->state(), RecordingState::failed(message));
        // notSent receives the id and the same message the panel shows, in that order.
        QCOMPARE(f.notSent, (QStringList{id, message}));
        QCOMPARE(f.session->pendingRecovery().size(), 1);
        // The work folder stays and is offered for recovery, flagged as silent on the system side.
        QVERIFY(f.session->pendingRecovery().first().systemSideSilent);
        QVERIFY(QFileInfo::exists(f.workFolder(id)));
        QVERIFY(!QFileInfo::exists(f.inbox() + "/" + id + ".md"));

        // Discarding the failed state leaves the recording on offer.
        f.session->discard();
        // Only the failed state is cleared here; the recording itself is left alone.
        QCOMPARE(f.session->state().kind, Kind::Idle);
        QVERIFY(QFileInfo::exists(f.workFolder(id)));
        QCOMPARE(f.session->pendingRecovery().size(), 1);
    }

    // The microphone was heard and then turned off: the recording holds speech and is sent.
    void aMicrophoneHeardThenTurnedOffIsSent()
    {
        test::SessionFixture f;
        f.hal.setPlaying(f.zoom, false);
        f.start(true);
        f.play(3.0);
        // change switches the microphone off partway through. waitFor drives the coroutine to
        // completion before playing resumes.
        QCoro::waitFor(f.session->change(f.options(false)));
        f.play(1.0);
        const QString id = f.id();

        f.stopAndSend();

        QCOMPARE(f.session->state().kind, Kind::Idle);
        // The system side was silent all along, but the microphone heard during the first 3 s is
        // enough to send. Nothing is held back.
        QVERIFY(f.notSent.isEmpty());
        QVERIFY(QFileInfo(f.inbox() + "/" + id + ".md").isFile());
    }

    // Heard, turned off, turned on again silent, then a crash: the recording holds speech and is
    // offered to be sent.
    void aMicrophoneHeardEarlierKeepsTheRecordingAudible()
    {
        test::SessionFixture f;
        f.hal.setPlaying(f.zoom, false);
        f.start(true);
        f.play(3.0);
        QCoro::waitFor(f.session->change(f.options(false)));
        f.play(1.0);
        f.hal.removeDevice("mic");
        f.hal.addDevice({"mic2", "Silent Microphone", {1}, {}, 48000, AudioTransport::kBuiltIn});
        f.hal.setDefaultInput("mic2");
        QCoro::waitFor(f.session->change(f.options(true)));
        f.play(2.0);
        const QString id = f.id();
        // A silent microphone after speech does not set micSideSilent, neither in the live sidecar
        // nor after the quit that follows.
        QVERIFY(!f.sidecarOnDisk(id)->micSideSilent);

        f.session->closeForTermination();
        QVERIFY(!f.sidecarOnDisk(id)->micSideSilent);
        // makeSession stands in for the next launch over the same home folder, so launchCheck
        // finds the folder left by closeForTermination.
        f.makeSession();
        QCoro::waitFor(f.session->launchCheck());
        QCOMPARE(f.session->pendingRecovery().size(), 1);
        // Because the recording is not flagged silent, recoverSend takes it to the inbox like any
        // other.
        QVERIFY(!RecordingRecovery::flaggedSilent(f.session->pendingRecovery().first()));
        QCoro::waitFor(f.session->recoverSend(id));

        QCOMPARE(f.session->state().kind, Kind::Idle);
        QVERIFY(QFileInfo(f.inbox() + "/.audio/" + id + ".m4a").isFile());
    }

    // The launch check reads the work folders, and re-measures the audio of a recording flagged
    // silent, off the main thread: a segment that does not answer (a FIFO here) holds up the list,
    // not the application, and the list is the same once it arrives.
    void theLaunchCheckReadsTheAudioOffTheMainThread()
    {
        test::SessionFixture f;
        f.start();
        f.play(2.0);
        const QString id = f.id();
        f.session->closeForTermination();
        // Rewrites the kept sidecar so that both sides are flagged silent and an extra first
        // segment points at segment-000.caf. The launch check must then re-measure the audio,
        // starting with that file.
        RecordingSidecar flagged = *f.sidecarOnDisk(id);
        flagged.systemSideSilent = flagged.micSideSilent = true;
        flagged.segments.prepend(flagged.segments.first());
        flagged.segments.first().file = QStringLiteral("segment-000.caf");
        RecordingRecovery::saveSidecar(flagged);
        const QString fifo = f.workFolder(id) + "/segment-000.caf";
        // A FIFO at the segment's path makes any open for reading block until a writer appears, so
        // a read on the calling thread would hang there.
        QVERIFY(test::makeFifo(fifo));
        f.makeSession();

        // Should the check read on the calling thread, it is let go after a while and fails.
        std::atomic<bool> returned{false}, held{false};
        std::thread watchdog([&] {
            // launchCheck gets 10 s to return. Only after that does the watchdog begin freeing
            // readers, so a check that reads in the background is never released by it early.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!returned && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            while (!returned) {
                if (releaseFifo(fifo))
                    held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        // launchCheck returns a task. If its first step read the segment on this thread, the call
        // itself would block on the FIFO until the watchdog let it go.
        QCoro::Task<> checking = f.session->launchCheck();
        returned = true;
        watchdog.join();
        // held is set only when the call had still not returned after 10 s and a reader was found
        // blocked on the FIFO.
        QVERIFY2(!held, "the launch check waited on a segment file on the main thread");
        // While the background read waits on the FIFO, the list is still empty.
        QVERIFY(f.session->pendingRecovery().isEmpty());

        // The comma expression frees the FIFO on every poll, then tests the list. Polling
        // continues until the recording appears, for up to 10 s.
        QTRY_VERIFY_WITH_TIMEOUT((releaseFifo(fifo), f.session->pendingRecovery().size() == 1), 10000);
        QCoro::waitFor(checking);
        QCOMPARE(f.session->pendingRecovery().first().id, id);
        QVERIFY(!RecordingRecovery::flaggedSilent(f.session->pendingRecovery().first()));
        // The re-measure clears the silent flags on disk as well as in the offered entry.
        QVERIFY(!RecordingRecovery::flaggedSilent(*f.sidecarOnDisk(id)));
    }

    // The microphone turned on late gets the same grace before it is called silent.
    void theSilentMicrophoneWarningCountsFromWhenItCameOn()
    {
        // The USB microphone replaces the default input. The fixture's system audio keeps playing,
        // so only the microphone side can be silent.
        test::SessionFixture f;
        f.hal.removeDevice("mic");
        f.hal.addDevice({"mic2", "USB Microphone", {1}, {}, 48000, AudioTransport::kUsb});
        f.hal.setDefaultInput("mic2");
        f.start(false);
        f.play(10.0);
        // The microphone joins after 10 s of recording. If the grace were counted from the start,
        // the 3 s that follow would already produce a warning.
        QCoro::waitFor(f.session->change(f.options(true)));

        f.play(3.0);
        QVERIFY(f.warningTexts().isEmpty());
        f.play(5.0);
        // Counted from when it came on: no warning 3 s in, one warning 8 s in, past the 6 s the
        // guards wait.
        QCOMPARE(f.warningTexts().size(), 1);
    }

    // Cycles the audio server skips are silence in the file, so the timeline keeps to the wall
    // clock, and their total is kept in recording.json and the note.
    void skippedCyclesAreSilenceAndCounted()
    {
        test::SessionFixture f;
        f.start();
        f.play(1.0);
        // 24000 frames at 48 kHz are the 0.5 s that should appear as lostSeconds and as silence in
        // the file.
        f.hal.skipCycles(24000);
        f.play(1.0);
        const QString id = f.id();
        // The live sidecar already holds the loss, before any stop, so a crash keeps it too.
        QCOMPARE(f.sidecarOnDisk(id)->lostSeconds, std::optional(0.5));

        f.session->closeForTermination();

        const auto kept = f.sidecarOnDisk(id);
        QCOMPARE(kept->lostSeconds, std::optional(0.5));
        const auto reader = AudioFileReader::open(f.workFolder(id) + "/" + kept->segments.first().file);
        QVERIFY(reader);
        // Each buffer holds 200000 frames, more than the 120000 expected, so a file that is too
        // long shows up as a count mismatch rather than being cut off.
        std::vector<float> left(200'000), right(200'000);
        float* channels[] = {left.data(), right.data()};
        qint64 frames = 0;
        // Each read moves both channel pointers forward by the frames returned. The loop ends on
        // an empty optional or a zero count.
        while (const auto read = (*reader)->read(channels, 200'000 - frames))
            if (*read > 0) {
                channels[0] += *read;
                channels[1] += *read;
                frames += *read;
            } else {
                break;
            }
        // 1 s played, 0.5 s skipped and 1 s played make 2.5 s, which is 120000 frames: the
        // timeline follows the wall clock.
        QCOMPARE(frames, qint64(2.5 * 48000));
        // The microphone's filters ring out for a few samples into the gap.
        const auto quiet = [&](const std::vector<float>& side) {
            // Samples 48000 to 72000 are 1.0 s to 1.5 s, the skipped half second, on each side.
            return std::all_of(side.begin() + 48000, side.begin() + 72000, [](float v) { return std::abs(v) < 1e-4f; });
        };
        QVERIFY(quiet(left) && quiet(right));
        QVERIFY(logText().contains("the audio server skipped cycles: 24000 frame(s) (0.50 s) lost so far, recorded as "
                                   "silence"));
        // The skip is recorded as silence without the capture ring overflowing.
        QVERIFY(!logText().contains("ring full"));

        f.makeSession();
        QCoro::waitFor(f.session->launchCheck());
        QCoro::waitFor(f.session->recoverSend(id));
        QFile note(f.inbox() + "/" + id + ".md");
        QVERIFY(note.open(QIODevice::ReadOnly));
        // The note's front matter carries the loss as lost_audio_sec, at the two-space indent
        // checked here.
        QVERIFY(note.readAll().contains("\n  lost_audio_sec: 0.5\n"));
    }

    void aStartThatCannotRunFails_data()
    {
        // Each row names the fault to inject and the start of the message the panel should show.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("no output device") << "output"
                                          << "Could not start recording: No audio output device is available; the "
                                             "system audio tap needs one as its clock.";
        QTest::newRow("the recordings folder is a file") << "folder"
                                                         << "Could not create the recording folder: ";
        // The audio system's call and code are for the log; the panel says what to do.
        QTest::newRow("no audio server") << "server"
                                         << "Could not start recording: No PipeWire audio server is running; start it "
                                            "and press Record again.";
    }
    void aStartThatCannotRunFails()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        test::SessionFixture f;
        // The faults are no default output, a tap creation that fails with kNotRunning, and a file
        // occupying the recordings folder's path.
        if (fault == "output")
            f.hal.setDefaultOutput(QString());
        else if (fault == "server")
            f.hal.failCall(SimulatedAudioHardware::Call::CreateTap, HalError::kNotRunning);
        else
            f.home.writeFile(Paths::recordingsFolder(), "a file");

        f.start();

        QCOMPARE(f.session->state().kind, Kind::Failed);
        // startsWith, because the folder message continues with the system's error text after the
        // colon.
        QVERIFY2(f.session->state().message.startsWith(message), qPrintable(f.session->state().message));
        if (fault == "server")
            QTRY_VERIFY(logText().contains("(connecting to PipeWire) failed: 'stop' (1937010544)"));
        QCOMPARE(f.session->currentId(), std::nullopt);
        // In the folder row the path exists as the file that was written there, so only the other
        // rows must leave nothing behind.
        QVERIFY(!QFileInfo::exists(f.workFolder("260304-090000")) || fault == "folder");
        QVERIFY(!f.power.holding());

        // From failed a start begins afresh.
        if (fault == "output") {
            f.hal.setDefaultOutput("speakers");
            f.start();
            QCOMPARE(f.session->state().kind, Kind::Recording);
        }
    }

    void startsInTheSameSecondGetSuffixes()
    {
        test::SessionFixture f;
        // With the plain id and _2 both taken, the next free suffix is _3.
        QVERIFY(QDir().mkpath(f.workFolder("260304-090000")));
        QVERIFY(QDir().mkpath(f.workFolder("260304-090000_2")));
        f.start();
        QCOMPARE(f.id(), QStringLiteral("260304-090000_3"));
    }

    void aRefusedMicrophoneRecordsSystemAudioOnly()
    {
        test::SessionFixture f;
        // A denied microphone does not stop the start. The recording continues with system audio
        // only and one MicrophoneAccess warning.
        f.microphone.setAuthorization(MicrophoneAuthorization::Denied);
        f.start();
        QCOMPARE(f.session->state().kind, Kind::Recording);
        QVERIFY(!f.session->options().includeMicrophone);
        QCOMPARE(f.session->warnings().size(), 1);
        QCOMPARE(f.session->warnings().first().kind, RecordingWarning::Kind::MicrophoneAccess);
        // With no microphone, both channels carry the system mix's own left and right.
        QCOMPARE(f.sidecarOnDisk(f.id())->channelLayout, QStringLiteral("L=system-left,R=system-right"));
    }

    void aStartOvertakenDuringThePromptStandsDown()
    {
        test::SessionFixture f;
        f.microphone.setAuthorization(MicrophoneAuthorization::NotDetermined);
        f.microphone.setAnswer(true);
        // Prompts are held, so the first start waits in Starting until answerPrompts releases
        // them.
        f.microphone.holdPrompts();
        QCoro::Task<> first = f.session->start(f.options());
        QCOMPARE(f.session->state().kind, Kind::Starting);
        // Discarding during the prompt returns to Idle at once, while the first start's coroutine
        // is still suspended.
        f.session->discard();
        QCOMPARE(f.session->state().kind, Kind::Idle);
        f.clock.advance(std::chrono::seconds(1));
        // An app source with the microphone included, different from the fixture's default
        // options, so the sidecar shows which start won.
        const RecordingOptions zoomCall{RecordingSource::app("us.zoom.xos", "Zoom"), true, std::nullopt};
        QCoro::Task<> second = f.session->start(zoomCall);
        f.microphone.answerPrompts();
        QCoro::waitFor(std::move(first));
        // Both tasks finish after the answer. The first must stand down without making a folder or
        // taking over the session.
        QCoro::waitFor(std::move(second));

        // One recording, the second start's, with one work folder.
        QCOMPARE(f.session->state().kind, Kind::Recording);
        QCOMPARE(f.id(), QStringLiteral("260304-090001"));
        QCOMPARE(f.sidecarOnDisk(f.id())->source, zoomCall.source);
        // The recordings folder holds only the second start's folder, which carries the later
        // second in its id.
        QCOMPARE(QDir(Paths::recordingsFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"260304-090001"});
        QVERIFY(f.session->warnings().isEmpty());
    }

    void theDiskFloorStopsAndSends_data()
    {
        // -1 means unset, mapped to nullopt below. Row one reports only important usage, exactly
        // at the 1 GiB floor, which does not stop.
        QTest::addColumn<qint64>("important");
        QTest::addColumn<qint64>("available");
        QTest::addColumn<bool>("stops");
        QTest::newRow("exactly 1 GiB for important usage") << qint64(1'073'741'824) << qint64(-1) << false;
        QTest::newRow("one byte less") << qint64(1'073'741'823) << qint64(1'073'741'823) << true;
        // Available space one byte under 256 MiB (268435456 bytes) stops; exactly 256 MiB keeps
        // recording.
        QTest::newRow("under 256 MiB available") << qint64(-1) << qint64(268'435'455) << true;
        QTest::newRow("exactly 256 MiB available") << qint64(-1) << qint64(268'435'456) << false;
    }
    void theDiskFloorStopsAndSends()
    {
        QFETCH(qint64, important);
        QFETCH(qint64, available);
        QFETCH(bool, stops);
        test::SessionFixture f;
        // Each measure is either reported or left as nullopt, so each floor can be tested on its
        // own.
        f.disk.setCapacity({.available = available < 0 ? std::nullopt : std::optional(available),
            .importantUsage = important < 0 ? std::nullopt : std::optional(important)});
        f.start();

        f.play(1.0);

        if (!stops) {
            QCOMPARE(f.session->state().kind, Kind::Recording);
            return;
        }
        // Stopping, encoding and handing over run asynchronously, so the test polls for Idle for
        // up to 20 s.
        QTRY_COMPARE_WITH_TIMEOUT(f.session->state().kind, Kind::Idle, 20000);
        // The reason for the stop is appended after the usual handover result.
        QVERIFY2(f.session->lastResult()->endsWith("; Mirelon upload is off. Recording stopped: the disk is nearly full."),
            qPrintable(*f.session->lastResult()));
    }

    // The floor is read against what this user may still write: the blocks kept for root count
    // as full.
    void theDiskFloorReadsTheUsersShare_data()
    {
        QTest::addColumn<qint64>("userBlocks");  // f_bavail, of 4 KiB
        QTest::addColumn<qint64>("freeBlocks");  // f_bfree, root's reserve included
        QTest::addColumn<bool>("stops");
        // 262144 blocks of 4096 bytes are exactly 1 GiB.
        constexpr qint64 oneGiB = 262'144;
        QTest::newRow("exactly 1 GiB for the user") << oneGiB << oneGiB + 13'107 << false;
        // The user has one block less than 1 GiB while 5 GiB are free counting root's reserve. The
        // stop shows that f_bavail is what is compared.
        QTest::newRow("free only within root's reserve") << oneGiB - 1 << 5 * oneGiB << true;
    }
    void theDiskFloorReadsTheUsersShare()
    {
        QFETCH(qint64, userBlocks);
        QFETCH(qint64, freeBlocks);
        QFETCH(bool, stops);
        test::SessionFixture f;
        struct statvfs volume { };
        volume.f_bsize = volume.f_frsize = 4096;
        volume.f_blocks = fsblkcnt_t(8 * freeBlocks);
        volume.f_bavail = fsblkcnt_t(userBlocks);
        volume.f_bfree = fsblkcnt_t(freeBlocks);
        // The statvfs values go to the fixture's disk, so the session's floor check reads this
        // volume.
        f.disk.setFileSystem(volume);
        f.start();

        f.play(1.0);

        if (!stops) {
            QCOMPARE(f.session->state().kind, Kind::Recording);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(f.session->state().kind, Kind::Idle, 20000);
        QVERIFY(f.session->lastResult()->endsWith("Recording stopped: the disk is nearly full."));
    }

    // A disk that stops taking the audio ends the recording, and what reached it is still sent.
    void aFailingDiskStopsAndSendsWhatWasSaved_data()
    {
        QTest::addColumn<bool>("onResume");
        QTest::addColumn<QString>("note");
        QTest::newRow("a write fails while recording")
            << false
            << "Recording stopped: harkwell could not save the audio to disk (No space left on device). What was saved "
               "before is being sent.";
        QTest::newRow("no segment opens on resume")
            << true << "Could not resume the recording (No space left on device); what was recorded is being sent.";
    }
    void aFailingDiskStopsAndSendsWhatWasSaved()
    {
        QFETCH(bool, onResume);
        QFETCH(QString, note);
        test::SessionFixture f;
        f.start();
        f.play(2.0);
        const QString id = f.id();

        if (onResume) {
            f.session->pause();
            // Opening the new segment on resume fails, so the recording has only what was saved
            // before the pause.
            f.segmentDisk.opensFail = true;
            f.session->resume();
        } else {
            // The writer drains the audio on its own thread: the 2 s played are on disk before the
            // disk fails (all but the tail the canceller's delay line still holds).
            QTRY_VERIFY_WITH_TIMEOUT(f.segmentDisk.framesWritten.load() >= 2 * 48000 - 4800, 10000);
            // From here on every write fails; the half second that follows is lost.
            f.segmentDisk.writesFail = true;
            f.play(0.5);
            // The session's next check, a second on, finds the failed write.
            QTRY_VERIFY_WITH_TIMEOUT(f.segmentDisk.failedWrites.load() > 0, 10000);
            // Moves the clock past the session's next check so it sees the failed write.
            f.wait(1.0);
        }

        QTRY_COMPARE_WITH_TIMEOUT(f.session->state().kind, Kind::Idle, 20000);
        // "(2 s)": only the audio saved before the failure counts toward the reported length.
        QVERIFY2(f.session->lastResult()->startsWith("Saved " + id + " to _inbox (2 s)"), qPrintable(*f.session->lastResult()));
        QVERIFY2(f.session->lastResult()->endsWith(note), qPrintable(*f.session->lastResult()));
        QVERIFY(QFileInfo(f.inbox() + "/.audio/" + id + ".m4a").isFile());
        QVERIFY(!f.power.holding());
        // The write-failure log line is checked only in the row where a write actually failed.
        if (!onResume)
            QVERIFY(logText().contains("[harkwell] recorder: writing " + id + " failed (No space left on device); stopping"));
    }

    void theBatteryWarningComesAndGoes()
    {
        test::SessionFixture f;
        f.hal.setPlaying(f.zoom, false);  // no silence warnings beside it
        f.power.setOnBattery(true);
        f.start(false);
        // The warning is raised at start when on battery, and only then, since the silent system
        // side is kept from adding warnings of its own.
        const QString text = "On battery power: closing the lid puts this computer to sleep and interrupts the recording.";
        QCOMPARE(f.warningTexts(), QStringList{text});

        f.power.setOnBattery(false);
        f.play(30.0, false);
        // Switching to mains clears the warning within the 30 s played; going back to battery
        // raises it again.
        QVERIFY(f.warningTexts().isEmpty());
        f.power.setOnBattery(true);
        f.play(30.0, false);
        QCOMPARE(f.warningTexts(), QStringList{text});
    }

    void silentSidesAreWarnedAboutOnce()
    {
        // The replacement microphone is the only side left quiet, so the single warning names it.
        test::SessionFixture f;
        f.hal.removeDevice("mic");
        f.hal.addDevice({"mic2", "USB Microphone", {1}, {}, 48000, AudioTransport::kUsb});
        f.hal.setDefaultInput("mic2");
        f.start();

        f.play(5.0);
        // At 5 s there is no warning yet. At 8 s, past the 6 s the guards wait, there is one.
        QVERIFY(f.warningTexts().isEmpty());  // the guards wait 6 s
        f.play(3.0);

        QCOMPARE(f.warningTexts(),
            QStringList{"No sound is reaching harkwell from the microphone (USB Microphone). Check that it is not "
                        "muted, or pick another microphone in Settings > Recording."});
        f.play(4.0);
        // Four more silent seconds add nothing: each side is warned about once per recording.
        QCOMPARE(f.warningTexts().size(), 1);
    }

    void autoStopAfterMinutesOfSilence_data()
    {
        // Unset and 0 both leave auto-stop off; 1 stops after a minute of silence.
        QTest::addColumn<std::optional<int>>("minutes");
        QTest::addColumn<bool>("stops");
        QTest::newRow("unset") << std::optional<int>() << false;
        QTest::newRow("0") << std::optional<int>(0) << false;
        QTest::newRow("1") << std::optional<int>(1) << true;
    }
    void autoStopAfterMinutesOfSilence()
    {
        QFETCH(std::optional<int>, minutes);
        QFETCH(bool, stops);
        test::SessionFixture f;
        f.settings.update([&](AppSettings& s) { s.recordingAutoStopMinutes = minutes; });
        f.start(false);
        f.play(1.0);  // some sound, then none
        f.session->pause();
        // 120 s spent paused would pass the minute if counted, so the recording still running at
        // 59 s shows paused time is left out.
        f.wait(120.0);  // paused time never counts
        f.session->resume();
        f.wait(59.0);
        QCOMPARE(f.session->state().kind, Kind::Recording);

        // 59 + 2 = 61 s of silence while recording, past the 60 s limit in the row set to 1
        // minute.
        f.wait(2.0);

        if (!stops) {
            QCOMPARE(f.session->state().kind, Kind::Recording);
            return;
        }
        // First wait for the recording to leave Recording, then for the stop and handover to
        // finish.
        QTRY_VERIFY_WITH_TIMEOUT(f.session->state().kind != Kind::Recording, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(f.session->state().kind, Kind::Idle, 20000);
        QVERIFY(f.session->lastResult()->endsWith(". Stopped automatically after 1 min of silence."));
    }

    void sleepAndWake_data()
    {
        // Each row pairs a power source with whether the recording was paused when sleep began.
        QTest::addColumn<bool>("onBattery");
        QTest::addColumn<bool>("paused");
        QTest::newRow("on battery while recording") << true << false;
        QTest::newRow("on mains while paused") << false << true;
    }
    void sleepAndWake()
    {
        QFETCH(bool, onBattery);
        QFETCH(bool, paused);
        test::SessionFixture f;
        f.start(false);
        f.play(1.0);
        if (paused)
            f.session->pause();
        f.power.setOnBattery(onBattery);
        // The consent notice posted at start is cleared, so the count below sees only what sleep
        // and wake post.
        f.notifications.clearPosted();

        f.power.sleep();
        f.clock.advance(std::chrono::minutes(20));
        // 20 minutes on the simulated clock, which the warning reports as 09:00 to 09:20.
        f.power.wake();

        // The interruption notice is posted only when the computer slept on battery.
        QCOMPARE(f.notifications.posted().size(), onBattery ? 1 : 0);
        if (onBattery) {
            QCOMPARE(f.notifications.posted().first().identifier, "harkwell.recorder.sleep." + f.id());
            QCOMPARE(f.notifications.posted().first().title, QStringLiteral("Recording interrupted"));
        }
        QVERIFY(f.warningTexts().contains("This computer slept from 09:00 to 09:20; the recording has a gap there."));
        // Sleep time is not counted: elapsed stays at the 1 s played.
        QCOMPARE(f.session->elapsed(), 1.0);
        // Waking while recording opens a new segment marked "wake". A paused recording gets no new
        // segment.
        QCOMPARE(reasons(*f.sidecarOnDisk(f.id())), paused ? QStringList{"start"} : (QStringList{"start", "wake"}));
        QVERIFY(logText().contains(
            QStringLiteral("the Mac is going to sleep during %1 (%2)").arg(f.id(), onBattery ? "battery" : "power")));
    }

    void theConsentNoticeIsWithdrawnWhenTheRecordingEnds_data()
    {
        // Three ways a recording can end, each of which must withdraw the consent notice.
        QTest::addColumn<QString>("end");
        QTest::newRow("stopped and sent") << "stop";
        QTest::newRow("discarded while paused") << "discard";
        QTest::newRow("the app quits") << "quit";
    }
    void theConsentNoticeIsWithdrawnWhenTheRecordingEnds()
    {
        QFETCH(QString, end);
        test::SessionFixture f;
        f.start();
        f.play(1.0);
        const QString notice = "harkwell.recorder.consent." + f.id();
        QCOMPARE(f.notifications.posted().first().identifier, notice);
        f.session->pause();
        f.session->resume();
        // Pausing and resuming keep the notice, because the recording is still under way.
        QVERIFY2(f.notifications.removed().isEmpty(), "withdrawn while still recording");

        if (end == "stop") {
            f.play(1.0);
            f.stopAndSend();
        } else if (end == "discard") {
            f.session->pause();
            f.session->discard();
        } else {
            f.session->closeForTermination();
        }

        QCOMPARE(f.notifications.removed(), QStringList{notice});
        // The next recording posts its own, and withdraws only that one.
        f.makeSession();
        f.notifications.clearPosted();
        f.start();
        f.session->discard();
        QCOMPARE(f.notifications.removed().size(), 2);
        QCOMPARE(f.notifications.removed().last(), f.notifications.posted().first().identifier);
    }

    void aQuitKeepsTheRecordingForRecovery()
    {
        test::SessionFixture f;
        f.start();
        f.play(2.0);
        const QString id = f.id();

        f.session->closeForTermination();

        // A quit writes status "stopped", the end time and the levels into the sidecar, so the
        // next launch can offer the recording with its silence flags.
        const auto kept = f.sidecarOnDisk(id);
        QCOMPARE(kept->status, QStringLiteral("stopped"));
        QVERIFY(kept->endedAt);
        QVERIFY(!kept->systemSideSilent);
        QVERIFY(kept->levels);
        QVERIFY(!f.power.holding());

        f.makeSession();  // the next launch
        QCoro::waitFor(f.session->launchCheck());
        QCOMPARE(f.session->pendingRecovery().size(), 1);
        QCOMPARE(f.session->pendingRecovery().first().id, id);
        // The launch check logs the count and the ids of what it found.
        QVERIFY(logText().contains("[harkwell] recorder: 1 unfinished recording(s) found: " + id));
    }

    void anUnfinishedRecordingIsSentFromRecovery_data()
    {
        QTest::addColumn<bool>("audioAtLaunch");
        QTest::newRow("audio system answers") << true;
        QTest::newRow("no audio system at the next launch") << false;
    }
    void anUnfinishedRecordingIsSentFromRecovery()
    {
        QFETCH(bool, audioAtLaunch);
        test::SessionFixture f;
        f.start();
        f.play(2.0);
        const QString id = f.id();
        f.session->closeForTermination();
        // The false row starts the next session with no audio system, which must not block sending
        // from recovery.
        f.makeSession(audioAtLaunch);
        QCoro::waitFor(f.session->launchCheck());
        QCOMPARE(f.session->pendingRecovery().size(), 1);

        QList<Kind> states;
        connect(f.session.get(), &RecordingSession::stateChanged, this,
            [&](const RecordingState& state) { states.append(state.kind); });
        auto sending = f.session->recoverSend(id);
        // The second press is refused with a log line rather than starting another send.
        auto again = f.session->recoverSend(id);  // a second press while the first runs
        QCoro::waitFor(again);
        QCoro::waitFor(sending);

        // Only one Finishing and one Idle appear: the second press adds no states.
        QCOMPARE(states, (QList<Kind>{Kind::Finishing, Kind::Idle}));
        QCOMPARE(f.session->lastResult(), std::optional<QString>("Saved " + id + " to _inbox (2 s); Mirelon upload is off"));
        QVERIFY(f.session->pendingRecovery().isEmpty());
        // Once the send is done, neither the recovery list nor the in-flight set holds the id.
        QVERIFY(f.session->recoveriesInFlight().isEmpty());
        QVERIFY(!QFileInfo::exists(f.workFolder(id)));
        QVERIFY(QFileInfo(f.inbox() + "/.audio/" + id + ".m4a").isFile());
        QVERIFY(logText().contains("[harkwell] recorder: recovery: " + id + " is already being sent"));
    }

    void aHandOverThatDoesNotArriveKeepsTheRecording()
    {
        test::SessionFixture f;
        // A file where the inbox folder should be makes the handover fail.
        f.home.writeFile("Vault/_inbox", "a file where the inbox goes");
        f.start();
        f.play(1.0);
        const QString id = f.id();

        f.stopAndSend();

        QCOMPARE(f.session->state(), RecordingState::failed("Could not send the recording " + id
                                                            + ": the audio did not arrive in the vault's _inbox/.audio. It "
                                                              "is kept and can be sent again."));
        QVERIFY(QFileInfo::exists(f.workFolder(id)));
        // The sidecar is left "encoded": the audio was produced, but it never reached the vault.
        QCOMPARE(f.sidecarOnDisk(id)->status, QStringLiteral("encoded"));
        QCOMPARE(f.session->pendingRecovery().size(), 1);

        // Discarding it from the list removes it and returns the session to idle.
        f.session->recoverDiscard(id);
        QVERIFY(!QFileInfo::exists(f.workFolder(id)));
        QVERIFY(f.session->pendingRecovery().isEmpty());
        QCOMPARE(f.session->state().kind, Kind::Idle);
    }

    // A vault whose disk stops answering once the recording's notes are written: the window's
    // thread is never held by the look that confirms the parts arrived, and the recording is kept.
    void aVaultThatStopsAnsweringHoldsNeitherTheWindowNorTheRecording()
    {
        test::SessionFixture f;
        // A mount under the home folder whose listings and lookups hang.
        test::SlowMount dead(f.home.path() + "/Dead", 30, test::SlowMount::Hang::ListingAndLookups);
        QVERIFY2(dead.start(), qPrintable(dead.error()));
        // The fixture's submitted hook moves the vault onto the hanging mount, so only the checks
        // after the notes are written meet it.
        f.submitted = [&] { f.settings.update([](AppSettings& s) { s.vaultPath = "~/Dead"; }); };
        f.start();
        f.play(1.0);
        const QString id = f.id();

        QElapsedTimer sinceTick;
        qint64 longestPause = 0;
        QTimer ticks;
        // Every 20 ms tick records the longest time since the last tick. A blocked event loop
        // shows up as one long gap.
        connect(&ticks, &QTimer::timeout, this, [&] { longestPause = std::max(longestPause, sinceTick.restart()); });
        ticks.start(20);
        sinceTick.start();
        f.stopAndSend();
        ticks.stop();
        longestPause = std::max(longestPause, sinceTick.elapsed());  // a hold at the end meets no tick after it

        // Held, the thread would have paused for as long as the mount hangs.
        QVERIFY2(longestPause < 10'000, qPrintable(QString("the thread paused %1 ms").arg(longestPause)));
        // A vault that does not answer ends in Failed with the recording kept and offered again.
        QCOMPARE(f.session->state(), RecordingState::failed("Could not send the recording " + id
                                                            + ": the vault's disk does not answer. It is kept and can be "
                                                              "sent again."));
        QVERIFY(QFileInfo::exists(f.workFolder(id)));
        QCOMPARE(f.session->pendingRecovery().size(), 1);
    }

    void discardingACopiedFolderRemovesOnlyThatCopy()
    {
        test::SessionFixture f;
        f.start();
        f.play(1.0);
        const QString id = f.id();
        f.session->closeForTermination();
        // The copy's folder name, id plus " (copy)", is accepted as a recovery id, so both folders
        // are offered.
        const QString copy = id + " (copy)";
        QVERIFY(QDir().mkpath(f.workFolder(copy)));
        for (const QString& name : QDir(f.workFolder(id)).entryList(QDir::Files))
            QVERIFY(QFile::copy(f.workFolder(id) + "/" + name, f.workFolder(copy) + "/" + name));
        f.makeSession();
        QCoro::waitFor(f.session->launchCheck());
        QCOMPARE(f.session->pendingRecovery().size(), 2);

        f.session->recoverDiscard(copy);

        QVERIFY(!QFileInfo::exists(f.workFolder(copy)));
        // Discarding the copy leaves the original folder and its recording.json in place.
        QVERIFY(QFileInfo::exists(f.workFolder(id) + "/recording.json"));
        QCOMPARE(f.session->pendingRecovery().size(), 1);
        QCOMPARE(f.session->pendingRecovery().first().id, id);
    }

    // A link in the recordings folder is not offered, and neither Discard nor Send reaches
    // through it.
    void aLinkedFolderIsNeitherOfferedNorDeleted()
    {
        test::SessionFixture f;
        f.start();
        f.play(1.0);
        const QString id = f.id();
        f.session->closeForTermination();
        // The work folder is moved outside and a symbolic link put where it was, so anything that
        // follows links would reach the moved files.
        const QString outside = f.home.make("Elsewhere") + "/" + id;
        QVERIFY(QDir().rename(f.workFolder(id), outside));
        QVERIFY(QFile::link(outside, f.workFolder(id)));
        const QStringList held = QDir(outside).entryList(QDir::Files, QDir::Name);
        f.makeSession();

        QCoro::waitFor(f.session->launchCheck());
        f.session->recoverDiscard(id);
        QCoro::waitFor(f.session->recoverSend(id));

        QVERIFY(f.session->pendingRecovery().isEmpty());
        // The moved folder lists the same files as before: discard deleted nothing through the
        // link.
        QCOMPARE(QDir(outside).entryList(QDir::Files, QDir::Name), held);
        // Send produced no audio from the linked folder either.
        QVERIFY(!QFileInfo::exists(f.inbox() + "/.audio/" + id + ".m4a"));
    }

    void anIdThatIsNotAFolderNameRemovesNothing_data()
    {
        QTest::addColumn<QString>("id");
        // Rows that name a parent, the recordings folder itself, or nothing at all, rather than
        // one recording's folder.
        QTest::newRow("the folder above") << "..";
        QTest::newRow("further up") << "../../../..";
        QTest::newRow("the recordings folder itself") << ".";
        QTest::newRow("empty") << QString();
    }
    void anIdThatIsNotAFolderNameRemovesNothing()
    {
        QFETCH(QString, id);
        test::SessionFixture f;
        // Decoys near the recordings folder: another recording's sidecar, and a file in
        // application support that a path escaping upward could reach.
        f.home.writeFile(Paths::recordingsFolder() + "/260304-080000/recording.json", "{}");
        f.home.writeFile(Paths::applicationSupport() + "/ledger.json", "{}");

        f.session->recoverDiscard(id);
        QCoro::waitFor(f.session->recoverSend(id));

        QVERIFY(QFileInfo::exists(Paths::applicationSupport() + "/ledger.json"));
        QVERIFY(QFileInfo::exists(Paths::recordingFolder("260304-080000") + "/recording.json"));
        // The vault folder is still there after both calls.
        QVERIFY(QFileInfo::exists(f.home.path() + "/Vault"));
        // The id is quoted in the log; in the empty row the quotes enclose nothing.
        QVERIFY(logText().contains("[harkwell] recorder: recovery: “" + id + "” is not a recording id; not discarding"));
    }

    void theEchoDecision_data()
    {
        // Each row gives the setting, the expected active state and whether the speaker warning
        // appears.
        QTest::addColumn<EchoCancellationMode>("mode");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("speakerWarning");
        QTest::newRow("automatic on built-in speakers") << EchoCancellationMode::Automatic << true << false;
        QTest::newRow("on") << EchoCancellationMode::On << true << false;
        QTest::newRow("off on speakers warns") << EchoCancellationMode::Off << false << true;
    }
    void theEchoDecision()
    {
        QFETCH(EchoCancellationMode, mode);
        QFETCH(bool, active);
        QFETCH(bool, speakerWarning);
        test::SessionFixture f;
        f.settings.update([&](AppSettings& s) { s.recordingEchoCancellation = mode; });
        f.start();
        QCOMPARE(f.session->echoCancellationActive(), active);
        // The fixture's output is the built-in speakers in every row, so Automatic turns
        // cancellation on.
        QCOMPARE(f.session->outputKind(), AudioOutputKind::BuiltInSpeakers);
        // The speaker warning appears only when cancellation is off and the sound comes from the
        // speakers.
        QCOMPARE(f.warningTexts().contains("The sound comes out of the speakers, so the microphone also hears the others. "
                                           "Use headphones, or turn on echo cancellation in Settings > Recording."),
            speakerWarning);
    }

    void visibleConsentReminder()
    {
        test::SessionFixture f;
        // With notification permission undecided, no consent notice is posted; the window shows
        // the reminder instead.
        f.notifications.setAuthorization(NotificationAuthorization::NotDetermined);
        f.start(false);
        QVERIFY(!f.session->consentNotified());
        f.wait(61.0);
        // After 61 s the visible reminder still stands, since no notice carried it.
        QCOMPARE(f.session->visibleConsentReminder(), std::optional<QString>(RecordingSession::kDefaultConsentText));
        QVERIFY(f.notifications.posted().isEmpty());

        test::SessionFixture notified;
        notified.start(false);
        // With the notice posted, the visible reminder is shown at 59 s and gone one second later,
        // at the minute.
        notified.wait(59.0);
        QVERIFY(notified.session->visibleConsentReminder());
        notified.wait(1.0);
        QCOMPARE(notified.session->visibleConsentReminder(), std::nullopt);
    }
};

// Runs the test object under QCoreApplication, without a GUI application.
QTEST_GUILESS_MAIN(TestRecordingSession)
#include "tst_recording_session.moc"
