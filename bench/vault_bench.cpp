// The vault at scale: a tree of 100,000 files in 5,000 folders (or any number of files, twenty a
// folder and a hundred folders under each top one), built once and kept, then in one run
//   - the vault listing (which asks its files' times and builds its entries on a few threads)
//     against `find -type f` and `fd -j1` (one thread each), alternated, as ratios of wall time,
//     beside the kernel's floor (every folder read and every file's times asked, nothing kept) on
//     one thread and on as many as the listing uses;
//   - search latency per keystroke (queries typed letter by letter) and per query typed at once,
//     against a whole `fzf --filter` process on the same paths;
//   - what a refresh costs when nothing changed, and that it wrote nothing;
//   - the peak memory of the process;
//   - with HARKWELL_BINARY set, the application itself at rest on the tree: its memory, its
//     processor time and what it writes while nothing changes.
//   - the scan cache's save and load at the listing's size, in the compact form and the JSON one.
// Usage: [HARKWELL_BINARY=…] vault_bench [--files N] [tree folder] [rounds]. N defaults to 100,000
// and the tree to a folder named after its size: /tmp/harkwell-vault-bench-100k, …-1m. `vault_bench --list-once TREE` lists the
// tree once and exits, for timing the whole process beside `find` with an outside tool; `vault_bench --list-rounds TREE [rounds]`
// lists it a few times in one process, to profile. `vault_bench --cache FILES [rounds]`
// gives the scan cache's figures alone for FILES made-up entries (a million needs no tree);
// `--at-rest` (with HARKWELL_BINARY) only watches the application at rest on the tree.

#include "foundation/Settings.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/clock/Clock.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/StuckMounts.h"
#include "platform/limits/ProcessLimits.h"
#include "platform/memory/HeapRelease.h"
#include "platform/paths/Paths.h"
#include "platform/threads/ThreadPool.h"
#include "platform/walk/TreeWalk.h"
#include "platform/walk/WatchShortage.h"
#include "vault/FileScanner.h"
#include "vault/ListingMemory.h"
#include "vault/LiveScanListers.h"
#include "vault/RecentFileListing.h"
#include "vault/ScanCache.h"
#include "vault/SearchIndex.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace harkwell;

namespace {

// The machine's own, which the measurements work with.
SpawnProcessRunner childProcesses;
SystemClock wallClock;

constexpr int kSubFolders = 100;
constexpr int kFilesPerFolder = 20;
constexpr long kDefaultFiles = 100000;

// The tree's size, set once from the command line: whole folders of kFilesPerFolder files.
long gFiles = kDefaultFiles;
long folderCount() { return (gFiles + kFilesPerFolder - 1) / kFilesPerFolder; }

// "100k", "1m", or the count itself: the default tree's folder is named after its size.
QString sizeName(long files)
{
    if (files % 1000000 == 0)
        return QString::number(files / 1000000) + QLatin1Char('m');
    if (files % 1000 == 0)
        return QString::number(files / 1000) + QLatin1Char('k');
    return QString::number(files);
}

const char* const kWords[] = {"meeting", "plan", "budget", "notes", "board", "standup", "review", "client", "förberedelse",
    "résumé", "draft", "report", "idea", "weekly", "samtal", "projekt"};
const char* const kExtensions[] = {"md", "md", "md", "pdf", "txt", "docx"};

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p / 100.0 * double(values.size() - 1) + 0.5));
    return values[index];
}

double median(const std::vector<double>& values) { return percentile(values, 50); }

double processCpuMs()
{
    struct timespec now { };
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

double threadCpuMs()
{
    struct timespec now { };
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// What the kernel alone asks of a listing that dates its files: every folder read, every file of
// a wanted extension stat'ed, nothing kept. No listing that needs the files' times can go below it.
long statFloor(int fd)
{
    struct Entry64 {
        ino64_t inode;
        off64_t offset;
        unsigned short length;
        unsigned char type;
        char name[];
    };
    alignas(8) char buffer[32768];
    std::vector<std::pair<std::string, unsigned char>> children;
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const Entry64*>(buffer + at);
            at += entry->length;
            if (entry->name[0] != '.')
                children.emplace_back(entry->name, entry->type);
        }
    }
    long files = 0;
    for (const auto& [name, type] : children) {
        if (type == DT_DIR) {
            const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                files += statFloor(child);
                ::close(child);
            }
        } else if (type == DT_REG) {
            struct statx info { };
            if (::statx(fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &info) == 0)
                ++files;
        }
    }
    return files;
}

// The same floor on `threads` threads taking folders from one stack, as the walk's readers do:
// what a walk that asks every file's times costs at the least when it reads in parallel.
long statFloorParallel(int rootFd, int threads)
{
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::string> stack{std::string()};
    int busy = 0;
    std::atomic<long> files = 0;
    const auto work = [&] {
        alignas(8) char buffer[32768];
        std::vector<std::string> found;
        long mine = 0;
        for (;;) {
            std::string folder;
            {
                std::unique_lock guard(lock);
                wake.wait(guard, [&] { return !stack.empty() || busy == 0; });
                if (stack.empty())
                    break;
                folder = std::move(stack.back());
                stack.pop_back();
                ++busy;
            }
            const int fd
                = ::openat(rootFd, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            for (long got; fd >= 0 && (got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
                for (long at = 0; at < got;) {
                    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                    at += entry->d_reclen;
                    if (entry->d_name[0] == '.')
                        continue;
                    if (entry->d_type == DT_DIR) {
                        found.push_back(folder.empty() ? std::string(entry->d_name) : folder + '/' + entry->d_name);
                    } else if (entry->d_type == DT_REG) {
                        struct statx info { };
                        if (::statx(fd, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &info) == 0)
                            ++mine;
                    }
                }
            }
            if (fd >= 0)
                ::close(fd);
            std::lock_guard guard(lock);
            for (std::string& below : found)
                stack.push_back(std::move(below));
            found.clear();
            --busy;
            wake.notify_all();
        }
        wake.notify_all();
        files += mine;
    };
    std::vector<std::thread> others;
    for (int index = 1; index < threads; ++index)
        others.emplace_back(work);
    work();
    for (std::thread& other : others)
        other.join();
    return files;
}

// Files dated over the last 40 days (so the look-back keeps about three quarters), named like
// notes: some with a date prefix, some with non-ASCII letters.
void buildTree(const QString& root)
{
    const QString marker = root + QStringLiteral("/.complete");
    if (QFile done(marker); done.open(QIODevice::ReadOnly)) {
        // The marker names the tree's size (empty in trees of the first, 100k-only, bench).
        const QByteArray text = done.readAll().trimmed();
        const long built = text.isEmpty() ? kDefaultFiles : text.toLong();
        if (built != gFiles) {
            std::fprintf(stderr, "%s holds a tree of %ld files, not %ld: give --files %ld or another folder\n", qPrintable(root),
                built, gFiles, built);
            std::exit(2);
        }
        return;
    }
    // Only a tree this bench made is ever rebuilt: a folder of someone else's (or a half-built
    // tree, which holds no marker yet) is refused rather than emptied, and a tree is only built
    // in a folder that is new or empty.
    const QDir folder(root);
    if (folder.exists() && !folder.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        std::fprintf(stderr, "%s holds files but no %s: not a tree of this bench; give an empty or new folder\n",
            qPrintable(root), ".complete");
        std::exit(2);
    }
    std::printf("building the tree at %s ...\n", qPrintable(root));
    std::fflush(stdout);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    long n = 0;
    const long topFolders = (folderCount() + kSubFolders - 1) / kSubFolders;
    for (long top = 0; top < topFolders; ++top) {
        for (long sub = 0; sub < kSubFolders && top * kSubFolders + sub < folderCount(); ++sub) {
            const QString folder = QStringLiteral("%1/area-%2 %3/%4-%5")
                                       .arg(root)
                                       .arg(top)
                                       .arg(QString::fromUtf8(kWords[top % 16]))
                                       .arg(QString::fromUtf8(kWords[(top + sub) % 16]))
                                       .arg(sub);
            QDir().mkpath(folder);
            for (int f = 0; f < kFilesPerFolder && n < gFiles; ++f, ++n) {
                const int day = 1 + (n * 7) % 28;
                const QString name = (n % 3 == 0 ? QStringLiteral("26%1%2-")
                                                       .arg(1 + n % 12, 2, 10, QLatin1Char('0'))
                                                       .arg(day, 2, 10, QLatin1Char('0'))
                                                 : QString())
                                     + QString::fromUtf8(kWords[n % 16]) + QLatin1Char('-')
                                     + QString::fromUtf8(kWords[(n / 16) % 16]) + QStringLiteral("-%1.").arg(n)
                                     + QString::fromLatin1(kExtensions[n % 6]);
                const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
                const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0) {
                    std::perror(path.constData());
                    std::exit(1);
                }
                const struct timespec times[2] = {{now, 0}, {now - (n % 40) * 86400 - n % 3600, 0}};
                ::futimens(fd, times);
                ::close(fd);
            }
        }
    }
    QFile out(marker);
    if (out.open(QIODevice::WriteOnly))
        out.write(QByteArray::number(qlonglong(gFiles)));
}

// Entries named and dated as buildTree names and dates its files, without the files: for the scan
// cache's figures at sizes beyond the tree's.
QList<FileEntry> syntheticEntries(qsizetype count)
{
    const QString root = QStringLiteral("/tmp/harkwell-vault-bench-synthetic");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QList<FileEntry> entries;
    entries.reserve(count);
    for (qsizetype n = 0; n < count; ++n) {
        const qsizetype folder = n / kFilesPerFolder;
        const qsizetype top = folder / kSubFolders % 50;  // as these figures were first taken
        const qsizetype sub = folder % kSubFolders;
        FileEntry entry;
        entry.id = QUuid::createUuid();
        entry.setParentFolder(QString::fromUtf8(kWords[(top + sub) % 16]) + QLatin1Char('-') + QString::number(sub));
        entry.setFilename(QString::fromUtf8(kWords[n % 16]) + QLatin1Char('-') + QString::fromUtf8(kWords[(n / 16) % 16])
                          + QLatin1Char('-') + QString::number(n) + QLatin1Char('.') + QString::fromLatin1(kExtensions[n % 6]));
        entry.setRelativePath(QStringLiteral("area-") + QString::number(folder / kSubFolders) + QLatin1Char(' ')
                              + QString::fromUtf8(kWords[top % 16]) + QLatin1Char('/') + entry.parentFolder() + QLatin1Char('/')
                              + entry.filename());
        entry.modificationDate = QDateTime::fromSecsSinceEpoch(now - (n % 40) * 86400 - n % 3600, Qt::UTC);
        entry.creationDate = entry.modificationDate;
        entry.size = n % 5000;
        entry.setFullPath(FileLocation(root, entry.relativePath()));
        entry.setFileType(QString::fromLatin1(kExtensions[n % 6]));
        entries.append(entry);
    }
    return entries;
}

// The scan cache at a listing's size: the JSON form earlier versions wrote against the compact one.
// Each saved the way the scanner saves it (whole, replacing the file) and read the way a start reads
// it; the compact form also saved again unchanged, which writes nothing.
void scanCacheFigures(const QList<FileEntry>& entries, int rounds)
{
    const QDateTime savedAt = QDateTime::currentDateTimeUtc();
    const auto bytesOf = [](const QString& path) { return QFileInfo(path).size(); };
    std::vector<double> jsonSave, jsonLoad, compactSave, compactLoad, compactLoadCpu, unchangedSave;
    qint64 jsonBytes = 0;
    qint64 compactBytes = 0;
    bool allRead = true;
    for (int round = 0; round < rounds; ++round) {
        QFile::remove(ScanCache::filePath());
        auto start = std::chrono::steady_clock::now();
        if (round == 0) {  // slow enough at a million entries that one round has to do
            {
                const QByteArray json
                    = QJsonDocument(ScanCache{entries, {}, savedAt, {}}.toJson()).toJson(QJsonDocument::Compact);
                QDir().mkpath(Paths::cachesFolder());
                allRead
                    = AtomicFile::write(Paths::scanCacheFile(), json, AtomicFile::Durability::Unsynced).has_value() && allRead;
            }
            jsonSave.push_back(msSince(start));
            jsonBytes = bytesOf(Paths::scanCacheFile());
            start = std::chrono::steady_clock::now();
            const auto loaded = ScanCache::load();  // no compact file: the JSON one
            allRead = loaded && loaded->vaultFiles.size() == entries.size() && !loaded->listingDigest && allRead;
            jsonLoad.push_back(msSince(start));
        }

        start = std::chrono::steady_clock::now();
        const auto digest = ScanCache::save(entries, {}, savedAt);
        compactSave.push_back(msSince(start));
        compactBytes = bytesOf(ScanCache::filePath());
        allRead = digest && !QFile::exists(Paths::scanCacheFile()) && allRead;
        start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuMs();
        {
            const auto loaded = ScanCache::load();
            allRead = loaded && loaded->vaultFiles.size() == entries.size() && loaded->listingDigest == *digest && allRead;
        }
        compactLoad.push_back(msSince(start));
        compactLoadCpu.push_back(threadCpuMs() - cpuStart);
        start = std::chrono::steady_clock::now();
        (void)ScanCache::save(entries, {}, savedAt.addSecs(1), *digest);
        unchangedSave.push_back(msSince(start));
    }
    std::printf("\nscan cache of %lld entries, JSON once, compact median of %d rounds (page cache warm, nothing synced):\n",
        (long long)entries.size(), rounds);
    std::printf("  JSON (earlier)  %8.1f MB   save %8.1f ms   load %8.1f ms\n", double(jsonBytes) / 1e6, median(jsonSave),
        median(jsonLoad));
    std::printf("  compact         %8.1f MB   save %8.1f ms   load %8.1f ms (processor %.1f ms)   unchanged save %.1f ms (writes "
                "nothing)%s\n",
        double(compactBytes) / 1e6, median(compactSave), median(compactLoad), median(compactLoadCpu), median(unchangedSave),
        allRead ? "" : "   READ BACK WRONG");
    QFile::remove(ScanCache::filePath());
}

// Started with posix_spawn (no copy of this large process's page tables, which fork would make and
// bill to the child's time).
pid_t spawn(const QStringList& argv, int in, int out)
{
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<QByteArray> bytes;
    for (const QString& arg : argv)
        bytes.push_back(arg.toLocal8Bit());
    std::vector<char*> args;
    for (QByteArray& arg : bytes)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The wall time of a whole child process, its output to /dev/null; its processor time (user and
// system) into `cpuMs` when given.
double runProcess(const QStringList& argv, double* cpuMs = nullptr)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(argv, -1, -1);
    if (pid < 0)
        return -1;
    int status = 0;
    struct rusage usage { };
    ::wait4(pid, &status, 0, &usage);
    const double ms = msSince(start);
    if (cpuMs)
        *cpuMs = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
                 + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// fzf reads the candidates on its standard input.
double runFzf(const QByteArray& candidates, const QString& query)
{
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn({QStringLiteral("fzf"), QStringLiteral("--filter"), query}, in[0], -1);
    ::close(in[0]);
    qsizetype written = 0;
    while (pid > 0 && written < candidates.size()) {
        const ssize_t n = ::write(in[1], candidates.constData() + written, size_t(candidates.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    ::close(in[1]);
    int status = 0;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    return msSince(start);
}

long peakRssMb()
{
    struct rusage usage { };
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

long currentRssMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong() / 1024;
    return 0;
}

template <typename Ready> bool spinUntil(Ready ready, int timeoutMs = 120000)
{
    QElapsedTimer timer;
    timer.start();
    while (!ready() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return ready();
}

struct Idle {
    long rssMb = 0;
    long peakRssMb = 0;
    double settledSeconds = -1;  // none: not settled within the bound
    double cpuPercent = 0;
    qint64 bytesWritten = 0;
    bool cacheWritten = false;
};

qint64 procField(pid_t pid, const char* file, const QByteArray& key)
{
    QFile status(QStringLiteral("/proc/%1/%2").arg(pid).arg(QString::fromLatin1(file)));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}

double cpuSeconds(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// The application itself at rest on the tree: started with a private home whose settings name the
// tree as the vault, on the offscreen platform, left `settleSeconds` to scan, then watched for
// `watchSeconds`: its resident memory at the end, its processor time meanwhile, what it wrote.
Idle watchApplication(const QString& binary, const QString& home, const QString& runtime, int settleSeconds, int watchSeconds)
{
    Idle idle;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::setenv("HOME", QFile::encodeName(home).constData(), 1);
        ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime).constData(), 1);
        // The home's own fallbacks, which the paths below are built from.
        for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            ::unsetenv(variable);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const QByteArray program = QFile::encodeName(binary);
        ::execl(program.constData(), program.constData(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Settled: the first five seconds in a row in which it used at most 0.5 % of a processor (polled
    // each second, from its start), looked for up to two minutes; the watch still starts no sooner
    // than `settleSeconds` after the start.
    const auto started = std::chrono::steady_clock::now();
    std::vector<double> samples{cpuSeconds(pid)};
    while (idle.settledSeconds < 0 && msSince(started) < 120000) {
        ::sleep(1);
        samples.push_back(cpuSeconds(pid));
        if (samples.size() > 5 && samples.back() - samples[samples.size() - 6] <= 0.025)
            idle.settledSeconds = msSince(started) / 1000.0;
    }
    if (msSince(started) < settleSeconds * 1000.0)
        ::usleep(useconds_t((settleSeconds * 1000.0 - msSince(started)) * 1000.0));
    // The cache's place under the application's home (its cache folder's fallback there).
    const QString cache = home + QStringLiteral("/.cache/harkwell/") + QFileInfo(ScanCache::filePath()).fileName();
    const QDateTime cacheBefore = QFileInfo(cache).lastModified();
    const double cpuBefore = cpuSeconds(pid);
    const qint64 writtenBefore = procField(pid, "io", "write_bytes:");
    ::sleep(unsigned(watchSeconds));
    idle.cpuPercent = 100.0 * (cpuSeconds(pid) - cpuBefore) / watchSeconds;
    idle.bytesWritten = procField(pid, "io", "write_bytes:") - writtenBefore;
    idle.rssMb = procField(pid, "status", "VmRSS:") / 1024;
    idle.peakRssMb = procField(pid, "status", "VmHWM:") / 1024;
    idle.cacheWritten = QFileInfo(cache).lastModified() != cacheBefore;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return idle;
}

}  // namespace

// 5. The application at rest on the tree: a first start (no cache) and a second (from the cache).
int watchIdleApplication(const QString& tree, bool large)
{
    const QString binary = qEnvironmentVariable("HARKWELL_BINARY");
    if (binary.isEmpty()) {
        std::printf("\nidle application: not measured (set HARKWELL_BINARY to the harkwell binary)\n");
        return 0;
    }
    QTemporaryDir appHome(QDir::tempPath() + QStringLiteral("/harkwell-vault-bench-app-XXXXXX"));
    QTemporaryDir runtime(QDir::tempPath() + QStringLiteral("/harkwell-vault-bench-run-XXXXXX"));
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    {
        AppSettings values;
        values.vaultPath = tree;
        values.additionalPaths = {};
        values.remotesPath = std::nullopt;
        values.searchDays = 45;
        const QString folder = appHome.path() + QStringLiteral("/.config/harkwell");
        QDir().mkpath(folder);
        QFile settings(folder + QStringLiteral("/settings.json"));
        if (!settings.open(QIODevice::WriteOnly) || settings.write(QJsonDocument(values.toJson()).toJson()) < 0)
            return 1;
    }
    constexpr int kSettle = 40;
    constexpr int kWatch = 65;  // a refresh falls inside it (every 60 s)
    const long rssGoal = large ? 300 : 120;
    constexpr long kPeakGoal = 600;
    std::printf("\nidle application (%s), at least %d s after its start, over %d s:\n", qPrintable(binary), kSettle, kWatch);
    for (const char* start : {"first start", "second start"}) {
        const Idle idle = watchApplication(binary, appHome.path(), runtime.path(), kSettle, kWatch);
        std::printf("  %-12s RSS %ld MB (goal <= %ld: %s), peak %ld MB (goal <= %ld: %s)   CPU %.2f %% (goal <= 0.5: %s)   "
                    "wrote %lld bytes, cache %s   settled after %.0f s (goal <= 60: %s)\n",
            start, idle.rssMb, rssGoal, idle.rssMb <= rssGoal ? "met" : "NOT met", idle.peakRssMb, kPeakGoal,
            idle.peakRssMb <= kPeakGoal ? "met" : "NOT met", idle.cpuPercent, idle.cpuPercent <= 0.5 ? "met" : "NOT met",
            (long long)idle.bytesWritten, idle.cacheWritten ? "WRITTEN" : "not written", idle.settledSeconds,
            idle.settledSeconds >= 0 && idle.settledSeconds <= 60 ? "met" : "NOT met");
    }
    return 0;
}

int main(int argc, char** argv)
{
    // The allocator's limits as the application sets them at its start: they decide how often a
    // listing's memory is asked afresh of the system.
    HeapRelease::keepFewFreePages();
    // Every listing's probes of the mounts below its folder consult it, as the application's do.
    StuckMounts stuckMounts;
    // "--list-once TREE": one first listing and nothing else, to time the whole process from outside.
    if (argc > 2 && std::strcmp(argv[1], "--list-once") == 0) {
        QCoreApplication app(argc, argv);
        const auto entries = RecentFileListing::scanVault(QString::fromLocal8Bit(argv[2]), QDateTime::fromSecsSinceEpoch(0),
            {"md", "pdf", "txt", "docx"}, {QStringLiteral("_outbox"), QStringLiteral("_inbox")}, stuckMounts, wallClock,
            childProcesses);
        std::printf("%lld\n", entries ? (long long)entries->size() : -1LL);
        return entries ? 0 : 1;
    }
    // "--list-rounds TREE [ROUNDS]": first listings one after another in this process, each with
    // its wall and processor time and those of its walk alone, to profile or compare changes.
    if (argc > 2 && std::strcmp(argv[1], "--list-rounds") == 0) {
        QCoreApplication app(argc, argv);
        const QString tree = QString::fromLocal8Bit(argv[2]);
        const QSet<QString> extensions{"md", "pdf", "txt", "docx"};
        WalkRules rules;
        rules.prunedNames = {QStringLiteral("_outbox"), QStringLiteral("_inbox")};
        rules.extensions = extensions;
        for (int round = 0, rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5; round < rounds; ++round) {
            auto start = std::chrono::steady_clock::now();
            double cpu = processCpuMs();
            (void)TreeWalk::walk(tree, rules, wallClock, std::nullopt);
            const double walkMs = msSince(start);
            const double walkCpu = processCpuMs() - cpu;
            start = std::chrono::steady_clock::now();
            cpu = processCpuMs();
            const auto entries = RecentFileListing::scanVault(tree, QDateTime::fromSecsSinceEpoch(0), extensions,
                {QStringLiteral("_outbox"), QStringLiteral("_inbox")}, stuckMounts, wallClock, childProcesses);
            std::printf("listing %lld: %.1f ms, processor %.1f ms; walk alone %.1f ms, processor %.1f ms\n",
                entries ? (long long)entries->size() : -1LL, msSince(start), processCpuMs() - cpu, walkMs, walkCpu);
        }
        return 0;
    }
    // "--cache FILES [ROUNDS]": the scan cache's figures alone, for as many entries made up.
    if (argc > 2 && std::strcmp(argv[1], "--cache") == 0) {
        QTemporaryDir home(QDir::tempPath() + QStringLiteral("/harkwell-vault-bench-home-XXXXXX"));
        qputenv("HOME", home.path().toLocal8Bit());
        QCoreApplication app(argc, argv);
        scanCacheFigures(syntheticEntries(std::max(1LL, std::atoll(argv[2]))), argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
        return 0;
    }
    QStringList positional;
    bool atRestOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--at-rest") == 0) {
            atRestOnly = true;
        } else if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            gFiles = std::atol(argv[++i]);
            if (gFiles < 1) {
                std::fprintf(stderr, "--files wants a count of at least 1\n");
                return 2;
            }
        } else if (argv[i][0] == '-') {
            // Never a folder: a mistyped option would otherwise have a tree built under its name.
            std::fprintf(std::strcmp(argv[i], "--help") == 0 ? stdout : stderr,
                "usage: vault_bench [--files N] [--at-rest] [TREE [ROUNDS]]\n"
                "       vault_bench --list-once TREE | --list-rounds TREE [ROUNDS] | --cache N [ROUNDS]\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        } else {
            positional.append(QString::fromLocal8Bit(argv[i]));
        }
    }
    const bool large = gFiles > kDefaultFiles;
    // Absolute, as a vault's path always is: the listing's URLs and the cache's check of them need it.
    const QString tree
        = QDir(positional.size() > 0 ? positional[0] : QStringLiteral("/tmp/harkwell-vault-bench-") + sizeName(gFiles))
              .absolutePath();
    const int rounds = positional.size() > 1 ? std::max(1, positional[1].toInt()) : 7;
    const int searchRounds = std::max(rounds, 30);  // keystrokes are cheap: enough of them for a p99
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/harkwell-vault-bench-home-XXXXXX"));
    qputenv("HOME", home.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    buildTree(tree);
    if (atRestOnly)
        return watchIdleApplication(tree, large);

    const QSet<QString> extensions{"md", "pdf", "txt", "docx"};
    const QStringList excludes{"_outbox", "_inbox"};
    const QDateTime since = QDate::currentDate().addDays(-45).startOfDay();  // every file of the tree

    // 1. Listing, alternated with find and fd (each on one thread), warm cache: the first listing
    // (nothing remembered), the walk alone, the kernel's floor, and the listing every later
    // refresh makes (the memory of the last one, nothing changed).
    std::vector<double> ours, oursCpu, find, findCpu, fd, walkOnly, floor, parallelFloor, parallelFloorCpu, remembered, touched,
        watched, newProcess;
    // As many threads as a first walk reads on: its readers and its own.
    const int floorThreads = std::min(ProcessLimits::usableProcessors(), 9);
    qsizetype listed = 0;
    WalkRules rules;
    rules.prunedNames = {QStringLiteral("_outbox"), QStringLiteral("_inbox")};
    rules.extensions = extensions;
    rules.modifiedSince = since;
    ListingMemory memory;
    const auto firstListing
        = RecentFileListing::scanVault(tree, since, extensions, excludes, stuckMounts, wallClock, childProcesses, &memory);
    const QString firstFile = firstListing && !firstListing->isEmpty() ? firstListing->first().relativePath() : QString();
    for (int round = 0; round < rounds + 1; ++round) {
        auto start = std::chrono::steady_clock::now();
        (void)TreeWalk::walk(tree, rules, wallClock, std::nullopt);
        const double walkMs = msSince(start);
        start = std::chrono::steady_clock::now();
        const int rootFd = ::open(QFile::encodeName(tree).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        (void)statFloor(rootFd);
        ::close(rootFd);
        const double floorMs = msSince(start);
        start = std::chrono::steady_clock::now();
        double cpuStart = processCpuMs();
        {
            const int rootFd = ::open(QFile::encodeName(tree).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            (void)statFloorParallel(rootFd, floorThreads);
            ::close(rootFd);
        }
        const double parallelFloorMs = msSince(start);
        const double parallelFloorCpuMs = processCpuMs() - cpuStart;
        start = std::chrono::steady_clock::now();
        cpuStart = processCpuMs();
        const auto entries
            = RecentFileListing::scanVault(tree, since, extensions, excludes, stuckMounts, wallClock, childProcesses);
        const double oursMs = msSince(start);
        const double oursCpuMs = processCpuMs() - cpuStart;
        listed = entries ? entries->size() : -1;
        start = std::chrono::steady_clock::now();
        (void)RecentFileListing::scanVault(tree, since, extensions, excludes, stuckMounts, wallClock, childProcesses, &memory);
        const double rememberedMs = msSince(start);
        // The same after one file's times were set again (to what they were, so the tree stays as
        // built): its folder has a change notice, so the walk runs, reading that folder alone.
        {
            const QByteArray changed = QFile::encodeName(tree + QStringLiteral("/") + firstFile);
            struct stat info { };
            ::stat(changed.constData(), &info);
            const struct timespec times[2] = {info.st_atim, info.st_mtim};
            ::utimensat(AT_FDCWD, changed.constData(), times, 0);
        }
        start = std::chrono::steady_clock::now();
        (void)RecentFileListing::scanVault(tree, since, extensions, excludes, stuckMounts, wallClock, childProcesses, &memory);
        const double touchedMs = msSince(start);
        // The application's own first listing: with a memory to fill, so every folder is also
        // watched for changes (and its own times asked) before it is read.
        double watchedMs = 0;
        {
            ListingMemory empty;
            start = std::chrono::steady_clock::now();
            (void)RecentFileListing::scanVault(tree, since, extensions, excludes, stuckMounts, wallClock, childProcesses, &empty);
            watchedMs = msSince(start);
        }
        // The same in a process of its own, started and ended, every page of it touched afresh.
        const double newProcessMs = runProcess({QCoreApplication::applicationFilePath(), QStringLiteral("--list-once"), tree});
        double findCpuMs = 0;
        const double findMs = runProcess({"find", tree, "-type", "f"}, &findCpuMs);
        const double fdMs = runProcess({"fdfind", "-j1", "-t", "f", "-u", ".", tree});
        if (round == 0)
            continue;  // the first round warms the caches
        ours.push_back(oursMs);
        oursCpu.push_back(oursCpuMs);
        walkOnly.push_back(walkMs);
        floor.push_back(floorMs);
        parallelFloor.push_back(parallelFloorMs);
        parallelFloorCpu.push_back(parallelFloorCpuMs);
        remembered.push_back(rememberedMs);
        touched.push_back(touchedMs);
        watched.push_back(watchedMs);
        newProcess.push_back(newProcessMs);
        find.push_back(findMs);
        findCpu.push_back(findCpuMs);
        fd.push_back(fdMs);
    }
    memory.forget();
    const double findMs = median(find);
    const double wallGoal = large ? 1.0 : 0.8;  // a larger tree is held to find's own time
    std::printf("\nlisting %lld files (%ld folders), median of %d alternated rounds; find and fd on one thread:\n",
        (long long)listed, folderCount(), rounds);
    std::printf("  find -type f %.1f ms (processor %.1f ms)   fd -j1 %.1f ms\n", findMs, median(findCpu), median(fd));
    std::printf("  first listing       %7.1f ms = %.2f x find, %.2f x fd (goal <= %.2f x find: %s)\n", median(ours),
        median(ours) / findMs, median(ours) / median(fd), wallGoal, median(ours) / findMs <= wallGoal ? "met" : "NOT met");
    std::printf("    processor time    %7.1f ms = %.2f x find's (all its threads; goal <= 2 x find's: %s)\n", median(oursCpu),
        median(oursCpu) / median(findCpu), median(oursCpu) <= 2 * median(findCpu) ? "met" : "NOT met");
    std::printf("    its walk alone    %7.1f ms = %.2f x find\n", median(walkOnly), median(walkOnly) / findMs);
    std::printf("    kernel floor      %7.1f ms = %.2f x find (one thread: read every folder, statx every file, keep nothing)\n",
        median(floor), median(floor) / findMs);
    std::printf("      on %d threads   %7.1f ms = %.2f x find, processor %.1f ms = %.2f x find's (the same, folders taken from "
                "one stack)\n",
        floorThreads, median(parallelFloor), median(parallelFloor) / findMs, median(parallelFloorCpu),
        median(parallelFloorCpu) / median(findCpu));
    std::printf("    with its watches  %7.1f ms = %.2f x find (the application's first listing: every folder also watched)\n",
        median(watched), median(watched) / findMs);
    std::printf("    in a new process  %7.1f ms = %.2f x find (`vault_bench --list-once`: start, one listing, exit)\n",
        median(newProcess), median(newProcess) / findMs);
    std::printf("  every later listing %7.1f ms = %.2f x find (goal <= 0.30 x find: %s; the last listing remembered, "
                "nothing changed)\n",
        median(remembered), median(remembered) / findMs, median(remembered) / findMs <= 0.3 ? "met" : "NOT met");
    std::printf("    one file changed  %7.1f ms = %.2f x find (its folder read again, every other taken as it was)\n",
        median(touched), median(touched) / findMs);

    // 2. The scanner on the tree as the vault, and the search panel's index over its lists.
    Settings settings(Settings::fileUrl());
    settings.update([&](AppSettings& s) {
        s.vaultPath = tree;
        s.additionalPaths = {};
        s.remotesPath = std::nullopt;
        s.searchDays = 45;
        s.refreshInterval = 3600;
    });
    WatchShortage watchShortage;
    auto listers = std::make_shared<LiveScanListers>(watchShortage, stuckMounts, wallClock, childProcesses);
    const long rssBefore = currentRssMb();
    FileScanner scanner(listers, settings, wallClock);
    spinUntil([&] { return !scanner.isScanning(); });
    std::printf("\nscanner: %lld today, %lld recent; RSS %ld MB (%ld MB before the scanner)\n",
        (long long)scanner.todayFiles().size(), (long long)scanner.recentFiles().size(), currentRssMb(), rssBefore);

    // 3. A refresh with nothing changed: its cost, entries rebuilt, and whether the cache was written.
    spinUntil([] { return false; }, 3500);  // the scanner's own second refresh
    spinUntil([&] { return !scanner.isScanning(); });
    std::vector<double> refreshMs;
    const QFileInfo cacheBefore(ScanCache::filePath());
    const QDateTime cacheTime = cacheBefore.lastModified();
    const int unchangedBefore = scanner.unchangedRefreshes();
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        scanner.refresh();
        spinUntil([&] { return !scanner.isScanning(); });
        refreshMs.push_back(msSince(start));
    }
    const bool cacheUntouched = QFileInfo(ScanCache::filePath()).lastModified() == cacheTime;
    std::printf("\nrefresh with nothing changed: median %.1f ms = %.2f x find (goal <= 0.30 x find: %s) (%d rounds); %d of %d "
                "published nothing; "
                "entries rebuilt %lld; cache %s\n",
        median(refreshMs), median(refreshMs) / findMs, median(refreshMs) / findMs <= 0.3 ? "met" : "NOT met", rounds,
        scanner.unchangedRefreshes() - unchangedBefore, rounds, (long long)listers->vaultEntriesRebuilt(),
        cacheUntouched ? "not written" : "WRITTEN");

    // The scan cache at the listing's size, with the listing's own entries.
    {
        const auto entries
            = RecentFileListing::scanVault(tree, since, extensions, excludes, stuckMounts, wallClock, childProcesses);
        if (entries)
            scanCacheFigures(*entries, 3);
    }

    // 4. Search: per keystroke while typing, and per query typed at once, against fzf.
    ThreadPool copies;
    SearchIndex index(scanner, settings, copies, childProcesses, [] { return QList<FileEntry>{}; });
    auto openStart = std::chrono::steady_clock::now();
    index.reset();
    const double openMs = msSince(openStart);
    openStart = std::chrono::steady_clock::now();
    index.reset();
    const double reopenMs = msSince(openStart);
    const QList<std::pair<const char*, QStringList>> groups{
        {"1 char", {"a", "e", "m", "z", "q", "7", "é"}},
        {"2 chars", {"me", "pl", "bo", "xq", "26", "ré"}},
        {"4 chars", {"plan", "meet", "zzzz", "2601", "résu", "boar", "-123"}},
        {"words", {"meeting plan", "board 2603", "notes client", "area-7 budget", "résumé draft 12", "zz plan"}},
    };
    QByteArray candidates;
    for (const FileEntry& entry : scanner.todayFiles().toList() + scanner.recentFiles().toList())
        candidates += entry.relativePath().toUtf8() + '\n';
    std::printf("\nsearch over %lld files (panel opened in %.1f ms, again in %.2f ms):\n", (long long)index.indexFileCount(),
        openMs, reopenMs);
    std::printf(
        "  %-8s %8s %8s %8s %8s %11s   %s\n", "query", "p50", "p95", "p99", "at once", "cpu p95", "fzf --filter (whole process)");
    bool searchMet = true;
    for (const auto& [label, queries] : groups) {
        std::vector<double> keystrokes, atOnce, fzf, cpu;
        for (int round = 0; round < searchRounds; ++round) {
            for (const QString& query : queries) {
                index.reset();
                for (qsizetype length = 1; length <= query.size(); ++length) {
                    const double cpuStart = threadCpuMs();
                    const auto start = std::chrono::steady_clock::now();
                    index.setQuery(query.left(length));
                    keystrokes.push_back(msSince(start));
                    cpu.push_back(threadCpuMs() - cpuStart);
                }
                index.reset();
                const double cpuStart = threadCpuMs();
                const auto start = std::chrono::steady_clock::now();
                index.setQuery(query);
                atOnce.push_back(msSince(start));
                cpu.push_back(threadCpuMs() - cpuStart);
                if (round == 0)
                    fzf.push_back(runFzf(candidates, query));
            }
        }
        std::vector<double> all = keystrokes;
        all.insert(all.end(), atOnce.begin(), atOnce.end());
        searchMet = searchMet && percentile(all, 95) <= 5.0 && percentile(all, 99) <= 10.0;
        std::printf("  %-8s %6.2f ms %6.2f ms %6.2f ms p95 %5.2f ms  %6.2f ms   median %.1f ms\n", label,
            percentile(keystrokes, 50), percentile(keystrokes, 95), percentile(keystrokes, 99), percentile(atOnce, 95),
            percentile(cpu, 95), median(fzf));
    }
    std::printf("  p95 <= 5 ms and p99 <= 10 ms for every kind of query: %s\n", searchMet ? "met" : "NOT met");

    std::printf("\npeak memory (max RSS) of this process: %ld MB; now %ld MB\n", peakRssMb(), currentRssMb());

    // 5. The application at rest on the tree.
    return watchIdleApplication(tree, large);
}
