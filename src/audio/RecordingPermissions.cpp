/*
 * Maps the microphone authorization that the caller's MicrophoneAccess reports onto the recorder's
 * three statuses, asks for access when the build allows it, and opens the two privacy settings
 * pages. Nothing is kept between calls.
 */
#include "audio/RecordingPermissions.h"

#include "foundation/HarkwellLog.h"
#include "platform/microphone/MicrophoneAccess.h"

#include <QUrl>

namespace harkwell {

namespace {

void recorderLog(const QString& message) { HarkwellLog::log(QStringLiteral("[harkwell] recorder: ") + message); }

void open(MicrophoneAccess& access, const QString& link)
{
    // A link that does not parse as a strict URL is dropped without a log line, before the access
    // object is asked to open it.
    if (!QUrl(link, QUrl::StrictMode).isValid())
        return;
    // Desktops without these privacy pages only note what the user was sent to.
    if (!access.openSettingsPage(link))
        recorderLog(QStringLiteral("no System Settings page on this system for %1").arg(link));
}

}  // namespace

RecordingPermissions::MicrophoneStatus RecordingPermissions::microphoneStatus(MicrophoneAccess& access)
{
    // Restricted and Denied both fall through the switch to the Denied return below.
    switch (access.authorization()) {
    case MicrophoneAuthorization::Authorized:
        return MicrophoneStatus::Authorized;
    case MicrophoneAuthorization::NotDetermined:
        return MicrophoneStatus::NotDetermined;
    case MicrophoneAuthorization::Restricted:
    case MicrophoneAuthorization::Denied:
        break;
    }
    return MicrophoneStatus::Denied;
}

QCoro::Task<bool> RecordingPermissions::requestMicrophone(MicrophoneAccess& access)
{
    // Already authorized returns true without asking or logging, so canAsk is only checked when a
    // prompt would be needed.
    if (access.authorization() == MicrophoneAuthorization::Authorized)
        co_return true;
    if (!access.canAsk()) {
        recorderLog(QStringLiteral("no NSMicrophoneUsageDescription in this build; not requesting microphone access"));
        co_return false;
    }
    // Suspends until the user answers; the answer is logged either way and returned unchanged.
    const bool granted = co_await access.requestAccess();
    recorderLog(QStringLiteral("microphone access %1").arg(granted ? QStringLiteral("granted") : QStringLiteral("denied")));
    co_return granted;
}

void RecordingPermissions::openMicrophoneSettings(MicrophoneAccess& access)
{
    open(access, QLatin1String(kMicrophoneSettingsLink));
}

void RecordingPermissions::openSystemAudioSettings(MicrophoneAccess& access)
{
    open(access, QLatin1String(kSystemAudioSettingsLink));
}

}  // namespace harkwell
