#include "app/LiveAppServices.h"

#include "app/AppDelegate.h"
#include "app/AppRelaunch.h"
#include "app/Brand.h"
#include "app/HarkwellLinks.h"
#include "app/LiveBackends.h"
#include "app/LiveServices.h"
#include "audio/AudioProcessCatalog.h"
#include "audio/RecordingPermissions.h"
#include "capture/CaptureCoordinator.h"
#include "capture/CaptureStateStore.h"
#include "capture/VoiceMemosKeeper.h"
#include "foundation/EnvironmentCheck.h"
#include "foundation/HarkwellLog.h"
#include "foundation/Opening.h"
#include "foundation/Settings.h"
#include "onboarding/MigrationFromCorvale.h"
#include "onboarding/WelcomeWindowController.h"
#include "pipeline/AfterTranscriptCommand.h"
#include "pipeline/CapturePipeline.h"
#include "pipeline/CaptureRetry.h"
#include "pipeline/CaptureStatus.h"
#include "pipeline/TranscriptNotifier.h"
#include "platform/audiohal/PipeWireAudioHardware.h"
#include "platform/childprocess/ProcessRunner.h"
#include "platform/schemes/SchemeHandlers.h"
#include "platform/secrets/SystemSecretStore.h"
#include "platform/threads/Delivery.h"
#include "platform/threads/ThreadPool.h"
#include "platform/workspace/Workspace.h"
#include "recording/RecorderUI.h"
#include "recording/RecorderWindowController.h"
#include "recording/RecordingSession.h"
#include "service/Keychain.h"
#include "settings/AppUpdater.h"
#include "settings/SettingsWindowController.h"
#include "vault/FileScanner.h"
#include "vault/HotkeyManager.h"
#include "vault/LiveScanListers.h"
#include "vault/RemoteCopy.h"
#include "vault/SearchWindowController.h"

#include <QApplication>
#include <QFileInfo>
#include <QWidget>
#include <algorithm>
#include <tuple>

namespace harkwell {

namespace {
QColor accent() { return Brand::accent(QApplication::palette()); }

// The keychain over the system's store (the Secret Service when it answers, else the secrets file).
// Made once; none of it is ever destroyed: a keyring read still waiting at the end holds the store's
// lock, and a token write asked at quit still runs.
Keychain& makeKeychain()
{
    static Keychain* keychain = [] {
        auto* store = new SystemSecretStore([](const QString& line) { HarkwellLog::log(line); });
        // One thread, so the token's writes keep the order they were asked in.
        auto* tokenWriter = new ThreadPool;
        tokenWriter->setObjectName(QStringLiteral("hw.token.write"));
        tokenWriter->setLog(&HarkwellLog::log);
        tokenWriter->setMaxThreadCount(1);
        tokenWriter->setExpiryTimeout(-1);
        // Not the shared pool, which the application's end waits for, since a read may never end.
        auto* keyringReaders = new ThreadPool;
        keyringReaders->setObjectName(QStringLiteral("hw.keyring"));
        keyringReaders->setLog(&HarkwellLog::log);
        keyringReaders->setMaxThreadCount(4);
        return new Keychain(*store, *tokenWriter, *keyringReaders);
    }();
    return *keychain;
}

// The desktop's opener. None of it is ever destroyed: a file's look or a link's lookup still
// running at the end of the process holds it, and the looks' pool is never waited for, since a
// look on a frozen mount ends only by its limit.
const Opening& makeOpening(const SchemeHandlers& schemeHandlers, ProcessRunner& runner)
{
    auto* lookups = new ThreadPool;
    lookups->setObjectName(QStringLiteral("hw.open.look"));
    lookups->setLog(&HarkwellLog::log);
    return *new Opening(*new DesktopWorkspace, schemeHandlers, *lookups, runner);
}
}  // namespace

LiveAppServices::LiveAppServices(Notifications& notifications)
    : m_notifications(notifications), m_settings(*new Settings(Settings::fileUrl())), m_backends(*new LiveBackends),
      m_schemeHandlers(*new XdgSchemeHandlers(m_backends.processes)), m_autostart(QCoreApplication::applicationFilePath()),
      m_loginItem(m_autostart, Defaults::standard(), true), m_keychain(makeKeychain()),
      m_opening(makeOpening(m_schemeHandlers, m_backends.processes))
{
    // The recorder is made on first use over whatever audio system answers now.
    auto audio = std::make_unique<PipeWireAudioHardware>();
    m_audioError = audio->connectionError();
    // A server that is not running yet (or restarts later) is connected to when it answers.
    if (audio->hasClient())
        m_audio = std::move(audio);
}

LiveAppServices::~LiveAppServices()
{
    if (m_live)
        m_live->endRecorderWindow();
}

MailComposer& LiveAppServices::mail() { return m_backends.mail; }

const CaptureCoordinator* LiveAppServices::captureCoordinator() const { return m_live ? &m_live->captureCoordinator() : nullptr; }

const SchemeHandlers& LiveAppServices::schemeHandlers() const { return m_schemeHandlers; }

void LiveAppServices::startUpdater() { m_updater.emplace(Defaults::standard()); }

void LiveAppServices::runMigration()
{
    // The device token's move goes on by itself on a keyring thread: its write tells the paired
    // flag, and each request reads the token again.
    (void)MigrationFromCorvale::runAtLaunch(m_settings, m_backends.runningApplications, m_backends.clock, m_keychain);
    // Every service reads its files as it is made: only now.
    m_live = &LiveServices::make(m_settings, m_audio.get(), m_notifications, m_keychain, m_backends, m_opening);
}

std::unique_ptr<FileScanner> LiveAppServices::makeScanner()
{
    // Copies of remote files that an earlier run opened or mailed are no longer in use.
    m_live->remoteCopies().start(&RemoteCopy::removeLeftovers);
    return std::make_unique<FileScanner>(
        std::make_shared<LiveScanListers>(m_live->watchShortage(), m_live->stuckMounts(), m_backends.clock, m_backends.processes),
        m_settings, m_backends.clock);
}

void LiveAppServices::runEnvironmentCheckInBackground()
{
    ThreadPool::shared().start([] { EnvironmentCheck::runAtLaunch(); });
}

// There is no Voice Memos app here to keep running, and no switch for it: a "keep running" carried
// over from a Mac stays in the settings file for a return there and starts nothing.
bool LiveAppServices::keepVoiceMemosRunning() { return false; }

void LiveAppServices::startVoiceMemosKeeper() { m_live->voiceMemosKeeper().start(); }

void LiveAppServices::stopVoiceMemosKeeper() { m_live->voiceMemosKeeper().stop(); }

void LiveAppServices::readRetryWatermark() { (void)CaptureRetry::retryWatermark(m_backends.clock); }

void LiveAppServices::enableLoginItemByDefaultOnce() { m_loginItem.enableByDefaultOnce(); }

CaptureStatus& LiveAppServices::captureStatus() { return m_live->captureStatus(); }

void LiveAppServices::connectTranscriptNotifier()
{
    // Queued: the notifier takes each report on the main thread once the pipeline's step that made
    // it has returned, never inside it.
    QObject::connect(&m_live->capturePipeline(), &CapturePipeline::captureEvent, &m_live->transcriptNotifier(),
        &TranscriptNotifier::receive, Qt::QueuedConnection);
}

void LiveAppServices::startCaptureStatus()
{
    // The coordinator reports its polls and the Voice Memos folder's access; the status publishes them.
    CaptureStatus& status = m_live->captureStatus();
    m_live->captureCoordinator().setOnPollFinished([&status](int newCaptures) { status.recordPoll(newCaptures); });
    m_live->captureCoordinator().setOnVoiceMemosAccess(
        [&status](const CaptureAccess::State& state) { status.updateAccess(state); });
    status.start();
}

bool LiveAppServices::hasEnabledWatchedFolders() { return !m_settings.enabledWatchedFolders().isEmpty(); }

QStringList LiveAppServices::overdueCapturePolls() { return m_live->captureCoordinator().overduePolls(); }

QList<CapturesSection::Unanswered> LiveAppServices::notAnsweringCaptureFolders()
{
    QList<CapturesSection::Unanswered> folders;
    for (const CaptureCoordinator::Unanswered& folder : m_live->captureCoordinator().notAnswering())
        folders.append({folder.name, folder.since, folder.reason});
    std::sort(folders.begin(), folders.end(),
        [](const auto& a, const auto& b) { return std::tie(a.name, a.since) < std::tie(b.name, b.since); });
    return folders;
}

bool LiveAppServices::uploadEnabled() { return m_settings.settings().captureMirelonEnabled.value_or(false); }

bool LiveAppServices::isPaired() { return m_keychain.isPaired(); }

void LiveAppServices::askPaired(std::function<void(bool paired)> answer)
{
    Delivery::whenDone(qApp, m_keychain.readDeviceTokenOffThread(),
        [answer = std::move(answer)](const std::optional<QString>& token) { answer(token && !token->isEmpty()); });
}

void LiveAppServices::launchCapturePipeline() { m_live->capturePipeline().launch(); }

void LiveAppServices::startCapturePipeline() { m_live->capturePipeline().start(); }

void LiveAppServices::stopCapturePipeline() { m_live->capturePipeline().stop(); }

void LiveAppServices::resumeUnfinishedCaptures() { m_live->capturePipeline().resumeUnfinished(); }

void LiveAppServices::reloadCaptureCoordinator() { m_live->captureCoordinator().reload(); }

RecordingSession& LiveAppServices::recordingSession() { return m_live->recordingSession(); }

bool LiveAppServices::recordingSupported()
{
    // Said once, in the launch sequence, where the recorder would otherwise start.
    if (m_audioError) {
        HarkwellLog::log(QStringLiteral("[harkwell] recorder: recording is not available: %1").arg(*m_audioError));
        m_audioError.reset();
    }
    return m_live->recordingSession().isSupported();
}

void LiveAppServices::recorderLaunchCheck()
{
    // Runs on by itself; the session publishes the list when the scan is done.
    QCoro::Task<> checking = m_live->recordingSession().launchCheck();
}

void LiveAppServices::installRecorderWindow()
{
    RecorderWindowController& recorder = m_live->recorderWindow();
    recorder.setAccent([](const QPalette& palette) { return Brand::accent(palette); });
    recorder.install();
}

void LiveAppServices::applyQuickKey() { m_live->recorderWindow().applyQuickKey(m_live->hotkeys()); }

void LiveAppServices::bringRecorderForward() { m_live->recorderWindow().bringForward(); }

void LiveAppServices::quickRecord() { m_live->recorderWindow().quickRecord(); }

void LiveAppServices::openPrivacySettings(const QString& link)
{
    if (link == QLatin1String(RecordingPermissions::kSystemAudioSettingsLink))
        RecordingPermissions::openSystemAudioSettings(m_live->microphone());
    else if (link == QLatin1String(RecordingPermissions::kMicrophoneSettingsLink))
        RecordingPermissions::openMicrophoneSettings(m_live->microphone());
}

void LiveAppServices::confirmDiscard(const QString& message, const QString& detail, std::function<void()> onConfirm)
{
    RecorderUI::confirmDiscard(nullptr, message, detail, std::move(onConfirm));
}

void LiveAppServices::registerSearchKey(FileScanner& scanner)
{
    SearchWindowController& search = m_live->searchWindow();
    search.setScanner(&scanner);
    search.setTint(accent());
    QObject::disconnect(m_searchKey);
    m_searchKey = QObject::connect(&m_live->hotkeys(), &HotkeyManager::searchKeyPressed, [this] { toggleSearch(); });
    // A desktop without global keys still has "Search Vault…" in the menu.
    (void)m_live->hotkeys().registerSearchKey();
}

void LiveAppServices::toggleSearch() { m_live->searchWindow().toggle(); }

bool LiveAppServices::settingsFileExists() { return QFileInfo::exists(m_settings.configPath()); }

void LiveAppServices::reloadSettings() { m_settings.load(); }

void LiveAppServices::showWelcome(std::function<void()> onComplete)
{
    WelcomeWindowController& welcome = m_live->welcomeWindow();
    welcome.setBranding({accent(), HarkwellLinks::productPage(), QApplication::windowIcon()});
    welcome.onComplete = std::move(onComplete);
    welcome.show();
}

void LiveAppServices::showSettings()
{
    m_live->settingsWindow([this] { return settingsServices(); }).show();
}

void LiveAppServices::quitWhenSettled(
    const std::function<void()>& quit, const std::function<void(const QString& reason)>& dropped)
{
    if (SettingsWindowController* settings = m_live->settingsWindowIfMade())
        settings->quitWhenLeft(quit, dropped);
    else
        quit();
}

void LiveAppServices::logUnsavedSettings()
{
    if (const SettingsWindowController* settings = m_live->settingsWindowIfMade(); settings && settings->hasUnsavedEdits())
        HarkwellLog::log(QStringLiteral("[harkwell] quit: the changes in Settings were not saved; they are thrown away"));
}

void LiveAppServices::endAfterTranscriptCommands()
{
    if (m_live)
        m_live->afterTranscript().endAtQuit();
}

bool LiveAppServices::quitWaitsForAnswer()
{
    const SettingsWindowController* settings = m_live->settingsWindowIfMade();
    return settings && settings->hasUnsavedEdits();
}

SettingsServices LiveAppServices::settingsServices()
{
    SettingsAppHooks hooks;
    hooks.recordingIsActive = [this] { return m_live->recordingSession().isActive(); };
    hooks.applyEchoCancellation = [this] { m_live->recordingSession().settingsChanged(); };
    hooks.applyCaptureSettings = [this] { AppDelegate(*this).applyCaptureSettings(); };
    hooks.applyQuickKey = [this] { applyQuickKey(); };
    hooks.promptAndRelaunch = [](const QString& reason) { AppRelaunch::promptAndRelaunch(reason); };
    hooks.launchAtLogin = [this] { return m_autostart.status() == AutostartStatus::Enabled; };
    hooks.setLaunchAtLogin = [this](bool on) { return m_loginItem.set(on); };
    hooks.recordingSupported = [this] { return recordingSupported(); };
    hooks.audioApps = [this] { return m_live->recordingSession().audioApps(); };
    hooks.inputDevices = [this] { return m_audio ? AudioProcessCatalog(*m_audio).inputDevices() : QList<AudioInputDevice>{}; };
    hooks.productPage = [] { return HarkwellLinks::productPage(); };
    hooks.setupGuide = [] { return HarkwellLinks::setupGuide(); };
    hooks.accent = accent();

    SettingsServices services;
    services.app = std::move(hooks);
    services.settings = &m_settings;
    services.clock = &m_backends.clock;
    services.session = &m_live->network();
    services.uploads = &m_live->uploads();
    services.keychain = &m_keychain;
    services.pipeline = &m_live->capturePipeline();
    services.captureStatus = &m_live->captureStatus();
    services.seenLedger = &m_live->seenLedger();
    services.notifier = &m_live->transcriptNotifier();
    services.updater = &*m_updater;
    services.folderChooser = &m_live->folderChooser();
    services.microphone = &m_live->microphone();
    services.files = &m_backends.files;
    services.folderStates = &m_live->folderStateChecks();
    services.opening = &m_opening;
    services.slowListing = [live = m_live](const QString& folderId) { return live->captureCoordinator().slowListing(folderId); };
    services.notAnsweringSince = [live = m_live](const QString& folderId) -> std::optional<QDateTime> {
        const auto folders = live->captureCoordinator().notAnswering();
        if (const auto folder = folders.constFind(folderId); folder != folders.cend())
            return folder->since;
        return std::nullopt;
    };
    services.notAnsweringReason
        = [live = m_live](const QString& folderId) { return live->captureCoordinator().notAnswering().value(folderId).reason; };
    services.pairingResume = [live = m_live] { live->capturePipeline().resumeUnfinished(); };
    services.keyNames = &m_live->hotkeyNames();
    return services;
}

}  // namespace harkwell
