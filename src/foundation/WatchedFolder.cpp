/*
 * Describes a watched folder, saves it to and loads it from JSON, and decides where on disk its
 * files are looked for. generic() builds the record for a folder the user adds, and
 * defaultVoiceMemos() builds the Voice Memos record. Both of those, and actsHere() for the Voice
 * Memos id, get the folder's path from voiceMemosPath(), which asks the disk on each call.
 * toJson() and fromJson() carry the normaliser as the text that toRawValue() and
 * normaliserFromRaw() convert to and from.
 */
#include "foundation/WatchedFolder.h"

#include "foundation/JsonFields.h"
#include "platform/paths/Paths.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace harkwell {

namespace {

quint64 fnv1a64(const QByteArray& bytes)
{
    // FNV-1a order: each byte is xored in before the multiply, and the byte is widened as unsigned
    // so bytes of 0x80 and above don't sign-extend.
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

QString base36(quint64 value)
{
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString text;
    // The do-while runs at least once, so 0 gives "0" and not an empty string; 71 gives 'z' (35)
    // and then '1', so the result is "1z".
    do {
        text.prepend(QLatin1Char(kDigits[value % 36]));
        value /= 36;
    } while (value != 0);
    return text;
}

// Anything at the path counts, a dangling link included: only existence decides, not readability.
bool itemExists(const QString& path)
{
    struct stat info { };
    // lstat reports on the link itself, so a broken link still counts as existing.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

}  // namespace

QString toRawValue(WatchedFolder::Normaliser normaliser)
{
    // Every value other than VoiceMemos is written as "none".
    return normaliser == WatchedFolder::Normaliser::VoiceMemos ? QStringLiteral("voiceMemos") : QStringLiteral("none");
}

std::optional<WatchedFolder::Normaliser> normaliserFromRaw(const QString& raw)
{
    // The match is exact and case-sensitive; any other text gives nullopt, which fromJson reports
    // as an error.
    if (raw == QLatin1String("voiceMemos"))
        return WatchedFolder::Normaliser::VoiceMemos;
    if (raw == QLatin1String("none"))
        return WatchedFolder::Normaliser::None;
    return std::nullopt;
}

QSet<QString> WatchedFolder::effectiveExtensions() const
{
    // The built-in set is already lowercase; lowercasing the listed ones makes "M4A" and "m4a"
    // collapse into one entry.
    if (extensions.isEmpty())
        return audioExtensions();
    QSet<QString> set;
    for (const QString& extension : extensions)
        set.insert(extension.toLower());
    return set;
}

bool WatchedFolder::actsHere() const
{
    if (id != QLatin1String(kVoiceMemosId))
        return true;
    struct stat info { };
    // Unlike itemExists, stat follows links, so a link to a directory counts; a dangling link or a
    // plain file does not.
    return ::stat(QFile::encodeName(voiceMemosPath()).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

WatchedFolder WatchedFolder::generic(const QString& path, const std::optional<QString>& displayName)
{
    const QString expanded = Paths::expandTilde(path);
    WatchedFolder folder;
    // The id comes from the expanded path but the stored path keeps its "~", so "~/Music" and the
    // same folder spelled out in full share one id.
    folder.id = QStringLiteral("folder-") + base36(fnv1a64(expanded.toUtf8()));
    folder.path = path;
    folder.displayName = displayName ? *displayName : QFileInfo(expanded).fileName();
    folder.enabled = true;
    folder.normaliser = Normaliser::None;
    return folder;
}

WatchedFolder WatchedFolder::defaultVoiceMemos(bool enabled)
{
    // Empty extensions mean the built-in audio set; the path is resolved at the moment this is
    // called.
    return WatchedFolder{
        QString::fromLatin1(kVoiceMemosId), voiceMemosPath(), QStringLiteral("Voice Memos"), enabled, {}, Normaliser::VoiceMemos};
}

QString WatchedFolder::voiceMemosPath()
{
    const QString groupContainer = Paths::voiceMemosFolder();
    if (itemExists(groupContainer))
        return groupContainer;
    const QString legacy = Paths::voiceMemosLegacyFolder();
    // When neither folder exists the group container is still returned, and actsHere then finds no
    // directory there.
    return itemExists(legacy) ? legacy : groupContainer;
}

const QSet<QString>& WatchedFolder::audioExtensions()
{
    static const QSet<QString> extensions{QStringLiteral("m4a"), QStringLiteral("wav")};
    return extensions;
}

QJsonObject WatchedFolder::toJson() const
{
    // Extensions are written as listed, not lowercased; lowercasing happens only in
    // effectiveExtensions.
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("path"), path},
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("enabled"), enabled},
        {QStringLiteral("extensions"), QJsonArray::fromStringList(extensions)},
        {QStringLiteral("normaliser"), toRawValue(normaliser)},
    };
}

std::expected<WatchedFolder, DecodeError> WatchedFolder::fromJson(const QJsonObject& object, const QString& context)
{
    JsonFields fields(object, context);
    WatchedFolder folder;
    folder.id = fields.string(QStringLiteral("id"));
    folder.path = fields.string(QStringLiteral("path"));
    folder.displayName = fields.string(QStringLiteral("displayName"));
    folder.enabled = fields.boolean(QStringLiteral("enabled"));
    folder.extensions = fields.strings(QStringLiteral("extensions"));
    const QString normaliser = fields.string(QStringLiteral("normaliser"));
    // Field errors are checked once, after every field has been read, so only the error JsonFields
    // holds is returned.
    if (!fields.ok())
        return std::unexpected(*fields.error());
    const auto parsed = normaliserFromRaw(normaliser);
    // The normaliser's value is checked only once the fields themselves decoded, and the message
    // names its place through the same context.
    if (!parsed)
        return std::unexpected(
            DecodeError{QStringLiteral("%1: unknown value \"%2\"").arg(fields.place(QStringLiteral("normaliser")), normaliser)});
    folder.normaliser = *parsed;
    return folder;
}

}  // namespace harkwell
