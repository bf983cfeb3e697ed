// A watched folder on the local disk at scale: a folder of N audio files (10,000 by default), made
// once and kept, then in one run
//   - the folder's listing through its call thread (FolderCalls), against a bare readdir;
//   - its first index (every file's time asked, one ledger write);
//   - a poll that finds nothing new, as every poll after the first does;
// each through the local file system alone and through the application's (which asks the mount
// table at every call whether the file helper's child should make it), the two in turn.
// Each figure is the median of its rounds, in milliseconds of wall time.
// Usage: capture_bench [--files N] [folder] [rounds]. The folder defaults to
// /tmp/harkwell-capture-bench-<N>.

#include "capture/CaptureStateStore.h"
#include "capture/FolderCalls.h"
#include "capture/FolderWatcher.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/clock/Clock.h"
#include "platform/files/FileHelper.h"
#include "platform/files/StuckMounts.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/filesystem/MountAwareFileSystem.h"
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

struct Figures {
    double listing = 0;
    double index = 0;
    double poll = 0;
};

// One round of each measure through `files`.
Figures measureOnce(FileSystem& files, const QString& folder)
{
    const auto timed = [](const std::function<void()>& work) { return medianMs(1, work); };
    Figures figures;
    StuckMounts stuckMounts;
    FolderCalls calls(files, stuckMounts, childProcesses, folder, QStringLiteral("Bench"));
    figures.listing = timed([&] { (void)calls.listFolder(folder); });
    QThreadPool probeThreads;
    const CaptureProbes probes{files, ffmpegDurations, wallClock, childProcesses, probeThreads, stuckMounts};
    const WatchedFolder watched = WatchedFolder::generic(folder, QStringLiteral("Bench"));
    figures.index = timed([&] {
        QFile::remove(Paths::stateFile());
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
        FolderWatcher watcher(watched, store, probes);
        (void)watcher.runInitialIndex();
    });
    CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
    FolderWatcher watcher(watched, store, probes);
    (void)watcher.runInitialIndex();
    figures.poll = timed([&] { (void)QCoro::waitFor(watcher.poll()); });
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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
    // The application's: a call about a local folder is made here; the helper's child is never started.
    FileHelper helper(childProcesses, QByteArrayLiteral("/proc/self/exe"));
    MountAwareFileSystem applicationFiles(localFiles, helper);
    std::vector<double> listing[2], index[2], poll[2];
    for (int round = 0; round < rounds; ++round) {
        for (int which : {0, 1}) {
            const Figures figures = measureOnce(which == 0 ? static_cast<FileSystem&>(localFiles) : applicationFiles, folder);
            listing[which].push_back(figures.listing);
            index[which].push_back(figures.index);
            poll[which].push_back(figures.poll);
        }
    }

    std::printf("capture bench: %d files in %s, median of %d rounds\n", files, qPrintable(folder), rounds);
    std::printf("  bare readdir          %9.2f ms\n", bare);
    std::printf("                        %12s %16s %7s\n", "local calls", "as the app runs", "ratio");
    const auto row = [](const char* what, const std::vector<double>* values) {
        const double local = median(values[0]);
        const double application = median(values[1]);
        std::printf("  %-21s %9.2f ms %13.2f ms %7.2f\n", what, local, application, application / local);
    };
    row("listing (call thread)", listing);
    row("first index", index);
    row("poll, nothing new", poll);
    return 0;
}
