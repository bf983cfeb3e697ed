#pragma once
// The composition root: the one place that makes the process's live services and hands each the
// services it works with. No library makes another's: where a library still offers shared(), it
// returns what was installed here.
//
// Made once, right after the migration (the services read their files as they are made), in the
// order the launch has always first reached them: the capture status, the recorder, the Voice
// Memos keeper, the transcript notifier, the seen ledger, the after-transcript command, the
// capture coordinator and the pipeline. The recorder's panel, the global keys and the search panel
// are made when the launch first asks for them. Main thread only.
//
// Kept to the end of the process, and each service for as long as before: the coordinator, the
// keeper, the seen ledger and the power and disk watchers end after main() returns; the recorder
// ends with the application object; the rest are never destroyed, since work may still hold them
// at the end. The notification centre is the application's (made in main()). The microphone
// access, the folder chooser and the one upload gate end after main() returns; the network
// session, made on first use on the main thread, is never destroyed.

#include "platform/dialogs/DialogFolderChooser.h"
#include "platform/disk/StatvfsDiskSpace.h"
#include "platform/microphone/DesktopMicrophoneAccess.h"
#include "platform/power/LogindPowerManagement.h"
#include "service/UploadGate.h"

#include <memory>

class QNetworkAccessManager;

namespace harkwell {

class AfterTranscriptCommand;
class CaptureCoordinator;
class CapturePipeline;
class CaptureStateStore;
class CaptureStatus;
class HotkeyManager;
struct LiveBackends;
class Notifications;
class RecorderHAL;
class RecorderWindowController;
class RecordingSession;
class SearchWindowController;
class Settings;
class TranscriptNotifier;
class VoiceMemosKeeper;

class LiveServices {
public:
    // The first call makes them over `settings` and `audio` (none: recording is not available),
    // posting through `notifications`, working with the desktop and machine through `backends`
    // (which outlive them); later calls return the same.
    static LiveServices& make(Settings& settings, RecorderHAL* audio, Notifications& notifications, LiveBackends& backends);
    ~LiveServices();
    LiveServices(const LiveServices&) = delete;
    LiveServices& operator=(const LiveServices&) = delete;

    CaptureStatus& captureStatus() const { return *m_status; }
    RecordingSession& recordingSession() const { return *m_session; }
    VoiceMemosKeeper& voiceMemosKeeper() const { return *m_keeper; }
    CaptureCoordinator& captureCoordinator() const { return *m_coordinator; }
    CapturePipeline& capturePipeline() const { return *m_pipeline; }
    TranscriptNotifier& transcriptNotifier() const { return *m_notifier; }
    MicrophoneAccess& microphone() { return m_microphone; }
    FolderChooser& folderChooser() { return m_folderChooser; }
    // The one gate every Mirelon client of the process shares, so uploads go one at a time.
    UploadGate& uploads() { return m_uploads; }
    CaptureStateStore& seenLedger() const { return *m_ledger; }

    // Made on first use. The network session is every client's; main thread only.
    QNetworkAccessManager& network();
    HotkeyManager& hotkeys();
    RecorderWindowController& recorderWindow();
    SearchWindowController& searchWindow();

private:
    LiveServices(Settings& settings, RecorderHAL* audio, Notifications& notifications, LiveBackends& backends);

    Settings& m_settings;
    Notifications& m_notifications;  // the application's
    LiveBackends& m_backends;        // the application's
    DesktopMicrophoneAccess m_microphone;
    DialogFolderChooser m_folderChooser;
    UploadGate m_uploads;
    QNetworkAccessManager* m_network = nullptr;
    LogindPowerManagement m_power;
    StatvfsDiskSpace m_disk;
    CaptureStatus* m_status = nullptr;
    RecordingSession* m_session = nullptr;  // a child of the application object
    std::unique_ptr<VoiceMemosKeeper> m_keeper;
    TranscriptNotifier* m_notifier = nullptr;
    std::unique_ptr<CaptureStateStore> m_ledger;  // outlives the coordinator, which reads it
    AfterTranscriptCommand* m_afterTranscript = nullptr;
    std::unique_ptr<CaptureCoordinator> m_coordinator;
    CapturePipeline* m_pipeline = nullptr;
    RecorderWindowController* m_recorderWindow = nullptr;  // a child of the application object
    HotkeyManager* m_hotkeys = nullptr;
    SearchWindowController* m_searchWindow = nullptr;
};

}  // namespace harkwell
