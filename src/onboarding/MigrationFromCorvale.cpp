/*
 * Moves what the predecessor left behind into this application's places, retrying at every launch
 * whatever it cannot move yet. runAtLaunch does everything but the Keychain on the calling thread,
 * then hands the Keychain step to the keychain's own thread. run checks somethingToMigrate first,
 * then asks running predecessor instances to quit and waits for them. It then moves the settings
 * file, optionally the Keychain items, and renames defaults keys, and deletes the old scan cache.
 * The support and log folders move only once no predecessor process is left. The closing line asks
 * somethingToMigrate again, so it reports "done" only when nothing is left.
 */
#include "onboarding/MigrationFromCorvale.h"

#include "foundation/HarkwellLog.h"
#include "foundation/Settings.h"
#include "onboarding/MigrationFolders.h"
#include "platform/clock/Clock.h"
#include "platform/defaults/Defaults.h"
#include "platform/files/AtomicFile.h"
#include "platform/identity/Identity.h"
#include "platform/paths/Paths.h"
#include "platform/runningapps/RunningApplications.h"
#include "platform/secrets/SecretStore.h"
#include "service/Keychain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace harkwell {

namespace {

// Never destroyed: the Keychain items' move may still log from a keyring thread while the process exits.
constexpr QLatin1String kPrefix("[harkwell] migration from Corvale: ");
// Keys with this prefix keep their suffix under the new prefix, e.g. "corvale.envNotified.abc"
// becomes "harkwell.envNotified.abc".
const QString kEnvNotifiedOld = QStringLiteral("corvale.envNotified.");
const QString kEnvNotifiedNew = QStringLiteral("harkwell.envNotified.");

QString underHome(const QString& relative) { return Paths::home() + QLatin1Char('/') + relative; }

QString predecessorIdentifier() { return QString::fromLatin1(identity::kPredecessorBundleIdentifier); }
QString predecessorKeychainService() { return QString::fromLatin1(identity::kPredecessorKeychainService); }

Defaults predecessorDefaults() { return Defaults(predecessorIdentifier()); }

// Old key → new key in Harkwell's standard defaults.
const QMap<QString, QString>& defaultsKeys()
{
    // Built once on first use; each key also makes somethingToMigrate start a run while the old
    // suite still holds it.
    static const QMap<QString, QString> keys{
        {QStringLiteral("corvale.captureRetry.watermark"), QStringLiteral("harkwell.captureRetry.watermark")},
        {QStringLiteral("NSWindow Frame CorvaleRecorder"), QStringLiteral("NSWindow Frame HarkwellRecorder")},
    };
    return keys;
}

// Removed from the old suite and never carried over; somethingToMigrate does not look for them, so
// a suite holding only these starts no run.
const QStringList& droppedDefaultsKeys()
{
    static const QStringList keys{QStringLiteral("corvale.loginItem.decided")};
    return keys;
}

bool somethingAt(const QString& path)
{
    // A dangling symbolic link is still something left over.
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

// A folder at the settings or cache path is not taken for the file, so it is neither read nor
// counted as work.
bool fileAt(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isDir();
}

}  // namespace

QString MigrationFromCorvale::oldSettings() { return underHome(QStringLiteral(".corvale.json")); }
QString MigrationFromCorvale::oldScanCache() { return underHome(QStringLiteral(".corvale-cache.json")); }
QString MigrationFromCorvale::oldSupport() { return Paths::predecessorSupport(); }
QString MigrationFromCorvale::newSupport() { return Paths::applicationSupport(); }
QString MigrationFromCorvale::oldLogs() { return Paths::predecessorLogs(); }
QString MigrationFromCorvale::newLogs() { return Paths::logsFolder(); }

const QStringList& MigrationFromCorvale::oldKeychainAccounts()
{
    // Process-wide: never destroyed, as it is read on a keyring thread, which may still run while the
    // process exits.
    static const QStringList* const accounts = new QStringList{
        QStringLiteral("mirelon_device_token"), QStringLiteral("mirelon_username"), QStringLiteral("mirelon_password")};
    return *accounts;
}

void MigrationFromCorvale::log(const QString& message) { HarkwellLog::log(QString(kPrefix) + message); }

// The reference to `keychain` is kept by the thread's lambda, so the caller's Keychain must
// outlive the returned future.
QFuture<void> MigrationFromCorvale::runAtLaunch(
    Settings& settings, RunningApplications& applications, Clock& clock, Keychain& keychain)
{
    run(settings, applications, clock, keychain, false);
    return keychain.runOffThread([&keychain] { migrateKeychainItems(keychain); });
}

// Stays silent when the store answers that no old item is there; on a read error it still logs a
// first and a last line, so the attempt shows.
void MigrationFromCorvale::migrateKeychainItems(Keychain& keychain)
{
    const auto left = keychainItemsLeft(keychain);
    if (left && !*left)
        return;
    log(QStringLiteral("starting"));
    if (left)
        migrateKeychain(keychain);
    else
        log(QStringLiteral("could not read the Keychain items (%1); they are kept").arg(left.error().text));
    // After a read error the first answer is reused, so a keyring that did not answer is not asked
    // again, and the last line says "partly done".
    const auto after = left ? keychainItemsLeft(keychain) : left;
    log(after && !*after ? QStringLiteral("done") : QStringLiteral("partly done, continues at the next launch"));
}

void MigrationFromCorvale::run(
    Settings& settings, RunningApplications& applications, Clock& clock, Keychain& keychain, bool keychainToo)
{
    // The only gate: with nothing to do, nothing at all is logged.
    if (!somethingToMigrate(keychain, keychainToo))
        return;
    log(QStringLiteral("starting"));

    // Only the folder moves below depend on this answer; settings, Keychain and defaults move even
    // while the predecessor is still running.
    const bool predecessorGone = stopOldProducer(applications, clock);
    migrateSettings(settings);
    if (keychainToo)
        migrateKeychain(keychain);
    migrateDefaults();

    // QFile::remove fails when no file is there, so the line appears only when a cache file was
    // actually deleted.
    if (QFile::remove(oldScanCache()))
        log(QStringLiteral("removed the old scan cache (rebuilt in %1)").arg(Paths::withTilde(Paths::cachesFolder())));

    if (predecessorGone) {
        MigrationFolders::migrateSupportFolder();
        MigrationFolders::migrateLogs();
    } else {
        log(QStringLiteral("Corvale is still running; state, recordings and logs move at the next launch"));
    }

    // Asks again from scratch: folders left because the predecessor still ran, or any failed step,
    // give "partly done".
    log(somethingToMigrate(keychain, keychainToo) ? QStringLiteral("partly done, continues at the next launch")
                                                  : QStringLiteral("done"));
}

// Stops at the first item found (true) or the first read error; false only after every account was
// read and none was there.
std::expected<bool, SecretError> MigrationFromCorvale::keychainItemsLeft(Keychain& keychain)
{
    for (const QString& account : oldKeychainAccounts()) {
        // A keyring that failed one read (one that does not answer) is not asked again.
        const auto item = keychain.lookUp(account, predecessorKeychainService());
        if (!item)
            return std::unexpected(item.error());
        if (*item)
            return true;
    }
    return false;
}

bool MigrationFromCorvale::somethingToMigrate(Keychain& keychain, bool keychainToo)
{
    // The file checks run before any store is asked, so a leftover file starts a run without
    // touching the Keychain or defaults.
    if (fileAt(oldSettings()) || somethingAt(oldSupport()) || fileAt(oldScanCache()) || somethingAt(oldLogs()))
        return true;
    // A store that cannot be read counts as work (value_or(true)), so a run starts and
    // migrateKeychain logs why the items stay.
    if (keychainToo && keychainItemsLeft(keychain).value_or(true))
        return true;

    const Defaults suite = predecessorDefaults();
    // A suite that cannot be opened means no defaults work, so the answer is false here.
    if (suite.cannotBeOpened())
        return false;
    const QJsonObject values = suite.all();
    for (auto it = defaultsKeys().cbegin(); it != defaultsKeys().cend(); ++it)
        if (values.contains(it.key()))
            return true;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        if (it.key().startsWith(kEnvNotifiedOld))
            return true;
    return false;
}

// No running instance means the folders may move now. Otherwise every instance is asked to quit,
// and the list is checked every kQuitPollMs until all have terminated or kQuitDeadlineMs has
// passed. With 10,000 and 200 that is about 50 sleeps at most.
bool MigrationFromCorvale::stopOldProducer(RunningApplications& applications, Clock& clock)
{
    const QList<RunningProcess> running = applications.instances(predecessorIdentifier());
    if (running.isEmpty())
        return true;

    log(QStringLiteral("asking the running Corvale to quit"));
    for (const RunningProcess& process : running)
        applications.requestQuit(process);

    const auto allGone = [&] {
        for (const RunningProcess& process : running)
            if (!applications.hasTerminated(process))
                return false;
        return true;
    };
    const QDateTime deadline = clock.now().addMSecs(kQuitDeadlineMs);
    while (clock.now() < deadline && !allGone())
        QCoro::waitFor(clock.sleep(std::chrono::milliseconds(kQuitPollMs)));
    // Checked once more after the loop, so an instance that ended during the last sleep still
    // counts as gone.
    return allGone();
}

// When the new config is absent, the old file is parsed, checked by AppSettings::decode, written
// and loaded. When the new config already exists, the old file is only deleted, unread, so the
// settings already there are kept.
void MigrationFromCorvale::migrateSettings(Settings& current)
{
    const QString old = oldSettings();
    if (!fileAt(old))
        return;

    const QString target = current.configPath();
    if (!QFileInfo::exists(target)) {
        QFile file(old);
        QJsonParseError parseError{};
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
        // An empty, unparseable or non-object file returns before the removal below, so it stays
        // and is met again at every launch.
        if (!document.isObject()) {
            log(QStringLiteral("~/.corvale.json is unreadable; left in place, defaults used"));
            return;
        }
        const QJsonObject settings = document.object();
        // Settings harkwell cannot read would be set aside at its next save and replaced by the
        // defaults: they stay where they are, and the log says why.
        if (const auto decoded = AppSettings::decode(bytes); !decoded) {
            log(QStringLiteral("~/.corvale.json cannot be read by harkwell (%1); left in place, defaults used")
                    .arg(decoded.error().text));
            return;
        }

        const QString folder = QFileInfo(target).absolutePath();
        if (!QDir().mkpath(folder)) {
            log(QStringLiteral("could not write %1: %2")
                    .arg(target, QStringLiteral("The folder %1 could not be created.").arg(folder)));
            return;
        }
        // The parsed object is written again as indented JSON rather than the original bytes,
        // atomically, so a crash leaves no half-written config.
        if (const auto written = AtomicFile::write(target, QJsonDocument(settings).toJson(QJsonDocument::Indented)); !written) {
            log(QStringLiteral("could not write %1: %2").arg(target, written.error().text));
            return;
        }
        // Reloads `current`, so the in-memory settings match the file just written.
        current.load();
        const QJsonValue vault = settings.value(QStringLiteral("vaultPath"));
        // "?" stands in the log when "vaultPath" is missing or not a string.
        log(QStringLiteral("settings moved (vault %1)").arg(vault.isString() ? vault.toString() : QStringLiteral("?")));
    }

    // Reached both after a successful move and when the new config already existed.
    QFile file(old);
    if (file.remove())
        log(QStringLiteral("removed ~/.corvale.json"));
    else
        log(QStringLiteral("could not remove ~/.corvale.json: %1").arg(file.errorString()));
}

// The old token is copied only when the new service has none, and the copy is confirmed by reading
// it back. Every old account is then deleted. Any read error returns before anything is deleted.
void MigrationFromCorvale::migrateKeychain(Keychain& keychain)
{
    const QString oldService = predecessorKeychainService();
    const QString newService = Keychain::deviceTokenService();
    const QString tokenAccount = QString::fromLatin1(Keychain::kDeviceTokenAccount);

    // An empty old token cannot be stored (an empty write deletes), so it is not worth copying;
    // trying would keep all three old items for ever.
    const auto oldItem = keychain.lookUp(tokenAccount, oldService);
    if (!oldItem) {
        log(QStringLiteral("could not read the old device token (%1); the old items are kept").arg(oldItem.error().text));
        return;
    }
    const std::optional<QString> oldToken = *oldItem;
    // A missing or empty old token skips the copy, but the old items are still deleted below.
    if (oldToken && !oldToken->isEmpty()) {
        // A token harkwell could not read is not "no token": copied over, the old token would
        // replace the one the user paired with.
        const auto current = keychain.lookUp(tokenAccount, newService);
        if (!current) {
            log(QStringLiteral("could not read harkwell's device token (%1); the old items are kept").arg(current.error().text));
            return;
        }
        if (!*current) {
            const bool written = keychain.write(tokenAccount, *oldToken, newService);
            // The read-back catches a write that reported success but stored something else; the
            // old items stay for the next launch.
            if (!written || keychain.read(tokenAccount, newService) != oldToken) {
                log(QStringLiteral("could not copy the device token; the old item is kept"));
                return;
            }
            // Only the first 12 characters of the token reach the log.
            log(QStringLiteral("device token %1 moved to the harkwell Keychain item").arg(oldToken->left(12)));
        }
    }

    // A read error part way returns, so the later accounts are left for the next launch.
    for (const QString& account : oldKeychainAccounts()) {
        const auto item = keychain.lookUp(account, oldService);
        if (!item) {
            log(QStringLiteral("could not read Keychain %1/%2 (%3); it is kept").arg(oldService, account, item.error().text));
            return;
        }
        if (!*item)
            continue;
        // Writing no value removes the item; a failed removal is logged and the loop goes on with
        // the next account.
        const bool removed = keychain.write(account, std::nullopt, oldService);
        log(QStringLiteral("Keychain %1/%2 %3")
                .arg(oldService, account, removed ? QStringLiteral("removed") : QStringLiteral("could not be removed")));
    }
}

// The fixed renames plus one per env-notified key are copied into the standard defaults. Each old
// key is then removed, whether or not it was copied.
void MigrationFromCorvale::migrateDefaults()
{
    Defaults suite = predecessorDefaults();
    if (suite.cannotBeOpened())
        return;

    const QJsonObject values = suite.all();
    QMap<QString, QString> renames = defaultsKeys();
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        if (it.key().startsWith(kEnvNotifiedOld))
            renames.insert(it.key(), kEnvNotifiedNew + it.key().mid(kEnvNotifiedOld.size()));

    Defaults standard = Defaults::standard();
    int carried = 0;
    for (auto it = renames.cbegin(); it != renames.cend(); ++it) {
        if (!values.contains(it.key()))
            continue;
        // A value already in the standard defaults wins; the old key is still removed at the next
        // step, so it is not tried again.
        if (!standard.contains(it.value())) {
            standard.setValue(it.value(), values.value(it.key()));
            ++carried;
        }
        suite.remove(it.key());
    }
    for (const QString& key : droppedDefaultsKeys())
        suite.remove(key);

    // Only copied values count, e.g. 1 gives "1 preference", 2 gives "2 preferences".
    if (carried > 0)
        log(QStringLiteral("%1 preference%2 carried over (%3)")
                .arg(carried)
                .arg(carried == 1 ? QString() : QStringLiteral("s"), suite.domain()));
}

}  // namespace harkwell
