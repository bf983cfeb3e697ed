/*
 * requestAccess() always grants access, and openSettingsPage() always reports that there is no
 * page.
 */
#include "platform/microphone/DesktopMicrophoneAccess.h"

namespace harkwell {

QCoro::Task<bool> DesktopMicrophoneAccess::requestAccess() { co_return true; }

bool DesktopMicrophoneAccess::openSettingsPage(const QString&) { return false; }

}  // namespace harkwell
