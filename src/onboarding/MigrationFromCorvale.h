#pragma once
// Moves what is left of the predecessor, Corvale, into Harkwell's places at every launch: its
// settings file, Keychain items, user defaults, support folder (seen ledger, recordings) and logs.
// It keeps no record of having run; whatever it could not move yet is tried again next time, and
// nothing Harkwell already has is ever overwritten.

#include <QFuture>
#include <QString>
#include <QStringList>

#include <expected>

namespace harkwell {

class Clock;
class Keychain;
class RunningApplications;
class Settings;
struct SecretError;

class MigrationFromCorvale {
public:
    MigrationFromCorvale() = delete;

    // The launch step, on the main thread, before any window; never fails. A settings file moved
    // into `settings`' place is loaded into it. The Keychain items move on a keyring thread, since
    // a keyring waiting on its unlock prompt may not answer for minutes: the future ends with them.
    // `applications` and `clock` are the process's, as run() takes them.
    static QFuture<void> runAtLaunch(Settings& settings, RunningApplications& applications, Clock& clock, Keychain& keychain);
    // Everything on the calling thread, with the running-application lookup and the clock of the
    // quit wait put in place; without `keychainToo`, all but the Keychain items.
    static void run(
        Settings& settings, RunningApplications& applications, Clock& clock, Keychain& keychain, bool keychainToo = true);
    // The Keychain items alone, with their own first and last lines; on the calling thread.
    static void migrateKeychainItems(Keychain& keychain);

    // The predecessor's places, under the current home.
    static QString oldSettings();
    static QString oldScanCache();
    static QString oldSupport();
    static QString newSupport();
    static QString oldLogs();
    static QString newLogs();
    static const QStringList& oldKeychainAccounts();

    // Each line is "[harkwell] migration from Corvale: " and the message, to the system log and
    // the log file.
    static void log(const QString& message);

    static constexpr int kQuitDeadlineMs = 10'000;
    static constexpr int kQuitPollMs = 200;

private:
    static bool somethingToMigrate(Keychain& keychain, bool keychainToo = true);
    // Whether any of the predecessor's Keychain items is there; an error when the store cannot tell.
    static std::expected<bool, SecretError> keychainItemsLeft(Keychain& keychain);
    static bool stopOldProducer(RunningApplications& applications, Clock& clock);
    static void migrateSettings(Settings& settings);
    static void migrateKeychain(Keychain& keychain);
    static void migrateDefaults();
};

}  // namespace harkwell
