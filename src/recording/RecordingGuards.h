#pragma once
// The guards the recorder's 1 s clock runs over a recording under way: a write that failed, a disk
// nearly full, battery power, a side that stays silent, audio the engine lost, and silence long
// enough to stop. What they find goes to the session as warnings or an early end. Main thread only.

#include "foundation/RecordingTypes.h"
#include "recording/RecordingWarning.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

namespace harkwell {

class DiskSpace;
class PowerManagement;
class RecordingEngine;
class RecordingLevelWatch;
class RecordingWriter;
class Settings;

class RecordingGuards {
public:
    struct Services {
        Settings* settings = nullptr;
        DiskSpace* disk = nullptr;         // none: the disk is never looked at
        PowerManagement* power = nullptr;  // none: never on battery
    };
    // What the session does about a finding; called inside the guards' own calls.
    struct Actions {
        std::function<void(const QString& text, RecordingWarning::Kind kind)> warn;
        std::function<void(RecordingWarning::Kind kind)> unwarn;
        std::function<void()> endEarly;
        std::function<bool()> sourceIsPlaying;
    };
    // The recording the guards look at now.
    struct Recording {
        RecordingEngine* engine = nullptr;
        RecordingWriter* writer = nullptr;
        bool includeMicrophone = false;
        bool recording = false;  // running, not paused
        bool supported = false;  // the system can record
        double elapsed = 0;
        QString id;  // as the log gives it
    };

    static constexpr double kGuardDelay = 6.0;
    static constexpr qint64 kImportantUsageFloor = 1'073'741'824;
    static constexpr qint64 kAvailableFloor = 268'435'456;

    // Whether the recorded source (all audio, or one app) plays now, among the apps listed.
    static bool sourceIsPlaying(const QList<AudioApp>& apps, const RecordingSource& source);

    RecordingGuards(Services services, Actions actions);

    // A recording starting: its disk is looked at on its first tick, and nothing was lost yet.
    void reset();
    void forgetBatteryWarning() { m_batteryWarned = false; }
    // One tick of the clock at `now`.
    void tick(const Recording& recording, RecordingLevelWatch& levels, const QDateTime& now);
    void checkPower(const QString& id);
    bool isOnBattery() const;
    // The engine's lost seconds, written into recording.json when they grew.
    void recordLostAudio(RecordingEngine* engine, RecordingWriter* writer);

private:
    bool checkWriteFailure(const Recording& recording);
    bool checkDiskFloor(const QString& id);
    void checkSilentCapture(const Recording& recording, RecordingLevelWatch& levels, const QDateTime& now);
    void checkAutoStop(const QString& id, const RecordingLevelWatch& levels, const QDateTime& now);

    Services m_services;
    Actions m_actions;
    bool m_batteryWarned = false;
    QDateTime m_lastDiskCheck;  // invalid: the distant past
    double m_lostRecorded = 0;  // the engine's lost seconds last written into recording.json
};

}  // namespace harkwell
