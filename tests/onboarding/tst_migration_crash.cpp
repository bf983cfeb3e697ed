// Corvale's folders on another disk (tmpfs, linked in from the data and state folders as a moved
// home would have them), the migration killed (SIGKILL) at random moments and run again until a
// run ends by itself. After every kill each file is whole in one place or the other. At the end
// each is in harkwell's folders exactly once, byte for byte; no hidden copy is left, the old
// folders are gone, the last run says "done" and a run after it finds nothing to do.
//
// Trials go on until kills have landed both inside a copy and between a copy's arrival and its
// source's removal (the two ways a move can be cut), at most kMaxTrials. The second is a window of a
// few milliseconds, so until a kill has landed in it every other run is killed at the first moment a
// copy is seen in place beside its source, or at its random moment if that comes first.
// HARKWELL_MIGRATION_CRASH_SEED replays a run; the figures are printed at the end.

#include "platform/paths/Paths.h"
#include "support/TempHome.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>

#include <sys/stat.h>

using namespace harkwell;

namespace {

constexpr int kMaxTrials = 60;
const QString kPrefix = QStringLiteral("[harkwell] migration from Corvale: ");

QByteArray digest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

QByteArray randomBytes(QRandomGenerator& random, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

void write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

dev_t deviceOf(const QString& path)
{
    struct stat info { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_dev : 0;
}

// Every name below `folder` that a cross-disk move gives its unfinished copy.
QStringList unfinishedCopies(const QString& folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName().contains(QLatin1String(".moving-")))
            found << path;
    }
    return found;
}

struct Figures {
    int trials = 0;
    int runs = 0;
    int kills = 0;
    int cutInCopy = 0;     // a kill left an unfinished copy beside its destination
    int cutInRemoval = 0;  // a kill left a source whose copy stood whole in place
};

// One Corvale installation on the other disk and what each of its files must become.
class Installation {
public:
    explicit Installation(QRandomGenerator& random) : m_elsewhere(QStringLiteral("/dev/shm/harkwell-corvale-XXXXXX"))
    {
        QVERIFY2(m_elsewhere.isValid(), "needs /dev/shm");
        QVERIFY2(deviceOf(m_elsewhere.path()) != deviceOf(m_home.path()) && deviceOf(m_home.path()) != 0,
            "needs /dev/shm on a file system of its own, apart from the temporary folder");
        const QString support = m_elsewhere.path() + QStringLiteral("/support");
        const QString logs = m_elsewhere.path() + QStringLiteral("/logs");
        // Recordings of both kinds: a long one in one large segment, and one cut in many small ones.
        for (int i = 0; i < 6; ++i) {
            const QString id = QStringLiteral("26030%1-100000").arg(i + 1);
            const QString folder = QStringLiteral("/Recordings/") + id;
            add(support + folder + "/recording.json", Paths::recordingsFolder() + "/" + id + "/recording.json",
                QByteArray("{\"id\":\"") + id.toLatin1() + "\"}");
            if (i % 3 == 0) {
                add(support + folder + "/segment-001.caf", Paths::recordingsFolder() + "/" + id + "/segment-001.caf",
                    randomBytes(random, 12 << 20));
            } else {
                for (int part = 1; part <= 120; ++part) {
                    const QString name = QStringLiteral("/segment-%1.caf").arg(part, 3, 10, QLatin1Char('0'));
                    add(support + folder + name, Paths::recordingsFolder() + "/" + id + name, randomBytes(random, 16 << 10));
                }
            }
        }
        add(support + "/state.json", Paths::stateFile(), R"({"version": 2, "seenByFolder": {}})");
        add(support + "/notes.txt", Paths::applicationSupport() + "/notes.txt", randomBytes(random, 64 << 10));
        add(logs + "/corvale.log", Paths::logsFolder() + "/from-corvale.log", randomBytes(random, 1 << 20));

        QDir().mkpath(QFileInfo(Paths::predecessorSupport()).absolutePath());
        QDir().mkpath(QFileInfo(Paths::predecessorLogs()).absolutePath());
        QVERIFY(QFile::link(support, Paths::predecessorSupport()));
        QVERIFY(QFile::link(logs, Paths::predecessorLogs()));
    }

    // Each file whole where it was or where it goes (both at once only while its source is removed).
    bool nothingLost(QString* missing) const
    {
        for (const Item& item : m_items) {
            if (digest(item.from) != item.digest && digest(item.to) != item.digest) {
                *missing = item.from;
                return false;
            }
        }
        return true;
    }
    // Every file at its new place only, and nothing else of the move left anywhere.
    QStringList leftovers() const
    {
        QStringList wrong;
        for (const Item& item : m_items) {
            if (digest(item.to) != item.digest)
                wrong << QStringLiteral("not whole at ") + item.to;
        }
        wrong += unfinishedCopies(Paths::applicationSupport());
        wrong += unfinishedCopies(Paths::logsFolder());
        for (const QString& old : {Paths::predecessorSupport(), Paths::predecessorLogs()}) {
            if (QFileInfo::exists(old) || QFileInfo(old).isSymLink())
                wrong << QStringLiteral("still there: ") + old;
        }
        return wrong;
    }
    // A copy in place while its source is still there: a move between its arrival and its removal.
    bool copyInPlaceBesideItsSource() const
    {
        for (const Item& item : m_items) {
            if (item.marksAMove && QFileInfo::exists(item.to) && QFileInfo::exists(item.from))
                return true;
        }
        return false;
    }
    // How the last kill cut the move, as Figures counts it.
    void classify(Figures& figures) const
    {
        if (!unfinishedCopies(Paths::applicationSupport()).isEmpty() || !unfinishedCopies(Paths::logsFolder()).isEmpty())
            ++figures.cutInCopy;
        for (const Item& item : m_items) {
            if (QFileInfo::exists(item.from) && digest(item.to) == item.digest) {
                ++figures.cutInRemoval;
                return;
            }
        }
    }

private:
    struct Item {
        QString from;
        QString to;
        QByteArray digest;
        bool marksAMove = false;  // looked at while a run is aimed: one file of each thing moved
    };
    void add(const QString& from, const QString& to, const QByteArray& bytes)
    {
        write(from, bytes);
        const bool marksAMove = !QFileInfo(from).fileName().startsWith(QLatin1String("segment-"));
        m_items.append({from, to, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256), marksAMove});
    }

    test::TempHome m_home;
    QTemporaryDir m_elsewhere;
    QList<Item> m_items;
};

class MigrationRun {
public:
    MigrationRun()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // A kill ends the program before its leak check could run; the check only slows it.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(MIGRATION_CHILD), {});
    }
    ~MigrationRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    // Whether the program came to the start of the migration.
    bool ready()
    {
        return QTest::qWaitFor(
            [&] {
                m_process.waitForReadyRead(100);
                return m_process.canReadLine() && m_process.readLine().startsWith("ready");
            },
            60000);
    }
    enum class Ending { Finished, Killed, Failed };
    // Killed after `delay`, or as soon as `moment` holds, unless it ended before.
    Ending endsBy(std::chrono::milliseconds delay, const std::function<bool()>& moment)
    {
        QDeadlineTimer deadline(delay);
        while (!deadline.hasExpired()) {
            if (m_process.state() == QProcess::NotRunning || m_process.waitForFinished(0))
                return ended();
            if (moment())
                break;
        }
        return endsBy(std::chrono::milliseconds(0));
    }
    // Killed after `delay` unless it ended before.
    Ending endsBy(std::chrono::milliseconds delay)
    {
        // A run with nothing left to move can end while ready() still reads its first line, and
        // waiting for a process that has already ended answers false.
        if (m_process.state() == QProcess::NotRunning || m_process.waitForFinished(int(delay.count())))
            return ended();
        m_process.kill();
        m_process.waitForFinished(10000);
        return Ending::Killed;
    }

private:
    Ending ended() const
    {
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0 ? Ending::Finished : Ending::Failed;
    }

    QProcess m_process;
};

QStringList migrationLinesSince(qsizetype* seen)
{
    QFile file(Paths::logFile());
    const QString text = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    QStringList lines;
    for (const QString& line : text.mid(*seen).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype at = line.indexOf(kPrefix);
        if (at >= 0)
            lines << line.mid(at + kPrefix.size());
    }
    *seen = text.size();
    return lines;
}

}  // namespace

class MigrationCrashTest : public QObject {
    Q_OBJECT
private slots:
    void aMoveCutShortIsFinishedAtTheNextRun()
    {
        bool seeded = false;
        const quint32 given = quint32(qEnvironmentVariableIntValue("HARKWELL_MIGRATION_CRASH_SEED", &seeded));
        const quint32 seed = seeded ? given : QRandomGenerator::global()->generate();
        qInfo("HARKWELL_MIGRATION_CRASH_SEED=%u", seed);
        QRandomGenerator random(seed);
        Figures figures;

        while (figures.trials < kMaxTrials && (figures.trials < 3 || figures.cutInCopy == 0 || figures.cutInRemoval == 0)) {
            ++figures.trials;
            Installation installation(random);
            if (QTest::currentTestFailed())
                return;
            qsizetype logSeen = 0;
            // The kills' moments spread over the migration for as long as it turns out to take.
            std::chrono::milliseconds spread{150};
            for (;;) {
                QVERIFY2(figures.runs < figures.trials * 200, "the migration never ends by itself");
                MigrationRun run;
                ++figures.runs;
                QVERIFY2(run.ready(), "the migration program did not start");
                const auto delay = std::chrono::milliseconds(random.bounded(quint32(spread.count()) + 1));
                const bool aimed = figures.cutInRemoval == 0 && figures.runs % 2 == 0;
                const MigrationRun::Ending ending
                    = aimed ? run.endsBy(delay, [&] { return installation.copyInPlaceBesideItsSource(); }) : run.endsBy(delay);
                QVERIFY2(ending != MigrationRun::Ending::Failed, "the migration program failed");
                if (ending == MigrationRun::Ending::Finished)
                    break;
                ++figures.kills;
                spread = spread * 5 / 4;
                QString missing;
                QVERIFY2(installation.nothingLost(&missing), qPrintable("lost: " + missing));
                installation.classify(figures);
                migrationLinesSince(&logSeen);
            }
            // Silent when a killed run had already finished the work.
            const QStringList last = migrationLinesSince(&logSeen);
            QVERIFY2(last.isEmpty() || last.last() == QStringLiteral("done"), qPrintable(last.join(QStringLiteral(" | "))));
            const QStringList leftovers = installation.leftovers();
            QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QStringLiteral(" | "))));
            MigrationRun again;
            QVERIFY(again.ready());
            QCOMPARE(again.endsBy(std::chrono::minutes(1)), MigrationRun::Ending::Finished);
            QCOMPARE(migrationLinesSince(&logSeen), QStringList());
        }
        qInfo("%d trials, %d runs, %d kills: %d inside a copy, %d after a copy was in place", figures.trials, figures.runs,
            figures.kills, figures.cutInCopy, figures.cutInRemoval);
        QVERIFY2(figures.cutInCopy > 0 && figures.cutInRemoval > 0, "no kill landed inside a move; the test proved nothing");
    }
};

QTEST_GUILESS_MAIN(MigrationCrashTest)
#include "tst_migration_crash.moc"
