// The user's command after a transcript: the shell it runs through, environment, working folder,
// one run per id, the logged tail of its output, the time limit that leaves no process of the
// command behind, and a failure said in the transcript's notification.

#include "foundation/HarkwellLog.h"
#include "foundation/Settings.h"
#include "pipeline/AfterTranscriptCommand.h"
#include "pipeline/CaptureEvent.h"
#include "pipeline/TranscriptNotifier.h"
#include "platform/clock/FakeClock.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/paths/Paths.h"
#include "platform/signals/QuitSignals.h"
#include "platform/threads/ThreadPool.h"
#include "support/LogFile.h"
#include "support/SharedPoolHold.h"
#include "support/TempHome.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <optional>

#include <signal.h>

using namespace harkwell;
using namespace std::chrono_literals;

namespace {

using test::logText;

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.setPermissions(permissions);
}

// Gone, or a zombie that only waits for a parent to reap it.
bool processIsGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) == "Z";
}

struct Fixture {
    test::TempHome home;
    FakeClock clock;
    QString command;
    QString vaultPath = QStringLiteral("~/Vault");
    AfterTranscriptCommand runner{clock, [this] { return AfterTranscriptCommand::Setup{command, vaultPath}; }};

    QSignalSpy failures{&runner, &AfterTranscriptCommand::failed};

    Fixture() { home.make(QStringLiteral("Vault/_inbox")); }
    QString vault() const { return home.path() + QStringLiteral("/Vault"); }
};

// SHELL as a test row sets it, and as it was again afterwards.
class ShellVariable {
public:
    explicit ShellVariable(const std::optional<QByteArray>& value)
        : m_was(qEnvironmentVariableIsSet("SHELL") ? std::optional(qgetenv("SHELL")) : std::nullopt)
    {
        set(value);
    }
    ~ShellVariable() { set(m_was); }

private:
    static void set(const std::optional<QByteArray>& value)
    {
        if (value)
            qputenv("SHELL", *value);
        else
            qunsetenv("SHELL");
    }
    std::optional<QByteArray> m_was;
};

}  // namespace

Q_DECLARE_METATYPE(std::optional<QByteArray>)

class TestAfterTranscriptCommand : public QObject {
    Q_OBJECT

private slots:
    void runsInTheVaultWithTheCaptureVariables()
    {
        Fixture f;
        // A vault whose name the shell would read as text of its own, were it ever pasted there.
        const QString name = QStringLiteral("Bob's \"$(touch pwned)\" `touch pwned` Vault");
        f.home.make(name + QStringLiteral("/_inbox"));
        f.vaultPath = QStringLiteral("~/") + name;
        const QString vault = f.home.path() + QLatin1Char('/') + name;
        qputenv("HARKWELL_ID", "stale");
        qputenv("HARKWELL_PASSTHROUGH", "kept");
        f.command = QStringLiteral("  printf '%s\\n' \"$PWD\" \"$HARKWELL_ID\" \"$HARKWELL_FILE\" \"$HARKWELL_FOLDER\" "
                                   "\"$HARKWELL_PASSTHROUGH\" \"$1\" \"$2\" > seen.txt \n");
        f.runner.transcriptWritten(QStringLiteral("260304-090000"));
        QTRY_VERIFY_WITH_TIMEOUT(!f.runner.isRunning(QStringLiteral("260304-090000")), 10000);

        const QStringList lines = readFile(vault + QStringLiteral("/seen.txt")).split(QLatin1Char('\n'));
        QCOMPARE(lines.value(0), vault);
        QCOMPARE(lines.value(1), QStringLiteral("260304-090000"));
        QCOMPARE(lines.value(2), vault + QStringLiteral("/_inbox/260304-090000.md"));
        QCOMPARE(lines.value(3), vault);
        QCOMPARE(lines.value(4), QStringLiteral("kept"));
        // The paths as positional parameters too, each one value.
        QCOMPARE(lines.value(5), vault + QStringLiteral("/_inbox/260304-090000.md"));
        QCOMPARE(lines.value(6), vault);
        QVERIFY(!QFile::exists(vault + QStringLiteral("/pwned")));
        QVERIFY(!f.runner.isRunning(QStringLiteral("260304-090000")));

        const QString log = logText();
        QVERIFY(log.contains(QStringLiteral("[harkwell] after-transcript: started for 260304-090000 (pid ")));
        QVERIFY(log.contains(QStringLiteral("[harkwell] after-transcript: 260304-090000 exited 0 after 0 s")));
        // A command that prints nothing logs no output block.
        QVERIFY(!log.contains(QStringLiteral("output (end)")));
        qunsetenv("HARKWELL_ID");
        qunsetenv("HARKWELL_PASSTHROUGH");
    }

    // A desktop without zsh, or one whose SHELL names a shell since removed, still runs the
    // command: through the login shell where it can run, through /bin/sh otherwise.
    void runsThroughTheLoginShellOrSh_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("shell");
        QTest::addColumn<QString>("ran");
        QTest::addColumn<bool>("saysTheFallBack");
        QTest::newRow("login shell") << std::optional<QByteArray>("/bin/bash") << QStringLiteral("/bin/bash login") << false;
        QTest::newRow("login shell missing")
            << std::optional<QByteArray>("/nonexistent/zsh") << QStringLiteral("/bin/sh") << true;
        QTest::newRow("login shell a folder") << std::optional<QByteArray>("/tmp") << QStringLiteral("/bin/sh") << true;
        QTest::newRow("login shell a file that cannot run")
            << std::optional<QByteArray>("/etc/passwd") << QStringLiteral("/bin/sh") << true;
        QTest::newRow("login shell not a path") << std::optional<QByteArray>("zsh") << QStringLiteral("/bin/sh") << true;
        QTest::newRow("no SHELL") << std::optional<QByteArray>() << QStringLiteral("/bin/sh") << false;
        QTest::newRow("empty SHELL") << std::optional<QByteArray>("") << QStringLiteral("/bin/sh") << false;
    }

    void runsThroughTheLoginShellOrSh()
    {
        QFETCH(std::optional<QByteArray>, shell);
        QFETCH(QString, ran);
        QFETCH(bool, saysTheFallBack);
        const ShellVariable variable(shell);
        Fixture f;
        // $0 names the shell; bash alone says whether it is a login shell.
        f.command
            = QStringLiteral("if [ -n \"$BASH_VERSION\" ] && shopt -q login_shell; then login=' login'; fi; "
                             "printf '%s%s\\n' \"$0\" \"$login\" > shell.txt; printf '%s\\n' \"$HARKWELL_ID\" >> shell.txt");
        f.runner.transcriptWritten(QStringLiteral("260304-090000"));
        QTRY_VERIFY_WITH_TIMEOUT(!f.runner.isRunning(QStringLiteral("260304-090000")), 10000);

        QCOMPARE(readFile(f.vault() + QStringLiteral("/shell.txt")), ran + QStringLiteral("\n260304-090000\n"));
        QCOMPARE(f.failures.size(), 0);
        QCOMPARE(logText().contains(QStringLiteral("cannot run; /bin/sh runs the command for 260304-090000")), saysTheFallBack);
    }

    // What the notification says of a command that did not end well; one that could not start says
    // what of the user's setup stopped it (the vault folder it runs in, the shell it runs through)
    // and the system's words, not the call that failed. "{home}" stands for the test's home.
    void aFailureIsReportedWithItsReason_data()
    {
        QTest::addColumn<QString>("vaultPath");
        QTest::addColumn<bool>("shellMayNotRun");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("reason");
        QTest::newRow("exit status") << QStringLiteral("~/Vault") << false << QStringLiteral("echo no; exit 3")
                                     << QStringLiteral("exited with status 3");
        QTest::newRow("signal") << QStringLiteral("~/Vault") << false << QStringLiteral("kill -KILL $$")
                                << QStringLiteral("was ended by a signal");
        QTest::newRow("no vault folder")
            << QStringLiteral("~/Nowhere") << false << QStringLiteral("true")
            << QStringLiteral("could not start: the vault folder {home}/Nowhere cannot be opened (No such file or directory)");
        QTest::newRow("a shell that may not be run")
            << QStringLiteral("~/Vault") << true << QStringLiteral("true")
            << QStringLiteral("could not start: the shell {home}/bin/shell cannot be run (Permission denied)");
        QTest::newRow("exit 0") << QStringLiteral("~/Vault") << false << QStringLiteral("false; true") << QString();
    }

    void aFailureIsReportedWithItsReason()
    {
        QFETCH(QString, vaultPath);
        QFETCH(bool, shellMayNotRun);
        QFETCH(QString, command);
        QFETCH(QString, reason);
        Fixture f;
        reason.replace(QStringLiteral("{home}"), f.home.path());
        std::optional<QByteArray> shell;
        if (shellMayNotRun) {
            // It can be run as a file, but the program it names to run it may not be: the system
            // refuses it only once asked to start it.
            f.home.make(QStringLiteral("bin"));
            const QString interpreter = f.home.path() + QStringLiteral("/bin/interpreter");
            const QString script = f.home.path() + QStringLiteral("/bin/shell");
            QVERIFY(writeFile(interpreter, "#!/bin/sh\n", QFile::ReadOwner | QFile::WriteOwner));
            QVERIFY(
                writeFile(script, "#!" + interpreter.toUtf8() + "\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            shell = QFile::encodeName(script);
        }
        std::optional<ShellVariable> variable;
        if (shell)
            variable.emplace(shell);
        f.vaultPath = vaultPath;
        f.command = command;
        f.runner.transcriptWritten(QStringLiteral("f"));
        QTRY_VERIFY_WITH_TIMEOUT(!f.runner.isRunning(QStringLiteral("f")), 10000);
        QCoreApplication::processEvents();
        if (reason.isEmpty()) {
            QCOMPARE(f.failures.size(), 0);
            return;
        }
        QCOMPARE(f.failures.size(), 1);
        QCOMPARE(f.failures.constFirst().at(0).toString(), QStringLiteral("f"));
        QCOMPARE(f.failures.constFirst().at(1).toString(), reason);
        if (reason.startsWith(QStringLiteral("could not start")))
            QVERIFY(logText().contains(QStringLiteral("after-transcript: f ") + reason));
    }

    // As the application wires it: the transcript's notification says that its command failed
    // and why, whether the command failed before the notification went out or after.
    void theTranscriptNotificationSaysTheCommandFailed_data()
    {
        QTest::addColumn<QString>("vaultPath");
        QTest::addColumn<bool>("beforeTheNotice");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("says");
        QTest::newRow("exit 3, before") << QStringLiteral("~/Vault") << true << QStringLiteral("Transcript ready")
                                        << QStringLiteral("The after-transcript command exited with status 3.");
        QTest::newRow("exit 3, after") << QStringLiteral("~/Vault") << false << QStringLiteral("After-transcript command failed")
                                       << QStringLiteral("The after-transcript command exited with status 3.");
        QTest::newRow("cannot start, before") << QStringLiteral("~/Nowhere") << true << QStringLiteral("Transcript ready")
                                              << QStringLiteral("The after-transcript command could not start: ");
        QTest::newRow("cannot start, after")
            << QStringLiteral("~/Nowhere") << false << QStringLiteral("After-transcript command failed")
            << QStringLiteral("The after-transcript command could not start: ");
    }

    void theTranscriptNotificationSaysTheCommandFailed()
    {
        QFETCH(QString, vaultPath);
        QFETCH(bool, beforeTheNotice);
        QFETCH(QString, title);
        QFETCH(QString, says);
        Fixture f;
        Settings settings(Paths::settingsFile());
        settings.update([&](AppSettings& s) { s.vaultPath = f.vault(); });
        FakeNotifications centre;
        centre.setAuthorization(NotificationAuthorization::Authorized);
        TranscriptNotifier notifier(settings, f.clock, centre);
        QObject::connect(&f.runner, &AfterTranscriptCommand::failed, &notifier, &TranscriptNotifier::commandFailed);
        f.vaultPath = vaultPath;
        f.command = QStringLiteral("exit 3");
        const QString id = QStringLiteral("260304-090000");

        // As the pipeline does it: the transcript is reported ready, then its command starts.
        notifier.receive(CaptureEvent::transcriptReady(id));
        const auto flush = [&] {
            f.clock.advance(TranscriptNotifier::kSettleDelay);
            QTRY_COMPARE_WITH_TIMEOUT(centre.posted().size(), 1, 10000);
        };
        if (!beforeTheNotice)
            flush();
        f.runner.transcriptWritten(id);
        QTRY_VERIFY_WITH_TIMEOUT(!f.runner.isRunning(id), 10000);
        QCoreApplication::processEvents();
        if (beforeTheNotice)
            flush();
        else
            QTRY_COMPARE_WITH_TIMEOUT(centre.posted().size(), 2, 10000);
        QCoreApplication::processEvents();
        QCOMPARE(centre.posted().size(), beforeTheNotice ? 1 : 2);

        const NotificationRequest& notice = centre.posted().constLast();
        QCOMPARE(notice.title, title);
        // Joined to its transcript's notice, what went wrong leads it: a banner shows the first lines.
        if (beforeTheNotice) {
            QVERIFY2(notice.body.startsWith(says), qPrintable(notice.body));
            QVERIFY2(notice.body.contains(QLatin1Char('\n') + id + QLatin1Char('\n')), qPrintable(notice.body));
        } else {
            QVERIFY2(notice.body.startsWith(id + QLatin1Char('\n')), qPrintable(notice.body));
            QVERIFY2(notice.body.contains(QLatin1Char('\n') + says), qPrintable(notice.body));
        }
        if (says.endsWith(QLatin1Char(' ')))  // and why
            QVERIFY2(!notice.body.contains(says + QLatin1Char('.')), qPrintable(notice.body));
    }

    void blankCommandRunsNothing()
    {
        Fixture f;
        f.command = QStringLiteral(" \n\t ");
        f.runner.transcriptWritten(QStringLiteral("a"));
        QVERIFY(!f.runner.isRunning(QStringLiteral("a")));
        QCoreApplication::processEvents();
        QVERIFY(!logText().contains(QStringLiteral("after-transcript")));
    }

    void oneRunPerIdAtATime()
    {
        Fixture f;
        f.command = QStringLiteral("echo \"$HARKWELL_ID\" >> runs.txt");
        f.runner.transcriptWritten(QStringLiteral("a"));
        f.runner.transcriptWritten(QStringLiteral("a"));
        f.runner.transcriptWritten(QStringLiteral("b"));
        QTRY_VERIFY_WITH_TIMEOUT(!f.runner.isRunning(QStringLiteral("a")) && !f.runner.isRunning(QStringLiteral("b")), 10000);

        QStringList runs = readFile(f.vault() + QStringLiteral("/runs.txt")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        runs.sort();
        QCOMPARE(runs, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(logText().count(QStringLiteral("after-transcript: a already running; not started again")), 1);

        // Once ended, the id may run again.
        f.runner.transcriptWritten(QStringLiteral("a"));
        QVERIFY(f.runner.isRunning(QStringLiteral("a")));
        QTRY_VERIFY_WITH_TIMEOUT(!f.runner.isRunning(QStringLiteral("a")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(
            readFile(f.vault() + QStringLiteral("/runs.txt")).split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), 3, 10000);
    }

    // A command's due mark goes before the command starts: a process killed while a long command
    // runs must not run it again at its next start. The command looks for its own mark.
    // harkwell quitting before the pool has found which commands were due: the list reaches no one,
    // rather than a command object that is gone.
    void theDueListFoundAfterTheCommandEndedReachesNoOne()
    {
        test::TempHome home;
        FakeClock clock;
        QVERIFY(AfterTranscriptCommand::markDue(QStringLiteral("260304-090000")).has_value());
        test::SharedPoolHold hold;
        std::atomic<bool> asked = false;
        {
            AfterTranscriptCommand runner(clock, [] { return AfterTranscriptCommand::Setup{}; });
            runner.runDue([&asked](const QString&) {
                asked = true;
                return std::optional<bool>(true);
            });
        }
        hold.release();
        QVERIFY(ThreadPool::shared().waitForDone(30'000));
        QCoreApplication::processEvents();
        QVERIFY(asked);
    }

    void aCommandIsNoLongerDueOnceItRuns()
    {
        Fixture f;
        const QString id = QStringLiteral("260304-090000");
        QVERIFY(AfterTranscriptCommand::markDue(id).has_value());
        const QString mark = Paths::afterTranscriptDueFolder() + QLatin1Char('/') + id;
        QVERIFY(QFile::exists(mark));
        f.command = QStringLiteral("if [ -e '%1' ]; then echo due; else echo not due; fi > mark.txt").arg(mark);

        f.runner.transcriptWritten(id);
        QTRY_VERIFY_WITH_TIMEOUT(!f.runner.isRunning(id), 10000);
        QCOMPARE(readFile(f.vault() + QStringLiteral("/mark.txt")), QStringLiteral("not due\n"));
        QVERIFY(!QFile::exists(mark));
    }

    // The end of what the command printed, on both streams, in the log as the user reads it: each of
    // its lines a record of its own, never one record with "\n" written in it.
    void logsTheExitStatusAndTheTailOfBothStreams_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("first");  // the output's first lines logged
        QTest::addColumn<QString>("last");       // and its last
        // 10,000 bytes on standard output, then a marker on standard error: only the end is kept.
        QTest::newRow("long") << QStringLiteral("head -c 10000 /dev/zero | tr '\\0' x; echo; echo 'the end' >&2; exit 3")
                              << QStringList{QString(AfterTranscriptCommand::kTailBytes - 9, QLatin1Char('x'))}
                              << QStringLiteral("the end");
        QTest::newRow("a few lines") << QStringLiteral("printf 'ok 3 notes\\r\\n\\ntagged\\n'; echo 'all done' >&2; exit 3")
                                     << QStringList{QStringLiteral("ok 3 notes"), QString(), QStringLiteral("tagged")}
                                     << QStringLiteral("all done");
    }
    void logsTheExitStatusAndTheTailOfBothStreams()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, first);
        QFETCH(QString, last);
        Fixture f;
        f.command = command;
        f.runner.transcriptWritten(QStringLiteral("c"));
        QTRY_VERIFY_WITH_TIMEOUT(!f.runner.isRunning(QStringLiteral("c")), 10000);

        const QStringList records = logText().split(QLatin1Char('\n'));
        const auto at = std::find_if(records.begin(), records.end(),
            [](const QString& record) { return record.endsWith(QStringLiteral("after-transcript: c exited 3 after 0 s")); });
        QVERIFY(at != records.end());
        QVERIFY((at + 1) != records.end());
        QVERIFY2((at + 1)->endsWith(QStringLiteral("after-transcript: c output (end):")), qPrintable((at + 1)->right(120)));
        const QString prefix = QStringLiteral("after-transcript: c | ");
        QStringList lines;
        for (auto record = at + 2; record != records.end() && record->contains(prefix); ++record)
            lines << record->mid(record->indexOf(prefix) + prefix.size());
        QVERIFY2(lines.mid(0, first.size()) == first, qPrintable(lines.join(u'|').left(300)));
        QCOMPARE(lines.last(), last);
        QCOMPARE(lines.size(), first.size() + 1);
        QVERIFY(lines.join(QLatin1Char('\n')).size() <= AfterTranscriptCommand::kTailBytes);
        for (const QString& line : std::as_const(lines))
            QVERIFY2(!line.contains(QStringLiteral("\\n")) && !line.contains(QStringLiteral("\\r")), qPrintable(line.left(80)));
    }

    void aMissingVaultFolderIsLoggedAsNotStarted()
    {
        Fixture f;
        f.vaultPath = QStringLiteral("~/Nowhere");
        f.command = QStringLiteral("true");
        f.runner.transcriptWritten(QStringLiteral("d"));
        QTRY_VERIFY_WITH_TIMEOUT(!f.runner.isRunning(QStringLiteral("d")), 10000);
        QVERIFY(logText().contains(QStringLiteral("after-transcript: d could not start: the vault folder ")));
    }

    // At a quit a command still running is asked to end first: its TERM handler gets to run and
    // nothing more is sent; a KILL follows, after the grace, only for a group still there then.
    void aQuitAsksACommandToEndBeforeItKillsWhatIsLeft_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("endsAtTerm");
        QTest::newRow("a command that cleans up at TERM")
            << QStringLiteral("trap 'echo cleaned > cleaned; exit 0' TERM; sleep 300 & echo ready > ready; wait") << true;
        QTest::newRow("a command that ignores TERM")
            << QStringLiteral("trap '' TERM; sleep 300 & echo ready > ready; wait; wait") << false;
    }
    void aQuitAsksACommandToEndBeforeItKillsWhatIsLeft()
    {
        QFETCH(QString, command);
        QFETCH(bool, endsAtTerm);
        Fixture f;
        f.command = command;
        f.runner.transcriptWritten(QStringLiteral("q"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(f.vault() + QStringLiteral("/ready")), 10000);

        QElapsedTimer ending;
        ending.start();
        f.runner.endAtQuit();
        const qint64 took = ending.elapsed();
        QVERIFY(
            logText().contains(QStringLiteral("after-transcript: q still running at the quit: TERM sent to its process group ")));
        QCOMPARE(logText().contains(QStringLiteral("after-transcript: q ended at TERM")), endsAtTerm);
        QCOMPARE(logText().contains(QStringLiteral("after-transcript: q still running 2 s after TERM: KILL sent")), !endsAtTerm);
        QCOMPARE(readFile(f.vault() + QStringLiteral("/cleaned")), endsAtTerm ? QStringLiteral("cleaned\n") : QString());
        if (!endsAtTerm)
            QVERIFY2(
                took >= std::chrono::milliseconds(AfterTranscriptCommand::kQuitGrace).count(), qPrintable(QString::number(took)));
        QTRY_VERIFY_WITH_TIMEOUT(!f.runner.isRunning(QStringLiteral("q")), 10000);
    }

    // A quit heard after the command has started but before this process has heard that its start
    // settled (a crowded machine) still ends it.
    void aQuitHeardBeforeTheStartSettledEndsTheCommand()
    {
        Fixture f;
        f.command = QStringLiteral("sleep 300 & echo ready > ready; wait");
        f.runner.transcriptWritten(QStringLiteral("s"));
        // Events are let through only until the shell exists; from then on nothing tells the
        // runner that its start settled.
        const auto hasChild = [] {
            for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                if (!readFile(QStringLiteral("/proc/self/task/%1/children").arg(task)).trimmed().isEmpty())
                    return true;
            return false;
        };
        QDeadlineTimer deadline(10000);
        while (!hasChild() && !deadline.hasExpired())
            QCoreApplication::processEvents();
        QVERIFY(hasChild());
        while (!QFile::exists(f.vault() + QStringLiteral("/ready")) && !deadline.hasExpired())
            QThread::msleep(10);
        QVERIFY(QFile::exists(f.vault() + QStringLiteral("/ready")));

        f.runner.endAtQuit();
        QVERIFY2(
            logText().contains(QStringLiteral("after-transcript: s still running at the quit: TERM sent to its process group ")),
            qPrintable(logText()));
        QVERIFY(logText().contains(QStringLiteral("after-transcript: s ended at TERM")));
    }

    // A command's group is let go once the command has ended, before its number can go to another
    // group: a hard end (a second quit signal) reaches only the groups of commands still running,
    // and still finds room for one started after more than it holds had ended.
    void aHardEndEndsTheCommandStillRunningAfterManyEnded()
    {
        test::TempHome home;
        const QString vault = home.make(QStringLiteral("Vault"));
        QProcess child;
        child.start(QStringLiteral(AFTER_COMMAND_QUIT_CHILD), {QString::number(QuitSignals::kMostGroups + 6), vault});
        QVERIFY(child.waitForStarted());
        const auto stopChild = qScopeGuard([&child] {
            if (child.state() != QProcess::NotRunning) {
                child.kill();
                child.waitForFinished(5000);
            }
        });
        const QString pidFile = vault + QStringLiteral("/job.pid");
        QTRY_VERIFY_WITH_TIMEOUT(readFile(pidFile).endsWith(QLatin1Char('\n')) || child.state() == QProcess::NotRunning, 30000);
        const qint64 job = readFile(pidFile).trimmed().toLongLong();
        QVERIFY(job > 1);
        const auto stopJob = qScopeGuard([job] {
            if (!processIsGone(job))
                ::kill(pid_t(job), SIGKILL);
        });

        const pid_t pid = pid_t(child.processId());
        QCOMPARE(::kill(pid, SIGTERM), 0);
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += child.readAllStandardOutput()).contains("asked"), 10000);
        QCOMPARE(::kill(pid, SIGTERM), 0);
        QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QTRY_VERIFY_WITH_TIMEOUT(processIsGone(job), 2000);
    }

    void theTimeLimitEndsTheWholeGroup_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("shellIgnoresTerminate");
        // A child that ignores the terminate request and would outlive its shell.
        QTest::newRow("child ignores terminate")
            << QStringLiteral("(trap '' TERM HUP; exec sleep 300) & echo $! > child.pid; wait") << false;
        // The shell itself ignores it; only the kill after the grace ends it.
        QTest::newRow("shell ignores terminate")
            << QStringLiteral("trap '' TERM HUP; sleep 300 & echo $! > child.pid; wait; wait") << true;
    }

    void theTimeLimitEndsTheWholeGroup()
    {
        QFETCH(QString, command);
        QFETCH(bool, shellIgnoresTerminate);
        Fixture f;
        f.command = command;
        f.runner.transcriptWritten(QStringLiteral("e"));

        const QString pidFile = f.vault() + QStringLiteral("/child.pid");
        QTRY_VERIFY_WITH_TIMEOUT(readFile(pidFile).endsWith(QLatin1Char('\n')), 10000);
        const qint64 child = readFile(pidFile).trimmed().toLongLong();
        QVERIFY(child > 1);
        QTRY_COMPARE_WITH_TIMEOUT(f.clock.pendingSleepers(), 1, 10000);

        f.clock.advance(AfterTranscriptCommand::kTimeLimit - 1s);
        QTest::qWait(0);
        QVERIFY(!processIsGone(child));
        f.clock.advance(1s);
        if (shellIgnoresTerminate) {
            QTRY_COMPARE_WITH_TIMEOUT(f.clock.pendingSleepers(), 1, 10000);
            QVERIFY(f.runner.isRunning(QStringLiteral("e")));
            f.clock.advance(AfterTranscriptCommand::kKillGrace);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!f.runner.isRunning(QStringLiteral("e")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(processIsGone(child), 10000);

        const QString seconds = shellIgnoresTerminate ? QStringLiteral("605") : QStringLiteral("600");
        QVERIFY(logText().contains(QStringLiteral("after-transcript: e stopped after %1 s (time limit)").arg(seconds)));
        QVERIFY(!logText().contains(QStringLiteral("e exited")));
        QCOMPARE(f.failures.size(), 1);
        QCOMPARE(f.failures.constFirst().at(1).toString(), QStringLiteral("was stopped at its limit of 10 minutes"));
    }
};

QTEST_GUILESS_MAIN(TestAfterTranscriptCommand)
#include "tst_after_transcript_command.moc"
