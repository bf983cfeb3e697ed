/*
 * Keeps items in a map keyed by (service, account) behind one mutex, with switches that make reads
 * or writes fail, make reads return fixed bytes, or make calls sleep first, plus counters and a
 * list of writing threads for tests to inspect. The delays are atomics and are slept before the
 * lock is taken, so a slow call does not hold up other callers' locked accesses.
 */
#pragma once
// An in-memory store for tests: it can be told to fail, or to hand back other bytes than were
// written (a damaged item).

#include "platform/secrets/SecretStore.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QThread>

#include <atomic>
#include <chrono>

#include <optional>

namespace harkwell {

class FakeSecretStore final : public SecretStore {
public:
    std::expected<QByteArray, SecretError> read(const QString& service, const QString& account) override
    {
        // As a keyring that waits on its unlock prompt.
        if (const auto delay = m_readDelay.load(); delay.count() > 0)
            QThread::msleep(static_cast<unsigned long>(delay.count()));
        QMutexLocker locker(&m_lock);
        // Every read is counted, including those that then fail or come from m_readBack.
        ++m_reads;
        // Failure switches win over m_readBack, which in turn wins over the stored items, even for
        // an item that was never written.
        if (m_failReads || (!m_failReadsOf.isEmpty() && service == m_failReadsOf))
            return std::unexpected(SecretError{SecretError::Kind::Failed, QStringLiteral("reading is broken")});
        if (m_readBack)
            return *m_readBack;
        const auto found = m_items.constFind({service, account});
        if (found == m_items.constEnd())
            return std::unexpected(SecretError{SecretError::Kind::NotFound, QStringLiteral("No secret is stored.")});
        return *found;
    }
    std::expected<void, SecretError> write(const QString& service, const QString& account, const QByteArray& secret) override
    {
        // The thread is recorded before the failure check, so a failing write still shows up in
        // writeThreads and in m_writes.
        waitAsWriting();
        QMutexLocker locker(&m_lock);
        ++m_writes;
        if (m_failWrites)
            return std::unexpected(SecretError{SecretError::Kind::Failed, QStringLiteral("writing is broken")});
        m_items.insert({service, account}, secret);
        return {};
    }
    std::expected<void, SecretError> remove(const QString& service, const QString& account) override
    {
        waitAsWriting();
        QMutexLocker locker(&m_lock);
        // A removal is not counted in m_writes, and removing an item that is not there succeeds.
        if (m_failWrites)
            return std::unexpected(SecretError{SecretError::Kind::Failed, QStringLiteral("writing is broken")});
        m_items.remove({service, account});
        return {};
    }

    // Where the store says its secrets are (the keyring unless told).
    std::expected<Place, SecretError> placeOf(const QString& service, const QString& account) override
    {
        // Going through read() makes placeOf wait the read delay, count as a read and fail exactly
        // where read would.
        if (auto kept = read(service, account); !kept)
            return std::unexpected(kept.error());
        return m_place.load();
    }
    void setPlace(Place place) { m_place = place; }

    void setReadDelay(std::chrono::milliseconds delay) { m_readDelay = delay; }
    // Writes and removals wait this long first; each notes the thread it ran on.
    void setWriteDelay(std::chrono::milliseconds delay) { m_writeDelay = delay; }
    QList<QThread*> writeThreads() const
    {
        QMutexLocker locker(&m_lock);
        // Returns a copy taken under the lock, so callers can inspect it while writes go on.
        return m_writeThreads;
    }
    void setFailReads(bool fail)
    {
        QMutexLocker locker(&m_lock);
        m_failReads = fail;
    }
    // Reads of this service's items fail (a keyring holding them locked); none when empty.
    void setFailReadsOf(const QString& service)
    {
        QMutexLocker locker(&m_lock);
        m_failReadsOf = service;
    }
    void setFailWrites(bool fail)
    {
        QMutexLocker locker(&m_lock);
        m_failWrites = fail;
    }
    // Every read returns these bytes, whatever was written.
    void setReadBack(std::optional<QByteArray> bytes)
    {
        QMutexLocker locker(&m_lock);
        m_readBack = std::move(bytes);
    }

    std::optional<QByteArray> item(const QString& service, const QString& account) const
    {
        // Looks at the map directly, bypassing the delays, failure switches, m_readBack and
        // counters.
        QMutexLocker locker(&m_lock);
        const auto found = m_items.constFind({service, account});
        return found == m_items.constEnd() ? std::nullopt : std::optional<QByteArray>(*found);
    }
    int itemCount() const
    {
        QMutexLocker locker(&m_lock);
        return int(m_items.size());
    }
    int writeCount() const
    {
        QMutexLocker locker(&m_lock);
        return m_writes;
    }
    int readCount() const
    {
        QMutexLocker locker(&m_lock);
        return m_reads;
    }

private:
    void waitAsWriting()
    {
        if (const auto delay = m_writeDelay.load(); delay.count() > 0)
            QThread::msleep(static_cast<unsigned long>(delay.count()));
        QMutexLocker locker(&m_lock);
        m_writeThreads.append(QThread::currentThread());
    }

    std::atomic<std::chrono::milliseconds> m_readDelay{std::chrono::milliseconds(0)};
    std::atomic<std::chrono::milliseconds> m_writeDelay{std::chrono::milliseconds(0)};
    std::atomic<Place> m_place{Place::Keyring};
    mutable QMutex m_lock;  // guards every field below
    QMap<QPair<QString, QString>, QByteArray> m_items;
    std::optional<QByteArray> m_readBack;
    bool m_failReads = false;
    QString m_failReadsOf;
    bool m_failWrites = false;
    int m_writes = 0;
    int m_reads = 0;
    QList<QThread*> m_writeThreads;
};

}  // namespace harkwell
