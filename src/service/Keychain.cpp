/*
 * Wraps a secret store so that reads and writes of the device token, its scopes and its place run
 * on two worker pools, while the main thread asks an in-memory paired flag. Each off-thread call
 * takes m_lock, hands a lambda to a pool and records its future through track(), which the
 * destructor and workUnderWay() later inspect. lookUp() and write() feed the paired flag, but a
 * read's result counts only when m_flagChanges has not moved since the read began and no token
 * write is pending, so a read that overlaps a disconnect cannot mark the computer paired again.
 */
#include "service/Keychain.h"

#include "platform/identity/Identity.h"
#include "platform/secrets/SecretStore.h"
#include "platform/threads/ThreadName.h"
#include "platform/threads/ThreadPool.h"
#include "service/Utf8Text.h"

#include <QFuture>
#include <QMutexLocker>

#include <algorithm>

namespace harkwell {

namespace {

// True only for the token's own item, so the scopes item under the same service never touches the
// paired flag.
bool isDeviceToken(const QString& account, const QString& service)
{
    return account == QLatin1String(Keychain::kDeviceTokenAccount) && service == Keychain::deviceTokenService();
}

}  // namespace

QString Keychain::deviceTokenService() { return QString::fromLatin1(identity::kBundleIdentifier); }

Keychain::Keychain(SecretStore& store, ThreadPool& tokenWriter, ThreadPool& keyringReaders)
    : m_store(store), m_tokenWriter(tokenWriter), m_keyringReaders(keyringReaders)
{
}

Keychain::~Keychain()
{
    // The jobs are copied under the lock and waited on outside it, since write() and lookUp() take
    // m_lock themselves and would block against a destructor still holding it. The flag's
    // background read is not in m_running, so it is added here.
    QList<QFuture<void>> running;
    {
        QMutexLocker locker(&m_lock);
        running = m_running;
        running.append(m_pairedRead);
        m_running.clear();
    }
    // A job still queued behind a held thread, or one the system refuses, runs here instead.
    for (QFuture<void>& job : running) {
        if (!m_tokenWriter.runIfQueued(job))
            (void)m_keyringReaders.runIfQueued(job);
        job.waitForFinished();
    }
}

// Called with m_lock held.
QFuture<void> Keychain::track(QFuture<void> job)
{
    // Finished futures are dropped on each call, so the list holds only jobs that may still run
    // instead of growing with every request.
    m_running.removeIf([](const QFuture<void>& done) { return done.isFinished(); });
    m_running.append(job);
    return job;
}

std::optional<QString> Keychain::read(const QString& account, const QString& service)
{
    // value_or turns any store error into nothing, while a found item keeps its own optional,
    // which is empty when its bytes are not UTF-8.
    return lookUp(account, service).value_or(std::nullopt);
}

std::expected<std::optional<QString>, SecretError> Keychain::lookUp(const QString& account, const QString& service)
{
    const bool token = isDeviceToken(account, service);
    // The write counter is sampled before the store is read. If a write is asked for meanwhile,
    // the counter moves and this read may not set the flag.
    quint64 changesBefore = 0;
    if (token) {
        QMutexLocker locker(&m_lock);
        changesBefore = m_flagChanges;
    }
    const auto secret = m_store.read(service, account);
    // A store that could not be read says nothing about the token: the flag stays as it was.
    if (!secret && secret.error().kind != SecretError::Kind::NotFound)
        return std::unexpected(secret.error());
    // NotFound arrives here as an absent secret, so it counts as "no token" and clears the flag
    // below, unlike the store errors returned above.
    std::optional<QString> text = secret ? Utf8Text::strict(*secret) : std::nullopt;
    if (token) {
        QMutexLocker locker(&m_lock);
        // For example, a read starts with m_flagChanges at 4, and a disconnect raises it to 5 and
        // clears the flag. When the read, which saw the old token, returns, 4 differs from 5 and
        // the flag stays 0.
        if (m_flagChanges == changesBefore && m_writesPending == 0)
            m_paired.store(text && !text->isEmpty() ? 1 : 0);
    }
    return text;
}

bool Keychain::write(const QString& account, const std::optional<QString>& value, const QString& service)
{
    // An empty string is treated as a removal, so storing "" deletes the item instead of writing
    // an empty secret.
    const bool removing = !value || value->isEmpty();
    const bool written
        = removing ? m_store.remove(service, account).has_value() : m_store.write(service, account, value->toUtf8()).has_value();
    if (isDeviceToken(account, service)) {
        QMutexLocker locker(&m_lock);
        // The counter moves even when the store call failed, so every read that overlapped this
        // write is still ignored. The flag itself changes only on success.
        ++m_flagChanges;
        if (written)
            m_paired.store(removing ? 0 : 1);
    }
    return written;
}

QFuture<bool> Keychain::writeDeviceTokenOffThread(const std::optional<QString>& value)
{
    // The counters are raised before the job is queued, under the same lock, so any read that
    // starts after this call already sees them. A removal clears the flag at once; an added token
    // waits for its write to set it.
    const bool removing = !value || value->isEmpty();
    QMutexLocker locker(&m_lock);
    ++m_flagChanges;
    ++m_writesPending;
    if (removing)
        m_paired.store(0);
    QFuture<bool> writing = m_tokenWriter.run([this, value, removing] {
        ThreadName::set("hw.token.write");
        const bool written = write(QLatin1String(kDeviceTokenAccount), value, deviceTokenService());
        QMutexLocker flag(&m_lock);
        // While this count is above zero, lookUp() leaves the flag as the writes set it.
        --m_writesPending;
        if (!written && removing)
            m_paired.store(-1);  // the token may still be there: the next question reads the store
        return written;
    });
    track(QFuture<void>(writing));
    return writing;
}

QFuture<bool> Keychain::writeDeviceScopesOffThread(const QStringList& scopes)
{
    QMutexLocker locker(&m_lock);
    // Scopes are joined with single spaces, so {"kb:read", "kb:write"} becomes "kb:read kb:write".
    // An empty list removes the item.
    const std::optional<QString> value = scopes.isEmpty() ? std::nullopt : std::optional(scopes.join(u' '));
    QFuture<bool> writing = m_tokenWriter.run([this, value] {
        ThreadName::set("hw.token.write");
        return write(QLatin1String(kDeviceScopesAccount), value, deviceTokenService());
    });
    track(QFuture<void>(writing));
    return writing;
}

QFuture<QStringList> Keychain::readDeviceScopesOffThread()
{
    QMutexLocker locker(&m_lock);
    QFuture<QStringList> reading = m_keyringReaders.run([this] {
        const std::optional<QString> kept = read(QLatin1String(kDeviceScopesAccount), deviceTokenService());
        // SkipEmptyParts reverses the join and also drops the empty pieces left by repeated
        // spaces.
        return kept ? kept->split(u' ', Qt::SkipEmptyParts) : QStringList();
    });
    track(QFuture<void>(reading));
    return reading;
}

QFuture<std::optional<SecretStore::Place>> Keychain::deviceTokenPlaceOffThread()
{
    QMutexLocker locker(&m_lock);
    QFuture<std::optional<SecretStore::Place>> asking = m_keyringReaders.run([this]() -> std::optional<SecretStore::Place> {
        const auto place = m_store.placeOf(deviceTokenService(), QLatin1String(kDeviceTokenAccount));
        return place ? std::optional(*place) : std::nullopt;
    });
    track(QFuture<void>(asking));
    return asking;
}

bool Keychain::finishTokenWrites(std::chrono::milliseconds limit) { return m_tokenWriter.waitForDone(int(limit.count())); }

bool Keychain::isPaired()
{
    // The flag is read without the lock. Only while it is still -1 does the call take the lock,
    // and it starts a new read only when the last one has finished, so repeated questions never
    // queue more than one.
    const int known = m_paired.load();
    if (known < 0) {
        QMutexLocker locker(&m_lock);
        if (m_pairedRead.isFinished())
            m_pairedRead = m_keyringReaders.run([this] { (void)hasDeviceToken(); });
    }
    // Both 0 and -1 answer false, so an unknown state reads as not paired.
    return known == 1;
}

bool Keychain::hasDeviceToken()
{
    // Goes through read() and so lookUp(), which updates the paired flag. The background read in
    // isPaired() relies on this.
    const auto token = read(QLatin1String(kDeviceTokenAccount), deviceTokenService());
    return token && !token->isEmpty();
}

QFuture<std::optional<QString>> Keychain::readDeviceTokenOffThread()
{
    QMutexLocker locker(&m_lock);
    QFuture<std::optional<QString>> reading
        = m_keyringReaders.run([this] { return read(QLatin1String(kDeviceTokenAccount), deviceTokenService()); });
    track(QFuture<void>(reading));
    return reading;
}

QFuture<std::optional<QString>> Keychain::authorizationHeaderOffThread()
{
    QMutexLocker locker(&m_lock);
    QFuture<std::optional<QString>> reading = m_keyringReaders.run([this] { return authorizationHeader(); });
    track(QFuture<void>(reading));
    return reading;
}

QFuture<bool> Keychain::hasDeviceTokenOffThread()
{
    QMutexLocker locker(&m_lock);
    QFuture<bool> reading = m_keyringReaders.run([this] { return hasDeviceToken(); });
    track(QFuture<void>(reading));
    return reading;
}

bool Keychain::workUnderWay()
{
    QMutexLocker locker(&m_lock);
    // The flag's read and the store's own busy state count alongside the tracked jobs.
    if (!m_pairedRead.isFinished() || m_store.busy())
        return true;
    return std::any_of(m_running.cbegin(), m_running.cend(), [](const QFuture<void>& job) { return !job.isFinished(); });
}

QFuture<void> Keychain::runOffThread(std::function<void()> job)
{
    QMutexLocker locker(&m_lock);
    // track() returns the future it recorded, so the caller awaits the same job that the
    // destructor waits on.
    return track(m_keyringReaders.run(std::move(job)));
}

std::optional<QString> Keychain::authorizationHeader()
{
    const auto token = read(QLatin1String(kDeviceTokenAccount), deviceTokenService());
    if (!token || token->isEmpty())
        return std::nullopt;
    // The token is appended unchanged, so a stored "abc" gives "Bearer abc".
    return QStringLiteral("Bearer ") + *token;
}

}  // namespace harkwell
