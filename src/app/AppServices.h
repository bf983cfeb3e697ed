#pragma once
// What start-up, the menu's appear work, the menu's commands and a settings save act on, in their
// words. The application wires the process's shared services in (LiveAppServices); tests put a
// recorder of calls in their place.

#include "app/CapturesSection.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>

namespace harkwell {

class CaptureStatus;
class FileScanner;
class MailComposer;
class Opening;
class RecordingSession;
class Settings;

class AppServices {
public:
    virtual ~AppServices() = default;

    // The process's settings: there before the migration, which may load a moved file into them.
    virtual Settings& settings() = 0;
    // Opens the files and links the menu and the notices ask for; there from the start.
    virtual const Opening& opening() = 0;

    // The updater, kept for the process.
    virtual void startUpdater() = 0;
    // Before anything reads the settings, the state, the defaults or the token.
    virtual void runMigration() = 0;
    // The one vault scanner, made when the menu is first built: it reads its cache and the
    // settings at once, so only after the migration.
    virtual std::unique_ptr<FileScanner> makeScanner() = 0;

    // Off the main thread, without waiting.
    virtual void runEnvironmentCheckInBackground() = 0;

    virtual bool keepVoiceMemosRunning() = 0;
    virtual void startVoiceMemosKeeper() = 0;
    virtual void stopVoiceMemosKeeper() = 0;

    // The first read stores the current time, so captures older than the first launch are never retried.
    virtual void readRetryWatermark() = 0;
    virtual void enableLoginItemByDefaultOnce() = 0;
    // Capture events reach the transcript notifier on the main thread from now on.
    virtual void connectTranscriptNotifier() = 0;

    // How the captures are doing, for the menu; made with the live services, after the migration.
    virtual CaptureStatus& captureStatus() = 0;
    virtual void startCaptureStatus() = 0;
    virtual bool hasEnabledWatchedFolders() = 0;
    // The watched folders whose poll is overdue, as the menu names them.
    virtual QStringList overdueCapturePolls() { return {}; }
    // The watched folders whose disk stopped answering, by name (sorted), each with since when.
    virtual QList<CapturesSection::Unanswered> notAnsweringCaptureFolders() { return {}; }
    virtual bool uploadEnabled() = 0;
    // From memory, never waiting: "no" until the first read of the store has ended.
    virtual bool isPaired() = 0;
    // From the store, read off the main thread; the answer comes on the main thread.
    virtual void askPaired(std::function<void(bool paired)> answer) = 0;
    // What the last process left in the inbox and the due commands, taken care of once at launch
    // whether or not a folder is watched: a recording's parts go the same road.
    virtual void launchCapturePipeline() = 0;
    virtual void startCapturePipeline() = 0;
    virtual void stopCapturePipeline() = 0;
    virtual void resumeUnfinishedCaptures() = 0;
    virtual void reloadCaptureCoordinator() = 0;

    // The recorder the menu and the label follow; it cannot record where no audio system answers.
    virtual RecordingSession& recordingSession() = 0;
    virtual bool recordingSupported() = 0;
    // Unfinished recordings offered again, the panel following the recorder, the quick-record key.
    virtual void recorderLaunchCheck() = 0;
    virtual void installRecorderWindow() = 0;
    virtual void applyQuickKey() = 0;
    // Brings the recorder panel to the front, built when there is none; starts nothing.
    virtual void bringRecorderForward() = 0;
    // What the quick-record key does: starts a recording, or brings a running one forward.
    virtual void quickRecord() = 0;
    // A privacy settings page the recorder named by its link.
    virtual void openPrivacySettings(const QString& link) = 0;
    // Asks later, with "Discard" and "Keep"; onConfirm runs only for "Discard".
    virtual void confirmDiscard(const QString& message, const QString& detail, std::function<void()> onConfirm) = 0;

    // The search panel lists this scanner's files; its key shows or hides the panel.
    virtual void registerSearchKey(FileScanner& scanner) = 0;
    virtual void toggleSearch() = 0;

    virtual bool settingsFileExists() = 0;
    virtual void reloadSettings() = 0;
    // onComplete runs after the user finishes the welcome flow.
    virtual void showWelcome(std::function<void()> onComplete) = 0;
    virtual void showSettings() = 0;
    // Quitting: runs `quit` once no window holds edits the user has not answered for (the settings
    // window asks first, and an answer that keeps it open drops the quit, `dropped` hearing why).
    virtual void quitWhenSettled(const std::function<void()>& quit, const std::function<void(const QString& reason)>& dropped)
    {
        (void)dropped;
        quit();
    }
    // Whether a quit asked now waits for the user's answer in the settings window.
    virtual bool quitWaitsForAnswer() { return false; }
    // The desktop's mail program, for the menu's mail rows.
    virtual MailComposer& mail() = 0;
};

}  // namespace harkwell
