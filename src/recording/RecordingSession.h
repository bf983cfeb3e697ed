#pragma once
// The recorder's controller: owns the recording under way (its engine, writer, work folder and
// id), publishes what the menu, the menu-bar label and the recorder panel show, and carries out
// the user's operations (start, pause, resume, change of source or microphone, stop and send,
// discard) under guards for write failure, disk space, battery, silence, sleep and quit. It also
// hands finished recordings to the capture pipeline and offers unfinished ones again. Main thread
// only; no operation throws: failures become the failed state or a warning.
//
// The jobs it hands out: what a start asks and makes (RecordingStartParts), the 1 s clock
// (RecordingTicks) and its guards (RecordingGuards), what the levels have shown
// (RecordingLevelWatch), the warnings (RecordingWarnings), the running time (RecordingRunningTime),
// keeping awake (RecordingSleepHold), its notifications (RecorderNotices), the echo decision
// (RecordingEchoDecision), the hand-over (RecordingHandOver) and the unfinished recordings
// (RecordingRecoveries).

#include "audio/RecordingClock.h"
#include "audio/RecordingMeters.h"
#include "audio/SegmentFile.h"
#include "foundation/RecordingTypes.h"
#include "pipeline/RecordingSubmitOutcome.h"
#include "recording/RecorderNotices.h"
#include "recording/RecordingEchoDecision.h"
#include "recording/RecordingGuards.h"
#include "recording/RecordingHandOver.h"
#include "recording/RecordingLevelWatch.h"
#include "recording/RecordingRecoveries.h"
#include "recording/RecordingRunningTime.h"
#include "recording/RecordingSleepHold.h"
#include "recording/RecordingTicks.h"
#include "recording/RecordingWarnings.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace harkwell {

class AudioProcessCatalog;
class Clock;
class DiskSpace;
class MicrophoneAccess;
class Notifications;
class PowerManagement;
struct PowerError;
class ProcessRunner;
class RecorderHAL;
class RecordingEngine;
class RecordingWriter;
class Settings;
class StuckMounts;

class RecordingSession final : public QObject {
    Q_OBJECT
public:
    using SubmitRecording = RecordingHandOver::Submit;

    struct Services {
        Settings* settings = nullptr;
        Clock* clock = nullptr;
        RecorderHAL* hardware = nullptr;  // none: this system cannot record
        PowerManagement* power = nullptr;
        DiskSpace* disk = nullptr;
        Notifications* notifications = nullptr;
        MicrophoneAccess* microphone = nullptr;
        bool hasBundleIdentifier = true;
        SubmitRecording submitRecording;     // the capture pipeline's hand-over
        StuckMounts* stuckMounts = nullptr;  // with `processes`, asks whether the vault's disk answers
        ProcessRunner* processes = nullptr;
        std::function<void(const QString& id, const QString& message)> recordingNotSent;
        SegmentFileFactory segmentFiles;  // none: real segment files
    };

    static constexpr double kGuardDelay = RecordingGuards::kGuardDelay;
    static constexpr double kConsentMenuSeconds = 60.0;
    static constexpr float kAutoStopFloor = RecordingLevelWatch::kAutoStopFloor;
    static constexpr float kHeardFloor = RecordingLevelWatch::kHeardFloor;
    static constexpr qint64 kImportantUsageFloor = RecordingGuards::kImportantUsageFloor;
    static constexpr qint64 kAvailableFloor = RecordingGuards::kAvailableFloor;
    static constexpr char kDefaultConsentText[] = "Recording. Remember to tell the others you are recording.";
    static constexpr char kMicrophoneAccessWarning[]
        = "Microphone access is off, so only the system audio is recorded. Allow harkwell under Privacy & Security > "
          "Microphone.";

    explicit RecordingSession(Services services, QObject* parent = nullptr);
    ~RecordingSession() override;

    bool isSupported() const { return m_services.hardware != nullptr; }

    // Published; changed() follows every change of any of them, stateChanged() of the state.
    const RecordingState& state() const { return m_state; }
    const RecordingOptions& options() const { return m_options; }
    const std::optional<QString>& warning() const { return m_warnings.text(); }
    const QList<RecordingWarning>& warnings() const { return m_warnings.list(); }
    const std::optional<QString>& lastResult() const { return m_lastResult; }
    const QList<RecordingSidecar>& pendingRecovery() const { return m_recoveries.offered(); }
    const QSet<QString>& recoveriesInFlight() const { return m_recoveries.inFlight(); }
    AudioOutputKind outputKind() const { return m_echo.outputKind(); }
    // The output could not tell its kind and is the microphone's own headset.
    bool outputIsHeadset() const { return m_echo.outputIsHeadset(); }
    bool echoCancellationActive() const { return m_echo.active(); }
    const std::optional<QString>& consentReminder() const { return m_consentReminder; }
    bool consentNotified() const { return m_consentNotified; }

    RecordingLevels levels() const { return m_levels; }
    RecordingMeters& meters() { return m_meters; }
    RecordingClock& elapsedClock() { return m_elapsedClock; }
    double elapsed() const { return m_elapsed; }
    const std::optional<QString>& currentId() const { return m_currentId; }
    bool isActive() const { return m_state.isActive(); }
    std::optional<QString> visibleConsentReminder() const;
    // The apps the audio system lists now (empty when recording is not available).
    QList<AudioApp> audioApps();

    // The user's operations.
    QCoro::Task<> start(RecordingOptions options);
    QCoro::Task<> stopAndSend();
    void discard();
    void pause();
    void resume();
    QCoro::Task<> change(RecordingOptions options);

    // Unfinished recordings. The launch check lists them on a worker (it reads every work folder,
    // and the audio of any recording flagged silent) and publishes the list when done.
    QCoro::Task<> launchCheck();
    QCoro::Task<> recoverSend(QString id);
    void recoverDiscard(const QString& id);

    // The echo decision again, after the settings changed while a recording is active.
    void settingsChanged();
    // The application is quitting: a running recording is made durable and kept for recovery.
    void closeForTermination();

signals:
    void changed();
    void stateChanged(const harkwell::RecordingState& state);

private:
    // Published fields.
    void setState(RecordingState state);
    void setOptions(const RecordingOptions& options);
    void setLastResult(std::optional<QString> text);
    void clearWarnings();
    void publishMeters();
    void setElapsed(double seconds);

    // start() and its parts.
    void installEngineCallbacks(RecordingEngine& engine);
    void forgetLastRecording();
    // The recording's work folder, made; none when it cannot be (the start has failed then).
    std::optional<QString> makeWorkFolder(const QDateTime& now);
    bool startEngine(const RecordingOptions& options, const QString& id);
    bool startWriter(const RecordingSidecar& sidecar);
    void resetLevelWatch(const QDateTime& now);
    void endEarly();

    // stopAndSend's and change's steps.
    // The engine stopped and the writer taken from the session, still to finish.
    std::unique_ptr<RecordingWriter> stopCapture();
    // The finished writer's sidecar with the recording's silence flags and levels, saved.
    RecordingSidecar closeSidecar(RecordingWriter& writer, bool systemSilent);
    void refuseSilentRecording(const QString& id, const RecordingSidecar& final, bool microphone);
    void noteReconfigured(bool microphone, bool microphoneTurnedOn);

    // The 1 s clock, and the consent reminder.
    void startClock();
    void stopClock();
    void tick();
    RecordingGuards::Actions guardActions();
    void showConsentReminder();

    // Events, warnings, failure.
    void willSleep();
    void didWake();
    void receive(const RecordingLevels& levels);
    void formatChanged(double sampleRate, const std::optional<QString>& micName);
    void engineFailed(const QString& message);
    void stampLastSegment();
    void addWarning(const QString& text, RecordingWarning::Kind kind);
    void removeWarnings(RecordingWarning::Kind kind);
    void fail(const QString& message, bool keepFolder, const QString& id);
    void bankRunningTime();

    // The echo decision.
    void applyEchoCancellation(bool cutSegment);
    RecordingEchoDecision::Actions echoActions();
    bool echoCancellationWanted(const RecordingEngine& engine) const;
    double referenceDelay() const;
    QString echoSetting() const;

    // Unfinished recordings: one offered, and what the recoveries read and change of the session.
    void addToRecovery(const RecordingSidecar& sidecar);
    RecordingRecoveries::Session recoveriesSession();

    static void log(const QString& message);
    QString idText() const;

    Services m_services;
    std::unique_ptr<AudioProcessCatalog> m_catalog;
    RecordingHandOver m_handOver;
    RecordingGuards m_guards;
    RecordingSleepHold m_sleepHold;
    RecorderNotices m_notices;

    RecordingState m_state;
    quint64 m_startAttempt = 0;  // which start() is the current one
    RecordingLevels m_levels;
    RecordingMeters m_meters;
    RecordingClock m_elapsedClock;
    double m_elapsed = 0;
    RecordingOptions m_options;
    RecordingWarnings m_warnings;
    std::optional<QString> m_lastResult;
    RecordingRecoveries m_recoveries{recoveriesSession()};
    RecordingEchoDecision m_echo{*m_services.settings, echoActions()};
    std::optional<QString> m_consentReminder;
    bool m_consentNotified = false;

    std::unique_ptr<RecordingEngine> m_engine;
    std::unique_ptr<RecordingWriter> m_writer;
    std::optional<QString> m_currentId;
    RecordingTicks m_ticks{*m_services.clock, this, [this] { tick(); }};
    RecordingRunningTime m_runningTime;
    RecordingLevelWatch m_levelWatch;
    std::optional<QDateTime> m_sleptAt;
    std::optional<QString> m_pendingSegmentReason;
};

}  // namespace harkwell
