// RecordingSession: the echo decision. Whether the microphone's side goes through the echo
// canceller follows the setting and what the sound output is; a change while recording starts a
// segment, and the speaker warning says when the microphone also hears the others.

#include "recording/RecordingSession.h"

#include "audio/RecordingEngine.h"
#include "audio/RecordingWriter.h"
#include "foundation/Settings.h"

#include <algorithm>

namespace harkwell {

QString RecordingSession::echoSetting() const
{
    return toRawValue(m_services.settings->settings().recordingEchoCancellation.value_or(EchoCancellationMode::Automatic));
}

double RecordingSession::referenceDelay() const { return m_engine ? std::max(m_engine->outputLatency() - 0.05, 0.0) : 0.0; }

bool RecordingSession::echoCancellationWanted(const RecordingEngine& engine) const
{
    if (!m_options.includeMicrophone || !engine.options().includeMicrophone)
        return false;
    switch (m_services.settings->settings().recordingEchoCancellation.value_or(EchoCancellationMode::Automatic)) {
    case EchoCancellationMode::On:
        return true;
    case EchoCancellationMode::Off:
        return false;
    case EchoCancellationMode::Automatic:
        break;
    }
    return outputCountsAsSpeakers(engine) && engine.outputIsEchoUsable();
}

bool RecordingSession::outputCountsAsSpeakers(const RecordingEngine& engine)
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

void RecordingSession::settingsChanged()
{
    if (isActive())
        applyEchoCancellation(true);
}

void RecordingSession::applyEchoCancellation(bool cutSegment)
{
    if (!isSupported() || !m_engine || !m_writer)
        return;
    RecordingEngine& engine = *m_engine;
    const bool wanted = echoCancellationWanted(engine);
    const AudioOutputKind kind = engine.outputKind();
    const bool changedDecision = wanted != m_echoCancellationActive || wanted != m_writer->echoSwitch();
    const bool headset = kind == AudioOutputKind::Unknown && engine.outputSharesMicrophone();
    if (m_outputKind != kind || m_outputIsHeadset != headset) {
        m_outputKind = kind;
        m_outputIsHeadset = headset;
        emit changed();
    }
    if (changedDecision) {
        bool cut = false;
        if (cutSegment && m_state.kind == RecordingState::Kind::Recording) {
            cut = true;
            if (auto begun = m_writer->beginSegment(engine.sampleRate(), engine.microphoneName(),
                    QString::fromLatin1(SegmentReason::kEchoChange), wanted, referenceDelay())) {
                stampLastSegment();
            } else {
                log(QStringLiteral("could not start a segment after the echo change: %1").arg(begun.error().text));
                addWarning(QStringLiteral("Recording could not continue after the sound output changed; what was "
                                          "recorded is being sent."),
                    RecordingWarning::Kind::Note);
                endEarly();
            }
        }
        if (!cut)
            m_writer->setEchoSwitch(wanted);
        log(QStringLiteral("echo cancellation %1 on %2 (setting %3, output %4)")
                .arg(wanted ? QStringLiteral("on") : QStringLiteral("off"), idText(), echoSetting(), toRawValue(kind)));
    }
    if (wanted != m_echoCancellationActive) {
        m_echoCancellationActive = wanted;
        m_cleanMicPeak = 0;
        publishMeters();
        emit changed();
    }

    showSpeakerWarning(engine, kind);
}

// Whether the microphone also hears the others through the speakers, and what the user can do.
void RecordingSession::showSpeakerWarning(const RecordingEngine& engine, AudioOutputKind kind)
{
    if (!m_options.includeMicrophone || !isSpeakers(kind)) {
        removeWarnings(RecordingWarning::Kind::SpeakerEcho);
        return;
    }
    QString text;
    // PipeWire reports no AirPlay output (a network sink reads as virtual): on Linux only a long
    // delay leads here; the AirPlay half is the hardware layer's simulation's.
    if (!engine.outputIsEchoUsable())
        text = QStringLiteral("The sound plays through AirPlay or a speaker with a long delay, later than echo cancellation "
                              "can follow, so the microphone also hears the others. Use headphones or this computer's own "
                              "speakers.");
    else if (echoSetting() == QLatin1String("off"))
        text = QStringLiteral("The sound comes out of the speakers, so the microphone also hears the others. Use "
                              "headphones, or turn on echo cancellation in Settings > Recording.");
    if (text.isEmpty()) {
        removeWarnings(RecordingWarning::Kind::SpeakerEcho);
        return;
    }
    const bool otherText = std::any_of(m_warnings.begin(), m_warnings.end(),
        [&](const RecordingWarning& w) { return w.kind == RecordingWarning::Kind::SpeakerEcho && w.text != text; });
    if (otherText)
        removeWarnings(RecordingWarning::Kind::SpeakerEcho);
    addWarning(text, RecordingWarning::Kind::SpeakerEcho);
}

}  // namespace harkwell
