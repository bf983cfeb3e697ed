#pragma once
// Mounts whose last probe or listing is still stuck in the kernel after its kill, by mount path (or
// by the folder a probe was held in). One list for the process: every probe and file helper notes
// into it and asks it.
// Such a mount is not probed again until that child has gone: each new probe would leave one more
// process behind. Shared by every thread. The application makes one and never destroys it, since
// probes may outlive exit; whatever probes holds it for as long as its probes may run.

#include "platform/childprocess/ProcessRunner.h"

#include <QHash>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

namespace harkwell {

class StuckMounts {
public:
    // True while the child last noted for the mount has not gone.
    bool isStuck(const QString& mountPath);
    // Whether `path` lies at or below a mount (or folder) whose noted child has not gone.
    bool holds(const QString& path);
    // Whether any mount's child has been noted and not yet found gone.
    bool any();
    // Keeps the mount's child when it was still there after its kill.
    void note(const QString& mountPath, const ProcessRun& run);

private:
    std::mutex m_lock;  // guards m_children: mounts are probed on many threads
    QHash<QString, std::shared_ptr<const std::atomic<bool>>> m_children;
};

}  // namespace harkwell
