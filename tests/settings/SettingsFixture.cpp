#include "SettingsFixture.h"
#include "platform/threads/ThreadPool.h"
#include "support/AccessKeyCheck.h"

#include "capture/CaptureAccess.h"
#include "foundation/HarkwellLog.h"
#include "foundation/InboxWriter.h"
#include "pipeline/CaptureRetry.h"
#include "platform/defaults/Defaults.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/media/AudioDurationProbe.h"
#include "platform/paths/Paths.h"
#include "service/Keychain.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>

#include <cerrno>
#include <shared_mutex>

namespace harkwell::test {

namespace {

// The vault check looks on a thread of its own that nobody joins (a disk that does not answer must
// not hold the window), so one may still be about to look when the test that asked has ended and
// its fixture goes. The window reaches the fixture's fake through this door instead: the fixture
// closes it before the fake goes, waiting for a look under way, and a look that comes later finds
// nothing, as a folder that is gone.
class FilesDoor final : public FileSystem {
public:
    // One fixture at a time: a second would take the door from the first.
    void open(FileSystem* files)
    {
        std::unique_lock lock(m_lock);
        Q_ASSERT(!files || !m_files);
        m_files = files;
    }

    std::expected<QList<FolderEntry>, ListingError> listFolder(const QString& path) override
    {
        return through(gone(), [&](FileSystem& files) { return files.listFolder(path); });
    }
    std::expected<QList<FolderEntry>, ListingError> listFolder(
        const QString& path, const std::function<bool()>& answered) override
    {
        return through(gone(), [&](FileSystem& files) { return files.listFolder(path, answered); });
    }
    std::expected<QList<FolderEntry>, ListingError> listNames(const QString& path, const std::function<bool()>& answered) override
    {
        return through(gone(), [&](FileSystem& files) { return files.listNames(path, answered); });
    }
    std::optional<FileStat> stat(const QString& path) override
    {
        return through(std::optional<FileStat>(), [&](FileSystem& files) { return files.stat(path); });
    }
    std::optional<FileStat> linkStat(const QString& path) override
    {
        return through(std::optional<FileStat>(), [&](FileSystem& files) { return files.linkStat(path); });
    }
    bool exists(const QString& path) override
    {
        return through(false, [&](FileSystem& files) { return files.exists(path); });
    }
    std::expected<std::optional<FileStat>, NoAnswer> lookUp(const QString& path, bool followLinks) override
    {
        using Looked = std::expected<std::optional<FileStat>, NoAnswer>;
        return through(Looked(std::nullopt), [&](FileSystem& files) { return files.lookUp(path, followLinks); });
    }
    int readError(const QString& path) override
    {
        return through(ENOENT, [&](FileSystem& files) { return files.readError(path); });
    }
    int writeError(const QString& path) override
    {
        return through(ENOENT, [&](FileSystem& files) { return files.writeError(path); });
    }
    int makePath(const QString& path) override
    {
        return through(ENOENT, [&](FileSystem& files) { return files.makePath(path); });
    }
    bool isHeld(const QString& path) override
    {
        return through(false, [&](FileSystem& files) { return files.isHeld(path); });
    }

private:
    static std::expected<QList<FolderEntry>, ListingError> gone()
    {
        return std::unexpected(ListingError{ENOENT, QStringLiteral("No such file or directory")});
    }
    template <typename Answer, typename Call> Answer through(Answer closed, const Call& call)
    {
        std::shared_lock lock(m_lock);
        return m_files ? Answer(call(*m_files)) : closed;
    }

    std::shared_mutex m_lock;
    FileSystem* m_files = nullptr;  // guarded by m_lock
};

FilesDoor& filesDoor()
{
    // Never destroyed: a look may come after the last test, even after main() has returned.
    static auto* door = new FilesDoor;
    return *door;
}

}  // namespace

SettingsFixture::SettingsFixture()
{
    clock.setAutoAdvance(true);
    folderStates.setObjectName(QStringLiteral("hw.folder.state"));
    folderStates.setMaxThreadCount(8);  // as the application's: a held folder leaves the others threads
    home.make(QStringLiteral("Vault"));
    filesDoor().open(&files);
    // Captures made by the tests are all younger than the retry watermark.
    Defaults::standard().setDate(
        QString::fromLatin1(CaptureRetry::kWatermarkKey), QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC));

    settings = std::make_unique<Settings>(Paths::settingsFile());
    settings->update([](AppSettings& s) { s.vaultPath = QStringLiteral("~/Vault"); });
    ledger = std::make_unique<CaptureStateStore>(Paths::stateFile(), Paths::legacyWatcherStateFile(), clock);
    command = std::make_unique<AfterTranscriptCommand>(clock, [] { return AfterTranscriptCommand::Setup{}; });
    CapturePipeline::Services pipelineServices;
    pipelineServices.settings = settings.get();
    pipelineServices.clock = &clock;
    pipelineServices.files = &localFiles;
    pipelineServices.durations = &durations;
    pipelineServices.processes = &processes;
    pipelineServices.stuckMounts = &stuckMounts;
    pipelineServices.seenLedger = ledger.get();
    pipelineServices.afterTranscript = command.get();
    pipelineServices.makeClient
        = [this] { return std::make_shared<MirelonClient>(service.baseUrl(), network, uploads, clock, *keychain); };
    pipelineServices.isPaired = [this] { return keychain->hasDeviceToken(); };
    pipeline = std::make_unique<CapturePipeline>(std::move(pipelineServices));
    notifier = std::make_unique<TranscriptNotifier>(*settings, clock, notifications, true);
    status = std::make_unique<CaptureStatus>(*settings, clock, localFiles, stuckMounts, processes);
    updater = std::make_unique<AppUpdater>(Defaults::standard());
}

SettingsFixture::~SettingsFixture()
{
    // The pipeline's coroutines outlive this fixture unless each is left asleep on the clock, which
    // unwinds them when it goes: a request deleted unanswered with the network would never resume
    // its poll (a leak), and work finishing off the thread later would resume one against a
    // pipeline that is gone. So end the requests and let the background work land, until neither
    // is left.
    // A request counts until its reply is deleted, which happens once its awaiter has finished; with
    // the clock standing still, a poll that gets its answer goes back to sleep and stays there.
    clock.setAutoAdvance(false);
    for (int quietTurns = 0, turn = 0; quietTurns < 2 && turn < 100; ++turn) {
        ThreadPool::shared().waitForDone();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QList<QNetworkReply*> replies = network.findChildren<QNetworkReply*>();
        for (QNetworkReply* reply : replies)
            reply->abort();
        const bool busy = !replies.isEmpty() || ThreadPool::shared().activeThreadCount() > 0;
        quietTurns = busy ? 0 : quietTurns + 1;
    }
    m_view.reset();
    // Unwinding a poll releases its claim on the pipeline, so the pipeline must still be there.
    clock.unwindSleepers();
    pipeline.reset();
    filesDoor().open(nullptr);
}

void SettingsFixture::store(const std::function<void(AppSettings&)>& change) { settings->update(change); }

void SettingsFixture::pair(bool paired)
{
    keychain->write(QString::fromLatin1(Keychain::kDeviceTokenAccount),
        paired ? std::optional(QStringLiteral("hwdt_0123456789abcdef")) : std::nullopt, Keychain::deviceTokenService());
}

void SettingsFixture::placePendingCapture(const QString& id) const
{
    InboxFrontmatter note;
    note.id = id;
    note.created = clock.now();
    note.audioPath = InboxWriter::audioRelativePath(id);
    note.mirelonJobStatus = QStringLiteral("upload_failed");
    const InboxWriter inbox(vault());
    QVERIFY(inbox.ensureDirectories().has_value());
    QVERIFY(inbox.writeMarkdown(note, QString()).has_value());
    QFile audio(*inbox.audioCopyPath(id));
    QVERIFY(audio.open(QIODevice::WriteOnly));
    audio.write("audio");
}

QString SettingsFixture::placeVoiceMemo(const QString& name) const
{
    QDir().mkpath(Paths::voiceMemosFolder());
    const QString path = Paths::voiceMemosFolder() + u'/' + name;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("audio");
    return path;
}

SettingsServices SettingsFixture::services()
{
    SettingsServices s;
    s.settings = settings.get();
    s.clock = &clock;
    s.session = &network;
    s.uploads = &uploads;
    s.keychain = keychain.get();
    s.pipeline = pipeline.get();
    s.captureStatus = status.get();
    s.seenLedger = ledger.get();
    s.notifier = notifier.get();
    s.updater = updater.get();
    s.folderChooser = &chooser;
    s.microphone = &microphone;
    s.files = &filesDoor();
    s.folderStates = &folderStates;
    s.opening = &opening.opening;
    s.keyNames = &keyNames;
    s.pairingResume = [this] { ++resumes; };
    s.app.recordingIsActive = [this] { return recordingActive; };
    s.app.applyEchoCancellation = [this] { appCalls << QStringLiteral("echo"); };
    s.app.applyCaptureSettings = [this] { appCalls << QStringLiteral("capture"); };
    s.app.applyQuickKey = [this] { appCalls << QStringLiteral("quickKey"); };
    s.app.promptAndRelaunch = [this](const QString& reason) { appCalls << QStringLiteral("relaunch:") + reason; };
    s.app.launchAtLogin = [this] { return loginEnabled; };
    s.app.setLaunchAtLogin = [this](bool on) -> std::optional<QString> {
        appCalls << (on ? QStringLiteral("login:on") : QStringLiteral("login:off"));
        if (loginFailure)
            return loginFailure;
        loginEnabled = on;
        return std::nullopt;
    };
    s.app.audioApps = [this] { return apps; };
    s.app.inputDevices = [this] { return inputs; };
    s.app.productPage = [] { return QUrl(QStringLiteral("https://harkwell.example/en/mac/")); };
    s.app.setupGuide = [] { return QUrl(QStringLiteral("https://mirelon.example/en/onboarding/")); };
    return s;
}

SettingsView& SettingsFixture::view()
{
    if (!m_view) {
        m_view = std::make_unique<SettingsView>(services());
        m_view->show();
    }
    return *m_view;
}

QJsonObject SettingsFixture::settingsFile() const
{
    QFile file(Paths::settingsFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

QString SettingsFixture::logText()
{
    HarkwellLog::waitUntilWritten();
    QFile file(Paths::logFile());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QuestionAnswer::QuestionAnswer(const QString& answer, std::function<void(QMessageBox*)> meanwhile)
{
    QObject::connect(&m_looking, &QTimer::timeout, [this, answer, meanwhile] {
        auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!question)
            return;
        m_looking.stop();
        asked = question->text();
        for (QAbstractButton* b : question->buttons())
            offered << shownText(b->text());
        offered.sort();
        if (meanwhile)
            meanwhile(question);
        if (QAbstractButton* chosen = button(question, answer))
            chosen->click();
    });
    m_looking.start(10);
}

QAbstractButton* button(QWidget* root, const QString& text)
{
    const QList<QAbstractButton*> buttons = root->findChildren<QAbstractButton*>();
    for (QAbstractButton* candidate : buttons) {
        if (test::shownText(candidate->text()) == text)
            return candidate;
    }
    qWarning("no button \"%s\"", qPrintable(text));
    return nullptr;
}

bool isShown(QWidget* widget) { return widget && !widget->isHidden(); }

}  // namespace harkwell::test
