/*
 * Builds the recorder's menu rows from an Inputs snapshot. stateRows picks the rows for the
 * current state. Then come the consent reminder, each warning's caption with its buttons, the last
 * result and one row per pending recovery. Every action goes through call, which skips an empty
 * callback, and each lambda holds its own copy of Actions, so the rows outlive this call.
 * Discarding a recovery goes through confirmDiscard, which runs recoverDiscard only when "Discard"
 * is chosen.
 */
#include "app/RecordingMenuSection.h"

#include "recording/RecorderView.h"
#include "recording/RecordingRecovery.h"

#include <algorithm>

namespace harkwell {

namespace {

using Kind = RecordingState::Kind;
using Actions = RecordingMenuSection::Actions;

// Forwards the arguments only when the callback holds a target, so callers may leave any Actions
// member empty.
template <typename F, typename... Args> void call(const F& function, Args&&... args)
{
    if (function)
        function(std::forward<Args>(args)...);
}

MenuRows warningButtons(const RecordingWarning& warning, const Actions& actions)
{
    switch (warning.kind) {
    // No settings pane grants system audio or the microphone here, and the audio server is reached
    // anew at each recording, so neither asks for a restart: the warning says what to do.
    case RecordingWarning::Kind::SystemAudio:
    case RecordingWarning::Kind::MicrophoneAccess:
        return {};
    case RecordingWarning::Kind::MicrophoneSilent:
    case RecordingWarning::Kind::SpeakerEcho:
        return {
            MenuRow::button(QStringLiteral("Recording settings\u2026"), [actions] { call(actions.showSettings); }).keyed(u'g')};
    // Power and Note warnings also get their caption alone, with no button.
    case RecordingWarning::Kind::Power:
    case RecordingWarning::Kind::Note:
        break;
    }
    return {};
}

MenuRows stateRows(const RecordingMenuSection::Inputs& inputs, const Actions& actions)
{
    switch (inputs.state.kind) {
    case Kind::Idle:
        return {MenuRow::button(QStringLiteral("Record\u2026"), [actions] { call(actions.bringRecorderForward); }).keyed(u'R')};
    case Kind::Failed: {
        // A failure shows its message as a caption, and Dismiss calls discard to clear it.
        MenuRows rows{MenuRow::caption(inputs.state.message)};
        rows << MenuRow::button(QStringLiteral("Dismiss"), [actions] { call(actions.discard); }).keyed(u'D');
        return rows;
    }
    case Kind::Starting:
        return {MenuRow::caption(QStringLiteral("Starting recording\u2026"))};
    case Kind::Recording:
    case Kind::Paused: {
        MenuRow row = MenuRow::button(
            RecordingMenuSection::activeLabel(inputs.state, inputs.source), [actions] { call(actions.bringRecorderForward); });
        // The elapsed seconds are formatted by RecorderView as trailing text beside the label.
        row.trailing = RecorderView::formatElapsed(inputs.elapsed);
        row.accessKey = row.text.front();  // R for Recording, P for Paused
        return {row};
    }
    case Kind::Finishing:
        return {MenuRow::caption(QStringLiteral("Finishing recording\u2026"))};
    }
    return {};
}

MenuRow recoveryRow(const RecordingSidecar& sidecar, const RecordingMenuSection::Inputs& inputs, const Actions& actions)
{
    const QString id = sidecar.id;
    // A recovery already being sent shows only a caption, so it cannot be sent or discarded a
    // second time.
    if (inputs.recoveriesInFlight.contains(id))
        return MenuRow::caption(QStringLiteral("Sending recording %1\u2026").arg(id));

    const bool silent = RecordingRecovery::flaggedSilent(sidecar);
    // Both submenus share this Discard row; its lambda copies message and detail, since the row
    // runs after this function has returned.
    const auto discardRow = [&](const QString& message, const QString& detail) {
        return MenuRow::button(QStringLiteral("Discard"), [actions, id, message, detail] {
            call(actions.confirmDiscard, message, detail, [actions, id] { call(actions.recoverDiscard, id); });
        }).keyed(u'D');
    };
    // A silent sidecar offers only Discard; an unfinished one also offers "Send what was
    // recorded". Their access keys differ: i and U.
    if (silent)
        return MenuRow::submenu(QStringLiteral("Silent recording ") + id,
            {discardRow(QStringLiteral("Discard silent recording %1?").arg(id),
                QStringLiteral("No audio reached harkwell during this recording, so it holds only silence. It is "
                               "deleted and not sent."))})
            .keyed(u'i');
    return MenuRow::submenu(QStringLiteral("Unfinished recording ") + id,
        {MenuRow::button(QStringLiteral("Send what was recorded"), [actions, id] { call(actions.recoverSend, id); }).keyed(u'S'),
            discardRow(QStringLiteral("Discard unfinished recording %1?").arg(id),
                QStringLiteral("The audio recorded before harkwell stopped is deleted and not sent. This cannot be "
                               "undone."))})
        .keyed(u'U');
}

}  // namespace

QString RecordingMenuSection::activeLabel(const RecordingState& state, const RecordingSource& source)
{
    const QString word = state.kind == Kind::Paused ? QStringLiteral("Paused") : QStringLiteral("Recording");
    const QString what = source.isApp() ? source.name : QStringLiteral("All audio");
    return word + QStringLiteral(" \u00b7 ") + what + QStringLiteral("\u2026");
}

MenuRows RecordingMenuSection::rows(const Inputs& inputs, const Actions& actions)
{
    MenuRows rows = stateRows(inputs, actions);
    if (inputs.visibleConsentReminder)
        rows << MenuRow::caption(*inputs.visibleConsentReminder);
    for (const RecordingWarning& warning : inputs.warnings) {
        rows << MenuRow::caption(warning.text);
        // Each warning's buttons follow its own caption, e.g. a MicrophoneSilent warning gives its
        // text, then "Recording settings…".
        rows << warningButtons(warning, actions);
    }
    if (inputs.lastResult)
        rows << MenuRow::caption(*inputs.lastResult);
    for (const RecordingSidecar& sidecar : inputs.pendingRecovery)
        rows << recoveryRow(sidecar, inputs, actions);
    return rows;
}

}  // namespace harkwell
