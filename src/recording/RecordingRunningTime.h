#pragma once
// How long the recording has run: the time banked at each pause or sleep, and the stretch running
// since the last start, resume or wake. Main thread only.

#include <QDateTime>

#include <optional>

namespace harkwell {

class Clock;

class RecordingRunningTime {
public:
    // A recording starting at `now`.
    void start(const QDateTime& now);
    // Seconds run by `now`; `paused`: only what was banked.
    double at(const QDateTime& now, bool paused) const;
    // Banks the running stretch (asking the clock only when one runs); the seconds banked.
    double bank(const Clock& clock);
    // Running again from `now` (a resume, a wake).
    void runFrom(const QDateTime& now) { m_since = now; }

private:
    double m_banked = 0;
    std::optional<QDateTime> m_since;
};

}  // namespace harkwell
