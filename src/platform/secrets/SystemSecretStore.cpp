/*
 * Keeps the token in the Secret Service when it takes it, and in the file otherwise. read and
 * placeOf look in the file before the keyring. A read that finds the file's secret hands it back
 * and starts moveIn on a thread of its own; moveIn copies the secret into the keyring, then
 * deletes it from the file. write, remove and moveIn hold m_lock, so only one change runs at a
 * time, while reads take no lock. After a refused move, m_moveRefused stops further moves until
 * the next write clears it.
 */
#include "platform/secrets/SystemSecretStore.h"

#include "platform/paths/Paths.h"
#include "platform/secrets/SecretServiceStore.h"
#include "platform/syslog/SystemLog.h"
#include "platform/threads/ThreadName.h"
#include "platform/threads/ThreadStart.h"

namespace harkwell {

SystemSecretStore::SystemSecretStore(Log log)
    : SystemSecretStore(log, std::make_unique<SecretServiceStore>(), &SecretServiceStore::isAvailable, Paths::secretsFile())
{
}

SystemSecretStore::SystemSecretStore(Log log, std::unique_ptr<SecretStore> keyring, Answers keyringAnswers, QString filePath)
    : m_log(std::move(log)), m_keyring(std::move(keyring)), m_keyringAnswers(std::move(keyringAnswers)),
      m_file(std::move(filePath), m_log)
{
}

SystemSecretStore::~SystemSecretStore()
{
    // The mover thread captures this, so it must finish before the members it uses are destroyed.
    if (m_mover.joinable())
        m_mover.join();
}

bool SystemSecretStore::keyringAnswers()
{
    // The callback is asked on every call. Because exchange returns the old value, only the first
    // false ever logs the fallback line.
    if (m_keyringAnswers())
        return true;
    if (!m_saidFallback.exchange(true) && m_log)
        m_log(QStringLiteral("[harkwell] keychain: no Secret Service answers; the device token is kept in %1 "
                             "(readable only by you)")
                  .arg(m_file.path()));
    return false;
}

std::expected<QByteArray, SecretError> SystemSecretStore::read(const QString& service, const QString& account)
{
    auto inFile = m_file.read(service, account);
    if (inFile) {
        moveInAside(service, account);
        return inFile;
    }
    // Without a keyring, the file's own error is what the caller gets.
    if (!keyringAnswers())
        return inFile;
    return m_keyring->read(service, account);
}

std::expected<SecretStore::Place, SecretError> SystemSecretStore::placeOf(const QString& service, const QString& account)
{
    auto inFile = m_file.read(service, account);
    if (inFile)
        return Place::File;
    if (!keyringAnswers())
        return std::unexpected(inFile.error());
    if (auto kept = m_keyring->read(service, account); !kept)
        return std::unexpected(kept.error());
    return Place::Keyring;
}

void SystemSecretStore::moveInAside(const QString& service, const QString& account)
{
    if (m_moveRefused)
        return;
    QMutexLocker locker(&m_moverLock);
    // At most one mover runs at a time; a read during a move just returns.
    if (m_moving)
        return;
    if (m_mover.joinable())
        m_mover.join();  // one that has said it is done
    auto started = ThreadStart::start([this, service, account] {
        ThreadName::set("hw.keyring");
        moveIn(service, account);
        QMutexLocker done(&m_moverLock);
        m_moving = false;
    });
    if (!started) {
        // Moved at a later read, as one that failed is.
        SystemLog::write(QStringLiteral("[harkwell] keyring move not started: %1").arg(started.error()));
        return;
    }
    // m_moverLock is still held here, so the thread's reset of m_moving cannot run before this
    // sets it.
    m_moving = true;
    m_mover = std::move(*started);
}

bool SystemSecretStore::busy() const
{
    QMutexLocker locker(&m_moverLock);
    return m_moving;
}

void SystemSecretStore::moveIn(const QString& service, const QString& account)
{
    QMutexLocker locker(&m_lock);
    // Read again: a write or a removal may have come first.
    auto inFile = m_file.read(service, account);
    if (!inFile || !keyringAnswers())
        return;
    if (auto moved = m_keyring->write(service, account, *inFile); !moved) {
        // This stops each later read from starting a doomed thread; write() clears it.
        m_moveRefused = true;
        if (m_log)
            m_log(QStringLiteral("[harkwell] keychain: the secret of %1 stays in %2 for now; the Secret Service did not "
                                 "take it: %3")
                      .arg(service, m_file.path(), moved.error().text));
        return;
    }
    // If the file keeps its copy, the next read returns that copy and tries the move again.
    if (auto removed = m_file.remove(service, account); !removed) {
        if (m_log)
            m_log(QStringLiteral("[harkwell] keychain: %1").arg(removed.error().text));
        return;
    }
    if (m_log)
        m_log(QStringLiteral("[harkwell] keychain: the secret of %1 moved from %2 into the Secret Service")
                  .arg(service, m_file.path()));
}

std::expected<void, SecretError> SystemSecretStore::write(
    const QString& service, const QString& account, const QByteArray& secret)
{
    QMutexLocker locker(&m_lock);
    // A fresh write gives the move another chance at the next read.
    m_moveRefused = false;
    if (!keyringAnswers())
        return m_file.write(service, account, secret);
    if (auto stored = m_keyring->write(service, account, secret); !stored) {
        // A keyring that is locked, has no default keyring, or does not answer: the file keeps the
        // token, and a later read moves it in.
        if (m_log)
            m_log(QStringLiteral("[harkwell] keychain: the Secret Service did not take the secret of %1 (%2); it is "
                                 "kept in %3 for now")
                      .arg(service, stored.error().text, m_file.path()));
        return m_file.write(service, account, secret);
    }
    // An older secret left in the file would count as the newer one at the next read.
    if (auto removed = m_file.remove(service, account); !removed)
        return m_file.write(service, account, secret);
    return {};
}

std::expected<void, SecretError> SystemSecretStore::remove(const QString& service, const QString& account)
{
    QMutexLocker locker(&m_lock);
    // The file is cleared whatever the keyring does. A keyring error outranks the file's result;
    // otherwise the file's result is returned, which succeeds when nothing was there.
    auto fromFile = m_file.remove(service, account);
    if (!keyringAnswers())
        return fromFile;
    auto fromKeyring = m_keyring->remove(service, account);
    if (!fromKeyring)
        return fromKeyring;
    return fromFile;
}

}  // namespace harkwell
