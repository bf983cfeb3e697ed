#pragma once
// The composition root: the one place that makes the process's live services and hands each the
// services it works with. No library makes one of its own; what is the process's by nature is
// listed in ARCHITECTURE.md.
//
// Made once, right after the migration (the services read their files as they are made), in the
// order the launch has always first reached them: the stuck mounts (which every probe of a mount
// asks first), the capture status, the recorder, the Voice Memos keeper, the transcript notifier,
// the seen ledger, the after-transcript command, the duration probes' threads, the capture
// coordinator and the pipeline; then the remote copies' threads, the settings window's folder
// checks' threads, the watch shortage and the names the windows give the global keys. The
// recorder's panel, the global keys, the search panel and the welcome and settings windows are
// made when the launch first asks for them. Main thread only.
//
// Kept to the end of the process, and each service for as long as before: the coordinator, the
// keeper, the seen ledger, the power and disk watchers and the welcome and settings windows'
// controllers end after main() returns; the recorder ends with the application object, its window
// by endRecorderWindow() while that object still runs; the rest
// are never destroyed, since work may still hold them at the end. The notification centre is the
// application's (made in main()). The microphone access, the folder chooser and the one upload gate
// end after main() returns; the network session, made on first use on the main thread, is never
// destroyed.

#include "platform/dialogs/DialogFolderChooser.h"
#include "platform/disk/StatvfsDiskSpace.h"
#include "platform/microphone/DesktopMicrophoneAccess.h"
#include "platform/power/LogindPowerManagement.h"
#include "service/UploadGate.h"

#include <functional>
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
class Opening;
class HotkeyNames;
class Keychain;
class RecorderHAL;
class RecorderWindowController;
class RecordingSession;
class SearchWindowController;
class Settings;
class SettingsWindowController;
class StuckMounts;
class ThreadPool;
class TranscriptNotifier;
class VaultDetection;
class VoiceMemosKeeper;
class WatchShortage;
class WelcomeWindowController;
struct SettingsServices;

class LiveServices {
public:
    // The first call makes them over `settings`, `audio` (none: recording is not available) and
    // `keychain`, posting through `notifications`, opening through `opening` and working with the
    // desktop and machine through `backends` (both outlive them); later calls return the same.
    static LiveServices& make(Settings& settings, RecorderHAL* audio, Notifications& notifications, Keychain& keychain,
        LiveBackends& backends, const Opening& opening);
    ~LiveServices();
    LiveServices(const LiveServices&) = delete;
    LiveServices& operator=(const LiveServices&) = delete;

    CaptureStatus& captureStatus() const { return *m_status; }
    RecordingSession& recordingSession() const { return *m_session; }
    VoiceMemosKeeper& voiceMemosKeeper() const { return *m_keeper; }
    CaptureCoordinator& captureCoordinator() const { return *m_coordinator; }
    CapturePipeline& capturePipeline() const { return *m_pipeline; }
    TranscriptNotifier& transcriptNotifier() const { return *m_notifier; }
    AfterTranscriptCommand& afterTranscript() const { return *m_afterTranscript; }
    MicrophoneAccess& microphone() { return m_microphone; }
    FolderChooser& folderChooser() { return m_folderChooser; }
    // The one gate every Mirelon client of the process shares, so uploads go one at a time.
    UploadGate& uploads() { return m_uploads; }
    CaptureStateStore& seenLedger() const { return *m_ledger; }
    HotkeyNames& hotkeyNames() const { return *m_hotkeyNames; }
    // The remote copies' threads (RemoteCopy), which the search panel and the scanner's start use.
    ThreadPool& remoteCopies() const { return *m_remoteCopies; }
    // The threads the settings window checks the watched folders on.
    ThreadPool& folderStateChecks() const { return *m_folderStates; }
    WatchShortage& watchShortage() const { return *m_watchShortage; }
    // The mounts whose probe is still stuck, which every probe of a mount in the process consults.
    StuckMounts& stuckMounts() const { return *m_stuckMounts; }

    // Made on first use. The network session is every client's; main thread only.
    QNetworkAccessManager& network();
    HotkeyManager& hotkeys();
    RecorderWindowController& recorderWindow();
    SearchWindowController& searchWindow();
    WelcomeWindowController& welcomeWindow();
    // Over what `services` gives at the first call; later calls return the same window.
    SettingsWindowController& settingsWindow(const std::function<SettingsServices()>& services);
    // Null until settingsWindow() first made it.
    SettingsWindowController* settingsWindowIfMade() const { return m_settingsWindow.get(); }
    // Ends the recorder's window, if made. Called while the application object still runs: one
    // ended with it would tear its controls down after the event loop they reach is gone.
    void endRecorderWindow();

private:
    LiveServices(Settings& settings, RecorderHAL* audio, Notifications& notifications, Keychain& keychain, LiveBackends& backends,
        const Opening& opening);
    // The recorder's session over `audio`; it hands its parts to the pipeline made after it.
    void makeRecorder(RecorderHAL* audio);
    // The capture pipeline over the ledger, command and coordinator made before it.
    void makePipeline(Keychain& keychain);

    Settings& m_settings;
    Notifications& m_notifications;  // the application's
    LiveBackends& m_backends;        // the application's
    const Opening& m_opening;        // the application's, never destroyed
    DesktopMicrophoneAccess m_microphone;
    DialogFolderChooser m_folderChooser;
    UploadGate m_uploads;
    QNetworkAccessManager* m_network = nullptr;
    LogindPowerManagement m_power;
    StatvfsDiskSpace m_disk;
    StuckMounts* m_stuckMounts = nullptr;  // never destroyed: probes may outlive exit
    CaptureStatus* m_status = nullptr;
    RecordingSession* m_session = nullptr;  // a child of the application object
    std::unique_ptr<VoiceMemosKeeper> m_keeper;
    TranscriptNotifier* m_notifier = nullptr;
    std::unique_ptr<CaptureStateStore> m_ledger;  // outlives the coordinator, which reads it
    AfterTranscriptCommand* m_afterTranscript = nullptr;
    ThreadPool* m_probeThreads = nullptr;      // never destroyed: its end would wait for a probe stuck on a dead mount
    ThreadPool* m_remoteCopies = nullptr;      // never destroyed: its end would wait for a copy stuck on its mount
    ThreadPool* m_folderStates = nullptr;      // never destroyed: its end would wait for a check stuck on its mount
    WatchShortage* m_watchShortage = nullptr;  // never destroyed: listings may still run at exit
    std::unique_ptr<CaptureCoordinator> m_coordinator;
    CapturePipeline* m_pipeline = nullptr;
    RecorderWindowController* m_recorderWindow = nullptr;  // ended by endRecorderWindow()
    HotkeyManager* m_hotkeys = nullptr;
    SearchWindowController* m_searchWindow = nullptr;
    HotkeyNames* m_hotkeyNames = nullptr;
    VaultDetection* m_vaultDetection = nullptr;  // the welcome window's, which a run may outlive
    std::unique_ptr<WelcomeWindowController> m_welcomeWindow;
    std::unique_ptr<SettingsWindowController> m_settingsWindow;
};

}  // namespace harkwell
