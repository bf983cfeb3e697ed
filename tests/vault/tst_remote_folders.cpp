// Tools that may hang run under a time limit in a process group of their own; the remote mounts
// are scanned through them, a frozen mount skipped and a slow scan killed with its output kept.

#include "VaultFixture.h"
#include "platform/childprocess/FakeProcessRunner.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "support/SlowMount.h"
#include "vault/RemoteFolders.h"
#include "vault/ScanCacheFormat.h"

#include <QFileInfo>
#include <QTest>

#include <algorithm>

#include <csignal>

using namespace harkwell;
using namespace std::chrono_literals;
using test::VaultTree;

namespace {

// The machine's own, where a test works with real files, processes or time.
SpawnProcessRunner childProcesses;

// Gone or a zombie: a killed grandchild may wait for an init that does not reap.
bool processRuns(qint64 pid)
{
    // A /proc/<pid>/stat line reads "pid (name) state ...", and the name may itself hold spaces or
    // ')', so the state letter is found two characters past the last ')'. For "123 (sleep) S 1"
    // the ')' is at 10 and the state 'S' at 12. A zombie 'Z' counts as not running.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // No stat file means the pid is gone, so it counts as not running.
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    // The size check keeps a short or cut line from being read past its end.
    return close >= 0 && line.size() > close + 2 && line.at(close + 2) != 'Z';
}

// Reduces entries to their relative paths through test::sortedPaths; the tests compare the result
// with lists written in sorted order.
QStringList relativePaths(const QList<FileEntry>& entries)
{
    return test::sortedPaths(entries, [](const FileEntry& entry) { return entry.relativePath(); });
}

}  // namespace

// Runs the process runner against real shells, then RemoteFolders::scan over a remotes folder of
// real files, with a FakeProcessRunner that swaps chosen ls or find calls for scripts that fail,
// hang or linger.
class RemoteFoldersTest : public QObject {
    Q_OBJECT
private slots:
    void init();

    void runnerReturnsExitCodeAndOutput();
    void runnerKillsTheWholeGroupAtItsLimit();
    void runnerReportsAProgramThatCannotStart();

    void scansEveryMountWithItsRules();
    void frozenMountIsSkippedAndSlowScanKeepsItsOutput();
    void runnerSaysWhenAKilledChildLingers();
    void mountWithAStuckProbeIsNotProbedAgain();
    void entriesAreDatedByTheirNames();
    void emptyOrMissingRemotesFolderListsNothing();

private:
    // Held by pointer so init can destroy one home before making the next.
    std::unique_ptr<test::TempHome> m_home;
    QString m_remotes;
    StuckMounts m_stuck;  // for every scan of the run, as the application keeps its own
};

// QtTest runs init before each test function, so each starts in a new home with an empty remotes
// folder; m_stuck is not reset here.
void RemoteFoldersTest::init()
{
    m_home.reset();  // first: a home restores the HOME it found
    m_home = std::make_unique<test::TempHome>();
    m_remotes = m_home->make(QStringLiteral("workspace/remotes"));
}

void RemoteFoldersTest::runnerReturnsExitCodeAndOutput()
{
    SpawnProcessRunner runner;
    // In sh -c the word after the script is $0 and "b c" is $1, so printf writes 'a', a NUL and "b
    // c". The "oops" goes to stderr and must not appear in the output, and exit 3 must come back
    // as an exit, not a failure to run.
    const auto run
        = runner.run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("printf 'a\\0%s' \"$1\"; echo oops >&2; exit 3"),
                         QStringLiteral("sh"), QStringLiteral("b c")},
            5s);
    QVERIFY(run);
    QCOMPARE(run->ending, ProcessRun::Ending::Exited);
    QCOMPARE(run->exitCode, 3);
    // The length is given because the embedded NUL would end a plain C string after 'a'.
    QCOMPARE(run->output, QByteArray("a\0b c", 5));
    QVERIFY(!run->succeeded());
}

void RemoteFoldersTest::runnerKillsTheWholeGroupAtItsLimit()
{
    const QString pidFile = m_home->path() + QStringLiteral("/sleeper.pid");
    SpawnProcessRunner runner;
    // The shell prints "partial", starts a background sleep, writes that grandchild's pid to the
    // file and waits on it. The 300 ms limit cuts this off, and the output printed before the kill
    // must be kept.
    const auto run
        = runner.run({QStringLiteral("sh"), QStringLiteral("-c"),
                         QStringLiteral("printf partial; sleep 30 & echo $! > \"$1\"; wait"), QStringLiteral("sh"), pidFile},
            300ms);
    QVERIFY(run);
    QCOMPARE(run->ending, ProcessRun::Ending::KilledAtLimit);
    QCOMPARE(run->output, QByteArray("partial"));

    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const qint64 sleeper = file.readAll().trimmed().toLongLong();
    QVERIFY(sleeper > 0);
    // The sleeper is a grandchild, so only a kill of the whole process group ends it; the wait
    // allows for a zombie left unreaped, which processRuns counts as gone.
    QTRY_VERIFY_WITH_TIMEOUT(!processRuns(sleeper), 5000);
}

void RemoteFoldersTest::runnerReportsAProgramThatCannotStart()
{
    SpawnProcessRunner runner;
    // A program that cannot be found yields an error, not a run, and the error text must name the
    // program.
    const auto run = runner.run({QStringLiteral("harkwell-no-such-program")}, 1s);
    QVERIFY(!run);
    QVERIFY2(run.error().text.contains(QStringLiteral("harkwell-no-such-program")), qPrintable(run.error().text));
}

void RemoteFoldersTest::scansEveryMountWithItsRules()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The expected list shows the rules: extensions match without case (README.MD), hidden files
    // and hidden mounts are dropped, a hidden folder inside a mount (.git) is still entered,
    // five.md is found but six.md one level deeper is not, and doc.txt is skipped by extension.
    for (const char* name :
        {"alpha/260115-standup.md", "alpha/README.MD", "alpha/.hidden.md", "alpha/.git/inside.md", "alpha/l1/l2/l3/l4/five.md",
            "alpha/l1/l2/l3/l4/l5/six.md", "alpha/doc.txt", "with blank/a.md", "plain.md", ".hidden-mount/x.md"})
        VaultTree::file(m_remotes, QString::fromLatin1(name), now);
    const QString elsewhere = m_home->make(QStringLiteral("mnt/share"));
    VaultTree::file(elsewhere, QStringLiteral("linked.md"), now);
    // A mount that is a symlink to a folder outside the remotes folder is followed, giving
    // linked/linked.md.
    QVERIFY(QFile::link(elsewhere, m_remotes + QStringLiteral("/linked")));

    const auto entries = RemoteFolders::scan(m_remotes, {QStringLiteral("md")}, m_stuck, childProcesses, {2s, 5s, 10s});
    QCOMPARE(relativePaths(entries), (QStringList{"alpha/.git/inside.md", "alpha/260115-standup.md", "alpha/README.MD",
                                         "alpha/l1/l2/l3/l4/five.md", "linked/linked.md", "plain.md", "with blank/a.md"}));
}

void RemoteFoldersTest::frozenMountIsSkippedAndSlowScanKeepsItsOutput()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const char* name : {"frozen/a.md", "slow/real.md", "broken/b.md", "good/c.md"})
        VaultTree::file(m_remotes, QString::fromLatin1(name), now);
    const QString slow = m_remotes + QStringLiteral("/slow");

    // The frozen mount's listing and the slow mount's scan are scripts that sleep past their limits;
    // the broken mount cannot be listed; everything else runs as it is.
    FakeProcessRunner runner([&](const QStringList& arguments, std::chrono::milliseconds limit) {
        const QString program = arguments.first();
        // The mount path is read from the last argument of an ls call and the third of a find
        // call, as the scan is expected to build them.
        const QString path = program == QLatin1String("ls") ? arguments.last() : arguments.at(2);
        QStringList replaced = arguments;
        if (program == QLatin1String("ls") && path.endsWith(QLatin1String("/frozen")))
            replaced = {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("sleep 30")};
        else if (program == QLatin1String("ls") && path.endsWith(QLatin1String("/broken")))
            replaced = {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("exit 2")};
        else if (program == QLatin1String("find") && path == slow)
            replaced = {QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("printf '%s\\0%s\\0%s' \"$1/260120-x.md\" \"$1/y.MD\" \"$1/cut-off\"; sleep 30"),
                QStringLiteral("sh"), slow};
        // Every call not replaced reaches the real runner with the limit it was given.
        return childProcesses.run(replaced, limit);
    });

    const auto entries = RemoteFolders::scan(m_remotes, {QStringLiteral("md")}, m_stuck, runner, {800ms, 1200ms, 10s});
    // The slow mount's two .md entries survive its scan being killed; the frozen and broken mounts
    // give nothing.
    QCOMPARE(relativePaths(entries), (QStringList{"good/c.md", "slow/260120-x.md", "slow/y.MD"}));

    // The frozen and the broken mount were never scanned.
    int scans = 0;
    // calls() records every argument list passed in, so find calls count the mounts actually
    // scanned: only good and slow.
    for (const QStringList& call : runner.calls())
        if (call.first() == QLatin1String("find")) {
            ++scans;
            QVERIFY(!call.at(2).endsWith(QLatin1String("/frozen")) && !call.at(2).endsWith(QLatin1String("/broken")));
        }
    QCOMPARE(scans, 2);
}

void RemoteFoldersTest::runnerSaysWhenAKilledChildLingers()
{
    // A listing of a frozen mount cannot be killed until the mount answers.
    const QString dead = m_remotes + QStringLiteral("/dead");
    auto mount = std::make_unique<test::SlowMount>(dead, 30);
    QVERIFY2(mount->start(), qPrintable(mount->error()));
    SpawnProcessRunner runner;
    // ls blocks on the unanswering mount and cannot die at its 500 ms kill, so the run ends
    // KilledAtLimit with the child still there.
    const auto run = runner.run({QStringLiteral("ls"), QStringLiteral("--"), dead}, 500ms);
    QVERIFY(run);
    QCOMPARE(run->ending, ProcessRun::Ending::KilledAtLimit);
    QVERIFY(run->stillRunning());
    mount.reset();  // the mount goes, and with it the listing
    // Once the mount is gone the listing can finish; up to 10 s is allowed for it.
    QTRY_VERIFY_WITH_TIMEOUT(!run->stillRunning(), 10000);

    // By contrast a plain sleep dies with the kill, so it is already gone when run returns.
    const auto quick = runner.run({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("sleep 30")}, 300ms);
    QVERIFY(quick);
    QCOMPARE(quick->ending, ProcessRun::Ending::KilledAtLimit);
    QVERIFY(!quick->stillRunning());
}

void RemoteFoldersTest::mountWithAStuckProbeIsNotProbedAgain()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const char* name : {"stuck/a.md", "good/c.md"})
        VaultTree::file(m_remotes, QString::fromLatin1(name), now);
    // Stands for a probe that was killed but still hangs; while true, each stuck listing returns
    // with lingering set to it.
    auto lingering = std::make_shared<std::atomic<bool>>(true);
    FakeProcessRunner runner(
        [&](const QStringList& arguments, std::chrono::milliseconds limit) -> std::expected<ProcessRun, ProcessError> {
            if (arguments.first() == QLatin1String("ls") && arguments.last().endsWith(QLatin1String("/stuck"))) {
                ProcessRun run;
                run.ending = ProcessRun::Ending::KilledAtLimit;
                // Once the flag is false the run carries no lingering marker, as a probe that
                // really ended.
                if (lingering->load())
                    run.lingering = lingering;
                return run;
            }
            return childProcesses.run(arguments, limit);
        });
    const auto probesOfStuck = [&] {
        int probes = 0;
        for (const QStringList& call : runner.calls())
            probes += call.first() == QLatin1String("ls") && call.last().endsWith(QLatin1String("/stuck"));
        return probes;
    };

    // Three scans with the same m_stuck: good is listed each time, and stuck is probed once
    // because its first probe is remembered as still lingering.
    for (int refresh = 0; refresh < 3; ++refresh)
        QCOMPARE(relativePaths(RemoteFolders::scan(m_remotes, {QStringLiteral("md")}, m_stuck, runner, {2s, 5s, 10s})),
            QStringList{"good/c.md"});
    QCOMPARE(probesOfStuck(), 1);  // the first probe still hangs: no second one beside it

    lingering->store(false);  // the mount answered and the probe ended
    // With the probe ended, the next scan probes the stuck mount again, making two probes.
    RemoteFolders::scan(m_remotes, {QStringLiteral("md")}, m_stuck, runner, {2s, 5s, 10s});
    QCOMPARE(probesOfStuck(), 2);
}

void RemoteFoldersTest::entriesAreDatedByTheirNames()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    VaultTree::file(m_remotes, QStringLiteral("alpha/meetings/board/2026-01-15-board.md"), now);
    VaultTree::file(m_remotes, QStringLiteral("alpha/undated.md"), now);
    // Decomposed, as a Mac writes it: named in composed form, found by the bytes it has.
    const QString decomposed = QStringLiteral("alpha/cafe\u0301.md");
    VaultTree::file(m_remotes, decomposed, now);

    const auto entries = RemoteFolders::scan(m_remotes, {QStringLiteral("md")}, m_stuck, childProcesses, {2s, 5s, 10s});
    QCOMPARE(entries.size(), 3);
    // Picks the first entry whose file name starts with the given text; the size check above
    // expects all three present.
    const auto named = [&entries](QStringView start) {
        return *std::find_if(
            entries.begin(), entries.end(), [start](const FileEntry& entry) { return entry.filename().startsWith(start); });
    };
    const FileEntry dated = named(u"2026");
    const FileEntry undated = named(u"undated");
    const FileEntry cafe = named(u"caf");
    // The file name comes back composed (é as one character) while the relative path keeps the
    // decomposed bytes on disk, so fullPath still finds the file.
    QCOMPARE(cafe.filename(), QStringLiteral("caf\u00e9.md"));
    QCOMPARE(cafe.relativePath(), decomposed);
    QCOMPARE(cafe.parentFolder(), QStringLiteral("alpha"));
    QVERIFY(QFileInfo::exists(cafe.fullPath().toLocalFile()));
    // Kept and read back as listed, by the scan cache's form.
    const auto read = ScanCacheFormat::decode(ScanCacheFormat::encode({}, entries, now).bytes());
    QVERIFY2(read, read ? "" : qPrintable(read.error().text));
    QCOMPARE(read->remoteFiles, entries);

    // The date in the name, 2026-01-15, becomes local midnight and serves as both creation and
    // modification date.
    const QDateTime jan15(QDate(2026, 1, 15), QTime(0, 0), Qt::LocalTime);
    QCOMPARE(dated.creationDate, jan15);
    QCOMPARE(dated.modificationDate, jan15);
    QCOMPARE(dated.filenameDate(), std::optional(jan15));
    QCOMPARE(dated.domain(), std::optional<QString>(QStringLiteral("board")));
    QCOMPARE(dated.fileType(), std::optional<QString>(QStringLiteral("board")));
    QCOMPARE(dated.relativePath(), QStringLiteral("alpha/meetings/board/2026-01-15-board.md"));
    // parentFolder is the folder holding the file, "board", not the mount "alpha".
    QCOMPARE(dated.parentFolder(), QStringLiteral("board"));
    QCOMPARE(dated.source, FileEntry::Source::Workspace);
    QCOMPARE(dated.fullPath(), QUrl::fromLocalFile(m_remotes + QStringLiteral("/alpha/meetings/board/2026-01-15-board.md")));

    // A name without a date gives 1 January of year 1 UTC for both dates and no filenameDate.
    QCOMPARE(undated.creationDate, QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC));
    QCOMPARE(undated.modificationDate, undated.creationDate);
    QVERIFY(!undated.filenameDate());
}

void RemoteFoldersTest::emptyOrMissingRemotesFolderListsNothing()
{
    // An empty remotes folder and one that does not exist both give an empty list rather than an
    // error.
    QVERIFY(RemoteFolders::scan(m_remotes, {QStringLiteral("md")}, m_stuck, childProcesses, {2s, 5s, 10s}).isEmpty());
    QVERIFY(
        RemoteFolders::scan(m_remotes + QStringLiteral("/none"), {QStringLiteral("md")}, m_stuck, childProcesses, {2s, 5s, 10s})
            .isEmpty());
}

QTEST_GUILESS_MAIN(RemoteFoldersTest)
#include "tst_remote_folders.moc"
