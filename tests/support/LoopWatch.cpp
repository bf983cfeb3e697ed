#include "support/LoopWatch.h"

#include <QFile>
#include <QList>

#include <algorithm>

namespace harkwell::test {

namespace {

// The calling thread's time on a processor and waiting for one, in nanoseconds: the first two
// fields of its schedstat. A kernel without them fails the test that asks, rather than count every
// stand-still as a held loop or none.
qint64 awakeNs()
{
    QFile file(QStringLiteral("/proc/thread-self/schedstat"));
    const QList<QByteArray> fields = file.open(QIODevice::ReadOnly) ? file.readAll().split(' ') : QList<QByteArray>();
    bool ran = false;
    bool waited = false;
    const qint64 awake = fields.size() >= 2 ? fields.at(0).toLongLong(&ran) + fields.at(1).toLongLong(&waited) : 0;
    if (!ran || !waited)
        qFatal("LoopWatch: /proc/thread-self/schedstat cannot be read");
    return awake;
}

}  // namespace

LoopWatch::LoopWatch()
{
    m_awakeNs = awakeNs();
    m_clock.start();
    m_timer.setInterval(20);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { measure(true); });
    m_timer.start();
}

qint64 LoopWatch::worstGapMs()
{
    measure(false);
    return m_worstGapMs;
}

qint64 LoopWatch::worstAsleepMs()
{
    measure(false);
    return m_worstAsleepMs;
}

// Called at a turn, or by a getter for the gap still open, which the next turn measures again.
void LoopWatch::measure(bool turned)
{
    const qint64 awake = awakeNs();
    const qint64 gapMs = turned ? m_clock.restart() : m_clock.elapsed();
    m_worstGapMs = std::max(m_worstGapMs, gapMs);
    m_worstAsleepMs = std::max(m_worstAsleepMs, gapMs - (awake - m_awakeNs) / 1'000'000);
    if (turned)
        m_awakeNs = awake;
}

}  // namespace harkwell::test
