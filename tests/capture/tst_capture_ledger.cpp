// Capture ids from Voice Memos names and clock times, and the seen ledger with its migrations.

#include "capture/CaptureStateMigration.h"
#include "capture/CaptureStateStore.h"
#include "capture/FilenameNormaliser.h"
#include "foundation/HarkwellLog.h"
#include "foundation/Settings.h"
#include "platform/clock/Clock.h"
#include "platform/clock/FakeClock.h"
#include "platform/paths/Paths.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <ctime>

using namespace harkwell;

namespace {

// The machine's own, where a test works with real files, processes or time.
SystemClock wallClock;

// Gives an empty array when the file cannot be opened, so a missing file and an empty one read
// alike; tests that need the difference check QFile::exists.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits on HarkwellLog::waitUntilWritten first, so lines logged by the calls just made are in the
// file when it is read.
QString logText()
{
    HarkwellLog::waitUntilWritten();
    return QString::fromUtf8(readAll(Paths::logFile()));
}

// Applies the offset or Z written in the text and converts to UTC, keeping milliseconds, so
// fixtures compare equal to the UTC dates the store reads back.
QDateTime utc(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toUTC(); }

}  // namespace

// Each slot that works with files makes its own test::TempHome. Checks that the state file is
// absent, or that the log lacks capture lines, rely on that fresh home.
class CaptureLedgerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Capture ids are local time: pin a zone with daylight saving to show that it is honoured.
        qputenv("TZ", "Europe/Berlin");
        // tzset makes the C library apply the new TZ at once.
        tzset();
    }

    void parsesVoiceMemosNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("id");  // empty: the name gives nothing
        QTest::addColumn<QString>("hexId");
        // The id drops the century and puts a dash between date and time: 20240115 143022 gives
        // 240115-143022.
        QTest::newRow("no tail") << "20240115 143022.m4a"
                                 << "240115-143022"
                                 << "";
        QTest::newRow("tail keeps case") << "20240115 143022-abcDEF.m4a"
                                         << "240115-143022"
                                         << "abcDEF";
        // A run of blanks or a tab between date and time is accepted, and the hex tail after the
        // dash is kept as written.
        QTest::newRow("two blanks") << "20240115  143022-3F2A1B.m4a"
                                    << "240115-143022"
                                    << "3F2A1B";
        QTest::newRow("tab") << "20240115\t143022.m4a"
                             << "240115-143022"
                             << "";
        // A July date is read and formatted in summer time both ways, so the id keeps the written
        // clock time.
        QTest::newRow("summer time") << "20240715 090000.m4a"
                                     << "240715-090000"
                                     << "";
        QTest::newRow("no blank") << "20240115143022.m4a"
                                  << ""
                                  << "";
        // Unlike the import listing, parsing takes only a lower-case .m4a.
        QTest::newRow("upper-case extension") << "20240115 143022.M4A"
                                              << ""
                                              << "";
        QTest::newRow("qta") << "20240115 143022.qta"
                             << ""
                             << "";
        QTest::newRow("tail not hex") << "20240115 143022-xyz.m4a"
                                      << ""
                                      << "";
        QTest::newRow("plain name") << "Recording 1.m4a"
                                    << ""
                                    << "";
        // The date must start the name, and each field must be a real date or time: month 13, day
        // 32 and minute 61 all fail.
        QTest::newRow("text before the date") << "x20240115 143022.m4a"
                                              << ""
                                              << "";
        QTest::newRow("month 13") << "20241332 120000.m4a"
                                  << ""
                                  << "";
        QTest::newRow("minute 61") << "20240115 126100.m4a"
                                   << ""
                                   << "";
    }
    void parsesVoiceMemosNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, id);
        QFETCH(QString, hexId);
        const auto parsed = FilenameNormaliser::parse(name);
        // A row with an empty id expects no parse at all.
        QCOMPARE(parsed.has_value(), !id.isEmpty());
        if (parsed) {
            // parse turns the name into a local timestamp and canonicalId formats it back, so a
            // row passes only if this round trip gives the same digits.
            QCOMPARE(FilenameNormaliser::canonicalId(parsed->timestamp), id);
            QCOMPARE(parsed->hexId, hexId);
        }
    }

    void canonicalIdIsLocalTimeWithLeadingZeros_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("id");
        // The year is two digits: 1999 gives 99.
        QTest::newRow("end of 1999") << QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59), Qt::LocalTime) << "991231-235959";
        QTest::newRow("leading zeros") << QDateTime(QDate(2024, 2, 1), QTime(7, 5, 9), Qt::LocalTime) << "240201-070509";
        // Berlin is UTC+1 in January, so 13:30:22Z becomes 14:30:22 local and the id
        // 240115-143022.
        QTest::newRow("from UTC, winter") << utc("2024-01-15T13:30:22Z") << "240115-143022";
        // In July Berlin is UTC+2, so 13:30:22Z gives 15:30:22.
        QTest::newRow("from UTC, summer") << utc("2024-07-15T13:30:22Z") << "240715-153022";
    }
    void canonicalIdIsLocalTimeWithLeadingZeros()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, id);
        QCOMPARE(FilenameNormaliser::canonicalId(time), id);
    }

    // The ledger is JSON with keys in alphabetical order, both at the top level and inside an
    // entry, and firstSeen is cut to whole seconds.
    void newLedgerIsWrittenSortedWithWholeSecondDates()
    {
        test::TempHome home;
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
        QVERIFY(!QFile::exists(Paths::stateFile()));  // nothing is written until the first change
        // The .750 seconds are dropped, not rounded: the written date ends in 22Z.
        store.markSeen("b.m4a", "240115-143022", "voice-memos", utc("2024-01-15T13:30:22.750Z"));
        store.markSeen("a.m4a", "", "folder-x", utc("2024-01-16T08:00:00Z"));

        const QString text = QString::fromUtf8(readAll(Paths::stateFile()));
        // seenByFolder, version and voiceMemosSeen appear in that order, which is alphabetical.
        QVERIFY(text.indexOf("\"seenByFolder\"") < text.indexOf("\"version\": 2"));
        QVERIFY(text.indexOf("\"version\": 2") < text.indexOf("\"voiceMemosSeen\": {"));
        QVERIFY(text.indexOf("folder-x") < text.indexOf("voice-memos"));
        QVERIFY(text.contains("\"firstSeen\": \"2024-01-15T13:30:22Z\""));
        // Within an entry, canonicalId comes before firstSeen.
        QVERIFY(text.indexOf("\"canonicalId\": \"240115-143022\"") < text.indexOf("\"firstSeen\": \"2024-01-15"));
        QVERIFY(text.contains("\n    "));  // pretty-printed

        // A second store opened on the same path reads what the first wrote.
        CaptureStateStore reopened(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
        QVERIFY(reopened.hasSeen("b.m4a", "voice-memos"));
        // Seen names are kept per folder and matched with case: B.m4a is not b.m4a.
        QVERIFY(!reopened.hasSeen("b.m4a", "folder-x"));
        QVERIFY(!reopened.hasSeen("B.m4a", "voice-memos"));
        QCOMPARE(reopened.snapshot().seenByFolder["voice-memos"]["b.m4a"].firstSeen, utc("2024-01-15T13:30:22Z"));
    }

    // What the ledger writes reads back as the very state it was written from, dates past an end of
    // time included.
    void ledgerReadsBackWhatItWrites_data()
    {
        QTest::addColumn<QString>("firstSeen");
        QTest::addColumn<QDateTime>("read");
        // The +02:00 offset is taken off: 09:10:10 at UTC+2 is 07:10:10 UTC.
        QTest::newRow("in range, with an offset")
            << "2024-01-01T09:10:10+02:00" << QDateTime(QDate(2024, 1, 1), QTime(7, 10, 10), Qt::UTC);
        // Midnight of year 1 at UTC+5 would be 19:00 UTC on the last day of year 0; it reads as
        // the first moment of year 1 instead.
        QTest::newRow("year 1 with an offset east")
            << "0001-01-01T00:00:00+05:00" << QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
        // 23:59:59 at UTC-12 on 31 December 9999 would be 11:59:59 UTC in year 10000; it reads as
        // the last second of 9999.
        QTest::newRow("year 9999 with an offset west")
            << "9999-12-31T23:59:59-12:00" << QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC);
    }
    void ledgerReadsBackWhatItWrites()
    {
        QFETCH(QString, firstSeen);
        QFETCH(QDateTime, read);
        const QJsonObject entry{{"canonicalId", ""}, {"firstSeen", firstSeen}};
        const QByteArray text = QJsonDocument(
            QJsonObject{{"version", 2}, {"seenByFolder", QJsonObject{{"f", QJsonObject{{"a.m4a", entry}}}}},
                {"voiceMemosSeen",
                    QJsonObject()}}).toJson();
        const auto state = CaptureStateStore::State::decode(text);
        QVERIFY(state);
        QCOMPARE(state->seenByFolder["f"]["a.m4a"].firstSeen, read);
        // Encoding the read state and decoding it again must give an equal state, limited dates
        // included.
        const auto again = CaptureStateStore::State::decode(state->encode());
        QVERIFY(again);
        QVERIFY(*again == *state);
    }

    // Which file a taken name was (its size and time, its disk, its number, its last change of
    // status) is kept, a number past what a JSON number holds exactly included; an entry without
    // it, as older builds write and read them, stays without it, and one whose values are no
    // numbers is read as such.
    void aTakenFilesIdentityIsKept()
    {
        const QDateTime now(QDate(2026, 3, 4), QTime(9, 0), Qt::UTC);
        test::TempHome home;
        {
            CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
            FileStat file;
            file.size = 100;
            // modified and changed keep their milliseconds on disk, unlike firstSeen, which is cut
            // to whole seconds.
            file.modified = now.addMSecs(-1500);
            file.device = 2049;
            // This value is compared back exactly, so it must reach disk and return without
            // passing through a double.
            file.inode = 18446744073709551557ull;
            file.changed = now.addMSecs(-250);
            // The identity is recorded with hold before markSeen, and the entry still carries it
            // after markSeen.
            store.hold("a.m4a", "f", CaptureStateStore::Taken::of(file));
            store.markSeen("a.m4a", "260304-090000", "f", now);
            // Marked with no hold, so every identity field of this entry stays empty.
            store.markSeen("old.m4a", "260304-080000", "f", now);
        }
        // The first store has gone out of scope, so this one reads every value from disk.
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
        const auto taken = store.entry("a.m4a", "f");
        QVERIFY(taken);
        QCOMPARE(taken->device, std::optional<quint64>(2049));
        QCOMPARE(taken->inode, std::optional<quint64>(18446744073709551557ull));
        QCOMPARE(taken->changed, now.addMSecs(-250));
        QCOMPARE(taken->size, std::optional<qint64>(100));
        QCOMPARE(taken->modified, now.addMSecs(-1500));
        const auto older = store.entry("old.m4a", "f");
        QVERIFY(older);
        QVERIFY(!older->device && !older->inode && !older->changed.isValid() && !older->size && !older->modified.isValid());

        // Here inode is a plain JSON number and device is text.
        const QJsonObject odd{{"canonicalId", "x"}, {"firstSeen", "2026-03-04T09:00:00Z"}, {"inode", 12}, {"device", "disk"}};
        const auto read = CaptureStateStore::State::decode(QJsonDocument(
            QJsonObject{{"version", 2}, {"seenByFolder", QJsonObject{{"f", QJsonObject{{"b.m4a", odd}}}}},
                {"voiceMemosSeen", QJsonObject()}}).toJson());
        QVERIFY(read);
        // Both come back empty, the numeric inode as well as the text device, while the entry
        // itself is still read.
        QVERIFY(!read->seenByFolder["f"]["b.m4a"].inode && !read->seenByFolder["f"]["b.m4a"].device);
    }

    // A date the ledger takes (year 1 with an offset, a clock far off) is written in a form the
    // next start reads back, instead of one that makes the whole ledger unreadable.
    void datesAtTheEdgesOfTimeKeepTheLedgerReadable()
    {
        test::TempHome home;
        // Year 1 at UTC+5, written by hand.
        home.writeFile(Paths::stateFile(), R"({"version": 2, "seenByFolder": {"f": {"old.m4a": {"canonicalId": "", )"
                                           R"("firstSeen": "0001-01-01T00:00:00+05:00"}}}, "voiceMemosSeen": {}})");
        {
            CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
            QVERIFY(store.hasSeen("old.m4a", "f"));
            // Year 10000 and year -5 lie outside four-digit years, yet they must be written in a
            // form the next decode accepts.
            store.markSeen("late.m4a", "", "f", QDateTime(QDate(10000, 1, 1), QTime(4, 0), Qt::UTC));
            store.markSeen("early.m4a", "", "f", QDateTime(QDate(-5, 1, 1), QTime(0, 0), Qt::UTC));
        }
        const QByteArray onDisk = readAll(Paths::stateFile());
        // If the file fails to decode, QVERIFY2 prints it as it is on disk.
        QVERIFY2(CaptureStateStore::State::decode(onDisk), onDisk.constData());
        CaptureStateStore reopened(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
        // All three names survive: the year-1 entry read at start and both new ones.
        QCOMPARE(reopened.seenCount("f"), 3);
        // The year-10000 date comes back as the last second of 9999.
        QCOMPARE(reopened.snapshot().seenByFolder["f"]["late.m4a"].firstSeen,
            QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC));
    }

    void markSeenTwiceKeepsTheSecond()
    {
        test::TempHome home;
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
        // The second markSeen replaces both the date and the canonical id; the entry is not
        // duplicated.
        store.markSeen("a.m4a", "240101-000000", "f", utc("2024-01-01T00:00:00Z"));
        store.markSeen("a.m4a", "240202-000000", "f", utc("2024-02-02T00:00:00Z"));
        // SeenEntry takes firstSeen first, then canonicalId.
        const CaptureStateStore::SeenEntry expected{utc("2024-02-02T00:00:00Z"), "240202-000000"};
        QCOMPARE(store.snapshot().seenByFolder["f"]["a.m4a"], expected);
        QCOMPARE(store.seenCount("f"), 1);
        // A folder never mentioned counts zero.
        QCOMPARE(store.seenCount("other"), 0);
    }

    void forgetRemovesNamesAndLeavesTheIndexMarker()
    {
        test::TempHome home;
        FakeClock clock;
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        store.markSeen("a.m4a", "id-a", "f", clock.now());
        store.markSeen("b.m4a", "id-b", "f", clock.now());

        // Duplicates count once and names never seen do not count: only a.m4a is removed, so the
        // result is 1.
        QCOMPARE(store.forget({"a.m4a", "a.m4a", "never.m4a"}, "f"), 1);
        QVERIFY(!store.hasSeen("a.m4a", "f"));
        QVERIFY(store.hasSeen("b.m4a", "f"));
        QCOMPARE(store.seenCount("f"), 2);  // b and the marker

        // forget on a folder with no entries still adds the index marker, which then counts as one
        // entry.
        QCOMPARE(store.forget({"x.m4a"}, "unindexed"), 0);
        QCOMPARE(store.seenCount("unindexed"), 1);
        const CaptureStateStore::SeenEntry marker{clock.now(), ""};
        // The marker carries the current clock time and an empty canonical id.
        QCOMPARE(store.snapshot().seenByFolder["unindexed"][CaptureStateStore::kIndexMarker], marker);

        // Both the marker and the removal are on disk after reopening.
        CaptureStateStore reopened(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        QCOMPARE(reopened.seenCount("unindexed"), 1);
        QVERIFY(!reopened.hasSeen("a.m4a", "f"));
    }

    // The names a first index has not looked at yet count as seen, are kept on disk apart from the
    // seen ones with the launch they are judged against (to the millisecond), and leave as they are
    // looked at; a part that cannot be read is left out, so those files are taken as new.
    void namesNotLookedAtYetAreKeptApartUntilLookedAt()
    {
        test::TempHome home;
        FakeClock clock;
        const QDateTime launched = utc("2024-03-01T10:20:30.250Z");
        {
            CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
            // recordIndex takes the names the index recorded with their ids, the names it did not
            // look at, the launch moment and the current time.
            store.recordIndex("f", {{"old.m4a", "240301-092030"}}, {"u1.m4a", "u2.m4a", "u3.m4a"}, launched, clock.now());
            QVERIFY(store.hasSeen("u2.m4a", "f"));
            // An unchecked name counts as seen but has no entry of its own.
            QVERIFY(!store.entry("u2.m4a", "f"));
            QVERIFY(!store.hasSeen("u2.m4a", "other"));
        }
        const QJsonObject onDisk = QJsonDocument::fromJson(readAll(Paths::stateFile())).object();
        // On disk, seenByFolder holds the index marker and old.m4a only; the unchecked names are
        // stored apart from them.
        QCOMPARE(onDisk["seenByFolder"]["f"].toObject().keys(), (QStringList{".harkwell-index-done", "old.m4a"}));
        // The launch keeps its milliseconds (.250), unlike firstSeen.
        QCOMPARE(onDisk["uncheckedByFolder"]["f"]["launched"].toString(), "2024-03-01T10:20:30.250Z");

        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        // Read back after reopening: the launch, the three names and a count of 1.
        const CaptureStateStore::Unchecked kept{launched, {"u1.m4a", "u2.m4a", "u3.m4a"}, 1};
        QCOMPARE(store.unchecked("f"), kept);
        QVERIFY(store.hasSeen("u3.m4a", "f"));
        // u1 was there before the launch, u2 arrived after it: only u1 is recorded.
        store.settleUnchecked("f", {{"u1.m4a", "240301-092000"}}, {"u1.m4a", "u2.m4a"}, clock.now());
        QCOMPARE(store.unchecked("f").names, QStringList{"u3.m4a"});
        // The count rises from 1 to 2 once u1 is recorded.
        QCOMPARE(store.unchecked("f").existing, 2);
        QCOMPARE(store.entry("u1.m4a", "f")->canonicalId, "240301-092000");
        QVERIFY(!store.hasSeen("u2.m4a", "f"));
        // Sent again from Settings: forgotten like a recorded name.
        store.forget({"u3.m4a"}, "f");
        QVERIFY(!store.hasSeen("u3.m4a", "f"));
        // With the last unchecked name gone, the whole uncheckedByFolder key is left out of the
        // file.
        QVERIFY(!QJsonDocument::fromJson(readAll(Paths::stateFile())).object().contains("uncheckedByFolder"));

        // In this ledger, folder a's names are not a list; b has an unreadable launch; c has a
        // good launch and a number among its names; d has no launch; e's launch is a number rather
        // than text.
        const QByteArray damaged
            = R"({"version": 2, "seenByFolder": {}, "voiceMemosSeen": {}, "uncheckedByFolder": {"a": {"names": "x.m4a"},)"
              R"( "b": {"launched": "yesterday", "names": ["y.m4a"]}, "c": {"launched": "2024-03-01T10:20:30Z", "names": ["z.m4a", 3]},)"
              R"( "d": {"names": ["w.m4a"]}, "e": {"launched": 1709288430000, "names": ["v1.m4a", "v2.m4a"]}}})";
        QMap<QString, int> launchless;
        // decode reports, per folder, how many unchecked names it dropped for want of a readable
        // launch.
        const auto decoded = CaptureStateStore::State::decode(damaged, &launchless);
        QVERIFY(decoded);
        // Only c stays, with only its text name: the number 3 is dropped.
        QCOMPARE(decoded->uncheckedByFolder.keys(), QStringList{"c"});
        QCOMPARE(decoded->uncheckedByFolder["c"].names, QStringList{"z.m4a"});
        // a is in neither map, since its names are not a list; b, d and e are dropped with 1, 1
        // and 2 names.
        QCOMPARE(launchless, (QMap<QString, int>{{"b", 1}, {"d", 1}, {"e", 2}}));
        // Without a launch to be judged against, the names are taken as new, and the log says so of
        // the folder by the name the user knows it by.
        home.writeFile(Paths::stateFile(), damaged);
        // The lambda gives a folder's shown name. For any id but e it returns an empty string, and
        // the log then uses the id, as with d.
        const CaptureStateStore named(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock,
            [](const QString& id) { return id == "e" ? QStringLiteral("Memos") : QString(); });
        for (const char* said : {"[harkwell] capture: the names of d not looked at yet have no readable launch moment; 1 of "
                                 "them are taken as new",
                 "[harkwell] capture: the names of Memos not looked at yet have no readable launch moment; 2 of them are "
                 "taken as new"})
            QVERIFY2(logText().contains(QLatin1String(said)), qPrintable(logText()));
    }

    // The launch a first index judges the files against is on disk before it lists anything, and
    // stays there, over restarts and whatever is recorded or forgotten in the folder meanwhile,
    // until the index records what it found: a later launch never takes its place.
    void aFirstIndexKeepsItsLaunchUntilItRecords()
    {
        test::TempHome home;
        FakeClock clock;
        const QDateTime launched = utc("2024-03-01T10:20:30.250Z");
        {
            CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
            // beginIndex stores the launch before any listing, so it is on disk at once.
            store.beginIndex("f", launched);
        }
        for (int start = 0; start < 2; ++start) {
            CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
            // Across two restarts, a later beginIndex, a markSeen and a forget in the same folder
            // leave the stored launch as it was.
            store.beginIndex("f", launched.addSecs(60));
            store.markSeen("taken.m4a", "240301-102100", "f", clock.now());
            store.forget({"sent-again.m4a"}, "f");
            QCOMPARE(store.unchecked("f").launched, launched);
        }
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        QCOMPARE(store.unchecked("f").launched, launched);
        // recordIndex with nothing left unchecked removes the folder's unchecked entry, which here
        // empties the map.
        store.recordIndex("f", {{"old.m4a", "240301-092030"}}, {}, launched, clock.now());
        QVERIFY(store.snapshot().uncheckedByFolder.isEmpty());
    }

    void loadsEachLayout_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("version");             // after loading; 0: started over empty
        QTest::addColumn<QStringList>("voiceMemos");  // names in the "voice-memos" map after loading
        QTest::addColumn<QString>("keptId");          // canonicalId of "both.m4a", when present
        QTest::addColumn<QString>("logLine");         // empty: nothing logged
        QTest::addColumn<bool>("rewritten");

        const QByteArray entryX = R"({"canonicalId": "240101-101010", "firstSeen": "2024-01-01T09:10:10Z"})";
        const QByteArray entryY = R"({"canonicalId": "", "firstSeen": "2023-01-01T00:00:00Z"})";
        // voiceMemosSeen is folded into seenByFolder["voice-memos"]. For both.m4a, present in both
        // maps, the folder map's id 240101-101010 wins over the empty one.
        QTest::newRow("version 1 merges, folder map wins")
            << QByteArray(R"({"version": 1, "seenByFolder": {"voice-memos": {"both.m4a": )" + entryX
                          + R"(}}, "voiceMemosSeen": {"both.m4a": )" + entryY + R"(, "old.m4a": )" + entryY + "}}")
            << 2 << QStringList{"both.m4a", "old.m4a"} << "240101-101010"
            << "[harkwell] capture: migrated state v1 -> v2 (2 entries)" << true;
        // A file without a version is read as version 1 and migrated the same way.
        QTest::newRow("no version, no voiceMemosSeen")
            << QByteArray(R"({"seenByFolder": {"voice-memos": {"both.m4a": )" + entryX + "}}}") << 2 << QStringList{"both.m4a"}
            << "240101-101010"
            << "[harkwell] capture: migrated state v1 -> v2 (1 entries)" << true;
        // A version newer than 2 is loaded as it stands: its voiceMemosSeen is not merged and the
        // file is not rewritten.
        QTest::newRow("version 3 loads unchanged")
            << QByteArray(R"({"version": 3, "seenByFolder": {}, "voiceMemosSeen": {"both.m4a": )" + entryY + "}}") << 3
            << QStringList{} << ""
            << "" << false;
        QTest::newRow("current version") << QByteArray(
            R"({"version": 2, "seenByFolder": {"voice-memos": {"both.m4a": )" + entryX + R"(}}, "voiceMemosSeen": {}})")
                                         << 2 << QStringList{"both.m4a"} << "240101-101010"
                                         << "" << false;
        // A firstSeen with a fraction of a second is not accepted, so the whole ledger is set
        // aside; the store itself writes only whole seconds.
        QTest::newRow("fractional date: unreadable, starts over")
            << QByteArray(R"({"version": 2, "seenByFolder": {"voice-memos": {"both.m4a": {"canonicalId": "", )"
                          R"("firstSeen": "2024-01-01T09:10:10.500Z"}}}, "voiceMemosSeen": {}})")
            << 0 << QStringList{} << ""
            << "firstSeen: expected an ISO 8601 date); kept it as state.json.invalid" << false;
        QTest::newRow("entry without canonicalId: unreadable")
            << QByteArray(R"({"seenByFolder": {"voice-memos": {"both.m4a": {"firstSeen": "2024-01-01T09:10:10Z"}}}})") << 0
            << QStringList{} << ""
            << "canonicalId: expected a string); kept it as state.json.invalid" << false;
        QTest::newRow("version as text: unreadable") << QByteArray(R"({"version": "2"})") << 0 << QStringList{} << ""
                                                     << "(version: expected an integer); kept it as state.json.invalid" << false;
        // -1e19 is below the smallest 64-bit integer, so it cannot be taken as a version.
        QTest::newRow("version beyond any integer: unreadable")
            << QByteArray(R"({"version": -1e19})") << 0 << QStringList{} << ""
            << "(version: expected an integer); kept it as state.json.invalid" << false;
        // 1e308 is a finite double but far outside any integer.
        QTest::newRow("version past the largest number: unreadable")
            << QByteArray(R"({"version": 1e308})") << 0 << QStringList{} << ""
            << "(version: expected an integer); kept it as state.json.invalid" << false;
        QTest::newRow("fractional version: unreadable")
            << QByteArray(R"({"version": 2.5})") << 0 << QStringList{} << ""
            << "(version: expected an integer); kept it as state.json.invalid" << false;
        QTest::newRow("not JSON: unreadable")
            << QByteArray("{") << 0 << QStringList{} << ""
            << "[harkwell] capture: state.json could not be read (state.json is not a JSON object" << false;
        // A full disk or a cut-off write elsewhere: what was read so far stays for a person to see.
        QTest::newRow("empty file: kept aside")
            << QByteArray("") << 0 << QStringList{} << ""
            << "kept it as state.json.invalid; files in the watched folders changed after its last write are taken as new"
            << false;
        // chopped(5) cuts off the closing braces, so the text is not complete JSON.
        QTest::newRow("truncated: kept aside")
            << QByteArray(R"({"version": 2, "seenByFolder": {"voice-memos": {"both.m4a": {"canonicalId": ""}}}})").chopped(5) << 0
            << QStringList{} << ""
            << "kept it as state.json.invalid" << false;
    }
    void loadsEachLayout()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, version);
        QFETCH(QStringList, voiceMemos);
        QFETCH(QString, keptId);
        QFETCH(QString, logLine);
        QFETCH(bool, rewritten);
        test::TempHome home;
        home.writeFile(Paths::stateFile(), file);

        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
        const CaptureStateStore::State state = store.snapshot();
        // A ledger started over empty still reports version 2, the default State's version.
        QCOMPARE(state.version, version == 0 ? 2 : version);
        QCOMPARE(state.seenByFolder.value("voice-memos").keys(), voiceMemos);
        if (!keptId.isEmpty())
            QCOMPARE(state.seenByFolder["voice-memos"]["both.m4a"].canonicalId, keptId);
        if (version == 2)
            QVERIFY(state.voiceMemosSeen.isEmpty());
        // A fresh start leaves every field at the State defaults.
        if (version == 0)
            QCOMPARE(state, CaptureStateStore::State{});

        const QString log = logText();
        if (logLine.isEmpty())
            QVERIFY2(!log.contains("capture:"), qPrintable(log));
        else
            QVERIFY2(log.contains(logLine), qPrintable(log));

        // A damaged ledger is kept aside whole, never replaced, and the watchers hear of it.
        QCOMPARE(store.startedFromDamagedFile(), version == 0);
        // The damaged file is moved, not copied: the original path is gone and the .invalid copy
        // holds its exact bytes.
        if (version == 0) {
            QVERIFY(!QFile::exists(Paths::stateFile()));
            QCOMPARE(readAll(Paths::stateFile() + ".invalid"), file);
            return;
        }
        const QByteArray onDisk = readAll(Paths::stateFile());
        // Only a migrated ledger is written back; a current or newer one stays byte for byte.
        QCOMPARE(onDisk != file, rewritten);
        if (rewritten)
            QCOMPARE(CaptureStateStore::State::decode(onDisk).value(), state);
    }

    void importsTheLegacyWatcherOnlyWithoutAReadableLedger_data()
    {
        QTest::addColumn<QByteArray>("legacy");
        QTest::addColumn<int>("imported");  // -1: silently ignored
        // The list holds three items with a.m4a twice, so two names are imported; the other key is
        // ignored.
        QTest::newRow("two names, one repeated") << QByteArray(R"({"processed": ["a.m4a", "b.m4a", "a.m4a"], "x": 1})") << 2;
        QTest::newRow("empty list") << QByteArray(R"({"processed": []})") << 0;
        // A non-text item, a missing processed key or text that is not JSON are all skipped
        // without a log line.
        QTest::newRow("not a list of texts") << QByteArray(R"({"processed": ["a.m4a", 3]})") << -1;
        QTest::newRow("no processed key") << QByteArray(R"({"other": []})") << -1;
        QTest::newRow("not JSON") << QByteArray("nope") << -1;
    }
    void importsTheLegacyWatcherOnlyWithoutAReadableLedger()
    {
        QFETCH(QByteArray, legacy);
        QFETCH(int, imported);
        test::TempHome home;
        FakeClock clock;
        // This name in the home is the file Paths::legacyWatcherStateFile() points to, as the byte
        // comparison after the import shows.
        home.writeFile(".voice_memo_watcher_state.json", legacy);
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);

        const QString log = logText();
        if (imported < 0) {
            // When the legacy file is skipped, no ledger is written at all.
            QVERIFY(!QFile::exists(Paths::stateFile()));
            QVERIFY(!log.contains("capture:"));
            return;
        }
        // The log line counts the raw list, duplicate included: three for the first row, while the
        // store holds two.
        const int processedCount = QJsonDocument::fromJson(legacy).object()["processed"].toArray().size();
        QVERIFY(
            log.contains(QString("[harkwell] capture: migrating %1 entries from voice-memo-watcher state").arg(processedCount)));
        // The map exists even when empty, but an empty map still leaves the folder to be indexed.
        QVERIFY(store.snapshot().seenByFolder.contains("voice-memos"));
        QCOMPARE(store.seenCount("voice-memos"), imported);
        if (imported > 0) {
            // Imported names take the clock's time as firstSeen and have no canonical id.
            const CaptureStateStore::SeenEntry entry{clock.now(), ""};
            QCOMPARE(store.snapshot().seenByFolder["voice-memos"]["a.m4a"], entry);
        }
        // The import is written at once, and what is on disk matches memory.
        QCOMPARE(CaptureStateStore::State::decode(readAll(Paths::stateFile())).value(), store.snapshot());
        // The legacy file is left as it was.
        QCOMPARE(readAll(Paths::legacyWatcherStateFile()), legacy);

        // A readable ledger wins over the legacy file at the next start.
        store.markSeen("new.m4a", "", "voice-memos", clock.now());
        home.writeFile(".voice_memo_watcher_state.json", R"({"processed": ["z.m4a"]})");
        CaptureStateStore reopened(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        QVERIFY(!reopened.hasSeen("z.m4a", "voice-memos"));
        QVERIFY(reopened.hasSeen("new.m4a", "voice-memos"));
    }

    void failedWriteIsLoggedAndMemoryStaysAuthoritative()
    {
        test::TempHome home;
        // A folder in the way of the file makes every write fail.
        home.make(Paths::stateFile());
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
        store.markSeen("a.m4a", "", "f", QDateTime::currentDateTimeUtc());
        // The failed write does not undo the change in memory.
        QVERIFY(store.hasSeen("a.m4a", "f"));
        QVERIFY(logText().contains("[harkwell] capture: state persist failed: "));
    }

    // A file that keeps failing in one state is tried at polls 1, 3, 6, 11, …: its wait doubles up
    // to an hour of polls. Only its first failure is news; a change to the file ends the wait.
    void oddFilesWaitTwiceAsLongAfterEachFailure()
    {
        CaptureBackoff backoff;
        // The fields are size 100, a modified time, two booleans, device 1 and inode 42; the
        // changes below alter size, modified and inode.
        std::optional<FileStat> file = FileStat{100, QDateTime(QDate(2026, 3, 4), QTime(9, 0), Qt::UTC), false, true, 1, 42};
        QList<int> tried;
        int news = 0;
        // Each poll asks waits first; if the file is not waiting, the poll records a try and
        // reports the failure with found.
        for (int poll = 1; poll <= 2000; ++poll) {
            if (backoff.waits("f", "a.m4a", file))
                continue;
            tried << poll;
            news += backoff.found("f", "a.m4a", file, "cannot be copied") ? 1 : 0;
        }
        // The gaps between tries are 2, 3, 5, 9 and 17 polls: after each failure the number of
        // skipped polls doubles, 1, 2, 4, 8, 16.
        QCOMPARE(tried.mid(0, 6), (QList<int>{1, 3, 6, 11, 20, 37}));
        // Over 2000 polls the doubling reaches its cap: the last gap is kLongestWaitPolls skipped
        // polls plus the try itself.
        QCOMPARE(tried.last() - tried[tried.size() - 2], CaptureBackoff::kLongestWaitPolls + 1);
        // found returns true only the first time this file fails in this state with this reason.
        QCOMPARE(news, 1);

        // Changed (a sync went on, a new version was put in place): tried at once, and the same
        // failure again is not news; another failure is.
        QVERIFY(backoff.waits("f", "a.m4a", file));
        for (const auto change : {+[](FileStat& s) { s.size = 200; }, +[](FileStat& s) { s.modified = s.modified.addSecs(1); },
                 +[](FileStat& s) { s.inode = 43; }}) {
            change(*file);
            // A change to size, modified or inode ends the wait at once.
            QVERIFY(!backoff.waits("f", "a.m4a", file));
            // The same reason after the change is not news.
            QVERIFY(!backoff.found("f", "a.m4a", file, "cannot be copied"));
            // The failure starts a new wait.
            QVERIFY(backoff.waits("f", "a.m4a", file));
        }
        // A different reason is news even for an unchanged file.
        QVERIFY(backoff.found("f", "a.m4a", file, "not a regular file"));

        // Still being written: said once, never waited for; gone from the folder: forgotten.
        QVERIFY(backoff.found("f", "b.m4a", file, "size still changing", CaptureBackoff::Wait::None));
        QVERIFY(!backoff.waits("f", "b.m4a", file));
        QVERIFY(!backoff.found("f", "b.m4a", file, "size still changing", CaptureBackoff::Wait::None));
        // keepOnly drops every record in folder f except the names given. a.m4a loses its wait and
        // its last reason, so its next failure is news.
        backoff.keepOnly("f", {"b.m4a"});
        QVERIFY(!backoff.waits("f", "a.m4a", file));
        QVERIFY(backoff.found("f", "a.m4a", file, "not a regular file"));
    }
    // Each damaged file is kept for a person to look at; a second damage never replaces the first copy.
    void keptCopiesOfDamagedFilesNeverReplaceOneAnother_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("seen ledger") << "state";
        QTest::newRow("settings") << "settings";
    }
    void keptCopiesOfDamagedFilesNeverReplaceOneAnother()
    {
        QFETCH(QString, file);
        test::TempHome home;
        const QString path = file == "state" ? Paths::stateFile() : Paths::settingsFile();
        // Three damaged versions are written in turn, each opened after the previous one was set
        // aside.
        const QList<QByteArray> damages{"{ first", "{ second", "{ third"};
        for (const QByteArray& damage : damages) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile written(path);
            QVERIFY(written.open(QIODevice::WriteOnly));
            written.write(damage);
            written.close();
            if (file == "state") {
                CaptureStateStore store(path, Paths::legacyWatcherStateFile(), wallClock);
                QVERIFY(store.startedFromDamagedFile());
            } else {
                Settings settings(path);
                // save succeeds once the damaged settings have been set aside.
                QVERIFY(settings.save().has_value());
            }
        }
        // The first copy takes .invalid, later ones .invalid.1 and .invalid.2, so no copy is
        // overwritten.
        QCOMPARE(readAll(path + ".invalid"), damages[0]);
        QCOMPARE(readAll(path + ".invalid.1"), damages[1]);
        QCOMPARE(readAll(path + ".invalid.2"), damages[2]);
        // The log names the newest copy.
        QVERIFY2(logText().contains(QFileInfo(path).fileName() + ".invalid.2"), qPrintable(logText()));
    }

    // A write killed half-way leaves its temporary beside the ledger; the next start removes it and
    // only it.
    void leftoverWritesAreRemovedAtStart()
    {
        test::TempHome home;
        const QString folder = QFileInfo(Paths::stateFile()).absolutePath();
        QDir().mkpath(folder);
        // A leftover is a dot, the file's name, then a dot and six letters or digits.
        const QStringList leftovers{".state.json.a1B2c3", ".state.json.ZZZZZZ"};
        // These stay: kept copies of damage, another file's temporary, and a suffix of three
        // characters instead of six.
        const QStringList others{".state.json.invalid", "state.json.invalid", ".settings.json.Ab12Cd", ".state.json.abc"};
        for (const QString& name : leftovers + others)
            QVERIFY(QFile(folder + "/" + name).open(QIODevice::WriteOnly));

        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
        // markIndexed makes the store write, so the state file exists afterwards.
        store.markIndexed("inbox", QDateTime::currentDateTimeUtc());
        for (const QString& name : leftovers)
            QVERIFY2(!QFile::exists(folder + "/" + name), qPrintable(name));
        for (const QString& name : others)
            QVERIFY2(QFile::exists(folder + "/" + name), qPrintable(name));
        QVERIFY(QFile::exists(Paths::stateFile()));
        // The log counts only the removed leftovers: two.
        QVERIFY(logText().contains("[harkwell] capture: removed 2 unfinished state.json write(s) left by an earlier run"));
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(CaptureLedgerTest)
#include "tst_capture_ledger.moc"
