/*
 * Finds another application's processes by scanning /proc for numeric entries owned by the current
 * user whose comm or exe name matches a name derived from the bundle identifier, leaving out this
 * process and zombies. Each match keeps its start time from /proc/<pid>/stat, so requestQuit and
 * hasTerminated can tell that process apart from a later one given the same id.
 */
#include "platform/runningapps/ProcRunningApplications.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harkwell {

namespace {

constexpr int kCommandNameLength = 15;  // TASK_COMM_LEN less its terminating zero

// Reads at most 4096 bytes, and returns empty when the file cannot be opened, which readStat then
// rejects because it finds no ")".
QByteArray readSmallFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(4096);
}

}  // namespace

QStringList ProcRunningApplications::processNames(const QString& bundleIdentifier)
{
    QStringList names{bundleIdentifier};
    // For "net.tool.Viewer" the names are "net.tool.Viewer" and "Viewer"; an identifier without a
    // dot yields only itself, because section(-1) returns the whole string.
    const QString last = bundleIdentifier.section(QLatin1Char('.'), -1);
    if (!last.isEmpty() && last != bundleIdentifier)
        names.append(last);
    return names;
}

std::optional<ProcRunningApplications::ProcessStat> ProcRunningApplications::readStat(qint64 pid)
{
    const QByteArray stat = readSmallFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The command name sits in parentheses and may itself hold blanks or ")"; the fields after it
    // start behind the last ")".
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // close + 2 skips the ")" and the blank after it, so fields[0] is the one-letter state.
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // Behind the name: field 3 (state) is the first, field 22 (start time) the twentieth.
    if (fields.size() < 20 || fields[0].isEmpty())
        return std::nullopt;
    bool ok = false;
    // Index 19 is the start time in clock ticks; a field that is not a number rejects the whole
    // stat.
    const quint64 start = fields[19].toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return ProcessStat{fields[0].at(0), start};
}

QList<RunningProcess> ProcRunningApplications::instances(const QString& bundleIdentifier)
{
    QStringList commandNames;
    const QStringList names = processNames(bundleIdentifier);
    for (const QString& name : names)
        commandNames.append(name.left(kCommandNameLength));

    QList<RunningProcess> found;
    const qint64 self = ::getpid();
    const uid_t user = ::getuid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == self)
            continue;
        const QString folder = QStringLiteral("/proc/") + entry;
        struct stat owner { };
        // The folder's owner is the process's user; a process that has already gone fails stat and
        // is skipped.
        if (::stat(QFile::encodeName(folder).constData(), &owner) != 0 || owner.st_uid != user)
            continue;

        const QString command = QString::fromUtf8(readSmallFile(folder + QStringLiteral("/comm"))).trimmed();
        // symLinkTarget is empty when the link cannot be read, and then only comm decides.
        const QString executable = QFileInfo(QFile::symLinkTarget(folder + QStringLiteral("/exe"))).fileName();
        // comm is compared with the names cut to 15 characters, and the executable's file name
        // with the full names, ignoring case.
        const bool named = commandNames.contains(command, Qt::CaseInsensitive)
                           || (!executable.isEmpty() && names.contains(executable, Qt::CaseInsensitive));
        if (!named)
            continue;
        if (const auto stat = readStat(pid); stat && stat->state != 'Z')
            found.append(RunningProcess{pid, stat->startTicks});
    }
    return found;
}

bool ProcRunningApplications::requestQuit(const RunningProcess& process)
{
    // A process with this id that started at another time is someone else's: leave it alone.
    if (hasTerminated(process))
        return false;
    return ::kill(pid_t(process.pid), SIGTERM) == 0;
}

bool ProcRunningApplications::hasTerminated(const RunningProcess& process)
{
    const auto stat = readStat(process.pid);
    // Terminated means the stat is gone, the id now belongs to a process with another start time,
    // or the process is a zombie.
    return !stat || stat->startTicks != process.startTicks || stat->state == 'Z';
}

}  // namespace harkwell
