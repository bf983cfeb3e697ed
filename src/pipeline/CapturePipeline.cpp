#include "pipeline/CapturePipeline.h"

#include "capture/CaptureCoordinator.h"
#include "capture/CaptureStateStore.h"
#include "foundation/HarkwellLog.h"
#include "foundation/JobStatus.h"
#include "foundation/Settings.h"
#include "foundation/VaultMounts.h"
#include "pipeline/AfterTranscriptCommand.h"
#include "pipeline/CaptureRetry.h"
#include "pipeline/CaptureStatus.h"
#include "pipeline/EarlierVaults.h"
#include "pipeline/RecordingSubmission.h"
#include "platform/clock/Clock.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/paths/Paths.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/ThreadPool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <qcoro/qcorofuture.h>

namespace harkwell {

namespace {

void log(const QString& line) { HarkwellLog::log(QStringLiteral("[harkwell] capture pipeline: ") + line); }

// Blocking file work runs on a worker; awaiting the future resumes the task on its own thread.
// A plain function rather than a coroutine, so the work's captures never live in a coroutine frame
// whose parameters the compiler may destroy out of order.
// Process-wide: on the shared pool (hw.pool), named in main().
template <typename Work> auto offThread(Work work) { return ThreadPool::shared().run(std::move(work)); }

// Why a capture is not sent: empty while the service takes its size.
QString tooLargeWhy(const MirelonClient& client, const QString& sourcePath, qint64 audioSize)
{
    const qint64 maxBytes = client.limits().maxUploadBytes;
    return audioSize > maxBytes ? MirelonClient::tooLargeToSend(QFileInfo(sourcePath).fileName(), audioSize, maxBytes)
                                : QString();
}

std::expected<void, InboxError> writeStub(const VaultDisk::Inbox& inbox, const InboxFrontmatter& stub, const QString& body)
{
    if (auto made = inbox->ensureDirectories(); !made)
        return made;
    return inbox->writeMarkdown(stub, body);
}

}  // namespace

CapturePipeline::CapturePipeline(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_admission({&m_notes, &m_claims, m_services.seenLedger, m_services.clock,
                                                            m_services.files, m_services.reads, m_services.fileDeadline}),
      m_keys({&m_notes, m_services.clock}), m_notes({[this] { return vault(); }, m_services.stuckMounts, m_services.processes,
                                                [this](const CaptureEvent& event) { emit captureEvent(event); }}),
      m_transcripts({&m_notes, m_services.clock, m_services.afterTranscript}),
      m_polling({m_services.clock, &m_keys, &m_notes, &m_transcripts}),
      m_uploads({&m_claims, &m_keys, &m_notes, &m_polling, [this] { return makeClient(); }}),
      m_copies({&m_admission, &m_notes, m_services.coordinator, m_services.files, m_services.reads, m_services.fileDeadline,
          [this](const QString& reason) { vaultWrite(reason); }}),
      m_unfinished({&m_claims, &m_notes, &m_uploads, m_services.clock, m_services.reads, m_services.fileDeadline}),
      m_created(QDateTime::currentDateTimeUtc())
{
}

CapturePipeline::~CapturePipeline()
{
    for (QFuture<void>* work : {&m_cleanup, &m_vaultSeen}) {
        // Process-wide: on the shared pool (hw.pool), named in main(); run here while it still waits for a thread.
        (void)ThreadPool::shared().runIfQueued(*work);
        work->waitForFinished();
    }
    if (m_services.coordinator)
        m_services.coordinator->setOnNewCapture(nullptr);
}

bool CapturePipeline::isResumable(const InboxFrontmatter& note) { return JobStatus::isResumable(note.mirelonJobStatus); }

bool CapturePipeline::isRecordingOrigin(const std::optional<QString>& origin)
{
    return origin == QLatin1String("harkwell_recorder") || origin == QLatin1String("corvale_recorder");
}

void CapturePipeline::vaultWrite(const std::optional<QString>& refusal) const
{
    if (m_services.status)
        m_services.status->recordVaultWrite(refusal);
}

QString CapturePipeline::vault() const { return Paths::expandTilde(m_services.settings->settings().vaultPath); }

std::shared_ptr<MirelonClient> CapturePipeline::makeClient() const { return m_services.makeClient(); }

bool CapturePipeline::uploadsPossible() const
{
    return m_services.settings->settings().captureMirelonEnabled.value_or(false) && m_services.isPaired();
}

// ---- start, stop, resume ----

void CapturePipeline::launch()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Once: a later start (a settings save) would find this process's own marks and temporaries,
    // and could run a command a second time or drop the mark of a transcript being written.
    if (m_launched)
        return;
    m_launched = true;
    removeLeftoverCopies();
    if (m_services.afterTranscript) {
        // A command marked due whose run the last process did not reach; the vault is asked first.
        m_services.afterTranscript->runDue([vault = vault(), disk = vaultDisk()](const QString& id) -> std::optional<bool> {
            return disk.reach(vault, [&](const VaultDisk::Inbox& inbox) {
                const std::optional<InboxFrontmatter> note = inbox->frontmatterOf(id);
                return note && note->mirelonJobStatus == QLatin1String(JobStatus::kDone);
            });
        });
    }
}

void CapturePipeline::start()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    launch();
    noteVaultSeen();
    if (m_services.coordinator) {
        // The coordinator calls from its own queue; each capture becomes a task on this thread.
        QPointer<CapturePipeline> self(this);
        m_services.coordinator->setOnNewCapture([self](const FolderWatcher::NewCapture& capture) {
            QMetaObject::invokeMethod(
                self,
                [self, capture] {
                    if (self)
                        self->handle(capture);
                },
                Qt::QueuedConnection);
        });
        m_services.coordinator->start();
    }
    log(QStringLiteral("started"));
    resumeUnfinished();
}

void CapturePipeline::noteVaultSeen()
{
    // The disk a vault lies on is known from the first time it is seen, not only after its first
    // capture: a disk unplugged before then would leave a bare mount point to take the notes. One
    // look at a time; one still held by a disk that does not answer is not queued behind.
    if (m_vaultSeen.isRunning())
        return;
    m_vaultSeen = offThread([vault = vault(), disk = vaultDisk()] {
        (void)disk.reach(vault, [&](const VaultDisk::Inbox&) { VaultMounts::seen(vault); });
    });
}

void CapturePipeline::removeLeftoverCopies()
{
    // A temporary of a copy or a note that nobody is writing is what a crash or a kill left: one this
    // process is writing has its id claimed, or (a recording's part, a backfilled note) was touched
    // after the pipeline came to be.
    const CaptureClaims* claims = &m_claims;
    // A file's time comes from the kernel's coarse clock, which runs up to a tick behind the one
    // m_created was read from: a temporary written just after the pipeline came to be can carry a
    // time just before it. A second of margin keeps those; a real leftover that young goes next start.
    const QDateTime before = m_created.addSecs(-1);
    m_cleanup = offThread([vault = vault(), claims, before, disk = vaultDisk()] {
        // A vault whose disk does not answer is left for the next start: the pipeline's end waits for this.
        (void)disk.reach(vault, [&](const VaultDisk::Inbox& inbox) {
            auto clear = [&](const QString& folderPath, std::optional<QString> (*temporaryId)(const QString&)) {
                const QDir folder(folderPath);
                for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
                    const std::optional<QString> id = temporaryId(entry.fileName());
                    if (!id || claims->isClaimed(*id) || entry.lastModified() >= before)
                        continue;
                    if (QFile::remove(entry.absoluteFilePath()))
                        log(QStringLiteral("removed %1, left over from a write that did not finish").arg(entry.fileName()));
                }
            };
            clear(inbox->audioFolder(), &InboxWriter::temporaryCopyId);
            clear(inbox->inboxFolder(), &InboxWriter::temporaryNoteId);
        });
    });
}

void CapturePipeline::stop()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (m_services.coordinator) {
        m_services.coordinator->stop();
        m_services.coordinator->setOnNewCapture(nullptr);
    }
    log(QStringLiteral("stopped"));
}

void CapturePipeline::resumeUnfinished()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Whether the computer is paired is read with the work, off this thread: at start the flag in
    // memory may not know yet.
    if (!m_services.settings->settings().captureMirelonEnabled.value_or(false))
        return;
    QMetaObject::invokeMethod(
        this, [this] { resumeWork(); }, Qt::QueuedConnection);
}

QCoro::Task<> CapturePipeline::resumeWork()
{
    QPointer<CapturePipeline> self(this);
    QFuture<bool> reading = m_services.readPaired ? m_services.readPaired() : offThread(m_services.isPaired);
    const bool paired = co_await reading;
    if (!self || !paired || !uploadsPossible())
        co_return;
    const QString vault = this->vault();
    Clock* clock = m_services.clock;
    auto listing = offThread([vault, clock, disk = vaultDisk()] {
        // A vault whose disk does not answer is resumed at a later start, or by the settings' retry.
        return disk
            .reach(vault,
                [&](const VaultDisk::Inbox& inbox) { return CaptureRetry::ids(inbox, &CapturePipeline::isResumable, *clock); })
            .value_or(QStringList());
    });
    const QStringList ids = co_await listing;
    co_await sayLeftBehind(vault);
    if (!self)
        co_return;
    if (ids.isEmpty())
        co_return;
    log(QStringLiteral("resuming %1 unfinished capture(s)").arg(ids.size()));

    const std::shared_ptr<MirelonClient> client = makeClient();
    auto needsUpload = [](const InboxFrontmatter& note) {
        return note.externalId.value_or(QString()).isEmpty() || note.mirelonJobStatus == QLatin1String(JobStatus::kUploadFailed);
    };
    for (const QString& id : ids) {
        // The note is read under the claim: the listing is a while old, and another task (or
        // another resume pass) may have carried the capture to its end since.
        CaptureClaims::Claim claim = m_claims.claim(id);
        const std::optional<InboxFrontmatter> note = co_await m_notes.read(id);
        if (!note || !isResumable(*note))
            continue;
        if (needsUpload(*note)) {
            claim.release();
            log(QStringLiteral("%1 resumed (uploading again)").arg(id));
            co_await uploadExisting(id);
            continue;
        }
        if (!claim)
            continue;
        log(QStringLiteral("%1 resumed (polling %2)").arg(id, *note->externalId));
        m_polling.start(client, id, *note->externalId, std::move(claim));
    }
}

QCoro::Task<> CapturePipeline::sayLeftBehind(QString vault)
{
    QPointer<CapturePipeline> self(this);
    auto finding
        = offThread([vault, clock = m_services.clock, disk = vaultDisk()] { return EarlierVaults::find(vault, disk, *clock); });
    const QList<EarlierVaults::LeftBehind> left = co_await finding;
    if (!self)
        co_return;
    for (const EarlierVaults::LeftBehind& earlier : left)
        log(EarlierVaults::line(earlier));
    if (m_services.status)
        m_services.status->recordLeftBehind(left);
}

// ---- one new capture ----

QCoro::Task<> CapturePipeline::handle(FolderWatcher::NewCapture capture)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const QString sourcePath = capture.sourceUrl.toLocalFile();
    // More than the service takes is still the user's audio: it is copied and noted all the same,
    // and its note says why it was not sent.
    auto sizing = m_copies.sizeWhileAnswering(capture);
    const std::optional<qint64> sized = co_await sizing;
    if (!sized)
        co_return;
    const qint64 audioSize = *sized;

    // A file taken before that changed since: what it holds decides. Taken before it was finished
    // and now whole, one note of the recording stays, once the whole one is in the vault.
    bool continuation = false;
    if (capture.replaces) {
        auto judging = m_unfinished.judge(*capture.replaces, capture);
        switch (co_await judging) {
        case UnfinishedCaptures::Change::VaultUnanswered:
            co_await m_admission.release(capture, QString::fromLatin1(VaultDisk::kNotAnswering));
            co_return;
        case UnfinishedCaptures::Change::FileUnanswered:
            if (m_services.coordinator)
                m_services.coordinator->captureCutOff(capture.folderId);
            co_await m_admission.release(capture, QString::fromLatin1(CaptureAdmission::kFolderNotAnswering));
            co_return;
        case UnfinishedCaptures::Change::Same:
            log(QStringLiteral("%1 holds the same audio as %2; nothing to take")
                    .arg(QFileInfo(sourcePath).fileName(), *capture.replaces));
            co_await m_admission.keepAsTaken(capture);
            co_return;
        case UnfinishedCaptures::Change::Other:
            log(QStringLiteral("%1 no longer holds the audio of %2: another recording under the name, taken as one of its "
                               "own; %2 stays as it is")
                    .arg(QFileInfo(sourcePath).fileName(), *capture.replaces));
            break;
        case UnfinishedCaptures::Change::Unknown:
            log(QStringLiteral("%1 changed, and nothing of %2's audio is left to tell whether it goes on from it: taken as "
                               "a recording of its own")
                    .arg(QFileInfo(sourcePath).fileName(), *capture.replaces));
            break;
        case UnfinishedCaptures::Change::Continues:
            continuation = true;
            break;
        }
    }

    QCoro::Task<CaptureClaims::Claim> admitting = m_admission.admit(capture);
    CaptureClaims::Claim claim = co_await admitting;
    if (!claim)
        co_return;
    const QString id = claim.id();

    const QString vault = this->vault();
    auto copying = m_copies.copy(capture, id, vault);
    const std::optional<QString> copied = co_await copying;
    if (!copied)
        co_return;

    const AppSettings settings = m_services.settings->settings();
    const bool uploadOn = settings.captureMirelonEnabled.value_or(false);
    InboxFrontmatter stub = stubFor(capture, id);
    const std::shared_ptr<MirelonClient> client = uploadOn ? makeClient() : nullptr;
    const QString notSent = client ? tooLargeWhy(*client, sourcePath, audioSize) : QString();
    stub.mirelonJobStatus = QString::fromLatin1(uploadOn && notSent.isEmpty() ? JobStatus::kQueued : JobStatus::kSkipped);
    const QString stubBody = notSent.isEmpty() ? QString() : QString::fromLatin1(kNotSentPrefix) + notSent;

    auto writing
        = vaultDisk().run(vault, [stub, stubBody](const VaultDisk::Inbox& inbox) { return writeStub(inbox, stub, stubBody); });
    const std::optional<std::expected<void, InboxError>> reached = co_await writing;
    if (!reached) {
        co_await m_admission.release(capture, QString::fromLatin1(VaultDisk::kNotAnswering));
        co_return;
    }
    const std::expected<void, InboxError> written = *reached;
    if (!written) {
        log(QStringLiteral("writeStub failed for %1: %2").arg(id, written.error().text));
        vaultWrite(written.error().reason());
        co_await m_admission.release(capture, QStringLiteral("its note could not be written"));
        co_return;
    }
    vaultWrite(std::nullopt);
    // The earlier take gives way once the whole one is in, and the file is settled only after: a
    // quit in between leaves it to be taken again, when the whole one's copy and note are found
    // under their id and the earlier take gives way then, rather than an earlier take left beside
    // the whole one for good.
    if (continuation && id != *capture.replaces) {
        auto makingWay = m_unfinished.makeWay(*capture.replaces, QFileInfo(sourcePath).fileName());
        if (co_await makingWay == UnfinishedCaptures::Earlier::Kept) {
            auto pointing = m_unfinished.pointToWhole(*capture.replaces, id);
            co_await pointing;
        }
    }
    // Copy and note exist: from here on the resume work carries the capture, whatever happens.
    co_await m_admission.settle(capture, id);

    if (!uploadOn) {
        log(QStringLiteral("Mirelon upload disabled; %1 remains pending in vault").arg(id));
        co_return;
    }
    if (!notSent.isEmpty()) {
        log(QStringLiteral("%1 not sent: %2").arg(id, notSent));
        co_return;
    }

    auto uploading = m_uploads.uploadNew(client, id);
    const std::optional<QString> key = co_await uploading;
    if (!key)
        co_return;
    co_await m_polling.untilDone(client, id, *key);
    claim.release();
}

// The note a new capture starts as, its kind and source named after the folder it came from.
InboxFrontmatter CapturePipeline::stubFor(const FolderWatcher::NewCapture& capture, const QString& id) const
{
    std::optional<WatchedFolder> folder;
    for (const WatchedFolder& candidate : m_services.settings->watchedFolders()) {
        if (candidate.id == capture.folderId) {
            folder = candidate;
            break;
        }
    }
    const bool voiceMemos = folder && folder->normaliser == WatchedFolder::Normaliser::VoiceMemos;

    return InboxWriter::stubNote(id, capture.timestamp,
        voiceMemos ? QStringLiteral("voice_memo") : QStringLiteral("audio_capture"),
        voiceMemos ? QStringLiteral("voice_memo")
        : folder   ? QStringLiteral("watched_folder:") + folder->id
                   : QStringLiteral("watched_folder"));
}

// ---- uploading what is in the inbox ----

QCoro::Task<bool> CapturePipeline::uploadExisting(QString id, std::optional<QString> contentSource,
    std::optional<QStringList> tags, std::optional<QMap<QString, QString>> sourceMetadata)
{
    return m_uploads.uploadExisting(std::move(id), std::move(contentSource), std::move(tags), std::move(sourceMetadata));
}

QCoro::Task<RecordingSubmitOutcome> CapturePipeline::submitRecording(QList<QUrl> parts, RecordingSidecar sidecar)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const RecordingSubmission submission({m_services.settings, m_services.isPaired, m_services.durations,
        [this](const QString& id, const QString& contentSource, const QStringList& tags, const QMap<QString, QString>& metadata) {
            // Runs on by itself and polls to the end; nothing here waits for it.
            uploadExisting(id, contentSource, tags, metadata);
        },
        m_services.stuckMounts, m_services.processes});
    // Named before awaiting: g++ 12 may destroy a temporary of a co_await expression twice.
    QCoro::Task<RecordingSubmitOutcome> submitting = submission.submit(std::move(parts), std::move(sidecar));
    co_return co_await submitting;
}

}  // namespace harkwell
