/*
 * Builds the process's live services from the settings, keychain, notifications and backends made
 * in main(). The constructor makes the capture side in a fixed order: the recorder and pipeline
 * reach each other through lambdas that capture this, and the pipeline takes the ledger, command,
 * coordinator and status made before it. The windows, global keys and network session are made by
 * their accessors on first call. The class deletes only the recorder window and its unique_ptr
 * members; the session is owned by the application object, and the other objects made with new
 * here are left alive at exit.
 */
#include "app/LiveServices.h"

#include "app/LiveBackends.h"
#include "capture/CaptureCoordinator.h"
#include "capture/CaptureProbes.h"
#include "capture/CaptureStateStore.h"
#include "capture/VoiceMemosKeeper.h"
#include "foundation/EnvironmentCheck.h"
#include "foundation/HarkwellLog.h"
#include "foundation/HotkeyNames.h"
#include "foundation/Settings.h"
#include "onboarding/VaultDetection.h"
#include "onboarding/WelcomeWindowController.h"
#include "pipeline/AfterTranscriptCommand.h"
#include "pipeline/CapturePipeline.h"
#include "pipeline/CaptureStatus.h"
#include "pipeline/TranscriptNotifier.h"
#include "platform/files/StuckMounts.h"
#include "platform/hotkeys/PortalGlobalKeys.h"
#include "platform/hotkeys/XcbGlobalKeys.h"
#include "platform/paths/Paths.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/ThreadPool.h"
#include "platform/walk/WatchShortage.h"
#include "recording/RecorderWindowController.h"
#include "recording/RecordingSession.h"
#include "service/Keychain.h"
#include "service/MirelonClient.h"
#include "settings/SettingsWindowController.h"
#include "vault/FileScanner.h"
#include "vault/HotkeyManager.h"
#include "vault/SearchWindowController.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QWidget>

#include <utility>

namespace harkwell {

LiveServices& LiveServices::make(Settings& settings, RecorderHAL* audio, Notifications& notifications, Keychain& keychain,
    LiveBackends& backends, const Opening& opening)
{
    // Only the first call constructs the function-local static; later calls ignore their arguments
    // and return that same object, whose unique_ptr members end during static destruction after
    // main() returns.
    HARKWELL_ASSERT_MAIN_THREAD();
    static LiveServices services(settings, audio, notifications, keychain, backends, opening);
    return services;
}

LiveServices::LiveServices(Settings& settings, RecorderHAL* audio, Notifications& notifications, Keychain& keychain,
    LiveBackends& backends, const Opening& opening)
    : m_settings(settings), m_notifications(notifications), m_backends(backends), m_opening(opening)
{
    Clock& clock = backends.clock;

    // Every probe of a mount asks it first, the capture status's the first of them, and the file
    // helper keeps its children left behind in it.
    m_stuckMounts = &backends.stuckMounts;
    // The menu follows the counts from its first build.
    m_status = new CaptureStatus(settings, clock, backends.files, *m_stuckMounts, backends.processes);

    makeRecorder(audio);

    m_keeper = std::make_unique<VoiceMemosKeeper>(backends.launcher, clock);

    m_notifier = new TranscriptNotifier(settings, clock, notifications);

    // The lambda looks the folder id up in the current settings at each call, so a renamed folder
    // shows its new name; an id no longer among the watched folders gives an empty string.
    m_ledger = std::make_unique<CaptureStateStore>(
        Paths::stateFile(), Paths::legacyWatcherStateFile(), clock, [&settings](const QString& folderId) {
            for (const WatchedFolder& folder : settings.watchedFolders()) {
                if (folder.id == folderId)
                    return folder.displayName;
            }
            return QString();
        });
    CaptureStateStore& ledger = *m_ledger;
    // The command and vault are read afresh at each call; with no command set, value_or makes the
    // command an empty string.
    m_afterTranscript = new AfterTranscriptCommand(clock, [&settings] {
        return AfterTranscriptCommand::Setup{
            settings.afterTranscriptCommand().value_or(QString()), settings.settings().vaultPath};
    });
    // A command that fails is said beside its transcript, not only in the log.
    QObject::connect(m_afterTranscript, &AfterTranscriptCommand::failed, m_notifier, &TranscriptNotifier::commandFailed);
    // So is a vault that holds recordings up, as a watched folder that stops answering is.
    QObject::connect(m_status, &CaptureStatus::vaultHoldsUpCaptures, m_notifier, &TranscriptNotifier::vaultHoldsUpCaptures);
    // Duration and file probes run here, at most 8 at once.
    m_probeThreads = new ThreadPool;
    m_probeThreads->setObjectName(QStringLiteral("hw.cap.probe"));
    m_probeThreads->setLog(&HarkwellLog::log);
    m_probeThreads->setMaxThreadCount(8);
    // The enabled folders are asked for at each call, so folders switched on or off in settings
    // take effect without rebuilding the coordinator.
    m_coordinator = std::make_unique<CaptureCoordinator>(
        ledger, CaptureProbes{backends.files, backends.durations, clock, backends.processes, *m_probeThreads, *m_stuckMounts},
        [&settings] { return settings.enabledWatchedFolders(); }, notifications);

    // Must follow the ledger, after-transcript command, coordinator and status, since the pipeline
    // stores pointers to each.
    makePipeline(keychain);

    // Remote copies get at most 4 threads and, unlike the other pools, an expiry timeout.
    m_remoteCopies = new ThreadPool;
    m_remoteCopies->setObjectName(QStringLiteral("hw.remote.copy"));
    m_remoteCopies->setLog(&HarkwellLog::log);
    m_remoteCopies->setMaxThreadCount(4);
    m_remoteCopies->setExpiryTimeout(10'000);
    // One thread a folder that is being checked: a folder whose check hangs is not asked again
    // while it does, so only as many threads as hung folders stay held.
    m_folderStates = new ThreadPool;
    m_folderStates->setObjectName(QStringLiteral("hw.folder.state"));
    m_folderStates->setLog(&HarkwellLog::log);
    m_folderStates->setMaxThreadCount(8);
    // Made now rather than on demand because hotkeys(), recorderWindow() and welcomeWindow() all
    // dereference m_hotkeyNames.
    m_watchShortage = new WatchShortage;
    m_hotkeyNames = new HotkeyNames;
}

// Ends only the unique_ptr members (the settings and welcome controllers, coordinator, ledger and
// keeper); the raw pointers are left alone.
LiveServices::~LiveServices() = default;

void LiveServices::makeRecorder(RecorderHAL* audio)
{
    RecordingSession::Services recorder;
    recorder.settings = &m_settings;
    recorder.clock = &m_backends.clock;
    recorder.hardware = audio;
    recorder.power = &m_power;
    recorder.disk = &m_disk;
    recorder.notifications = &m_notifications;
    recorder.microphone = &m_microphone;
    recorder.submitRecording = [this](QList<QUrl> parts, RecordingSidecar sidecar) {
        return m_pipeline->submitRecording(std::move(parts), std::move(sidecar));
    };
    recorder.stuckMounts = m_stuckMounts;
    recorder.processes = &m_backends.processes;
    recorder.recordingNotSent = [this](const QString& id, const QString& message) { m_notifier->recordingNotSent(id, message); };
    // Parented to the application object, so the session is destroyed with it rather than with
    // this class.
    m_session = new RecordingSession(std::move(recorder), qApp);
    // A recording under way at quit is ended and kept for recovery.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, m_session, [session = m_session] { session->closeForTermination(); });
}

void LiveServices::makePipeline(Keychain& keychain)
{
    CapturePipeline::Services pipeline;
    pipeline.settings = &m_settings;
    pipeline.clock = &m_backends.clock;
    pipeline.files = &m_backends.files;
    // Source files are read through the file helper, which uses child processes for files off the
    // local disks.
    pipeline.reads = SourceReads(m_backends.fileHelper);
    pipeline.durations = &m_backends.durations;
    pipeline.processes = &m_backends.processes;
    pipeline.stuckMounts = m_stuckMounts;
    pipeline.seenLedger = m_ledger.get();
    pipeline.afterTranscript = m_afterTranscript;
    pipeline.coordinator = m_coordinator.get();
    pipeline.status = m_status;
    // Each call makes a new client over the shared network session, upload gate, clock and
    // keychain, with the base URL read from settings at that moment; since network() asserts the
    // main thread, it must be called there.
    pipeline.makeClient = [this, &keychain] {
        return std::make_shared<MirelonClient>(MirelonClient::configuredBaseUrl(m_settings.settings().mirelonBaseUrl), network(),
            m_uploads, m_backends.clock, keychain);
    };
    pipeline.isPaired = [&keychain] { return keychain.isPaired(); };
    // The off-thread variant of the pairing check, alongside isPaired, which asks the keychain
    // directly.
    pipeline.readPaired = [&keychain] { return keychain.hasDeviceTokenOffThread(); };
    m_pipeline = new CapturePipeline(std::move(pipeline));
}

QNetworkAccessManager& LiveServices::network()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Made on the first call and never deleted. With the manual policy Qt does not follow
    // redirects, so a redirect response reaches the caller as the reply.
    if (!m_network) {
        m_network = new QNetworkAccessManager();
        m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    return *m_network;
}

HotkeyManager& LiveServices::hotkeys()
{
    if (m_hotkeys)
        return *m_hotkeys;
    // A Wayland client cannot grab keys, and an X11 grab under Xwayland sees only the keys that
    // reach Xwayland's windows: Wayland sessions ask the portal.
    const bool wayland
        = QGuiApplication::platformName().startsWith(QLatin1String("wayland")) || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    std::unique_ptr<GlobalKeys> keys;
    if (wayland)
        keys = std::make_unique<PortalGlobalKeys>();
    else
        keys = std::make_unique<XcbGlobalKeys>();
    m_hotkeys = new HotkeyManager(std::move(keys));
    // The process's keys are the ones its windows name.
    HotkeyManager* made = m_hotkeys;
    // Each change copies the search and record key texts into the shared names the windows read;
    // the manager is the context, so the slot ends with it.
    QObject::connect(made, &HotkeyManager::changed, made, [made, names = m_hotkeyNames] {
        names->set(made->keyText(HotkeyManager::kSearchKeyId), made->keyText(HotkeyManager::kRecordKeyId));
    });
    return *m_hotkeys;
}

RecorderWindowController& LiveServices::recorderWindow()
{
    if (!m_recorderWindow)
        m_recorderWindow = new RecorderWindowController(*m_session, m_settings, *m_hotkeyNames);
    return *m_recorderWindow;
}

void LiveServices::endRecorderWindow()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // The pointer is nulled first, so a later recorderWindow() makes a fresh window; if none was
    // made this deletes null, which does nothing.
    delete std::exchange(m_recorderWindow, nullptr);
}

SearchWindowController& LiveServices::searchWindow()
{
    if (!m_searchWindow) {
        SearchFileActions::Services actions{
            m_backends.fileManager, m_backends.mail, m_backends.processes, &EnvironmentCheck::python3Path};
        actions.notifications = &m_notifications;
        actions.copies = m_remoteCopies;
        actions.opening = &m_opening;
        m_searchWindow = new SearchWindowController(
            m_settings,
            [settings = &m_settings, stuck = m_stuckMounts, backends = &m_backends] {
                return FileScanner::scanAllFiles(*settings, *stuck, backends->clock, backends->processes);
            },
            std::move(actions));
    }
    return *m_searchWindow;
}

WelcomeWindowController& LiveServices::welcomeWindow()
{
    if (!m_welcomeWindow) {
        // Never deleted, so the detection outlives the controller that is made over it.
        m_vaultDetection = new VaultDetection;
        m_welcomeWindow = std::make_unique<WelcomeWindowController>(
            m_settings, *m_vaultDetection, *m_hotkeyNames, m_backends.processes, m_opening);
        m_welcomeWindow->setFolderChooser(&m_folderChooser);
    }
    return *m_welcomeWindow;
}

SettingsWindowController& LiveServices::settingsWindow(const std::function<SettingsServices()>& services)
{
    // services() is called only when the window is first made; later callers' functions are never
    // run.
    if (!m_settingsWindow)
        m_settingsWindow = std::make_unique<SettingsWindowController>(services());
    return *m_settingsWindow;
}

}  // namespace harkwell
