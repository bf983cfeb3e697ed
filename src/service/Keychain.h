#pragma once
// The device token that pairs this computer with Mirelon, kept in the secret store as one item
// (service = the application's bundle identifier, account "mirelon_device_token"). The token is never
// cached: every request reads the store again (off the main thread, since a locked keyring can keep
// a read waiting), so pairing and disconnecting take effect at the next request. Whether a token is
// stored is kept in memory as well, for the main thread's questions (menu rows, settings, gates).

#include <QFuture>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace harkwell {

class SecretStore;

class Keychain {
public:
    static constexpr char kDeviceTokenAccount[] = "mirelon_device_token";
    static QString deviceTokenService();

    // The item's text; nothing when there is no item, the store fails, or the bytes are not UTF-8.
    static std::optional<QString> read(const QString& account, const QString& service);
    // A non-empty value replaces the item's secret (or adds the item); an absent or empty one
    // deletes it, and deleting what is not there succeeds.
    static bool write(const QString& account, const std::optional<QString>& value, const QString& service);

    // write() of the device token on a worker, for the main thread to await. The token's writes run
    // one at a time in the order asked, so a disconnect still waiting on the keyring's unlock prompt
    // never removes the token of a pairing that ends after it. A removal says "not paired" at once.
    static QFuture<bool> writeDeviceTokenOffThread(const std::optional<QString>& value);
    // At quit: waits up to `limit` for the token's writes asked so far; false when one still waits
    // (a keyring that never answered its unlock prompt).
    static bool finishTokenWrites(std::chrono::milliseconds limit);

    // Reads the store: never on the main thread. Keeps the paired flag up to date as well.
    static bool hasDeviceToken();
    // The device token read on a worker, for the main thread to await; a store put in place later
    // waits for the read to end, as it does for the paired flag's.
    static QFuture<std::optional<QString>> readDeviceTokenOffThread();
    // The paired flag: whether a device token was stored at the last read or write of it. Never
    // waits; the first question starts a read in the background and is answered "no" until it ends.
    static bool isPaired();
    // "Bearer " and the stored token exactly as stored; nothing without a token.
    static std::optional<QString> authorizationHeader();
    // The same on a keyring thread, for the main thread to await.
    static QFuture<std::optional<QString>> authorizationHeaderOffThread();
    // hasDeviceToken() on a keyring thread, for the main thread to await.
    static QFuture<bool> hasDeviceTokenOffThread();
    // Runs `job`, which uses the store, on a keyring thread. These threads are let go at quit: a
    // keyring that never answers (one waiting on its unlock prompt) holds up no one's end.
    static QFuture<void> runOffThread(std::function<void()> job);

    // The store behind every operation: the system's (Secret Service, else the secrets file)
    // unless another is put in place; nullptr puts the system's back.
    static SecretStore& store();
    static void setStore(SecretStore* store);
};

}  // namespace harkwell
