#include "pipeline/AfterTranscriptCommand.h"

#include "foundation/HarkwellLog.h"
#include "platform/files/AtomicFile.h"
#include "platform/paths/Paths.h"
#include "platform/signals/QuitSignals.h"
#include "platform/threads/Delivery.h"
#include "platform/threads/ThreadPool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <signal.h>
#include <unistd.h>

namespace harkwell {

namespace {

void log(const QString& line) { HarkwellLog::log(QStringLiteral("[harkwell] after-transcript: ") + line); }

// Shared between a run and its time-limit watch, which may outlive the run by its pending sleep.
struct RunState {
    bool finished = false;
    bool timedOut = false;
    bool failedToStart = false;
    qint64 group = 0;
};

// QProcess's started() is a private signal that coroutines cannot await; this one settles once the
// launch has either succeeded or failed.
class LaunchWatch : public QObject {
    Q_OBJECT
public:
    explicit LaunchWatch(QProcess* process) : QObject(process)
    {
        connect(process, &QProcess::started, this, &LaunchWatch::settled);
        connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                emit settled();
        });
    }
signals:
    void settled();
};

void signalGroup(qint64 group, int sig)
{
    if (group > 1)
        ::kill(-pid_t(group), sig);
}

// A terminate request to the whole group at the limit, then a kill for whatever ignored it.
QCoro::Task<> watchTimeLimit(Clock& clock, std::shared_ptr<RunState> state)
{
    co_await clock.sleep(AfterTranscriptCommand::kTimeLimit);
    if (state->finished)
        co_return;
    state->timedOut = true;
    signalGroup(state->group, SIGTERM);
    co_await clock.sleep(AfterTranscriptCommand::kKillGrace);
    if (!state->finished)
        signalGroup(state->group, SIGKILL);
}

// Whether a process of `group` is still alive: a zombie waits only for its parent to reap it,
// which nobody does once the event loop has ended.
bool groupAlive(qint64 group)
{
    // A group with no process at all, zombies included, needs no look through /proc: the common
    // case once a command has ended, asked on the main thread at each end.
    if (group <= 1 || (::kill(-pid_t(group), 0) != 0 && errno == ESRCH))
        return false;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isProcess = false;
        (void)entry.toLongLong(&isProcess);
        if (!isProcess)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // After the name in parentheses, which may hold anything: the state, the parent, the group.
        const QByteArray text = stat.read(4096);
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields.at(0) != "Z" && fields.at(2).toLongLong() == group)
            return true;
    }
    return false;
}

void appendBounded(QByteArray& buffer, const QByteArray& data)
{
    if (data.isEmpty())
        return;
    buffer.append(data);
    if (buffer.size() > AfterTranscriptCommand::kBufferLimit)
        buffer = buffer.right(AfterTranscriptCommand::kTailBytes);
}

// The shell that runs the command in the vault's folder, told the capture's id and note, in a
// process group of its own so that the limit reaches every child the command starts. The command's
// text goes to the shell as it was saved; the paths reach it as values, never as shell text: in
// the environment, and as the positional parameters $1 (the note) and $2 (the vault).
std::unique_ptr<QProcess> commandProcess(const AfterTranscriptCommand::Shell& shell, const QString& command, const QString& id,
    const QString& folder, const QString& file)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HARKWELL_ID"), id);
    environment.insert(QStringLiteral("HARKWELL_FILE"), file);
    environment.insert(QStringLiteral("HARKWELL_FOLDER"), folder);

    process->setProgram(shell.program);
    process->setArguments(shell.options + QStringList{command, shell.program, file, folder});
    process->setWorkingDirectory(folder);
    process->setProcessEnvironment(environment);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    return process;
}

// `output` must outlive the process's connections: the run drops them before it ends.
void watchProcess(QProcess* process, QByteArray& output, const std::shared_ptr<RunState>& state)
{
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
        [&output, process] { appendBounded(output, process->readAllStandardOutput()); });
    QObject::connect(process, &QProcess::finished, process, [state] { state->finished = true; });
    QObject::connect(process, &QProcess::errorOccurred, process, [state](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            state->failedToStart = true;
    });
}

// Why the command could not start, in what the user set up: the vault folder it runs in, or the
// shell it runs through, with the system's words after. QProcess names only the call that failed
// ("chdir: No such file or directory", "execve: Permission denied").
QString startFailure(const QString& said, const QString& shell, const QString& folder)
{
    const qsizetype colon = said.indexOf(QStringLiteral(": "));
    const QString call = colon < 0 ? QString() : said.left(colon);
    const QString why = colon < 0 ? said : said.mid(colon + 2);
    if (call == QLatin1String("chdir"))
        return QStringLiteral("could not start: the vault folder %1 cannot be opened (%2)").arg(folder, why);
    if (call.startsWith(QLatin1String("execv")))
        return QStringLiteral("could not start: the shell %1 cannot be run (%2)").arg(shell, why);
    return QStringLiteral("could not start: ") + said;
}

void abandonLaunch(QProcess& process, const QString& id, const QString& reason)
{
    QObject::disconnect(&process, nullptr, nullptr, nullptr);
    log(QStringLiteral("%1 %2").arg(id, reason));
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(1000);
    }
}

// Why a command that ran did not end well, or none when it exited 0.
std::optional<QString> failure(const QProcess& process, bool timedOut)
{
    if (timedOut)
        return QStringLiteral("was stopped at its limit of %1 minutes")
            .arg(std::chrono::duration_cast<std::chrono::minutes>(AfterTranscriptCommand::kTimeLimit).count());
    if (process.exitStatus() == QProcess::CrashExit)
        return QStringLiteral("was ended by a signal");
    if (process.exitCode() != 0)
        return QStringLiteral("exited with status %1").arg(process.exitCode());
    return std::nullopt;
}

// `exitCode` is none for a command stopped at the time limit. The output's lines are records of
// their own, each under the capture's id: a record holds no line break, and one would show in the
// log as the two characters "\n".
void logEnd(const QString& id, const QByteArray& output, qint64 seconds, std::optional<int> exitCode)
{
    const QString tail = QString::fromUtf8(output.right(AfterTranscriptCommand::kTailBytes)).trimmed();
    if (!exitCode)
        log(QStringLiteral("%1 stopped after %2 s (time limit)").arg(id, QString::number(seconds)));
    else
        log(QStringLiteral("%1 exited %2 after %3 s").arg(id, QString::number(*exitCode), QString::number(seconds)));
    if (tail.isEmpty())
        return;
    log(QStringLiteral("%1 output (end):").arg(id));
    for (QString line : tail.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        log(QStringLiteral("%1 | %2").arg(id, line));
    }
}

}  // namespace

AfterTranscriptCommand::Shell AfterTranscriptCommand::shell()
{
    // A login shell, as in a terminal, so that the command finds what the user's profile adds to
    // PATH; a desktop without one set, or with one since removed, still runs the command.
    const QString named = qEnvironmentVariable("SHELL");
    const QFileInfo info(named);
    if (!named.isEmpty() && info.isAbsolute() && info.isFile() && info.isExecutable())
        return {named, {QStringLiteral("-lc")}};
    return {QString::fromLatin1(kFallbackShell), {QStringLiteral("-c")}};
}

AfterTranscriptCommand::AfterTranscriptCommand(Clock& clock, SetupSource setup, QObject* parent)
    : QObject(parent), m_clock(clock), m_setup(std::move(setup)), m_leftLook(new QTimer(this))
{
    m_leftLook->setInterval(kLeftLook);
    connect(m_leftLook, &QTimer::timeout, this, &AfterTranscriptCommand::forgetEmptyGroups);
}

bool AfterTranscriptCommand::isRunning(const QString& id) const
{
    QMutexLocker locker(&m_lock);
    return m_running.contains(id);
}

std::expected<void, FileError> AfterTranscriptCommand::markDue(const QString& id)
{
    const QString folder = Paths::afterTranscriptDueFolder();
    if (!QDir().mkpath(folder))
        return std::unexpected(FileError{QStringLiteral("%1 could not be made").arg(folder)});
    if (auto written = AtomicFile::write(folder + QLatin1Char('/') + id, QByteArray()); !written)
        return written;
    return AtomicFile::syncFolder(folder);
}

void AfterTranscriptCommand::clearDue(const QString& id)
{
    const QString folder = Paths::afterTranscriptDueFolder();
    if (QFile::remove(folder + QLatin1Char('/') + id))
        (void)AtomicFile::syncFolder(folder);
}

void AfterTranscriptCommand::runDue(std::function<std::optional<bool>(const QString& id)> isDone)
{
    QPointer<AfterTranscriptCommand> self(this);
    // Process-wide: on the shared pool (hw.pool), named in main().
    auto finding = ThreadPool::shared().run([isDone = std::move(isDone)] {
        QStringList due;
        const QDir folder(Paths::afterTranscriptDueFolder());
        for (const QString& id : folder.entryList(QDir::Files)) {
            const std::optional<bool> done = isDone(id);
            if (done == true)
                due.append(id);
            else if (done == false)  // its transcript was never written: the write that comes marks it again
                clearDue(id);
        }
        return due;
    });
    // The continuation runs on this object's thread, where commands start.
    Delivery::whenDone(this, std::move(finding), [self](const QStringList& due) {
        for (const QString& id : due) {
            if (!self)
                return;
            log(QStringLiteral("%1 was due when the last run ended; running it now").arg(id));
            self->transcriptWritten(id);
        }
    });
}

void AfterTranscriptCommand::transcriptWritten(const QString& id)
{
    const Setup setup = m_setup();
    const QString command = setup.command.trimmed();
    if (command.isEmpty()) {
        // Process-wide: on the shared pool (hw.pool), named in main().
        (void)ThreadPool::shared().run([id] { clearDue(id); });
        return;
    }
    {
        QMutexLocker locker(&m_lock);
        if (m_running.contains(id)) {
            locker.unlock();
            log(QStringLiteral("%1 already running; not started again").arg(id));
            return;
        }
        m_running.insert(id);
    }
    const QString folder = Paths::expandTilde(setup.vaultPath);
    const QString file = QDir(folder).filePath(QStringLiteral("_inbox/%1.md").arg(id));
    QMetaObject::invokeMethod(
        this, [this, command, id, folder, file] { run(command, id, folder, file); }, Qt::QueuedConnection);
}

void AfterTranscriptCommand::finish(const QString& id)
{
    QMutexLocker locker(&m_lock);
    m_running.remove(id);
    m_groups.remove(id);
}

void AfterTranscriptCommand::keepWhatWasLeft(const QString& id, qint64 group)
{
    if (!groupAlive(group)) {
        QuitSignals::spare(group);
        return;
    }
    log(QStringLiteral("%1 ended and left processes running in its process group %2; they are ended at the quit")
            .arg(id, QString::number(group)));
    QMutexLocker locker(&m_lock);
    m_left.insert(group, id);
    if (!m_leftLook->isActive())
        m_leftLook->start();
}

void AfterTranscriptCommand::forgetEmptyGroups()
{
    QMutexLocker locker(&m_lock);
    m_left.removeIf([](const auto& left) {
        if (groupAlive(left.key()))
            return false;
        QuitSignals::spare(left.key());
        return true;
    });
    if (m_left.isEmpty())
        m_leftLook->stop();
}

void AfterTranscriptCommand::endAtQuit()
{
    // Each group with the id of the command it belongs to: those running, and those a command that
    // ended left processes in.
    QList<std::pair<QString, qint64>> groups;
    {
        QMutexLocker locker(&m_lock);
        for (auto group = m_groups.cbegin(); group != m_groups.cend(); ++group)
            groups.append({group.key(), group.value()});
        for (auto left = m_left.cbegin(); left != m_left.cend(); ++left)
            groups.append({left.value(), left.key()});
        m_groups.clear();
        m_left.clear();
    }
    // A command that ended just before the loop did has no run left to say so.
    groups.removeIf([](const auto& group) { return !groupAlive(group.second); });
    if (groups.isEmpty())
        return;
    for (const auto& [id, group] : std::as_const(groups)) {
        signalGroup(group, SIGTERM);
        log(QStringLiteral("%1 still running at the quit: TERM sent to its process group %2").arg(id, QString::number(group)));
    }
    // Polled: the group's members are no children of this process to wait for, but the shell's.
    constexpr unsigned long kLookMs = 20;
    const auto deadline = std::chrono::steady_clock::now() + kQuitGrace;
    const auto anyAlive
        = [&groups] { return std::ranges::any_of(groups, [](const auto& group) { return groupAlive(group.second); }); };
    while (anyAlive() && std::chrono::steady_clock::now() < deadline)
        QThread::msleep(kLookMs);
    for (const auto& [id, group] : std::as_const(groups)) {
        if (!groupAlive(group)) {
            log(QStringLiteral("%1 ended at TERM").arg(id));
            continue;
        }
        signalGroup(group, SIGKILL);
        log(QStringLiteral("%1 still running %2 s after TERM: KILL sent to its process group %3")
                .arg(id, QString::number(kQuitGrace.count()), QString::number(group)));
    }
}

QCoro::Task<> AfterTranscriptCommand::run(QString command, QString id, QString folder, QString file)
{
    // The object may go before a command it started ends; the run then stops touching it.
    QPointer<AfterTranscriptCommand> self(this);
    // Not due any more once it may have started: a process killed from here on does not run it again.
    // Process-wide: on the shared pool (hw.pool), named in main().
    auto clearing = ThreadPool::shared().run([id] {
        clearDue(id);
        return shell();
    });
    const Shell shell = co_await clearing;
    if (!self)
        co_return;
    if (const QString named = qEnvironmentVariable("SHELL"); !named.isEmpty() && named != shell.program)
        log(QStringLiteral("the login shell \"%1\" cannot run; %2 runs the command for %3").arg(named, shell.program, id));

    std::unique_ptr<QProcess> process = commandProcess(shell, command, id, folder, file);
    auto state = std::make_shared<RunState>();
    QByteArray output;
    watchProcess(process.get(), output, state);
    auto* launch = new LaunchWatch(process.get());
    const QDateTime started = m_clock.now();
    process->start(QIODevice::ReadOnly);
    // The command's from the moment it exists: a quit heard before its start has settled ends it
    // too. The group is set here as well, since the child may not have set it yet.
    if (const qint64 pid = process->processId(); pid > 1) {
        ::setpgid(pid_t(pid), pid_t(pid));
        state->group = pid;
        QMutexLocker locker(&m_lock);
        m_groups.insert(id, pid);
        QuitSignals::killAtHardEnd(pid);
    }
    if (process->state() == QProcess::Starting && !state->failedToStart)
        co_await qCoro(launch, &LaunchWatch::settled);
    if (!self)
        co_return;
    if (state->failedToStart) {
        const QString reason = startFailure(process->errorString(), shell.program, folder);
        abandonLaunch(*process, id, reason);
        if (state->group > 1)
            QuitSignals::spare(state->group);
        finish(id);
        emit failed(id, reason);
        co_return;
    }
    log(QStringLiteral("started for %1 (pid %2)").arg(id, QString::number(state->group)));

    watchTimeLimit(m_clock, state);

    if (!state->finished)
        co_await qCoro(process.get(), &QProcess::finished);
    state->finished = true;
    if (!self)
        co_return;

    // Whatever the shell left behind in its group does not outlive a stopped command.
    if (state->timedOut)
        signalGroup(state->group, SIGKILL);

    appendBounded(output, process->readAllStandardOutput());
    QObject::disconnect(process.get(), nullptr, nullptr, nullptr);
    logEnd(id, output, started.secsTo(m_clock.now()), state->timedOut ? std::nullopt : std::optional(process->exitCode()));
    const std::optional<QString> reason = failure(*process, state->timedOut);
    finish(id);
    // A job the command left in the background is its own still: ended at the quit too.
    keepWhatWasLeft(id, state->group);
    if (reason)
        emit failed(id, *reason);
}

}  // namespace harkwell

#include "AfterTranscriptCommand.moc"
