#pragma once
// How long the event loop of the thread that makes it went without turning, measured by a timer
// that fires every 20 ms. A loop held by a call (a mount that hangs, a child waited for) waits with
// its thread asleep. On a busy machine a loop that nothing held also stands still, its thread
// awake, running or waiting for a processor: over two seconds between two turns were seen. The
// kernel counts each thread's time on a processor and waiting for one, so a test can tell the two
// apart.

#include <QElapsedTimer>
#include <QTimer>

namespace harkwell::test {

class LoopWatch {
public:
    LoopWatch();
    // The longest time between two turns, as the clock saw it.
    qint64 worstGapMs();
    // The longest time between two turns that the thread spent asleep: neither running nor
    // waiting for a processor, but waiting on a call.
    qint64 worstAsleepMs();

private:
    void measure(bool turned);

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_awakeNs = 0;
    qint64 m_worstGapMs = 0;
    qint64 m_worstAsleepMs = 0;
};

}  // namespace harkwell::test
