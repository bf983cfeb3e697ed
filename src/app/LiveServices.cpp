#include "app/LiveServices.h"

#include "capture/CaptureCoordinator.h"
#include "capture/CaptureProbes.h"
#include "capture/CaptureStateStore.h"
#include "capture/VoiceMemosKeeper.h"
#include "foundation/HotkeyNames.h"
#include "foundation/Settings.h"
#include "pipeline/AfterTranscriptCommand.h"
#include "pipeline/CapturePipeline.h"
#include "pipeline/CaptureStatus.h"
#include "pipeline/TranscriptNotifier.h"
#include "platform/apps/ApplicationLauncher.h"
#include "platform/clock/Clock.h"
#include "platform/hotkeys/PortalGlobalKeys.h"
#include "platform/hotkeys/XcbGlobalKeys.h"
#include "platform/threads/MainThread.h"
#include "platform/walk/WatchShortage.h"
#include "recording/RecorderWindowController.h"
#include "recording/RecordingSession.h"
#include "service/Keychain.h"
#include "service/MirelonClient.h"
#include "vault/FileScanner.h"
#include "vault/HotkeyManager.h"
#include "vault/SearchWindowController.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThreadPool>
#include <QWidget>

namespace harkwell {

LiveServices& LiveServices::make(RecorderHAL* audio, Keychain& keychain)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    static LiveServices services(audio, keychain);
    return services;
}

LiveServices::LiveServices(RecorderHAL* audio, Keychain& keychain)
{
    Settings& settings = Settings::shared();
    Clock& clock = Clock::system();

    // The menu follows the counts from its first build.
    (void)CaptureStatus::shared();

    RecordingSession::Services recorder;
    recorder.settings = &settings;
    recorder.clock = &clock;
    recorder.hardware = audio;
    recorder.power = &m_power;
    recorder.disk = &m_disk;
    recorder.submitRecording = [this](QList<QUrl> parts, RecordingSidecar sidecar) {
        return m_pipeline->submitRecording(std::move(parts), std::move(sidecar));
    };
    recorder.recordingNotSent = [this](const QString& id, const QString& message) { m_notifier->recordingNotSent(id, message); };
    m_session = new RecordingSession(std::move(recorder), qApp);
    // A recording under way at quit is ended and kept for recovery.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, m_session, [session = m_session] { session->closeForTermination(); });

    m_keeper = std::make_unique<VoiceMemosKeeper>(ApplicationLauncher::system(), clock);

    m_notifier = new TranscriptNotifier(settings, clock);
    TranscriptNotifier::install(*m_notifier);

    CaptureStateStore& ledger = CaptureStateStore::shared();
    m_afterTranscript = new AfterTranscriptCommand(clock, [&settings] {
        return AfterTranscriptCommand::Setup{
            settings.afterTranscriptCommand().value_or(QString()), settings.settings().vaultPath};
    });
    m_probeThreads = new QThreadPool;
    m_probeThreads->setObjectName(QStringLiteral("hw.cap.probe"));
    m_probeThreads->setMaxThreadCount(8);
    m_coordinator = std::make_unique<CaptureCoordinator>(ledger,
        CaptureProbes{FileSystem::local(), AudioDurationProbe::system(), clock, *m_probeThreads},
        [&settings] { return settings.enabledWatchedFolders(); });

    CapturePipeline::Services pipeline;
    pipeline.settings = &settings;
    pipeline.clock = &clock;
    pipeline.seenLedger = &ledger;
    pipeline.afterTranscript = m_afterTranscript;
    pipeline.coordinator = m_coordinator.get();
    pipeline.makeClient = [&keychain] { return std::make_shared<MirelonClient>(MirelonClient::fromSettings(keychain)); };
    pipeline.isPaired = [&keychain] { return keychain.isPaired(); };
    pipeline.readPaired = [&keychain] { return keychain.hasDeviceTokenOffThread(); };
    m_pipeline = new CapturePipeline(std::move(pipeline));
    CapturePipeline::install(*m_pipeline);

    m_remoteCopies = new QThreadPool;
    m_remoteCopies->setObjectName(QStringLiteral("hw.remote.copy"));
    m_remoteCopies->setMaxThreadCount(4);
    m_remoteCopies->setExpiryTimeout(10'000);
    m_watchShortage = new WatchShortage;
}

LiveServices::~LiveServices() = default;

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
    QObject::connect(made, &HotkeyManager::changed, made, [made] {
        HotkeyNames::shared().set(made->keyText(HotkeyManager::kSearchKeyId), made->keyText(HotkeyManager::kRecordKeyId));
    });
    return *m_hotkeys;
}

RecorderWindowController& LiveServices::recorderWindow()
{
    if (!m_recorderWindow)
        m_recorderWindow = new RecorderWindowController(*m_session, Settings::shared(), qApp);
    return *m_recorderWindow;
}

SearchWindowController& LiveServices::searchWindow()
{
    if (!m_searchWindow) {
        SearchFileActions::Services services;
        services.copies = m_remoteCopies;
        m_searchWindow = new SearchWindowController(Settings::shared(), &FileScanner::scanAllFiles, std::move(services));
    }
    return *m_searchWindow;
}

}  // namespace harkwell
