#pragma once
// A stand-in for the application's services that records every call in order and answers with the
// settings the test gives it. Its scanner lists nothing and counts its refreshes; its recorder has
// no audio system.

#include "app/AppServices.h"
#include "foundation/Settings.h"
#include "pipeline/CaptureStatus.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/clock/FakeClock.h"
#include "platform/files/StuckMounts.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/mail/FakeMailComposer.h"
#include "platform/microphone/FakeMicrophoneAccess.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/workspace/FakeWorkspace.h"
#include "recording/RecordingSession.h"
#include "support/TestOpening.h"
#include "vault/FileScanner.h"
#include "vault/ScanListers.h"

#include <QHash>
#include <QMutex>
#include <QStringList>

#include <atomic>
#include <memory>

namespace harkwell::test {

// Lists the vault and special-folder files the test gives and nothing else; counts the vault listings, one per refresh.
class CountingListers final : public ScanListers {
public:
    std::atomic<int> vaultListings = 0;

    void setVaultFiles(QList<FileEntry> files)
    {
        QMutexLocker locker(&m_lock);
        m_vaultFiles = std::move(files);
    }

    Listing vault(const QString&, const QDateTime&, const QSet<QString>&, const QStringList&) override
    {
        ++vaultListings;
        QMutexLocker locker(&m_lock);
        return m_vaultFiles;
    }
    Listing workspace(const QString&, const QDateTime&, const QSet<QString>&, const QStringList&, const QStringList&) override
    {
        return QList<FileEntry>();
    }
    Listing remotes(const QString&, const QDateTime&, const QSet<QString>&, const QStringList&) override
    {
        return QList<FileEntry>();
    }
    QList<FileEntry> specialFolder(
        const QString&, const QString&, FileEntry::Source source, std::optional<int>, const QStringList&) override
    {
        QMutexLocker locker(&m_lock);
        return m_specialFiles.value(source);
    }

    void setSpecialFiles(FileEntry::Source source, QList<FileEntry> files)
    {
        QMutexLocker locker(&m_lock);
        m_specialFiles.insert(source, std::move(files));
    }

private:
    QMutex m_lock;  // guards both lists
    QList<FileEntry> m_vaultFiles;
    QHash<FileEntry::Source, QList<FileEntry>> m_specialFiles;
};

class RecordingServices final : public AppServices {
public:
    bool keep = false;
    bool watching = false;
    bool upload = false;
    bool paired = false;
    bool recording = true;     // an audio system answers
    bool settingsFile = true;  // a settings file exists
    QStringList calls;
    std::function<void()> welcomeCompletion;  // the last one handed to showWelcome
    FileScanner* searchScanner = nullptr;     // the last one handed to registerSearchKey
    FakeClock clock;
    StuckMounts stuckMounts;
    FakeNotifications notifications;  // the recorder's
    FakeMicrophoneAccess microphone;
    FakeMailComposer mailComposer;
    LocalFileSystem files;  // the capture status counts the temporary home's inbox
    SpawnProcessRunner processes;
    std::shared_ptr<CountingListers> listers = std::make_shared<CountingListers>();
    Settings appSettings{Settings::fileUrl()};  // the temporary home's
    FakeWorkspace workspace;                    // what the menu and the notices open
    // The recorder's audio system, power and disk, given before the session is first asked for;
    // without hardware the recorder cannot record.
    RecorderHAL* hardware = nullptr;
    PowerManagement* power = nullptr;
    DiskSpace* disk = nullptr;
    RecordingSession::SubmitRecording submitRecording;
    TestOpening desktop{workspace};

    Settings& settings() override { return appSettings; }
    const Opening& opening() override { return desktop; }
    void startUpdater() override { calls << "updater.start"; }
    void runMigration() override { calls << "migration"; }
    std::unique_ptr<FileScanner> makeScanner() override
    {
        calls << "scanner.make";
        return std::make_unique<FileScanner>(listers, appSettings, clock);
    }
    MailComposer& mail() override { return mailComposer; }
    void runEnvironmentCheckInBackground() override { calls << "environmentCheck"; }
    bool keepVoiceMemosRunning() override { return keep; }
    void startVoiceMemosKeeper() override { calls << "keeper.start"; }
    void stopVoiceMemosKeeper() override { calls << "keeper.stop"; }
    void readRetryWatermark() override { calls << "retryWatermark"; }
    void enableLoginItemByDefaultOnce() override { calls << "loginItem.enableByDefaultOnce"; }
    void connectTranscriptNotifier() override { calls << "notifier.connect"; }
    CaptureStatus& captureStatus() override
    {
        if (!m_status)
            m_status = std::make_unique<CaptureStatus>(appSettings, clock, files, stuckMounts, processes);
        return *m_status;
    }
    void startCaptureStatus() override { calls << "status.start"; }
    bool hasEnabledWatchedFolders() override { return watching; }
    bool uploadEnabled() override { return upload; }
    bool isPaired() override { return paired; }
    void askPaired(std::function<void(bool paired)> answer) override { answer(paired); }
    void launchCapturePipeline() override { calls << "pipeline.launch"; }
    void startCapturePipeline() override { calls << "pipeline.start"; }
    void stopCapturePipeline() override { calls << "pipeline.stop"; }
    void resumeUnfinishedCaptures() override { calls << "pipeline.resumeUnfinished"; }
    void reloadCaptureCoordinator() override { calls << "coordinator.reload"; }

    RecordingSession& recordingSession() override
    {
        if (!m_session) {
            RecordingSession::Services services;
            services.settings = &appSettings;
            services.clock = &clock;
            services.notifications = &notifications;
            services.microphone = &microphone;
            services.hardware = hardware;
            services.power = power;
            services.disk = disk;
            services.submitRecording = submitRecording;
            services.stuckMounts = &stuckMounts;
            services.processes = &processes;
            m_session = std::make_unique<RecordingSession>(std::move(services));
        }
        return *m_session;
    }
    bool recordingSupported() override { return recording; }
    void recorderLaunchCheck() override { calls << "recorder.launchCheck"; }
    void installRecorderWindow() override { calls << "recorder.install"; }
    void applyQuickKey() override { calls << "recorder.applyQuickKey"; }
    void bringRecorderForward() override { calls << "recorder.front"; }
    void quickRecord() override { calls << "recorder.quickRecord"; }
    void openPrivacySettings(const QString& link) override { calls << "privacy:" + link; }
    void confirmDiscard(const QString& message, const QString&, std::function<void()> onConfirm) override
    {
        calls << "confirm:" + message;
        onConfirm();
    }

    void registerSearchKey(FileScanner& scanner) override
    {
        calls << "search.registerKey";
        searchScanner = &scanner;
    }
    void toggleSearch() override { calls << "search.toggle"; }
    bool settingsFileExists() override { return settingsFile; }
    void reloadSettings() override { calls << "settings.load"; }
    void showWelcome(std::function<void()> onComplete) override
    {
        calls << "welcome.show";
        welcomeCompletion = std::move(onComplete);
    }
    void showSettings() override { calls << "settings.show"; }
    // Records the quit; the test's loop is no application's to end.
    void quitWhenSettled(const std::function<void()>&, const std::function<void(const QString&)>&) override { calls << "quit"; }
    bool quitWaitsForAnswer() override { return settingsAsking; }
    bool settingsAsking = false;  // as if the settings window held edits the user has not answered for

private:
    std::unique_ptr<RecordingSession> m_session;
    std::unique_ptr<CaptureStatus> m_status;  // never started: the menu shows its empty counts
};

}  // namespace harkwell::test
