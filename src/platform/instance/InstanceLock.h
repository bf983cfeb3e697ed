#pragma once
// Keeps one Harkwell per user: the first process holds its lock files (Paths::instanceLockFiles)
// for its lifetime, and a later one that finds any of them held is refused; a lock left by a
// process that is gone is taken over.

#include <QLockFile>
#include <QString>
#include <QStringList>

#include <expected>
#include <memory>
#include <vector>

namespace harkwell {

struct InstanceLockError {
    QString text;  // user-facing
};

class InstanceLock {
public:
    explicit InstanceLock(QString path) : InstanceLock(QStringList{std::move(path)}) { }
    explicit InstanceLock(QStringList paths);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    std::expected<void, InstanceLockError> acquire();

private:
    QStringList m_paths;
    std::vector<std::unique_ptr<QLockFile>> m_locks;
};

}  // namespace harkwell
