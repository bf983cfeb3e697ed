/*
 * Runs the launch sequence and the re-application of the capture settings as a fixed series of
 * calls on the shared services. The launch logs a line, starts the background environment check,
 * and settles the Voice Memos keeper, the retry watermark and the login item. It then connects the
 * transcript notifier and sets up the capture pipeline, and the recorder comes last. Both the
 * launch and the re-application start or stop the keeper from the same setting before touching the
 * pipeline.
 */
#include "app/AppDelegate.h"

#include "app/AppServices.h"
#include "foundation/HarkwellLog.h"
#include "platform/identity/Identity.h"

#include <QHostInfo>

namespace harkwell {

AppDelegate::AppDelegate(AppServices& services) : m_services(services) { }

QString AppDelegate::launchLine(const QString& version, const QString& host)
{
    // An empty version or host shows as "?". For example, launchLine("", "box") gives "[harkwell]
    // launch: ? (box)".
    return QStringLiteral("[harkwell] launch: %1 (%2)")
        .arg(version.isEmpty() ? QStringLiteral("?") : version, host.isEmpty() ? QStringLiteral("?") : host);
}

void AppDelegate::applicationDidFinishLaunching()
{
    HarkwellLog::log(launchLine(QLatin1String(identity::kVersion), QHostInfo::localHostName()));
    m_services.runEnvironmentCheckInBackground();
    if (m_services.keepVoiceMemosRunning())
        m_services.startVoiceMemosKeeper();
    else
        m_services.stopVoiceMemosKeeper();
    m_services.readRetryWatermark();
    m_services.enableLoginItemByDefaultOnce();
    m_services.connectTranscriptNotifier();
    maybeStartCapturePipeline();
    // Unfinished recordings are found and sent whatever the audio system; without one to record
    // from there is nothing to show or start.
    m_services.recorderLaunchCheck();
    if (m_services.recordingSupported()) {
        m_services.installRecorderWindow();
        m_services.applyQuickKey();
    }
}

void AppDelegate::maybeStartCapturePipeline()
{
    // The status counter and the launch work come before the folder check, so the last process's
    // leftovers are handled even when no folder is watched.
    m_services.startCaptureStatus();
    m_services.launchCapturePipeline();
    if (m_services.hasEnabledWatchedFolders()) {
        // Asked of the store itself: the paired flag in memory says "no" until its first read ends.
        if (m_services.uploadEnabled()) {
            // The answer arrives later, on the main thread. The pipeline starts without waiting
            // for it, and a "no" only adds a log line.
            m_services.askPaired([](bool paired) {
                if (!paired)
                    HarkwellLog::log(QStringLiteral(
                        "[harkwell] capture pipeline: upload is on but this computer is not paired yet (Settings > Captures > "
                        "Connect to Mirelon\u2026). Captures are copied to the vault meanwhile; each upload reads the "
                        "keyring, so no restart is needed after pairing."));
            });
        }
        m_services.startCapturePipeline();
        return;
    }
    HarkwellLog::log(QStringLiteral("[harkwell] capture pipeline: no watched folders enabled; not starting"));
    m_services.resumeUnfinishedCaptures();
}

void AppDelegate::applyCaptureSettings()
{
    if (m_services.keepVoiceMemosRunning())
        m_services.startVoiceMemosKeeper();
    else
        m_services.stopVoiceMemosKeeper();
    // With no enabled folder the pipeline stops and the coordinator is not reloaded. Otherwise the
    // pipeline is started before the coordinator reloads.
    if (!m_services.hasEnabledWatchedFolders()) {
        m_services.stopCapturePipeline();
        return;
    }
    m_services.startCapturePipeline();
    m_services.reloadCaptureCoordinator();
}

}  // namespace harkwell
