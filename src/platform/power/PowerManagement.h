#pragma once
// What the recorder needs of the machine's power handling: whether it runs on battery, keeping it
// from falling asleep while idle during a recording, and word that it is about to sleep or has
// woken. Lid and menu sleep still happen; only idle sleep is held off.

#include <QObject>
#include <QString>

namespace harkwell {

struct PowerError {
    QString text;  // for the log
};

class PowerManagement : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~PowerManagement() override = default;

    // False when the power source cannot be read.
    virtual bool isOnBattery() = 0;
    // Asks to hold off idle sleep until releaseIdleSleep(), without waiting for the answer (the
    // system bus can be slow or hung); asking twice keeps one hold. A refusal is told by holdRefused().
    virtual void holdIdleSleep(const QString& why) = 0;
    virtual void releaseIdleSleep() = 0;

signals:
    // On the main thread.
    void willSleep();
    // The hold asked for last was refused; none is held.
    void holdRefused(const PowerError& error);
    void didWake();
};

}  // namespace harkwell
