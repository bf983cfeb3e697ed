// The settings window's editing copy: how each stored key becomes what its control shows, and how
// the edited form is saved back (lists from text, clamped numbers, keys left unset).

#include "foundation/Settings.h"
#include "platform/paths/Paths.h"
#include "settings/SettingsEditingCopy.h"
#include "support/TempHome.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using namespace harkwell;
using namespace harkwell::test;

namespace {

// Returns a reference to the copy's text member whose name matches the data row's field, so one
// data-driven test can write any of them; an unrecognised name stops the run through qFatal
// instead of returning a reference.
QString& textField(SettingsEditingCopy& copy, const QString& name)
{
    if (name == u"additionalPaths")
        return copy.additionalPaths;
    if (name == u"includeExtensions")
        return copy.includeExtensions;
    if (name == u"excludeDirs")
        return copy.excludeDirs;
    if (name == u"excludeFiles")
        return copy.excludeFiles;
    if (name == u"remotesPath")
        return copy.remotesPath;
    if (name == u"mirelonBaseUrl")
        return copy.mirelonBaseUrl;
    qFatal("unknown text field");
}

// Maps a row's field name to the copy's integer member; numbersAreClampedOnSave also uses each
// name as the JSON key it reads back, so the spellings must match the saved keys.
int& intField(SettingsEditingCopy& copy, const QString& name)
{
    if (name == u"inboxGroupThreshold")
        return copy.inboxGroupThreshold;
    if (name == u"outboxGroupThreshold")
        return copy.outboxGroupThreshold;
    if (name == u"handoffGroupThreshold")
        return copy.handoffGroupThreshold;
    if (name == u"todayGroupThreshold")
        return copy.todayGroupThreshold;
    if (name == u"menuDayLimit")
        return copy.menuDayLimit;
    if (name == u"recordingAutoStopMinutes")
        return copy.recordingAutoStopMinutes;
    qFatal("unknown number field");
}

// Applies the edited copy onto the stored settings and reads one key from the resulting JSON; a
// key the save leaves unset comes back as an undefined QJsonValue.
QJsonValue savedKey(const SettingsEditingCopy& copy, const AppSettings& stored, const QString& key)
{
    return copy.appliedTo(stored).toJson().value(key);
}

// Expected value for a key the save must leave out. QJsonObject::value gives Undefined for a
// missing key, which differs from Null or an empty array.
const QJsonValue kAbsent = QJsonValue(QJsonValue::Undefined);

}  // namespace

class SettingsCopyTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> m_home;
    // Created after m_home in init, so Paths::settingsFile() is resolved while the temporary home
    // is in place.
    std::unique_ptr<Settings> m_settings;

    // Builds a new copy from whatever m_settings holds at the moment of the call, so tests that
    // update the settings first see those changes.
    SettingsEditingCopy loaded() const { return SettingsEditingCopy::load(*m_settings); }

private slots:
    void init()
    {
        m_home = std::make_unique<TempHome>();
        m_settings = std::make_unique<Settings>(Paths::settingsFile());
    }
    void cleanup()
    {
        // Released in reverse order of init, so the settings object goes before the temporary
        // home.
        m_settings.reset();
        m_home.reset();
    }

    void listTextsAreSavedAsLists_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("saved");
        // Path text is split per line; each line is trimmed and blank or whitespace-only lines,
        // including a CRLF line, are dropped.
        QTest::newRow("paths: blank lines and spaces") << "additionalPaths"
                                                       << "  ~/a \n\n \t \r\n~/b\t\n"
                                                       << "additionalPaths" << QJsonValue(QJsonArray{"~/a", "~/b"});
        QTest::newRow("paths: empty text") << "additionalPaths"
                                           << ""
                                           << "additionalPaths" << QJsonValue(QJsonArray{});
        // Extension text is split on commas, trimmed, stripped of empty entries and lower-cased: "
        // MD, Txt,, pdf ," gives md, txt, pdf.
        QTest::newRow("extensions lower-cased") << "includeExtensions"
                                                << " MD, Txt,, pdf ,"
                                                << "includeExtensions" << QJsonValue(QJsonArray{"md", "txt", "pdf"});
        QTest::newRow("directories keep case") << "excludeDirs"
                                               << ".Git ,node_modules"
                                               << "excludeDirs" << QJsonValue(QJsonArray{".Git", "node_modules"});
        // The edited field is excludeFiles but the saved key is excludeFilePatterns; text equal to
        // the shown default list leaves that key unset.
        QTest::newRow("hidden files: the defaults are unset")
            << "excludeFiles"
            << "CHANGELOG.md,_manifest*, CLAUDE.md, README.md, _tasks-history.md, _inbox.yaml"
            << "excludeFilePatterns" << kAbsent;
        // The same six entries in another order count as a custom choice and are written out, so
        // the default check depends on order.
        QTest::newRow("hidden files: defaults in another order")
            << "excludeFiles"
            << "_manifest*, CHANGELOG.md, CLAUDE.md, README.md, _tasks-history.md, _inbox.yaml"
            << "excludeFilePatterns"
            << QJsonValue(QJsonArray{"_manifest*", "CHANGELOG.md", "CLAUDE.md", "README.md", "_tasks-history.md", "_inbox.yaml"});
        // Blank text saves an explicit empty list, which is not the same as leaving the key unset.
        QTest::newRow("hidden files: cleared hides nothing") << "excludeFiles"
                                                             << " "
                                                             << "excludeFilePatterns" << QJsonValue(QJsonArray{});
        QTest::newRow("remotes: empty is unset") << "remotesPath"
                                                 << ""
                                                 << "remotesPath" << kAbsent;
        // A non-empty remotes path is saved untrimmed, unlike the base URL below.
        QTest::newRow("remotes: kept as typed") << "remotesPath"
                                                << " ~/r "
                                                << "remotesPath" << QJsonValue(" ~/r ");
        // The field is mirelonBaseUrl while the saved key is mirelonBaseURL; text of only blanks
        // leaves the key unset.
        QTest::newRow("base URL: only blanks") << "mirelonBaseUrl"
                                               << " \t "
                                               << "mirelonBaseURL" << kAbsent;
        QTest::newRow("base URL: trimmed") << "mirelonBaseUrl"
                                           << " https://x.example/api/v1 "
                                           << "mirelonBaseURL" << QJsonValue("https://x.example/api/v1");
    }
    void listTextsAreSavedAsLists()
    {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(QString, key);
        QFETCH(QJsonValue, saved);
        SettingsEditingCopy copy = loaded();
        textField(copy, field) = text;
        // Reads back from the settings as stored now, which the test has not changed, so only the
        // edited field differs from a fresh load.
        QCOMPARE(savedKey(copy, m_settings->settings(), key), saved);
    }

    void numbersAreClampedOnSave_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("saved");
        // Each group threshold and the menu day limit have a minimum of 1; 0 and -3 both save as
        // 1, while 1000 is kept.
        for (const char* threshold :
            {"inboxGroupThreshold", "outboxGroupThreshold", "handoffGroupThreshold", "todayGroupThreshold", "menuDayLimit"}) {
            QTest::addRow("%s 0", threshold) << threshold << 0 << 1;
            QTest::addRow("%s -3", threshold) << threshold << -3 << 1;
            QTest::addRow("%s 1000", threshold) << threshold << 1000 << 1000;
        }
        // The auto-stop minutes have a minimum of 0; the row names treat 0 as off.
        QTest::newRow("auto-stop below 0") << "recordingAutoStopMinutes" << -5 << 0;
        QTest::newRow("auto-stop 0 is off") << "recordingAutoStopMinutes" << 0 << 0;
    }
    void numbersAreClampedOnSave()
    {
        QFETCH(QString, field);
        QFETCH(int, value);
        QFETCH(int, saved);
        SettingsEditingCopy copy = loaded();
        intField(copy, field) = value;
        // The field name doubles as the saved JSON key.
        const QString key = field;
        QCOMPARE(savedKey(copy, m_settings->settings(), key), QJsonValue(saved));
    }

    void unsetKeysLoadAsTheirShownDefaults()
    {
        // Stores unset optionals and out-of-range numbers to check what loading shows for each.
        AppSettings stored;
        stored.searchDays.reset();
        stored.timeBasis.reset();
        stored.recentDays = 45;
        stored.menuDayLimit = -2;
        stored.recordingAutoStopMinutes = -7;
        stored.remotesPath.reset();
        m_settings->setSettings(stored);
        const SettingsEditingCopy copy = loaded();
        // With searchDays unset, the copy shows recentDays instead, here 45.
        QCOMPARE(copy.searchDays, 45);
        QCOMPARE(copy.timeBasis, TimeBasis::Modification);
        QCOMPARE(copy.inboxGroupThreshold, 15);
        // Loading clamps with the same minimums as saving: -2 shows as 1 and -7 as 0.
        QCOMPARE(copy.menuDayLimit, 1);
        QCOMPARE(copy.recordingAutoStopMinutes, 0);
        QCOMPARE(copy.remotesPath, QString());
        // Unset exclude patterns are shown as the default list joined with ", ", the same text
        // that saving recognises as default.
        QCOMPARE(
            copy.excludeFiles, QStringLiteral("CHANGELOG.md, _manifest*, CLAUDE.md, README.md, _tasks-history.md, _inbox.yaml"));
        QCOMPARE(copy.additionalPaths, QStringLiteral("~/workspace"));
        QCOMPARE(copy.recordingConsentText, QString::fromUtf8(SettingsEditingCopy::kDefaultConsentText));
        QVERIFY(copy.recordingIncludeMicrophone && copy.notifyVoiceMemoSent && copy.recordingQuickKey);
        QCOMPARE(copy.recordingEchoCancellation, EchoCancellationMode::Automatic);
        // A fresh install watches the Voice Memos folder, switched off.
        QCOMPARE(copy.watchedFolders.size(), 1);
        QCOMPARE(copy.watchedFolders.first().id, QStringLiteral("voice-memos"));
        QVERIFY(!copy.watchedFolders.first().enabled);
    }

    void theFirstSaveWritesEveryDefaultExplicitly()
    {
        // Saves a copy loaded from fresh settings without any edit.
        const QJsonObject saved = loaded().appliedTo(m_settings->settings()).toJson();
        // These keys are written explicitly on the first save even though their values are the
        // defaults.
        for (const char* key : {"searchDays", "timeBasis", "watchedFoldersRaw", "notifyTranscriptReady", "notifyTranscriptFailed",
                 "notifyVoiceMemoSent", "inboxGroupThreshold", "menuDayLimit", "recordingSource", "recordingIncludeMicrophone",
                 "recordingAutoStopMinutes", "captureVoiceMemosEnabled", "captureMirelonEnabled", "keepVoiceMemosRunning"})
            QVERIFY2(saved.contains(QLatin1String(key)), key);
        // These keys stay unset when left at their defaults.
        for (const char* key : {"excludeFilePatterns", "recordingConsentText", "recordingEchoCancellation",
                 "afterTranscriptCommand", "mirelonBaseURL", "recordingMicrophoneUID"})
            QVERIFY2(!saved.contains(QLatin1String(key)), key);
    }

    void consentTextIsKeptOnlyWhenItSaysSomethingElse_data()
    {
        QTest::addColumn<QString>("stored");  // empty: none stored
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QJsonValue>("saved");
        const QString standard = QString::fromUtf8(SettingsEditingCopy::kDefaultConsentText);
        // With nothing stored, the default text left as shown is not saved.
        QTest::newRow("default left as shown") << QString() << standard << kAbsent;
        // Typed text is trimmed before it is compared with the default, so surrounding blanks
        // still count as the default.
        QTest::newRow("default typed with blanks") << QString() << "  " + standard + "\n" << kAbsent;
        // When custom text was stored, switching back to the default saves the default explicitly
        // instead of unsetting the key.
        QTest::newRow("custom replaced by the default") << "Say hello." << standard << QJsonValue(standard);
        // Text of only blanks and line breaks unsets the key even when custom text was stored.
        QTest::newRow("only blanks and breaks") << "Say hello."
                                                << " \n\t " << kAbsent;
        QTest::newRow("custom text trimmed") << QString() << " Say hi. " << QJsonValue("Say hi.");
    }
    void consentTextIsKeptOnlyWhenItSaysSomethingElse()
    {
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        QFETCH(QJsonValue, saved);
        // Only rows with stored text write it; an empty column means nothing is stored.
        if (!stored.isEmpty())
            m_settings->update([&](AppSettings& s) { s.recordingConsentText = stored; });
        SettingsEditingCopy copy = loaded();
        copy.recordingConsentText = typed;
        QCOMPARE(savedKey(copy, m_settings->settings(), QStringLiteral("recordingConsentText")), saved);
    }

    void afterTranscriptCommandNeedsTheSwitchAndText_data()
    {
        QTest::addColumn<bool>("on");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QJsonValue>("saved");
        // With the switch on, the command is saved trimmed of surrounding spaces and the trailing
        // newline.
        QTest::newRow("on") << true << "  claude -p \"/inbox\"\n" << QJsonValue("claude -p \"/inbox\"");
        // With the switch off, the command is not saved even when text is present.
        QTest::newRow("off with text") << false << "echo hi" << kAbsent;
        QTest::newRow("on, only blanks") << true << " \n " << kAbsent;
    }
    void afterTranscriptCommandNeedsTheSwitchAndText()
    {
        QFETCH(bool, on);
        QFETCH(QString, text);
        QFETCH(QJsonValue, saved);
        SettingsEditingCopy copy = loaded();
        copy.afterTranscriptOn = on;
        copy.afterTranscriptCommand = text;
        QCOMPARE(savedKey(copy, m_settings->settings(), QStringLiteral("afterTranscriptCommand")), saved);
    }

    void aStoredCommandLoadsSwitchedOnAndTrimmed()
    {
        // A stored command loads with the switch on and its surrounding blanks and newlines
        // trimmed.
        m_settings->update([](AppSettings& s) { s.afterTranscriptCommand = QStringLiteral("\n  run it  \n"); });
        const SettingsEditingCopy copy = loaded();
        QVERIFY(copy.afterTranscriptOn);
        QCOMPARE(copy.afterTranscriptCommand, QStringLiteral("run it"));
    }

    void echoCancellationAutomaticIsUnset()
    {
        SettingsEditingCopy copy = loaded();
        copy.recordingEchoCancellation = EchoCancellationMode::Off;
        // A non-automatic mode is written as a lower-case string.
        QCOMPARE(savedKey(copy, m_settings->settings(), QStringLiteral("recordingEchoCancellation")), QJsonValue("off"));
        m_settings->update([](AppSettings& s) { s.recordingEchoCancellation = EchoCancellationMode::On; });
        copy = loaded();
        QCOMPARE(copy.recordingEchoCancellation, EchoCancellationMode::On);
        copy.recordingEchoCancellation = EchoCancellationMode::Automatic;
        // Choosing Automatic unsets the key, even when On was stored before.
        QCOMPARE(savedKey(copy, m_settings->settings(), QStringLiteral("recordingEchoCancellation")), kAbsent);
    }

    void removingEveryFolderSavesAnEmptyListAndVoiceMemosOff()
    {
        // Voice Memos capture is switched on first, so the save below has to turn it off.
        m_settings->update([](AppSettings& s) { s.captureVoiceMemosEnabled = true; });
        SettingsEditingCopy copy = loaded();
        QVERIFY(copy.voiceMemosEnabled());
        copy.watchedFolders.clear();
        // Saves through setSettings, so the next load reads the result.
        m_settings->setSettings(copy.appliedTo(m_settings->settings()));
        const QJsonObject saved = m_settings->settings().toJson();
        QCOMPARE(saved.value("watchedFoldersRaw"), QJsonValue(QJsonArray{}));
        // Emptying the folder list also writes Voice Memos capture as false, not just an empty
        // list.
        QCOMPARE(saved.value("captureVoiceMemosEnabled"), QJsonValue(false));
        // The next window offers the Voice Memos folder again, switched off.
        const SettingsEditingCopy next = loaded();
        // After reload, the default Voice Memos folder is offered again even though an empty list
        // was saved.
        QCOMPARE(next.watchedFolders.size(), 1);
        QVERIFY(!next.voiceMemosEnabled());
    }

    void everyKeyIsOverwrittenFromTheCopy()
    {
        // The copy is taken before the settings change below.
        const SettingsEditingCopy copy = loaded();
        // Another part of the application changed the settings after the window was built.
        m_settings->update([](AppSettings& s) {
            s.vaultName = QStringLiteral("Changed elsewhere");
            s.maxFiles = 9;
        });
        const AppSettings saved = copy.appliedTo(m_settings->settings());
        // The copy's loaded vault name wins over the change made elsewhere.
        QCOMPARE(saved.vaultName, copy.vaultName);
        // maxFiles goes back to the value the copy loaded from fresh settings, 500, not the 9 set
        // after loading.
        QCOMPARE(saved.maxFiles, 500);
    }
};

// Runs the tests with a QCoreApplication, without a GUI application.
QTEST_GUILESS_MAIN(SettingsCopyTest)
#include "tst_settings_copy.moc"
