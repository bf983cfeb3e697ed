#pragma once
// The echo decision of the recording under way: whether the microphone's side goes through the
// echo canceller (the setting, and what the sound output is), what the output is, the
// microphone's level after the canceller for the meters, and the speaker warning that says when
// the microphone also hears the others. A change while recording starts a segment. Main thread only.

#include "foundation/RecordingTypes.h"
#include "recording/RecordingWarning.h"

#include <QString>

#include <functional>

namespace harkwell {

class RecordingEngine;
class RecordingWriter;
class Settings;

class RecordingEchoDecision {
public:
    // What the session does about the decision; called inside apply() and forget().
    struct Actions {
        std::function<void()> changed;
        std::function<void()> publishMeters;
        std::function<void(const QString& text, RecordingWarning::Kind kind)> warn;
        std::function<void(RecordingWarning::Kind kind)> unwarn;
        std::function<bool(RecordingWarning::Kind kind, const QString& text)> hasOtherWarning;
        std::function<void()> segmentBegun;
        std::function<void()> endEarly;
    };

    RecordingEchoDecision(const Settings& settings, Actions actions);

    AudioOutputKind outputKind() const { return m_outputKind; }
    // The output could not tell its kind and is the microphone's own headset.
    bool outputIsHeadset() const { return m_outputIsHeadset; }
    bool active() const { return m_active; }
    float cleanMicPeak() const { return m_cleanMicPeak; }
    void takeCleanMicPeak(float level);
    // A new recording: off, until it is decided again.
    void forget();

    // The setting's raw value, as the sidecar and the log give it.
    QString setting() const;
    bool wanted(const RecordingEngine& engine, bool includeMicrophone) const;
    // How far the reference lags the microphone on the engine's output; 0 without an engine.
    static double referenceDelay(const RecordingEngine* engine);

    // Decides for the recording `id` under way, starting a segment for a changed decision when
    // `cutSegment` and it is `recording` (not paused).
    void apply(RecordingEngine& engine, RecordingWriter& writer, bool includeMicrophone, bool recording, bool cutSegment,
        const QString& id);

private:
    static bool outputCountsAsSpeakers(const RecordingEngine& engine);
    // Whether the microphone also hears the others through the speakers, and what the user can do.
    void showSpeakerWarning(const RecordingEngine& engine, AudioOutputKind kind, bool includeMicrophone);

    const Settings& m_settings;
    Actions m_actions;
    AudioOutputKind m_outputKind = AudioOutputKind::Unknown;
    bool m_outputIsHeadset = false;
    bool m_active = false;
    float m_cleanMicPeak = 0;
};

}  // namespace harkwell
