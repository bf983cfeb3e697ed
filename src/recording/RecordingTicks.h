#pragma once
// The recorder's 1 s clock: calls its tick every second of the clock's waiting time, from start()
// until stop() or the end of its owner. Main thread only.

#include <QPointer>

#include <functional>

class QObject;

namespace harkwell {

class Clock;

class RecordingTicks {
public:
    // `owner`: the object `tick` works on, whose end ends the loop.
    RecordingTicks(Clock& clock, QObject* owner, std::function<void()> tick);

    // A loop already running ends first.
    void start();
    void stop();

private:
    Clock& m_clock;
    QPointer<QObject> m_owner;
    std::function<void()> m_tick;
    quint64 m_generation = 0;  // a running loop ends when this moves on
};

}  // namespace harkwell
