// The shared value records: watched folders and the recorder's values with recording.json.

#include "foundation/DateForms.h"
#include "foundation/DurationSeconds.h"
#include "foundation/FileEntry.h"
#include "foundation/RecordingTypes.h"
#include "foundation/SharedOptionalPool.h"
#include "foundation/WatchedFolder.h"
#include "platform/paths/Paths.h"
#include "support/TempHome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <limits>

using namespace harkwell;

// These registrations let QTest columns and QFETCH in the duration test hold optional values.
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(std::optional<int>)

namespace {
// Parses ISO text, with fractions and a Z or an offset, and converts it to UTC. So every expected
// date in this file has the UTC spec; for example, utc("2025-01-02T04:04:05+01:00") holds 03:04:05
// UTC.
QDateTime utc(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toUTC(); }

// The name, the paths and the parent folder go through setters, not plain fields. These setters
// may run in any order, as fileEntryFieldsStandApart checks.
FileEntry fileEntry(QUuid id, const QString& filename, const QString& relativePath, const QString& parentFolder,
    const QDateTime& created, const QDateTime& modified, qint64 size, const QUrl& fullPath, FileEntry::Source source)
{
    FileEntry entry;
    entry.id = id;
    entry.setRelativePath(relativePath);
    entry.setFilename(filename);
    entry.setParentFolder(parentFolder);
    entry.creationDate = created;
    entry.modificationDate = modified;
    entry.size = size;
    entry.setFullPath(fullPath);
    entry.source = source;
    return entry;
}
}  // namespace

class RecordsTest : public QObject {
    Q_OBJECT
private slots:
    // ---- WatchedFolder

    void genericFolderHasAStableHashedId()
    {
        // The home is replaced so that a path starting with ~ expands below it. The id is pinned,
        // so any change in how it is derived from the path shows up here.
        test::TempHome home;
        const WatchedFolder folder = WatchedFolder::generic("/tmp");
        QCOMPARE(folder.id, QStringLiteral("folder-1xsoeratoj8ij"));
        // The display name defaults to the last component of the path.
        QCOMPARE(folder.displayName, QStringLiteral("tmp"));
        QCOMPARE(folder.path, QStringLiteral("/tmp"));
        QVERIFY(folder.enabled);
        QVERIFY(folder.extensions.isEmpty());
        QCOMPARE(folder.normaliser, WatchedFolder::Normaliser::None);

        // An explicit null name is kept as given instead of falling back to the last component.
        QCOMPARE(WatchedFolder::generic("/tmp", QString()).displayName, QString());
        const WatchedFolder tilde = WatchedFolder::generic("~/Audio");
        // The path is stored with its tilde, but the id is computed from the expanded path, so
        // ~/Audio and <home>/Audio share one id.
        QCOMPARE(tilde.path, QStringLiteral("~/Audio"));
        QCOMPARE(tilde.id, WatchedFolder::generic(home.path() + "/Audio").id);
        // A trailing slash gives another id, because the path is not normalised before the id is
        // derived.
        QVERIFY(WatchedFolder::generic("/tmp/").id != folder.id);
    }

    void effectiveExtensions()
    {
        WatchedFolder folder = WatchedFolder::generic("/tmp");
        // An empty extension list falls back to m4a and wav.
        QCOMPARE(folder.effectiveExtensions(), QSet<QString>({"m4a", "wav"}));
        // Given extensions are lower-cased into a set, but a leading dot is kept, so .Ogg becomes
        // .ogg and not ogg.
        folder.extensions = {"M4A", "mp3", ".Ogg"};
        QCOMPARE(folder.effectiveExtensions(), QSet<QString>({"m4a", "mp3", ".ogg"}));
    }

    void equalityKeepsExtensionOrder()
    {
        WatchedFolder a = WatchedFolder::generic("/tmp");
        a.extensions = {"m4a", "wav"};
        WatchedFolder b = a;
        QVERIFY(a == b);
        // Equality compares the lists in order, so the same two extensions reordered make the
        // folders unequal, even though effectiveExtensions would give the same set.
        b.extensions = {"wav", "m4a"};
        QVERIFY(!(a == b));
    }

    void voiceMemosPathPrefersTheGroupContainer()
    {
        test::TempHome home;
        // With neither folder present under the fresh home, the answer is the group container's
        // path.
        QCOMPARE(WatchedFolder::voiceMemosPath(), Paths::voiceMemosFolder());
        home.make("Library/Application Support/com.apple.voicememos/Recordings");
        // The legacy folder is chosen only while it exists and the group container does not.
        QCOMPARE(WatchedFolder::voiceMemosPath(), Paths::voiceMemosLegacyFolder());
        home.make("Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings");
        // Once both folders exist, the group container wins.
        QCOMPARE(WatchedFolder::voiceMemosPath(), Paths::voiceMemosFolder());

        // The argument sets enabled. Both folders exist at this point, so the group container's
        // path is expected.
        const WatchedFolder voiceMemos = WatchedFolder::defaultVoiceMemos(false);
        QCOMPARE(voiceMemos.id, QStringLiteral("voice-memos"));
        QCOMPARE(voiceMemos.displayName, QStringLiteral("Voice Memos"));
        QCOMPARE(voiceMemos.path, Paths::voiceMemosFolder());
        QCOMPARE(voiceMemos.normaliser, WatchedFolder::Normaliser::VoiceMemos);
        QVERIFY(!voiceMemos.enabled);
    }

    void watchedFolderJsonRoundTrips()
    {
        WatchedFolder folder = WatchedFolder::defaultVoiceMemos(true);
        folder.extensions = {"qta"};
        QCOMPARE(WatchedFolder::fromJson(folder.toJson()).value(), folder);
        QJsonObject object = folder.toJson();
        // An object whose normaliser holds the text VoiceMemos must not decode, and the whole
        // folder fails rather than taking a default normaliser.
        object.insert("normaliser", "VoiceMemos");
        QVERIFY(!WatchedFolder::fromJson(object).has_value());
    }

    // ---- Recording values

    void recordingSourceDecoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<std::optional<RecordingSource>>("expected");
        QTest::addColumn<QString>("error");
        // This is the one error text for an object that names neither kind of source or both.
        const QString invalid = QString::fromLatin1(RecordingSource::kInvalidKeysText);
        // A source object must hold exactly one of app or allAudio.
        QTest::newRow("app") << QByteArray(R"({"app": {"bundleID": "com.x", "name": "X"}})")
                             << std::optional(RecordingSource::app("com.x", "X")) << QString();
        QTest::newRow("all audio") << QByteArray(R"({"allAudio": {}})") << std::optional(RecordingSource::allAudio())
                                   << QString();
        // The allAudio object's own contents are not read, and a sibling key that is neither kind
        // does not stop decoding.
        QTest::newRow("all audio ignores contents, not unknown keys")
            << QByteArray(R"({"allAudio": {"x": 1}, "other": 2})") << std::optional(RecordingSource::allAudio()) << QString();
        QTest::newRow("empty") << QByteArray("{}") << std::optional<RecordingSource>() << invalid;
        QTest::newRow("both") << QByteArray(R"({"allAudio": {}, "app": {"bundleID": "a", "name": "b"}})")
                              << std::optional<RecordingSource>() << invalid;
        // An unknown key on its own counts as naming no kind.
        QTest::newRow("unknown only") << QByteArray(R"({"tab": {}})") << std::optional<RecordingSource>() << invalid;
        // Errors inside a kind carry a dotted path such as app.name. A value of the wrong type
        // reports "expected an object".
        QTest::newRow("app name missing") << QByteArray(R"({"app": {"bundleID": "a"}})") << std::optional<RecordingSource>()
                                          << QStringLiteral("app.name: missing");
        QTest::newRow("allAudio not an object") << QByteArray(R"({"allAudio": true})") << std::optional<RecordingSource>()
                                                << QStringLiteral("allAudio: expected an object");
    }
    void recordingSourceDecoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(std::optional<RecordingSource>, expected);
        QFETCH(QString, error);
        const auto decoded = RecordingSource::fromJson(QJsonDocument::fromJson(json).object());
        if (expected) {
            QVERIFY(decoded.has_value());
            QVERIFY(*decoded == *expected);
            // Encoding the decoded source and decoding it again gives the expected value, so the
            // extra keys in the third row leave no trace.
            QCOMPARE(RecordingSource::fromJson(decoded->toJson()).value(), *expected);
        } else {
            QVERIFY(!decoded.has_value());
            QCOMPARE(decoded.error().text, error);
        }
    }

    void rawValuedEnumerationsAreExact()
    {
        // Raw values match case-sensitively: on decodes, but On does not.
        QCOMPARE(echoCancellationModeFromRaw("on"), std::optional(EchoCancellationMode::On));
        QVERIFY(!echoCancellationModeFromRaw("On").has_value());
        QCOMPARE(toRawValue(EchoCancellationMode::Automatic), QStringLiteral("automatic"));
        QCOMPARE(allEchoCancellationModes().size(), 3);
        QCOMPARE(audioOutputKindFromRaw("headphones"), std::optional(AudioOutputKind::Headphones));
        // Only the exact written spellings decode, so speakers is rejected while builtInSpeakers
        // is the written form.
        QVERIFY(!audioOutputKindFromRaw("speakers").has_value());
        QCOMPARE(toRawValue(AudioOutputKind::BuiltInSpeakers), QStringLiteral("builtInSpeakers"));
    }

    void recordingOptionsRoundTrip()
    {
        // With no microphone, no microphoneUID key is written at all, rather than a null.
        RecordingOptions options{RecordingSource::app("a", "b"), true, std::nullopt};
        QVERIFY(!options.toJson().contains("microphoneUID"));
        QCOMPARE(RecordingOptions::fromJson(options.toJson()).value(), options);
        options.microphoneUid = QStringLiteral("uid");
        // Once a uid is set, the key is written and the value survives the round trip.
        QCOMPARE(RecordingOptions::fromJson(options.toJson()).value(), options);
        QVERIFY(qHash(options) != qHash(RecordingOptions{}));
    }

    void canonicalIdIsLocalTimeWhateverTheLocale()
    {
        // This locale uses its own digits, yet the id must come out in plain ASCII digits.
        QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
        const QDateTime local(QDate(2025, 1, 2), QTime(3, 4, 5), Qt::LocalTime);
        // The id is the local time as yyMMdd-HHmmss, so 2025-01-02 03:04:05 gives 250102-030405.
        QCOMPARE(recordingCanonicalId(local), QStringLiteral("250102-030405"));
        // A UTC value of the same instant is read as local time first, so it gives the same id.
        QCOMPARE(recordingCanonicalId(local.toUTC()), QStringLiteral("250102-030405"));
        // Restores the C locale so that later slots format as before.
        QLocale::setDefault(QLocale::c());
    }

    void workFolderIsUnderApplicationSupport()
    {
        test::TempHome home;
        // The work folder lies under the data folder of the temporary home, at
        // xdg/data/harkwell/Recordings/<id>.
        QCOMPARE(RecordingPaths::workFolder("250102-030405"), home.path() + "/xdg/data/harkwell/Recordings/250102-030405");
        // Asking for the path creates no folder.
        QVERIFY(!QFileInfo::exists(RecordingPaths::workFolder("250102-030405")));
    }

    // ---- FileEntry

    void fileEntryWithoutClassificationHasNineKeysAndRoundTrips()
    {
        // The filename date, domain and file type are left unset here.
        FileEntry entry = fileEntry(QUuid::createUuid(), "Plan B.md", "projects/x/Plan B.md", "x",
            utc("2025-03-14T08:26:53.125Z"), utc("2025-03-15T00:00:00Z"), 1234,
            QUrl::fromLocalFile("/home/u/vault/projects/x/Plan B.md"), FileEntry::Source::Outbox);
        const QJsonObject object = entry.toJson();
        // The entry writes nine keys without those three fields, and each of them adds a key once
        // set.
        QCOMPARE(object.size(), 9);
        // fullPath is the URL's encoded form, so the blank in Plan B.md is written as %20.
        QCOMPARE(object.value("fullPath").toString(), QStringLiteral("file:///home/u/vault/projects/x/Plan%20B.md"));
        // The id is written without braces and in upper case.
        QCOMPARE(object.value("id").toString(), entry.id.toString(QUuid::WithoutBraces).toUpper());
        // Dates are written as seconds from a reference instant, with the milliseconds as the
        // fraction. 2025-03-14T08:26:53.125Z is 71 days, 5 h 22 min 48.125 s after
        // 2025-01-02T03:04:05Z, which is 757,479,845 in sidecarDateForms. So 757,479,845 +
        // 6,153,768.125 = 763,633,613.125.
        QCOMPARE(object.value("creationDate").toDouble(), 763'633'613.125);
        // source is written as lower-case text.
        QCOMPARE(object.value("source").toString(), QStringLiteral("outbox"));
        // Through the cache's bytes, as the scanner stores it.
        const QJsonArray array = QJsonDocument::fromJson(QJsonDocument(FileEntry::toJson({entry})).toJson()).array();
        // The array decodes to a list equal to the one encoded.
        QCOMPARE(FileEntry::fromJson(array).value(), QList<FileEntry>{entry});

        // Setting all three classification fields, even an empty file type, gives twelve keys,
        // because a present empty value is still written.
        entry.setFilenameDate(utc("2025-03-14T00:00:00Z"));
        entry.setDomain(QStringLiteral("work"));
        entry.setFileType(QString());
        QCOMPARE(entry.toJson().size(), 12);
        // A single object decodes just as an array does.
        QCOMPARE(FileEntry::fromJson(entry.toJson()).value(), entry);
    }

    void fileEntryDecodingFailures_data()
    {
        // Each row spoils one key of a valid entry. An undefined value means the key is removed.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("unknown source") << "source" << QJsonValue("archive");
        // size must be whole, so 1.5 is rejected rather than rounded.
        QTest::newRow("size not whole") << "size" << QJsonValue(1.5);
        // Dates must be numbers, so ISO text is rejected.
        QTest::newRow("date as text") << "creationDate" << QJsonValue("2025-01-01");
        QTest::newRow("id not a UUID") << "id" << QJsonValue("abc");
        QTest::newRow("empty URL") << "fullPath" << QJsonValue("");
        QTest::newRow("filename missing") << "filename" << QJsonValue(QJsonValue::Undefined);
    }
    void fileEntryDecodingFailures()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        FileEntry entry = fileEntry(QUuid::createUuid(), "a.md", "a.md", "", utc("2025-01-01T00:00:00Z"),
            utc("2025-01-01T00:00:00Z"), 1, QUrl::fromLocalFile("/a.md"), FileEntry::Source::Vault);
        QJsonObject object = entry.toJson();
        if (value.isUndefined())
            object.remove(key);
        else
            object.insert(key, value);
        QVERIFY(!FileEntry::fromJson(object).has_value());
        // One bad element fails the whole array, even after a good one, so a list decodes all or
        // nothing.
        QVERIFY(!FileEntry::fromJson(QJsonArray{entry.toJson(), object}).has_value());
    }

    // The scan cache's entries are what the menu opens, reveals and trashes: only what a listing
    // writes decodes, a local file's URL with a plain absolute path, whatever bytes its name holds.
    void fileEntryFullPathIsAPlainLocalFile_data()
    {
        QTest::addColumn<QString>("fullPath");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("listed file") << "file:///v/notes/a.md" << true;
        QTest::newRow("escaped blank and percent") << "file:///v/a%20b%25.md" << true;
        // A name whose escaped bytes are not UTF-8 still decodes.
        QTest::newRow("name not UTF-8") << "file:///v/%FF.md" << true;
        // Dot segments, empty segments, a host, a query or a fragment each fail, as does a
        // relative or non-file URL.
        QTest::newRow("climbs out of the folder") << "file:///v/notes/../../etc/passwd" << false;
        QTest::newRow("dot segment") << "file:///v/./a.md" << false;
        QTest::newRow("empty segment") << "file:///v//a.md" << false;
        QTest::newRow("relative path") << "file:a.md" << false;
        QTest::newRow("on another host") << "file://host/v/a.md" << false;
        QTest::newRow("with a query") << "file:///v/a.md?x=1" << false;
        QTest::newRow("with a fragment") << "file:///v/a.md#x" << false;
        QTest::newRow("not a file") << "https://example.invalid/a.md" << false;
    }
    void fileEntryFullPathIsAPlainLocalFile()
    {
        QFETCH(QString, fullPath);
        QFETCH(bool, decodes);
        FileEntry entry = fileEntry(QUuid::createUuid(), "a.md", "a.md", "", utc("2025-01-01T00:00:00Z"),
            utc("2025-01-01T00:00:00Z"), 1, QUrl::fromLocalFile("/a.md"), FileEntry::Source::Vault);
        QJsonObject object = entry.toJson();
        object.insert("fullPath", fullPath);
        const auto read = FileEntry::fromJson(object);
        // The decoded result must match the row both ways: accepted rows decode and refused rows
        // do not.
        QCOMPARE(read.has_value(), decodes);
        if (decodes)
            QCOMPARE(FileEntry::fromJson(read->toJson()).value(), *read);
    }

    // A listing's files share their folder's place and each holds only its name; every field still
    // reads as last set, whichever field was set first, and a change to one file reaches no other.
    void fileEntryFieldsStandApart_data()
    {
        QTest::addColumn<QString>("order");  // n: name, p: path, f: folder's name, l: location
        QTest::newRow("path first") << "pnfl";
        QTest::newRow("name first") << "npfl";
        QTest::newRow("location first") << "lfnp";
        QTest::newRow("path last") << "nflp";
    }
    void fileEntryFieldsStandApart()
    {
        QFETCH(QString, order);
        // The place is built from a location at /v, the folder's name x, and the folder's relative
        // path projects/x.
        const FileEntry::Place place(
            FileLocation(QStringLiteral("/v"), QString()), QStringLiteral("x"), QStringLiteral("projects/x"));
        FileEntry listed;
        listed.creationDate = listed.modificationDate = utc("2025-01-01T00:00:00Z");
        // setListed takes only the name and gets the rest from the place: relative path
        // projects/x/Plan B.md, full path /v/projects/x/Plan B.md, and parent folder x.
        listed.setListed(QStringLiteral("Plan B.md"), place);
        FileEntry sibling;
        // This sibling is built from the same place, so the test can show that changes to one
        // entry never reach another.
        sibling.setListed(QStringLiteral("c.md"), place);
        QCOMPARE(listed.relativePath(), QStringLiteral("projects/x/Plan B.md"));
        QCOMPARE(listed.filename(), QStringLiteral("Plan B.md"));
        QCOMPARE(listed.parentFolder(), QStringLiteral("x"));
        QCOMPARE(listed.fullPath().toLocalFile(), QStringLiteral("/v/projects/x/Plan B.md"));

        // The same fields set one by one, in the row's order, onto a copy of the listed file.
        FileEntry changed = listed;
        // Each setter changes only its own field. Setting the relative path does not recompute the
        // full path, and setting the full path does not rename the file.
        for (const QChar field : order) {
            if (field == QLatin1Char('n'))
                changed.setFilename(QStringLiteral("Plan C.md"));
            else if (field == QLatin1Char('p'))
                changed.setRelativePath(QStringLiteral("elsewhere/Plan B.md"));
            else if (field == QLatin1Char('f'))
                changed.setParentFolder(QStringLiteral("y"));
            else
                changed.setFullPath(QUrl::fromLocalFile(QStringLiteral("/w/Plan C.md")));
        }
        // Every field reads the value last set, in any order, even though the four values no
        // longer agree with one another.
        QCOMPARE(changed.relativePath(), QStringLiteral("elsewhere/Plan B.md"));
        QCOMPARE(changed.filename(), QStringLiteral("Plan C.md"));
        QCOMPARE(changed.parentFolder(), QStringLiteral("y"));
        QCOMPARE(changed.fullPath().toLocalFile(), QStringLiteral("/w/Plan C.md"));
        // Even an entry whose fields disagree survives a JSON round trip.
        QCOMPARE(FileEntry::fromJson(changed.toJson()).value(), changed);

        // Neither the file it was copied from nor one of the same folder moved.
        QCOMPARE(listed.relativePath(), QStringLiteral("projects/x/Plan B.md"));
        QCOMPARE(listed.filename(), QStringLiteral("Plan B.md"));
        QCOMPARE(listed.fullPath().toLocalFile(), QStringLiteral("/v/projects/x/Plan B.md"));
        // The sibling keeps its own name within the shared place.
        QCOMPARE(sibling.relativePath(), QStringLiteral("projects/x/c.md"));
        QCOMPARE(sibling.parentFolder(), QStringLiteral("x"));
        QCOMPARE(sibling.fullPath().toLocalFile(), QStringLiteral("/v/projects/x/c.md"));

        // Set back to what the listing gave, it is that file again.
        changed.setRelativePath(listed.relativePath());
        changed.setFilename(listed.filename());
        changed.setParentFolder(listed.parentFolder());
        changed.setFullPath(listed.fullPath());
        // Set back field by field, the copy compares equal to the original again.
        QCOMPARE(changed, listed);
    }

    void fileEntryIdentityAndOrder()
    {
        const QDateTime instant = utc("2025-01-01T00:00:00Z");
        FileEntry a = fileEntry(
            QUuid::createUuid(), "a.md", "a.md", "", instant, instant, 1, QUrl::fromLocalFile("/a.md"), FileEntry::Source::Vault);
        FileEntry b = a;
        // A copy is equal, and changing only the id makes it unequal, so the id takes part in
        // equality.
        QVERIFY(a == b);
        b.id = QUuid::createUuid();
        QVERIFY(!(a == b));
        b.setFilename(QStringLiteral("b.md"));
        // Ordering looks past id and filename. With equal creation dates neither entry is less,
        // and both <= and >= hold even though the entries are unequal.
        QVERIFY(!(a < b) && !(b < a) && a <= b && a >= b);
        b.creationDate = instant.addSecs(1);
        // A creation date one second later puts b after a.
        QVERIFY(a < b && b > a && a <= b && !(a >= b));
        FileEntry c = a;
        c.setDomain(QString());
        QVERIFY(!(a == c));  // absent never equals present, even empty
    }

    // A listing hands its files' labels out shared: only labels alike in every respect may be one,
    // or a file would read back another's spelling of its label.
    void labelTextsAreSharedOnlyWhenAlike_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("shared");
        QTest::newRow("same text") << QStringLiteral("board") << QStringLiteral("board") << true;
        QTest::newRow("other text") << QStringLiteral("board") << QStringLiteral("plan") << false;
        // Two empty texts may share, but a null text and an empty text may not, since each must
        // read back with its own isNull.
        QTest::newRow("empty texts") << QStringLiteral("") << QStringLiteral("") << true;
        QTest::newRow("null beside empty") << QString() << QStringLiteral("") << false;
    }

    void labelTextsAreSharedOnlyWhenAlike()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, shared);
        SharedOptionalPool pool;
        const SharedOptional<QString> a = pool.text(first);
        const SharedOptional<QString> b = pool.text(second);
        QCOMPARE(a.sharesWith(b), shared);
        for (const auto& [label, text] : {std::pair(a, first), std::pair(b, second)}) {
            QVERIFY(label.has_value());
            QCOMPARE(*label, text);
            QCOMPARE(label->isNull(), text.isNull());
        }
        // An absent value stays absent rather than becoming a shared empty text.
        QVERIFY(!pool.text(std::nullopt).has_value());
    }

    void labelDatesAreSharedOnlyWhenAlike_data()
    {
        QTest::addColumn<QDateTime>("first");
        QTest::addColumn<QDateTime>("second");
        QTest::addColumn<bool>("shared");
        // Dates share only when their instant, time spec and offset all match.
        const QDateTime day = utc("2026-01-15T00:00:00Z");
        QTest::newRow("same instant in UTC") << day << utc("2026-01-15T00:00:00Z") << true;
        QTest::newRow("same instant in local time") << day.toLocalTime() << day.toLocalTime() << true;
        // The same instant in UTC and in local time stays apart, so each reads back with its own
        // spec.
        QTest::newRow("same instant, UTC and local time") << day << day.toLocalTime() << false;
        // Offsets of 3600 s and 7200 s name the same instant, yet stay apart.
        QTest::newRow("same instant, two offsets") << day.toOffsetFromUtc(3600) << day.toOffsetFromUtc(7200) << false;
        QTest::newRow("other days") << day << day.addDays(1) << false;
    }

    void labelDatesAreSharedOnlyWhenAlike()
    {
        QFETCH(QDateTime, first);
        QFETCH(QDateTime, second);
        QFETCH(bool, shared);
        SharedOptionalPool pool;
        const SharedOptional<QDateTime> a = pool.date(first);
        const SharedOptional<QDateTime> b = pool.date(second);
        QCOMPARE(a.sharesWith(b), shared);
        for (const auto& [label, date] : {std::pair(a, first), std::pair(b, second)}) {
            QCOMPARE(*label, date);
            // Each label reads back as the date it came from, spec and offset included.
            QCOMPARE(label->timeSpec(), date.timeSpec());
            QCOMPARE(label->offsetFromUtc(), date.offsetFromUtc());
        }
    }

    // ---- RecordingSidecar

    void sidecarWithoutOptionalsOmitsTheirKeys()
    {
        // Only the id, the start time and one segment are set, and every optional field is left
        // absent.
        RecordingSidecar sidecar;
        sidecar.id = QStringLiteral("250102-030405");
        sidecar.startedAt = utc("2025-01-02T03:04:05.750Z");
        RecordingSidecar::Segment segment;
        segment.file = QStringLiteral("segment-001.caf");
        segment.startedAt = sidecar.startedAt;
        segment.sampleRate = 48000;
        segment.reason = QString::fromLatin1(SegmentReason::kStart);
        sidecar.segments = {segment};

        const QByteArray bytes = sidecar.encode();
        const QJsonObject object = QJsonDocument::fromJson(bytes).object();
        // These are the nine required keys and nothing more. QJsonObject lists its keys sorted, so
        // the list is alphabetical.
        QCOMPARE(object.keys(), QStringList({"appVersion", "channelLayout", "id", "micSideSilent", "segments", "source",
                                    "startedAt", "status", "systemSideSilent"}));
        // startedAt is written without fractions, so the .750 seconds are dropped.
        QCOMPARE(object.value("startedAt").toString(), QStringLiteral("2025-01-02T03:04:05Z"));
        // Fields that were not set are written with their defaults: status recording, microphone
        // left and system right, and an allAudio source.
        QCOMPARE(object.value("status").toString(), QStringLiteral("recording"));
        QCOMPARE(object.value("channelLayout").toString(), QStringLiteral("L=microphone,R=system"));
        QCOMPARE(object.value("source").toObject(), QJsonObject({{"allAudio", QJsonObject()}}));
        // encode writes indented JSON, with the keys in sorted order in the text as well.
        QVERIFY(bytes.startsWith("{\n"));
        QVERIFY(bytes.indexOf("\"appVersion\"") < bytes.indexOf("\"systemSideSilent\""));

        auto read = RecordingSidecar::decode(bytes);
        QVERIFY(read.has_value());
        RecordingSidecar expected = sidecar;
        // The decoded start has no fraction, both for the recording and for its segment, so the
        // expected value is truncated the same way.
        expected.startedAt = utc("2025-01-02T03:04:05Z");
        expected.segments[0].startedAt = expected.startedAt;
        QVERIFY(*read == expected);
    }

    void sidecarWithEveryFieldRoundTrips()
    {
        RecordingSidecar sidecar;
        sidecar.id = QStringLiteral("250102-030405_2");
        sidecar.startedAt = utc("2025-01-02T03:04:05Z");
        sidecar.endedAt = utc("2025-01-02T04:00:00Z");
        sidecar.source = RecordingSource::app("us.zoom.xos", "zoom.us");
        sidecar.microphoneName = QStringLiteral("Built-in Microphone");
        // An unknown status is kept as text, not rejected or replaced.
        sidecar.status = QStringLiteral("some-future-status");
        sidecar.systemSideSilent = true;
        sidecar.levels = RecordingSidecar::LevelsSummary{0.5f, 0.25f, 0.125f, 1.0f};
        // An empty part name is kept in the list.
        sidecar.submittedParts = QStringList{"250102-030405", ""};
        sidecar.reconstructed = true;
        sidecar.echoCancellation = QStringLiteral("automatic");
        sidecar.outputKind = QStringLiteral("headphones");
        sidecar.appVersion = QStringLiteral("9.9");
        // The values follow the order of Segment's members.
        RecordingSidecar::Segment segment{"segment-002.caf", sidecar.startedAt, sidecar.endedAt, 44100.0,
            QStringLiteral("USB Mic"), QString::fromLatin1(SegmentReason::kEchoChange), RecordingSource::allAudio(),
            QString::fromLatin1(ChannelLayout::kSystemStereo), false, 0.02};
        // Two identical segments are still two after the round trip.
        sidecar.segments = {segment, segment};
        const auto read = RecordingSidecar::decode(sidecar.encode());
        QVERIFY(read.has_value());
        QVERIFY(*read == sidecar);
        QCOMPARE(QJsonDocument::fromJson(sidecar.encode()).object().value("levels").toObject().keys(),
            QStringList({"micPeak", "micRMS", "systemPeak", "systemRMS"}));
    }

    void sidecarMissingARequiredKeyDoesNotDecode_data()
    {
        QTest::addColumn<QString>("key");
        // These are the nine keys the minimal sidecar writes. Removing any one of them must make
        // decoding fail.
        for (const char* key : {"id", "startedAt", "source", "channelLayout", "segments", "status", "systemSideSilent",
                 "micSideSilent", "appVersion"})
            QTest::newRow(key) << QString::fromLatin1(key);
    }
    void sidecarMissingARequiredKeyDoesNotDecode()
    {
        QFETCH(QString, key);
        RecordingSidecar sidecar;
        sidecar.id = QStringLiteral("x");
        sidecar.startedAt = utc("2025-01-02T03:04:05Z");
        QJsonObject object = sidecar.toJson();
        // The unspoiled object decodes, so any failure below comes only from the removed key.
        QVERIFY(RecordingSidecar::fromJson(object).has_value());
        object.remove(key);
        QVERIFY(!RecordingSidecar::fromJson(object).has_value());
    }

    void sidecarDateForms()
    {
        RecordingSidecar sidecar;
        sidecar.id = QStringLiteral("x");
        sidecar.startedAt = utc("2025-01-02T03:04:05Z");
        QJsonObject object = sidecar.toJson();
        object.insert("startedAt", "2025-01-02T03:04:05.250Z");
        // The default decoding refuses fractional seconds.
        QVERIFY(!RecordingSidecar::fromJson(object).has_value());
        const auto fractional = RecordingSidecar::fromJson(object, RecordingSidecar::DateDecoding::Iso8601Fractional);
        // Iso8601Fractional accepts the fraction and keeps the 250 ms.
        QCOMPARE(fractional.value().startedAt, utc("2025-01-02T03:04:05.250Z"));
        object.insert("startedAt", 757'479'845.0);  // 2025-01-02T03:04:05Z
        // ReferenceSeconds reads startedAt as a number rather than as text.
        const auto seconds = RecordingSidecar::fromJson(object, RecordingSidecar::DateDecoding::ReferenceSeconds);
        QCOMPARE(seconds.value().startedAt, utc("2025-01-02T03:04:05Z"));
        object.insert("startedAt", "2025-01-02T04:04:05+01:00");
        // The default form accepts an offset and converts to UTC, so 04:04:05+01:00 becomes
        // 03:04:05Z.
        QCOMPARE(RecordingSidecar::fromJson(object).value().startedAt, utc("2025-01-02T03:04:05Z"));
    }

    // Whatever date a sidecar is read with, what is written of it reads back: times past the years
    // 1 to 9999 (an offset across the edge, reference seconds beyond it) are brought to the nearer end.
    void sidecarDatesAtTheEdgesOfTimeReadBack_data()
    {
        QTest::addColumn<QJsonValue>("startedAt");
        QTest::addColumn<int>("form");
        QTest::addColumn<QString>("written");
        // The forms travel through the table as ints and are cast back in the test.
        const int iso = int(RecordingSidecar::DateDecoding::Iso8601);
        const int seconds = int(RecordingSidecar::DateDecoding::ReferenceSeconds);
        // 00:00 at +05:00 is 19:00 UTC on the day before year 1, so it is raised to the first
        // second of year 1.
        QTest::newRow("year 1 with an offset east") << QJsonValue("0001-01-01T00:00:00+05:00") << iso << "0001-01-01T00:00:00Z";
        // 23:00 at -05:00 is 04:00 UTC in year 10000, so it is lowered to the last second of 9999.
        QTest::newRow("year 9999 with an offset west")
            << QJsonValue("9999-12-31T23:00:00-05:00") << iso << "9999-12-31T23:59:59Z";
        QTest::newRow("the last second") << QJsonValue("9999-12-31T23:59:59Z") << iso << "9999-12-31T23:59:59Z";
        // 3e11 seconds is roughly 9,500 years after the reference, well past 9999, and 1e300 and
        // -1e300 lie beyond any date on either side.
        QTest::newRow("seconds past year 9999") << QJsonValue(3e11) << seconds << "9999-12-31T23:59:59Z";
        QTest::newRow("seconds past any clock") << QJsonValue(1e300) << seconds << "9999-12-31T23:59:59Z";
        QTest::newRow("seconds before year 1") << QJsonValue(-1e300) << seconds << "0001-01-01T00:00:00Z";
    }
    void sidecarDatesAtTheEdgesOfTimeReadBack()
    {
        QFETCH(QJsonValue, startedAt);
        QFETCH(int, form);
        QFETCH(QString, written);
        RecordingSidecar sidecar;
        sidecar.id = QStringLiteral("x");
        sidecar.startedAt = utc("2025-01-02T03:04:05Z");
        QJsonObject object = sidecar.toJson();
        if (startedAt.isDouble())  // every date in the one form
            object.insert("endedAt", startedAt);
        object.insert("startedAt", startedAt);

        const auto read = RecordingSidecar::fromJson(object, RecordingSidecar::DateDecoding(form));
        QVERIFY(read);
        // The clamped date must be written as the row's text and then decode again with the
        // default form.
        const QByteArray bytes = read->encode();
        QVERIFY2(bytes.contains("\"startedAt\": \"" + written.toLatin1() + "\""), bytes.constData());
        const auto again = RecordingSidecar::decode(bytes);
        QVERIFY2(again, bytes.constData());
        // internetDateTime formats the re-read date the same way encode writes it.
        QCOMPARE(DateForms::internetDateTime(again->startedAt), written);
    }

    // Every reader joins a segment's name to the work folder; a name that reaches anywhere else
    // fails the file, and recovery rebuilds it from the segments it finds.
    void sidecarSegmentFileIsOneNameInTheWorkFolder_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("plain") << "segment-000.caf" << true;
        // Dots and blanks inside a name are fine. A name is refused when it is . or .., holds a
        // slash, or is empty.
        QTest::newRow("blanks and dots") << "segment 1..caf" << true;
        QTest::newRow("climbs out") << "../x" << false;
        QTest::newRow("parent") << ".." << false;
        QTest::newRow("the folder itself") << "." << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("in a subfolder") << "a/segment-000.caf" << false;
        QTest::newRow("empty") << "" << false;
    }
    void sidecarSegmentFileIsOneNameInTheWorkFolder()
    {
        QFETCH(QString, file);
        QFETCH(bool, decodes);
        RecordingSidecar sidecar;
        sidecar.id = QStringLiteral("x");
        sidecar.startedAt = utc("2025-01-02T03:04:05Z");
        RecordingSidecar::Segment segment;
        segment.file = file;
        segment.startedAt = sidecar.startedAt;
        segment.reason = QString::fromLatin1(SegmentReason::kStart);
        sidecar.segments = {segment};
        // The sidecar is encoded and then decoded, so the check falls on reading.
        const auto read = RecordingSidecar::decode(sidecar.encode());
        QCOMPARE(read.has_value(), decodes);
        if (!decodes)
            QCOMPARE(read.error().text, QStringLiteral("segments[0].file: not a file name in the work folder"));
    }

    // Levels are floats; a file's number beyond a float's range is brought to the nearer end
    // instead of becoming infinite, so what is written of it reads back.
    void sidecarLevelsBeyondAFloatReadBack_data()
    {
        QTest::addColumn<double>("level");
        QTest::addColumn<float>("read");
        const float most = std::numeric_limits<float>::max();
        QTest::newRow("in range") << 0.5 << 0.5f;
        // The largest float is about 3.40e38, so 3.5e38 is already past it.
        QTest::newRow("just past the largest float") << 3.5e38 << most;
        QTest::newRow("far past it") << 1e308 << most;
        QTest::newRow("far past it, negative") << -1e308 << -most;
    }
    void sidecarLevelsBeyondAFloatReadBack()
    {
        QFETCH(double, level);
        QFETCH(float, read);
        RecordingSidecar sidecar;
        sidecar.id = QStringLiteral("x");
        sidecar.startedAt = utc("2025-01-02T03:04:05Z");
        QJsonObject object = sidecar.toJson();
        // Both peaks carry the row's value, while the two RMS values stay in range.
        object.insert("levels", QJsonObject{{"micPeak", level}, {"micRMS", 0.25}, {"systemPeak", level}, {"systemRMS", 0}});
        const auto decoded = RecordingSidecar::fromJson(object);
        QVERIFY(decoded && decoded->levels);
        QCOMPARE(decoded->levels->micPeak, read);
        QCOMPARE(decoded->levels->systemPeak, read);
        // Once clamped, the levels encode to text that decodes to an equal sidecar.
        const auto again = RecordingSidecar::decode(decoded->encode());
        QVERIFY2(again, decoded->encode().constData());
        QVERIFY(*again == *decoded);
    }

    void channelLayoutOfMixedSegments()
    {
        RecordingSidecar sidecar;
        RecordingSidecar::Segment a;
        a.channelLayout = QString::fromLatin1(ChannelLayout::kMicrophoneSystem);
        RecordingSidecar::Segment unstamped;
        sidecar.segments = {a, unstamped};
        // The unstamped segment takes the layout passed in. Here that matches the stamped segment,
        // so the sidecar has that single layout.
        QCOMPARE(sidecar.channelLayoutWith(ChannelLayout::kMicrophoneSystem), QString(ChannelLayout::kMicrophoneSystem));
        // Passing the system stereo layout makes the two segments differ, so the result is the
        // mixed layout.
        QCOMPARE(sidecar.channelLayoutWith(ChannelLayout::kSystemStereo), QString(ChannelLayout::kMixed));
    }

    // A duration reaches a note only as whole seconds an int holds; anything else is left out.
    void durationSecondsForANote_data()
    {
        QTest::addColumn<std::optional<double>>("seconds");
        QTest::addColumn<std::optional<int>>("rounded");
        QTest::addColumn<std::optional<int>>("truncated");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("absent") << std::optional<double>() << std::optional<int>() << std::optional<int>();
        // rounded goes half away from zero, so 2.5 becomes 3 and -2.5 becomes -3. truncated drops
        // the fraction toward zero, so -2.5 becomes -2.
        QTest::newRow("half up") << std::optional(2.5) << std::optional(3) << std::optional(2);
        QTest::newRow("negative half") << std::optional(-2.5) << std::optional(-3) << std::optional(-2);
        QTest::newRow("below half") << std::optional(59.49) << std::optional(59) << std::optional(59);
        // NaN, infinity, and 3e9 (which is past 2147483647) all give no value from either
        // function.
        QTest::newRow("not a number") << std::optional(nan) << std::optional<int>() << std::optional<int>();
        QTest::newRow("infinite") << std::optional(inf) << std::optional<int>() << std::optional<int>();
        QTest::newRow("past int") << std::optional(3e9) << std::optional<int>() << std::optional<int>();
        // 2147483647.4 rounds and truncates to the largest int, which still fits.
        QTest::newRow("int's edge") << std::optional(2147483647.4) << std::optional(2147483647) << std::optional(2147483647);
    }

    void durationSecondsForANote()
    {
        QFETCH(std::optional<double>, seconds);
        QFETCH(std::optional<int>, rounded);
        QFETCH(std::optional<int>, truncated);
        QCOMPARE(DurationSeconds::rounded(seconds), rounded);
        QCOMPARE(DurationSeconds::truncated(seconds), truncated);
    }
};

// A QCoreApplication is enough here, since no slot needs a GUI or waits on events.
QTEST_GUILESS_MAIN(RecordsTest)
#include "tst_records.moc"
