/*
 * Converts between the stored settings record and the window's editing copy. load() fills every
 * field and shows the default for each absent optional key. appliedTo() writes the fields back,
 * storing values equal to their default as absent where the record allows it. withEdits() merges a
 * fresh load with only the fields the user changed, so that concurrent changes elsewhere survive a
 * save. The split and join helpers are shared by load and appliedTo, so list settings make a round
 * trip through their text form.
 */
#include "settings/SettingsEditingCopy.h"

#include "foundation/Settings.h"

#include <QRegularExpression>

#include <algorithm>

namespace harkwell {

namespace {

// Only space and tab count as blanks; line breaks and other whitespace stay part of the value.
bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

// A stored value below 1 is raised to 1 (stored 0 gives 1), and an absent one gives the default of
// 15.
int atLeastOne(std::optional<int> stored) { return stored ? std::max(*stored, 1) : SettingsEditingCopy::kDefaultGroupThreshold; }

}  // namespace

// Both loops stop at the same index, so all-blank text yields an empty string. For example, " \tab
// " gives "ab".
QString SettingsEditingCopy::trimBlanks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QString SettingsEditingCopy::joinLines(const QStringList& items) { return items.join(u'\n'); }

QStringList SettingsEditingCopy::splitLines(const QString& text)
{
    // CRLF is listed before the lone CR and LF, so "a\r\nb" makes two lines rather than leaving an
    // empty one between them. U+2028 and U+2029 break lines too.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n|\u2028|\u2029"));
    QStringList lines;
    // Blank lines are dropped, so "a\n\n b" gives ["a", "b"].
    for (const QString& line : text.split(lineBreak)) {
        const QString trimmed = trimBlanks(line);
        if (!trimmed.isEmpty())
            lines.append(trimmed);
    }
    return lines;
}

QString SettingsEditingCopy::joinCommas(const QStringList& items) { return items.join(QStringLiteral(", ")); }

QStringList SettingsEditingCopy::splitCommas(const QString& text)
{
    QStringList items;
    // Empty items are dropped, so "a, ,b," gives ["a", "b"].
    for (const QString& item : text.split(u',')) {
        const QString trimmed = trimBlanks(item);
        if (!trimmed.isEmpty())
            items.append(trimmed);
    }
    return items;
}

SettingsEditingCopy SettingsEditingCopy::load(const Settings& settings)
{
    const AppSettings s = settings.settings();
    SettingsEditingCopy copy;
    copy.vaultPath = s.vaultPath;
    copy.vaultName = s.vaultName;
    copy.additionalPaths = joinLines(s.additionalPaths);
    copy.remotesPath = s.remotesPath.value_or(QString());
    copy.refreshInterval = s.refreshInterval;
    copy.recentDays = s.recentDays;
    // An absent search span shows at least 30 days, or the recent span when that is longer. For
    // example, recentDays 45 gives 45.
    copy.searchDays = s.searchDays.value_or(std::max(s.recentDays, 30));
    copy.timeBasis = s.timeBasis.value_or(TimeBasis::Modification);
    copy.maxFiles = s.maxFiles;
    copy.includeExtensions = joinCommas(s.includeExtensions);
    copy.excludeDirs = joinCommas(s.excludeDirs);
    // Absent exclusion patterns show the default list, which appliedTo turns back into absent when
    // left unchanged.
    copy.excludeFiles = joinCommas(s.excludeFilePatterns.value_or(Settings::defaultExcludeFilePatterns()));
    copy.inboxGroupThreshold = atLeastOne(s.inboxGroupThreshold);
    copy.outboxGroupThreshold = atLeastOne(s.outboxGroupThreshold);
    copy.handoffGroupThreshold = atLeastOne(s.handoffGroupThreshold);
    copy.keepVoiceMemosRunning = s.keepVoiceMemosRunning.value_or(false);
    copy.todayGroupThreshold = atLeastOne(s.todayGroupThreshold);
    copy.menuDayLimit = s.menuDayLimit ? std::max(*s.menuDayLimit, 1) : kDefaultMenuDayLimit;
    copy.watchedFolders = settings.watchedFolders();
    copy.captureMirelon = s.captureMirelonEnabled.value_or(false);
    const std::optional<QString> command = settings.afterTranscriptCommand();
    // The switch is derived from whether a command is stored at all.
    copy.afterTranscriptOn = command.has_value();
    copy.afterTranscriptCommand = command.value_or(QString());
    copy.mirelonBaseUrl = s.mirelonBaseUrl.value_or(QString());
    copy.recordingSource = s.recordingSource.value_or(RecordingSource::allAudio());
    copy.recordingIncludeMicrophone = s.recordingIncludeMicrophone.value_or(true);
    copy.recordingMicrophoneUid = s.recordingMicrophoneUid;
    copy.recordingConsentReminder = s.recordingConsentReminder.value_or(true);
    copy.recordingConsentText = s.recordingConsentText.value_or(QString::fromUtf8(kDefaultConsentText));
    // A negative stored auto-stop is shown as 0.
    copy.recordingAutoStopMinutes = std::max(s.recordingAutoStopMinutes.value_or(0), 0);
    copy.recordingShowWindow = s.recordingShowWindow.value_or(true);
    copy.recordingQuickKey = s.recordingQuickKey.value_or(true);
    copy.notifyTranscriptReady = s.notifyTranscriptReady.value_or(true);
    copy.notifyTranscriptFailed = s.notifyTranscriptFailed.value_or(true);
    copy.notifyVoiceMemoSent = s.notifyVoiceMemoSent.value_or(true);
    copy.recordingEchoCancellation = s.recordingEchoCancellation.value_or(EchoCancellationMode::Automatic);
    return copy;
}

AppSettings SettingsEditingCopy::appliedTo(AppSettings s) const
{
    s.vaultPath = vaultPath;
    s.vaultName = vaultName;
    s.additionalPaths = splitLines(additionalPaths);
    // An empty remotes path is stored as absent.
    s.remotesPath = remotesPath.isEmpty() ? std::nullopt : std::optional<QString>(remotesPath);
    s.refreshInterval = refreshInterval;
    s.recentDays = recentDays;
    s.searchDays = searchDays;
    s.timeBasis = timeBasis;
    s.maxFiles = maxFiles;
    QStringList extensions = splitCommas(includeExtensions);
    // Extensions are stored lowercased, so "MD, Txt" is saved as ["md", "txt"].
    for (QString& extension : extensions)
        extension = extension.toLower();
    s.includeExtensions = extensions;
    s.excludeDirs = splitCommas(excludeDirs);
    const QStringList patterns = splitCommas(excludeFiles);
    s.excludeFilePatterns
        = patterns == Settings::defaultExcludeFilePatterns() ? std::nullopt : std::optional<QStringList>(patterns);
    // The voice-memos capture flag is derived from the folder list rather than kept as a field.
    s.captureVoiceMemosEnabled = voiceMemosEnabled();
    s.captureMirelonEnabled = captureMirelon;
    // A blank address is stored as absent, which ServiceAddress resolves to the default.
    const QString baseUrl = trimBlanks(mirelonBaseUrl);
    s.mirelonBaseUrl = baseUrl.isEmpty() ? std::nullopt : std::optional<QString>(baseUrl);
    s.keepVoiceMemosRunning = keepVoiceMemosRunning;
    s.watchedFoldersRaw = watchedFolders;
    s.inboxGroupThreshold = std::max(inboxGroupThreshold, 1);
    s.outboxGroupThreshold = std::max(outboxGroupThreshold, 1);
    s.handoffGroupThreshold = std::max(handoffGroupThreshold, 1);
    s.todayGroupThreshold = std::max(todayGroupThreshold, 1);
    s.menuDayLimit = std::max(menuDayLimit, 1);
    s.recordingSource = recordingSource;
    s.recordingIncludeMicrophone = recordingIncludeMicrophone;
    s.recordingMicrophoneUid = recordingMicrophoneUid;
    s.recordingConsentReminder = recordingConsentReminder;
    // Unlike trimBlanks, this trims every kind of whitespace. If the record had no text and the
    // default is kept, the key stays absent. If the record held a custom text and the user typed
    // the default back, the default is stored explicitly.
    const QString consent = recordingConsentText.trimmed();
    const bool isUnsetDefault = !s.recordingConsentText && consent == QString::fromUtf8(kDefaultConsentText);
    s.recordingConsentText = consent.isEmpty() || isUnsetDefault ? std::nullopt : std::optional<QString>(consent);
    s.recordingAutoStopMinutes = std::max(recordingAutoStopMinutes, 0);
    s.recordingShowWindow = recordingShowWindow;
    s.notifyTranscriptReady = notifyTranscriptReady;
    s.notifyTranscriptFailed = notifyTranscriptFailed;
    s.notifyVoiceMemoSent = notifyVoiceMemoSent;
    s.recordingQuickKey = recordingQuickKey;
    // Automatic, the default, is stored as absent.
    s.recordingEchoCancellation = recordingEchoCancellation == EchoCancellationMode::Automatic
                                      ? std::nullopt
                                      : std::optional<EchoCancellationMode>(recordingEchoCancellation);
    const QString trimmedCommand = afterTranscriptCommand.trimmed();
    // An enabled command that is blank stores nothing, so the next load shows the switch off.
    s.afterTranscriptCommand
        = afterTranscriptOn && !trimmedCommand.isEmpty() ? std::optional<QString>(trimmedCommand) : std::nullopt;
    return s;
}

namespace {

// The fold expression visits each member pointer. It copies the edited value into current only
// when it differs from loaded. For example, with loaded "A", edited "A" and current "B", the field
// stays "B".
template <typename... Fields>
void takeEdits(SettingsEditingCopy& current, const SettingsEditingCopy& edited, const SettingsEditingCopy& loaded,
    Fields SettingsEditingCopy::*... fields)
{
    ((edited.*fields != loaded.*fields ? void(current.*fields = edited.*fields) : void()), ...);
}

}  // namespace

SettingsEditingCopy SettingsEditingCopy::withEdits(
    SettingsEditingCopy current, const SettingsEditingCopy& edited, const SettingsEditingCopy& loaded)
{
    using C = SettingsEditingCopy;
    // A field missing from this list is never taken from the edited copy, so a user's change to it
    // would be lost on save.
    takeEdits(current, edited, loaded, &C::vaultPath, &C::vaultName, &C::additionalPaths, &C::remotesPath, &C::refreshInterval,
        &C::recentDays, &C::searchDays, &C::timeBasis, &C::maxFiles, &C::includeExtensions, &C::excludeDirs, &C::excludeFiles,
        &C::inboxGroupThreshold, &C::outboxGroupThreshold, &C::handoffGroupThreshold, &C::keepVoiceMemosRunning,
        &C::todayGroupThreshold, &C::menuDayLimit, &C::watchedFolders, &C::captureMirelon, &C::afterTranscriptOn,
        &C::afterTranscriptCommand, &C::mirelonBaseUrl, &C::recordingSource, &C::recordingIncludeMicrophone,
        &C::recordingMicrophoneUid, &C::recordingConsentReminder, &C::recordingConsentText, &C::recordingAutoStopMinutes,
        &C::recordingShowWindow, &C::recordingQuickKey, &C::notifyTranscriptReady, &C::notifyTranscriptFailed,
        &C::notifyVoiceMemoSent, &C::recordingEchoCancellation);
    return current;
}

bool SettingsEditingCopy::voiceMemosEnabled() const
{
    // Only the first folder with the Voice Memos id counts. With no such folder the result is
    // false.
    const auto folder = std::find_if(watchedFolders.begin(), watchedFolders.end(),
        [](const WatchedFolder& f) { return f.id == QLatin1String(WatchedFolder::kVoiceMemosId); });
    return folder != watchedFolders.end() && folder->enabled;
}

bool SettingsEditingCopy::hasVoiceMemosFolder() const
{
    // The folder counts whether it is enabled or not.
    return std::any_of(watchedFolders.begin(), watchedFolders.end(),
        [](const WatchedFolder& f) { return f.id == QLatin1String(WatchedFolder::kVoiceMemosId); });
}

}  // namespace harkwell
