#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/threads/ThreadName.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace harkwell {

std::expected<ProcessRun, ProcessError> ProcessRunner::run(
    const QStringList& arguments, std::chrono::milliseconds limit, const ProcessOptions& options)
{
    QList<QByteArray> encoded;
    encoded.reserve(arguments.size());
    for (const QString& argument : arguments)
        encoded.append(QFile::encodeName(argument));
    return run(encoded, limit, options);
}

namespace {

// Hands each whole line of `output` to `line` and takes it out, until `line` answers false; whether
// it never did.
bool handOverLines(QByteArray& output, const std::function<bool(const QByteArray& line)>& line)
{
    bool wanted = true;
    qsizetype end = 0;
    for (qsizetype at = output.indexOf('\n'); wanted && at >= 0; at = output.indexOf('\n', end)) {
        wanted = line(output.mid(end, at - end));
        end = at + 1;
    }
    output.remove(0, end);
    return wanted;
}

}  // namespace

std::expected<ProcessRun, ProcessError> ProcessRunner::stream(const QList<QByteArray>& arguments, std::chrono::milliseconds idle,
    const std::function<bool(const QByteArray& line)>& line, const ProcessOptions& options)
{
    // A runner that cannot hand lines over as they come hands them over at the end.
    auto ran = run(arguments, idle, options);
    if (ran)
        (void)handOverLines(ran->output, line);
    return ran;
}

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kPassedDescriptor = 3;

int remainingMs(Steady::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return int(std::clamp<long long>(left, 0, 60'000));
}

// Closes the descriptor however the scope is left.
struct Fd {
    int fd = -1;
    explicit Fd(int descriptor = -1) : fd(descriptor) { }
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) { }
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// What spawning needs, built and released in one place.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};

    SpawnSetup(int outputFd, const ProcessOptions& options)
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int captured = options.captureErrors ? STDERR_FILENO : STDOUT_FILENO;
        const int discarded = options.captureErrors ? STDOUT_FILENO : STDERR_FILENO;
        posix_spawn_file_actions_adddup2(&actions, outputFd, captured);
        if (options.captureErrors || !options.shareErrors)
            posix_spawn_file_actions_addopen(&actions, discarded, "/dev/null", O_WRONLY, 0);
        // dup2 onto itself would keep the close-on-exec flag: the caller's descriptor is never 3 here,
        // as spawn() moves it above the standard ones first.
        if (options.passedDescriptor >= 0)
            posix_spawn_file_actions_adddup2(&actions, options.passedDescriptor, kPassedDescriptor);
        if (!options.workingFolder.isEmpty())
            posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.constData());

        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup(&attributes, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        // Ignored signals survive exec; a pipeline in the child must see SIGPIPE again.
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
            sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// Reads what is available without waiting; false once the child closed its end.
bool drainAvailable(int fd, QByteArray& output)
{
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            output.append(buffer, count);
            continue;
        }
        if (count == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Waits for the child's exit until the deadline; the exit status, or nothing when it still runs.
std::optional<int> awaitExit(pid_t pid, int pidFd, Steady::time_point deadline)
{
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid)
            return status;
        if (reaped < 0 && errno != EINTR)
            return 0;  // already reaped elsewhere: nothing more to learn
        if (Steady::now() >= deadline)
            return std::nullopt;
        if (pidFd >= 0) {
            pollfd exitPoll{pidFd, POLLIN, 0};
            ::poll(&exitPoll, 1, remainingMs(deadline));
        } else {
            ::usleep(5'000);
        }
    }
}

ProcessError notStarted(const QByteArray& program, int error)
{
    return ProcessError{
        QStringLiteral("Could not start %1: %2").arg(QFile::decodeName(program), QString::fromLocal8Bit(std::strerror(error)))};
}

// Starts the program with its output into `writeEnd`, which is closed here for the parent; the
// child's pid, or the error that kept it from starting.
std::expected<pid_t, int> spawn(const QList<QByteArray>& arguments, Fd& writeEnd, const ProcessOptions& options)
{
    std::vector<QByteArray> encoded(arguments.cbegin(), arguments.cend());
    std::vector<char*> argv;
    for (QByteArray& argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawnError = 0;
    ProcessOptions spawning = options;
    Fd passed;
    if (options.passedDescriptor >= 0) {
        passed.fd = ::fcntl(options.passedDescriptor, F_DUPFD_CLOEXEC, kPassedDescriptor + 1);
        if (passed.fd < 0) {
            ::close(writeEnd.fd);
            writeEnd.fd = -1;
            return std::unexpected(errno);
        }
        spawning.passedDescriptor = passed.fd;
    }
    {
        SpawnSetup setup(writeEnd.fd, spawning);
        spawnError = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    }
    ::close(writeEnd.fd);
    writeEnd.fd = -1;
    if (spawnError != 0)
        return std::unexpected(spawnError);
    return pid;
}

// Takes the child's output until it closes its end or the deadline passes.
void readUntil(int fd, Steady::time_point deadline, QByteArray& output)
{
    bool open = true;
    while (open && Steady::now() < deadline) {
        pollfd outputPoll{fd, POLLIN, 0};
        const int ready = ::poll(&outputPoll, 1, remainingMs(deadline));
        if (ready > 0)
            open = drainAvailable(fd, output);
    }
}

void killAtLimit(pid_t pid, int pidFd, int readFd, ProcessRun& run)
{
    // The group goes while its leader is still unreaped, so its id cannot have been reused.
    ::kill(-pid, SIGKILL);
    drainAvailable(readFd, run.output);
    if (!awaitExit(pid, pidFd, Steady::now() + std::chrono::milliseconds(200))) {
        // Stuck in the kernel (a frozen mount): it dies when the call that holds it returns; reap it then.
        auto lingering = std::make_shared<std::atomic<bool>>(true);
        run.lingering = lingering;
        std::thread([pid, lingering] {
            ThreadName::set("hw.child.reap");
            ::waitpid(pid, nullptr, 0);
            lingering->store(false);
        }).detach();
    }
    run.ending = ProcessRun::Ending::KilledAtLimit;
}

// A child started with its standard output into a pipe: its pid, a descriptor that tells its end
// (when the kernel gives one) and the pipe's reading end, which does not block.
struct Child {
    pid_t pid = 0;
    Fd pidFd;
    Fd output;
};

std::expected<Child, ProcessError> start(const QList<QByteArray>& arguments, const ProcessOptions& options)
{
    if (arguments.isEmpty())
        return std::unexpected(ProcessError{QStringLiteral("No program was given to run.")});
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::unexpected(notStarted(arguments.first(), errno));
    Fd readEnd{pipeFds[0]};
    Fd writeEnd{pipeFds[1]};
    const std::expected<pid_t, int> pid = spawn(arguments, writeEnd, options);
    if (!pid)
        return std::unexpected(notStarted(arguments.first(), pid.error()));
    ::fcntl(readEnd.fd, F_SETFL, ::fcntl(readEnd.fd, F_GETFL) | O_NONBLOCK);
    return Child{*pid, Fd{int(::syscall(SYS_pidfd_open, *pid, 0))}, std::move(readEnd)};
}

// The run as the child's `status` ended it, or, when it has not ended, killed.
ProcessRun settle(Child& child, std::optional<int> status, ProcessRun run)
{
    if (!status) {
        killAtLimit(child.pid, child.pidFd.fd, child.output.fd, run);
        return run;
    }
    if (WIFEXITED(*status)) {
        run.ending = ProcessRun::Ending::Exited;
        run.exitCode = WEXITSTATUS(*status);
    } else {
        run.ending = ProcessRun::Ending::Signalled;
    }
    return run;
}

}  // namespace

std::expected<ProcessRun, ProcessError> SpawnProcessRunner::run(
    const QList<QByteArray>& arguments, std::chrono::milliseconds limit, const ProcessOptions& options)
{
    const auto deadline = Steady::now() + limit;
    std::expected<Child, ProcessError> child = start(arguments, options);
    if (!child)
        return std::unexpected(child.error());
    ProcessRun run;
    readUntil(child->output.fd, deadline, run.output);
    return settle(*child, awaitExit(child->pid, child->pidFd.fd, deadline), std::move(run));
}

std::expected<ProcessRun, ProcessError> SpawnProcessRunner::stream(const QList<QByteArray>& arguments,
    std::chrono::milliseconds idle, const std::function<bool(const QByteArray& line)>& line, const ProcessOptions& options)
{
    std::expected<Child, ProcessError> child = start(arguments, options);
    if (!child)
        return std::unexpected(child.error());
    ProcessRun run;
    auto deadline = Steady::now() + idle;
    bool open = true;
    bool wanted = true;
    while (open && wanted && Steady::now() < deadline) {
        pollfd outputPoll{child->output.fd, POLLIN, 0};
        if (::poll(&outputPoll, 1, remainingMs(deadline)) <= 0)
            continue;
        open = drainAvailable(child->output.fd, run.output);
        const qsizetype before = run.output.size();
        wanted = handOverLines(run.output, line);
        if (run.output.size() < before)
            deadline = Steady::now() + idle;  // a line came
    }
    // A caller that stops waiting has the child killed at once.
    const std::optional<int> status = wanted ? awaitExit(child->pid, child->pidFd.fd, deadline) : std::nullopt;
    return settle(*child, status, std::move(run));
}

}  // namespace harkwell
