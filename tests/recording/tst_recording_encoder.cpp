// Segments into AAC parts: names, the quietest-second cut, conversion of other rates and channel
// counts, skipped segments, leftovers of an earlier attempt, and the error texts.

#include "SegmentFixtures.h"

#include "foundation/HarkwellLog.h"
#include "platform/paths/Paths.h"
#include "recording/RecordingEncoder.h"
#include "support/LogFile.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>
#include <vector>

using namespace harkwell;
using test::Stretch;

namespace {

// Every part name and expected file list below is derived from this id, so changing it means
// changing those strings too.
constexpr char kId[] = "260304-090000";

using test::logText;

// Each test gets its own temporary home with this recording's work folder already made, and a
// sidecar whose segment list grows as segments are added. Declaration order matters: folder is
// initialised from home, so home must come first.
struct Fixture {
    test::TempHome home;
    QString folder = home.make(Paths::recordingsFolder() + QStringLiteral("/") + kId);
    RecordingSidecar sidecar;

    Fixture() { sidecar.id = kId; }

    // Writes a segment file of stretches, each given as seconds and a level, then lists it in the
    // sidecar. If the write fails, QVERIFY returns from this helper before listing, and the test
    // is marked failed.
    void segment(const QString& name, const QList<Stretch>& stretches, int rate = 48000, int channels = 2)
    {
        QVERIFY(test::writeSegment(folder + '/' + name, stretches, rate, channels));
        list(name);
    }
    void list(const QString& name)
    {
        // Lists a segment without writing any file, so tests can list missing or empty segments.
        // The listed rate is always 48000, whatever rate the file actually holds.
        sidecar.segments.append({name, QDateTime::currentDateTimeUtc(), std::nullopt, 48000, std::nullopt,
            QStringLiteral("start"), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    }
    // Only files are listed, not folders, and they are sorted by name so comparisons do not depend
    // on directory order.
    QStringList files() const { return QDir(folder).entryList(QDir::Files, QDir::Name); }
};

// Seconds of a 48 kHz limit.
RecordingEncoder::Limits limits(double partSeconds, double windowSeconds)
{
    // Seconds are turned into frames at 48 kHz. For example, limits(10, 4) gives parts of 480000
    // frames and a window of 192000 frames.
    return {qint64(partSeconds * 48000), qint64(windowSeconds * 48000)};
}

}  // namespace

class TestRecordingEncoder : public QObject {
    Q_OBJECT

private slots:
    // The first part has no suffix; later parts get _N from 2 on, without zero padding, so part 12
    // is _12, not _012.
    void partNames_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("name");
        QTest::newRow("first") << 1 << QStringLiteral("260304-090000.m4a");
        QTest::newRow("second") << 2 << QStringLiteral("260304-090000_2.m4a");
        QTest::newRow("twelfth") << 12 << QStringLiteral("260304-090000_12.m4a");
    }
    void partNames()
    {
        QFETCH(int, index);
        QFETCH(QString, name);
        QCOMPARE(RecordingEncoder::partName(kId, index), name);
    }

    // The window of 2,880,000 frames is 60 s at 48,000 frames per second.
    void limitsAt48kHz()
    {
        const auto standard = RecordingEncoder::Limits::forRate(48000);
        QCOMPARE(standard.partFrames, qint64(571'950'545));
        QCOMPARE(standard.windowFrames, qint64(2'880'000));
    }

    void quietestCut_data()
    {
        // Each level fills one block of 4 samples with alternating signs, so the block has that
        // magnitude while its signed samples sum to zero.
        QTest::addColumn<QList<float>>("blockLevels");  // one level per block of 4 frames
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("cut");
        // Blocks are frames 0–3, 4–7, 8–11 and 12–15; the quietest is block 1, and its middle is
        // frame 6.
        QTest::newRow("a quiet block in the middle") << QList<float>{0.5f, 0.1f, 0.5f, 0.5f} << qint64(16) << qint64(6);
        // On a tie, the last whole block (frames 12–15) wins, and its middle is frame 14.
        QTest::newRow("all equal: the last whole block") << QList<float>{0, 0, 0, 0} << qint64(16) << qint64(14);
        // With 10 frames, frames 8–9 form a partial block whose level of 0 would win if weighed;
        // of the whole blocks, block 1 (0.4) is quieter, so the cut is at frame 6.
        QTest::newRow("a partial block is not weighed") << QList<float>{0.5f, 0.4f, 0.0f} << qint64(10) << qint64(6);
        // With fewer frames than one block, nothing is weighed and the cut falls at the length
        // itself, frame 3.
        QTest::newRow("shorter than a block") << QList<float>{0.5f} << qint64(3) << qint64(3);
        // The NaN block is passed over; block 0 (0.5) beats block 2 (0.6), so the cut is block 0's
        // middle, frame 2.
        QTest::newRow("a block that is not a number never wins")
            << QList<float>{0.5f, std::numeric_limits<float>::quiet_NaN(), 0.6f} << qint64(12) << qint64(2);
    }
    void quietestCut()
    {
        QFETCH(QList<float>, blockLevels);
        QFETCH(qint64, length);
        QFETCH(qint64, cut);
        std::vector<float> left;
        for (float level : blockLevels)
            for (int i = 0; i < 4; ++i)
                left.push_back(i % 2 ? -level : level);
        // Trims the 12 samples to 10 for the partial-block row, or 4 to 3 for the short row;
        // std::max keeps at least one sample so data() points into a real buffer.
        left.resize(size_t(std::max<qint64>(length, 1)));
        // The right channel is silent, so the left channel alone decides the cut.
        std::vector<float> right(left.size(), 0.0f);
        const float* channels[] = {left.data(), right.data()};
        // Passes 2 channels and a block of 4 frames, matching the 4 samples written per level
        // above.
        QCOMPARE(RecordingEncoder::quietestCut(channels, 2, length, 4), cut);
    }

    // Segments 1 and 4 hold 2 s and 1.5 s, while 2 is listed but never written and 3 is an empty
    // file; both must be skipped. The 3.5 s total is far below the standard part limit, so one
    // part results, and the log rounds its length to 4 s.
    void oneRecordingBecomesOnePartThatPlays()
    {
        Fixture f;
        f.segment("segment-001.caf", {{2.0, 0.3f}});
        f.list("segment-002.caf");  // never written
        QVERIFY(QFile(f.folder + "/segment-003.caf").open(QIODevice::WriteOnly));
        f.list("segment-003.caf");  // empty
        f.segment("segment-004.caf", {{1.5, 0.2f}});

        const auto parts = RecordingEncoder::encode(f.folder, f.sidecar);

        QVERIFY2(parts, qPrintable(parts ? QString() : parts.error().text()));
        QCOMPARE(*parts, QStringList{f.folder + "/260304-090000.m4a"});
        const auto probe = test::ffprobe(parts->first());
        QVERIFY(probe);
        QCOMPARE(probe->codec, QStringLiteral("aac"));
        QCOMPARE(probe->sampleRate, 48000);
        QCOMPARE(probe->channels, 2);
        // What players and the service take an .m4a for: the iTunes-style brand, not plain MP4's.
        QCOMPARE(probe->majorBrand, QStringLiteral("M4A "));
        QVERIFY2(std::abs(probe->duration - 3.5) < 0.05, qPrintable(QString::number(probe->duration)));
        const QString log = logText();
        QVERIFY(log.contains("[harkwell] recorder: skipping empty or missing segment-002.caf"));
        QVERIFY(log.contains("[harkwell] recorder: skipping empty or missing segment-003.caf"));
        QVERIFY(log.contains("[harkwell] recorder: encoded 260304-090000 into 1 part(s), 4 s"));
        // No part was cut, so no cut line may appear in the log.
        QVERIFY(!log.contains(" cut at "));
    }

    void otherRatesAndChannelCountsAreConverted_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("44.1 kHz mono") << 44100 << 1;
        QTest::newRow("16 kHz stereo") << 16000 << 2;
        QTest::newRow("48 kHz with four channels") << 48000 << 4;
    }
    // Whatever rate or channel count the segment has, the part comes out at 48 kHz stereo, and the
    // 2 s of audio keep their length.
    void otherRatesAndChannelCountsAreConverted()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        Fixture f;
        f.segment("segment-001.caf", {{2.0, 0.3f}}, rate, channels);

        const auto parts = RecordingEncoder::encode(f.folder, f.sidecar);

        QVERIFY2(parts, qPrintable(parts ? QString() : parts.error().text()));
        const auto probe = test::ffprobe(parts->first());
        QVERIFY(probe);
        QCOMPARE(probe->sampleRate, 48000);
        QCOMPARE(probe->channels, 2);
        QVERIFY2(std::abs(probe->duration - 2.0) < 0.05, qPrintable(QString::number(probe->duration)));
    }

    // Parts of 10 s with a 4 s window: each part is written straight to 6 s and cut in the middle
    // of the quietest whole second of the 4 s after that.
    void longRecordingsAreCutInTheQuietestSecond()
    {
        Fixture f;
        // 0–7 s loud, 7–8 s silent, then loud to 13.5 s in this segment and on in the next.
        f.segment("segment-001.caf", {{7.0, 0.5f}, {1.0, 0.0f}, {5.5, 0.5f}});
        f.segment("segment-002.caf", {{6.5, 0.5f}});  // to 20 s: part 2 fills its window evenly

        // Part 2 starts at 7.5 s, runs straight to 13.5 s, and weighs 13.5–17.5 s. Its last whole
        // second, 16.5–17.5, has its middle at 17.0 s, which is 9.5 s into the part, as the log
        // reports.
        const auto parts = RecordingEncoder::encode(f.folder, f.sidecar, limits(10, 4));

        QVERIFY2(parts, qPrintable(parts ? QString() : parts.error().text()));
        QCOMPARE(*parts,
            (QStringList{f.folder + "/260304-090000.m4a", f.folder + "/260304-090000_2.m4a", f.folder + "/260304-090000_3.m4a"}));
        const QString log = logText();
        // The silent second starts 1 s into the first window: its middle is 7.5 s.
        QVERIFY2(log.contains("[harkwell] recorder: part 1 cut at 7.5 s"), qPrintable(log));
        // The second window (13.5–17.5 s) is evenly loud: its last whole second wins.
        QVERIFY2(log.contains("[harkwell] recorder: part 2 cut at 9.5 s"), qPrintable(log));
        QVERIFY(log.contains("[harkwell] recorder: encoded 260304-090000 into 3 part(s), 20 s"));
        // The parts last 7.5 s (0–7.5), 9.5 s (7.5–17.0) and 3.0 s (17.0–20), which sum to the 20
        // s in the log.
        const QList<double> expected{7.5, 9.5, 3.0};
        for (qsizetype i = 0; i < parts->size(); ++i) {
            const auto probe = test::ffprobe(parts->at(i));
            QVERIFY(probe);
            QVERIFY2(std::abs(probe->duration - expected[i]) < 0.05, qPrintable(QString::number(probe->duration)));
        }
    }

    // The 8 s recording ends inside the window from 6 s to 10 s, so there is nothing left to split
    // off and no cut is made.
    void aRecordingThatEndsInTheWindowStaysOnePart()
    {
        Fixture f;
        f.segment("segment-001.caf", {{8.0, 0.5f}});

        const auto parts = RecordingEncoder::encode(f.folder, f.sidecar, limits(10, 4));

        QVERIFY(parts);
        QCOMPARE(parts->size(), 1);
        QVERIFY(!logText().contains(" cut at "));
        QVERIFY(std::abs(test::ffprobe(parts->first())->duration - 8.0) < 0.05);
    }

    // The files _2 and _17 match the part naming and are removed before encoding. The bare id name
    // is listed afterwards because the new part was written under it. The name with "1" and no
    // underscore, notes.m4a and recording.json are not parts, so they stay.
    void oldPartsGoFirstAndOtherFilesStay()
    {
        Fixture f;
        f.segment("segment-001.caf", {{1.0, 0.3f}});
        for (const char* name : {"260304-090000.m4a", "260304-090000_2.m4a", "260304-090000_17.m4a", "260304-0900001.m4a",
                 "notes.m4a", "recording.json"})
            QVERIFY(QFile(f.folder + '/' + name).open(QIODevice::WriteOnly));

        QVERIFY(RecordingEncoder::encode(f.folder, f.sidecar));

        QCOMPARE(f.files(),
            (QStringList{"260304-090000.m4a", "260304-0900001.m4a", "notes.m4a", "recording.json", "segment-001.caf"}));
    }

    // The codecs are a module found beside the program. A copy of this program where there is none
    // says so, not that the recording holds no audio.
    void aMissingCodecModuleIsSaid()
    {
        // This branch runs only in the copy started below, where the variable is set and no codec
        // module sits beside the program.
        if (qEnvironmentVariableIsSet("HARKWELL_TEST_WITHOUT_CODECS")) {
            Fixture f;
            f.segment("segment-001.caf", {{1.0, 0.3f}});
            const auto parts = RecordingEncoder::encode(f.folder, f.sidecar);
            QVERIFY(!parts);
            QVERIFY2(
                parts.error().text().startsWith("Could not convert the recording: harkwell's audio codecs could not be loaded: "),
                qPrintable(parts.error().text()));
            return;
        }
        // The executable is copied into an empty temporary folder, then run with only this test
        // function named, so its child branch above does the checking.
        QTemporaryDir apart(QDir::tempPath() + QStringLiteral("/without-codecs-XXXXXX"));
        QVERIFY(apart.isValid());
        const QString copy = apart.filePath(QStringLiteral("encoder"));
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HARKWELL_TEST_WITHOUT_CODECS"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.start(copy, {QStringLiteral("aMissingCodecModuleIsSaid")});
        // The child gets up to 120 s; any failure shows the last 2000 bytes of its output and of
        // its errors.
        QVERIFY(child.waitForFinished(120000));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
            child.readAllStandardOutput().right(2000) + child.readAllStandardError().right(2000));
    }

    // With no segments listed, the message differs from the one given when every listed segment is
    // unusable.
    void errors_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("text");
        QTest::newRow("no segments") << "none"
                                     << "The recording has no audio segments.";
        QTest::newRow("every segment missing or empty") << "missing"
                                                        << "The recording contains no readable audio.";
        // A file that cannot be opened as audio is skipped like a missing one, so it produces the
        // same message.
        QTest::newRow("a segment that is not audio is skipped") << "garbage"
                                                                << "The recording contains no readable audio.";
        // The text after the colon is the system's error text for the failed create.
        QTest::newRow("the part's name is taken by a folder") << "folder"
                                                              << "Could not create 260304-090000.m4a: Is a directory";
    }
    void errors()
    {
        QFETCH(QString, setup);
        QFETCH(QString, text);
        Fixture f;
        if (setup == "missing") {
            f.list("segment-001.caf");
            QVERIFY(QFile(f.folder + "/segment-002.caf").open(QIODevice::WriteOnly));
            f.list("segment-002.caf");
        } else if (setup == "garbage") {
            f.home.writeFile(
                Paths::recordingsFolder() + QStringLiteral("/%1/segment-001.caf").arg(kId), "this is not audio at all");
            f.list("segment-001.caf");
        } else if (setup == "folder") {
            f.segment("segment-001.caf", {{1.0, 0.3f}});
            // A folder containing a subfolder takes the first part's file name, so the part cannot
            // be created there.
            QVERIFY(QDir().mkpath(f.folder + "/260304-090000.m4a/inside"));
        }

        const auto parts = RecordingEncoder::encode(f.folder, f.sidecar);

        QVERIFY(!parts);
        QCOMPARE(parts.error().text(), text);
        // In the other cases, no .m4a file may be left behind by a failed encode.
        if (setup != "folder")
            QVERIFY(f.files().filter(".m4a").isEmpty());
        if (setup == "garbage")
            QVERIFY(logText().contains("[harkwell] recorder: cannot open segment-001.caf, skipped: "));
    }
};

// Runs without a GUI application; applicationFilePath in the codec test depends on the
// QCoreApplication this creates.
QTEST_GUILESS_MAIN(TestRecordingEncoder)
#include "tst_recording_encoder.moc"
