#include "platform/instance/InstanceLock.h"

#include <QDir>
#include <QFileInfo>

namespace harkwell {

InstanceLock::InstanceLock(QStringList paths) : m_paths(std::move(paths)) { }

InstanceLock::~InstanceLock() = default;

std::expected<void, InstanceLockError> InstanceLock::acquire()
{
    m_locks.clear();
    for (const QString& path : std::as_const(m_paths)) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        auto lock = std::make_unique<QLockFile>(path);
        // An instance runs for days: only a dead owner makes the lock stale, never its age.
        lock->setStaleLockTime(0);
        if (lock->tryLock(0)) {
            m_locks.push_back(std::move(lock));
            continue;
        }
        // Any one held is another instance's: those taken go again.
        m_locks.clear();
        if (lock->error() == QLockFile::LockFailedError) {
            qint64 pid = 0;
            QString host;
            QString application;
            lock->getLockInfo(&pid, &host, &application);
            return std::unexpected(InstanceLockError{QStringLiteral("another instance is already running (pid %1)").arg(pid)});
        }
        return std::unexpected(InstanceLockError{QStringLiteral("could not create the lock file %1").arg(path)});
    }
    return {};
}

}  // namespace harkwell
