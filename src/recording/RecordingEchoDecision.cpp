#include "recording/RecordingEchoDecision.h"

#include "audio/RecordingEngine.h"
#include "foundation/Settings.h"

#include <algorithm>

namespace harkwell::RecordingEchoDecision {

QString setting(const Settings& settings)
{
    return toRawValue(settings.settings().recordingEchoCancellation.value_or(EchoCancellationMode::Automatic));
}

double referenceDelay(const RecordingEngine* engine) { return engine ? std::max(engine->outputLatency() - 0.05, 0.0) : 0.0; }

bool wanted(const Settings& settings, bool includeMicrophone, const RecordingEngine& engine)
{
    if (!includeMicrophone || !engine.options().includeMicrophone)
        return false;
    switch (settings.settings().recordingEchoCancellation.value_or(EchoCancellationMode::Automatic)) {
    case EchoCancellationMode::On:
        return true;
    case EchoCancellationMode::Off:
        return false;
    case EchoCancellationMode::Automatic:
        break;
    }
    return outputCountsAsSpeakers(engine) && engine.outputIsEchoUsable();
}

bool outputCountsAsSpeakers(const RecordingEngine& engine)
{
    const AudioOutputKind kind = engine.outputKind();
    if (isSpeakers(kind))
        return true;
    // Many outputs cannot tell what they are (null, network, USB, route-less cards). The
    // canceller leaves a near end without echo untouched, while echo left in from speakers can
    // never be taken out later: such an output counts as speakers, unless it is the headset the
    // microphone belongs to.
    return kind == AudioOutputKind::Unknown && !engine.outputSharesMicrophone();
}

QString speakerWarning(const RecordingEngine& engine, AudioOutputKind kind, bool includeMicrophone, const QString& setting)
{
    if (!includeMicrophone || !isSpeakers(kind))
        return {};
    // PipeWire reports no AirPlay output (a network sink reads as virtual): on Linux only a long
    // delay leads here; the AirPlay half is the hardware layer's simulation's.
    if (!engine.outputIsEchoUsable())
        return QStringLiteral("The sound plays through AirPlay or a speaker with a long delay, later than echo cancellation "
                              "can follow, so the microphone also hears the others. Use headphones or this computer's own "
                              "speakers.");
    if (setting == QLatin1String("off"))
        return QStringLiteral("The sound comes out of the speakers, so the microphone also hears the others. Use "
                              "headphones, or turn on echo cancellation in Settings > Recording.");
    return {};
}

}  // namespace harkwell::RecordingEchoDecision
