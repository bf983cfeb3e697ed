/*
 * These free functions prepare a recording's start: microphone permission, a free id and its work
 * folder, the first sidecar and the start log line. firstSidecar and startedLine read microphone
 * name, layout, sample rate and output details from the engine at call time. Those values
 * therefore reflect the engine's state when each is called.
 */
#include "recording/RecordingStartParts.h"

#include "audio/RecordingEngine.h"
#include "audio/RecordingPermissions.h"

#include <QFile>
#include <QFileInfo>

#include <filesystem>

namespace harkwell::RecordingStartParts {

QCoro::Task<bool> microphoneGranted(MicrophoneAccess& microphone)
{
    // Only NotDetermined leads to a request; a denial is not asked again.
    switch (RecordingPermissions::microphoneStatus(microphone)) {
    case RecordingPermissions::MicrophoneStatus::Authorized:
        co_return true;
    case RecordingPermissions::MicrophoneStatus::Denied:
        co_return false;
    case RecordingPermissions::MicrophoneStatus::NotDetermined:
        break;
    }
    auto request = RecordingPermissions::requestMicrophone(microphone);
    const bool granted = co_await request;
    co_return granted;
}

QString uniqueId(const QDateTime& now)
{
    const QString base = recordingCanonicalId(now);
    QString candidate = base;
    // Numbering starts at 2, so there is never a "_1". If base and base_2 both exist, the result
    // is base_3.
    for (int n = 2; QFileInfo::exists(RecordingPaths::workFolder(candidate)); ++n)
        candidate = base + QLatin1Char('_') + QString::number(n);
    return candidate;
}

std::expected<void, QString> makeWorkFolder(const QString& id)
{
    const QString folder = RecordingPaths::workFolder(id);
    std::error_code created;
    // Failure comes back through the error_code instead of an exception, and an existing folder is
    // not an error. The isDir check also catches a path that exists as a file.
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), created);
    if (created || !QFileInfo(folder).isDir())
        return std::unexpected(created ? QString::fromLocal8Bit(created.message().c_str()) : QStringLiteral("not a folder"));
    return {};
}

QString layoutFor(const RecordingEngine& engine)
{
    return QString::fromLatin1(
        engine.options().includeMicrophone ? ChannelLayout::kMicrophoneSystem : ChannelLayout::kSystemStereo);
}

QString sourceText(const RecordingSource& source) { return source.isApp() ? source.name : QStringLiteral("All audio"); }

RecordingSidecar firstSidecar(const RecordingEngine& engine, const QString& id, const QDateTime& now, RecordingSource source,
    bool withMicrophone, const QString& echoSetting)
{
    RecordingSidecar sidecar;
    sidecar.id = id;
    sidecar.startedAt = now;
    sidecar.source = source;
    // Without the microphone, no name is stored even if the engine reports one.
    sidecar.microphoneName = withMicrophone ? engine.microphoneName() : std::nullopt;
    sidecar.channelLayout = layoutFor(engine);
    sidecar.status = QString::fromLatin1(RecordingStatus::kRecording);
    sidecar.systemSideSilent = true;
    // The system side always starts flagged silent. The microphone side is flagged only when
    // recorded, so a recording without it is never silent on that side.
    sidecar.micSideSilent = withMicrophone;  // a side is silent until it is heard
    sidecar.echoCancellation = echoSetting;
    sidecar.outputKind = toRawValue(engine.outputKind());
    return sidecar;
}

QString startedLine(const RecordingEngine& engine, const RecordingSidecar& sidecar, bool withMicrophone,
    const QString& echoSetting, bool echoActive)
{
    // Latency is in seconds and printed in whole milliseconds; for example, 0.01 becomes "10".
    return QStringLiteral("started %1 (source: %2, microphone: %3, %4 Hz, %5, output %6 at %7 ms, echo cancellation %8 -> %9)")
        .arg(sidecar.id, sourceText(sidecar.source),
            withMicrophone ? engine.microphoneName().value_or(QStringLiteral("default")) : QStringLiteral("off"),
            QString::number(engine.sampleRate(), 'f', 0), sidecar.channelLayout, toRawValue(engine.outputKind()),
            QString::number(engine.outputLatency() * 1000.0, 'f', 0), echoSetting,
            echoActive ? QStringLiteral("on") : QStringLiteral("off"));
}

}  // namespace harkwell::RecordingStartParts
