// The recording engine on the simulated audio system: what it records (frame for frame, through
// the writer into segment files), what it builds and tears down, how it fails to start, and how it
// follows the devices while it runs (rebuilds, retries, rate and output changes, wake, restarts).

#include "audio/AudioRingBuffer.h"
#include "audio/RecorderDeviceNames.h"
#include "audio/RecordingEngine.h"
#include "audio/RecordingWriter.h"
#include "foundation/HarkwellLog.h"
#include "platform/clock/FakeClock.h"
#include "platform/paths/Paths.h"
#include "support/LogFile.h"
#include "support/SimulatedAudioRig.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <sndfile.h>

#include <unistd.h>

using namespace harkwell;
using namespace std::chrono_literals;
using Tone = SimulatedAudioHardware::Tone;
using Call = SimulatedAudioHardware::Call;

namespace {

// Bundle id, display name and process id of the app that the single-app tests record.
// newProcessesOfTheAppJoinTheTap adds helper processes at kZoomPid + 1 and kZoomPid + 2 under ids
// that start with this bundle id.
constexpr char kZoomId[] = "us.zoom.xos";
constexpr char kZoomName[] = "zoom.us";
constexpr qint64 kZoomPid = 5100;
// The pid of a second playing app. Only the all-audio tap may pick it up:
// recordsWhatTheSimulationPlays adds its left tone to the expected sample only when no single app
// is chosen.
constexpr qint64 kMusicPid = 5200;

using test::logText;

// Counts how many times `text` occurs in the log text that logText returns. Counting is what lets
// tests assert "exactly once" or "not yet" for rebuilds, drops and stops.
qsizetype logCount(const QString& text) { return logText().count(text); }

// Reads a whole sound file as interleaved floats, so frame i's channels sit at samples[channels *
// i + c]. If the file cannot be opened, it returns an empty vector and leaves `frames` untouched,
// so callers that check `frames` still see their own initial value.
std::vector<float> readFrames(const QString& path, qint64* frames = nullptr)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return {};
    // Sized from the header's frame and channel counts, so sf_readf_float has room for every frame
    // in one call.
    std::vector<float> samples(size_t(info.frames * info.channels));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    // The frame count is optional output; recordsWhatTheSimulationPlays compares it with the
    // number of frames it delivered.
    if (frames)
        *frames = info.frames;
    return samples;
}

// The all-audio source with the microphone on or off. An empty `uid` means no chosen input, so the
// engine takes the default input; a uid names the device the tests want, which may be missing or
// output-only.
RecordingOptions allAudio(bool microphone, std::optional<QString> uid = std::nullopt)
{
    return {RecordingSource::allAudio(), microphone, std::move(uid)};
}

// The single-app source for the app above, never with a chosen microphone. graphShape and the
// reconfigure test use it to compare against all audio.
RecordingOptions zoom(bool microphone) { return {RecordingSource::app(kZoomId, kZoomName), microphone, std::nullopt}; }

// The laptop with Zoom and a music player playing, the engine on a fake clock, and what its
// signals reported.
struct Fixture {
    // Declared first, so it is destroyed last, after the engine and the rig that may still use it.
    test::TempHome home;
    FakeClock clock;
    test::SimulatedAudioRig rig;
    // A reference into the rig, bound after `rig` is built because members initialise in
    // declaration order.
    SimulatedAudioHardware& hal = rig.hal;
    // Each app is added with a pid, a playing flag and a left and a right tone (frequency,
    // amplitude). The probe check later treats {500, 0.3f} as the left channel.
    AudioObjectId zoomProcess = rig.addApp(kZoomId, kZoomName, kZoomPid, true, {500, 0.3f}, {700, 0.2f});
    AudioObjectId musicProcess = rig.addApp("com.example.music", "Music", kMusicPid, true, {220, 0.1f}, {330, 0.1f});
    // This process playing too: the all-audio tap must leave it out.
    AudioObjectId ownProcess = hal.addProcess({qint64(::getpid()), "app.harkwell.Harkwell", true, {900, 0.5f}, {900, 0.5f}});

    // Declared after `rig` and `clock`, so the engine is destroyed before the hardware and clock
    // it was built on. make() replaces it, and reset() destroys it mid-recording.
    std::unique_ptr<RecordingEngine> engine;
    // Every levelsMeasured reading in arrival order. levelsEveryTenthOfASecond counts these to
    // check one reading per 100 ms tick.
    QList<RecordingLevels> levels;
    // formatChanged notices as (sample rate, microphone name). Rebuilds and rate changes each add
    // one; a change of output kind alone adds none.
    QList<QPair<double, std::optional<QString>>> formats;
    // Messages from the failed signal. failedRebuildsRetryThenReportOnce checks that four failed
    // rebuilds add only one.
    QStringList errors;
    // Each outputKindChanged value; it stays empty when a rebuild keeps the same kind of output.
    QList<AudioOutputKind> kinds;

    // Builds a new engine for `options` on this fixture's hardware and clock and records its
    // signals in the lists above. Any earlier engine is destroyed, so a reference returned by an
    // earlier call must not be used after this one.
    RecordingEngine& make(const RecordingOptions& options)
    {
        // make_unique builds the new engine before the assignment frees the old one. For a short
        // time both exist, and the old engine's destructor then releases what it made on the
        // shared hardware.
        engine = std::make_unique<RecordingEngine>(options, hal, clock);
        RecordingEngine* made = engine.get();
        // The lambdas capture the fixture, not the engine. The fixture outlives every engine it
        // holds, so the connections never outlive their target.
        QObject::connect(
            made, &RecordingEngine::levelsMeasured, [this](const RecordingLevels& reading) { levels.append(reading); });
        QObject::connect(made, &RecordingEngine::formatChanged, [this](double rate, const std::optional<QString>& mic) {
            formats.append({rate, mic});
        });
        QObject::connect(made, &RecordingEngine::failed, [this](const QString& message) { errors.append(message); });
        QObject::connect(made, &RecordingEngine::outputKindChanged, [this](AudioOutputKind kind) { kinds.append(kind); });
        return *engine;
    }

    // Lets queued notices land, then moves the fake clock by `step` and lets the sleepers due run.
    void pass(std::chrono::milliseconds step = 0ms)
    {
        // Handles notices already queued at the current fake time before moving the clock, so a
        // listener reacts at the moment its notice was sent, not after the step.
        settle();
        // With no step, pass() only drains events. The device-change tests use this when a notice
        // should be handled at once without any timer coming due.
        if (step > 0ms)
            clock.advance(step);
        // A second drain runs the timers that the advance made due and any events those timers
        // queue.
        settle();
    }
    // Static because it only touches the Qt event loop, not the fixture.
    static void settle()
    {
        // Five rounds let chains of notices that queue further events settle, without spinning
        // until the loop is idle.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
};

}  // namespace

class RecordingEngineTest : public QObject {
    Q_OBJECT
private slots:
    // Crosses the two sources with the microphone switch, so each source is tested both with and
    // without a second sub-device.
    void recordsWhatTheSimulationPlays_data()
    {
        QTest::addColumn<bool>("app");
        QTest::addColumn<bool>("microphone");
        QTest::newRow("all audio, microphone off") << false << false;
        QTest::newRow("all audio, microphone on") << false << true;
        QTest::newRow("one app, microphone off") << true << false;
        QTest::newRow("one app, microphone on") << true << true;
    }
    // Records from start to finished file and checks every frame against the simulated tones. It
    // also checks the tap, the aggregate device and the log lines that the start writes.
    void recordsWhatTheSimulationPlays()
    {
        QFETCH(bool, app);
        QFETCH(bool, microphone);
        Fixture f;
        RecordingEngine& engine = f.make(app ? zoom(microphone) : allAudio(microphone));
        // start() returns an expected-like result; here it must succeed and leave the engine
        // Running.
        QVERIFY(engine.start());
        QCOMPARE(engine.phase(), RecordingEngine::Phase::Running);
        QCOMPARE(engine.sampleRate(), 48000.0);
        QCOMPARE(engine.microphoneName(),
            microphone ? std::optional<QString>(test::SimulatedAudioRig::kMicrophoneName) : std::nullopt);
        QCOMPARE(engine.outputKind(), AudioOutputKind::BuiltInSpeakers);
        // Output latency is the speakers' frames over the rate: (480 + 512) / 48000 ≈ 0.0207 s,
        // which the log below rounds to 21 ms.
        QCOMPARE(engine.outputLatency(), (480.0 + 512.0) / 48000.0);

        const QList<RecorderHAL::TapDescription> taps = f.hal.taps();
        QCOMPARE(taps.size(), 1);
        // For all audio the tap is exclusive and lists the processes to leave out, which is only
        // this process. For one app it lists the single process to include. The log line's
        // "excluding" or "including 1 process(es)" says the same.
        QCOMPARE(taps[0].exclusive, !app);
        QCOMPARE(taps[0].processes, app ? QList<AudioObjectId>{f.zoomProcess} : QList<AudioObjectId>{f.ownProcess});
        // The tap must be private and must not mute what the apps play.
        QVERIFY(taps[0].isPrivate && !taps[0].muted);
        const QList<RecorderHAL::AggregateDescription> aggregates = f.hal.aggregates();
        QCOMPARE(aggregates.size(), 1);
        // The aggregate's uid starts with kRecorderAggregateUidPrefix, the prefix the recorder
        // gives its own aggregate devices.
        QVERIFY(aggregates[0].uid.startsWith(kRecorderAggregateUidPrefix));
        QCOMPARE(aggregates[0].name, QString("harkwell Recorder"));
        // The speakers clock the aggregate whether or not the microphone joins it.
        QCOMPARE(aggregates[0].clockDeviceUid, std::optional<QString>(test::SimulatedAudioRig::kSpeakersUid));
        // The microphone joins as a second sub-device only when it is on. graphShape covers
        // layouts where the output is not a sub-device.
        QCOMPARE(aggregates[0].subDevices.size(), microphone ? 2 : 1);
        if (microphone)
            QVERIFY(aggregates[0].subDevices[1].driftCompensation);
        QCOMPARE(aggregates[0].taps.size(), 1);
        // The aggregate includes the tap by its uuid, which ties the two devices together.
        QCOMPARE(aggregates[0].taps[0].uid, taps[0].uuid);

        RecordingSidecar sidecar;
        sidecar.id = "e2e";
        RecordingWriter writer(RecordingPaths::workFolder("e2e"), sidecar, f.clock);
        // Opens the first segment at the engine's rate and microphone name before draining starts,
        // so every delivered frame has a file to go into.
        QVERIFY(writer.beginSegment(engine.sampleRate(), engine.microphoneName(), "start", false, 0.0));
        writer.startDraining(engine.ring());
        // The hardware's sample position before delivery. Tones are computed from absolute
        // positions, so expected samples are indexed from here.
        const qint64 first = f.hal.position();
        // Uneven block sizes, including 37 and a 10000 larger than one buffer, check that blocks
        // are joined without gaps. deliver returns 1 while the recorder's IO callback is
        // registered; stopReleasesEverything shows it returns 0 once the callback is gone.
        for (qint64 block : {480, 512, 4096, 10000, 37})
            QCOMPARE(f.hal.deliver(block), 1);
        // 480 + 512 + 4096 + 10000 + 37 = 15125 frames in all.
        const qint64 total = 480 + 512 + 4096 + 10000 + 37;
        // Waits up to 10 s for the writer thread to read every frame from the ring. Finishing
        // before this could cut off the tail.
        QTRY_COMPARE_WITH_TIMEOUT(engine.ring()->readCount(), total, 10000);
        // The writer finishes before the engine stops, so the engine's ring stays valid while the
        // writer drains it.
        writer.finish();
        engine.stop();

        qint64 frames = 0;
        // The first segment's file in the work folder; it must hold exactly the delivered frames.
        const std::vector<float> samples = readFrames(RecordingPaths::workFolder("e2e") + "/segment-001.caf", &frames);
        QCOMPARE(frames, total);
        // The simulated microphone's tone: 300 Hz at amplitude 0.25.
        const Tone micTone{300, 0.25f};
        for (qint64 i = 0; i < total; ++i) {
            const qint64 n = first + i;
            const float left = f.hal.tapSample(taps[0], 0, n, 48000);
            const float right = f.hal.tapSample(taps[0], 1, n, 48000);
            // With the microphone on, the left channel is the microphone and the right channel is
            // the tap's two channels averaged. For example, tap samples 0.4 and 0.2 give 0.3 on
            // the right. With the microphone off, the tap's channels pass through unchanged.
            const float wantL = microphone ? micTone.sample(n, 48000) : left;
            const float wantR = microphone ? (left + right) * 0.5f : right;
            // Samples are compared exactly, so any resampling, gain or offset by a frame fails
            // here and reports the first bad frame.
            if (samples[size_t(2 * i)] != wantL || samples[size_t(2 * i + 1)] != wantR)
                QFAIL(qPrintable(QString("frame %1: (%2, %3), expected (%4, %5)")
                                     .arg(i)
                                     .arg(samples[size_t(2 * i)])
                                     .arg(samples[size_t(2 * i + 1)])
                                     .arg(wantL)
                                     .arg(wantR)));
        }
        // What was recorded is what the apps played, never this process's own sound.
        const Tone zoomLeft{500, 0.3f}, musicLeft{220, 0.1f};
        // Checks the tap's own content at one frame 1234 frames into the recording: the app's left
        // tone, plus the music's left tone for all audio. The own process's 900 Hz tone at 0.5
        // never appears.
        const qint64 probe = first + 1234;
        const float expectedLeft = zoomLeft.sample(probe, 48000) + (app ? 0.0f : musicLeft.sample(probe, 48000));
        QCOMPARE(f.hal.tapSample(taps[0], 0, probe, 48000), expectedLeft);
        // Exactly one IO thread, carrying the recorder's thread name.
        QCOMPARE(f.hal.ioThreadNames(), QStringList{QLatin1String(kRecorderIOThreadName)});

        const QString log = logText();
        QVERIFY(log.contains(QString("[harkwell] recorder: engine started (%1, 48000 Hz, microphone %2)")
                                 .arg(app ? kZoomName : "All audio", microphone ? "MacBook Pro Microphone" : "off")));
        QVERIFY(log.contains(QString("tap created (%1, 2 ch, 48000 Hz, %2 1 process(es))")
                                 .arg(app ? kZoomName : "All audio", app ? "including" : "excluding")));
        QVERIFY(log.contains("output MacBook Pro Speakers is builtInSpeakers"));
        // The playback delay rounds to 21 ms. At this latency the echo reference is not delayed at
        // all.
        QVERIFY(log.contains("output MacBook Pro Speakers plays 21 ms after the tap; echo reference delayed 0 ms"));
    }

    // Levels come on a 100 ms tick of the fake clock, reporting the audio delivered since the last
    // tick and zeros when none arrived.
    void levelsEveryTenthOfASecond()
    {
        Fixture f;
        RecordingEngine& engine = f.make(allAudio(true));
        QVERIFY(engine.start());
        // 4800 frames are 100 ms at 48 kHz, so a single tick covers them.
        f.hal.deliver(4800);
        f.pass(100ms);
        QCOMPARE(f.levels.size(), 1);
        QVERIFY(qAbs(f.levels[0].micPeak - 0.25f) < 0.01f);
        // The microphone is a pure sine, so its RMS is its peak over √2: 0.25 / 1.414 ≈ 0.177.
        QVERIFY(qAbs(f.levels[0].micRms - 0.25f / std::sqrt(2.0f)) < 0.01f);
        // The system peak comes from the summed app tones. The test only bounds it, since the mix
        // depends on every tone.
        QVERIFY(f.levels[0].systemPeak > 0.1f && f.levels[0].systemPeak <= 1.0f);
        // No callback since the last tick: four zeros.
        f.pass(100ms);
        QCOMPARE(f.levels.size(), 2);
        QCOMPARE(f.levels[1], RecordingLevels{});
        // Paused: nothing reaches the ring, the meters still move.
        engine.meter().paused.store(1);
        const int64_t written = engine.ring()->writeCount();
        f.hal.deliver(4800);
        QCOMPARE(engine.ring()->writeCount(), written);
        f.pass(100ms);
        QVERIFY(f.levels.last().micPeak > 0.2f);
        // After stop the tick stops too, so another 100 ms adds no fourth reading.
        engine.stop();
        f.pass(100ms);
        QCOMPARE(f.levels.size(), 3);
    }

    // Frames that do not fit the ring are dropped and counted. The count is logged at most once
    // every five seconds, with its running total.
    void fullRingDropsAreLoggedAtMostEveryFiveSeconds()
    {
        Fixture f;
        RecordingEngine& engine = f.make(allAudio(false));
        QVERIFY(engine.start());
        // One delivery of kRingFrames + 1000 frames with no writer draining fills the ring and
        // drops exactly the excess 1000.
        f.hal.deliver(RecordingEngine::kRingFrames + 1000);
        f.pass(100ms);
        QVERIFY(logText().contains("ring full, 1000 frame(s) dropped so far (the writer is not keeping up)"));
        // 500 more dropped frames within five seconds of the first line must not log again.
        f.hal.deliver(500);
        f.pass(100ms);
        QCOMPARE(logCount("ring full"), 1);
        f.pass(5s);
        // Five seconds on, the total of 1000 + 500 = 1500 is logged.
        QVERIFY(logText().contains("ring full, 1500 frame(s) dropped so far"));
    }

    // After stop or destruction nothing made on the hardware remains: no aggregate, no tap, no IO
    // callback and no listener. The engine then refuses to start again.
    void stopReleasesEverything()
    {
        Fixture f;
        RecordingEngine& engine = f.make(zoom(true));
        // Stopping a never-started engine writes no "engine stopped" line; the count below stays
        // at one.
        engine.stop();  // before start: harmless, and silent
        QCOMPARE(logCount("engine stopped"), 0);

        // This make destroys the first engine, so `engine` must not be used from here on.
        RecordingEngine& second = f.make(zoom(true));
        QVERIFY(second.start());
        QVERIFY(f.hal.listenerCount() > 0);
        // Exactly one listener on the system object's process list, which start registers for the
        // single-app source.
        QCOMPARE(f.hal.listenerCount(RecorderHAL::kSystemObject, AudioProperty::ProcessObjectList), 1);
        QCOMPARE(f.hal.startedCount(), 1);
        second.stop();
        // A second stop is a no-op: the "engine stopped" line is still counted once below.
        second.stop();
        QCOMPARE(f.hal.aggregates().size(), 0);
        QCOMPARE(f.hal.taps().size(), 0);
        QCOMPARE(f.hal.ioProcCount(), 0);
        QCOMPARE(f.hal.listenerCount(), 0);
        // With the IO callback gone, a delivery reaches no callback and returns 0.
        QCOMPARE(f.hal.deliver(480), 0);
        QCOMPARE(logCount("engine stopped"), 1);
        QCOMPARE(second.phase(), RecordingEngine::Phase::Stopped);
        // A stopped engine stays Stopped; a recording needs a new engine, and the message says so.
        const auto again = second.start();
        QVERIFY(!again);
        QCOMPARE(again.error().message, QString("This recorder was already stopped; start a new recording."));
        // Destroying an engine mid-recording releases its devices too.
        RecordingEngine& third = f.make(allAudio(false));
        QVERIFY(third.start());
        // Destroying the running engine through the fixture must release the hardware the way stop
        // does.
        f.engine.reset();
        QCOMPARE(f.hal.aggregates().size(), 0);
        QCOMPARE(f.hal.taps().size(), 0);
        QCOMPARE(f.hal.listenerCount(), 0);
    }

    // The log's message names the audio system's call and code; what the screen shows says what
    // happened in this computer's words.
    void startFailures_data()
    {
        QTest::addColumn<QString>("fault");
        // Matched as a regular expression, since the format fault's message includes an object id
        // that varies.
        QTest::addColumn<QString>("message");  // a regular expression
        QTest::addColumn<QString>("shown");
        // Two user texts shared by several rows, so the rows differ only in the log message.
        const QString attach = "The recorder could not attach to its PipeWire streams.";
        const QString noSystemAudio = "The recorder found no system audio among its PipeWire streams.";
        QTest::newRow("tap") << "tap"
                             << "^Creating the system audio tap \\(connecting to PipeWire\\) failed: 'what' \\(2003329396\\)$"
                             << "PipeWire could not capture the system audio.";
        QTest::newRow("tap format") << "format"
                                    << "^Reading 'tfmt' of audio object \\d+ failed: -50$"
                                    << "PipeWire did not tell the system audio's format.";
        QTest::newRow("silent tap") << "channels"
                                    << "^The system audio tap reports no channels\\.$"
                                    << "PipeWire's capture of the system audio has no channels.";
        QTest::newRow("no output") << "output"
                                   << "^No audio output device is available; the system audio tap needs one as its clock\\.$"
                                   << "No audio output device is available; the system audio tap needs one as its clock.";
        QTest::newRow("aggregate")
            << "aggregate"
            << "^Creating the recorder's private aggregate device \\(AudioHardwareCreateAggregateDevice\\) failed: -50$"
            << "PipeWire could not join the system audio and the microphone into one recording.";
        // The user text here adds advice because a needed device is gone. The "no IO proc id" row
        // below shows the plain attach text alone.
        QTest::newRow("IO proc")
            << "proc"
            << "^Creating the recorder's IO callback \\(AudioDeviceCreateIOProcIDWithBlock\\) failed: '!dev' \\(560227702\\)$"
            << attach
                   + " An audio device it needs is not there any more; check the sound settings "
                     "and press Record again.";
        QTest::newRow("no IO proc id") << "noproc"
                                       << "^Core Audio returned no IO callback for the recorder's device\\.$" << attach;
        QTest::newRow("device start")
            << "start"
            << "^Starting the recorder's audio device \\(AudioDeviceStart\\) failed: 'stop' \\(1937010544\\)$"
            << "No PipeWire audio server is running; start it and press Record again.";
        QTest::newRow("no tap buffers") << "buffers"
                                        << "^The recorder's audio device has no system audio input \\(buffers \\[1\\]\\)\\.$"
                                        << noSystemAudio;
        QTest::newRow("app not playing") << "app"
                                         << "^Slack is not using audio right now\\. Start Slack first, or record All audio\\.$"
                                         << "Slack is not using audio right now. Start Slack first, or record All audio.";
    }
    // Injects one fault per row, then checks the error message against the pattern and the text
    // the user sees. A failed start must leave the engine Idle with every partly built object
    // released and no listener left.
    void startFailures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        QFETCH(QString, shown);
        Fixture f;
        RecordingOptions options = allAudio(true);
        // Each fault fails one step of the build, in the order the start takes them: tap, tap
        // format and channels, output, aggregate, IO callback, device start, buffer layout and app
        // lookup. The "app" row instead names a bundle id that has no audio process in the rig.
        if (fault == "tap")
            f.hal.failCall(Call::CreateTap, HalError::kUnspecified);
        else if (fault == "channels")
            f.hal.setTapFormat(RecorderHAL::TapFormat{RecorderHAL::TapFormat::kLinearPcm, 1, 32, 0, 48000});
        else if (fault == "output")
            f.hal.setDefaultOutput(QString());
        else if (fault == "aggregate")
            f.hal.failCall(Call::CreateAggregate, -50);
        else if (fault == "proc")
            f.hal.failCall(Call::CreateIOProc, HalError::kBadDevice);
        else if (fault == "noproc")
            f.hal.setIOProcWithoutId(true);
        else if (fault == "start")
            f.hal.failCall(Call::StartDevice, HalError::kNotRunning);
        else if (fault == "buffers")
            f.hal.setAggregateInputs(QList<int>{1});
        else if (fault == "app")
            options = {RecordingSource::app("com.tinyspeck.slackmacgap", "Slack"), true, std::nullopt};
        else if (fault == "format")
            f.hal.failRead(f.ownProcess + 1, AudioProperty::TapFormat, -50);  // the next object made is the tap

        RecordingEngine& engine = f.make(options);
        // Started with the microphone on, so each fault is hit with the largest graph.
        const auto started = engine.start();
        QVERIFY(!started);
        QVERIFY2(QRegularExpression(message).match(started.error().message).hasMatch(), qPrintable(started.error().message));
        QCOMPARE(started.error().userText(), shown);
        // A failed start leaves the engine Idle, not Stopped as stop() does.
        QCOMPARE(engine.phase(), RecordingEngine::Phase::Idle);
        QCOMPARE(f.hal.aggregates().size(), 0);
        QCOMPARE(f.hal.taps().size(), 0);
        QCOMPARE(f.hal.ioProcCount(), 0);
        QCOMPARE(f.hal.listenerCount(), 0);
        // Stopping after a failed start is silent, like stopping before any start.
        engine.stop();
        QCOMPARE(logCount("engine stopped"), 0);
    }

    // Each row gives a device setup, whether the microphone is on, the expected sub-device uids in
    // order, the expected clock device uid (empty for none), and the layout line the start must
    // log.
    void graphShape_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<QStringList>("subDevices");
        QTest::addColumn<QString>("clock");
        QTest::addColumn<QString>("line");
        // The log line lists the aggregate's input buffer channel counts and where the microphone
        // and system picks land. Here one microphone buffer is followed by a two-channel tap
        // buffer.
        QTest::newRow("speakers and microphone")
            << "" << true << QStringList{"BuiltInSpeakerDevice", "BuiltInMicrophoneDevice"} << "BuiltInSpeakerDevice"
            << "buffers [1, 2], mic at 0/-1, system at 1/1";
        // A headset output with its own inputs is left out of the aggregate. With the microphone
        // off there are no sub-devices and no clock device, and the log says the tap clocks the
        // recorder.
        QTest::newRow("headset output, microphone off") << "headset" << false << QStringList{} << ""
                                                        << "buffers [2], mic at -1/-1, system at 0/0";
        QTest::newRow("headset output, built-in microphone")
            << "headset" << true << QStringList{"BuiltInMicrophoneDevice"} << "BuiltInMicrophoneDevice"
            << "buffers [1, 2], mic at 0/-1, system at 1/1";
        // When the headset is both output and microphone, it is the only sub-device and clocks the
        // aggregate. Its two-channel input comes before the tap's two channels.
        QTest::newRow("headset is the microphone") << "headset-mic" << true << QStringList{"USBHeadset"} << "USBHeadset"
                                                   << "buffers [2, 2], mic at 0/0, system at 1/1";
        // An empty buffer list means the stream layout cannot be read; the engine logs that it
        // falls back to the expected [1, 2].
        QTest::newRow("unreadable aggregate buffers")
            << "unreadable" << true << QStringList{"BuiltInSpeakerDevice", "BuiltInMicrophoneDevice"} << "BuiltInSpeakerDevice"
            << "buffers [1, 2], mic at 0/-1, system at 1/1";
        // With more buffers than expected, the picks are taken from the end: the tap is the last
        // buffer and the microphone the one before it.
        QTest::newRow("more buffers than expected")
            << "extra" << true << QStringList{"BuiltInSpeakerDevice", "BuiltInMicrophoneDevice"} << "BuiltInSpeakerDevice"
            << "buffers [4, 1, 2], mic at 1/-1, system at 2/2";
        // A one-channel tap gives one system buffer with both sides picking channel 0.
        QTest::newRow("one-channel tap") << "mono-tap" << false << QStringList{"BuiltInSpeakerDevice"} << "BuiltInSpeakerDevice"
                                         << "buffers [1], mic at -1/-1, system at 0/0";
        // A non-interleaved two-channel tap arrives as two one-channel buffers, with the system's
        // left at buffer 0 and its right at buffer 1.
        QTest::newRow("non-interleaved tap")
            << "planar-tap" << false << QStringList{"BuiltInSpeakerDevice"} << "BuiltInSpeakerDevice"
            << "buffers [1, 1], mic at -1/-1, system at 0/1";
    }
    void graphShape()
    {
        QFETCH(QString, setup);
        QFETCH(bool, microphone);
        QFETCH(QStringList, subDevices);
        QFETCH(QString, clock);
        QFETCH(QString, line);
        Fixture f;
        // The two headset setups add a USB device with two-channel input and output and make it
        // the default output. Only "headset-mic" also makes it the default input.
        if (setup.startsWith("headset")) {
            SimulatedAudioHardware::Device headset;
            headset.uid = "USBHeadset";
            headset.name = "USB Headset";
            headset.inputBuffers = {2};
            headset.outputBuffers = {2};
            headset.transport = AudioTransport::kUsb;
            headset.input = {{800, 0.4f}, {800, 0.2f}};
            f.hal.addDevice(headset);
            f.hal.setDefaultOutput("USBHeadset");
            if (setup == "headset-mic")
                f.hal.setDefaultInput("USBHeadset");
        } else if (setup == "unreadable") {
            // An empty list of aggregate inputs makes the stream configuration unreadable.
            f.hal.setAggregateInputs(QList<int>{});
        } else if (setup == "extra") {
            f.hal.setAggregateInputs(QList<int>{4, 1, 2});
        } else if (setup == "mono-tap") {
            // Compared with the "silent tap" row, the fourth field is the channel count, so this
            // tap has one channel. The second field holds format flags, which the planar row
            // combines with kFlagIsNonInterleaved.
            f.hal.setTapFormat(RecorderHAL::TapFormat{RecorderHAL::TapFormat::kLinearPcm, 1, 32, 1, 48000});
        } else if (setup == "planar-tap") {
            f.hal.setTapFormat(RecorderHAL::TapFormat{
                RecorderHAL::TapFormat::kLinearPcm, 1 | RecorderHAL::TapFormat::kFlagIsNonInterleaved, 32, 2, 48000});
        }
        RecordingEngine& engine = f.make(allAudio(microphone));
        QVERIFY(engine.start());
        // value(0) returns an empty description if no aggregate exists, so the comparisons below
        // fail rather than crash.
        const RecorderHAL::AggregateDescription aggregate = f.hal.aggregates().value(0);
        QStringList uids;
        for (const auto& sub : aggregate.subDevices)
            uids.append(sub.uid);
        QCOMPARE(uids, subDevices);
        // No clock device compares as the empty string, matching the rows that expect none.
        QCOMPARE(aggregate.clockDeviceUid.value_or(QString()), clock);
        const QString log = logText();
        QVERIFY2(log.contains(line), qPrintable(log));
        if (setup == "headset")
            QVERIFY(log.contains(microphone ? "output USB Headset has its own inputs and is not the microphone; the "
                                              "microphone clocks the recorder"
                                            : "output USB Headset has its own inputs and the microphone is off; the "
                                              "tap clocks the recorder"));
        if (setup == "unreadable")
            QVERIFY(log.contains("aggregate stream configuration not readable; using the expected layout [1, 2]"));
        if (setup == "extra")
            QVERIFY(log.contains("aggregate input buffers [4, 1, 2] differ from expected [1, 2]; taking the tap from the end"));

        // A one-channel tap plays on both sides; the frames follow the layout whatever its shape.
        if (setup == "mono-tap") {
            // 64 frames of a one-channel tap with the microphone off. Each frame's right sample
            // must equal its left, and some must be non-zero, so silence cannot pass.
            f.hal.deliver(64);
            std::vector<float> frames(128);
            QCOMPARE(engine.ring()->read(frames.data(), 64), 64);
            for (int i = 0; i < 64; ++i)
                QCOMPARE(frames[size_t(2 * i + 1)], frames[size_t(2 * i)]);
            QVERIFY(std::any_of(frames.begin(), frames.end(), [](float s) { return s != 0; }));
        }
    }

    // With aggregate inputs [4, 1, 2], only the last two buffers (microphone and tap) are read.
    // The engine turns the unused streams off, output included, and logs the pattern as 0s and 1s.
    void streamUsageLimitsTheAggregateToTheChannelsRead()
    {
        Fixture f;
        f.hal.setAggregateInputs(QList<int>{4, 1, 2});
        RecordingEngine& engine = f.make(allAudio(true));
        QVERIFY(engine.start());
        // Looks up the aggregate's object id from its uid to query its stream usage.
        const AudioObjectId aggregate = *f.hal.object(f.hal.aggregates()[0].uid);
        QCOMPARE(f.hal.streamUsage(aggregate, AudioScope::Input), std::optional(QList<bool>{false, true, true}));
        QCOMPARE(f.hal.streamUsage(aggregate, AudioScope::Output), std::optional(QList<bool>{false}));
        QVERIFY(logText().contains("input streams in use: 011"));
        QVERIFY(logText().contains("output streams in use: 0"));
        engine.stop();

        // If limiting the streams fails, start still succeeds; the engine only logs that every
        // stream runs.
        f.hal.failCall(Call::SetStreamUsage, HalError::kIllegalOperation);
        RecordingEngine& second = f.make(allAudio(true));
        QVERIFY(second.start());
        QVERIFY(logText().contains("could not limit the input streams ('nope' (1852797029)); all of them run"));
    }

    // Each row gives the chosen input uid, the microphone name expected after start, and whether
    // the fallback is logged.
    void microphoneFallsBackToTheDefaultInput_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("logged");
        QTest::newRow("chosen and connected") << "USBMic"
                                              << "Desk Mic" << false;
        QTest::newRow("chosen but gone") << "GoneMic"
                                         << "MacBook Pro Microphone" << true;
        // An output-only device chosen as the microphone counts as not connected, so the default
        // input is used.
        QTest::newRow("chosen output-only device") << "BuiltInSpeakerDevice"
                                                   << "MacBook Pro Microphone" << true;
    }
    void microphoneFallsBackToTheDefaultInput()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, name);
        QFETCH(bool, logged);
        Fixture f;
        // Device fields in order: uid, name, input buffer channels, output buffer channels,
        // nominal rate and transport.
        f.hal.addDevice({"USBMic", "Desk Mic", {1}, {}, 48000, AudioTransport::kUsb});
        RecordingEngine& engine = f.make(allAudio(true, chosen));
        QVERIFY(engine.start());
        QCOMPARE(engine.microphoneName(), std::optional(name));
        // The fallback line appears exactly when the chosen device could not be used.
        QCOMPARE(logText().contains(QString("chosen microphone %1 is not connected; using the system default input").arg(chosen)),
            logged);
    }

    // With no input device the engine still starts and records system audio only. The microphone
    // side of each frame is silence.
    void noMicrophoneAtAllStillRecords()
    {
        Fixture f;
        // Removes the rig's only input device, so neither a chosen input nor a default one exists.
        f.hal.removeDevice(test::SimulatedAudioRig::kMicrophoneUid);
        RecordingEngine& engine = f.make(allAudio(true));
        QVERIFY(engine.start());
        QCOMPARE(engine.microphoneName(), std::nullopt);
        QVERIFY(logText().contains("no input device found; recording system audio only"));
        f.hal.deliver(256);
        std::vector<float> frames(512);
        QCOMPARE(engine.ring()->read(frames.data(), 256), 256);
        for (int i = 0; i < 256; ++i)
            QCOMPARE(frames[size_t(2 * i)], 0.0f);  // left: the silent microphone side
    }

    // A burst of device notices ends in a single rebuild, which happens only after the notices
    // stop. In this burst the output, the input and the device list change 300 ms, 300 ms and 700
    // ms apart.
    void defaultOutputSwitchRebuildsOnceAfterTheBurst()
    {
        Fixture f;
        RecordingEngine& engine = f.make(allAudio(true));
        QVERIFY(engine.start());
        f.hal.addDevice({"HDMI", "LG Display", {}, {2}, 48000, AudioTransport::kHdmi});
        // Adding the HDMI device alone, with the default output unchanged, must not rebuild, as
        // the end of this test checks again.
        f.pass();
        f.hal.setDefaultOutput("HDMI");
        f.pass(300ms);
        f.hal.setDefaultInput(test::SimulatedAudioRig::kMicrophoneUid);
        f.pass(300ms);
        f.hal.addDevice({"Virtual", "Loopback", {}, {}, 48000, AudioTransport::kVirtual});
        // 700 ms after the last notice there is still no rebuild.
        f.pass(700ms);
        QCOMPARE(logCount("rebuilding the audio graph"), 0);
        // By 750 ms after the last notice the one rebuild has run, for the whole burst.
        f.pass(50ms);
        QCOMPARE(logCount("rebuilding the audio graph"), 1);
        // The logged reason is the default output change, with the notice that triggered it in
        // parentheses.
        QVERIFY(logText().contains("rebuilding the audio graph: the default output device changed (device list changed)"));
        // One rebuild gives one formatChanged, still with the default microphone, and one change
        // of kind, since HDMI counts as external speakers.
        QCOMPARE(f.formats.size(), 1);
        QCOMPARE(f.formats[0].second, std::optional<QString>("MacBook Pro Microphone"));
        QCOMPARE(f.kinds, QList<AudioOutputKind>{AudioOutputKind::ExternalSpeakers});
        QCOMPARE(engine.outputKind(), AudioOutputKind::ExternalSpeakers);
        QCOMPARE(f.hal.aggregates().size(), 1);
        // The new output is the first sub-device of the rebuilt aggregate.
        QCOMPARE(f.hal.aggregates()[0].subDevices.value(0).uid, QString("HDMI"));
        QCOMPARE(f.hal.ioProcCount(), 1);
        // The rebuilt graph's single IO callback writes the full 480 frames to the ring.
        const int64_t before = engine.ring()->writeCount();
        QCOMPARE(f.hal.deliver(480), 1);
        QCOMPARE(engine.ring()->writeCount(), before + 480);

        // A device-list notice with the same default output is not a change.
        f.hal.addDevice({"Other", "Other", {}, {2}, 48000, AudioTransport::kUsb});
        f.pass(750ms);
        QCOMPARE(logCount("rebuilding the audio graph"), 1);
    }

    // Removing the chosen microphone rebuilds with the default input. The output is the same, so
    // the kind list stays empty.
    void unpluggedMicrophoneIsReplacedByTheDefaultInput()
    {
        Fixture f;
        f.hal.addDevice({"USBMic", "Desk Mic", {1}, {}, 48000, AudioTransport::kUsb});
        RecordingEngine& engine = f.make(allAudio(true, QString("USBMic")));
        QVERIFY(engine.start());
        QCOMPARE(engine.microphoneName(), std::optional<QString>("Desk Mic"));
        f.hal.removeDevice("USBMic");
        f.pass(750ms);
        QVERIFY(logText().contains("rebuilding the audio graph: the microphone went away (device list changed)"));
        QCOMPARE(f.formats.size(), 1);
        QCOMPARE(f.formats[0], (QPair<double, std::optional<QString>>{48000.0, QString("MacBook Pro Microphone")}));
        QCOMPARE(engine.microphoneName(), std::optional<QString>("MacBook Pro Microphone"));
        QCOMPARE(f.kinds, QList<AudioOutputKind>{});
    }

    // A failed rebuild is retried 1 s, 2 s and then 3 s after each failure, four attempts in all.
    // The user is then told once while the engine stays Running, and a later working device brings
    // the recording back.
    void failedRebuildsRetryThenReportOnce()
    {
        Fixture f;
        RecordingEngine& engine = f.make(allAudio(false));
        QVERIFY(engine.start());
        // Removing the speakers, which are the default output, leaves the tap without a clock, so
        // the rebuild fails.
        f.hal.removeDevice(test::SimulatedAudioRig::kSpeakersUid);
        f.pass(750ms);
        QVERIFY(logText().contains("rebuilding the audio graph: the output device went away (device list changed)"));
        QVERIFY(logText().contains("rebuild failed (1 of 4): No audio output device is available; the system audio tap "
                                   "needs one as its clock."));
        QCOMPARE(f.hal.aggregates().size(), 0);
        // Until a rebuild succeeds there is no aggregate and no IO callback, so deliveries return
        // 0.
        QCOMPARE(f.hal.deliver(480), 0);
        // After failure n, the next attempt comes n seconds later. For example, after the second
        // failure it comes at 2 s, not at 1999 ms.
        for (int failure = 1; failure < 4; ++failure) {
            f.pass(std::chrono::seconds(failure) - 1ms);
            QCOMPARE(logCount("rebuild failed"), failure);
            f.pass(1ms);
            QCOMPARE(logCount("rebuild failed"), failure + 1);
            QVERIFY(logText().contains("retrying after a failed rebuild (retry)"));
        }
        // After the fourth failure no more retries run, even after 10 more seconds.
        f.pass(10s);
        QCOMPARE(logCount("rebuild failed"), 4);
        // The failed signal fires once, wrapping the last failure's message.
        QCOMPARE(f.errors, QStringList{"The audio devices changed and the recorder could not reconnect (No audio output "
                                       "device is available; the system audio tap needs one as its clock.)."});
        QCOMPARE(engine.phase(), RecordingEngine::Phase::Running);
        f.pass(100ms);
        // While the graph is down, the level tick still reports, but with zeros.
        QCOMPARE(f.levels.last(), RecordingLevels{});

        // A new output brings the recording back; the count starts over.
        f.hal.addDevice({"USBSpeakers", "USB Speaker", {}, {2}, 44100, AudioTransport::kUsb});
        f.hal.setDefaultOutput("USBSpeakers");
        f.pass(750ms);
        QCOMPARE(f.hal.aggregates().size(), 1);
        QCOMPARE(engine.sampleRate(), 44100.0);
        QCOMPARE(f.formats.last().first, 44100.0);
        QCOMPARE(f.hal.deliver(480), 1);
        QCOMPARE(f.errors.size(), 1);
    }

    // A change of data source on the same device only changes the reported kind: no rebuild and no
    // formatChanged.
    void headphonesInTheJackChangeTheKindWithoutARebuild()
    {
        Fixture f;
        RecordingEngine& engine = f.make(allAudio(true));
        QVERIFY(engine.start());
        f.hal.setDataSource(test::SimulatedAudioRig::kSpeakersUid, AudioDataSource::kHeadphones);
        f.pass();
        QCOMPARE(f.kinds, QList<AudioOutputKind>{AudioOutputKind::Headphones});
        QCOMPARE(engine.outputKind(), AudioOutputKind::Headphones);
        QVERIFY(logText().contains("output MacBook Pro Speakers changed from builtInSpeakers to headphones"));
        QCOMPARE(logCount("rebuilding the audio graph"), 0);
        QCOMPARE(f.formats.size(), 0);
    }

    // A nominal rate change restarts the existing IO at the new rate and reports the new format,
    // without rebuilding the graph.
    void rateChangeRestartsTheIO()
    {
        Fixture f;
        RecordingEngine& engine = f.make(allAudio(true));
        QVERIFY(engine.start());
        f.hal.setNominalRate(test::SimulatedAudioRig::kSpeakersUid, 44100);
        f.pass();
        QVERIFY(logText().contains("device rate changed from 48000 to 44100 Hz"));
        QCOMPARE(f.formats.size(), 1);
        QCOMPARE(f.formats[0].first, 44100.0);
        QCOMPARE(engine.sampleRate(), 44100.0);
        // The started count is still 1 after the restart.
        QCOMPARE(f.hal.startedCount(), 1);
        QCOMPARE(logCount("rebuilding the audio graph"), 0);

        // A restart that fails rebuilds the graph.
        f.hal.failCall(Call::StartDevice, HalError::kNotRunning);
        f.hal.setNominalRate(test::SimulatedAudioRig::kSpeakersUid, 96000);
        f.pass();
        QVERIFY(logText().contains("restart after the rate change failed: Starting the recorder's audio device "
                                   "(AudioDeviceStart) failed: 'stop' (1937010544)"));
        QVERIFY(logText().contains("rebuilding the audio graph: restart after a rate change failed"));
        QCOMPARE(f.hal.startedCount(), 1);
        QCOMPARE(engine.sampleRate(), 96000.0);
    }

    // verifyIOAfterWake gives the IO 2.5 s to deliver again. A delivery inside that window logs
    // that IO resumed; no delivery at exactly 2500 ms rebuilds the graph, but 2499 ms does not
    // yet.
    void wakeChecksThatTheIOResumed()
    {
        Fixture f;
        RecordingEngine& engine = f.make(allAudio(false));
        QVERIFY(engine.start());
        engine.verifyIOAfterWake();
        f.hal.deliver(480);
        f.pass(2500ms);
        QVERIFY(logText().contains("audio IO resumed after sleep"));
        QCOMPARE(logCount("rebuilding the audio graph"), 0);
        engine.verifyIOAfterWake();
        f.pass(2499ms);
        QCOMPARE(logCount("rebuilding the audio graph"), 0);
        f.pass(1ms);
        QVERIFY(logText().contains("rebuilding the audio graph: the audio IO did not resume after sleep"));
        QCOMPARE(logCount("rebuilding the audio graph"), 1);
    }

    // A restart of the audio service makes the old tap useless. After kRestartSettle the engine
    // makes a new tap with a new uuid and a new aggregate, and keeps Running.
    void serviceRestartRecreatesTapAndDevice()
    {
        Fixture f;
        RecordingEngine& engine = f.make(zoom(false));
        QVERIFY(engine.start());
        const QString tapBefore = f.hal.taps()[0].uuid;
        f.hal.restartService();
        f.pass(RecordingEngine::kRestartSettle);
        QVERIFY(logText().contains("the audio service restarted; recreating the tap and the device"));
        QVERIFY(logText().contains("rebuilding the audio graph: audio service restarted"));
        QCOMPARE(f.hal.taps().size(), 1);
        QVERIFY(f.hal.taps()[0].uuid != tapBefore);
        QCOMPARE(f.hal.aggregates().size(), 1);
        QCOMPARE(f.hal.deliver(480), 1);
        QCOMPARE(engine.phase(), RecordingEngine::Phase::Running);
    }

    // Notices of one restart coalesce, and the rebuild waits (attempts uncounted) for the server's
    // output to come back rather than failing or building on nothing.
    void aRestartWaitsForTheServersOutput_data()
    {
        // The seconds after the restart before the default output comes back, and whether the
        // recording should carry on without any error.
        QTest::addColumn<int>("outputAfterSeconds");
        QTest::addColumn<bool>("carriesOn");
        QTest::newRow("back after 8 s") << 8 << true;
        QTest::newRow("back after 29 s") << 29 << true;
        QTest::newRow("never back") << 60 << false;
    }
    void aRestartWaitsForTheServersOutput()
    {
        QFETCH(int, outputAfterSeconds);
        QFETCH(bool, carriesOn);
        Fixture f;
        RecordingEngine& engine = f.make(allAudio(true));
        QVERIFY(engine.start());
        // The output is gone before the restart, so the rebuild has nothing to clock on until it
        // returns. The two restart notices 300 ms apart must log as one restart.
        f.hal.setDefaultOutput(QString());
        f.hal.restartService();
        f.pass(300ms);
        f.hal.restartService();
        // The wait is capped at 40 s, which is past the engine's 30 s limit for the "never back"
        // row.
        for (int second = 0; second < std::min(outputAfterSeconds, 40); ++second)
            f.pass(1s);
        if (carriesOn) {
            QCOMPARE(logCount("rebuilding the audio graph"), 0);
            f.hal.setDefaultOutput(test::SimulatedAudioRig::kSpeakersUid);
            // Once the output is back, one poll interval is enough for the waiting rebuild to run.
            f.pass(RecordingEngine::kRestartPoll);
        }
        // Five more seconds give any retries or reports time to land before the checks.
        f.pass(5s);

        QCOMPARE(logCount("the audio service restarted; recreating the tap and the device"), 1);
        if (carriesOn) {
            QCOMPARE(engine.phase(), RecordingEngine::Phase::Running);
            QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join(" ")));
            QCOMPARE(logCount("rebuilding the audio graph: audio service restarted"), 1);
            QCOMPARE(logCount("rebuild failed"), 0);
            QCOMPARE(f.hal.deliver(480), 1);
            QCOMPARE(engine.microphoneName(), std::optional<QString>(test::SimulatedAudioRig::kMicrophoneName));
        } else {
            // After 30 s without output, the engine rebuilds anyway. Those rebuilds fail without
            // an output, and the user is told once.
            QVERIFY(logText().contains("the audio service has no output 30 s after restarting; rebuilding anyway"));
            QCOMPARE(f.errors.size(), 1);
        }
    }

    // New processes of the recorded app join the tap 500 ms after the process list changes. If the
    // tap cannot be updated, it keeps its processes, the failure is logged, and the graph is not
    // rebuilt.
    void newProcessesOfTheAppJoinTheTap()
    {
        Fixture f;
        RecordingEngine& engine = f.make(zoom(false));
        QVERIFY(engine.start());
        // The helper's bundle id starts with the app's id and its pid follows the app's, so it
        // counts as one of the app's processes.
        const AudioObjectId helper = f.hal.addProcess({kZoomPid + 1, QString(kZoomId) + ".helper", true, {}, {}});
        f.pass(499ms);
        QCOMPARE(f.hal.taps()[0].processes.size(), 1);
        f.pass(1ms);
        QCOMPARE(f.hal.taps()[0].processes, (QList<AudioObjectId>{f.zoomProcess, helper}));
        QVERIFY(logText().contains("zoom.us now has 2 audio process(es); tap updated"));

        f.hal.failCall(Call::WriteTapDescription, HalError::kIllegalOperation);
        f.hal.addProcess({kZoomPid + 2, QString(kZoomId) + ".other", true, {}, {}});
        f.pass(500ms);
        // With WriteTapDescription failing, the tap still lists only the two processes from
        // before.
        QCOMPARE(f.hal.taps()[0].processes.size(), 2);
        QVERIFY(logText().contains("could not add zoom.us's new audio processes to the tap: 'nope' (1852797029)"));
        QCOMPARE(logCount("rebuilding the audio graph"), 0);
        // The engine is only used through the hardware's view, so its name is marked unused to
        // silence the warning.
        Q_UNUSED(engine);
    }

    // Reconfiguring an idle engine only stores the options, and identical options do nothing. A
    // change of microphone or source rebuilds once, with a reason that names the change.
    void reconfigure()
    {
        Fixture f;
        f.hal.addDevice({"USBMic", "Desk Mic", {1}, {}, 48000, AudioTransport::kUsb});
        RecordingEngine& engine = f.make(allAudio(true));
        // Called before start, so there is no graph yet to rebuild.
        engine.reconfigure(allAudio(true));  // idle: only the options change
        QVERIFY(engine.start());
        engine.reconfigure(allAudio(true));
        QCOMPARE(logCount("rebuilding the audio graph"), 0);

        engine.reconfigure(allAudio(true, QString("USBMic")));
        QVERIFY(logText().contains("rebuilding the audio graph: the microphone was turned on"));
        QCOMPARE(engine.microphoneName(), std::optional<QString>("Desk Mic"));
        engine.reconfigure(allAudio(false, QString("USBMic")));
        QVERIFY(logText().contains("rebuilding the audio graph: the microphone was turned off"));
        QCOMPARE(engine.microphoneName(), std::nullopt);
        // With the microphone off and all audio, there is one exclusive tap again.
        QCOMPARE(f.hal.taps().size(), 1);
        QVERIFY(f.hal.taps()[0].exclusive);

        engine.reconfigure(zoom(false));
        QVERIFY(logText().contains("rebuilding the audio graph: the source changed to zoom.us"));
        QCOMPARE(f.hal.taps().size(), 1);
        QCOMPARE(f.hal.taps()[0].processes, QList<AudioObjectId>{f.zoomProcess});
        // The process-list listener belongs to how the recording started.
        QCOMPARE(f.hal.listenerCount(RecorderHAL::kSystemObject, AudioProperty::ProcessObjectList), 0);
        QCOMPARE(f.hal.deliver(480), 1);
        // Three rebuilds, three formatChanged notices.
        QCOMPARE(f.formats.size(), 3);
    }

    // When the IO buffer list differs from the configured layout, the callback holds its audio and
    // flags the mismatch, and a rebuild follows. After repeated episodes the check is relaxed, and
    // audio is rendered from the picks that still exist.
    void layoutMismatchHoldsAudioAndRechecks()
    {
        Fixture f;
        RecordingEngine& engine = f.make(allAudio(true));
        QVERIFY(engine.start());
        for (int episode = 1; episode <= 4; ++episode) {
            // Set again in each episode, so each rebuild meets the same mismatched delivery.
            f.hal.setDeliveredBuffers(QList<int>{1, 2, 2});
            const int64_t written = engine.ring()->writeCount();
            f.hal.deliver(480);
            QCOMPARE(engine.ring()->writeCount(), written);
            // The mismatch flag is shared through the meter with the IO callback. The rebuild
            // clears it.
            QCOMPARE(engine.meter().layoutMismatch.load(), 1);
            f.pass(100ms);
            f.pass();
            QCOMPARE(logCount("rebuilding the audio graph: the device's input streams changed (input streams changed)"), episode);
            QCOMPARE(engine.meter().layoutMismatch.load(), 0);
        }
        // Three episodes log the hold. The fourth turns the layout check off instead.
        QCOMPARE(logCount("holding audio and checking the devices now"), 3);
        QVERIFY(logText().contains("the IO buffer list keeps differing from the stream configuration; recording "
                                   "without the layout check"));
        // The relaxed layout renders from the picks that still exist.
        const int64_t written = engine.ring()->writeCount();
        f.hal.deliver(480);
        QCOMPARE(engine.ring()->writeCount(), written + 480);
    }

    // A listener that cannot be added is logged and left out, and the recording still runs. On
    // stop, failures to remove listeners or destroy the aggregate are logged, but the stop still
    // completes.
    void listenerThatCannotBeRegisteredIsLeftOut()
    {
        Fixture f;
        f.hal.failCall(Call::AddListener, HalError::kIllegalOperation);
        RecordingEngine& engine = f.make(allAudio(false));
        QVERIFY(engine.start());
        // The property appears as its four-character code, then the error code in its two forms.
        QVERIFY(logText().contains(QRegularExpression("could not watch 'nsrt' on audio object \\d+: 'nope' \\(1852797029\\)")));
        QCOMPARE(f.hal.deliver(480), 1);
        engine.stop();
        f.hal.failCall(Call::RemoveListener, HalError::kBadObject);
        f.hal.failCall(Call::DestroyAggregate, HalError::kBadObject);
        RecordingEngine& second = f.make(allAudio(false));
        QVERIFY(second.start());
        second.stop();
        QVERIFY(
            logText().contains(QRegularExpression("removing the '[^']+' listener on audio object \\d+: '!obj' \\(560947818\\)")));
        QVERIFY(logText().contains("AudioHardwareDestroyAggregateDevice failed: '!obj' (560947818)"));
        // Both engines log their stop, even though the second one's teardown calls failed.
        QCOMPARE(logCount("engine stopped"), 2);
    }

    // Each row gives transport, device name and data source, where -1 means the device reports
    // none, and the kind expected. They show that a built-in data source comes before the name,
    // and that HDMI and AirPlay count as external speakers whatever the name says. Bluetooth
    // without a telling word is taken as headphones, while USB without one stays Unknown.
    void outputKind_data()
    {
        QTest::addColumn<quint32>("transport");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("dataSource");  // -1: none
        QTest::addColumn<AudioOutputKind>("kind");
        const int none = -1;
        QTest::newRow("built-in speaker source") << AudioTransport::kBuiltIn << "Speakers"
                                                 << int(AudioDataSource::kInternalSpeaker) << AudioOutputKind::BuiltInSpeakers;
        QTest::newRow("built-in headphone source")
            << AudioTransport::kBuiltIn << "Speakers" << int(AudioDataSource::kHeadphones) << AudioOutputKind::Headphones;
        QTest::newRow("built-in by name") << AudioTransport::kBuiltIn << "External HEADPHONES" << none
                                          << AudioOutputKind::Headphones;
        QTest::newRow("built-in, no clue") << AudioTransport::kBuiltIn << "Line Out" << none << AudioOutputKind::Unknown;
        QTest::newRow("USB without words") << AudioTransport::kUsb << "Audio Interface" << none << AudioOutputKind::Unknown;
        QTest::newRow("USB speaker") << AudioTransport::kUsb << "Desk Speaker" << none << AudioOutputKind::ExternalSpeakers;
        QTest::newRow("Thunderbolt headset")
            << AudioTransport::kThunderbolt << "Dock Headset" << none << AudioOutputKind::Headphones;
        QTest::newRow("HDMI") << AudioTransport::kHdmi << "Headphone TV" << none << AudioOutputKind::ExternalSpeakers;
        QTest::newRow("AirPlay") << AudioTransport::kAirPlay << "Living Room" << none << AudioOutputKind::ExternalSpeakers;
        QTest::newRow("Bluetooth speaker") << AudioTransport::kBluetooth << "Boom Speaker" << none
                                           << AudioOutputKind::ExternalSpeakers;
        QTest::newRow("Bluetooth speaker buds")
            << AudioTransport::kBluetoothLE << "Speaker Buds" << none << AudioOutputKind::Headphones;
        QTest::newRow("Bluetooth, no words") << AudioTransport::kBluetooth << "WH-1000" << none << AudioOutputKind::Headphones;
        QTest::newRow("virtual") << AudioTransport::kVirtual << "Speaker" << none << AudioOutputKind::Unknown;
    }
    // Classifies a single device on fresh hardware without an engine. When the transport cannot be
    // read, the kind is Unknown.
    void outputKind()
    {
        QFETCH(quint32, transport);
        QFETCH(QString, name);
        QFETCH(int, dataSource);
        QFETCH(AudioOutputKind, kind);
        SimulatedAudioHardware hal;
        SimulatedAudioHardware::Device device{"D", name, {}, {2}, 48000, transport};
        if (dataSource >= 0)
            device.dataSource = quint32(dataSource);
        const AudioObjectId id = hal.addDevice(device);
        QCOMPARE(RecordingEngine::outputKind(hal, id), kind);
        hal.failRead(id, AudioProperty::TransportType, -50);
        QCOMPARE(RecordingEngine::outputKind(hal, id), AudioOutputKind::Unknown);
    }

    // An output counts as usable for echo cancellation only if it plays soon enough after the tap,
    // and AirPlay never counts. The log line gives the delay in milliseconds.
    void lateOutputsAreNotEchoUsable_data()
    {
        QTest::addColumn<quint32>("transport");
        QTest::addColumn<quint32>("latency");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QString>("line");
        QTest::newRow("AirPlay, short latency") << AudioTransport::kAirPlay << 0u << false
                                                << "output Living Room plays 11 ms after the tap (AirPlay); too late for echo "
                                                   "cancellation to follow, automatic mode leaves it off";
        // 28288 latency frames plus the 512-frame buffer are 28800 frames, which is 600 ms at 48
        // kHz.
        QTest::newRow("0.6 s late") << AudioTransport::kUsb << 28288u << false
                                    << "output Living Room plays 600 ms after the tap; too late for echo cancellation to follow, "
                                       "automatic mode leaves it off";
        // 4288 + 512 = 4800 frames is 100 ms, early enough; the log reports a 50 ms delay for the
        // echo reference.
        QTest::newRow("0.1 s late") << AudioTransport::kUsb << 4288u << true
                                    << "output Living Room plays 100 ms after the tap; echo reference delayed 50 ms";
    }
    void lateOutputsAreNotEchoUsable()
    {
        QFETCH(quint32, transport);
        QFETCH(quint32, latency);
        QFETCH(bool, usable);
        QFETCH(QString, line);
        Fixture f;
        SimulatedAudioHardware::Device output{"Far", "Living Room", {}, {2}, 48000, transport};
        // The buffer size is fixed at 512 so that the latency field alone sets each row's delay.
        output.latencyFrames = latency;
        output.bufferFrameSize = 512;
        f.hal.addDevice(output);
        f.hal.setDefaultOutput("Far");
        RecordingEngine& engine = f.make(allAudio(true));
        QVERIFY(engine.start());
        QCOMPARE(engine.outputIsEchoUsable(), usable);
        QCOMPARE(engine.outputIsAirPlay(), transport == AudioTransport::kAirPlay);
        QVERIFY2(logText().contains(line), qPrintable(logText()));
    }

    // Output latency adds device latency, safety offset, buffer size and stream latency, then
    // divides by the nominal rate. Here that is (100 + 20 + 512 + 48) / 48000.
    void outputLatencyAddsEveryPart()
    {
        SimulatedAudioHardware hal;
        SimulatedAudioHardware::Device device{"D", "D", {}, {2}, 48000, AudioTransport::kUsb};
        device.latencyFrames = 100;
        device.safetyOffsetFrames = 20;
        device.bufferFrameSize = 512;
        device.streamLatencyFrames = 48;
        const AudioObjectId id = hal.addDevice(device);
        QCOMPARE(RecordingEngine::outputLatency(hal, id), std::optional(680.0 / 48000.0));
        hal.failRead(id, AudioProperty::SafetyOffset, -50);
        // An unreadable safety offset counts as zero: 680 − 20 = 660 frames.
        QCOMPARE(RecordingEngine::outputLatency(hal, id), std::optional(660.0 / 48000.0));
        hal.failRead(id, AudioProperty::NominalSampleRate, -50);
        // Without the nominal rate, frames cannot become seconds, so there is no latency.
        QCOMPARE(RecordingEngine::outputLatency(hal, id), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(RecordingEngineTest)
#include "tst_recording_engine.moc"
