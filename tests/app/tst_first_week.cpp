// A Linux user's first days, on a fresh home with no Voice Memos folder: the welcome window's vault,
// pairing and uploads switched on in the settings window, a call recorded on the simulated audio
// system and sent, and its transcript written into the inbox note from the fake service.
//
// Also: the real binary over settings carried over from a Mac (Voice Memos switched on, kept
// running) starts neither the pipeline nor the keeper for them, and leaves the file as it was.

#include "../settings/SettingsFixture.h"

#include "foundation/InboxWriter.h"
#include "foundation/JobStatus.h"
#include "onboarding/VaultDetection.h"
#include "onboarding/VaultRow.h"
#include "onboarding/WelcomeWindowController.h"
#include "platform/clock/FakeClock.h"
#include "platform/disk/FakeDiskSpace.h"
#include "platform/paths/Paths.h"
#include "platform/power/FakePowerManagement.h"
#include "recording/RecordingSession.h"
#include "support/ProgramLifetime.h"
#include "support/SimulatedAudioRig.h"

#include <QCheckBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTabWidget>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <csignal>

using namespace harkwell;
using namespace harkwell::test;

namespace {

QString logText() { return SettingsFixture::logText(); }

void typeInto(QLineEdit* edit, const QString& text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

}  // namespace

class FirstWeekTest : public QObject {
    Q_OBJECT
private slots:
    void aRecordingReachesTheVaultAsATranscript()
    {
        SettingsFixture f;
        f.microphone.setAuthorization(MicrophoneAuthorization::Authorized);
        QVERIFY(!QFileInfo::exists(Paths::voiceMemosFolder()));
        QVERIFY(!QFileInfo::exists(Paths::settingsFile()));

        // Day one: the welcome window's vault.
        const QString notes = f.home.make(QStringLiteral("Notes"));
        VaultDetection detection;
        SpawnProcessRunner runner;
        {
            WelcomeWindowController welcome(*f.settings, detection, f.keyNames, runner, f.opening.opening);
            welcome.setFolderChooser(&f.chooser);
            welcome.setDetector([] {
                VaultCandidate notes;
                notes.path = QStringLiteral("~/Notes");
                notes.id = Paths::expandTilde(notes.path);
                notes.name = QStringLiteral("Notes");
                notes.source = VaultCandidate::Source::Filesystem;
                return QList<VaultCandidate>{notes};
            });
            bool completed = false;
            welcome.onComplete = [&] { completed = true; };
            welcome.show();
            QTRY_VERIFY_WITH_TIMEOUT(!welcome.view()->isLoading(), 10000);
            QCOMPARE(welcome.view()->rows().size(), 1);
            QTest::mouseClick(welcome.view()->rows().first(), Qt::LeftButton);
            QVERIFY(completed);
            QTRY_VERIFY_WITH_TIMEOUT(!detection.isRunning(), 10000);
        }
        QCOMPARE(f.settings->settings().vaultPath, notes);

        // Pairing and uploads, in the settings window, with no watched folder at all.
        SettingsView& view = f.view();
        view.tabs()->setCurrentIndex(4);
        typeInto(field<QLineEdit>(&view, "mirelonBaseURL"), f.service.baseUrl().toString());
        f.service.setPairingPendingPolls(1);
        button(&view, "Connect to Mirelon…")->click();
        QTRY_VERIFY_WITH_TIMEOUT(view.findChild<QLabel*>("tokenPrefix"), 10000);
        QCheckBox* upload = field<QCheckBox>(&view, "captureMirelon");
        QVERIFY(upload->isEnabled());
        upload->click();
        button(&view, "Save")->click();
        QVERIFY(f.settings->settings().captureMirelonEnabled.value_or(false));
        QVERIFY(f.settings->enabledWatchedFolders().isEmpty());

        // A call, recorded and sent.
        SimulatedAudioRig audio;
        audio.addApp(QStringLiteral("us.zoom.xos"), QStringLiteral("Zoom"), 4242, true);
        FakeClock recorderClock;
        FakePowerManagement power;
        FakeDiskSpace disk;
        RecordingSession::Services services;
        services.settings = f.settings.get();
        services.clock = &recorderClock;
        services.hardware = &audio.hal;
        services.power = &power;
        services.disk = &disk;
        services.notifications = &f.notifications;
        services.microphone = &f.microphone;
        services.submitRecording = [&f](QList<QUrl> parts, RecordingSidecar sidecar) {
            return f.pipeline->submitRecording(std::move(parts), std::move(sidecar));
        };
        services.stuckMounts = &test::programStuckMounts();
        services.processes = &test::programProcesses();
        QStringList notSent;
        services.recordingNotSent = [&](const QString& id, const QString& message) { notSent << id << message; };
        RecordingSession session(std::move(services));
        QCoro::waitFor(session.start({RecordingSource::allAudio(), true, std::nullopt}));
        const QString id = session.currentId().value_or(QString());
        QVERIFY(!id.isEmpty());
        for (int step = 0; step < 50; ++step) {  // five seconds
            audio.hal.deliver(4800);
            recorderClock.advance(std::chrono::milliseconds(100));
            QCoreApplication::processEvents();
        }
        QCoro::waitFor(session.stopAndSend());
        QVERIFY2(notSent.isEmpty(), qPrintable(notSent.join(" | ")));

        // Uploaded, not skipped, and written back with its transcript.
        const InboxWriter inbox(notes);
        const auto done = [&] {
            const auto note = InboxWriter::readFrontmatter(*inbox.notePath(id));
            return note && note->mirelonJobStatus == QLatin1String(JobStatus::kDone);
        };
        QTRY_VERIFY2_WITH_TIMEOUT(done(), qPrintable(logText()), 30000);
        QCOMPARE(f.service.requests("POST", "sources").size(), 1);
        QVERIFY(InboxWriter::readBody(*inbox.notePath(id)).value_or(QString()).contains("Transcript text."));
    }

    // Carried over from a Mac: the Voice Memos entry is on and kept running, but this home has no
    // Voice Memos folder and no Voice Memos app. Nothing acts on them, and the file keeps them.
    void voiceMemosCarriedOverActsNowhere()
    {
        TempHome home;
        QJsonObject carried{{"vaultPath", home.make("Vault")}, {"vaultName", "Vault"}, {"additionalPaths", QJsonArray()},
            {"refreshInterval", 60}, {"recentDays", 7}, {"maxFiles", 500}, {"includeExtensions", QJsonArray{"md"}},
            {"excludeDirs", QJsonArray()}, {"captureVoiceMemosEnabled", true}, {"keepVoiceMemosRunning", true}};
        const QByteArray bytes = QJsonDocument(carried).toJson();
        home.writeFile(Paths::settingsFile(), bytes);

        QProcess harkwell;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        harkwell.setProcessEnvironment(environment);
        harkwell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        harkwell.setStandardOutputFile(QProcess::nullDevice());
        harkwell.start(QStringLiteral(HARKWELL_BINARY), {});
        QVERIFY(harkwell.waitForStarted(10000));
        // The keeper is started or stopped before the pipeline's line in the launch sequence.
        QTRY_VERIFY_WITH_TIMEOUT(
            logText().contains("[harkwell] capture pipeline: no watched folders enabled; not starting"), 60000);
        ::kill(pid_t(harkwell.processId()), SIGTERM);
        QVERIFY(harkwell.waitForFinished(30000));
        QCOMPARE(harkwell.exitCode(), 0);

        const QString log = logText();
        QVERIFY2(!log.contains("voice memos keeper: on"), qPrintable(log));
        QVERIFY2(!log.contains("capture: coordinator started"), qPrintable(log));
        QFile file(Paths::settingsFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject after = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(after.value("captureVoiceMemosEnabled"), QJsonValue(true));
        QCOMPARE(after.value("keepVoiceMemosRunning"), QJsonValue(true));
    }
};

QTEST_MAIN(FirstWeekTest)
#include "tst_first_week.moc"
