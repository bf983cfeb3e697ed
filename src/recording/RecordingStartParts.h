#pragma once
// What a recording's start asks and makes before anything runs: the microphone's permission, its
// id and work folder, its first sidecar and the line the log keeps of it.

#include "foundation/RecordingTypes.h"

#include <QDateTime>
#include <QString>

#include <qcoro/qcorotask.h>

#include <expected>

namespace harkwell {

class MicrophoneAccess;
class RecordingEngine;

namespace RecordingStartParts {

// Whether the microphone may be recorded, asking the user when nobody has decided yet.
QCoro::Task<bool> microphoneGranted(MicrophoneAccess& microphone);
// The id for a recording started at `now` that no work folder has yet (`_2`, `_3`, … after the first).
QString uniqueId(const QDateTime& now);
// The work folder of `id`, made; why it could not be.
std::expected<void, QString> makeWorkFolder(const QString& id);
// The channel layout the engine's graph records.
QString layoutFor(const RecordingEngine& engine);
// The source as the log names it.
QString sourceText(const RecordingSource& source);
// The sidecar of a recording the engine has just started: every side silent until it is heard.
RecordingSidecar firstSidecar(const RecordingEngine& engine, const QString& id, const QDateTime& now, RecordingSource source,
    bool withMicrophone, const QString& echoSetting);
QString startedLine(const RecordingEngine& engine, const RecordingSidecar& sidecar, bool withMicrophone,
    const QString& echoSetting, bool echoActive);

}  // namespace RecordingStartParts

}  // namespace harkwell
