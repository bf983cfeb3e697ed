// Recordings left behind: the launch scan (offered, removed, rebuilt, left alone), the date forms
// recording.json may hold, rebuilding from segment files, closing open ends, removing parts,
// leftover aggregate devices, and storing recording.json outside the writer.

#include "SegmentFixtures.h"

#include "audio/RecorderDeviceNames.h"
#include "foundation/DateForms.h"
#include "foundation/HarkwellLog.h"
#include "foundation/RecordingTypes.h"
#include "platform/audiohal/SimulatedAudioHardware.h"
#include "platform/paths/Paths.h"
#include "recording/RecordingRecovery.h"
#include "support/LogFile.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace harkwell;

namespace {

using test::logText;

// Returns an empty array when the file cannot be opened.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A finished recording with one closed 60 s segment. The start has 750 ms, which saving drops, and
// submittedParts ends with an empty string, which saving and loading must keep.
RecordingSidecar sidecar()
{
    RecordingSidecar s;
    s.id = QStringLiteral("260304-090000");
    s.startedAt = QDateTime(QDate(2026, 3, 4), QTime(9, 0, 0, 750), Qt::UTC);
    s.source = RecordingSource::app(QStringLiteral("us.zoom.xos"), QStringLiteral("Zoom"));
    s.microphoneName = QStringLiteral("Built-in");
    s.status = QString::fromLatin1(RecordingStatus::kEncoded);
    s.submittedParts = QStringList{QStringLiteral("260304-090000"), QString()};
    s.segments.append({QStringLiteral("segment-001.caf"), s.startedAt, s.startedAt.addSecs(60), 48000, std::nullopt,
        QString::fromLatin1(SegmentReason::kStart), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    return s;
}

QString sidecarPath(const QString& id) { return Paths::recordingFolder(id) + QStringLiteral("/recording.json"); }

// A work folder with a recording.json of that status and start.
void leave(const QString& id, const QString& status, const QDateTime& startedAt)
{
    RecordingSidecar record = sidecar();
    record.id = id;
    record.status = status;
    record.startedAt = startedAt;
    QVERIFY(QDir().mkpath(Paths::recordingFolder(id)));
    RecordingRecovery::saveSidecar(record);
}

QString segmentPath(const QString& id, const QString& name) { return Paths::recordingFolder(id) + '/' + name; }

QStringList ids(const QList<RecordingSidecar>& list)
{
    QStringList result;
    for (const RecordingSidecar& s : list)
        result.append(s.id);
    return result;
}

// Every time here falls on the same UTC day, which matches the dates encoded in the ids.
QDateTime at(int hour, int minute = 0) { return QDateTime(QDate(2026, 3, 4), QTime(hour, minute), Qt::UTC); }

}  // namespace

class TestRecordingRecovery : public QObject {
    Q_OBJECT

private slots:

    // Recording, paused, stopped and encoded folders are offered, while sent and discarded ones
    // are removed and logged. Archived folders are kept without a word. The id passed to scan is
    // the recording under way: it is neither offered nor removed. A hidden folder and a loose file
    // are ignored.
    void theScanOffersUnfinishedAndRemovesFinished()
    {
        test::TempHome home;
        leave("260304-080000", "recording", at(8));
        leave("260304-100000", "paused", at(10));
        leave("260304-090000", "stopped", at(9));
        leave("260304-090000_2", "encoded", at(9));  // same start: listing order kept
        leave("260304-070000", "sent", at(7));
        leave("260304-060000", "discarded", at(6));
        leave("260304-050000", "archived", at(5));
        leave("260304-110000", "recording", at(11));  // the recording under way
        QVERIFY(QDir().mkpath(Paths::recordingFolder(".hidden")));
        home.writeFile(Paths::recordingsFolder() + "/stray-file", "x");

        const auto offered = RecordingRecovery::scan(QStringLiteral("260304-110000"));

        // Offered newest start first (10:00, 9:00, 9:00, 8:00); the two 9:00 folders keep their
        // listing order.
        QCOMPARE(ids(offered), (QStringList{"260304-100000", "260304-090000", "260304-090000_2", "260304-080000"}));
        QVERIFY(!QFileInfo::exists(Paths::recordingFolder("260304-070000")));
        QVERIFY(!QFileInfo::exists(Paths::recordingFolder("260304-060000")));
        QVERIFY(QFileInfo::exists(Paths::recordingFolder("260304-050000")));
        QVERIFY(QFileInfo::exists(Paths::recordingFolder("260304-110000")));
        const QString log = logText();
        QVERIFY(log.contains("[harkwell] recorder: recovery: removed leftover 260304-070000 folder (sent)"));
        QVERIFY(log.contains("[harkwell] recorder: recovery: removed leftover 260304-060000 folder (discarded)"));
        QVERIFY(!log.contains("260304-050000"));
        QVERIFY(!log.contains(".hidden"));
    }

    // The copy and climber are both offered under their folder names, because the id inside each
    // recording.json is overruled by the folder it sits in.
    void aRecordingIsKnownByItsFolderNotByTheIdItHolds()
    {
        test::TempHome home;
        leave("260305-140709", "stopped", at(9));
        // A backup or sync-conflict copy of that folder, and a folder whose recording.json names
        // the folder above the recordings folder.
        QVERIFY(QDir().mkpath(Paths::recordingFolder("260305-140709 (copy)")));
        QVERIFY(QFile::copy(sidecarPath("260305-140709"), sidecarPath("260305-140709 (copy)")));
        leave("climber", "stopped", at(8));
        QByteArray climbing = readAll(sidecarPath("climber"));
        // The replacement depends on the saved file's "key": "value" spacing; the QVERIFY below
        // confirms that it took.
        climbing.replace("\"id\": \"climber\"", "\"id\": \"..\"");
        QVERIFY(climbing.contains("\"id\": \"..\""));
        home.writeFile(Paths::recordingsFolder() + "/climber/recording.json", climbing);

        const auto offered = RecordingRecovery::scan();

        QCOMPARE(ids(offered), (QStringList{"260305-140709", "260305-140709 (copy)", "climber"}));
        // Loading overrules the held ".." too, not only scanning.
        QCOMPARE(RecordingRecovery::loadSidecar("climber")->id, QStringLiteral("climber"));
        const QString log = logText();
        QVERIFY(log.contains("[harkwell] recorder: recovery: 260305-140709 (copy) holds a recording.json with the id "
                             "“260305-140709”; taken as 260305-140709 (copy)"));
        QVERIFY(log.contains("recovery: climber holds a recording.json with the id “..”; taken as climber"));
    }

    // Every one of these rows is rejected: empty, dot, the parent folder, paths with separators,
    // and a name carrying a NUL.
    void onlyAPlainFolderNameIsARecordingId_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("empty") << QString();
        QTest::newRow("dot") << ".";
        QTest::newRow("the folder above") << "..";
        QTest::newRow("further up") << "../../../..";
        QTest::newRow("a sibling through the parent") << "../Recordings/260304-090000";
        QTest::newRow("a subfolder") << "260304-090000/segments";
        QTest::newRow("a NUL") << QStringLiteral("260304-090000") + QChar(u'\0');
    }
    // Bait files lie where such ids could lead: in the application support folder and in a
    // segments subfolder of a real recording. Each call must refuse without touching them, and
    // reconstruction must write no recording.json there.
    void onlyAPlainFolderNameIsARecordingId()
    {
        QFETCH(QString, id);
        test::TempHome home;
        leave("260304-090000", "stopped", at(9));
        home.writeFile(Paths::recordingsFolder() + "/260304-090000/260304-090000.m4a", "x");
        home.writeFile(Paths::recordingsFolder() + "/260304-090000/segments/segment-001.caf", "x");
        home.writeFile(Paths::applicationSupport() + "/260304-090000.m4a", "x");
        home.writeFile(Paths::applicationSupport() + "/segment-001.caf", "x");

        QVERIFY(!RecordingPaths::isWorkFolderName(id));
        QVERIFY(!RecordingRecovery::loadSidecar(id));
        QVERIFY(!RecordingRecovery::reconstructSidecar(id));
        RecordingRecovery::removeEncodedParts(id);

        QVERIFY(QFileInfo::exists(Paths::applicationSupport() + "/260304-090000.m4a"));
        QVERIFY(QFileInfo::exists(Paths::recordingFolder("260304-090000") + "/260304-090000.m4a"));
        QVERIFY(!QFileInfo::exists(Paths::applicationSupport() + "/recording.json"));
        QVERIFY(!QFileInfo::exists(Paths::recordingFolder("260304-090000") + "/segments/recording.json"));
    }

    // Scanning without a recordings folder finds nothing and does not create the folder.
    void theScanOfNoRecordingsFolderFindsNothing()
    {
        test::TempHome home;
        QVERIFY(RecordingRecovery::scan().isEmpty());
        QVERIFY(!QFileInfo::exists(Paths::recordingsFolder()));
    }

    // A missing recording.json and one that will not parse are treated alike. A suffix after the
    // time stamp does not stop the start being read from the folder name.
    void aFolderWithoutSidecarIsRebuiltFromItsSegments_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("sidecarBytes");  // empty: no recording.json at all
        QTest::newRow("no recording.json") << "260304-093015" << QString();
        QTest::newRow("unreadable recording.json") << "260304-093015"
                                                   << "{\"id\": 12";
        QTest::newRow("a suffix after the time stamp") << "260304-093015_2" << QString();
    }
    void aFolderWithoutSidecarIsRebuiltFromItsSegments()
    {
        QFETCH(QString, id);
        QFETCH(QString, sidecarBytes);
        test::TempHome home;
        QVERIFY(QDir().mkpath(Paths::recordingFolder(id)));
        // Segment 2 is written at 44.1 kHz so the rebuilt entry must take its rate from the file
        // itself.
        QVERIFY(test::writeSegment(segmentPath(id, "segment-002.caf"), {{0.2, 0.1f}}, 44100));
        QVERIFY(test::writeSegment(segmentPath(id, "segment-001.caf"), {{0.2, 0.1f}}));
        // Text order would put 1000 before 101; the rebuilt list must follow the segment numbers
        // instead. These three files hold no audio, so they get the default rate.
        for (const char* name : {"segment-010.caf", "segment-1000.caf", "segment-101.caf"})
            home.writeFile(Paths::recordingsFolder() + QStringLiteral("/%1/%2").arg(id, name), "not audio");
        if (!sidecarBytes.isEmpty())
            home.writeFile(Paths::recordingsFolder() + QStringLiteral("/%1/recording.json").arg(id), sidecarBytes.toUtf8());

        const auto offered = RecordingRecovery::scan();

        QCOMPARE(offered.size(), 1);
        const RecordingSidecar& rebuilt = offered.first();
        QCOMPARE(rebuilt.id, id);
        QCOMPARE(rebuilt.status, QStringLiteral("stopped"));
        QCOMPARE(rebuilt.reconstructed, std::optional(true));
        QCOMPARE(rebuilt.source, RecordingSource::allAudio());
        QCOMPARE(rebuilt.microphoneName, std::optional<QString>("unknown"));
        QCOMPARE(rebuilt.channelLayout, QStringLiteral("L=microphone,R=system"));
        QVERIFY(!rebuilt.systemSideSilent && !rebuilt.micSideSilent);
        // The name's 093015 becomes 09:30:15 local time, since the name carries no zone.
        QCOMPARE(rebuilt.startedAt, QDateTime(QDate(2026, 3, 4), QTime(9, 30, 15), Qt::LocalTime));
        QCOMPARE(rebuilt.segments.size(), 5);
        QCOMPARE(rebuilt.segments[0].file, QStringLiteral("segment-001.caf"));
        QCOMPARE(rebuilt.segments[0].reason, QStringLiteral("start"));
        QCOMPARE(rebuilt.segments[0].sampleRate, 48000.0);
        // Only the first segment is a start; the one after it is rebuilt as a resume.
        QCOMPARE(rebuilt.segments[1].reason, QStringLiteral("resume"));
        QCOMPARE(rebuilt.segments[1].sampleRate, 44100.0);
        QCOMPARE(rebuilt.segments[2].file, QStringLiteral("segment-010.caf"));
        QCOMPARE(rebuilt.segments[2].sampleRate, 48000.0);  // not audio: the default rate
        QCOMPARE(rebuilt.segments[3].file, QStringLiteral("segment-101.caf"));
        QCOMPARE(rebuilt.segments[4].file, QStringLiteral("segment-1000.caf"));
        QCOMPARE(rebuilt.endedAt, rebuilt.segments.last().endedAt);
        // The rebuilt sidecar is also saved, so loading it back gives the same five segments and
        // start.
        const auto saved = RecordingRecovery::loadSidecar(id);  // written into the folder, dates to the second
        QVERIFY(saved);
        QCOMPARE(saved->reconstructed, std::optional(true));
        QCOMPARE(saved->segments.size(), 5);
        QCOMPARE(saved->startedAt, rebuilt.startedAt);
        QVERIFY(logText().contains(
            QStringLiteral("[harkwell] recorder: recovery: %1 had no readable recording.json; rebuilt it from 5 segment(s)")
                .arg(id)));
    }

    // The flags were written while the recording ran; a segment that holds sound is never offered
    // as silent, and one that holds none still is.
    void theAudioDecidesWhetherARecordingIsSilent_data()
    {
        QTest::addColumn<float>("amplitude");
        QTest::addColumn<bool>("offeredSilent");
        QTest::newRow("speech under a stale silent flag") << 0.2f << false;
        QTest::newRow("digital silence") << 0.0f << true;
    }
    // Both sides are saved as flagged silent. Segment 2 ends with half a second at the row's
    // amplitude. The scan must both offer the flag the audio supports and save it, as the reload
    // checks.
    void theAudioDecidesWhetherARecordingIsSilent()
    {
        QFETCH(float, amplitude);
        QFETCH(bool, offeredSilent);
        test::TempHome home;
        RecordingSidecar record = sidecar();
        record.status = QString::fromLatin1(RecordingStatus::kStopped);
        record.systemSideSilent = record.micSideSilent = true;
        // The first segment's entry is copied and renamed, so two segments are listed.
        record.segments.append(record.segments.first());
        record.segments[1].file = QStringLiteral("segment-002.caf");
        QVERIFY(QDir().mkpath(Paths::recordingFolder(record.id)));
        RecordingRecovery::saveSidecar(record);
        QVERIFY(test::writeSegment(segmentPath(record.id, "segment-001.caf"), {{1.0, 0.0f}}));
        QVERIFY(test::writeSegment(segmentPath(record.id, "segment-002.caf"), {{0.5, 0.0f}, {0.5, amplitude}}));

        const auto offered = RecordingRecovery::scan();

        QCOMPARE(offered.size(), 1);
        QCOMPARE(RecordingRecovery::flaggedSilent(offered.first()), offeredSilent);
        QCOMPARE(RecordingRecovery::flaggedSilent(*RecordingRecovery::loadSidecar(record.id)), offeredSilent);
    }

    // A link in the recordings folder leads outside it: never read, offered or removed through.
    void aSymbolicLinkIsNeverFollowed_data()
    {
        QTest::addColumn<QString>("status");
        QTest::newRow("an unfinished recording behind it") << "stopped";
        QTest::newRow("a sent recording behind it") << "sent";
    }
    // Even with a sent status, which the scan would otherwise remove, nothing outside is deleted.
    // All five calls refuse the link, and across them all the log names it exactly once.
    void aSymbolicLinkIsNeverFollowed()
    {
        QFETCH(QString, status);
        test::TempHome home;
        const QString id = QStringLiteral("260304-090000");
        const QString outside = home.make("Elsewhere/" + id);
        RecordingSidecar record = sidecar();
        record.status = status;
        home.writeFile("Elsewhere/" + id + "/recording.json", record.encode());
        home.writeFile("Elsewhere/" + id + "/260304-090000.m4a", "x");
        QVERIFY(test::writeSegment(outside + "/segment-001.caf", {{0.2, 0.1f}}));
        QVERIFY(QDir().mkpath(Paths::recordingsFolder()));
        QVERIFY(QFile::link(outside, Paths::recordingFolder(id)));

        QVERIFY(RecordingRecovery::scan().isEmpty());
        QVERIFY(!RecordingRecovery::loadSidecar(id));
        QVERIFY(!RecordingRecovery::reconstructSidecar(id));
        RecordingRecovery::removeEncodedParts(id);
        QVERIFY(!RecordingRecovery::removeWorkFolder(id));

        QCOMPARE(QDir(outside).entryList(QDir::Files, QDir::Name),
            (QStringList{"260304-090000.m4a", "recording.json", "segment-001.caf"}));
        QVERIFY(QFileInfo(Paths::recordingFolder(id)).isSymLink());
        QCOMPARE(logText().count("[harkwell] recorder: recovery: 260304-090000 is a symbolic link; ignored"), 1);
    }

    // Without a recording.json and without audio, there is nothing to rebuild from, so the folder
    // is neither offered nor changed.
    void aFolderWithNeitherSidecarNorAudioIsLeftAlone()
    {
        test::TempHome home;
        home.writeFile(Paths::recordingsFolder() + "/260304-090000/notes.txt", "x");

        QVERIFY(RecordingRecovery::scan().isEmpty());

        QCOMPARE(QDir(Paths::recordingFolder("260304-090000")).entryList(QDir::Files), QStringList{"notes.txt"});
        QVERIFY(logText().contains(
            "[harkwell] recorder: recovery: 260304-090000 has no readable recording.json and no audio; left alone"));
    }

    void sidecarsInEveryDateForm_data()
    {
        QTest::addColumn<QJsonValue>("startedAt");
        const QDateTime start(QDate(2026, 3, 4), QTime(9, 0, 0), Qt::UTC);
        QTest::newRow("internet date-time") << QJsonValue("2026-03-04T09:00:00Z");
        QTest::newRow("with fractional seconds") << QJsonValue("2026-03-04T09:00:00.000Z");
        // This form is a number of seconds, computed by DateForms from the same instant the string
        // rows spell out.
        QTest::newRow("seconds since 2001") << QJsonValue(DateForms::referenceSeconds(start));
    }
    void sidecarsInEveryDateForm()
    {
        QFETCH(QJsonValue, startedAt);
        test::TempHome home;
        RecordingSidecar record = sidecar();
        record.segments.clear();
        // The record is turned into JSON, and only startedAt is overwritten with the row's form,
        // so every other key stays valid.
        QJsonObject object = record.toJson();
        object.insert("startedAt", startedAt);
        QVERIFY(QDir().mkpath(Paths::recordingFolder(record.id)));
        home.writeFile(Paths::recordingsFolder() + "/260304-090000/recording.json", QJsonDocument(object).toJson());

        const auto loaded = RecordingRecovery::loadSidecar(record.id);

        QVERIFY(loaded);
        QCOMPARE(loaded->startedAt, QDateTime(QDate(2026, 3, 4), QTime(9, 0, 0), Qt::UTC));
        // The trailing empty entry must survive loading.
        QCOMPARE(loaded->submittedParts, record.submittedParts);
    }

    void closingOpenEnds_data()
    {
        QTest::addColumn<bool>("withSegment");
        QTest::addColumn<bool>("segmentFileExists");
        QTest::addColumn<bool>("endedAtSet");
        QTest::addColumn<QString>("segmentEnd");    // "file", "start" or "kept"
        QTest::addColumn<QString>("recordingEnd");  // "file", "segment", "start" or "kept"
        // An open last segment ends at its file's modification time, and the recording ends there
        // too.
        QTest::newRow("last segment open, its file there") << true << true << false << "file"
                                                           << "file";
        // Without the file, the segment is closed at its own start, and the recording ends at that
        // segment's start.
        QTest::newRow("last segment open, its file gone") << true << false << false << "start"
                                                          << "segment";
        // With no segments, the recording ends where it started.
        QTest::newRow("no segments") << false << false << false << ""
                                     << "start";
        // An end already set is kept, even though the open segment is still closed from its file.
        QTest::newRow("an end already set is kept") << true << true << true << "file"
                                                    << "kept";
    }
    void closingOpenEnds()
    {
        QFETCH(bool, withSegment);
        QFETCH(bool, segmentFileExists);
        QFETCH(bool, endedAtSet);
        QFETCH(QString, segmentEnd);
        QFETCH(QString, recordingEnd);
        test::TempHome home;
        RecordingSidecar record = sidecar();
        record.segments.clear();
        const QDateTime segmentStart = at(9, 5);
        const QDateTime kept = at(12);
        QVERIFY(QDir().mkpath(Paths::recordingFolder(record.id)));
        if (withSegment) {
            // The first segment is already closed at 9:04 and must come out unchanged.
            record.segments.append({"segment-001.caf", at(9), at(9, 4), 48000, std::nullopt, "start", std::nullopt, std::nullopt,
                std::nullopt, std::nullopt});
            record.segments.append({"segment-002.caf", segmentStart, std::nullopt, 48000, std::nullopt, "resume", std::nullopt,
                std::nullopt, std::nullopt, std::nullopt});
        }
        if (segmentFileExists)
            QVERIFY(test::writeSegment(segmentPath(record.id, "segment-002.caf"), {{0.1, 0.1f}}));
        if (endedAtSet)
            record.endedAt = kept;
        // Read before the call. In rows without the file this value is invalid, but it is never
        // the expected result there.
        const QDateTime fileTime = QFileInfo(segmentPath(record.id, "segment-002.caf")).lastModified();

        const RecordingSidecar closed = RecordingRecovery::closeOpenEnds(record);

        if (withSegment) {
            QCOMPARE(closed.segments[0].endedAt, std::optional(at(9, 4)));  // earlier ones untouched
            QCOMPARE(closed.segments[1].endedAt, std::optional(segmentEnd == "file" ? fileTime : segmentStart));
        }
        const QDateTime expected = recordingEnd == "file"      ? fileTime
                                   : recordingEnd == "segment" ? segmentStart
                                   : recordingEnd == "kept"    ? kept
                                                               : record.startedAt;
        QCOMPARE(closed.endedAt, std::optional(expected));
    }

    // Every .m4a in the folder goes, including other.m4a, which encoding would leave; the segment
    // and recording.json stay.
    void encodedPartsAreRemovedAndNothingElse()
    {
        test::TempHome home;
        for (const char* name : {"260304-090000.m4a", "260304-090000_2.m4a", "other.m4a", "segment-001.caf", "recording.json"})
            home.writeFile(Paths::recordingsFolder() + QStringLiteral("/260304-090000/") + name, "x");

        RecordingRecovery::removeEncodedParts("260304-090000");

        QCOMPARE(QDir(Paths::recordingFolder("260304-090000")).entryList(QDir::Files, QDir::Name),
            (QStringList{"recording.json", "segment-001.caf"}));
    }

    // Two aggregates carry the recorder's prefix and one does not. The injected failure hits a
    // single destroy call. The first pass fails on A, logs its OSStatus, still destroys B, and
    // returns 1. The second pass gets A, and the third finds nothing. The foreign device is never
    // touched.
    void leftoverAggregateDevicesAreDestroyed()
    {
        test::TempHome home;
        SimulatedAudioHardware hal;
        hal.addDevice({"speakers", "Speakers", {}, {2}});
        RecorderHAL::AggregateDescription ours;
        ours.uid = QString::fromLatin1(kRecorderAggregateUidPrefix) + "A";
        RecorderHAL::AggregateDescription stuck = ours;
        stuck.uid = QString::fromLatin1(kRecorderAggregateUidPrefix) + "B";
        RecorderHAL::AggregateDescription theirs = ours;
        theirs.uid = "com.example.other";
        QVERIFY(hal.createAggregateDevice(ours));
        QVERIFY(hal.createAggregateDevice(stuck));
        QVERIFY(hal.createAggregateDevice(theirs));
        hal.failCall(SimulatedAudioHardware::Call::DestroyAggregate, HalError::kIllegalOperation);

        QCOMPARE(RecordingRecovery::destroyLeftoverAggregates(hal), 1);

        QCOMPARE(hal.aggregates().size(), 2);
        const QString log = logText();
        QVERIFY(log.contains(QStringLiteral("[harkwell] recorder: could not destroy leftover aggregate device %1 (OSStatus %2)")
                                 .arg(ours.uid)
                                 .arg(HalError::kIllegalOperation)));
        QVERIFY(log.contains("[harkwell] recorder: destroyed leftover aggregate device " + stuck.uid));
        QCOMPARE(RecordingRecovery::destroyLeftoverAggregates(hal), 1);
        QCOMPARE(RecordingRecovery::destroyLeftoverAggregates(hal), 0);
    }
    void savesIntoAnExistingWorkFolder()
    {
        test::TempHome home;
        const RecordingSidecar record = sidecar();
        QVERIFY(QDir().mkpath(Paths::recordingFolder(record.id)));
        home.writeFile(Paths::recordingsFolder() + QStringLiteral("/260304-090000/recording.json"), "{\"old\": true}");

        // An existing unreadable recording.json is replaced.
        RecordingRecovery::saveSidecar(record);

        const QByteArray written = readAll(sidecarPath(record.id));
        const auto decoded = RecordingSidecar::decode(written);
        QVERIFY2(decoded, qPrintable(decoded ? QString() : decoded.error().text));
        QCOMPARE(decoded->submittedParts, record.submittedParts);
        QCOMPARE(decoded->status, QStringLiteral("encoded"));
        // ISO dates to the second, pretty-printed, keys in sorted order.
        QVERIFY(written.contains("\"startedAt\": \"2026-03-04T09:00:00Z\""));
        QVERIFY(written.contains("\n    \"appVersion\""));
        const QList<QByteArray> keys{"\"appVersion\"", "\"channelLayout\"", "\"id\"", "\"micSideSilent\"", "\"microphoneName\"",
            "\"segments\"", "\"source\"", "\"startedAt\"", "\"status\"", "\"submittedParts\"", "\"systemSideSilent\""};
        // Each key must appear after the one before it, which proves the sorted order.
        for (qsizetype i = 1; i < keys.size(); ++i)
            QVERIFY2(written.indexOf("\n    " + keys[i - 1]) < written.indexOf("\n    " + keys[i]), keys[i].constData());
        // Nothing of the write is left beside the file.
        QCOMPARE(QDir(Paths::recordingFolder(record.id)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("recording.json")});
    }

    // Without the work folder, the save neither creates the folder nor logs a write failure.
    void doesNothingWithoutTheWorkFolder()
    {
        test::TempHome home;
        RecordingRecovery::saveSidecar(sidecar());
        QVERIFY(!QFileInfo::exists(Paths::recordingFolder(sidecar().id)));
        QVERIFY(!logText().contains(QStringLiteral("could not write sidecar")));
    }

    void aFailedWriteIsLoggedAndReturns_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("shownId");
        QTest::newRow("recording.json is a folder") << QStringLiteral("260304-090000") << QStringLiteral("260304-090000");
        QTest::newRow("an id that climbs out") << QStringLiteral("..") << QStringLiteral("..");
        // An empty id is shown as "?" in the log.
        QTest::newRow("no id") << QString() << QStringLiteral("?");
    }
    void aFailedWriteIsLoggedAndReturns()
    {
        QFETCH(QString, id);
        QFETCH(QString, shownId);
        test::TempHome home;
        // A folder sits where the real id's recording.json would go, so the write fails for that
        // row. For ".." the write must be refused, and no recording.json may appear in the
        // application support folder.
        QVERIFY(QDir().mkpath(sidecarPath(QStringLiteral("260304-090000"))));  // a folder where the file goes
        RecordingSidecar record = sidecar();
        record.id = id;

        RecordingRecovery::saveSidecar(record);

        QVERIFY(
            logText().contains(QStringLiteral("[harkwell] recorder: recovery: could not write sidecar for %1: ").arg(shownId)));
        QVERIFY(!QFileInfo::exists(Paths::applicationSupport() + QStringLiteral("/recording.json")));
    }
};

// Runs without a GUI application, like the encoder tests.
QTEST_GUILESS_MAIN(TestRecordingRecovery)
#include "tst_recording_recovery.moc"
