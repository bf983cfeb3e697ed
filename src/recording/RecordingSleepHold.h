#pragma once
// Keeps the computer from idle sleep while a recording runs, through the desktop's power
// management (none: nothing is held). Main thread only.

namespace harkwell {

class PowerManagement;
struct PowerError;

class RecordingSleepHold {
public:
    explicit RecordingSleepHold(PowerManagement* power) : m_power(power) { }

    void hold();
    void release();
    // The power management refused the hold it was asked for.
    void refused(const PowerError& error);

private:
    PowerManagement* m_power;
    bool m_held = false;
};

}  // namespace harkwell
