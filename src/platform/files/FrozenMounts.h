#pragma once
// The mounts inside a local folder that do not answer, and whether a folder itself does. The vault
// and workspace listings walk their folders in this process, and a thread that opened a frozen
// mount would be held in the kernel until the mount answered: its listing would be lost, and the
// process could not end before it. So each mount below the folder is first asked by a child
// process under a short time limit, and the walk leaves out those that did not answer. Blocking,
// for a worker thread.

#include "platform/childprocess/ProcessRunner.h"
#include "platform/files/StuckMounts.h"

#include <QSet>
#include <QStringList>

#include <chrono>
#include <functional>

namespace harkwell {

class FrozenMounts {
public:
    static constexpr std::chrono::milliseconds kProbeLimit{2000};

    // The mount points strictly below `folder` that did not list their first entry within `limit`,
    // or whose last probe is still stuck (those are not asked again until it has gone). Mounts the
    // walk would never reach (below a pruned name, or a hidden one when `skipHidden`) are not asked.
    // `stuck` keeps the mounts whose probe stayed stuck, for every later probe.
    static QStringList below(const QString& folder, const QSet<QString>& prunedNames, bool skipHidden, StuckMounts& stuck,
        ProcessRunner& runner, std::chrono::milliseconds limit = kProbeLimit);

    // Whether `folder` itself does not answer, asked the same way before a listing or a count
    // touches it (its own path may lie on a network share that has gone). A folder that a look
    // reaches on local disks alone is not asked: it cannot hang.
    static bool isFrozen(
        const QString& folder, StuckMounts& stuck, ProcessRunner& runner, std::chrono::milliseconds limit = kProbeLimit);
    // As isFrozen(), asked a step at a time: first whether the folder can be looked up, then whether
    // it opens and reads. Each step has `limit` for each call it makes of the mount (the read step
    // makes kReadStepCalls: a look-up, the open, a look at what opened, a read and a look-up of the
    // first entry), and `stepping` is told that count before the step starts; `answered` is told
    // after each step that answers. So a slow mount that answers each call in time counts as
    // answering, however long the steps take together.
    static bool isFrozenStepwise(const QString& folder, std::chrono::milliseconds limit, const std::function<void()>& answered,
        StuckMounts& stuck, ProcessRunner& runner, const std::function<void(int calls)>& stepping = {});
    static constexpr int kReadStepCalls = 5;
};

}  // namespace harkwell
