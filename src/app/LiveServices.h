#pragma once
// The composition root: the one place that makes the process's live services and hands each the
// services it works with. No library makes another's: where a library still offers shared(), it
// returns what was installed here.
//
// Made once, right after the migration (the services read their files as they are made), in the
// order the launch has always first reached them: the capture status, the recorder, the Voice
// Memos keeper, the transcript notifier, the seen ledger, the after-transcript command, the
// capture coordinator and the pipeline; then the names the windows give the global keys. The
// recorder's panel, the global keys, the search panel and the welcome and settings windows are
// made when the launch first asks for them. Main thread only.
//
// Kept to the end of the process, and each service for as long as before: the coordinator, the
// keeper, the power and disk watchers and the welcome and settings windows' controllers end after
// main() returns; the recorder ends with the application object; the rest are never destroyed,
// since work may still hold them at the end.

#include "platform/disk/StatvfsDiskSpace.h"
#include "platform/power/LogindPowerManagement.h"

#include <functional>
#include <memory>

namespace harkwell {

class AfterTranscriptCommand;
class CaptureCoordinator;
class CapturePipeline;
class HotkeyManager;
class HotkeyNames;
class RecorderHAL;
class RecorderWindowController;
class RecordingSession;
class SearchWindowController;
class SettingsWindowController;
class TranscriptNotifier;
class VaultDetection;
class VoiceMemosKeeper;
class WelcomeWindowController;
struct SettingsServices;

class LiveServices {
public:
    // The first call makes them over `audio` (none: recording is not available); later calls
    // return the same.
    static LiveServices& make(RecorderHAL* audio);
    ~LiveServices();
    LiveServices(const LiveServices&) = delete;
    LiveServices& operator=(const LiveServices&) = delete;

    RecordingSession& recordingSession() const { return *m_session; }
    VoiceMemosKeeper& voiceMemosKeeper() const { return *m_keeper; }
    CaptureCoordinator& captureCoordinator() const { return *m_coordinator; }
    CapturePipeline& capturePipeline() const { return *m_pipeline; }
    TranscriptNotifier& transcriptNotifier() const { return *m_notifier; }
    HotkeyNames& hotkeyNames() const { return *m_hotkeyNames; }

    // Made on first use.
    HotkeyManager& hotkeys();
    RecorderWindowController& recorderWindow();
    SearchWindowController& searchWindow();
    WelcomeWindowController& welcomeWindow();
    // Over what `services` gives at the first call; later calls return the same window.
    SettingsWindowController& settingsWindow(const std::function<SettingsServices()>& services);

private:
    explicit LiveServices(RecorderHAL* audio);

    LogindPowerManagement m_power;
    StatvfsDiskSpace m_disk;
    RecordingSession* m_session = nullptr;  // a child of the application object
    std::unique_ptr<VoiceMemosKeeper> m_keeper;
    TranscriptNotifier* m_notifier = nullptr;
    AfterTranscriptCommand* m_afterTranscript = nullptr;
    std::unique_ptr<CaptureCoordinator> m_coordinator;
    CapturePipeline* m_pipeline = nullptr;
    RecorderWindowController* m_recorderWindow = nullptr;  // a child of the application object
    HotkeyManager* m_hotkeys = nullptr;
    SearchWindowController* m_searchWindow = nullptr;
    HotkeyNames* m_hotkeyNames = nullptr;
    VaultDetection* m_vaultDetection = nullptr;  // the welcome window's, which a run may outlive
    std::unique_ptr<WelcomeWindowController> m_welcomeWindow;
    std::unique_ptr<SettingsWindowController> m_settingsWindow;
};

}  // namespace harkwell
