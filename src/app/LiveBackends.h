#pragma once
// The desktop and machine the process works with: the clock, the file system, child processes,
// the running applications, the recordings' durations, the application launcher, the file manager
// and the mail program. Made once in main(), with the application's services, and handed to each
// service that works with them; tests hand their own (or fakes) to the same constructors.

#include "platform/apps/DesktopApplicationLauncher.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/clock/Clock.h"
#include "platform/filemanager/DesktopFileManager.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/mail/XdgEmailComposer.h"
#include "platform/media/FfmpegDurationProbe.h"
#include "platform/runningapps/ProcRunningApplications.h"
#include "platform/workspace/Workspace.h"

#include <QDBusConnection>

namespace harkwell {

struct LiveBackends {
    SystemClock clock;
    LocalFileSystem files;
    SpawnProcessRunner processes;
    ProcRunningApplications runningApplications;
    FfmpegDurationProbe durations;
    DesktopApplicationLauncher launcher;
    DesktopWorkspace workspace;  // where the file manager does not answer on the bus
    DesktopFileManager fileManager{QDBusConnection::sessionBus(), workspace};
    XdgEmailComposer mail;
};

}  // namespace harkwell
