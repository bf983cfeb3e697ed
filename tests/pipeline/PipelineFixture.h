#pragma once
// A capture pipeline in a temporary home, against the fake Mirelon service on loopback: a vault,
// one watched folder ("memos", no normaliser), a paired computer, the seen ledger and a coordinator
// over that folder. The pipeline's clock moves by itself; the coordinator's and the command's
// clocks move only when the test moves them.

#include "capture/CaptureCoordinator.h"
#include "capture/CaptureStateStore.h"
#include "foundation/InboxWriter.h"
#include "foundation/Settings.h"
#include "pipeline/AfterTranscriptCommand.h"
#include "pipeline/CapturePipeline.h"
#include "pipeline/CaptureStatus.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/clock/FakeClock.h"
#include "platform/files/FileHelper.h"
#include "platform/files/StuckMounts.h"
#include "platform/filesystem/LocalFileSystem.h"
#include "platform/filesystem/MountAwareFileSystem.h"
#include "platform/media/FakeDurationProbe.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/secrets/FakeSecretStore.h"
#include "platform/threads/ThreadPool.h"
#include "service/UploadGate.h"
#include "support/FakeMirelonService.h"
#include "support/ProgramLifetime.h"
#include "support/TempHome.h"
#include "support/TestKeychain.h"

#include <QNetworkAccessManager>
#include <QStringList>

#include <memory>
#include <optional>

namespace harkwell::test {

// The program's: a call let go at its deadline may end after the test that made it.
FileHelper& programFileHelper();
MountAwareFileSystem& programWatchedFiles();
// Also the program's: one whose children take longer than a disk's deadline to start, as each
// process start may on a loaded machine.
FileHelper& programSlowStartingFileHelper();

class PipelineFixture {
public:
    explicit PipelineFixture(bool uploads = true);
    ~PipelineFixture();

    QString vault() const { return home.path() + QStringLiteral("/Vault"); }
    QString memos() const { return home.path() + QStringLiteral("/Memos"); }
    InboxWriter inbox() const { return InboxWriter(vault()); }

    // A file in the watched folder.
    QString dropFile(const QString& name, const QByteArray& bytes) const;
    FolderWatcher::NewCapture capture(const QString& name, const QString& id) const;
    // A note and its audio copy, as an earlier run of the pipeline left them.
    void placeNote(const InboxFrontmatter& note, const QByteArray& audio = "audio") const;
    static InboxFrontmatter noteFor(const QString& id, std::optional<QString> status, std::optional<QString> key = {});

    std::optional<InboxFrontmatter> note(const QString& id) const;
    QString body(const QString& id) const;
    // Events as "sent", "transcriptReady" or "failed:<status>".
    QStringList eventNames() const;
    static QString logText();
    // Whether the watched file is settled in the ledger: seen once its copy and note exist, and no
    // longer held, as it is only while it is carried.
    bool settled(const QString& name, const QString& folderId) const
    {
        return ledger->hasSeen(name, folderId) && !ledger->isHeld(name, folderId);
    }
    bool isPaired(bool paired);
    // A new pipeline and after-transcript command over the same home, as a restart of the process
    // leaves them; the events heard so far are kept.
    void restart();
    // A new coordinator and pipeline whose calls into a watched folder and work on its files wait
    // `deadline` for each answer; before the pipeline starts.
    void useDeadline(std::chrono::milliseconds deadline);
    // A new pipeline that reads the watched files' bytes through `helper`.
    void readThrough(FileHelper& helper);

    TempHome home;
    FakeClock clock;
    FakeClock coordinatorClock;
    FakeClock commandClock;
    FakeSecretStore secrets;
    TestKeychain keychain{secrets};
    // The probe outlives its threads: a probe still queued there runs after the coordinator has
    // gone. The fixture's end lets a hanging one go before the threads are waited for.
    FakeDurationProbe durations;
    ThreadPool probeThreads;
    // The program's: a folder's call let go at its deadline may end after the fixture.
    StuckMounts& stuckMounts = programStuckMounts();
    SpawnProcessRunner& processes = programProcesses();  // asks whether the vault's disk answers
    // The temporary home's real folders, as the application sees them: a mount there is looked at
    // and read by child processes of the real binary.
    FileHelper& fileHelper = programFileHelper();
    FileHelper* reader = &fileHelper;  // reads the watched files' bytes
    MountAwareFileSystem& files = programWatchedFiles();
    FakeMirelonService service;
    QNetworkAccessManager network;
    UploadGate uploads;  // one for every client the pipeline makes, as in the application
    FakeNotifications notifications;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CaptureStateStore> ledger;
    std::unique_ptr<CaptureCoordinator> coordinator;
    std::unique_ptr<CaptureStatus> status;  // what the menu would say; never started
    std::unique_ptr<AfterTranscriptCommand> command;
    std::unique_ptr<CapturePipeline> pipeline;
    QList<CaptureEvent> events;
    // Limits for every client the pipeline makes; the client's own when absent.
    std::optional<MirelonClient::Limits> clientLimits;
    std::chrono::milliseconds deadline = FolderCalls::kDeadline;

    static constexpr char kFolderId[] = "memos";

private:
    void makeCoordinator();
    void makePipeline();
};

// A file's bytes; none when it cannot be read.
QByteArray readAll(const QString& path);
// The notes in the fixture's inbox, by name.
QStringList inboxNotes(const PipelineFixture& f);

// Writes `bytes` at `path` with the modification time given; the path, for chaining.
QString writeAt(const QString& path, const QByteArray& bytes, const QDateTime& modified);

// A watched folder beside the fixture's own, at `path`.
WatchedFolder watchAlso(PipelineFixture& f, const QString& path, const QString& name);

}  // namespace harkwell::test
