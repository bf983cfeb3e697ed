#pragma once
// A settings window's world in a temporary home: the settings file, a vault, the fake service on
// loopback with a pipeline that uploads to it, fake clock, secrets, desktop, notifications and
// microphone, a folder chooser that answers as told, and the application's hooks recorded in order.

#include "capture/CaptureStateStore.h"
#include "foundation/HotkeyNames.h"
#include "foundation/Settings.h"
#include "pipeline/AfterTranscriptCommand.h"
#include "pipeline/CapturePipeline.h"
#include "pipeline/CaptureStatus.h"
#include "pipeline/TranscriptNotifier.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/clock/FakeClock.h"
#include "platform/dialogs/FakeFolderChooser.h"
#include "platform/files/StuckMounts.h"
#include "platform/filesystem/FakeFileSystem.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/media/FfmpegDurationProbe.h"
#include "platform/microphone/FakeMicrophoneAccess.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/secrets/FakeSecretStore.h"
#include "platform/threads/ThreadPool.h"
#include "platform/workspace/FakeWorkspace.h"
#include "service/UploadGate.h"
#include "settings/AppUpdater.h"
#include "settings/SettingsServices.h"
#include "settings/SettingsView.h"
#include "support/FakeMirelonService.h"
#include "support/TempHome.h"
#include "support/TestKeychain.h"
#include "support/TestOpening.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

namespace harkwell::test {

class SettingsFixture {
public:
    SettingsFixture();
    ~SettingsFixture();

    QString vault() const { return home.path() + QStringLiteral("/Vault"); }
    // Changes the stored record before the window reads it.
    void store(const std::function<void(AppSettings&)>& change);
    void pair(bool paired);
    // An inbox capture that a retry would upload.
    void placePendingCapture(const QString& id) const;
    // A file in the Voice Memos recordings folder.
    QString placeVoiceMemo(const QString& name) const;

    SettingsServices services();
    SettingsView& view();  // built on first use

    static QString logText();
    // The settings file as it is on disk.
    QJsonObject settingsFile() const;

    TempHome home;
    FakeClock clock;
    StuckMounts stuckMounts;
    FakeSecretStore secrets;
    TestKeychain keychain{secrets};
    FakeWorkspace workspace;
    // The pipeline's, over the temporary home's real folders.
    LocalFileSystem localFiles;
    FfmpegDurationProbe durations;
    SpawnProcessRunner processes;
    TestOpening opening{workspace};
    FakeNotifications notifications;
    FakeMicrophoneAccess microphone;
    FakeMirelonService service;
    FakeFolderChooser chooser;
    // The window reaches it only through a door that the fixture closes before it goes.
    FakeFileSystem files;
    // Ends before the files its checks ask: a test releases what it held first.
    ThreadPool folderStates;
    QNetworkAccessManager network;
    UploadGate uploads;
    HotkeyNames keyNames;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CaptureStateStore> ledger;
    std::unique_ptr<CaptureStatus> status;  // as the menu has it; never started
    std::unique_ptr<AfterTranscriptCommand> command;
    std::unique_ptr<CapturePipeline> pipeline;
    std::unique_ptr<TranscriptNotifier> notifier;
    std::unique_ptr<AppUpdater> updater;

    // What the application was asked, in order: "echo", "capture", "quickKey", "relaunch:<reason>",
    // "login:<on|off>".
    QStringList appCalls;
    bool recordingActive = false;
    bool loginEnabled = false;
    std::optional<QString> loginFailure;
    QList<AudioApp> apps;
    QList<AudioInputDevice> inputs;
    int resumes = 0;

private:
    std::unique_ptr<SettingsView> m_view;
};

// Answers the next question put up (a QMessageBox) with the button shown as `answer` once it is on
// screen, after `meanwhile` (when given) has run with it up; keeps what it asked and offered. Made
// before the call that asks, which returns once the answer is given.
class QuestionAnswer {
public:
    explicit QuestionAnswer(const QString& answer, std::function<void(QMessageBox*)> meanwhile = {});
    QString asked;
    QStringList offered;  // the buttons' texts as shown, sorted

private:
    QTimer m_looking;
};

// Widgets found by what the user sees or by the field they edit; a missing one fails the test.
QAbstractButton* button(QWidget* root, const QString& text);
// Visible to the user: shown, and on screen when its window is.
bool isShown(QWidget* widget);

template <typename T> T* field(QWidget* root, const QString& name)
{
    T* found = root->findChild<T*>(name);
    if (!found)
        qWarning("no field %s", qPrintable(name));
    return found;
}

}  // namespace harkwell::test
