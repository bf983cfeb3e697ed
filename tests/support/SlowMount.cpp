/*
 * Drives a python3 FUSE server script as a child process: the constructor and answeringSlowly only
 * record settings, start passes them to the script as environment variables and options and waits
 * for the mount to show in /proc/self/mountinfo, and the destructor or dropConnection end the
 * server. The mount point is kept cleaned so it compares equal to the kernel's mount table entry.
 */
#include "support/SlowMount.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace harkwell::test {

SlowMount::SlowMount(QString mountPoint, int hangSeconds, Hang hang, Content content)
    : m_mountPoint(QDir::cleanPath(std::move(mountPoint))), m_hangSeconds(hangSeconds), m_hang(hang), m_content(content)
{
}

std::unique_ptr<SlowMount> SlowMount::answeringSlowly(
    QString mountPoint, QString backing, double secondsPerCall, QString readHold, QString readHeld, Reads reads, qint64 holdFrom)
{
    // A hang of 0 seconds; the backing folder set here is what makes start pass the slow-answer
    // settings.
    auto mount = std::make_unique<SlowMount>(std::move(mountPoint), 0);
    mount->m_backing = QDir::cleanPath(std::move(backing));
    mount->m_secondsPerCall = secondsPerCall;
    mount->m_readHold = std::move(readHold);
    mount->m_readHeld = std::move(readHeld);
    mount->m_reads = reads;
    mount->m_holdFrom = holdFrom;
    return mount;
}

SlowMount::~SlowMount()
{
    // Nothing was started or mounted, so there is nothing to undo.
    if (m_server.state() == QProcess::NotRunning && !m_mounted)
        return;
    // Lazily: a listing may still be waiting inside the mount.
    QProcess::execute(QStringLiteral("fusermount"), {QStringLiteral("-u"), QStringLiteral("-z"), m_mountPoint});
    m_server.kill();
    m_server.waitForFinished(10'000);
}

void SlowMount::dropConnection()
{
    // The mount stays in the table and m_mounted stays true, so the destructor still unmounts it.
    m_server.kill();
    m_server.waitForFinished(10'000);
}

bool SlowMount::isMounted() const
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    // mountinfo's fifth field is the mount point, with a space written as \040; only spaces are
    // escaped here.
    QByteArray escaped = QFile::encodeName(m_mountPoint);
    escaped.replace(" ", "\\040");
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields[4] == escaped)
            return true;
    }
    return false;
}

bool SlowMount::start()
{
    QDir().mkpath(m_mountPoint);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SLOW_SECONDS"), QString::number(m_hangSeconds));
    if (m_hang == Hang::ListingAndLookups)
        environment.insert(QStringLiteral("SLOW_LOOKUPS"), QStringLiteral("1"));
    if (m_hang == Hang::Making)
        environment.insert(QStringLiteral("SLOW_MAKING"), QStringLiteral("1"));
    if (m_hang == Hang::InnerFolder || m_hang == Hang::InnerFileTimes)
        environment.insert(
            QStringLiteral("SLOW_INSIDE"), m_hang == Hang::InnerFolder ? QStringLiteral("folder") : QStringLiteral("file"));
    if (!m_backing.isEmpty()) {
        environment.insert(QStringLiteral("SLOW_BACKING"), m_backing);
        environment.insert(QStringLiteral("SLOW_CALL_SECONDS"), QString::number(m_secondsPerCall));
        if (!m_readHold.isEmpty())
            environment.insert(QStringLiteral("SLOW_READ_HOLD"), m_readHold);
        if (!m_readHeld.isEmpty())
            environment.insert(QStringLiteral("SLOW_READ_HELD"), m_readHeld);
        // The hold threshold is passed whenever there is a backing folder, as 0 when not given.
        environment.insert(QStringLiteral("SLOW_READ_HOLD_FROM"), QString::number(m_holdFrom));
    }
    if (m_content == Content::Vanishing)
        environment.insert(QStringLiteral("VANISHING"), QStringLiteral("1"));
    m_server.setProcessEnvironment(environment);
    // Merged output lets the error message below include whatever the script printed.
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{QStringLiteral(HARKWELL_SLOW_FS_SCRIPT), m_mountPoint, QStringLiteral("-f")};
    if (m_reads == Reads::Direct)
        arguments << QStringLiteral("-o") << QStringLiteral("direct_io");
    if (m_everyUser)
        arguments << QStringLiteral("-o") << QStringLiteral("allow_other");
    // The system's python3, where python3-fuse is installed.
    m_server.start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!m_server.waitForStarted(10'000)) {
        m_error = QStringLiteral("python3 did not start: ") + m_server.errorString();
        return false;
    }
    // The wait ends early when the server exits, so a missing module or /dev/fuse fails within
    // moments rather than after 15 s; the check below then tells an exit from a mount.
    const bool mounted = QTest::qWaitFor([this] { return isMounted() || m_server.state() == QProcess::NotRunning; }, 15'000);
    if (!mounted || !isMounted()) {
        // Gives an exiting server a moment to finish writing before its output is read.
        m_server.waitForFinished(1'000);
        m_error = QStringLiteral("the FUSE mount at %1 did not come up (python3-fuse, fuse and /dev/fuse are needed): %2")
                      .arg(m_mountPoint, QString::fromLocal8Bit(m_server.readAll()));
        return false;
    }
    m_mounted = true;
    return true;
}

}  // namespace harkwell::test
