#pragma once
// The desktop and machine the process works with: the clock, the file system (and the one list of
// mounts that hold a child left behind), child processes,
// the running applications, the recordings' durations, the application launcher, the file manager
// and the mail program. Made once in main(), with the application's services, and handed to each
// service that works with them; tests hand their own (or fakes) to the same constructors.

#include "foundation/HarkwellLog.h"
#include "platform/apps/DesktopApplicationLauncher.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/clock/Clock.h"
#include "platform/filemanager/DesktopFileManager.h"
#include "platform/files/FileHelper.h"
#include "platform/files/StuckMounts.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/filesystem/MountAwareFileSystem.h"
#include "platform/mail/XdgEmailComposer.h"
#include "platform/media/FfmpegDurationProbe.h"
#include "platform/media/MountAwareDurationProbe.h"
#include "platform/runningapps/ProcRunningApplications.h"
#include "platform/workspace/Workspace.h"

#include <QDBusConnection>

namespace harkwell {

struct LiveBackends {
    SystemClock clock;
    SpawnProcessRunner processes;
    // Made once and never destroyed (main() makes this with new): probes may outlive exit.
    StuckMounts stuckMounts;
    // Files off the local disks are looked at and read by child processes of this same binary.
    FileHelper fileHelper{
        processes, stuckMounts, QByteArrayLiteral("/proc/self/exe"), [](const QString& line) { HarkwellLog::log(line); }};
    LocalFileSystem localFiles;
    MountAwareFileSystem files{localFiles, fileHelper};
    ProcRunningApplications runningApplications;
    FfmpegDurationProbe localDurations;
    MountAwareDurationProbe durations{localDurations, fileHelper};
    DesktopApplicationLauncher launcher;
    DesktopWorkspace workspace;  // where the file manager does not answer on the bus
    DesktopFileManager fileManager{QDBusConnection::sessionBus(), workspace};
    XdgEmailComposer mail;
};

}  // namespace harkwell
