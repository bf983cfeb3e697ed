#pragma once
// Whether the microphone's side goes through the echo canceller: the setting, and what the sound
// output is; and the speaker warning that says when the microphone also hears the others.

#include "foundation/RecordingTypes.h"

#include <QString>

namespace harkwell {

class RecordingEngine;
class Settings;

namespace RecordingEchoDecision {

// The setting's raw value, as the sidecar and the log give it.
QString setting(const Settings& settings);
// How far the reference lags the microphone on the engine's output; 0 without an engine.
double referenceDelay(const RecordingEngine* engine);
bool wanted(const Settings& settings, bool includeMicrophone, const RecordingEngine& engine);
bool outputCountsAsSpeakers(const RecordingEngine& engine);
// The speaker warning for the output `kind`; empty when none is due.
QString speakerWarning(const RecordingEngine& engine, AudioOutputKind kind, bool includeMicrophone, const QString& setting);

}  // namespace RecordingEchoDecision

}  // namespace harkwell
