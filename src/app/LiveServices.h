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
// keeper and the power and disk watchers end after main() returns; the recorder ends with the
// application object; the rest are never destroyed, since work may still hold them at the end.

#include "platform/disk/StatvfsDiskSpace.h"
#include "platform/power/LogindPowerManagement.h"

#include <memory>

class QThreadPool;

namespace harkwell {

class AfterTranscriptCommand;
class CaptureCoordinator;
class CapturePipeline;
class HotkeyManager;
class Keychain;
class RecorderHAL;
class RecorderWindowController;
class RecordingSession;
class SearchWindowController;
class TranscriptNotifier;
class VoiceMemosKeeper;
class WatchShortage;

class LiveServices {
public:
    // The first call makes them over `audio` (none: recording is not available) and `keychain`;
    // later calls return the same.
    static LiveServices& make(RecorderHAL* audio, Keychain& keychain);
    ~LiveServices();
    LiveServices(const LiveServices&) = delete;
    LiveServices& operator=(const LiveServices&) = delete;

    RecordingSession& recordingSession() const { return *m_session; }
    VoiceMemosKeeper& voiceMemosKeeper() const { return *m_keeper; }
    CaptureCoordinator& captureCoordinator() const { return *m_coordinator; }
    CapturePipeline& capturePipeline() const { return *m_pipeline; }
    TranscriptNotifier& transcriptNotifier() const { return *m_notifier; }
    // The remote copies' threads (RemoteCopy), which the search panel and the scanner's start use.
    QThreadPool& remoteCopies() const { return *m_remoteCopies; }
    WatchShortage& watchShortage() const { return *m_watchShortage; }

    // Made on first use.
    HotkeyManager& hotkeys();
    RecorderWindowController& recorderWindow();
    SearchWindowController& searchWindow();

private:
    LiveServices(RecorderHAL* audio, Keychain& keychain);

    LogindPowerManagement m_power;
    StatvfsDiskSpace m_disk;
    RecordingSession* m_session = nullptr;  // a child of the application object
    std::unique_ptr<VoiceMemosKeeper> m_keeper;
    TranscriptNotifier* m_notifier = nullptr;
    AfterTranscriptCommand* m_afterTranscript = nullptr;
    QThreadPool* m_probeThreads = nullptr;     // never destroyed: its end would wait for a probe stuck on a dead mount
    QThreadPool* m_remoteCopies = nullptr;     // never destroyed: its end would wait for a copy stuck on its mount
    WatchShortage* m_watchShortage = nullptr;  // never destroyed: listings may still run at exit
    std::unique_ptr<CaptureCoordinator> m_coordinator;
    CapturePipeline* m_pipeline = nullptr;
    RecorderWindowController* m_recorderWindow = nullptr;  // a child of the application object
    HotkeyManager* m_hotkeys = nullptr;
    SearchWindowController* m_searchWindow = nullptr;
};

}  // namespace harkwell
