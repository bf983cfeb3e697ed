#include "platform/files/FrozenMounts.h"

#include "platform/files/MountPoints.h"
#include "platform/syslog/SystemLog.h"

#include <QFile>

#include <future>
#include <vector>

namespace harkwell {

namespace {

// Whether the folder opened and read its first entry within the limit: what a walk would do first;
// with `lookUpOnly`, whether it could be looked up. A folder given by a symbolic link is the link's
// target, as the walk takes it.
bool answers(
    const QByteArray& folder, StuckMounts& stuck, ProcessRunner& runner, std::chrono::milliseconds limit, bool lookUpOnly = false)
{
    const QString path = QFile::decodeName(folder);
    if (stuck.isStuck(path))
        return false;
    // A relative path that began with "-" would be read as an option.
    const QByteArray argument = folder.startsWith('-') ? "./" + folder : folder;
    const auto probe
        = runner.run(lookUpOnly ? QList<QByteArray>{"find", "-H", argument, "-maxdepth", "0", "-quit"}
                                : QList<QByteArray>{"find", "-H", argument, "-mindepth", "1", "-maxdepth", "1", "-quit"},
            limit, {});
    if (!probe || probe->ending != ProcessRun::Ending::KilledAtLimit)
        return true;
    stuck.note(path, *probe);
    return false;
}

}  // namespace

QStringList FrozenMounts::below(const QString& folder, const QSet<QString>& prunedNames, bool skipHidden, StuckMounts& stuck,
    ProcessRunner& runner, std::chrono::milliseconds limit)
{
    QByteArray base = QFile::encodeName(folder);
    while (base.size() > 1 && base.endsWith('/'))
        base.chop(1);
    QList<QByteArray> mounts = MountPoints::below(base);
    mounts.removeIf([&](const QByteArray& mount) {
        for (const QByteArray& name : mount.mid(base == "/" ? 1 : base.size() + 1).split('/'))
            if ((skipHidden && name.startsWith('.')) || prunedNames.contains(QFile::decodeName(name)))
                return true;
        return false;
    });
    // Asked together, so that several frozen mounts cost one limit, not one each.
    std::vector<std::future<bool>> probes;
    probes.reserve(size_t(mounts.size()));
    for (const QByteArray& mount : mounts)
        probes.push_back(
            std::async(std::launch::async, [mount, &stuck, &runner, limit] { return answers(mount, stuck, runner, limit); }));
    QStringList frozen;
    for (qsizetype i = 0; i < mounts.size(); ++i) {
        if (probes[size_t(i)].get())
            continue;
        frozen.append(QFile::decodeName(mounts[i]));
        SystemLog::write(QStringLiteral("[harkwell] skipping frozen mount: %1").arg(frozen.last()));
    }
    return frozen;
}

bool FrozenMounts::isFrozen(const QString& folder, StuckMounts& stuck, ProcessRunner& runner, std::chrono::milliseconds limit)
{
    QByteArray path = QFile::encodeName(folder);
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return !MountPoints::staysOnLocalDisks(path) && !answers(path, stuck, runner, limit);
}

bool FrozenMounts::isFrozenStepwise(const QString& folder, std::chrono::milliseconds limit, const std::function<void()>& answered,
    StuckMounts& stuck, ProcessRunner& runner, const std::function<void(int calls)>& stepping)
{
    QByteArray path = QFile::encodeName(folder);
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    if (MountPoints::staysOnLocalDisks(path))
        return false;
    for (const bool lookUpOnly : {true, false}) {
        const int calls = lookUpOnly ? 1 : kReadStepCalls;
        if (stepping)
            stepping(calls);
        if (!answers(path, stuck, runner, limit * calls, lookUpOnly))
            return true;
        answered();
    }
    return false;
}

}  // namespace harkwell
