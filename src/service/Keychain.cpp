#include "service/Keychain.h"

#include "foundation/HarkwellLog.h"
#include "platform/identity/Identity.h"
#include "platform/secrets/SystemSecretStore.h"
#include "platform/threads/ThreadName.h"
#include "service/Utf8Text.h"

#include <QFuture>
#include <QMutex>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>

namespace harkwell {

namespace {

std::atomic<SecretStore*> g_store{nullptr};

// -1 while no read or write of the device token has told, else 0 or 1.
std::atomic<int> g_paired{-1};
QMutex g_pairedReadLock;
// What a read of the token found tells the flag only when no write of the token was asked for
// since the read began, nor is still to be done: a read that overlaps a disconnect has read the
// token that is going, and would say "paired" again.
quint64 g_flagChanges = 0;           // guarded by g_pairedReadLock: writes of the token asked for or done
int g_writesPending = 0;             // guarded by g_pairedReadLock
QFuture<void> g_pairedRead;          // guarded by g_pairedReadLock: the flag's background read, when one runs
QList<QFuture<void>> g_tokenReads;   // guarded by g_pairedReadLock: reads for the main thread under way
QList<QFuture<void>> g_tokenWrites;  // guarded by g_pairedReadLock: writes asked of the worker, in order

bool isDeviceToken(const QString& account, const QString& service)
{
    return account == QLatin1String(Keychain::kDeviceTokenAccount) && service == Keychain::deviceTokenService();
}

// One thread, so the token's writes keep the order they were asked in.
QThreadPool& tokenWriter()
{
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;  // lives to the end: a write asked at quit still runs
        made->setMaxThreadCount(1);
        made->setExpiryTimeout(-1);
        return made;
    }();
    return *pool;
}

// The keyring's reads: not the shared pool, which the application's end waits for, since a read
// may never end. Lives to the end and is never waited for.
QThreadPool& keyringReaders()
{
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        made->setObjectName(QStringLiteral("hw.keyring"));
        made->setMaxThreadCount(4);
        return made;
    }();
    return *pool;
}

// Never destroyed: a keyring read still waiting at the end holds the store's lock.
SecretStore& systemStore()
{
    static SystemSecretStore* store = new SystemSecretStore([](const QString& line) { HarkwellLog::log(line); });
    return *store;
}

}  // namespace

QString Keychain::deviceTokenService() { return QString::fromLatin1(identity::kBundleIdentifier); }

SecretStore& Keychain::store()
{
    if (SecretStore* store = g_store.load())
        return *store;
    return systemStore();
}

void Keychain::setStore(SecretStore* store)
{
    // A background read of the store being replaced ends first: the store may go with it.
    QList<QFuture<void>> reading;
    {
        QMutexLocker locker(&g_pairedReadLock);
        reading = g_tokenReads + g_tokenWrites;
        reading.append(g_pairedRead);
        g_tokenReads.clear();
        g_tokenWrites.clear();
    }
    for (QFuture<void>& read : reading)
        read.waitForFinished();
    g_store.store(store);
    g_paired.store(-1);  // another store may hold another answer
}

std::optional<QString> Keychain::read(const QString& account, const QString& service)
{
    const bool token = isDeviceToken(account, service);
    quint64 changesBefore = 0;
    if (token) {
        QMutexLocker locker(&g_pairedReadLock);
        changesBefore = g_flagChanges;
    }
    const auto secret = store().read(service, account);
    std::optional<QString> text = secret ? Utf8Text::strict(*secret) : std::nullopt;
    if (token) {
        QMutexLocker locker(&g_pairedReadLock);
        if (g_flagChanges == changesBefore && g_writesPending == 0)
            g_paired.store(text && !text->isEmpty() ? 1 : 0);
    }
    return text;
}

bool Keychain::write(const QString& account, const std::optional<QString>& value, const QString& service)
{
    const bool removing = !value || value->isEmpty();
    const bool written
        = removing ? store().remove(service, account).has_value() : store().write(service, account, value->toUtf8()).has_value();
    if (isDeviceToken(account, service)) {
        QMutexLocker locker(&g_pairedReadLock);
        ++g_flagChanges;
        if (written)
            g_paired.store(removing ? 0 : 1);
    }
    return written;
}

QFuture<bool> Keychain::writeDeviceTokenOffThread(const std::optional<QString>& value)
{
    const bool removing = !value || value->isEmpty();
    QMutexLocker locker(&g_pairedReadLock);
    ++g_flagChanges;
    ++g_writesPending;
    if (removing)
        g_paired.store(0);
    g_tokenWrites.removeIf([](const QFuture<void>& write) { return write.isFinished(); });
    QFuture<bool> writing = QtConcurrent::run(&tokenWriter(), [value, removing] {
        ThreadName::set("hw.token.write");
        const bool written = write(QLatin1String(kDeviceTokenAccount), value, deviceTokenService());
        QMutexLocker flag(&g_pairedReadLock);
        --g_writesPending;
        if (!written && removing)
            g_paired.store(-1);  // the token may still be there: the next question reads the store
        return written;
    });
    g_tokenWrites.append(QFuture<void>(writing));
    return writing;
}

bool Keychain::finishTokenWrites(std::chrono::milliseconds limit) { return tokenWriter().waitForDone(int(limit.count())); }

bool Keychain::isPaired()
{
    const int known = g_paired.load();
    if (known < 0) {
        QMutexLocker locker(&g_pairedReadLock);
        if (g_pairedRead.isFinished())
            g_pairedRead = QtConcurrent::run(&keyringReaders(), [] { (void)hasDeviceToken(); });
    }
    return known == 1;
}

bool Keychain::hasDeviceToken()
{
    const auto token = read(QLatin1String(kDeviceTokenAccount), deviceTokenService());
    return token && !token->isEmpty();
}

QFuture<std::optional<QString>> Keychain::readDeviceTokenOffThread()
{
    QMutexLocker locker(&g_pairedReadLock);
    g_tokenReads.removeIf([](const QFuture<void>& read) { return read.isFinished(); });
    QFuture<std::optional<QString>> reading
        = QtConcurrent::run(&keyringReaders(), [] { return read(QLatin1String(kDeviceTokenAccount), deviceTokenService()); });
    g_tokenReads.append(QFuture<void>(reading));
    return reading;
}

QFuture<std::optional<QString>> Keychain::authorizationHeaderOffThread()
{
    return QtConcurrent::run(&keyringReaders(), &Keychain::authorizationHeader);
}

QFuture<bool> Keychain::hasDeviceTokenOffThread() { return QtConcurrent::run(&keyringReaders(), &Keychain::hasDeviceToken); }

QFuture<void> Keychain::runOffThread(std::function<void()> job) { return QtConcurrent::run(&keyringReaders(), std::move(job)); }

std::optional<QString> Keychain::authorizationHeader()
{
    const auto token = read(QLatin1String(kDeviceTokenAccount), deviceTokenService());
    if (!token || token->isEmpty())
        return std::nullopt;
    return QStringLiteral("Bearer ") + *token;
}

}  // namespace harkwell
