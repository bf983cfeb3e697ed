/*
 * Lists the Voice Memos folder and keeps its visible audio files whose names start with a day
 * stamp no earlier than the local day of `since`. With no `since`, it keeps every visible audio
 * file. The names come back sorted. queueExisting then has the store forget those names, so the
 * next poll of that folder takes them as new captures. A listing failure returns Failure before
 * the store is touched.
 */
#include "capture/CaptureImport.h"

#include "capture/CaptureAccess.h"
#include "foundation/HarkwellLog.h"

#include <QRegularExpression>

#include <algorithm>

namespace harkwell {

namespace {

// A leading day stamp: the first eight characters (or the whole shorter name) as a whole number.
bool startsWithNumber(const QString& head)
{
    // Only digits with an optional sign. An empty head is rejected before the match.
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+$"));
    return !head.isEmpty() && number.match(head).hasMatch();
}

QString extension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Lower-cased before the set lookup. A name with no dot yields an empty extension.
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

}  // namespace

std::expected<CaptureImport::Recordings, CaptureImport::Failure> CaptureImport::voiceMemosRecordings(
    const std::optional<QDateTime>& since, FileSystem& files)
{
    const QString folderPath = CaptureAccess::voiceMemosUrl();
    const auto listing = files.listFolder(folderPath);
    if (!listing)
        return std::unexpected(Failure{folderPath, listing.error().text});

    // The default audio set, whatever the Voice Memos watched folder itself lists.
    const QSet<QString>& audio = CaptureAccess::audioExtensions();
    // Formatted in local time to match the names' own stamps. It is left empty without `since`,
    // where it is never compared.
    const QString cutOff = since ? since->toLocalTime().toString(QStringLiteral("yyyyMMdd")) : QString();
    QStringList names;
    for (const FolderEntry& entry : *listing) {
        if (entry.name.startsWith(QLatin1Char('.')) || !audio.contains(extension(entry.name)))
            continue;
        if (since) {
            const QString head = entry.name.left(8);
            // A plain string comparison orders days correctly here because both sides are eight
            // digits.
            if (!startsWithNumber(head) || head < cutOff)
                continue;
        }
        names.append(entry.name);
    }
    // Sorted ascending, as Recordings promises, whatever order the listing came in.
    std::sort(names.begin(), names.end());

    WatchedFolder folder;
    folder.id = QString::fromLatin1(WatchedFolder::kVoiceMemosId);
    folder.path = folderPath;
    folder.displayName = QStringLiteral("Voice Memos");
    folder.enabled = true;
    folder.normaliser = WatchedFolder::Normaliser::VoiceMemos;
    return Recordings{folder, names};
}

std::expected<CaptureImport::Result, CaptureImport::Failure> CaptureImport::queueExisting(
    const std::optional<QDateTime>& since, CaptureStateStore& store, FileSystem& files)
{
    const auto recordings = voiceMemosRecordings(since, files);
    if (!recordings)
        return std::unexpected(recordings.error());
    const QString folderPath = CaptureAccess::voiceMemosUrl();
    // With nothing matched the store is left alone: no forget, no write, no index marker.
    if (recordings->names.isEmpty())
        return Result{folderPath, 0, 0};

    // Counts only names that had a ledger entry. forget also drops them from the folder's
    // unchecked list and rewrites the index marker.
    const int removed = store.forget(recordings->names, recordings->folder.id);
    HarkwellLog::log(QStringLiteral("[harkwell] capture import: %1 recordings from %2 queued (%3 were marked seen)")
                         .arg(QString::number(recordings->names.size()), folderPath, QString::number(removed)));
    return Result{folderPath, int(recordings->names.size()), removed};
}

}  // namespace harkwell
