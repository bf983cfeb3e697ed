#pragma once
// The freedesktop Secret Service (GNOME Keyring, KWallet) through libsecret. Items carry the
// attributes "service" and "account", like a generic password. Each operation is asked once and
// given up after kCallLimit (a keyring waiting on its unlock prompt never answers), and none causes
// a prompt: a write goes only into a default keyring that exists and is unlocked, and a locked item
// is neither read nor removed. Blocks its caller up to the limit: never on the main thread.

#include "platform/secrets/SecretStore.h"

#include <chrono>

namespace harkwell {

class SecretServiceStore final : public SecretStore {
public:
    // A keyring answers in milliseconds; one that has not answered in this time is not going to.
    static constexpr std::chrono::milliseconds kCallLimit{5000};

    // True when a Secret Service owns its bus name or can be started on demand on the session bus.
    static bool isAvailable();

    std::expected<QByteArray, SecretError> read(const QString& service, const QString& account) override;
    std::expected<void, SecretError> write(const QString& service, const QString& account, const QByteArray& secret) override;
    std::expected<void, SecretError> remove(const QString& service, const QString& account) override;

private:
    std::expected<QByteArray, SecretError> readOnce(const QString& service, const QString& account);
    std::expected<void, SecretError> writeOnce(const QString& service, const QString& account, const QByteArray& secret);
    std::expected<void, SecretError> removeOnce(const QString& service, const QString& account);
};

}  // namespace harkwell
