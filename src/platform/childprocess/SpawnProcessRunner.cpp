#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/syslog/SystemLog.h"
#include "platform/threads/ThreadName.h"
#include "platform/threads/ThreadStart.h"

#include <QFile>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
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

std::expected<std::unique_ptr<ProcessConversation>, ProcessError> ProcessRunner::converse(
    const QList<QByteArray>& arguments, const ProcessOptions&)
{
    return std::unexpected(ProcessError{QStringLiteral("Could not start %1: this runner keeps no child between calls")
                                            .arg(arguments.isEmpty() ? QString() : QFile::decodeName(arguments.first()))});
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

    // `conversing`: `outputFd` is a socket the child reads its input from too.
    SpawnSetup(int outputFd, const ProcessOptions& options, bool conversing)
    {
        posix_spawn_file_actions_init(&actions);
        if (conversing)
            posix_spawn_file_actions_adddup2(&actions, outputFd, STDIN_FILENO);
        else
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
        // Only what it is given: a descriptor some library opened without close-on-exec would
        // otherwise live as long as the child (a kept one for minutes), holding a file open or a
        // socket's other end, and count against its limit.
        posix_spawn_file_actions_addclosefrom_np(
            &actions, options.passedDescriptor >= 0 ? kPassedDescriptor + 1 : STDERR_FILENO + 1);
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

// Starts the program with its output into `writeEnd`, which is closed here for the parent; the
// child's pid, or the error that kept it from starting.
std::expected<pid_t, int> spawn(
    const QList<QByteArray>& arguments, Fd& writeEnd, const ProcessOptions& options, bool conversing = false)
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
        SpawnSetup setup(writeEnd.fd, spawning, conversing);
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
        // Without a reaper it stays counted as lingering: its mount is held as stuck, which asks
        // nothing more of it, rather than taken for free while a call may still hang there.
        if (const std::optional<QString> refused = ThreadStart::detached([pid, lingering] {
                ThreadName::set("hw.child.reap");
                ::waitpid(pid, nullptr, 0);
                lingering->store(false);
            }))
            SystemLog::write(QStringLiteral("[harkwell] child %1 left unreaped: %2").arg(pid).arg(*refused));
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

// `conversing`: the pipe is a socket pair, the child's input as well as its output.
std::expected<Child, ProcessError> start(
    const QList<QByteArray>& arguments, const ProcessOptions& options, bool conversing = false)
{
    if (arguments.isEmpty())
        return std::unexpected(ProcessError{QStringLiteral("No program was given to run.")});
    int pipeFds[2];
    const int made = conversing ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeFds) : ::pipe2(pipeFds, O_CLOEXEC);
    if (made != 0)
        return std::unexpected(ProcessError::notStarted(arguments.first(), errno));
    Fd readEnd{pipeFds[0]};
    Fd writeEnd{pipeFds[1]};
    const std::expected<pid_t, int> pid = spawn(arguments, writeEnd, options, conversing);
    if (!pid)
        return std::unexpected(ProcessError::notStarted(arguments.first(), pid.error()));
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

// A child whose input and output are one end of a socket pair, kept from one request to the next.
class SpawnConversation final : public ProcessConversation {
public:
    explicit SpawnConversation(Child child) : m_child(std::move(child)) { }
    SpawnConversation(const SpawnConversation&) = delete;
    SpawnConversation& operator=(const SpawnConversation&) = delete;
    ~SpawnConversation() override
    {
        if (!m_ended) {
            ProcessRun unused;
            killAtLimit(m_child.pid, m_child.pidFd.fd, m_child.output.fd, unused);
        }
    }

    bool send(const QByteArray& request, int descriptor) override
    {
        if (m_ended)
            return false;
        const QByteArray whole = request + '\n';
        qsizetype at = 0;
        bool passing = descriptor >= 0;
        const auto deadline = Steady::now() + std::chrono::seconds(5);
        while (at < whole.size()) {
            iovec part{const_cast<char*>(whole.constData() + at), size_t(whole.size() - at)};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            if (passing) {
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                cmsghdr* header = CMSG_FIRSTHDR(&message);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
            }
            const ssize_t sent = ::sendmsg(m_child.output.fd, &message, MSG_NOSIGNAL);
            if (sent > 0) {
                at += sent;
                passing = false;  // the descriptor went with the first bytes
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Steady::now() < deadline) {
                pollfd room{m_child.output.fd, POLLOUT, 0};
                ::poll(&room, 1, remainingMs(deadline));
                continue;
            }
            return false;
        }
        return true;
    }

    std::optional<ProcessRun> receive(
        std::chrono::milliseconds idle, const std::function<Verdict(const QByteArray& line)>& line) override
    {
        if (m_ended)
            return ProcessRun{ProcessRun::Ending::Exited, -1, {}, {}};
        auto deadline = Steady::now() + idle;
        bool open = true;
        for (;;) {
            // What was handed over is cut off once, not line by line: a listing's thousands of
            // lines come in one read.
            qsizetype from = 0;
            const auto handedOver = qScopeGuard([&] { m_pending.remove(0, from); });
            for (qsizetype at = m_pending.indexOf('\n'); at >= 0; at = m_pending.indexOf('\n', from)) {
                const QByteArray whole = m_pending.mid(from, at - from);
                from = at + 1;
                deadline = Steady::now() + idle;  // a line came
                const Verdict verdict = line(whole);
                if (verdict == Verdict::Whole)
                    return std::nullopt;
                if (verdict == Verdict::Stop)
                    return end(std::nullopt);
            }
            if (!open)
                return end(awaitExit(m_child.pid, m_child.pidFd.fd, Steady::now() + idle));
            if (Steady::now() >= deadline)
                return end(std::nullopt);
            pollfd ready{m_child.output.fd, POLLIN, 0};
            if (::poll(&ready, 1, remainingMs(deadline)) > 0)
                open = drainAvailable(m_child.output.fd, m_pending);
        }
    }

private:
    ProcessRun end(std::optional<int> status)
    {
        m_ended = true;
        return settle(m_child, status, ProcessRun{});
    }

    Child m_child;
    QByteArray m_pending;  // what the child printed after the last whole line handed over
    bool m_ended = false;  // reaped, or killed and left to its reaper: its pid is no longer ours to signal
};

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

namespace harkwell {

std::expected<std::unique_ptr<ProcessConversation>, ProcessError> SpawnProcessRunner::converse(
    const QList<QByteArray>& arguments, const ProcessOptions& options)
{
    std::expected<Child, ProcessError> child = start(arguments, options, true);
    if (!child)
        return std::unexpected(child.error());
    return std::make_unique<SpawnConversation>(std::move(*child));
}

}  // namespace harkwell
