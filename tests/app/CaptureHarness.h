#pragma once
// What the tests of the real harkwell binary share: a private home with two watched folders, a vault
// and the fake service, the processes below the test (harkwell, its file helpers, what they leave
// behind), a user of its own with its limits, and the checks that each recording ends as one note.
// The including program defines HARKWELL_BINARY.

#include "foundation/InboxWriter.h"
#include "foundation/Settings.h"
#include "foundation/WatchedFolder.h"
#include "platform/paths/Paths.h"
#include "support/FakeMirelonService.h"
#include "support/TempHome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMultiHash>
#include <QProcess>
#include <QSet>
#include <QTest>

#include <filesystem>
#include <optional>

#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harkwell::test {

inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QString logText() { return QString::fromUtf8(readAll(Paths::logFile())); }

// The processes below this one (its children, theirs, and so on), from /proc.
inline QList<pid_t> descendants()
{
    QMultiHash<pid_t, pid_t> children;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isProcess = false;
        const pid_t pid = pid_t(entry.toInt(&isProcess));
        if (!isProcess)
            continue;
        // After the name in parentheses, which may hold anything: the state, then the parent.
        const QByteArray stat = readAll(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            children.insert(pid_t(fields.at(1).toInt()), pid);
    }
    QList<pid_t> found = children.values(::getpid());
    for (qsizetype i = 0; i < found.size(); ++i)
        found.append(children.values(found.at(i)));
    return found;
}

// Whether `pid` runs the harkwell binary. A process whose main thread has ended while another
// still waits in the kernel shows its program only through that thread.
inline bool runsHarkwell(pid_t pid)
{
    const QString binary = QFileInfo(QStringLiteral(HARKWELL_BINARY)).canonicalFilePath();
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFileInfo(tasks + QLatin1Char('/') + task + QStringLiteral("/exe")).symLinkTarget() == binary)
            return true;
    }
    return false;
}

inline QList<pid_t> harkwellsBelow()
{
    QList<pid_t> found;
    for (pid_t pid : descendants()) {
        if (runsHarkwell(pid))
            found.append(pid);
    }
    return found;
}

// Each thread of `pid` that is not sleeping where a signal reaches it: id, name, state and the
// kernel function it waits in.
inline QString threadsNotSleeping(qint64 pid)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList all = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QStringList lines;
    for (const QString& task : all) {
        const QString at = tasks + QLatin1Char('/') + task;
        const QByteArray stat = readAll(at + QStringLiteral("/stat"));
        const QByteArray state = stat.mid(stat.lastIndexOf(')') + 2, 1);
        if (state != "S")
            lines.append(QStringLiteral("%1 %2 %3 %4")
                             .arg(task, QString::fromUtf8(readAll(at + QStringLiteral("/comm")).trimmed()),
                                 QString::fromLatin1(state), QString::fromUtf8(readAll(at + QStringLiteral("/wchan")))));
    }
    return QStringLiteral("%1 threads left, not sleeping: %2").arg(all.size()).arg(lines.join(QStringLiteral("; ")));
}

// Reaps the processes handed to this one (a child subreaper) when their parent ended; true once
// every one has ended and is reaped. Those of `kept`, the test's own, are left to whoever started them.
inline bool reapAdopted(const QSet<pid_t>& kept)
{
    bool reaped = true;
    for (pid_t pid : descendants()) {
        int status = 0;
        // A grandchild (-1) comes to this process once its parent ends, and is reaped then.
        if (!kept.contains(pid) && ::waitpid(pid, &status, WNOHANG) != pid)
            reaped = false;
    }
    return reaped;
}

// A user id that no account and no process has, for a process whose process limit should count
// only its own tasks; nothing when this process is not root, whose own limit then applies.
inline std::optional<uid_t> spareUser()
{
    if (::geteuid() != 0)
        return std::nullopt;
    QSet<uint> taken;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray status = readAll(QStringLiteral("/proc/") + entry + QStringLiteral("/status"));
        const qsizetype at = status.indexOf("\nUid:");
        if (at >= 0)
            taken.insert(status.mid(at + 5).simplified().split(' ').value(0).toUInt());
    }
    // Test programs run side by side: each starts looking at a place of its own.
    const uid_t first = 61000 + uid_t(::getpid() % 1000);
    for (uid_t uid = first; uid < first + 4000; ++uid) {
        if (!taken.contains(uid) && !::getpwuid(uid))
            return uid;
    }
    return std::nullopt;
}

// Makes `folder` and everything in it `uid`'s.
inline bool giveTo(const QString& folder, uid_t uid)
{
    const std::filesystem::path root = QFile::encodeName(folder).toStdString();
    if (::lchown(root.c_str(), uid, uid) != 0)
        return false;
    std::error_code error;
    for (auto entry = std::filesystem::recursive_directory_iterator(root, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
        if (::lchown(entry->path().c_str(), uid, uid) != 0)
            return false;
    }
    return !error;
}

// What starts harkwell under `user` (a spare user id, see spareUser()) once `home` is given to it:
// `setpriv` with that user's ids and no groups; nothing to put before it without a user, and no
// value when the home could not be given.
inline std::optional<QStringList> launcherFor(const std::optional<uid_t>& user, const QString& home)
{
    if (!user)
        return QStringList();
    if (!giveTo(home, *user))
        return std::nullopt;
    const QString id = QString::number(*user);
    return QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
        QStringLiteral("--clear-groups"), QStringLiteral("--")};
}

// The soft limit `name` ("Max processes", "Max open files") of `pid`, as /proc shows it.
inline QByteArray softLimit(pid_t pid, const QByteArray& name)
{
    for (const QByteArray& line : readAll(QStringLiteral("/proc/%1/limits").arg(pid)).split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).simplified().split(' ').value(0);
    }
    return {};
}

// Sets a soft limit of `pid` with `prlimit --pid <pid> <option>=<value>:` ("--nproc", "--nofile"), run
// through `launcher` as the process's own user: changing another user's limits takes a capability a
// container's root may lack. True once /proc shows the value under `name`.
inline bool setSoftLimit(
    const QStringList& launcher, pid_t pid, const QString& option, const QByteArray& name, const QByteArray& value)
{
    QProcess prlimit;
    prlimit.setProcessChannelMode(QProcess::ForwardedChannels);
    const QStringList command = QStringList(launcher)
                                << QStringLiteral("prlimit") << QStringLiteral("--pid") << QString::number(pid)
                                << QStringLiteral("%1=%2:").arg(option, QString::fromLatin1(value));
    prlimit.start(command.first(), command.mid(1));
    return prlimit.waitForFinished(30000) && prlimit.exitStatus() == QProcess::NormalExit && prlimit.exitCode() == 0
           && softLimit(pid, name) == value;
}

// The limit on the tasks of `pid`'s user past which a fork or a thread of `pid` is refused.
inline QByteArray taskLimit(pid_t pid) { return softLimit(pid, "Max processes"); }
inline bool limitTasks(const QStringList& launcher, pid_t pid, const QByteArray& tasks)
{
    return setSoftLimit(launcher, pid, QStringLiteral("--nproc"), "Max processes", tasks);
}

// The limit on `pid`'s open files, past which its every open, socket and pipe is refused (EMFILE).
inline QByteArray fileLimit(pid_t pid) { return softLimit(pid, "Max open files"); }
inline bool limitFiles(const QStringList& launcher, pid_t pid, const QByteArray& files)
{
    return setSoftLimit(launcher, pid, QStringLiteral("--nofile"), "Max open files", files);
}

// The file helper's children below this process.
inline QList<pid_t> fileHelpers()
{
    QList<pid_t> found;
    for (pid_t pid : descendants()) {
        if (readAll(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains("--file-helper"))
            found.append(pid);
    }
    return found;
}

// The file helpers seen below this process while a wait goes on, looked for at most a few times a
// second: a helper started at every poll would be kept until the next, and seen.
struct HelperCensus {
    QSet<pid_t> seen;
    QElapsedTimer sinceLook;

    void look()
    {
        if (sinceLook.isValid() && sinceLook.elapsed() < 200)
            return;
        sinceLook.start();
        for (pid_t pid : fileHelpers())
            seen.insert(pid);
    }
};

// The seen ledger's entry of a watched file, as the binary last wrote it.
inline QJsonObject ledgerEntry(const QString& folderId, const QString& name)
{
    return QJsonDocument::fromJson(readAll(Paths::stateFile()))
        .object()
        .value(QStringLiteral("seenByFolder"))
        .toObject()
        .value(folderId)
        .toObject()
        .value(name)
        .toObject();
}

// Whether the seen ledger on disk marks every name of `dropped` (its folder's id → its names) with
// a note's id. The note is written before its name is marked: a quit in between leaves the name
// unmarked, to be taken again, so a test that checks the marks waits for them before its quit.
inline bool ledgerMarksAll(const QHash<QString, QHash<QString, QByteArray>>& dropped)
{
    const QJsonObject seenByFolder
        = QJsonDocument::fromJson(readAll(Paths::stateFile())).object().value(QStringLiteral("seenByFolder")).toObject();
    for (auto folder = dropped.cbegin(); folder != dropped.cend(); ++folder) {
        const QJsonObject seen = seenByFolder.value(folder.key()).toObject();
        for (auto entry = folder->cbegin(); entry != folder->cend(); ++entry) {
            if (seen.value(entry.key()).toObject().value(QStringLiteral("canonicalId")).toString().isEmpty())
                return false;
        }
    }
    return true;
}

// After a quit wrote the ledger: each recording of `dropped` (its folder's id → its name → its
// audio) is one note of its own with its audio copy, and its name is marked seen with that note's
// id; none is lost, none taken twice, none marked seen without its note.
inline void verifyEachCapturedOnce(const QString& vault, const QHash<QString, QHash<QString, QByteArray>>& dropped)
{
    const InboxWriter inbox(vault);
    QHash<QByteArray, QString> noteOf;  // audio → the id of the note that holds it
    const QStringList notes = QDir(inbox.inboxFolder()).entryList({QStringLiteral("*.md")}, QDir::Files);
    for (const QString& name : notes) {
        const auto note = InboxWriter::readFrontmatter(inbox.inboxFolder() + QLatin1Char('/') + name);
        QVERIFY2(note.has_value(), qPrintable(name));
        const QByteArray audio = readAll(vault + QLatin1Char('/') + note->audioPath);
        QVERIFY2(!noteOf.contains(audio), qPrintable(name + QStringLiteral(" holds what another note holds")));
        noteOf.insert(audio, QFileInfo(name).completeBaseName());
    }
    qsizetype recordings = 0;
    const QJsonObject seenByFolder
        = QJsonDocument::fromJson(readAll(Paths::stateFile())).object().value(QStringLiteral("seenByFolder")).toObject();
    for (auto folder = dropped.cbegin(); folder != dropped.cend(); ++folder) {
        const QJsonObject seen = seenByFolder.value(folder.key()).toObject();
        for (auto entry = folder->cbegin(); entry != folder->cend(); ++entry) {
            const QString id = seen.value(entry.key()).toObject().value(QStringLiteral("canonicalId")).toString();
            QVERIFY2(noteOf.contains(entry.value()), qPrintable(entry.key() + QStringLiteral(" has no note")));
            QVERIFY2(noteOf.value(entry.value()) == id, qPrintable(entry.key() + QStringLiteral(" marked seen as ") + id));
            ++recordings;
        }
    }
    QCOMPARE(notes.size(), recordings);
}

struct Harness {
    Harness()
    {
        vault = home.path() + QStringLiteral("/Vault");
        folders = {home.path() + QStringLiteral("/Phone"), home.path() + QStringLiteral("/Recorder")};
        for (const QString& folder : folders)
            QDir().mkpath(folder);
        QDir().mkpath(vault);

        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) {
            s.vaultPath = vault;
            s.captureMirelonEnabled = true;
            s.mirelonBaseUrl = service.baseUrl().toString();
            QList<WatchedFolder> watched;
            for (const QString& folder : folders)
                watched.append(WatchedFolder::generic(folder, QFileInfo(folder).fileName()));
            s.watchedFoldersRaw = watched;
        });
        (void)settings.save();

        // Paired: the device token in the file store a machine without a keyring uses.
        QDir().mkpath(QFileInfo(Paths::secretsFile()).absolutePath());
        QFile secrets(Paths::secretsFile());
        secrets.open(QIODevice::WriteOnly);
        secrets.write(R"({"app.harkwell.Harkwell": {"mirelon_device_token": "hwdt_crash_test"}})");
        secrets.close();
        secrets.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    ~Harness()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // `launcher`, when given, runs the binary (its program and arguments, the binary last).
    void start(const QProcessEnvironment& extra = {}, const QStringList& launcher = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        environment.insert(extra);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        logBefore = logText().size();
        if (launcher.isEmpty())
            process.start(QStringLiteral(HARKWELL_BINARY), {});
        else
            process.start(launcher.first(), launcher.mid(1) << QStringLiteral(HARKWELL_BINARY));
        QVERIFY(process.waitForStarted(10000));
    }
    // Waits, serving the fake service, until this run's log holds `line`.
    bool waitForLine(const QString& line, int ms)
    {
        return QTest::qWaitFor([&] { return logText().mid(logBefore).contains(line); }, ms);
    }

    TempHome home;
    FakeMirelonService service;
    QString vault;
    QStringList folders;
    QProcess process;
    qsizetype logBefore = 0;
};

}  // namespace harkwell::test
