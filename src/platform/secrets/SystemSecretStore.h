#pragma once
// The store the application uses: one token, wherever it lives: the Secret Service, or the 0600
// file $XDG_CONFIG_HOME/harkwell/secrets.json when the Secret Service does not take it.
// A write goes to the Secret Service when it answers and takes it (a default keyring that is there
// and unlocked), to the file otherwise, so the next start reads what the last pairing wrote. So a
// secret the file holds is the newer one: a read hands it back at once, without waiting on the
// Secret Service (which may be slow, or stuck at its unlock prompt), and moves it into the Secret
// Service on a thread of its own, once per store and again after each write. Every operation asks
// again whether the Secret Service answers; a desktop whose keyring comes late is used as soon as
// it is there. Reads never wait on a write or a move under way.

#include "platform/secrets/FileSecretStore.h"
#include "platform/secrets/SecretStore.h"

#include <QMutex>

#include <atomic>

#include <functional>
#include <memory>
#include <thread>

namespace harkwell {

class SystemSecretStore final : public SecretStore {
public:
    using Log = std::function<void(const QString& line)>;
    using Answers = std::function<bool()>;

    // The Secret Service and the file at its usual place.
    explicit SystemSecretStore(Log log);
    // Any keyring, asked whether it answers before each use, and any file.
    SystemSecretStore(Log log, std::unique_ptr<SecretStore> keyring, Answers keyringAnswers, QString filePath);
    // Waits for a move under way, which ends within the Secret Service's call limit.
    ~SystemSecretStore() override;

    std::expected<QByteArray, SecretError> read(const QString& service, const QString& account) override;
    std::expected<void, SecretError> write(const QString& service, const QString& account, const QByteArray& secret) override;
    std::expected<void, SecretError> remove(const QString& service, const QString& account) override;
    // The file first, as read() looks: a secret it holds is the one in use.
    std::expected<Place, SecretError> placeOf(const QString& service, const QString& account) override;
    // A move into the Secret Service is under way.
    bool busy() const override;

private:
    bool keyringAnswers();
    void moveInAside(const QString& service, const QString& account);
    void moveIn(const QString& service, const QString& account);

    Log m_log;
    std::unique_ptr<SecretStore> m_keyring;
    Answers m_keyringAnswers;
    FileSecretStore m_file;
    QMutex m_lock;  // one change at a time (write, removal, move), so a move never undoes a write
    std::atomic<bool> m_saidFallback{false};
    std::atomic<bool> m_moveRefused{false};  // the keyring did not take the file's secret: tried after the next write
    mutable QMutex m_moverLock;
    std::thread m_mover;    // guarded by m_moverLock
    bool m_moving = false;  // guarded by m_moverLock
};

}  // namespace harkwell
