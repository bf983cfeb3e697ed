#pragma once
// The device token that pairs this computer with Mirelon, kept in the secret store as one item
// (service = the application's bundle identifier, account "mirelon_device_token"). The token is never
// cached: every request reads the store again (off the main thread, since a locked keyring can keep
// a read waiting), so pairing and disconnecting take effect at the next request. Whether a token is
// stored is kept in memory as well, for the main thread's questions (menu rows, settings, gates).
//
// Made once by the application over the system's store and kept to the end of the process; tests
// make theirs over a fake store, on pools of their own. Thread-safe.

#include "platform/secrets/SecretStore.h"

#include <QFuture>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>

namespace harkwell {

class ThreadPool;

class Keychain {
public:
    static constexpr char kDeviceTokenAccount[] = "mirelon_device_token";
    // What the service granted the token ("kb:read kb:write"), kept beside it so that a later start
    // still says it; written and removed in the token's order.
    static constexpr char kDeviceScopesAccount[] = "mirelon_device_scopes";
    static QString deviceTokenService();

    // `tokenWriter` runs the token's writes: one thread, kept to the end, so a write asked at quit
    // still runs. `keyringReaders` runs every read of the store: never waited for at quit, since a
    // read may never end. All three outlive the keychain.
    Keychain(SecretStore& store, ThreadPool& tokenWriter, ThreadPool& keyringReaders);
    // Waits for the reads and writes under way: the store may go with the keychain.
    ~Keychain();
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    // The item's text; nothing when there is no item, the store fails, or the bytes are not UTF-8.
    std::optional<QString> read(const QString& account, const QString& service);
    // The same, telling a store that could not be read from one that holds no item: nothing only
    // when there is no item (or its bytes are not UTF-8).
    std::expected<std::optional<QString>, SecretError> lookUp(const QString& account, const QString& service);
    // A non-empty value replaces the item's secret (or adds the item); an absent or empty one
    // deletes it, and deleting what is not there succeeds.
    bool write(const QString& account, const std::optional<QString>& value, const QString& service);

    // write() of the device token on a worker, for the main thread to await. The token's writes run
    // one at a time in the order asked, so a disconnect still waiting on the keyring's unlock prompt
    // never removes the token of a pairing that ends after it. A removal says "not paired" at once.
    QFuture<bool> writeDeviceTokenOffThread(const std::optional<QString>& value);
    // The token's scopes, written (or, with none, removed) in the order of the token's writes.
    QFuture<bool> writeDeviceScopesOffThread(const QStringList& scopes);
    // The scopes kept beside the token, read on a worker; none when none are kept.
    QFuture<QStringList> readDeviceScopesOffThread();
    // Where the device token is kept, asked on a worker; nothing when none is kept or the store
    // cannot be asked.
    QFuture<std::optional<SecretStore::Place>> deviceTokenPlaceOffThread();
    // At quit: waits up to `limit` for the token's writes asked so far; false when one still waits
    // (a keyring that never answered its unlock prompt).
    bool finishTokenWrites(std::chrono::milliseconds limit);

    // Reads the store: never on the main thread. Keeps the paired flag up to date as well.
    bool hasDeviceToken();
    // The device token read on a worker, for the main thread to await; the keychain's end waits for
    // the read to end, as it does for the paired flag's.
    QFuture<std::optional<QString>> readDeviceTokenOffThread();
    // The paired flag: whether a device token was stored at the last read or write of it. Never
    // waits; the first question starts a read in the background and is answered "no" until it ends.
    bool isPaired();
    // "Bearer " and the stored token exactly as stored; nothing without a token.
    std::optional<QString> authorizationHeader();
    // The same on a keyring thread, for the main thread to await.
    QFuture<std::optional<QString>> authorizationHeaderOffThread();
    // hasDeviceToken() on a keyring thread, for the main thread to await.
    QFuture<bool> hasDeviceTokenOffThread();
    // Whether a read, a write or the store's own work is still under way: at the end of the
    // process, such work may still use what exit would destroy.
    bool workUnderWay();
    // Runs `job`, which uses the store, on a keyring thread. These threads are let go at quit: a
    // keyring that never answers (one waiting on its unlock prompt) holds up no one's end.
    QFuture<void> runOffThread(std::function<void()> job);

private:
    QFuture<void> track(QFuture<void> job);

    SecretStore& m_store;
    ThreadPool& m_tokenWriter;
    ThreadPool& m_keyringReaders;
    // -1 while no read or write of the device token has told, else 0 or 1.
    std::atomic<int> m_paired{-1};
    QMutex m_lock;
    // What a read of the token found tells the flag only when no write of the token was asked for
    // since the read began, nor is still to be done: a read that overlaps a disconnect has read the
    // token that is going, and would say "paired" again.
    quint64 m_flagChanges = 0;       // guarded by m_lock: writes of the token asked for or done
    int m_writesPending = 0;         // guarded by m_lock
    QFuture<void> m_pairedRead;      // guarded by m_lock: the flag's background read, when one runs
    QList<QFuture<void>> m_running;  // guarded by m_lock: reads and writes asked of the workers
};

}  // namespace harkwell
