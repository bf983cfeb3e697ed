/*
 * Keeps one AppSettings record behind a read-write lock, filled from the settings file when the
 * object is built and written back by save(). Readers take a whole copy through settings(), and
 * each derived value (watched folders, the exclusion test, paths, extensions) is computed from one
 * such copy, so a concurrent setSettings() or update() never shows them half a change. load()
 * replaces the record only when the file decodes. save() sets aside an existing file that does not
 * decode, writes the encoded record atomically, and emits saved() only when that write succeeds.
 */
#include "foundation/Settings.h"

#include "foundation/HarkwellLog.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fnmatch.h>
#include <vector>

namespace harkwell {

// Takes the Synced durability from the member initialiser; load() runs last, so a file that opens
// and decodes overrides the in-code defaults.
Settings::Settings(QString configPath, QObject* parent) : QObject(parent), m_configPath(std::move(configPath)) { load(); }

Settings::Settings(QString configPath, AtomicFile::Durability durability)
    : QObject(nullptr), m_configPath(std::move(configPath)), m_durability(durability)
{
    load();
}

QString Settings::fileUrl() { return Paths::settingsFile(); }

const QStringList& Settings::defaultExcludeFilePatterns()
{
    static const QStringList patterns{QStringLiteral("CHANGELOG.md"), QStringLiteral("_manifest*"), QStringLiteral("CLAUDE.md"),
        QStringLiteral("README.md"), QStringLiteral("_tasks-history.md"), QStringLiteral("_inbox.yaml")};
    return patterns;
}

AppSettings Settings::settings() const
{
    QReadLocker locker(&m_lock);
    return m_settings;
}

void Settings::setSettings(const AppSettings& settings)
{
    QWriteLocker locker(&m_lock);
    m_settings = settings;
}

void Settings::update(const std::function<void(AppSettings&)>& change)
{
    QWriteLocker locker(&m_lock);
    change(m_settings);
}

QString Settings::configPath() const
{
    QReadLocker locker(&m_lock);
    return m_configPath;
}

void Settings::load()
{
    // configPath() takes the read lock only to copy the path, so the file is read with no lock
    // held. A missing or unopenable file leaves the record as it is and logs nothing.
    QFile file(configPath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    auto decoded = AppSettings::decode(file.readAll());
    if (!decoded) {
        // The values in use stay; the log tells a hand edit why it did not take.
        HarkwellLog::log(QStringLiteral("[harkwell] settings: %1 could not be read, keeping the current settings: %2")
                             .arg(QFileInfo(configPath()).fileName(), decoded.error().text));
        return;
    }
    setSettings(*decoded);
}

std::expected<void, FileError> Settings::save()
{
    // The record is encoded from a copy, so no lock is held during file work. A change made after
    // this copy is not in this write.
    const QByteArray bytes = settings().encode();
    const QString path = configPath();
    QDir().mkpath(QFileInfo(path).absolutePath());

    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly)) {
        const bool decodes = AppSettings::decode(existing.readAll()).has_value();
        existing.close();
        // Only a file that exists, opens and fails to decode is set aside; a missing file goes
        // straight to the write. When keepAside gives nothing, nothing is logged and the write
        // still goes ahead.
        if (!decodes) {
            if (const std::optional<QString> kept = AtomicFile::keepAside(path))
                HarkwellLog::log(QStringLiteral("[harkwell] settings: %1 could not be read; kept it as %2")
                                     .arg(QFileInfo(path).fileName(), QFileInfo(*kept).fileName()));
        }
    }
    std::expected<void, FileError> written = AtomicFile::write(path, bytes, m_durability);
    if (written)
        emit saved();
    return written;
}

QList<WatchedFolder> Settings::watchedFolders() const
{
    const AppSettings current = settings();
    // An unset list and an empty list both fall back to the one default voice memos folder,
    // enabled as captureVoiceMemosEnabled says (false when unset), so the result is never empty.
    if (current.watchedFoldersRaw && !current.watchedFoldersRaw->isEmpty())
        return *current.watchedFoldersRaw;
    return {WatchedFolder::defaultVoiceMemos(current.captureVoiceMemosEnabled.value_or(false))};
}

QList<WatchedFolder> Settings::enabledWatchedFolders() const
{
    QList<WatchedFolder> enabled;
    for (const WatchedFolder& folder : watchedFolders())
        if (folder.enabled && folder.actsHere())
            enabled.append(folder);
    return enabled;
}

// Builds the whole test for a single name; a caller checking many names should keep
// excludedFileTest()'s result instead.
bool Settings::isExcludedFile(const QString& name) const { return excludedFileTest()(name); }

std::function<bool(const QString&)> Settings::excludedFileTest() const
{
    std::vector<QByteArray> encoded;
    // An unset list means the defaults, while a set but empty list excludes nothing. The UTF-8
    // patterns are moved into the returned function, which owns them.
    for (const QString& pattern : settings().excludeFilePatterns.value_or(defaultExcludeFilePatterns()))
        encoded.push_back(pattern.toUtf8());
    return [encoded = std::move(encoded)](const QString& name) {
        const QByteArray bytes = name.toUtf8();
        for (const QByteArray& pattern : encoded)
            if (::fnmatch(pattern.constData(), bytes.constData(), FNM_CASEFOLD) == 0)
                return true;
        return false;
    };
}

std::optional<QString> Settings::afterTranscriptCommand() const
{
    const auto command = settings().afterTranscriptCommand;
    if (!command)
        return std::nullopt;
    // A command of only whitespace counts as none.
    const QString trimmed = command->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

QStringList Settings::additionalPaths() const
{
    QStringList paths;
    for (const QString& path : settings().additionalPaths)
        paths.append(Paths::expandTilde(path));
    return paths;
}

QSet<QString> Settings::includeExtensions() const
{
    QSet<QString> extensions;
    // Lower-casing merges "M4A" and "m4a" into one entry, so callers must compare lower-cased
    // extensions.
    for (const QString& extension : settings().includeExtensions)
        extensions.insert(extension.toLower());
    return extensions;
}

}  // namespace harkwell
