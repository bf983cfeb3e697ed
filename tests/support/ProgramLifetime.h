#pragma once
// What the application keeps to the end of the process, kept so by a test program too: work that
// outlives its test (a copy stuck on a dead mount, a listing its scanner let go) still uses them.

#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/files/StuckMounts.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/threads/ThreadPool.h"
#include "platform/walk/WatchShortage.h"

namespace harkwell::test {

// The remote copies' threads, made as the application makes them.
inline ThreadPool& programCopies()
{
    static ThreadPool* pool = [] {
        auto* made = new ThreadPool;
        made->setObjectName(QStringLiteral("hw.remote.copy"));
        made->setMaxThreadCount(4);
        made->setExpiryTimeout(10'000);
        return made;
    }();
    return *pool;
}

inline WatchShortage& programWatchShortage()
{
    static WatchShortage* shortage = new WatchShortage;
    return *shortage;
}

// The mounts whose probe stayed stuck: a probe may outlive the test that started it.
inline StuckMounts& programStuckMounts()
{
    static StuckMounts* mounts = new StuckMounts;
    return *mounts;
}

// The file system and child processes a watched folder's calls use: a call its caller let go at
// the deadline still runs on the folder's thread once the mount answers, after its test has ended.
inline LocalFileSystem& programFiles()
{
    static LocalFileSystem* files = new LocalFileSystem;
    return *files;
}

inline SpawnProcessRunner& programProcesses()
{
    static SpawnProcessRunner* runner = new SpawnProcessRunner;
    return *runner;
}

}  // namespace harkwell::test
