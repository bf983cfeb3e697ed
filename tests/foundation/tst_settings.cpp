// The settings file: defaults, strict decoding, sorted output, derived values, and never losing
// a file the user broke by hand.

#include "foundation/HarkwellLog.h"
#include "foundation/Settings.h"
#include "platform/paths/Paths.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace harkwell;

namespace {

// Holds only the required keys. The values are picked so the derived accessors visibly differ from
// the raw record: "~/extra" expands against the home, "MD" and "Txt" come back lower-cased, and
// refreshInterval 30.5 shows the interval is kept as a fraction, not rounded.
const QByteArray kRequiredOnly = R"({
  "vaultPath": "~/Notes", "vaultName": "Notes", "additionalPaths": ["~/extra", "/abs"],
  "refreshInterval": 30.5, "recentDays": 3, "maxFiles": 10,
  "includeExtensions": ["MD", "Txt"], "excludeDirs": [".git"]
})";

// The required-only fixture with one member replaced or added.
QByteArray requiredWith(const QString& key, const QJsonValue& value)
{
    // Re-parses the fixture on every call, so rows built from it never share or mutate one object.
    QJsonObject object = QJsonDocument::fromJson(kRequiredOnly).object();
    // Passing QJsonValue::Undefined drops the key, which is how a row builds the "missing" case as
    // distinct from an explicit null.
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    return QJsonDocument(object).toJson();
}

// Yields an empty array when the file cannot be opened, so comparing a missing file against real
// content fails instead of erroring.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class SettingsTest : public QObject {
    Q_OBJECT
private slots:
    // With no file, the built-in defaults are reported, including twenty exclude dirs ending in
    // ".swiftpm", and merely constructing Settings must not create the file.
    void withoutFileRunsOnDefaultsAndWritesNothing()
    {
        test::TempHome home;
        Settings settings(Settings::fileUrl());
        const AppSettings s = settings.settings();
        QCOMPARE(s.vaultPath, QStringLiteral("~/workspace/Ivander"));
        QCOMPARE(s.refreshInterval, 60.0);
        QCOMPARE(s.recentDays, 7);
        QCOMPARE(s.searchDays, std::optional<int>(30));
        QCOMPARE(s.timeBasis, std::optional(TimeBasis::Modification));
        QCOMPARE(s.maxFiles, 500);
        QCOMPARE(s.captureVoiceMemosEnabled, std::optional(false));
        QCOMPARE(s.captureMirelonEnabled, std::optional(false));
        QCOMPARE(s.excludeDirs.size(), 20);
        QCOMPARE(s.excludeDirs.last(), QStringLiteral(".swiftpm"));
        QVERIFY(!QFile::exists(Paths::settingsFile()));
        QCOMPARE(settings.configPath(), home.path() + QStringLiteral("/xdg/config/harkwell/settings.json"));
    }

    // The optionals are reset by hand so the expected record matches a file that omitted them,
    // rather than the filled-in values a file-less Settings reports in the test above.
    void requiredOnlyFileLeavesEveryOptionalUnset()
    {
        test::TempHome home;
        home.writeFile(Paths::settingsFile(), kRequiredOnly);
        Settings settings(Settings::fileUrl());
        AppSettings expected;
        expected.vaultPath = QStringLiteral("~/Notes");
        expected.vaultName = QStringLiteral("Notes");
        expected.additionalPaths = {QStringLiteral("~/extra"), QStringLiteral("/abs")};
        expected.refreshInterval = 30.5;
        expected.recentDays = 3;
        expected.maxFiles = 10;
        expected.includeExtensions = {QStringLiteral("MD"), QStringLiteral("Txt")};
        expected.excludeDirs = {QStringLiteral(".git")};
        expected.remotesPath.reset();
        expected.searchDays.reset();
        expected.timeBasis.reset();
        expected.captureVoiceMemosEnabled.reset();
        expected.captureMirelonEnabled.reset();
        QVERIFY(settings.settings() == expected);
        // The raw record keeps what was written, while the accessors derive: "~/extra" becomes the
        // home path plus "/extra", "/abs" is untouched, and the extensions become a lower-cased
        // set.
        QCOMPARE(settings.additionalPaths(), QStringList({home.path() + QStringLiteral("/extra"), QStringLiteral("/abs")}));
        QCOMPARE(settings.includeExtensions(), QSet<QString>({QStringLiteral("md"), QStringLiteral("txt")}));
    }

    // Each row breaks exactly one rule on an otherwise valid file. The expectation is that the
    // whole file is rejected, not just the offending member dropped.
    void fileThatDoesNotDecodeIsIgnoredWhole_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{ vaultPath: ");
        QTest::newRow("an array") << QByteArray("[]");
        QTest::newRow("maxFiles missing") << requiredWith("maxFiles", QJsonValue::Undefined);
        QTest::newRow("maxFiles null") << requiredWith("maxFiles", QJsonValue::Null);
        QTest::newRow("recentDays not whole") << requiredWith("recentDays", 2.5);
        QTest::newRow("vaultPath a number") << requiredWith("vaultPath", 3);
        QTest::newRow("bad timeBasis") << requiredWith("timeBasis", "weekly");
        // Echo cancellation modes match case-sensitively, so "On" is not accepted.
        QTest::newRow("capitalised echo mode") << requiredWith("recordingEchoCancellation", "On");
        QTest::newRow("optional boolean as a number") << requiredWith("captureMirelonEnabled", 1);
        // recordingSource must be an object with exactly one key naming its case. Two keys or none
        // are both errors, and an app case needs a name as well as a bundleID.
        QTest::newRow("two-key recordingSource") << requiredWith(
            "recordingSource", QJsonObject{{"allAudio", QJsonObject()}, {"app", QJsonObject{{"bundleID", "b"}, {"name", "n"}}}});
        QTest::newRow("empty recordingSource") << requiredWith("recordingSource", QJsonObject());
        QTest::newRow("app source without name")
            << requiredWith("recordingSource", QJsonObject{{"app", QJsonObject{{"bundleID", "b"}}}});
        // A watched folder entry without "extensions" fails the whole file. A normaliser outside
        // the known values does the same.
        QTest::newRow("watched folder without extensions") << requiredWith("watchedFoldersRaw",
            QJsonArray{
                QJsonObject{{"id", "x"}, {"path", "/x"}, {"displayName", "x"}, {"enabled", true}, {"normaliser", "none"}}});
        QTest::newRow("unknown normaliser") << requiredWith(
            "watchedFoldersRaw", QJsonArray{QJsonObject{{"id", "x"}, {"path", "/x"}, {"displayName", "x"}, {"enabled", true},
                                     {"extensions", QJsonArray()}, {"normaliser", "voicememos"}}});
    }
    // A valid file is loaded first so there is a "before" record. The file is then overwritten
    // with the row's content and reloaded, and the record must not change.
    void fileThatDoesNotDecodeIsIgnoredWhole()
    {
        QFETCH(QByteArray, content);
        test::TempHome home;
        home.writeFile(Paths::settingsFile(), kRequiredOnly);
        Settings settings(Settings::fileUrl());
        const AppSettings before = settings.settings();
        home.writeFile(Paths::settingsFile(), content);
        settings.load();
        QVERIFY(settings.settings() == before);
        // Decoding is also checked directly, so a row cannot pass merely because load() failed to
        // reread the file.
        QVERIFY2(!AppSettings::decode(content).has_value(), "decoding must fail");
        // The log is written asynchronously, so reading it before waiting could miss the line.
        HarkwellLog::waitUntilWritten();
        QFile log(Paths::logFile());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("[harkwell] settings: settings.json could not be read, keeping the current settings: "));
    }

    // A decode error is prefixed by the key and a colon. A missing key reads "missing", and a bad
    // recordingSource carries the key-count message.
    void decodeFailureNamesTheKey()
    {
        QCOMPARE(AppSettings::decode(requiredWith("maxFiles", QJsonValue::Undefined)).error().text,
            QStringLiteral("maxFiles: missing"));
        QCOMPARE(AppSettings::decode(requiredWith("recordingSource", QJsonObject())).error().text,
            QStringLiteral("recordingSource: Invalid number of keys found, expected one."));
    }

    // An unknown key does not fail decoding. An explicit null on an optional reads as unset, the
    // same as an absent key.
    void unknownKeysAreIgnoredAndNullReadsAsUnset()
    {
        QJsonObject object = QJsonDocument::fromJson(kRequiredOnly).object();
        object.insert("somethingNew", 1);
        object.insert("searchDays", QJsonValue::Null);
        auto decoded = AppSettings::decode(QJsonDocument(object).toJson());
        QVERIFY(decoded.has_value());
        QVERIFY(!decoded->searchDays.has_value());
    }

    // Saving the defaults writes only the thirteen members that have values, so the unset
    // optionals add nothing.
    void savingDefaultsWritesThirteenKeysSorted()
    {
        test::TempHome home;
        Settings settings(Settings::fileUrl());
        QVERIFY(settings.save().has_value());
        const QByteArray bytes = readAll(Paths::settingsFile());
        const QJsonObject object = QJsonDocument::fromJson(bytes).object();
        const QStringList expected{"additionalPaths", "captureMirelonEnabled", "captureVoiceMemosEnabled", "excludeDirs",
            "includeExtensions", "maxFiles", "recentDays", "refreshInterval", "remotesPath", "searchDays", "timeBasis",
            "vaultName", "vaultPath"};
        // QJsonObject::keys() is always sorted whatever the file order, so this only proves which
        // keys exist. The loop below checks the order in the bytes on disk.
        QCOMPARE(object.keys(), expected);
        // Pretty-printed, one member per line, in the same sorted order on disk.
        qsizetype previous = -1;
        for (const QString& key : expected) {
            // Finds each key at the start of an indented top-level line. Positions must strictly
            // increase, so one key out of order fails and is named in the message.
            const qsizetype at = bytes.indexOf(QByteArray("\n    \"") + key.toUtf8() + "\":");
            QVERIFY2(at > previous, qPrintable(key));
            previous = at;
        }
        // The enum is stored as a lower-case string.
        QCOMPARE(object.value("timeBasis").toString(), QStringLiteral("modification"));
    }

    // Every optional is set, so the saved object has 35 members. Edge values such as an empty
    // list, an empty string and zero minutes must come back as set, not collapse into unset.
    void everyKeyRoundTrips()
    {
        test::TempHome home;
        AppSettings s;
        s.excludeFilePatterns = QStringList{};
        s.mirelonBaseUrl = QStringLiteral("http://127.0.0.1:9/api/v1");
        s.keepVoiceMemosRunning = false;
        s.watchedFoldersRaw = QList<WatchedFolder>{WatchedFolder::generic("/tmp"), WatchedFolder::defaultVoiceMemos(true)};
        s.inboxGroupThreshold = 1;
        s.outboxGroupThreshold = 2;
        s.handoffGroupThreshold = 3;
        s.todayGroupThreshold = 4;
        s.menuDayLimit = 5;
        s.recordingSource = RecordingSource::app("us.zoom.xos", "zoom.us");
        s.recordingIncludeMicrophone = true;
        s.recordingMicrophoneUid = QStringLiteral("mic-1");
        s.recordingConsentReminder = false;
        s.recordingConsentText = QString();
        s.recordingAutoStopMinutes = 0;
        s.recordingShowWindow = false;
        s.notifyTranscriptReady = false;
        s.notifyTranscriptFailed = true;
        s.notifyVoiceMemoSent = false;
        s.recordingQuickKey = false;
        s.recordingEchoCancellation = EchoCancellationMode::Off;
        s.afterTranscriptCommand = QStringLiteral("echo \"$HARKWELL_FILE\"");
        s.timeBasis = TimeBasis::Either;
        Settings writer(Settings::fileUrl());
        writer.setSettings(s);
        QVERIFY(writer.save().has_value());
        QCOMPARE(QJsonDocument::fromJson(readAll(Paths::settingsFile())).object().size(), 35);

        // A fresh Settings reads what the writer saved, so equality proves a full round trip
        // through disk.
        Settings reader(Settings::fileUrl());
        QVERIFY(reader.settings() == s);
    }

    // The no-payload case still serialises as a one-key object whose value is an empty object,
    // matching the one-key rule decoding enforces.
    void allAudioSourceIsAnObjectWithOneEmptyObject()
    {
        AppSettings s;
        s.recordingSource = RecordingSource::allAudio();
        QCOMPARE(s.toJson().value("recordingSource").toObject(), QJsonObject({{"allAudio", QJsonObject()}}));
    }

    // A file written after construction is picked up by load(), which replaces the record.
    void loadReplacesTheRecord()
    {
        test::TempHome home;
        Settings settings(Settings::fileUrl());
        home.writeFile(Paths::settingsFile(), kRequiredOnly);
        settings.load();
        QCOMPARE(settings.settings().vaultName, QStringLiteral("Notes"));
    }

    // An unset pattern list falls back to defaults. Those defaults match "readme" without regard
    // to case and match the "_manifest" prefix.
    void isExcludedFile_data()
    {
        QTest::addColumn<std::optional<QStringList>>("patterns");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("excluded");
        const std::optional<QStringList> defaults;
        QTest::newRow("case ignored") << defaults << "readme.MD" << true;
        QTest::newRow("prefix pattern") << defaults << "_manifest-old.md" << true;
        QTest::newRow("ordinary note") << defaults << "notes.md" << false;
        // "*" matches across a leading period, so ".hidden.log" is caught by "*.log", unlike shell
        // globbing.
        QTest::newRow("star crosses no rule for a leading period")
            << std::optional(QStringList{"*.log"}) << ".hidden.log" << true;
        // An explicitly empty list excludes nothing, unlike an unset one.
        QTest::newRow("empty list excludes nothing") << std::optional(QStringList{}) << "README.md" << false;
        // Bracket classes work and matching ignores case: "draft-[0-9]*" excludes "DRAFT-2.md".
        QTest::newRow("bracket class") << std::optional(QStringList{"draft-[0-9]*"}) << "DRAFT-2.md" << true;
    }
    void isExcludedFile()
    {
        QFETCH(std::optional<QStringList>, patterns);
        QFETCH(QString, name);
        QFETCH(bool, excluded);
        test::TempHome home;
        Settings settings(Settings::fileUrl());
        // update() applies the lambda to the current record, so each row only sets the patterns it
        // needs.
        settings.update([&](AppSettings& s) { s.excludeFilePatterns = patterns; });
        QCOMPARE(settings.isExcludedFile(name), excluded);
    }

    // A command of only whitespace reads as unset. Otherwise surrounding whitespace, including
    // tabs and newlines, is trimmed.
    void afterTranscriptCommandIsTrimmed()
    {
        test::TempHome home;
        Settings settings(Settings::fileUrl());
        settings.update([](AppSettings& s) { s.afterTranscriptCommand = QStringLiteral("  \n "); });
        QVERIFY(!settings.afterTranscriptCommand().has_value());
        settings.update([](AppSettings& s) { s.afterTranscriptCommand = QStringLiteral("\t say done \n"); });
        QCOMPARE(settings.afterTranscriptCommand(), std::optional(QStringLiteral("say done")));
    }

    // Covers how the folder list is derived from watchedFoldersRaw, captureVoiceMemosEnabled and
    // whether the recordings folder exists.
    void watchedFolders_data()
    {
        QTest::addColumn<std::optional<QList<WatchedFolder>>>("raw");
        QTest::addColumn<std::optional<bool>>("voiceMemosEnabled");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("enabledIds");
        QTest::addColumn<bool>("voiceMemosFolder");  // whether its recordings folder is there
        // oneOff is the same two folders with the second disabled.
        const QList<WatchedFolder> own{WatchedFolder::generic("/tmp"), WatchedFolder::generic("/srv", "Server")};
        QList<WatchedFolder> oneOff = own;
        oneOff[1].enabled = false;
        // With nothing set, the voice-memos entry is still listed but not enabled.
        QTest::newRow("unset, voice memos unset") << std::optional<QList<WatchedFolder>>() << std::optional<bool>()
                                                  << QStringList{"voice-memos"} << QStringList{} << true;
        // An empty own list with voice memos on lists and enables the voice-memos entry when its
        // recordings folder exists.
        QTest::newRow("empty, voice memos on") << std::optional(QList<WatchedFolder>{}) << std::optional(true)
                                               << QStringList{"voice-memos"} << QStringList{"voice-memos"} << true;
        // Carried over from a Mac: kept, but nothing here polls a folder that is not there.
        QTest::newRow("voice memos on, no folder for it") << std::optional(QList<WatchedFolder>{}) << std::optional(true)
                                                          << QStringList{"voice-memos"} << QStringList{} << false;
        QList<WatchedFolder> withVoiceMemos = own;
        withVoiceMemos.append(WatchedFolder::defaultVoiceMemos(true));
        // A voice-memos entry in the user's own list is kept after the others but not enabled when
        // its folder is absent.
        QTest::newRow("own list with voice memos on, no folder for it")
            << std::optional(withVoiceMemos) << std::optional<bool>() << QStringList{own[0].id, own[1].id, "voice-memos"}
            << QStringList{own[0].id, own[1].id} << false;
        // A non-empty own list replaces the derived entry. Even with voice memos on, no
        // voice-memos entry is added, and the disabled folder is listed but not enabled.
        QTest::newRow("own list wins") << std::optional(oneOff) << std::optional(true) << QStringList{own[0].id, own[1].id}
                                       << QStringList{own[0].id} << false;
    }
    void watchedFolders()
    {
        QFETCH(std::optional<QList<WatchedFolder>>, raw);
        QFETCH(std::optional<bool>, voiceMemosEnabled);
        QFETCH(QStringList, ids);
        QFETCH(QStringList, enabledIds);
        QFETCH(bool, voiceMemosFolder);
        test::TempHome home;
        // The recordings folder is created only for rows that need it. Its presence is what
        // decides whether the voice-memos entry can be enabled.
        if (voiceMemosFolder)
            home.make(Paths::voiceMemosFolder());
        Settings settings(Settings::fileUrl());
        settings.update([&](AppSettings& s) {
            s.watchedFoldersRaw = raw;
            s.captureVoiceMemosEnabled = voiceMemosEnabled;
        });
        QStringList got;
        for (const WatchedFolder& folder : settings.watchedFolders())
            got.append(folder.id);
        QCOMPARE(got, ids);
        got.clear();
        for (const WatchedFolder& folder : settings.enabledWatchedFolders())
            got.append(folder.id);
        QCOMPARE(got, enabledIds);
    }

    // A file that fails to decode is left untouched by load(). The first save copies it to
    // settings.json.invalid before writing a decodable file and logs that exactly once.
    void undecodableFileIsKeptBeforeTheFirstOverwrite()
    {
        test::TempHome home;
        const QByteArray broken = requiredWith("timeBasis", "weekly");
        const QString path = home.writeFile(Paths::settingsFile(), broken);
        Settings settings(Settings::fileUrl());
        QCOMPARE(readAll(path), broken);  // load() leaves it alone

        QVERIFY(settings.save().has_value());
        HarkwellLog::waitUntilWritten();
        QCOMPARE(readAll(path + ".invalid"), broken);
        QVERIFY(AppSettings::decode(readAll(path)).has_value());
        QCOMPARE(readAll(Paths::logFile()).count("settings.json could not be read; kept it as settings.json.invalid"), 1);

        // The file now decodes: a further save replaces it and leaves the kept copy as it was.
        settings.update([](AppSettings& s) { s.vaultName = QStringLiteral("Other"); });
        QVERIFY(settings.save().has_value());
        // The second save finds a decodable file, so it replaces it directly and the kept copy
        // still holds the broken bytes.
        QCOMPARE(readAll(path + ".invalid"), broken);
        QCOMPARE(Settings(Settings::fileUrl()).settings().vaultName, QStringLiteral("Other"));
    }

    // Two saves in a row must leave only settings.json. Hidden files are listed too, so a leftover
    // dot-named temporary would also fail the check.
    void saveLeavesNoTemporaryFiles()
    {
        test::TempHome home;
        Settings settings(Settings::fileUrl());
        QVERIFY(settings.save().has_value());
        QVERIFY(settings.save().has_value());
        QDir folder(QFileInfo(Paths::settingsFile()).absolutePath());
        QCOMPARE(folder.entryList(QDir::Files | QDir::Hidden), QStringList{"settings.json"});
    }

    // configPath() is the same path Paths reports for this home, and the file there is the one
    // loaded.
    void theApplicationsFileIsTheHomes()
    {
        test::TempHome home;
        home.writeFile(Paths::settingsFile(), kRequiredOnly);
        Settings settings(Settings::fileUrl());
        QCOMPARE(settings.configPath(), Paths::settingsFile());
        QCOMPARE(settings.settings().vaultName, QStringLiteral("Notes"));
    }
};

// Runs the slots under a non-GUI application object.
QTEST_GUILESS_MAIN(SettingsTest)
#include "tst_settings.moc"
