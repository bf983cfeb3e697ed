// A mount that hangs inside a workspace folder (not below the remotes folder): the refresh and the
// deep search still list the folder's other files, the panel's folder mode and trash say that the
// disk does not answer without holding up the event loop, and the process still ends at once when
// it quits. So does it when the vault, a workspace folder or a watched folder is itself such a
// mount. Each case runs in a child process of this program, since only the end of a process shows
// what it waits for when it quits.

#include "SearchFixture.h"
#include "VaultFixture.h"

#include "capture/CaptureCoordinator.h"
#include "capture/CaptureStateStore.h"

#include "pipeline/CaptureStatus.h"
#include "platform/childprocess/FakeProcessRunner.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/clock/Clock.h"
#include "platform/filemanager/FakeFileManager.h"
#include "platform/files/FrozenMounts.h"
#include "platform/files/MountPoints.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/mail/FakeMailComposer.h"
#include "platform/media/FakeDurationProbe.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/threads/ThreadPool.h"
#include "platform/workspace/FakeWorkspace.h"
#include "support/LogFile.h"
#include "support/LoopWatch.h"
#include "support/SlowMount.h"
#include "support/TestOpening.h"
#include "vault/FileDates.h"
#include "vault/LiveScanListers.h"
#include "vault/RecentFileListing.h"
#include "vault/SearchFileActions.h"
#include "vault/SearchIndex.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace harkwell;
using namespace harkwell::test;

namespace {

// The machine's own, where a test works with real files, processes or time.
SystemClock wallClock;
LocalFileSystem localFiles;
SpawnProcessRunner childProcesses;

constexpr char kScenarioVariable[] = "HARKWELL_FROZEN_SCENARIO";
constexpr char kWorkspaceVariable[] = "HARKWELL_FROZEN_WORKSPACE";
constexpr char kVaultVariable[] = "HARKWELL_FROZEN_VAULT";
constexpr char kRemotesVariable[] = "HARKWELL_FROZEN_REMOTES";
constexpr int kHangSeconds = 40;

void say(const QString& key, const QString& value)
{
    std::printf("%s: %s\n", qPrintable(key), qPrintable(value));
    std::fflush(stdout);
}

QStringList listedNames(const FileScanner& scanner)
{
    QStringList listed;
    for (const FileEntry& entry : scanner.todayFiles())
        listed.append(entry.filename());
    for (const FileEntry& entry : scanner.recentFiles())
        listed.append(entry.filename());
    return listed;
}

// Threads of this process waiting inside a FUSE mount: the frozen one never answers, so each stays
// held for the whole case. Threads that come and go (a pool's, a probe's) are not counted.
int threadsInTheMount()
{
    int held = 0;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile wchan(QStringLiteral("/proc/self/task/%1/wchan").arg(task));
        if (wchan.open(QIODevice::ReadOnly) && wchan.readAll().startsWith("request_wait_answer"))
            ++held;
    }
    return held;
}

// The child: acts as the scenario says on the workspace folder (whose "dead" folder is the frozen
// mount), reports what it saw, and returns, which quits as the application does.
int runScenario(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString scenario = qEnvironmentVariable(kScenarioVariable);
    const QString workspace = qEnvironmentVariable(kWorkspaceVariable);
    LoopWatch watch;

    if (scenario == QLatin1String("root")) {
        // The vault, the workspace folder or the remotes folder is the frozen mount itself: each
        // refresh ends (the second and third with the remotes folder), lists the other folders, and
        // leaves no more threads behind than the one before it.
        Settings settings(workspace + QStringLiteral("/../settings.json"));
        settings.update([&](AppSettings& values) {
            values.vaultPath = qEnvironmentVariable(kVaultVariable);
            values.additionalPaths = {workspace};
            values.remotesPath.reset();
            if (qEnvironmentVariableIsSet(kRemotesVariable))
                values.remotesPath = qEnvironmentVariable(kRemotesVariable);
        });
        // The menu's count of the vault's inbox notes as well, first counted 1 s after its start.
        CaptureStatus status(settings, wallClock, localFiles, programStuckMounts(), childProcesses);
        QSignalSpy counted(&status, &CaptureStatus::changed);
        status.start();
        FakeClock clock(QDateTime::currentDateTimeUtc());
        FileScanner scanner(
            std::make_shared<LiveScanListers>(programWatchShortage(), programStuckMounts(), wallClock, childProcesses), settings,
            clock);
        int ended = 0;
        int threadsAfterSecond = 0;
        for (int refresh = 0; refresh < 3; ++refresh) {
            if (refresh > 0)
                scanner.refresh();
            if (!QTest::qWaitFor([&] { return !scanner.isScanning(); }, 8'000))
                break;
            ++ended;
            if (refresh == 0) {
                QStringList names = listedNames(scanner);
                names.sort();
                say(QStringLiteral("names"), names.join(QLatin1Char(',')));
            }
            // From the second refresh on, the frozen mount is known: a refresh leaves no more of
            // its threads waiting in it than the one before.
            if (refresh == 1)
                threadsAfterSecond = threadsInTheMount();
        }
        // The count has been made where the vault answers; where the vault is the frozen mount, the
        // count finds it known as stuck and leaves the last counts standing.
        const QString vault = settings.settings().vaultPath;
        const bool vaultStuck = programStuckMounts().isStuck(vault) || programStuckMounts().isStuck(QFile::symLinkTarget(vault));
        if (!vaultStuck) [[maybe_unused]]
            const bool published = QTest::qWaitFor([&] { return !counted.isEmpty(); }, 8'000);
        say(QStringLiteral("refreshes"), QString::number(ended));
        say(QStringLiteral("threads added"), QString::number(threadsInTheMount() - threadsAfterSecond));
    } else if (scenario == QLatin1String("watched")) {
        // A watched folder on the frozen mount: its poll finds that out within the probe's limit, a
        // call's deadline for each call its read makes.
        FakeNotifications notifications;
        FakeClock clock;
        FakeDurationProbe durations;  // outlives its threads, which may still run a queued probe
        ThreadPool probeThreads;
        CaptureStateStore store(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
        const QList<WatchedFolder> folders{WatchedFolder::generic(workspace + QStringLiteral("/dead"), QStringLiteral("Dead"))};
        {
            CaptureCoordinator coordinator(
                store, CaptureProbes{localFiles, durations, clock, childProcesses, probeThreads, programStuckMounts()},
                [&] { return folders; }, notifications);
            coordinator.start();
            const bool found = QTest::qWaitFor([] { return logText().contains(QLatin1String("[Dead] not answering")); }, 35'000);
            say(QStringLiteral("found"), found ? QStringLiteral("yes") : QStringLiteral("no"));
        }
    } else if (scenario == QLatin1String("refresh")) {
        Settings settings(workspace + QStringLiteral("/../settings.json"));
        settings.update([&](AppSettings& values) {
            values.vaultPath = workspace + QStringLiteral("/../vault");
            values.additionalPaths = {workspace};
            values.remotesPath.reset();
        });
        // A clock of the test's own: the scanner's pending sleeps unwind when it goes.
        FakeClock clock(QDateTime::currentDateTimeUtc());
        FileScanner scanner(
            std::make_shared<LiveScanListers>(programWatchShortage(), programStuckMounts(), wallClock, childProcesses), settings,
            clock);
        // What it lists by then is reported either way; the parent judges it.
        [[maybe_unused]] const bool listed = QTest::qWaitFor([&] { return !scanner.isScanning(); }, 15'000);
        say(QStringLiteral("names"), listedNames(scanner).join(QLatin1Char(',')));
    } else {
        // The panel over a listing that names a file on the frozen mount and one beside it.
        SearchHome home;
        home.listers->set(
            {entry(workspace, QStringLiteral("a.md"), at(1, 9)), entry(workspace, QStringLiteral("dead/x.md"), at(1, 10))});
        const auto scanner = home.scanner();
        const auto deep = [workspace] {
            return RecentFileListing::scanWorkspace(workspace, workspace, FileDates::distantPast(), {QStringLiteral("md")}, {},
                FileEntry::Source::Workspace, {}, programStuckMounts(), wallClock, childProcesses)
                .value_or(QList<FileEntry>());
        };
        SearchIndex index(*scanner, home.settings, programCopies(), childProcesses, deep);
        FakeFileManager fileManager;
        FakeMailComposer mail;
        FakeNotifications notifications;
        FakeWorkspace workspaceOpener;  // no desktop program is started whatever happens
        test::TestOpening opening(workspaceOpener);
        SearchFileActions actions(index, home.settings,
            {fileManager, mail, childProcesses, [] { return QStringLiteral("python3"); }, &notifications, &programCopies(),
                &opening.opening});
        index.search();  // the selected row is the newest: the file on the frozen mount
        if (scenario == QLatin1String("folder"))
            index.drillIntoFolder();
        else if (scenario == QLatin1String("trash"))
            actions.deleteSelected();
        else if (scenario == QLatin1String("pdf"))
            actions.pdfSelected();
        else if (scenario == QLatin1String("open"))
            actions.openFile(*index.selectedFile());
        else
            index.setDeepSearch(true);
        [[maybe_unused]] const bool ended = QTest::qWaitFor(
            [&] {
                return index.notice().has_value() || !notifications.posted().isEmpty()
                       || (scenario == QLatin1String("deep") && !index.isLoadingFull());
            },
            15'000);
        say(QStringLiteral("notice"),
            notifications.posted().isEmpty() ? index.notice().value_or(QString()) : notifications.posted().first().body);
        say(QStringLiteral("names"), names(index.results()).join(QLatin1Char(',')));
    }
    say(QStringLiteral("held"), QString::number(watch.worstAsleepMs()));
    say(QStringLiteral("gap"), QString::number(watch.worstGapMs()));
    say(QStringLiteral("quitting"), QString());
    return 0;
}

// A loop held by the mount waits for a limit at least (a folder's probe, the shortest, 2 s) or for
// the mount's whole hang, asleep; a busy machine stops it as long with its thread awake.
bool loopWasNeverHeld(const QMap<QString, QString>& said)
{
    return said.value(QStringLiteral("held")).toInt() < FrozenMounts::kProbeLimit.count();
}

QString loopHeld(const QMap<QString, QString>& said)
{
    return QStringLiteral("the loop was held asleep %1 ms (%2 ms between two turns)")
        .arg(said.value(QStringLiteral("held")), said.value(QStringLiteral("gap")));
}

// Runs a scenario in a child process of this program, which must report within 25 s and then be
// gone within 10 s of its return; what it said, by key. A process held by the frozen mount never
// ends, so the bound only has to outlast a slow exit: the leak check's scan of a sanitized process
// on a loaded two-core machine took over 2 s.
bool runChild(const QList<std::pair<const char*, QString>>& variables, QMap<QString, QString>& said, QString& failure)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : variables)
        environment.insert(QString::fromLatin1(name), value);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QByteArray output;
    QObject::connect(&child, &QProcess::readyReadStandardOutput, [&] { output += child.readAllStandardOutput(); });
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    if (!child.waitForStarted()) {
        failure = QStringLiteral("the child did not start");
        return false;
    }
    if (!QTest::qWaitFor([&] { return output.contains("quitting:") || child.state() == QProcess::NotRunning; }, 45'000)) {
        failure = QString::fromUtf8(output);
        return false;
    }
    QElapsedTimer quitting;
    quitting.start();
    if (!QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 10'000)) {
        failure = QStringLiteral("still running %1 ms after it quit").arg(quitting.elapsed());
        return false;
    }
    output += child.readAllStandardOutput();
    for (const QByteArray& line : output.split('\n'))
        if (const qsizetype colon = line.indexOf(": "); colon > 0)
            said.insert(QString::fromUtf8(line.left(colon)), QString::fromUtf8(line.mid(colon + 2)));
    return true;
}

}  // namespace

class FrozenMountTest : public QObject {
    Q_OBJECT

private slots:
    void mountThatHangsInsideAWorkspaceFolder_data();
    void mountThatHangsInsideAWorkspaceFolder();
    void folderThatIsItselfAMountThatHangs_data();
    void folderThatIsItselfAMountThatHangs();
    void watchedFolderOnAMountThatHangs();
    void onlyMountsAWalkWouldEnterAreAsked_data();
    void onlyMountsAWalkWouldEnterAreAsked();
    void mountPointsComeFromTheTable();
};

void FrozenMountTest::mountThatHangsInsideAWorkspaceFolder_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("names");

    QTest::newRow("refresh lists the folder's other files") << "refresh"
                                                            << ""
                                                            << "a.md";
    QTest::newRow("deep search lists the folder's other files") << "deep"
                                                                << ""
                                                                << "a.md";
    QTest::newRow("folder mode") << "folder" << QString::fromUtf8(SearchIndex::kFolderNotAnswering) << "x.md,a.md";
    QTest::newRow("trash") << "trash" << QString::fromUtf8(SearchFileActions::kTrashNotAnswering).arg("x.md") << "x.md,a.md";
    QTest::newRow("pdf") << "pdf" << QString::fromUtf8(SearchFileActions::kPdfNotAnswering).arg("x.md") << "x.md,a.md";
    QTest::newRow("open") << "open" << QString::fromUtf8(SearchFileActions::kOpenNotAnswering).arg("x.md") << "x.md,a.md";
}

void FrozenMountTest::mountThatHangsInsideAWorkspaceFolder()
{
    QFETCH(QString, scenario);
    QFETCH(QString, notice);
    QFETCH(QString, names);

    TempHome home;
    const QString workspace = home.make(QStringLiteral("work"));
    VaultTree::file(workspace, QStringLiteral("a.md"), QDateTime::currentDateTime().addSecs(-60));
    home.make(QStringLiteral("vault"));
    // Opening the mount, or looking up any name in it, takes longer than the whole case may.
    SlowMount mount(workspace + QStringLiteral("/dead"), kHangSeconds, SlowMount::Hang::ListingAndLookups);
    QVERIFY2(mount.start(), qPrintable(mount.error()));

    QMap<QString, QString> said;
    QString failure;
    QVERIFY2(runChild({{kScenarioVariable, scenario}, {kWorkspaceVariable, workspace}}, said, failure), qPrintable(failure));
    QCOMPARE(said.value(QStringLiteral("notice")), notice);
    QCOMPARE(said.value(QStringLiteral("names")), names);
    QVERIFY2(loopWasNeverHeld(said), qPrintable(loopHeld(said)));
}

void FrozenMountTest::folderThatIsItselfAMountThatHangs_data()
{
    // "vault", "link" (the vault, a link to the mount), "workspace" or "remotes"
    QTest::addColumn<QString>("frozen");
    QTest::addColumn<QString>("names");

    QTest::newRow("the vault") << "vault"
                               << "a.md";
    QTest::newRow("the vault through a link") << "link"
                                              << "a.md";
    QTest::newRow("a workspace folder") << "workspace"
                                        << "v.md";
    QTest::newRow("the remotes folder") << "remotes"
                                        << "a.md,v.md";
}

void FrozenMountTest::folderThatIsItselfAMountThatHangs()
{
    QFETCH(QString, frozen);
    QFETCH(QString, names);

    TempHome home;
    const QString work = home.make(QStringLiteral("work"));
    VaultTree::file(work, QStringLiteral("a.md"), QDateTime::currentDateTime().addSecs(-60));
    const QString vault = home.make(QStringLiteral("vault"));
    VaultTree::file(vault, QStringLiteral("v.md"), QDateTime::currentDateTime().addSecs(-60));
    const QString dead = home.path() + QStringLiteral("/dead");
    // As a share whose server went away: opening it, or looking up any name in it, hangs.
    SlowMount mount(dead, kHangSeconds, SlowMount::Hang::ListingAndLookups);
    QVERIFY2(mount.start(), qPrintable(mount.error()));
    const QString link = home.path() + QStringLiteral("/link");
    QVERIFY(QFile::link(dead, link));

    QMap<QString, QString> said;
    QString failure;
    // Each folder as given, or the frozen mount where the row says so.
    const auto unlessFrozen
        = [&](const char* which, const QString& folder) { return frozen == QLatin1String(which) ? dead : folder; };
    const QString vaultAsGiven = frozen == QLatin1String("link") ? link : unlessFrozen("vault", vault);
    QVERIFY2(runChild({{kScenarioVariable, QStringLiteral("root")}, {kVaultVariable, vaultAsGiven},
                          {kWorkspaceVariable, unlessFrozen("workspace", work)},
                          {kRemotesVariable, unlessFrozen("remotes", home.path() + QStringLiteral("/remotes"))}},
                 said, failure),
        qPrintable(failure));
    QCOMPARE(said.value(QStringLiteral("names")), names);
    QCOMPARE(said.value(QStringLiteral("refreshes")), QStringLiteral("3"));
    QVERIFY2(said.value(QStringLiteral("threads added")).toInt() <= 0, qPrintable(said.value(QStringLiteral("threads added"))));
    QVERIFY2(loopWasNeverHeld(said), qPrintable(loopHeld(said)));
}

// The poll's calls wait on the folder's own thread, which must not be one the mount holds: such a
// thread would keep the process from ending until the mount answered.
void FrozenMountTest::watchedFolderOnAMountThatHangs()
{
    TempHome home;
    const QString workspace = home.make(QStringLiteral("work"));
    SlowMount mount(workspace + QStringLiteral("/dead"), kHangSeconds, SlowMount::Hang::ListingAndLookups);
    QVERIFY2(mount.start(), qPrintable(mount.error()));

    QMap<QString, QString> said;
    QString failure;
    QVERIFY2(runChild({{kScenarioVariable, QStringLiteral("watched")}, {kWorkspaceVariable, workspace}}, said, failure),
        qPrintable(failure));
    QCOMPARE(said.value(QStringLiteral("found")), QStringLiteral("yes"));
}

void FrozenMountTest::onlyMountsAWalkWouldEnterAreAsked_data()
{
    QTest::addColumn<QString>("mountAt");  // below the workspace folder
    QTest::addColumn<QStringList>("prunedNames");
    QTest::addColumn<bool>("skipHidden");
    QTest::addColumn<bool>("asked");

    QTest::newRow("a mount the walk enters") << "dead" << QStringList() << true << true;
    QTest::newRow("below a pruned name") << "remotes/dead" << QStringList{"remotes"} << true << false;
    QTest::newRow("below a hidden folder") << ".box/dead" << QStringList() << true << false;
    QTest::newRow("below a hidden folder the walk enters") << ".box/dead" << QStringList() << false << true;
}

void FrozenMountTest::onlyMountsAWalkWouldEnterAreAsked()
{
    QFETCH(QString, mountAt);
    QFETCH(QStringList, prunedNames);
    QFETCH(bool, skipHidden);
    QFETCH(bool, asked);

    TempHome home;
    const QString workspace = home.make(QStringLiteral("work"));
    SlowMount mount(workspace + QLatin1Char('/') + mountAt, kHangSeconds);
    QVERIFY2(mount.start(), qPrintable(mount.error()));
    // Every probe runs into its limit, as on a frozen mount; none touches the mount itself.
    FakeProcessRunner runner([](const QStringList&, std::chrono::milliseconds) -> std::expected<ProcessRun, ProcessError> {
        ProcessRun run;
        run.ending = ProcessRun::Ending::KilledAtLimit;
        return run;
    });
    StuckMounts stuck;
    const QStringList frozen
        = FrozenMounts::below(workspace, QSet<QString>(prunedNames.begin(), prunedNames.end()), skipHidden, stuck, runner);
    QCOMPARE(runner.calls().size(), asked ? 1 : 0);
    QCOMPARE(frozen, asked ? QStringList{workspace + QLatin1Char('/') + mountAt} : QStringList());
}

void FrozenMountTest::mountPointsComeFromTheTable()
{
    // Fields as /proc/self/mountinfo gives them; a blank in a path is written "\040".
    const QByteArray table = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             "40 22 0:40 / /home/ann/work/dead rw - fuse fuse rw\n"
                             "41 22 0:41 / /home/ann/work/my\\040disk rw - fuse fuse rw\n"
                             "42 22 0:42 / /home/ann/work rw - ext4 /dev/sdb1 rw\n"
                             "43 22 0:43 / /home/ann/workshop/x rw - ext4 /dev/sdc1 rw\n";
    QCOMPARE(MountPoints::below("/home/ann/work/", table), (QList<QByteArray>{"/home/ann/work/dead", "/home/ann/work/my disk"}));

    // The mount a path lies on: the longest mount point on its way, the last of several at one point.
    const QByteArray overmounted = table + "44 42 0:44 / /home/ann/work rw shared:7 - nfs4 server:/notes rw\n";
    const auto holding = [&](const QByteArray& path) {
        const auto mount = MountPoints::holding(path, overmounted);
        return mount ? mount->point + ' ' + mount->type : QByteArray();
    };
    QCOMPARE(holding("/home/ann/work/dead/x.md"), QByteArray("/home/ann/work/dead fuse"));
    QCOMPARE(holding("/home/ann/work/my disk"), QByteArray("/home/ann/work/my disk fuse"));
    QCOMPARE(holding("/home/ann/work/notes"), QByteArray("/home/ann/work nfs4"));
    QCOMPARE(holding("/home/ann/workshop"), QByteArray("/ ext4"));
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(kScenarioVariable))
        return runScenario(argc, argv);
    QCoreApplication app(argc, argv);
    FrozenMountTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_frozen_mount.moc"
