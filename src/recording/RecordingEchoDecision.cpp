/*
 * Decides whether the microphone side of the running recording goes through the echo canceller,
 * and passes every consequence to the session through the Actions callbacks. wanted() combines the
 * two include-microphone flags with the On, Off or Automatic setting; Automatic asks
 * outputCountsAsSpeakers() and whether the output's delay is usable. apply() compares that answer
 * with the remembered decision and the writer's switch, cutting a new segment or flipping the
 * switch, then refreshes the speaker warning. forget() resets the decision for a new recording.
 */
#include "recording/RecordingEchoDecision.h"

#include "platform/threads/MainThread.h"

#include "audio/RecordingEngine.h"
#include "audio/RecordingWriter.h"
#include "foundation/Settings.h"
#include "recording/RecorderLog.h"

#include <algorithm>

namespace harkwell {

RecordingEchoDecision::RecordingEchoDecision(const Settings& settings, Actions actions)
    : m_settings(settings), m_actions(std::move(actions))
{
    HARKWELL_ASSERT_MAIN_THREAD();
}

// Out-of-range levels are pinned: 1.3 is kept as 1, -0.2 as 0.
void RecordingEchoDecision::takeCleanMicPeak(float level) { m_cleanMicPeak = std::clamp(level, 0.0f, 1.0f); }

void RecordingEchoDecision::forget()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    m_cleanMicPeak = 0;
    // changed fires only when the decision actually flips.
    if (m_active) {
        m_active = false;
        m_actions.changed();
    }
}

QString RecordingEchoDecision::setting() const
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // An absent setting reads as Automatic, the same default wanted() uses.
    return toRawValue(m_settings.settings().recordingEchoCancellation.value_or(EchoCancellationMode::Automatic));
}

double RecordingEchoDecision::referenceDelay(const RecordingEngine* engine)
{
    // The reference is taken 50 ms short of the output latency, never below zero: 0.12 s gives
    // 0.07, 0.03 gives 0.
    return engine ? std::max(engine->outputLatency() - 0.05, 0.0) : 0.0;
}

bool RecordingEchoDecision::wanted(const RecordingEngine& engine, bool includeMicrophone) const
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // The caller's flag and the engine's options must both include the microphone.
    if (!includeMicrophone || !engine.options().includeMicrophone)
        return false;
    switch (m_settings.settings().recordingEchoCancellation.value_or(EchoCancellationMode::Automatic)) {
    case EchoCancellationMode::On:
        return true;
    case EchoCancellationMode::Off:
        return false;
    case EchoCancellationMode::Automatic:
        break;
    }
    return outputCountsAsSpeakers(engine) && engine.outputIsEchoUsable();
}

bool RecordingEchoDecision::outputCountsAsSpeakers(const RecordingEngine& engine)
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

void RecordingEchoDecision::apply(
    RecordingEngine& engine, RecordingWriter& writer, bool includeMicrophone, bool recording, bool cutSegment, const QString& id)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const bool wantedNow = wanted(engine, includeMicrophone);
    const AudioOutputKind kind = engine.outputKind();
    // Compared against both, so a writer whose switch has drifted from m_active is brought into
    // line too.
    const bool changedDecision = wantedNow != m_active || wantedNow != writer.echoSwitch();
    const bool headset = kind == AudioOutputKind::Unknown && engine.outputSharesMicrophone();
    // Reported even when the decision stays the same, since the view shows the output's kind and
    // headset state.
    if (m_outputKind != kind || m_outputIsHeadset != headset) {
        m_outputKind = kind;
        m_outputIsHeadset = headset;
        m_actions.changed();
    }
    if (changedDecision) {
        bool cut = false;
        // The new segment carries the new decision and delay itself, so the switch is not flipped
        // on the old one; if the segment fails, the recording ends early and the switch is left as
        // it was.
        if (cutSegment && recording) {
            cut = true;
            if (auto begun = writer.beginSegment(engine.sampleRate(), engine.microphoneName(),
                    QString::fromLatin1(SegmentReason::kEchoChange), wantedNow, referenceDelay(&engine))) {
                m_actions.segmentBegun();
            } else {
                RecorderLog::write(QStringLiteral("could not start a segment after the echo change: %1").arg(begun.error().text));
                m_actions.warn(QStringLiteral("Recording could not continue after the sound output changed; what was "
                                              "recorded is being sent."),
                    RecordingWarning::Kind::Note);
                m_actions.endEarly();
            }
        }
        // Paused or told not to cut: the running segment's switch is flipped in place.
        if (!cut)
            writer.setEchoSwitch(wantedNow);
        RecorderLog::write(QStringLiteral("echo cancellation %1 on %2 (setting %3, output %4)")
                               .arg(wantedNow ? QStringLiteral("on") : QStringLiteral("off"), id, setting(), toRawValue(kind)));
    }
    if (wantedNow != m_active) {
        m_active = wantedNow;
        // The clean peak belonged to the previous decision, so it is cleared before the meters are
        // published again.
        m_cleanMicPeak = 0;
        m_actions.publishMeters();
        m_actions.changed();
    }

    showSpeakerWarning(engine, kind, includeMicrophone);
}

void RecordingEchoDecision::showSpeakerWarning(const RecordingEngine& engine, AudioOutputKind kind, bool includeMicrophone)
{
    // Without the microphone, or off speakers, there is no echo to warn about.
    if (!includeMicrophone || !isSpeakers(kind)) {
        m_actions.unwarn(RecordingWarning::Kind::SpeakerEcho);
        return;
    }
    QString text;
    // PipeWire reports no AirPlay output (a network sink reads as virtual): on Linux only a long
    // delay leads here; the AirPlay half is the hardware layer's simulation's.
    if (!engine.outputIsEchoUsable())
        text = QStringLiteral("The sound plays through AirPlay or a speaker with a long delay, later than echo cancellation "
                              "can follow, so the microphone also hears the others. Use headphones or this computer's own "
                              "speakers.");
    else if (setting() == QLatin1String("off"))
        text = QStringLiteral("The sound comes out of the speakers, so the microphone also hears the others. Use "
                              "headphones, or turn on echo cancellation in Settings > Recording.");
    // Speakers with a usable delay and the canceller not off: nothing to warn.
    if (text.isEmpty()) {
        m_actions.unwarn(RecordingWarning::Kind::SpeakerEcho);
        return;
    }
    // The current speaker warning is withdrawn first when hasOtherWarning reports one for this
    // kind and text, so warn() posts the new text afresh.
    if (m_actions.hasOtherWarning(RecordingWarning::Kind::SpeakerEcho, text))
        m_actions.unwarn(RecordingWarning::Kind::SpeakerEcho);
    m_actions.warn(text, RecordingWarning::Kind::SpeakerEcho);
}

}  // namespace harkwell
