#pragma once
// The application's services as this process has them: the settings, capture coordinator
// and status, pipeline, transcript notifier, keychain, login item, the recorder over the desktop's
// audio system, and the search, settings and welcome windows.

#include "app/AppServices.h"
#include "app/LoginItem.h"
#include "platform/autostart/Autostart.h"
#include "settings/AppUpdater.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace harkwell {

class CaptureCoordinator;
class Keychain;
struct LiveBackends;
class LiveServices;
class Notifications;
class Opening;
class PipeWireAudioHardware;
class SchemeHandlers;
class XdgSchemeHandlers;
struct SettingsServices;

class LiveAppServices final : public AppServices {
public:
    // `notifications`: the process's notification centre, made before these.
    explicit LiveAppServices(Notifications& notifications);
    ~LiveAppServices() override;

    Settings& settings() override { return m_settings; }
    const Opening& opening() override { return m_opening; }
    const SchemeHandlers& schemeHandlers() const;
    void startUpdater() override;
    void runMigration() override;
    std::unique_ptr<FileScanner> makeScanner() override;
    void runEnvironmentCheckInBackground() override;
    bool keepVoiceMemosRunning() override;
    void startVoiceMemosKeeper() override;
    void stopVoiceMemosKeeper() override;
    void readRetryWatermark() override;
    void enableLoginItemByDefaultOnce() override;
    void connectTranscriptNotifier() override;
    CaptureStatus& captureStatus() override;
    void startCaptureStatus() override;
    bool hasEnabledWatchedFolders() override;
    QStringList overdueCapturePolls() override;
    QList<CapturesSection::Unanswered> notAnsweringCaptureFolders() override;
    bool uploadEnabled() override;
    bool isPaired() override;
    void askPaired(std::function<void(bool paired)> answer) override;
    void launchCapturePipeline() override;
    void startCapturePipeline() override;
    void stopCapturePipeline() override;
    void resumeUnfinishedCaptures() override;
    void reloadCaptureCoordinator() override;
    RecordingSession& recordingSession() override;
    bool recordingSupported() override;
    void recorderLaunchCheck() override;
    void installRecorderWindow() override;
    void applyQuickKey() override;
    void bringRecorderForward() override;
    void quickRecord() override;
    void openPrivacySettings(const QString& link) override;
    void confirmDiscard(const QString& message, const QString& detail, std::function<void()> onConfirm) override;
    void registerSearchKey(FileScanner& scanner) override;
    void toggleSearch() override;
    bool settingsFileExists() override;
    void reloadSettings() override;
    void showWelcome(std::function<void()> onComplete) override;
    void showSettings() override;
    void quitWhenSettled(const std::function<void()>& quit, const std::function<void(const QString& reason)>& dropped) override;
    // At the end of the process: says in the log when the settings window held edits, which are not
    // saved (a logout's SIGTERM ends it without asking).
    void logUnsavedSettings();
    // At the end of the process, once the event loop has ended: the after-transcript commands
    // still running are ended (AfterTranscriptCommand::endAtQuit), waiting a couple of seconds at most.
    void endAfterTranscriptCommands();
    bool quitWaitsForAnswer() override;
    MailComposer& mail() override;

    LoginItem& loginItem() { return m_loginItem; }
    Keychain& keychain() { return m_keychain; }
    LiveBackends& backends() { return m_backends; }
    // The capture coordinator, kept until after main() returns; none before the launch made it.
    const CaptureCoordinator* captureCoordinator() const;

private:
    // What the settings window reaches, the application's hooks among them.
    SettingsServices settingsServices();

    Notifications& m_notifications;
    std::optional<AppUpdater> m_updater;  // from startUpdater() on
    // Made first, over the settings file; never destroyed, since work still running at the end of
    // the process may read it.
    Settings& m_settings;
    // Made with the settings; never destroyed, since work still running at the end of the process
    // (a listing, a copy, a probe of a mount) may use them.
    LiveBackends& m_backends;
    // What knows the desktop's applications for links; never destroyed, since a link's lookup may
    // still run on the shared pool when main() returns.
    XdgSchemeHandlers& m_schemeHandlers;
    XdgAutostart m_autostart;
    LoginItem m_loginItem;
    Keychain& m_keychain;  // made first: the migration moves its item
    // Never destroyed, since a look or a lookup still running at the end of the process holds it.
    const Opening& m_opening;
    // The recorder's audio system; none where no server answered at launch.
    std::unique_ptr<PipeWireAudioHardware> m_audio;
    std::optional<QString> m_audioError;  // until logged
    LiveServices* m_live = nullptr;       // from the migration on
    QMetaObject::Connection m_searchKey;
};

}  // namespace harkwell
