// The recording writer end to end: segments named and numbered from the sidecar, the ring's frames
// on disk exactly (through the microphone pipeline too), frames dropped while paused, recording.json
// kept durable, and a segment that still reads back after the writer was killed mid-write.

#include "audio/AudioRingBuffer.h"
#include "audio/RecordingWriter.h"
#include "foundation/HarkwellLog.h"
#include "foundation/RecordingTypes.h"
#include "platform/clock/Clock.h"
#include "platform/clock/FakeClock.h"
#include "platform/paths/Paths.h"
#include "support/LogFile.h"
#include "support/TempHome.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <sndfile.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface (g++ ships the library, not the header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t), void (*)(const volatile void*));
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace harkwell;

namespace {

// The writer's clock where a test does not set the time itself.
SystemClock wallClock;

// One second is 48000 frames, so 2 * kRate frames are two seconds and 5 * kRate frames five.
constexpr double kRate = 48000;
// Ring capacity in stereo frames: 524288 / 48000 holds a little under eleven seconds of audio.
constexpr int64_t kRingFrames = 524288;
// Makes main run runChild instead of the test suite, so a test can start this same binary as a
// writer to kill or to cap.
constexpr char kChildFlag[] = "--writer-child";

// Deterministic white-ish noise: the system audio the speakers play.
float systemSample(qint64 frame)
{
    // Integer hash of the frame index: the same frame always gives the same sample, so a test can
    // recompute exactly what the writer should have stored.
    quint32 x = quint32(frame) * 2654435761u + 0x9e3779b9u;
    x ^= x >> 15;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    // The low 16 bits are scaled to [0, 1], centred and scaled again, keeping every sample within
    // ±0.3.
    return (float(x & 0xffff) / 65535.0f - 0.5f) * 0.6f;
}

// Frame f of the ring without a microphone: (f, -f) scaled into range, so loss and order show.
void rampFrames(qint64 first, qint64 count, std::vector<float>& out)
{
    out.resize(size_t(count) * 2);
    for (qint64 i = 0; i < count; ++i) {
        // Example: frame 30000 gives 0.003 and -0.003, and values stay within ±1 up to frame
        // 10,000,000.
        out[2 * i] = float(first + i) / 1e7f;
        out[2 * i + 1] = -float(first + i) / 1e7f;
    }
}

void feedRamp(AudioRingBuffer& ring, qint64 first, qint64 count)
{
    std::vector<float> frames;
    rampFrames(first, count, frames);
    // The ring must accept every frame in one call; a short write fails the test rather than
    // silently dropping frames.
    QCOMPARE(ring.write(frames.data(), count), count);
}

RecordingSidecar sidecarFor(const QString& id)
{
    RecordingSidecar sidecar;
    sidecar.id = id;
    sidecar.startedAt = QDateTime(QDate(2026, 3, 4), QTime(9, 0), Qt::UTC);
    return sidecar;
}

struct Segment {
    // -1 marks a file that sf_open could not open, distinct from a readable but empty segment of 0
    // frames.
    qint64 frames = -1;
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;
};

// Reads the whole file through libsndfile as interleaved floats; if the open fails it returns the
// default Segment.
Segment readSegment(const QString& path)
{
    Segment segment;
    SF_INFO info{};
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return segment;
    segment.frames = info.frames;
    segment.rate = info.samplerate;
    segment.channels = info.channels;
    segment.samples.resize(size_t(info.frames * info.channels));
    sf_readf_float(file, segment.samples.data(), info.frames);
    sf_close(file);
    return segment;
}

// Asks ffprobe for the first audio stream's codec, channels, rate and duration as JSON. It returns
// an empty object if ffprobe does not finish within 30 s or exits non-zero.
QJsonObject probe(const QString& path)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                                 "stream=codec_name,channels,sample_rate,duration", "-of", "json", path});
    if (!ffprobe.waitForFinished(30000) || ffprobe.exitCode() != 0)
        return {};
    // ffprobe reports sample_rate and duration as strings, which the callers convert themselves.
    return QJsonDocument::fromJson(ffprobe.readAllStandardOutput())["streams"][0].toObject();
}

// Decodes recording.json from the recording's work folder. It returns nullopt when the file is
// missing or undecodable, so tests can check presence with QVERIFY.
std::optional<RecordingSidecar> sidecarOnDisk(const QString& id)
{
    QFile file(QDir(RecordingPaths::workFolder(id)).filePath("recording.json"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    auto decoded = RecordingSidecar::decode(file.readAll());
    return decoded ? std::optional(*decoded) : std::nullopt;
}

// Reads the names of this process's threads from /proc, letting a test wait until the writer's
// drain thread exists.
QStringList threadNames()
{
    QStringList names;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly))
            names.append(QString::fromUtf8(comm.readAll()).trimmed());
    }
    return names;
}

using test::logText;

// Sums the squares of one channel over frames [from, to); frame f of channel c sits at index 2f +
// c because samples are interleaved.
double energy(const Segment& segment, int channel, qint64 from, qint64 to)
{
    double sum = 0;
    for (qint64 f = from; f < to; ++f)
        sum += double(segment.samples[2 * f + channel]) * segment.samples[2 * f + channel];
    return sum;
}

// The child process: writes a recording of generated audio at four times real time, telling the
// parent how much it has fed, until it is killed. With "fsize", files are capped so writes fail.
int runChild(const QString& mode)
{
    // With fsize the child ignores SIGXFSZ and caps files at 256 KiB, so writes past the cap
    // return errors instead of ending the process. The cap is roughly 32768 float stereo frames,
    // under 0.7 s at 48 kHz.
    if (mode == QLatin1String("fsize")) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    RecordingWriter writer(RecordingPaths::workFolder(mode), sidecarFor(mode), wallClock);
    // Exit code 2 tells the parent that the first segment could not be opened.
    if (!writer.beginSegment(kRate, std::nullopt, QStringLiteral("start")))
        return 2;
    auto ring = std::make_shared<AudioRingBuffer>(kRingFrames, 2);
    writer.startDraining(ring);

    constexpr qint64 kBlock = 480;
    std::vector<float> frames;
    for (qint64 fed = 0;;) {
        rampFrames(fed, kBlock, frames);
        // Loops until the whole block is stored, since write may take fewer frames than asked
        // while the ring is full.
        for (qint64 stored = 0; stored < kBlock;)
            stored += ring->write(frames.data() + 2 * stored, kBlock - stored);
        fed += kBlock;
        // Reports every 4800 frames, a tenth of a second of audio, so the parent knows how far the
        // child has got.
        if (fed % 4800 == 0) {
            std::printf("fed %lld\n", static_cast<long long>(fed));
            std::fflush(stdout);
        }
        // At 96000 frames, well past the cap, the child finishes the writer. It then prints the
        // failure count and last error, read under the writer's lock.
        if (mode == QLatin1String("fsize") && fed == 2 * qint64(kRate)) {
            writer.finish();
            QMutexLocker locker(&writer.lock());
            std::printf(
                "failed %d %s\n", writer.failedWritesLocked(), qPrintable(writer.lastWriteErrorLocked().value_or(QString())));
            std::fflush(stdout);
            // The log must reach disk before the child exits, because the parent reads the log
            // file afterwards.
            HarkwellLog::waitUntilWritten();
            return 0;
        }
        // 480 frames are 10 ms of audio at 48 kHz; feeding them every 2.5 ms runs at about four
        // times real time.
        usleep(2500);
    }
}

// Allocations made on the writer's thread while counting is on. Under AddressSanitizer every malloc
// is seen (Qt's strings included); elsewhere only operator new.
std::atomic<bool> g_countAllocations{false};
// Incremented only while counting is on and the allocating thread carries the writer's thread
// name.
std::atomic<int> g_writerThreadAllocations{0};

void noteAllocation()
{
    // A relaxed load is enough here: a late or early flag only shifts the counting window
    // slightly.
    if (!g_countAllocations.load(std::memory_order_relaxed))
        return;
    // Thread names hold at most 15 characters plus a terminator, hence the 16-byte buffer and the
    // 15-character comparison.
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    if (std::strncmp(name, RecordingWriter::kThreadName, 15) == 0)
        g_writerThreadAllocations.fetch_add(1);
}

#if defined(__SANITIZE_ADDRESS__)
void mallocHook(const volatile void*, size_t) { noteAllocation(); }
void freeHook(const volatile void*) { }
#endif

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// Routes every allocation through new past noteAllocation first; a zero-size request still gets
// its own block from malloc.
void* operator new(size_t size)
{
    noteAllocation();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// These deletes pair with the malloc-based new above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

class RecordingWriterTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
#if defined(__SANITIZE_ADDRESS__)
        // Under the sanitizer, hooks on malloc itself take the place of the operator new override.
        __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook);
#endif
    }

    void segmentNames_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("name");
        QTest::newRow("first") << 1 << "segment-001.caf";
        QTest::newRow("two digits") << 42 << "segment-042.caf";
        QTest::newRow("last with three") << 999 << "segment-999.caf";
        // Names are padded to three digits but never truncated: 1000 and beyond use their full
        // width.
        QTest::newRow("past 999 grows") << 1000 << "segment-1000.caf";
        QTest::newRow("far past") << 12345 << "segment-12345.caf";
    }
    void segmentNames()
    {
        QFETCH(int, number);
        QFETCH(QString, name);
        QCOMPARE(RecordingWriter::segmentFileName(number), name);
    }

    void thousandthSegmentIsNumberedFromTheSidecar()
    {
        test::TempHome home;
        RecordingSidecar sidecar = sidecarFor("many");
        // The sidecar already lists 999 segments, so the writer must take the next number from
        // that list and give 1000.
        for (int i = 1; i <= 999; ++i) {
            RecordingSidecar::Segment segment;
            segment.file = RecordingWriter::segmentFileName(i);
            segment.startedAt = sidecar.startedAt;
            segment.sampleRate = kRate;
            segment.reason = "resume";
            sidecar.segments.append(segment);
        }
        RecordingWriter writer(RecordingPaths::workFolder("many"), sidecar, wallClock);
        QVERIFY(writer.beginSegment(kRate, std::nullopt, "wake"));
        writer.finish();
        QVERIFY(QFile::exists(QDir(RecordingPaths::workFolder("many")).filePath("segment-1000.caf")));
        QCOMPARE(sidecarOnDisk("many")->segments.last().file, QString("segment-1000.caf"));
    }

    void writeDurablyCreatesTheFolderAndReplacesTheTarget()
    {
        test::TempHome home;
        const QString target = home.path() + "/a/b/recording.json";
        QVERIFY(RecordingWriter::writeDurably("first", target));
        QVERIFY(RecordingWriter::writeDurably("second", target));
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("second"));
        // Only the target remains: the hidden temporary file (hence QDir::Hidden) is gone after a
        // successful replace.
        QCOMPARE(QDir(home.path() + "/a/b").entryList(QDir::Files | QDir::Hidden), QStringList{"recording.json"});
    }

    void failedRenameKeepsTheTemporaryFile()
    {
        test::TempHome home;
        // A folder with something in it cannot be renamed over.
        home.writeFile("w/recording.json/blocker", "x");
        const QString target = home.path() + "/w/recording.json";
        const auto written = RecordingWriter::writeDurably("{}", target);
        QVERIFY(!written);
        QVERIFY2(written.error().text.startsWith("rename: "), qPrintable(written.error().text));
        // After the failed rename, the hidden .name.tmp beside the target still holds the content.
        QFile temporary(home.path() + "/w/.recording.json.tmp");
        QVERIFY(temporary.open(QIODevice::ReadOnly));
        QCOMPARE(temporary.readAll(), QByteArray("{}"));
    }

    void sidecarWriteFailureIsLoggedAndRetried()
    {
        test::TempHome home;
        // The constructor writes the sidecar at once, so the blocking folder makes that first
        // write fail and be logged.
        home.writeFile(Paths::recordingsFolder() + "/blocked/recording.json/x", "x");
        RecordingWriter writer(RecordingPaths::workFolder("blocked"), sidecarFor("blocked"), wallClock);
        QVERIFY(logText().contains("[harkwell] recorder: sidecar write failed: rename: "));

        // Removing the blocker lets the next persistLocked succeed.
        QVERIFY(QDir(QDir(RecordingPaths::workFolder("blocked")).filePath("recording.json")).removeRecursively());
        QMutexLocker locker(&writer.lock());
        writer.stateLocked().micSideSilent = true;
        // As the Locked suffix and the locker here show, stateLocked and persistLocked are called
        // with the writer's lock held.
        writer.persistLocked();
        locker.unlock();
        QVERIFY(sidecarOnDisk("blocked")->micSideSilent);
    }

    void segmentWithoutMicrophoneHoldsTheRingUnchanged()
    {
        test::TempHome home;
        FakeClock clock;
        RecordingWriter writer(RecordingPaths::workFolder("plain"), sidecarFor("plain"), clock);
        QVERIFY(sidecarOnDisk("plain"));
        QVERIFY(writer.beginSegment(44100, std::nullopt, "start"));
        auto ring = std::make_shared<AudioRingBuffer>(kRingFrames, 2);
        writer.startDraining(ring);
        // Waits for the drain thread to be running before feeding the ring.
        QTRY_VERIFY_WITH_TIMEOUT(threadNames().contains(QLatin1String(RecordingWriter::kThreadName)), 10000);
        feedRamp(*ring, 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(ring->readCount(), 30000, 10000);
        // These 12345 frames are still unread when finish comes; finish must drain them too,
        // giving 30000 + 12345 = 42345 frames.
        feedRamp(*ring, 30000, 12345);  // still in the ring when finish() comes
        // Advancing the fake clock makes endedAt differ from the start, so it can be matched
        // against clock.now().
        clock.advance(std::chrono::seconds(5));
        const RecordingSidecar finished = writer.finish();

        const Segment segment = readSegment(QDir(RecordingPaths::workFolder("plain")).filePath("segment-001.caf"));
        QCOMPARE(segment.frames, 42345);
        QCOMPARE(segment.rate, 44100);
        QCOMPARE(segment.channels, 2);
        std::vector<float> expected;
        rampFrames(0, 42345, expected);
        // Exact equality: the written floats are the ring's, bit for bit.
        QVERIFY(segment.samples == expected);

        QCOMPARE(finished.status, QString("stopped"));
        QCOMPARE(finished.endedAt, clock.now());
        QCOMPARE(finished.segments.size(), 1);
        // A segment without a microphone has no reference delay, and its echo cancellation is
        // recorded as false.
        QCOMPARE(finished.segments[0].echoReferenceDelay, std::nullopt);
        QCOMPARE(finished.segments[0].echoCancelled, std::optional(false));
        QCOMPARE(finished.segments[0].endedAt, clock.now());
        QCOMPARE(sidecarOnDisk("plain"), std::optional(finished));

        const QString log = logText();
        QVERIFY(log.contains("[harkwell] recorder: segment segment-001.caf started (44100 Hz, reason start, "
                             "echo cancellation n/a, reference delay 0 ms)"));
        QVERIFY(log.contains("[harkwell] recorder: segment segment-001.caf closed (42345 frames)"));
        QVERIFY(log.contains("[harkwell] recorder: writer finished plain (1 segment(s))"));
    }

    void framesAreDroppedWhilePaused()
    {
        test::TempHome home;
        RecordingWriter writer(RecordingPaths::workFolder("pause"), sidecarFor("pause"), wallClock);
        QVERIFY(writer.beginSegment(kRate, std::nullopt, "start"));
        auto ring = std::make_shared<AudioRingBuffer>(kRingFrames, 2);
        writer.startDraining(ring);
        feedRamp(*ring, 0, 1000);
        {
            QMutexLocker locker(&writer.lock());
            // Ends the segment and marks the recording paused under the lock, so frames the drain
            // reads from now on belong to no segment.
            writer.endSegmentLocked();
            writer.stateLocked().status = "paused";
            writer.persistLocked();
        }
        feedRamp(*ring, 1000, 5000);
        // The drain still consumes the paused frames (readCount reaches 6000), dropping frames
        // 1000 to 5999.
        QTRY_COMPARE_WITH_TIMEOUT(ring->readCount(), 6000, 10000);
        // Only frames 6000 to 6699, fed after the resume, may reach segment-002.
        QVERIFY(writer.beginSegment(kRate, std::nullopt, "resume"));
        feedRamp(*ring, 6000, 700);
        writer.finish();

        const QString folder = RecordingPaths::workFolder("pause");
        const Segment first = readSegment(folder + "/segment-001.caf");
        const Segment second = readSegment(folder + "/segment-002.caf");
        std::vector<float> expected;
        rampFrames(0, 1000, expected);
        QVERIFY(first.samples == expected);
        rampFrames(6000, 700, expected);
        QVERIFY(second.samples == expected);
        QCOMPARE(sidecarOnDisk("pause")->segments[1].reason, QString("resume"));
    }

    void finishWithoutThreadClosesTheSegment()
    {
        test::TempHome home;
        RecordingWriter writer(RecordingPaths::workFolder("idle"), sidecarFor("idle"), wallClock);
        QVERIFY(writer.beginSegment(kRate, QString("Mic"), "start"));
        const RecordingSidecar finished = writer.finish();
        QCOMPARE(finished.status, QString("stopped"));
        QVERIFY(finished.segments[0].endedAt);
        // A segment with no drained frames still exists as a readable file of 0 frames.
        QCOMPARE(readSegment(RecordingPaths::workFolder("idle") + "/segment-001.caf").frames, 0);
    }

    void failedSegmentKeepsItsNumberForTheNext()
    {
        test::TempHome home;
        RecordingWriter writer(RecordingPaths::workFolder("fail"), sidecarFor("fail"), wallClock);
        QVERIFY(writer.beginSegment(kRate, std::nullopt, "start"));
        // A stale file under the next name is replaced, not appended to.
        home.writeFile(Paths::recordingsFolder() + "/fail/segment-002.caf", "junk");
        // A rate of 0 makes creation fail, and the failure must not use up number 2.
        const auto failed = writer.beginSegment(0, std::nullopt, "wake");
        QVERIFY(!failed);
        QVERIFY(logText().contains("[harkwell] recorder: cannot create segment-002.caf: "));
        {
            QMutexLocker locker(&writer.lock());
            QCOMPARE(writer.stateLocked().segments.size(), 1);
            QVERIFY(writer.stateLocked().segments[0].endedAt);  // the open one was closed first
        }
        QVERIFY(writer.beginSegment(kRate, std::nullopt, "wake"));
        const RecordingSidecar finished = writer.finish();
        QCOMPARE(finished.segments.size(), 2);
        QCOMPARE(finished.segments[1].file, QString("segment-002.caf"));
        QCOMPARE(readSegment(RecordingPaths::workFolder("fail") + "/segment-002.caf").frames, 0);
    }

    void referenceDelayIsRecordedAsApplied_data()
    {
        QTest::addColumn<double>("given");
        QTest::addColumn<double>("recorded");
        // The applied delay is clamped to [0, 2.5] seconds and NaN becomes 0: 3.0 records as 2.5,
        // -1 as 0, and 0.02 passes unchanged.
        QTest::newRow("three seconds") << 3.0 << 2.5;
        QTest::newRow("negative") << -1.0 << 0.0;
        QTest::newRow("not a number") << std::nan("") << 0.0;
        QTest::newRow("twenty milliseconds") << 0.02 << 0.02;
    }
    void referenceDelayIsRecordedAsApplied()
    {
        QFETCH(double, given);
        QFETCH(double, recorded);
        test::TempHome home;
        RecordingWriter writer(RecordingPaths::workFolder("delay"), sidecarFor("delay"), wallClock);
        QVERIFY(writer.beginSegment(kRate, QString("Mic"), "start", false, given));
        QCOMPARE(writer.finish().segments[0].echoReferenceDelay, std::optional(recorded));
        // The log shows the delay in whole milliseconds, so 2.5 s appears as 2500 ms and 0.02 s as
        // 20 ms.
        QVERIFY(logText().contains(QString("reference delay %1 ms)").arg(recorded * 1000, 0, 'f', 0)));
    }

    void segmentStampedSystemStereoIsNeverCancelled()
    {
        test::TempHome home;
        RecordingWriter writer(RecordingPaths::workFolder("stereo"), sidecarFor("stereo"), wallClock);
        QVERIFY(writer.beginSegment(kRate, QString("Mic"), "start", true, 0.0));
        {
            QMutexLocker locker(&writer.lock());
            // Stamps the segment as system stereo after it began with cancellation on; the drain
            // must then leave it uncancelled.
            writer.stateLocked().segments.last().channelLayout = ChannelLayout::kSystemStereo;
            writer.persistLocked();
        }
        auto ring = std::make_shared<AudioRingBuffer>(kRingFrames, 2);
        // The frames are in the ring before draining starts, so finish drains them under the
        // stereo layout.
        feedRamp(*ring, 0, 20000);
        writer.startDraining(ring);
        QCOMPARE(writer.finish().segments[0].echoCancelled, std::optional(false));
    }

    void switchingOnMidSegmentMarksTheSegmentOnce()
    {
        test::TempHome home;
        RecordingWriter writer(RecordingPaths::workFolder("mid"), sidecarFor("mid"), wallClock);
        QVERIFY(writer.beginSegment(kRate, QString("Mic"), "start", false, 0.0));
        auto ring = std::make_shared<AudioRingBuffer>(kRingFrames, 2);
        writer.startDraining(ring);
        feedRamp(*ring, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(ring->readCount(), 10000, 10000);
        // Before the switch, the sidecar still records the segment as not cancelled.
        QCOMPARE(sidecarOnDisk("mid")->segments[0].echoCancelled, std::optional(false));

        writer.setEchoSwitch(true);
        feedRamp(*ring, 10000, 10000);
        // The drain records the switch in the sidecar once frames flow after it, hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(sidecarOnDisk("mid")->segments[0].echoCancelled.value_or(false), 10000);
        const RecordingSidecar finished = writer.finish();
        QCOMPARE(readSegment(RecordingPaths::workFolder("mid") + "/segment-001.caf").frames, 20000);
        const QString log = logText();
        // The on-line appears exactly once, although many blocks pass after the switch.
        QCOMPARE(log.count("[harkwell] recorder: echo cancellation on in segment-001.caf"), 1);
        QVERIFY(log.contains("[harkwell] recorder: echo canceller on segment-001.caf: echo left "));
    }

    // A producer plays 10 s of system audio that the microphone hears 5 ms later; echo cancelling
    // is switched on half way, which cuts a second segment.
    void tenSecondsWithAnEchoChange()
    {
        test::TempHome home;
        // 240 frames at 48 kHz is 5 ms. This is the lag with which the microphone channel hears
        // the system audio, and also the reference delay given to the writer.
        const int echoDelay = 240;
        // half is 240000 frames, five seconds of audio.
        const qint64 half = 5 * qint64(kRate);
        FakeClock clock;  // whole seconds, as recording.json keeps them
        RecordingWriter writer(RecordingPaths::workFolder("call"), sidecarFor("call"), clock);
        QList<float> levels;
        // micLevel must be delivered on the main thread even though the drain computes it on its
        // own thread.
        connect(&writer, &RecordingWriter::micLevel, this, [&](float level) {
            QCOMPARE(QThread::currentThread(), QCoreApplication::instance()->thread());
            levels.append(level);
        });
        QVERIFY(writer.beginSegment(kRate, QString("Built-in Microphone"), "start", false, echoDelay / kRate));
        auto ring = std::make_shared<AudioRingBuffer>(kRingFrames, 2);
        writer.startDraining(ring);

        std::atomic<bool> firstHalfFed{false}, producerDone{false};
        std::binary_semaphore secondHalf{0};
        std::thread producer([&] {
            std::vector<float> block(2 * 480);
            for (qint64 fed = 0; fed < 2 * half; fed += 480) {
                // The producer stops exactly at half, so the second segment begins precisely at
                // frame 240000.
                if (fed == half) {
                    firstHalfFed = true;
                    secondHalf.acquire();
                }
                for (int i = 0; i < 480; ++i) {
                    // Channel 0, the microphone, is the system audio delayed by echoDelay at half
                    // amplitude; channel 1 is the system audio itself.
                    block[2 * i] = 0.5f * systemSample(fed + i - echoDelay);
                    block[2 * i + 1] = systemSample(fed + i);
                }
                for (qint64 stored = 0; stored < 480;)
                    stored += ring->write(block.data() + 2 * stored, 480 - stored);
                // Ten times real time: the writer's thread sees the levels while they come.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            producerDone = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(firstHalfFed.load(), 30000);
        // The cut is made while the producer waits, with cancellation on and no delay argument.
        // The sidecar is still expected to show the 5 ms delay on this segment.
        QVERIFY(writer.beginSegment(kRate, QString("Built-in Microphone"), "echo-change", true));
        secondHalf.release();
        QTRY_VERIFY_WITH_TIMEOUT(producerDone.load(), 30000);
        producer.join();
        const RecordingSidecar finished = writer.finish();
        // The drain read every fed frame, 480000 in all.
        QCOMPARE(ring->readCount(), 2 * half);

        const QString folder = RecordingPaths::workFolder("call");
        const Segment first = readSegment(folder + "/segment-001.caf");
        const Segment second = readSegment(folder + "/segment-002.caf");
        QCOMPARE(first.frames, half);
        QCOMPARE(second.frames, half);
        for (const char* name : {"segment-001.caf", "segment-002.caf"}) {
            const QJsonObject stream = probe(folder + "/" + QLatin1String(name));
            QCOMPARE(stream["codec_name"].toString(), QString("pcm_f32le"));
            QCOMPARE(stream["channels"].toInt(), 2);
            QCOMPARE(stream["sample_rate"].toString(), QString("48000"));
            // 240000 frames / 48000 per second gives ffprobe's duration of 5.0.
            QCOMPARE(stream["duration"].toString().toDouble(), 5.0);
        }
        // The system channel is the system audio, frame for frame, in both segments.
        for (qint64 f = 0; f < half; f += 997) {
            QCOMPARE(first.samples[2 * f + 1], systemSample(f));
            QCOMPARE(second.samples[2 * f + 1], systemSample(half + f));
        }
        // Raw microphone in the first segment; the echo largely gone from the second once adapted.
        QCOMPARE(first.samples[2 * 48000], 0.5f * systemSample(48000 - echoDelay));
        // Energy is summed from 3 s onward to give the canceller time to adapt; the cleaned energy
        // must be under a quarter of the raw.
        const double raw = energy(first, 0, 3 * 48000, half);
        const double cleaned = energy(second, 0, 3 * 48000, half);
        QVERIFY2(cleaned < raw / 4, qPrintable(QString("raw %1, cleaned %2").arg(raw).arg(cleaned)));

        const std::optional<RecordingSidecar> onDisk = sidecarOnDisk("call");
        QVERIFY(onDisk);
        QCOMPARE(*onDisk, finished);
        QCOMPARE(onDisk->segments.size(), 2);
        QCOMPARE(onDisk->segments[0].reason, QString("start"));
        QCOMPARE(onDisk->segments[0].echoCancelled, std::optional(false));
        QCOMPARE(onDisk->segments[1].reason, QString("echo-change"));
        QCOMPARE(onDisk->segments[1].echoCancelled, std::optional(true));
        QCOMPARE(onDisk->segments[1].echoReferenceDelay, std::optional(echoDelay / kRate));
        QCOMPARE(onDisk->segments[1].micDeviceName, std::optional<QString>("Built-in Microphone"));

        // After finish, a final level of 0 arrives asynchronously, hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(!levels.isEmpty() && levels.last() == 0.0f, 10000);
        QVERIFY(std::any_of(levels.begin(), levels.end(), [](float level) { return level > 0.1f; }));
        const QString log = logText();
        QVERIFY(log.contains("segment segment-002.caf started (48000 Hz, reason echo-change, echo cancellation on, "
                             "reference delay 5 ms)"));
        QVERIFY(log.contains("[harkwell] recorder: echo canceller on segment-002.caf: echo left "));
        // A segment that begins with cancellation on reports it in its start line, never as a
        // mid-segment switch.
        QVERIFY(!log.contains("echo cancellation on in"));
    }

    // The drain in its steady state, through level readings, periodic syncs and the canceller
    // switched off and on again mid-segment, allocates nothing on the writer's thread: no posted
    // call per level, no log line built there.
    void drainAllocatesNothing()
    {
        test::TempHome home;
        RecordingWriter writer(RecordingPaths::workFolder("quiet"), sidecarFor("quiet"), wallClock);
        int levels = 0;
        connect(&writer, &RecordingWriter::micLevel, this, [&] { ++levels; });
        // Starts with cancellation on and a 5 ms reference delay, matching the producer's
        // 240-frame lag.
        QVERIFY(writer.beginSegment(kRate, QString("Mic"), "start", true, 0.005));
        auto ring = std::make_shared<AudioRingBuffer>(kRingFrames, 2);
        writer.startDraining(ring);

        std::atomic<bool> stop{false};
        std::thread producer([&] {
            std::vector<float> block(2 * 480);
            for (qint64 fed = 0; !stop; fed += 480) {
                for (int i = 0; i < 480; ++i) {
                    block[2 * i] = 0.5f * systemSample(fed + i - 240);
                    block[2 * i + 1] = systemSample(fed + i);
                }
                // Stops mid-block when asked, so the join never waits behind a full ring.
                for (qint64 stored = 0; stored < 480 && !stop;)
                    stored += ring->write(block.data() + 2 * stored, 480 - stored);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // real time
            }
        });
        // The segment's one sidecar write for cancelling, and a first reading, come before.
        QTRY_VERIFY_WITH_TIMEOUT(sidecarOnDisk("quiet")->segments[0].echoCancelled.value_or(false), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(levels > 0, 10000);
        const int levelsBefore = levels;

        g_writerThreadAllocations = 0;
        // Counting runs for about 1.5 s and covers both switches.
        g_countAllocations = true;
        QTest::qWait(500);
        writer.setEchoSwitch(false);
        QTest::qWait(500);
        writer.setEchoSwitch(true);
        QTest::qWait(500);
        g_countAllocations = false;
        stop = true;
        producer.join();

        // No allocations happened on the writer thread, while at least five more level readings
        // arrived in that window.
        QCOMPARE(g_writerThreadAllocations.load(), 0);
        QVERIFY2(levels >= levelsBefore + 5, qPrintable(QString::number(levels - levelsBefore)));
        writer.finish();
        const QString log = logText();
        QCOMPARE(log.count("[harkwell] recorder: echo cancellation off in segment-001.caf"), 1);
        QCOMPARE(log.count("[harkwell] recorder: echo cancellation on in segment-001.caf"), 1);
        // The mid-segment switch lines are logged before the segment's close line.
        QVERIFY(log.indexOf("echo cancellation on in") < log.indexOf("segment segment-001.caf closed"));
    }

    void killedWriterLeavesAReadableSegment()
    {
        test::TempHome home;
        QProcess child;
        // Starts this binary in child mode, with "killed" serving as the recording id.
        child.start(QCoreApplication::applicationFilePath(), {kChildFlag, "killed"});
        QVERIFY(child.waitForStarted(10000));
        qint64 fed = 0;
        // Reads fed reports until 144000 frames (three seconds) are fed, or until 20 s pass with
        // no output.
        while (fed < 3 * qint64(kRate) && child.waitForReadyRead(20000)) {
            while (child.canReadLine()) {
                const QByteArray line = child.readLine().trimmed();
                if (line.startsWith("fed "))
                    fed = line.mid(4).toLongLong();
            }
        }
        QVERIFY(fed >= 3 * qint64(kRate));
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        const Segment segment = readSegment(RecordingPaths::workFolder("killed") + "/segment-001.caf");
        // At most one second of fed frames may be missing, and what was written must read back as
        // the exact ramp from frame 0.
        QVERIFY2(segment.frames >= fed - qint64(kRate), qPrintable(QString("%1 of %2").arg(segment.frames).arg(fed)));
        std::vector<float> expected;
        rampFrames(0, segment.frames, expected);
        QVERIFY(segment.samples == expected);
        const std::optional<RecordingSidecar> sidecar = sidecarOnDisk("killed");
        QVERIFY(sidecar);
        QCOMPARE(sidecar->segments.size(), 1);
    }

    void failedWritesAreCountedAndLoggedOncePerSegment()
    {
        test::TempHome home;
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {kChildFlag, "fsize"});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
        // The child's report line holds the failure count and the last error text.
        const auto report = std::find_if(lines.begin(), lines.end(), [](const QByteArray& l) { return l.startsWith("failed "); });
        QVERIFY(report != lines.end());
        const QList<QByteArray> words = report->split(' ');
        // More than one failure is counted, though the log holds only one line. A report longer
        // than "failed 2 " shows that error text follows the count.
        QVERIFY2(words.value(1).toInt() > 1, report->constData());
        QVERIFY2(report->size() > QByteArray("failed 2 ").size(), report->constData());
        QCOMPARE(logText().count("[harkwell] recorder: write failed in segment-001.caf: "), 1);
        // What fitted under the cap is still a readable segment.
        QVERIFY(readSegment(RecordingPaths::workFolder("fsize") + "/segment-001.caf").frames > 0);
    }
};

int main(int argc, char** argv)
{
    // In child mode argv[1] is the flag and argv[2] the mode, which also serves as the recording
    // id.
    if (argc > 2 && qstrcmp(argv[1], kChildFlag) == 0) {
        QCoreApplication app(argc, argv);
        return runChild(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    RecordingWriterTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recording_writer.moc"
