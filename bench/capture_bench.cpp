// A watched folder on the local disk at scale: a folder of N audio files (10,000 by default), made
// once and kept, then in one run
//   - the folder's listing through its call thread (FolderCalls), against a bare readdir;
//   - its first index (every file's time asked, one ledger write);
//   - a poll that finds nothing new, as every poll after the first does.
// Each figure is the median of its rounds, in milliseconds of wall time.
// Usage: capture_bench [--files N] [folder] [rounds]. The folder defaults to
// /tmp/harkwell-capture-bench-<N>.

#include "capture/CaptureStateStore.h"
#include "capture/FolderCalls.h"
#include "capture/FolderWatcher.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/clock/Clock.h"
#include "platform/files/StuckMounts.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/media/AudioDurationProbe.h"
#include "platform/media/FfmpegDurationProbe.h"
#include "platform/paths/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <dirent.h>

using namespace harkwell;

namespace {

// The machine's own, which the measurements work with.
SystemClock wallClock;
LocalFileSystem localFiles;
SpawnProcessRunner childProcesses;
FfmpegDurationProbe ffmpegDurations;

double medianMs(int rounds, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void makeFolder(const QString& folder, int files)
{
    QDir().mkpath(folder);
    if (QDir(folder).entryList(QDir::Files).size() >= files)
        return;
    for (int i = 0; i < files; ++i) {
        QFile file(folder + QStringLiteral("/memo-%1.m4a").arg(i, 6, 10, QLatin1Char('0')));
        if (file.open(QIODevice::WriteOnly))
            file.write("audio");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    int files = 10'000;
    if (arguments.size() >= 2 && arguments.first() == QLatin1String("--files")) {
        files = arguments.at(1).toInt();
        arguments = arguments.mid(2);
    }
    const QString folder = arguments.value(0, QStringLiteral("/tmp/harkwell-capture-bench-%1").arg(files));
    const int rounds = arguments.value(1, QStringLiteral("9")).toInt();
    makeFolder(folder, files);

    // The ledger lives in a home of its own, so the user's is never touched.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_STATE_HOME", QFile::encodeName(home.path() + QStringLiteral("/state")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));

    const double bare = medianMs(rounds, [&] {
        DIR* dir = ::opendir(QFile::encodeName(folder).constData());
        while (dir && ::readdir(dir)) { }
        if (dir)
            ::closedir(dir);
    });
    StuckMounts stuckMounts;
    FolderCalls calls(localFiles, stuckMounts, childProcesses, folder, QStringLiteral("Bench"));
    const double listing = medianMs(rounds, [&] { (void)calls.listFolder(folder); });

    QThreadPool probeThreads;
    const CaptureProbes probes{localFiles, ffmpegDurations, wallClock, childProcesses, probeThreads, stuckMounts};
    const WatchedFolder watched = WatchedFolder::generic(folder, QStringLiteral("Bench"));
    const double index = medianMs(rounds, [&] {
        QFile::remove(Paths::stateFile());
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
        FolderWatcher watcher(watched, store, probes);
        (void)watcher.runInitialIndex();
    });
    CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
    FolderWatcher watcher(watched, store, probes);
    (void)watcher.runInitialIndex();
    const double poll = medianMs(rounds, [&] { (void)QCoro::waitFor(watcher.poll()); });

    std::printf("capture bench: %d files in %s, median of %d rounds\n", files, qPrintable(folder), rounds);
    std::printf("  bare readdir          %9.2f ms\n", bare);
    std::printf("  listing (call thread) %9.2f ms\n", listing);
    std::printf("  first index           %9.2f ms\n", index);
    std::printf("  poll, nothing new     %9.2f ms\n", poll);
    return 0;
}
