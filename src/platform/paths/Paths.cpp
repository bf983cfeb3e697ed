/*
 * Builds every location the application reads or writes from $HOME and the XDG base-directory
 * variables, reading the environment afresh on each call, so nothing is cached and a changed
 * variable moves every later result. Each base folder comes from baseFolder() or home(), and the
 * named files and folders are composed on top of it through ours(), underHome() and library().
 * libraryLayout() pairs the old ~/Library locations with these new ones for LayoutMove::run().
 * temporaryFolder() is the only function that touches the disk, creating its folder and setting
 * its mode.
 */
#include "platform/paths/Paths.h"

#include "platform/identity/Identity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <sys/stat.h>

namespace harkwell {

namespace {

const QString kFolderName = QStringLiteral("harkwell");
const QString kPredecessorFolderName = QStringLiteral("Corvale");

QString underHome(const QString& relative) { return Paths::home() + QLatin1Char('/') + relative; }

// The convention: a variable that is unset, empty or relative is ignored, and the fallback under
// the home is used instead.
QString baseFolder(const char* variable, const QString& fallbackUnderHome)
{
    // For example, XDG_CONFIG_HOME="/tmp/cfg/" gives "/tmp/cfg", while "cfg" or an unset variable
    // gives HOME + "/.config".
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return underHome(fallbackUnderHome);
}

QString ours(const QString& base) { return base + QLatin1Char('/') + kFolderName; }
QString library(const QString& relative) { return underHome(QStringLiteral("Library/") + relative); }

}  // namespace

QString Paths::home()
{
    // An unset or empty HOME falls back to Qt's own home lookup; otherwise trailing slashes go, so
    // "/home/a/" becomes "/home/a" and the composed paths never hold a doubled slash.
    const QString fromEnvironment = qEnvironmentVariable("HOME");
    return fromEnvironment.isEmpty() ? QDir::homePath() : QDir::cleanPath(fromEnvironment);
}

QString Paths::configHome() { return baseFolder("XDG_CONFIG_HOME", QStringLiteral(".config")); }
QString Paths::dataHome() { return baseFolder("XDG_DATA_HOME", QStringLiteral(".local/share")); }
QString Paths::stateHome() { return baseFolder("XDG_STATE_HOME", QStringLiteral(".local/state")); }
QString Paths::cacheHome() { return baseFolder("XDG_CACHE_HOME", QStringLiteral(".cache")); }
QString Paths::runtimeHome()
{
    const QString value = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Unlike the other bases, this one must also exist as a folder; an empty result tells
    // instanceLockFile() and temporaryFolder() to fall back to the data and cache folders.
    if (value.isEmpty() || !QDir::isAbsolutePath(value) || !QFileInfo(value).isDir())
        return {};
    return QDir::cleanPath(value);
}

QString Paths::configFolder() { return ours(configHome()); }
QString Paths::settingsFile() { return configFolder() + QStringLiteral("/settings.json"); }
QString Paths::secretsFile() { return configFolder() + QStringLiteral("/secrets.json"); }

QString Paths::applicationSupport() { return ours(dataHome()); }
QString Paths::stateFile() { return applicationSupport() + QStringLiteral("/state.json"); }
QString Paths::vaultMountsFile() { return applicationSupport() + QStringLiteral("/vault-mounts.json"); }
QString Paths::afterTranscriptDueFolder() { return applicationSupport() + QStringLiteral("/after-transcript-due"); }
QString Paths::recordingsFolder() { return applicationSupport() + QStringLiteral("/Recordings"); }
QString Paths::recordingFolder(const QString& recordingId) { return recordingsFolder() + QLatin1Char('/') + recordingId; }

QString Paths::instanceLockFile()
{
    const QString runtime = runtimeHome();
    return (runtime.isEmpty() ? applicationSupport() : ours(runtime)) + QStringLiteral("/harkwell.lock");
}

QStringList Paths::instanceLockFiles()
{
    // The machine's unique id names the per-machine lock, read as Latin-1; where the platform
    // gives none, the host name stands in.
    const QByteArray machine = QSysInfo::machineUniqueId();
    const QString here = applicationSupport()
                         + QStringLiteral("/harkwell-%1.lock")
                               .arg(machine.isEmpty() ? QSysInfo::machineHostName() : QString::fromLatin1(machine));
    const QString usual = instanceLockFile();
    return usual == here ? QStringList{usual} : QStringList{usual, here};
}

QString Paths::logsFolder() { return ours(stateHome()); }
QString Paths::logFile() { return logsFolder() + QStringLiteral("/harkwell.log"); }
QString Paths::rotatedLogFile() { return logsFolder() + QStringLiteral("/harkwell.1.log"); }

QString Paths::cachesFolder() { return ours(cacheHome()); }
QString Paths::scanCacheFile() { return cachesFolder() + QStringLiteral("/scan-cache.json"); }

QString Paths::preferencesFolder() { return configFolder(); }
QString Paths::defaultsFile(const QString& domain)
{
    return preferencesFolder() + QLatin1Char('/') + domain + QStringLiteral(".json");
}

QString Paths::predecessorSupport() { return dataHome() + QLatin1Char('/') + kPredecessorFolderName; }
QString Paths::predecessorLogs() { return stateHome() + QLatin1Char('/') + kPredecessorFolderName; }

QString Paths::voiceMemosFolder()
{
    return underHome(QStringLiteral("Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings"));
}
QString Paths::voiceMemosLegacyFolder()
{
    return underHome(QStringLiteral("Library/Application Support/com.apple.voicememos/Recordings"));
}
QString Paths::legacyWatcherStateFile() { return underHome(QStringLiteral(".voice_memo_watcher_state.json")); }

QStringList Paths::obsidianRegistryFiles()
{
    return {underHome(QStringLiteral("Library/Application Support/obsidian/obsidian.json")),
        configHome() + QStringLiteral("/obsidian/obsidian.json"),
        underHome(QStringLiteral(".var/app/md.obsidian.Obsidian/config/obsidian/obsidian.json"))};
}

QString Paths::autostartFolder() { return configHome() + QStringLiteral("/autostart"); }
QString Paths::autostartFile()
{
    return autostartFolder() + QLatin1Char('/') + QLatin1String(identity::kBundleIdentifier) + QStringLiteral(".desktop");
}

QString Paths::trashFolder() { return dataHome() + QStringLiteral("/Trash"); }

QString Paths::temporaryFolder()
{
    const QString runtime = runtimeHome();
    QString folder = !runtime.isEmpty() ? ours(runtime) : cachesFolder() + QStringLiteral("/tmp");
    // The chmod runs on every call, so a folder that already existed is set back to 0700 as well.
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    return folder;
}

QList<Paths::Relocation> Paths::libraryLayout()
{
    // The two files under the old support folder come before the folder itself, so LayoutMove's
    // `elsewhere` set keeps them out of the folder's move and sends them to the config folder
    // instead.
    const QString support = library(QStringLiteral("Application Support/harkwell"));
    // The trailing slash lets a domain and ".json" be appended directly, e.g.
    // Preferences/<domain>.json.
    const QString preferences = library(QStringLiteral("Preferences/"));
    const QString json = QStringLiteral(".json");
    const QString domain = QLatin1String(identity::kBundleIdentifier);
    const QString predecessorDomain = QLatin1String(identity::kPredecessorBundleIdentifier);
    return {
        {support + QStringLiteral("/settings.json"), settingsFile()},
        {support + QStringLiteral("/secrets.json"), secretsFile()},
        {support, applicationSupport()},
        {library(QStringLiteral("Logs/harkwell")), logsFolder()},
        {library(QStringLiteral("Caches/harkwell")), cachesFolder()},
        {preferences + domain + json, defaultsFile(domain)},
        {preferences + predecessorDomain + json, defaultsFile(predecessorDomain)},
        {library(QStringLiteral("Application Support/") + kPredecessorFolderName), predecessorSupport()},
        {library(QStringLiteral("Logs/") + kPredecessorFolderName), predecessorLogs()},
    };
}

QString Paths::expandTilde(const QString& path)
{
    // Only "~" and "~/..." are expanded; "~user/x" or "a/~/b" come back unchanged, and "~/a"
    // becomes home() + "/a".
    if (path == QLatin1String("~"))
        return home();
    if (path.startsWith(QLatin1String("~/")))
        return home() + path.mid(1);
    return path;
}

QString Paths::withTilde(const QString& path)
{
    const QString root = home();
    if (path == root)
        return QStringLiteral("~");
    // A root of "/" or empty is skipped, since every absolute path would start with it. The added
    // '/' keeps a sibling from matching: with home "/home/a", "/home/ab" stays as it is rather
    // than becoming "~b", while "/home/a/x" becomes "~/x".
    if (!root.isEmpty() && root != QLatin1String("/") && path.startsWith(root + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(root.size());
    return path;
}

}  // namespace harkwell
