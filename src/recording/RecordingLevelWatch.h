#pragma once
// What the recording's levels have shown: whether each side was heard, its peaks and mean levels
// for the sidecar, when sound was last heard (for the auto-stop), and which silence warnings are
// still due. Main thread only.

#include "foundation/RecordingTypes.h"
#include "recording/RecordingRecovery.h"

#include <QDateTime>

namespace harkwell {

class Clock;

class RecordingLevelWatch {
public:
    static constexpr float kHeardFloor = RecordingRecovery::kHeardFloor;
    static constexpr float kAutoStopFloor = 0.001f;

    // The sides a reading let be heard for the first time.
    struct Heard {
        bool system = false;
        bool microphone = false;
    };

    // A recording starting at `now`: nothing heard, sound as of now.
    void reset(const QDateTime& now);
    // Takes in a reading of the running recording (asking the clock only when it holds sound).
    Heard take(const RecordingLevels& levels, bool includeMicrophone, const Clock& clock);
    RecordingSidecar::LevelsSummary summary() const;

    bool systemHeard() const { return m_systemHeard; }
    bool micHeard() const { return m_micHeard; }
    // The microphone was heard at any time of the recording, even if it is off or silent now.
    bool micEverHeard() const { return m_micEverHeard; }
    // Silent only when a microphone took part and was never heard, whatever it does now.
    bool micSideSilent(const RecordingSidecar& live) const { return live.microphoneName.has_value() && !m_micEverHeard; }

    // Sound counts as heard at `now` (a resume, a wake: the silence is counted from there).
    void soundAt(const QDateTime& now) { m_lastSoundAt = now; }
    double secondsSilent(const QDateTime& now) const;

    // The silence guard looks at most every 2 s: true, and noted, when it may look at `now`.
    bool guardDue(const QDateTime& now);
    bool systemWarningDue() const { return !m_systemHeard && !m_systemWarned; }
    void systemWarned() { m_systemWarned = true; }
    // Seconds since the microphone came on, at the recording's `elapsed` seconds.
    double micOnFor(double elapsed) const { return elapsed - m_micOnSince; }
    bool micWarningDue() const { return !m_micHeard && !m_micWarned; }
    void micWarned() { m_micWarned = true; }
    // The microphone came on at `elapsed`: its silence watch starts afresh.
    void microphoneTurnedOn(double elapsed);

private:
    float m_peakMic = 0;
    float m_peakSystem = 0;
    double m_squaresMic = 0;
    double m_squaresSystem = 0;
    qint64 m_ticks = 0;
    bool m_systemHeard = false;
    bool m_micHeard = false;
    // Whether this recording holds microphone sound at all: turning the microphone off, or on
    // again, resets the guard's flag but not what is already in the segments.
    bool m_micEverHeard = false;
    double m_micOnSince = 0;  // the recording's elapsed seconds when the microphone last came on
    bool m_systemWarned = false;
    bool m_micWarned = false;
    QDateTime m_lastGuardCheck;  // invalid: the distant past
    QDateTime m_lastSoundAt;
};

}  // namespace harkwell
