#pragma once
// The file helper's children this test process has running, read from /proc: what a test kills to
// play a helper that crashes, and counts to see that calls at rest start none.

#include "platform/files/FileHelper.h"

#include <QDir>
#include <QFile>
#include <QList>

#include <sys/types.h>

namespace harkwell::test {

inline QList<pid_t> helperChildren()
{
    // Each thread's children, as the kernel lists them: a look at the few children of this
    // process, not at every process of the machine.
    QList<pid_t> found;
    for (const QString& thread : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(QStringLiteral("/proc/self/task/%1/children").arg(thread));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : children.readAll().split(' ')) {
            bool numbered = false;
            const pid_t pid = pid_t(child.toInt(&numbered));
            QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (numbered && command.open(QIODevice::ReadOnly) && command.read(4096).contains(FileHelper::kOption))
                found.append(pid);
        }
    }
    return found;
}

}  // namespace harkwell::test
