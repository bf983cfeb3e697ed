#include "platform/signals/QuitSignals.h"

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace harkwell {

namespace {

constexpr std::array kSignals{SIGTERM, SIGINT, SIGHUP};

// Written by the handler, which may only touch what is async-signal-safe. Process-wide: a signal
// handler is the process's and reaches nothing but globals.
volatile sig_atomic_t g_writeEnd = -1;
volatile sig_atomic_t g_delivered = 0;    // process-wide: as the handler that sets it
volatile sig_atomic_t g_interrupted = 0;  // process-wide: a Ctrl+C reached the handler, read or not
// Process-wide: the groups a hard end kills, read by the handler; lock-free, so safe to read there.
std::array<std::atomic<pid_t>, QuitSignals::kMostGroups> g_groups{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void killGroups()
{
    for (const std::atomic<pid_t>& group : g_groups) {
        const pid_t number = group.load();
        if (number > 1)
            ::kill(-number, SIGKILL);
    }
}

void onSignal(int signal)
{
    const int savedErrno = errno;
    // The orderly quit is under way and did not end, or the user pressed Ctrl+C again while the
    // main thread has not even read the first (it is stuck): the default action now.
    if (g_delivered || (signal == SIGINT && g_interrupted)) {
        // What the orderly quit was giving its grace ends with the process, not after it.
        killGroups();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    if (signal == SIGINT)
        g_interrupted = 1;
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (g_writeEnd >= 0)
        (void)!::write(g_writeEnd, &byte, 1);
    errno = savedErrno;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) { }

void QuitSignals::killAtHardEnd(qint64 group)
{
    if (group <= 1)
        return;
    for (std::atomic<pid_t>& slot : g_groups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid_t(group)))
            return;
    }
}

void QuitSignals::spare(qint64 group)
{
    for (std::atomic<pid_t>& slot : g_groups) {
        pid_t held = pid_t(group);
        if (slot.compare_exchange_strong(held, 0))
            return;
    }
}

QuitSignals::~QuitSignals()
{
    if (m_pipe[0] < 0)
        return;
    struct sigaction restore { };
    restore.sa_handler = SIG_DFL;
    sigemptyset(&restore.sa_mask);
    for (int signal : kSignals)
        ::sigaction(signal, &restore, nullptr);
    g_writeEnd = -1;
    delete m_notifier;
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}

std::expected<void, SignalError> QuitSignals::install()
{
    if (m_pipe[0] >= 0)
        return {};
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(
            SignalError{QStringLiteral("Could not make the signal pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))});
    g_writeEnd = m_pipe[1];
    g_delivered = 0;
    g_interrupted = 0;
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readPending(); });

    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals) {
        if (::sigaction(signal, &action, nullptr) != 0)
            return std::unexpected(SignalError{
                QStringLiteral("Could not handle %1: %2").arg(name(signal), QString::fromLocal8Bit(std::strerror(errno)))});
    }
    return {};
}

QString QuitSignals::name(int signal)
{
    switch (signal) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

void QuitSignals::readPending()
{
    unsigned char byte = 0;
    while (::read(m_pipe[0], &byte, 1) == 1) {
        if (m_delivered)
            continue;
        m_delivered = true;
        g_delivered = 1;
        emit quitRequested(int(byte));
    }
}

}  // namespace harkwell
