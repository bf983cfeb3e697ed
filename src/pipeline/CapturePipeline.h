#pragma once
// Carries each capture from the watched folders into the vault's inbox and through the service:
// audio copy and stub note (InboxCopy), upload and cache key (CaptureUploads), polling with
// back-off (StatusPolling), and the transcript written into the note (TranscriptFetch). Its
// progress lives in the note's job status, so unfinished captures are taken up again after a
// restart or a pairing. One task carries one capture id at a time (the claims).

#include "capture/FolderWatcher.h"
#include "foundation/InboxWriter.h"
#include "foundation/RecordingTypes.h"
#include "pipeline/CacheKeys.h"
#include "pipeline/CaptureAdmission.h"
#include "pipeline/CaptureClaims.h"
#include "pipeline/CaptureEvent.h"
#include "pipeline/CaptureNotes.h"
#include "pipeline/CaptureUploads.h"
#include "pipeline/InboxCopy.h"
#include "pipeline/RecordingSubmitOutcome.h"
#include "pipeline/StatusPolling.h"
#include "pipeline/TranscriptFetch.h"
#include "pipeline/UnfinishedCaptures.h"
#include "pipeline/VaultDisk.h"
#include "service/MirelonClient.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace harkwell {

class AfterTranscriptCommand;
class AudioDurationProbe;
class CaptureCoordinator;
class CaptureStateStore;
class CaptureStatus;
class Clock;
class FileSystem;
class ProcessRunner;
class Settings;
class StuckMounts;

class CapturePipeline final : public QObject {
    Q_OBJECT
public:
    using CaptureEvent = harkwell::CaptureEvent;
    using ClientFactory = std::function<std::shared_ptr<MirelonClient>()>;

    // What the pipeline reaches outside itself; the application hands in the process's own.
    struct Services {
        Settings* settings = nullptr;
        Clock* clock = nullptr;
        FileSystem* files = nullptr;              // looks at the watched files, off the main thread
        SourceReads reads;                        // reads the watched files' bytes, off the main thread
        AudioDurationProbe* durations = nullptr;  // measures the recordings handed over
        ProcessRunner* processes = nullptr;       // asks whether the vault's disk answers, off the main thread
        StuckMounts* stuckMounts = nullptr;       // the vault's probes that stayed stuck, for every later one
        CaptureStateStore* seenLedger = nullptr;
        AfterTranscriptCommand* afterTranscript = nullptr;
        CaptureCoordinator* coordinator = nullptr;  // may be absent where nothing is watched
        CaptureStatus* status = nullptr;            // told whether the vault takes new captures; may be absent
        ClientFactory makeClient;                   // one client for each use
        std::function<bool()> isPaired;             // whether a device token is stored, from memory
        std::function<QFuture<bool>()> readPaired;  // the same read from the store, off the main thread;
                                                    // isPaired when absent
        // How long the work on a watched file (its size, its copy) waits for the next answer of
        // its disk before the file is left to a later poll.
        std::chrono::milliseconds fileDeadline = FolderCalls::kDeadline;
    };

    explicit CapturePipeline(Services services, QObject* parent = nullptr);
    ~CapturePipeline() override;

    // Whether a start or a pairing takes the note's capture up again.
    static bool isResumable(const InboxFrontmatter& note);
    static bool isRecordingOrigin(const std::optional<QString>& origin);
    // What opens the body of a capture's note that was not sent, and why.
    static constexpr char kNotSentPrefix[] = "Not sent to Mirelon: ";

    // What the last process left behind, taken care of once: temporaries of copies and notes a
    // crash or a kill cut short, and after-transcript commands it marked due and never started.
    // The application asks for it at launch whether or not a folder is watched; start() asks too.
    void launch();
    // Hands the coordinator's new captures to handle() and starts it; resumes unfinished captures
    // when uploads are on and the computer is paired.
    void start();
    void stop();
    // Returns at once; the work runs on the main thread when uploads are on and the computer is paired.
    void resumeUnfinished();
    // The resume work itself, for callers that wait for it.
    QCoro::Task<> resumeWork();

    // The road of one new watched-folder capture, from its file to the end of polling.
    QCoro::Task<> handle(FolderWatcher::NewCapture capture);
    // The one re-upload entry (resume, retry, recordings): true when the audio was accepted and a
    // cache key is known; polling then goes on in a task of its own. Absent arguments take the
    // note's upload profile. A note that set out for the service without getting its key is first
    // looked for in the service's list of sources, by the file name its upload carried.
    QCoro::Task<bool> uploadExisting(QString id, std::optional<QString> contentSource = std::nullopt,
        std::optional<QStringList> tags = std::nullopt, std::optional<QMap<QString, QString>> sourceMetadata = std::nullopt);

    // A finished recording's encoded parts into the inbox, each a capture of its own, with uploads
    // started for the parts not yet transcribed.
    QCoro::Task<RecordingSubmitOutcome> submitRecording(QList<QUrl> parts, RecordingSidecar sidecar);

    bool isClaimed(const QString& id) const { return m_claims.isClaimed(id); }
    // The vault's inbox as the settings name it now.
    QString vault() const;
    VaultDisk vaultDisk() const { return m_notes.disk(); }

signals:
    // Sent, transcript ready, failed: what the transcript notifier tells the user. Main thread.
    void captureEvent(const harkwell::CaptureEvent& event);

private:
    InboxFrontmatter stubFor(const FolderWatcher::NewCapture& capture, const QString& id) const;
    std::shared_ptr<MirelonClient> makeClient() const;
    bool uploadsPossible() const;
    // Temporaries of copies and notes a crash or a kill cut short, removed on a worker.
    void removeLeftoverCopies();
    void noteVaultSeen();
    // A new capture's copy or note refused by the vault (why), or its note written (none).
    void vaultWrite(const std::optional<QString>& refusal) const;
    // The captures left unfinished in vaults other than `vault`, found on a worker: logged, and
    // told to the status for the menu and Settings.
    QCoro::Task<> sayLeftBehind(QString vault);

    Services m_services;
    CaptureClaims m_claims;
    CaptureAdmission m_admission;  // which id a new file goes under, and what the ledger is told
    CacheKeys m_keys;
    CaptureNotes m_notes;             // job statuses on the notes, and the events
    TranscriptFetch m_transcripts;    // the transcript into its note
    StatusPolling m_polling;          // a capture's status, until its transcript or giving up
    CaptureUploads m_uploads;         // the audio to the service, and the key it leads to
    InboxCopy m_copies;               // a new file's audio into the inbox
    UnfinishedCaptures m_unfinished;  // what an earlier take of a file that grew since left
    QFuture<void> m_cleanup;
    QFuture<void> m_vaultSeen;
    bool m_launched = false;
    QDateTime m_created;  // the file system's time, not the clock's: it is compared with files' times
};

}  // namespace harkwell
