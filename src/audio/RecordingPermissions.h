#pragma once
// Reads and asks for the microphone permission, and opens the privacy settings the recorder needs.

#include <qcoro/qcorotask.h>

namespace harkwell {

class MicrophoneAccess;

// Each asks the process's microphone access, which the caller hands in.
class RecordingPermissions {
public:
    enum class MicrophoneStatus { Authorized, Denied, NotDetermined };

    static constexpr char kMicrophoneSettingsLink[]
        = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
    static constexpr char kSystemAudioSettingsLink[]
        = "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture";

    // Restricted counts as denied.
    static MicrophoneStatus microphoneStatus(MicrophoneAccess& access);
    // True when the microphone may be recorded; asks the user where the build is allowed to.
    static QCoro::Task<bool> requestMicrophone(MicrophoneAccess& access);
    static void openMicrophoneSettings(MicrophoneAccess& access);
    static void openSystemAudioSettings(MicrophoneAccess& access);
};

}  // namespace harkwell
