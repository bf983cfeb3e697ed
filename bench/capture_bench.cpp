// A watched folder on the local disk at scale: a folder of N audio files (10,000 by default), made
// once and kept, then in one run
//   - the folder's listing through its call thread (FolderCalls), against a bare readdir;
//   - its first index (every file's time asked, one ledger write);
//   - a poll that finds nothing new, as every poll after the first does;
// each through the local file system alone and through the application's (which asks the mount
// table at every call whether the file helper's child should make it), the two in turn.
// Then the same files as a share that answers every call at once (the tests' FUSE fixture, a
// network share on a LAN), through the application's file system, whose calls there are made by
// harkwell's own helper child, beside the local folder in turn: wall time, processor time of this
// process and its helpers, and the processes a poll at rest starts; and what find(1) alone takes to
// read the same folders' times and names, the floor the fixture itself sets.
// Each figure is the median of its rounds, in milliseconds.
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
#include "platform/threads/ThreadPool.h"
#include "support/HelperChildren.h"
#include "support/SlowMount.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace harkwell;

namespace {

// The machine's own, which the measurements work with.
SystemClock wallClock;
LocalFileSystem localFiles;
SpawnProcessRunner childProcesses;
FfmpegDurationProbe ffmpegDurations;

// The system's runner, counting the children it starts.
class CountingRunner final : public ProcessRunner {
public:
    using ProcessRunner::run;
    std::expected<ProcessRun, ProcessError> run(
        const QList<QByteArray>& arguments, std::chrono::milliseconds limit, const ProcessOptions& options) override
    {
        ++started;
        return childProcesses.run(arguments, limit, options);
    }
    std::expected<std::unique_ptr<ProcessConversation>, ProcessError> converse(
        const QList<QByteArray>& arguments, const ProcessOptions& options) override
    {
        ++started;
        return childProcesses.converse(arguments, options);
    }
    std::atomic<int> started = 0;
};

// Processor time of this process and of its helper children still running, in milliseconds.
double processorMs()
{
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    double ms = (self.ru_utime.tv_sec + self.ru_stime.tv_sec) * 1e3 + (self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e3;
    for (const pid_t child : test::helperChildren()) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray fields = stat.readAll();
        const QList<QByteArray> after = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
        ms += (after.value(11).toDouble() + after.value(12).toDouble()) * 1e3 / double(::sysconf(_SC_CLK_TCK));
    }
    return ms;
}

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
    double indexProcessor = 0;
    double pollProcessor = 0;
    int pollStarted = 0;  // processes a poll at rest started
};

// One round of each measure through `files`.
Figures measureOnce(FileSystem& files, const QString& folder, CountingRunner& runner)
{
    const auto timed = [](const std::function<void()>& work) { return medianMs(1, work); };
    Figures figures;
    StuckMounts stuckMounts;
    FolderCalls calls(files, stuckMounts, runner, folder, QStringLiteral("Bench"));
    figures.listing = timed([&] { (void)calls.listFolder(folder); });
    ThreadPool probeThreads;
    const CaptureProbes probes{files, ffmpegDurations, wallClock, runner, probeThreads, stuckMounts};
    const WatchedFolder watched = WatchedFolder::generic(folder, QStringLiteral("Bench"));
    // A share's client keeps what it looked up for a second: the index is not to find the listing's
    // look-ups there.
    QThread::msleep(1100);
    double processor = processorMs();
    figures.index = timed([&] {
        QFile::remove(Paths::stateFile());
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
        FolderWatcher watcher(watched, store, probes);
        (void)watcher.runInitialIndex();
    });
    figures.indexProcessor = processorMs() - processor;
    CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), wallClock);
    FolderWatcher watcher(watched, store, probes);
    (void)watcher.runInitialIndex();
    // At rest: a poll of its own, past the second a folder's last answer stands for.
    QThread::msleep(1100);
    const int started = runner.started;
    processor = processorMs();
    // As the coordinator polls: the access check's listing serves the poll.
    figures.poll = timed([&] {
        QList<FolderEntry> listed;
        if (watcher.accessState(&listed).isOk())
            (void)QCoro::waitFor(watcher.poll({}, listed));
    });
    figures.pollProcessor = processorMs() - processor;
    figures.pollStarted = runner.started - started;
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
    CountingRunner runner;
    StuckMounts stuck;
    FileHelper helper(runner, stuck, QByteArrayLiteral(HARKWELL_BINARY), {});
    MountAwareFileSystem applicationFiles(localFiles, helper);
    std::vector<Figures> measured[2];
    for (int round = 0; round < rounds; ++round)
        for (int which : {0, 1})
            measured[which].push_back(
                measureOnce(which == 0 ? static_cast<FileSystem&>(localFiles) : applicationFiles, folder, runner));

    std::printf("capture bench: %d files in %s, median of %d rounds\n", files, qPrintable(folder), rounds);
    std::printf("  bare readdir          %9.2f ms\n", bare);
    const auto table = [](const char* left, const char* right, const std::vector<Figures>* values) {
        std::printf("                        %12s %16s %7s\n", left, right, "ratio");
        const auto row = [&](const char* what, double Figures::*field) {
            std::vector<double> sides[2];
            for (int which : {0, 1})
                for (const Figures& figures : values[which])
                    sides[which].push_back(figures.*field);
            const double a = median(sides[0]);
            const double b = median(sides[1]);
            std::printf("  %-21s %9.2f ms %13.2f ms %7.2f\n", what, a, b, a > 0 ? b / a : 0.0);
        };
        row("listing (call thread)", &Figures::listing);
        row("first index", &Figures::index);
        row("  processor", &Figures::indexProcessor);
        row("poll, nothing new", &Figures::poll);
        row("  processor", &Figures::pollProcessor);
        int started = 0;
        for (const Figures& figures : values[1])
            started = std::max(started, figures.pollStarted);
        std::printf("  processes a poll at rest started (most in a round): %d\n", started);
    };
    table("local calls", "as the app runs", measured);

    // The same files on a share that answers at once, beside the local folder, in turn.
    const QString mountPoint = folder + QStringLiteral(".share");
    QDir().mkpath(mountPoint);
    const std::unique_ptr<test::SlowMount> share = test::SlowMount::answeringSlowly(mountPoint, folder, 0.0);
    if (!share->start()) {
        std::printf("  share: not measured (%s)\n", qPrintable(share->error()));
        return 1;
    }
    std::vector<Figures> beside[2];
    for (int round = 0; round < rounds; ++round) {
        beside[0].push_back(measureOnce(localFiles, folder, runner));
        beside[1].push_back(measureOnce(applicationFiles, mountPoint, runner));
    }
    std::printf("the same files on a share answering at once (FUSE), through the application's file system\n");
    table("local folder", "share", beside);
    std::printf("  helper processes started in all: %d\n", int(runner.started));

    // What the fixture itself costs, without harkwell: find(1) reading each entry's time (what a
    // first index asks) and each name alone (what a poll at rest asks), local and share in turn.
    const auto command = [](const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(program, arguments);
        process.waitForFinished(-1);
    };
    // find(1) looks up every entry for its time; ls -f reads the names alone.
    const auto times = [&](const QString& where) {
        command(QStringLiteral("find"), {where, QStringLiteral("-mindepth"), QStringLiteral("1"), QStringLiteral("-maxdepth"),
                                            QStringLiteral("1"), QStringLiteral("-printf"), QStringLiteral("%T@\n")});
    };
    const auto names = [&](const QString& where) { command(QStringLiteral("ls"), {QStringLiteral("-f"), where}); };
    std::printf("the fixture's floor: find(1) and ls(1) alone\n");
    std::printf("                        %12s %16s %7s\n", "local folder", "share", "ratio");
    for (const auto& [what, read] : {std::pair{"times (find %T@)", std::function<void(const QString&)>(times)},
             std::pair{"names (ls -f)", std::function<void(const QString&)>(names)}}) {
        std::vector<double> sides[2];
        for (int round = 0; round < rounds; ++round) {
            QThread::msleep(1100);  // past the time the share's client keeps what it looked up
            sides[0].push_back(medianMs(1, [&] { read(folder); }));
            sides[1].push_back(medianMs(1, [&] { read(mountPoint); }));
        }
        const double a = median(sides[0]);
        const double b = median(sides[1]);
        std::printf("  %-21s %9.2f ms %13.2f ms %7.2f\n", what, a, b, a > 0 ? b / a : 0.0);
    }
    return 0;
}
