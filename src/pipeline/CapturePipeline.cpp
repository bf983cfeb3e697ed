#include "pipeline/CapturePipeline.h"

#include "capture/CaptureCoordinator.h"
#include "capture/CaptureStateStore.h"
#include "foundation/DurationSeconds.h"
#include "foundation/HarkwellLog.h"
#include "foundation/JobStatus.h"
#include "foundation/Settings.h"
#include "pipeline/AfterTranscriptCommand.h"
#include "pipeline/CaptureRetry.h"
#include "pipeline/RecordingSubmission.h"
#include "pipeline/UploadProfile.h"
#include "platform/clock/Clock.h"
#include "platform/files/FrozenMounts.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/paths/Paths.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/ProgressDeadline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace harkwell {

namespace {

void log(const QString& line) { HarkwellLog::log(QStringLiteral("[harkwell] capture pipeline: ") + line); }

// Blocking file work runs on a worker; awaiting the future resumes the task on its own thread.
// A plain function rather than a coroutine, so the work's captures never live in a coroutine frame
// whose parameters the compiler may destroy out of order.
// Process-wide: on Qt's shared pool (hw.pool), named in main().
template <typename Work> auto offThread(Work work) { return QtConcurrent::run(std::move(work)); }

constexpr char kVaultNotAnswering[] = "the vault's disk does not answer";

bool isDoneSourceStatus(const std::optional<QString>& status)
{
    return status == QLatin1String("success") || status == QLatin1String("completed") || status == QLatin1String("done");
}

// A transcript's note, written on a pool thread.
struct TranscriptWritten {
    std::expected<void, InboxError> result;
    bool afterTranscriptTaken = false;
    bool notAnswering = false;  // the vault's disk did not answer: nothing was touched
};

TranscriptWritten writeTranscriptNote(const InboxWriter& writer, const QString& id, const QString& cacheKey,
    const SourceDetail& detail, const QDateTime& now, bool runsCommands, StuckMounts& stuck, ProcessRunner& runner)
{
    // Written at a later poll: a write held by a disk that does not answer would hold this
    // pool thread, and the process at its end, until the disk answered.
    if (FrozenMounts::isFrozen(writer.vaultRoot(), stuck, runner))
        return TranscriptWritten{
            std::unexpected(InboxError{InboxError::Kind::File, QString::fromLatin1(kVaultNotAnswering)}), false, true};
    InboxFrontmatter note;
    if (auto read = writer.frontmatterOf(id)) {
        note = *read;
    } else {
        // The note went away while polling: write it again from a fresh record.
        note.id = id;
        note.created = now;
        note.audioPath = InboxWriter::audioRelativePath(id);
    }
    note.mirelonJobStatus = QString::fromLatin1(JobStatus::kDone);
    note.externalId = cacheKey;
    if (detail.result.llm_title && !note.title)
        note.title = detail.result.llm_title;
    if (const std::optional<int> seconds = DurationSeconds::truncated(detail.result.duration))
        note.audioDurationSec = seconds;
    const bool taken = note.afterTranscriptAt.has_value();
    if (!taken) {
        // Due on the disk before the note says it was taken: a process ended in between
        // runs it at its next start.
        if (runsCommands)
            (void)AfterTranscriptCommand::markDue(id);
        note.afterTranscriptAt = now;
    }
    return TranscriptWritten{writer.writeMarkdown(note, detail.result.text.value_or(QString())), taken};
}

// Why a capture is not sent: empty while the service takes its size.
QString tooLargeWhy(const MirelonClient& client, const QString& sourcePath, qint64 audioSize)
{
    const qint64 maxBytes = client.limits().maxUploadBytes;
    return audioSize > maxBytes ? MirelonClient::tooLargeToSend(QFileInfo(sourcePath).fileName(), audioSize, maxBytes)
                                : QString();
}

std::expected<void, InboxError> writeStub(const InboxWriter& writer, const InboxFrontmatter& stub, const QString& body)
{
    if (auto made = writer.ensureDirectories(); !made)
        return made;
    return writer.writeMarkdown(stub, body);
}

// The copy of a capture a retry uploads; none (logged) while the vault's disk does not answer or
// when the copy is gone.
QCoro::Task<std::optional<QString>> audioToRetry(InboxWriter writer, QString id, StuckMounts* stuck, ProcessRunner* runner)
{
    auto asking
        = offThread([vault = writer.vaultRoot(), stuck, runner] { return FrozenMounts::isFrozen(vault, *stuck, *runner); });
    if (co_await asking) {
        HarkwellLog::log(
            QStringLiteral("[harkwell] capture retry: %1 not sent: %2").arg(id, QString::fromLatin1(kVaultNotAnswering)));
        co_return std::nullopt;
    }
    const QString audioPath = writer.audioCopyPath(id).value_or(QString());
    auto looking = offThread([audioPath] { return !audioPath.isEmpty() && QFileInfo(audioPath).isFile(); });
    const bool hasAudio = co_await looking;
    if (!hasAudio) {
        HarkwellLog::log(QStringLiteral("[harkwell] capture retry: no local audio for %1; skipping").arg(id));
        co_return std::nullopt;
    }
    co_return audioPath;
}

// The note's upload profile, with what the caller gave in its place.
UploadProfile retryProfile(const QString& id, const std::optional<InboxFrontmatter>& note,
    const std::optional<QString>& contentSource, const std::optional<QStringList>& tags,
    const std::optional<QMap<QString, QString>>& sourceMetadata)
{
    UploadProfile profile = UploadProfile::forCapture(id, note);
    if (contentSource)
        profile.contentSource = *contentSource;
    if (tags)
        profile.tags = *tags;
    if (sourceMetadata)
        profile.sourceMetadata = *sourceMetadata;
    return profile;
}

// Whether a failed write of the note can never succeed, however often it is tried.
bool neverWritable(const InboxWriter& writer, const QString& id, const InboxError& error)
{
    if (error.kind == InboxError::Kind::InvalidId)
        return true;
    const auto path = writer.notePath(id);
    return path && QFileInfo(*path).isDir();
}

}  // namespace

CapturePipeline::CapturePipeline(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_admission({[this] { return inbox(); }, &m_claims, m_services.seenLedger,
                                                            m_services.clock, m_services.files, m_services.fileDeadline}),
      m_keys({[this] { return inbox(); }, m_services.clock}), m_created(QDateTime::currentDateTimeUtc())
{
}

CapturePipeline::~CapturePipeline()
{
    m_cleanup.waitForFinished();
    if (m_services.coordinator)
        m_services.coordinator->setOnNewCapture(nullptr);
}

bool CapturePipeline::isResumable(const InboxFrontmatter& note) { return JobStatus::isResumable(note.mirelonJobStatus); }

bool CapturePipeline::isRecordingOrigin(const std::optional<QString>& origin)
{
    return origin == QLatin1String("harkwell_recorder") || origin == QLatin1String("corvale_recorder");
}

std::chrono::seconds CapturePipeline::pollInterval(std::chrono::milliseconds elapsed)
{
    using namespace std::chrono_literals;
    if (elapsed < 60s)
        return 5s;
    if (elapsed < 600s)
        return 30s;
    if (elapsed < 3600s)
        return 120s;
    return 300s;
}

InboxWriter CapturePipeline::inbox() const { return InboxWriter(Paths::expandTilde(m_services.settings->settings().vaultPath)); }

void CapturePipeline::report(const CaptureEvent& event) { emit captureEvent(event); }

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
        const InboxWriter writer = inbox();
        m_services.afterTranscript->runDue(
            [writer, stuck = m_services.stuckMounts, runner = m_services.processes](const QString& id) -> std::optional<bool> {
                if (FrozenMounts::isFrozen(writer.vaultRoot(), *stuck, *runner))
                    return std::nullopt;
                const std::optional<InboxFrontmatter> note = writer.frontmatterOf(id);
                return note && note->mirelonJobStatus == QLatin1String(JobStatus::kDone);
            });
    }
}

void CapturePipeline::start()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    launch();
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

void CapturePipeline::removeLeftoverCopies()
{
    // A temporary of a copy or a note that nobody is writing is what a crash or a kill left: one this
    // process is writing has its id claimed, or (a recording's part, a backfilled note) was touched
    // after the pipeline came to be.
    const InboxWriter writer = inbox();
    const CaptureClaims* claims = &m_claims;
    // A file's time comes from the kernel's coarse clock, which runs up to a tick behind the one
    // m_created was read from: a temporary written just after the pipeline came to be can carry a
    // time just before it. A second of margin keeps those; a real leftover that young goes next start.
    const QDateTime before = m_created.addSecs(-1);
    m_cleanup = offThread([writer, claims, before, stuck = m_services.stuckMounts, runner = m_services.processes] {
        // A vault whose disk does not answer is left for the next start: the pipeline's end waits for this.
        if (FrozenMounts::isFrozen(writer.vaultRoot(), *stuck, *runner))
            return;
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
        clear(writer.audioFolder(), &InboxWriter::temporaryCopyId);
        clear(writer.inboxFolder(), &InboxWriter::temporaryNoteId);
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
    const QString vault = inbox().vaultRoot();
    Clock* clock = m_services.clock;
    auto listing = offThread([vault, clock, stuck = m_services.stuckMounts, runner = m_services.processes] {
        // A vault whose disk does not answer is resumed at a later start, or by the settings' retry.
        return FrozenMounts::isFrozen(vault, *stuck, *runner) ? QStringList()
                                                              : CaptureRetry::ids(vault, &CapturePipeline::isResumable, *clock);
    });
    const QStringList ids = co_await listing;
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
        const std::optional<InboxFrontmatter> note = co_await readNote(id);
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
        startPolling(client, id, *note->externalId, std::move(claim));
    }
}

// ---- one new capture ----

QCoro::Task<> CapturePipeline::handle(FolderWatcher::NewCapture capture)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const QString sourcePath = capture.sourceUrl.toLocalFile();
    // More than the service takes is still the user's audio: it is copied and noted all the same,
    // and its note says why it was not sent.
    auto sizing = sizeWhileAnswering(capture);
    const std::optional<qint64> sized = co_await sizing;
    if (!sized)
        co_return;
    const qint64 audioSize = *sized;

    QCoro::Task<CaptureClaims::Claim> admitting = m_admission.admit(capture);
    CaptureClaims::Claim claim = co_await admitting;
    if (!claim)
        co_return;
    const QString id = claim.id();

    const InboxWriter writer = inbox();
    auto copying = copyIntoInbox(capture, id, writer);
    const std::optional<QString> copied = co_await copying;
    if (!copied)
        co_return;

    const AppSettings settings = m_services.settings->settings();
    const bool uploadOn = settings.captureMirelonEnabled.value_or(false);
    InboxFrontmatter stub = stubFor(capture, id);
    const std::shared_ptr<MirelonClient> client = uploadOn ? makeClient() : nullptr;
    const QString notSent = client ? tooLargeWhy(*client, sourcePath, audioSize) : QString();
    stub.mirelonJobStatus = QString::fromLatin1(uploadOn && notSent.isEmpty() ? JobStatus::kQueued : JobStatus::kSkipped);
    const QString stubBody = notSent.isEmpty() ? QString() : QStringLiteral("Not sent to Mirelon: ") + notSent;

    auto writing = offThread([writer, stub, stubBody] { return writeStub(writer, stub, stubBody); });
    const std::expected<void, InboxError> written = co_await writing;
    if (!written) {
        log(QStringLiteral("writeStub failed for %1: %2").arg(id, written.error().text));
        co_await m_admission.release(capture, QStringLiteral("its note could not be written"));
        co_return;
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

    auto uploading = uploadCapture(client, id, *copied);
    const std::optional<QString> key = co_await uploading;
    if (!key)
        co_return;
    co_await pollUntilDone(client, id, *key);
    claim.release();
}

// Uploads a new capture's copy; its cache key, or none once the upload failed and the note says so.
QCoro::Task<std::optional<QString>> CapturePipeline::uploadCapture(
    std::shared_ptr<MirelonClient> client, QString id, QString audioPath)
{
    const UploadProfile profile = UploadProfile::voiceMemo(id);
    const QUrl audioUrl = QUrl::fromLocalFile(audioPath);
    const auto answer
        = co_await client->uploadAudio(audioUrl, profile.contentSource, std::nullopt, profile.tags, profile.sourceMetadata);
    if (!answer) {
        log(QStringLiteral("upload failed for %1: %2").arg(id, answer.error().plainDescription()));
        co_await fail(id, JobStatus::kUploadFailed);
        co_return std::nullopt;
    }
    const CacheKeys::Resolved key = co_await m_keys.resolve(*client, *answer, id);
    if (!key) {
        co_await fail(id, key.error());
        co_return std::nullopt;
    }
    co_await m_keys.record(id, *key, *answer);

    if (answer->status == QLatin1String(JobStatus::kDuplicateUpload)) {
        log(QStringLiteral("%1 already in Mirelon library; cache_key=%2 (%3)")
                .arg(id, *key, answer->message.value_or(QString())));
    } else {
        log(QStringLiteral("%1 uploaded; cache_key=%2").arg(id, *key));
        report(CaptureEvent::sent(id));
    }
    co_return *key;
}

// The capture's size, once its folder and the vault both answer; none when one does not, the
// capture then released to wait for a later poll.
QCoro::Task<std::optional<qint64>> CapturePipeline::sizeWhileAnswering(FolderWatcher::NewCapture capture)
{
    const QString sourcePath = capture.sourceUrl.toLocalFile();
    // The file lies in a watched folder, maybe on a mount that stops answering: its own work is
    // waited for only while the mount answers, and a file it holds waits for a later poll.
    FileSystem* files = m_services.files;
    auto sizing = ProgressDeadline::run<qint64>(m_services.fileDeadline, [sourcePath, files](const ProgressDeadline::Answered&) {
        const std::optional<FileStat> info = files->linkStat(sourcePath);
        return info ? info->size : qint64(0);
    });
    const std::optional<qint64> sized = co_await sizing;
    if (!sized) {
        if (m_services.coordinator)
            m_services.coordinator->captureCutOff(capture.folderId);
        co_await m_admission.release(capture, QString::fromLatin1(CaptureAdmission::kFolderNotAnswering));
        co_return std::nullopt;
    }

    // Every step after this reads or writes the vault, each on a pool thread: one held by a disk that
    // does not answer would hold that thread, and the process at its end, until the disk answered. So
    // the vault is asked first, and while it does not answer the file waits for a later poll.
    auto asking = offThread([vault = inbox().vaultRoot(), stuck = m_services.stuckMounts, runner = m_services.processes] {
        return FrozenMounts::isFrozen(vault, *stuck, *runner);
    });
    if (co_await asking) {
        co_await m_admission.release(capture, QString::fromLatin1(kVaultNotAnswering));
        co_return std::nullopt;
    }
    co_return sized;
}

// The capture's audio copied into the inbox, its path there; none when it was not, the capture
// then released to be taken again or left to its back-off.
QCoro::Task<std::optional<QString>> CapturePipeline::copyIntoInbox(
    FolderWatcher::NewCapture capture, QString id, InboxWriter writer)
{
    const QString sourcePath = capture.sourceUrl.toLocalFile();
    const std::optional<FileStat> settled = capture.settled;
    using Copied = std::expected<QString, InboxError>;
    auto copying = ProgressDeadline::run<Copied>(
        m_services.fileDeadline, [writer, sourcePath, id, settled](const ProgressDeadline::Answered& answered) -> Copied {
            if (auto made = writer.ensureDirectories(); !made)
                return std::unexpected(made.error());
            return writer.copyAudio(sourcePath, id, settled, answered);
        });
    const std::optional<Copied> copyAnswer = co_await copying;
    if (!copyAnswer || (!*copyAnswer && copyAnswer->error().kind == InboxError::Kind::SourceUnanswered)) {
        if (m_services.coordinator)
            m_services.coordinator->captureCutOff(capture.folderId);
        co_await m_admission.release(capture, QString::fromLatin1(CaptureAdmission::kFolderNotAnswering));
        co_return std::nullopt;
    }
    const Copied& copied = *copyAnswer;
    if (!copied && copied.error().kind == InboxError::Kind::SourceChanged) {
        // Half a recording is worse than a later one: once it is at rest again a poll takes it whole.
        co_await m_admission.release(capture, QStringLiteral("it changed while it was copied"));
        co_return std::nullopt;
    }
    if (!copied && copied.error().kind == InboxError::Kind::SourceUnreadable) {
        // The file's own fault: it waits out a back-off before the watcher offers it again, and the
        // same failure is said once, not at every try.
        co_await m_admission.releaseUnreadable(capture, id, copied.error().text);
        co_return std::nullopt;
    }
    if (!copied) {
        log(QStringLiteral("copyAudio failed for %1: %2").arg(id, copied.error().text));
        co_await m_admission.release(capture, QStringLiteral("its audio could not be copied"));
        co_return std::nullopt;
    }
    co_return *copied;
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
    CaptureClaims::Claim claim = m_claims.claim(id);
    if (!claim) {
        HarkwellLog::log(QStringLiteral("[harkwell] capture retry: %1 is already being handled; skipping").arg(id));
        co_return false;
    }
    const std::shared_ptr<MirelonClient> client = makeClient();
    auto finding = audioToRetry(inbox(), id, m_services.stuckMounts, m_services.processes);
    const std::optional<QString> audioPath = co_await finding;
    if (!audioPath)
        co_return false;

    const std::optional<InboxFrontmatter> note = co_await readNote(id);
    if (note && mayHaveBeenTakenBefore(*note)) {
        // The service may have taken an earlier upload whose answer, or the key it led to, never
        // reached the note (a kill, a dropped connection): its list knows the copy's file name.
        const QString noKeyToPassOver;
        QPointer<CapturePipeline> self(this);
        const auto searched = co_await m_keys.search(*client, id, noKeyToPassOver);
        if (!self)
            co_return false;
        if (!searched) {
            // Uploading now could send the audio twice; the note stays as it is for a later try.
            log(QStringLiteral("%1 not uploaded: Mirelon's list of sources could not be read (%2) in %3 tries; "
                               "it is tried again later")
                    .arg(id, searched.error().text(), QString::number(kMaxUnusableAnswers)));
            co_return false;
        }
        const std::optional<QString>& earlier = *searched;
        if (earlier && !earlier->isEmpty()) {
            log(QStringLiteral("%1 is already in Mirelon as %2 (an earlier upload); not uploading again").arg(id, *earlier));
            const UploadResult noAnswer;
            co_await m_keys.record(id, *earlier, noAnswer);
            startPolling(client, id, *earlier, std::move(claim));
            co_return true;
        }
    }
    const UploadProfile profile = retryProfile(id, note, contentSource, tags, sourceMetadata);
    const QUrl audioUrl = QUrl::fromLocalFile(*audioPath);
    const auto answer
        = co_await client->uploadAudio(audioUrl, profile.contentSource, std::nullopt, profile.tags, profile.sourceMetadata);
    if (!answer) {
        HarkwellLog::log(
            QStringLiteral("[harkwell] capture retry: upload failed for %1: %2").arg(id, answer.error().plainDescription()));
        co_await fail(id, JobStatus::kUploadFailed);
        co_return false;
    }
    const CacheKeys::Resolved key = co_await m_keys.resolve(*client, *answer, id);
    if (!key) {
        co_await fail(id, key.error());
        co_return false;
    }
    co_await m_keys.record(id, *key, *answer);
    HarkwellLog::log(QStringLiteral("[harkwell] capture retry: %1 uploaded; cache_key=%2").arg(id, *key));
    startPolling(client, id, *key, std::move(claim));
    co_return true;
}

bool CapturePipeline::mayHaveBeenTakenBefore(const InboxFrontmatter& note)
{
    // A note gets a resumable status only once its capture set out for the service; without a key
    // the service's answer never arrived.
    return note.externalId.value_or(QString()).isEmpty() && isResumable(note);
}

// ---- polling and the transcript ----

void CapturePipeline::startPolling(
    std::shared_ptr<MirelonClient> client, QString id, QString cacheKey, CaptureClaims::Claim claim)
{
    pollClaimed(std::move(client), std::move(id), std::move(cacheKey), std::move(claim));
}

QCoro::Task<> CapturePipeline::pollClaimed(
    std::shared_ptr<MirelonClient> client, QString id, QString cacheKey, CaptureClaims::Claim claim)
{
    co_await pollUntilDone(std::move(client), id, std::move(cacheKey));
    claim.release();
}

// Where one capture's poll stands between its waits.
struct CapturePipeline::Poll {
    std::shared_ptr<MirelonClient> client;
    QString id;
    QString key;  // the cache key asked for: another one once the document moved
    std::chrono::milliseconds start{0};
    int notFound = 0;  // 404 answers in a row
    bool reResolved = false;
    bool probed = false;
    // Status answers and transcript answers that cannot be used, each counted in a row.
    int unusableStatus = 0;
    int unusableFetch = 0;
    QString unusableWhy;
};

QCoro::Task<> CapturePipeline::pollUntilDone(std::shared_ptr<MirelonClient> client, QString id, QString cacheKey)
{
    // A poll runs for hours and the pipeline may go meanwhile (its owner ends): after every wait the
    // poll looks whether it is still there before touching it.
    QPointer<CapturePipeline> self(this);
    Clock& clock = *m_services.clock;
    Poll poll{std::move(client), id, cacheKey, clock.monotonic()};

    if (pollTimedOut(poll)) {
        co_await endPollWithTimeout(poll);
        co_return;
    }
    if (keyUnaskable(poll)) {
        co_await giveUpOnKey(poll);
        co_return;
    }
    for (;;) {
        co_await clock.sleep(pollInterval(clock.monotonic() - poll.start));
        if (!self)
            co_return;
        const auto answer = co_await poll.client->status(poll.key);
        if (!self)
            co_return;
        PollStep step = PollStep::Next;
        if (answer) {
            step = co_await pollAnswered(poll, *answer);
        } else {
            const ClientError& error = answer.error();
            if (error.kind == ClientError::Kind::RequestFailed && error.status == 404)
                step = co_await pollNotFound(poll);
            else
                step = co_await pollFailed(poll, error);
        }
        if (step == PollStep::End)
            co_return;
    }
}

QCoro::Task<CapturePipeline::PollStep> CapturePipeline::pollAnswered(Poll& poll, const PipelineStatus& answer)
{
    QPointer<CapturePipeline> self(this);
    poll.unusableStatus = 0;
    const QString text
        = answer.transcription ? answer.transcription->status.value_or(QStringLiteral("unknown")) : QStringLiteral("unknown");
    // "done" goes into the note only with its transcript; until then the note stays resumable.
    const bool serviceDone = text == QLatin1String(JobStatus::kCompleted) || text == QLatin1String(JobStatus::kDone);
    const QString mirrored = text == QLatin1String(JobStatus::kDone) ? QString::fromLatin1(JobStatus::kCompleted) : text;
    co_await writeJobStatus(poll.id, mirrored);
    if (!self)
        co_return PollStep::End;

    if (serviceDone) {
        if (co_await fetchOrGiveUp(poll) == PollStep::End)
            co_return PollStep::End;
    } else if (text == QLatin1String(JobStatus::kFailed)) {
        log(QStringLiteral("Mirelon reported failed for %1").arg(poll.id));
        report(CaptureEvent::failed(poll.id, text));
        co_return PollStep::End;
    } else if (poll.key.startsWith(QLatin1String("DOC_")) && !poll.probed) {
        if (co_await probeSource(poll) == PollStep::End)
            co_return PollStep::End;
    }
    if (pollTimedOut(poll)) {
        co_await endPollWithTimeout(poll);
        co_return PollStep::End;
    }
    poll.notFound = 0;
    co_return PollStep::Next;
}

// A document whose status still says pending may be done already: its source is asked once per key.
QCoro::Task<CapturePipeline::PollStep> CapturePipeline::probeSource(Poll& poll)
{
    QPointer<CapturePipeline> self(this);
    const auto source = co_await poll.client->source(poll.key);
    if (!self)
        co_return PollStep::End;
    if (!source || !isDoneSourceStatus(source->result.status)) {
        poll.probed = true;
        co_return PollStep::Next;
    }
    log(QStringLiteral("%1 is done in Mirelon (status %2, %3 words)")
            .arg(poll.id, *source->result.status)
            .arg(source->result.word_count.value_or(0)));
    // A fetch that fails here leaves the probe to be made again at the next poll.
    co_return co_await fetchOrGiveUp(poll);
}

QCoro::Task<CapturePipeline::PollStep> CapturePipeline::fetchOrGiveUp(Poll& poll)
{
    QPointer<CapturePipeline> self(this);
    const FetchOutcome outcome = co_await fetchTranscriptAndWrite(*poll.client, poll.id, poll.key, &poll.unusableWhy);
    if (!self)
        co_return PollStep::End;
    if (outcome == FetchOutcome::Unusable) {
        if (++poll.unusableFetch < kMaxUnusableAnswers)
            co_return PollStep::Next;
        co_await giveUpOnAnswers(poll);
        co_return PollStep::End;
    }
    poll.unusableFetch = 0;
    co_return outcome == FetchOutcome::TryAgain ? PollStep::Next : PollStep::End;
}

// After kMaxNotFoundPolls answers of 404 the key is looked up again, once.
QCoro::Task<CapturePipeline::PollStep> CapturePipeline::pollNotFound(Poll& poll)
{
    QPointer<CapturePipeline> self(this);
    if (poll.notFound != kMaxNotFoundPolls - 1) {
        if (pollTimedOut(poll)) {
            co_await endPollWithTimeout(poll);
            co_return PollStep::End;
        }
        ++poll.notFound;
        co_return PollStep::Next;
    }
    if (poll.reResolved) {
        co_await giveUpNotFound(poll);
        co_return PollStep::End;
    }
    const auto found = co_await m_keys.findAgain(*poll.client, poll.id, poll.key);
    if (!self)
        co_return PollStep::End;
    if (!found) {
        poll.unusableWhy = found.error().text();
        co_await giveUpOnAnswers(poll);
        co_return PollStep::End;
    }
    const std::optional<QString>& moved = *found;
    if (!moved || *moved == poll.key) {
        co_await giveUpNotFound(poll);
        co_return PollStep::End;
    }
    log(QStringLiteral("%1 moved in Mirelon: %2 -> %3").arg(poll.id, poll.key, *moved));
    if (pollTimedOut(poll)) {
        co_await endPollWithTimeout(poll);
        co_return PollStep::End;
    }
    poll.key = *moved;
    if (keyUnaskable(poll)) {
        co_await giveUpOnKey(poll);
        co_return PollStep::End;
    }
    poll.reResolved = true;
    poll.probed = false;
    poll.notFound = 0;
    co_return PollStep::Next;
}

QCoro::Task<CapturePipeline::PollStep> CapturePipeline::pollFailed(Poll& poll, const ClientError& error)
{
    log(QStringLiteral("status poll error for %1: %2").arg(poll.id, error.plainDescription()));
    if (error.isUnusableAnswer() && ++poll.unusableStatus >= kMaxUnusableAnswers) {
        poll.unusableWhy = error.text();
        co_await giveUpOnAnswers(poll);
        co_return PollStep::End;
    }
    if (pollTimedOut(poll)) {
        co_await endPollWithTimeout(poll);
        co_return PollStep::End;
    }
    co_return PollStep::Next;
}

bool CapturePipeline::pollTimedOut(const Poll& poll) const { return m_services.clock->monotonic() - poll.start >= kPollTimeout; }

// A key no request can carry would fail every poll for six hours while the note says "queued".
bool CapturePipeline::keyUnaskable(const Poll& poll)
{
    return !MirelonClient::address(poll.client->baseUrl(), {QStringLiteral("sources"), poll.key, QStringLiteral("status")})
                .isValid();
}

QCoro::Task<> CapturePipeline::endPollWithTimeout(const Poll& poll)
{
    log(QStringLiteral("polling timed out for %1 (>%2 min)")
            .arg(poll.id)
            .arg(std::chrono::duration_cast<std::chrono::minutes>(kPollTimeout).count()));
    co_await fail(poll.id, JobStatus::kPollTimeout);
}

QCoro::Task<> CapturePipeline::giveUpNotFound(const Poll& poll)
{
    log(QStringLiteral("Mirelon has no document for %1 (cache_key %2); giving up").arg(poll.id, poll.key));
    co_await fail(poll.id, JobStatus::kFailed);
}

QCoro::Task<> CapturePipeline::giveUpOnKey(const Poll& poll)
{
    log(QStringLiteral("cache key %1 for %2 can never be asked for; giving up").arg(poll.key, poll.id));
    co_await fail(poll.id, JobStatus::kFailed);
}

QCoro::Task<> CapturePipeline::giveUpOnAnswers(const Poll& poll)
{
    log(QStringLiteral("Mirelon's answer for %1 cannot be used (%2); giving up after %3 tries")
            .arg(poll.id, poll.unusableWhy, QString::number(kMaxUnusableAnswers)));
    co_await fail(poll.id, JobStatus::kFailed);
}

QCoro::Task<CapturePipeline::FetchOutcome> CapturePipeline::fetchTranscriptAndWrite(
    MirelonClient& client, QString id, QString cacheKey, QString* unusable)
{
    QPointer<CapturePipeline> self(this);
    auto source = co_await client.source(cacheKey);
    if (!self)
        co_return FetchOutcome::Refused;
    std::expected<void, InboxError> written;
    // Whether the note said the after-transcript step was already taken for it (in this run or an
    // earlier one): the command runs once for a capture, however often its transcript is written.
    bool afterTranscriptTaken = false;
    bool vaultAnswers = true;
    if (source) {
        const InboxWriter writer = inbox();
        const QDateTime now = m_services.clock->now();
        const SourceDetail detail = *source;
        const bool runsCommands = m_services.afterTranscript != nullptr;
        auto writing = offThread(
            [writer, id, cacheKey, detail, now, runsCommands, stuck = m_services.stuckMounts, runner = m_services.processes] {
                return writeTranscriptNote(writer, id, cacheKey, detail, now, runsCommands, *stuck, *runner);
            });
        const TranscriptWritten outcome = co_await writing;
        written = outcome.result;
        afterTranscriptTaken = outcome.afterTranscriptTaken;
        vaultAnswers = !outcome.notAnswering;
        if (!self)
            co_return FetchOutcome::Refused;
    }

    if (source && !written && vaultAnswers) {
        // An id that names no file, or a folder standing where the note belongs, does not heal by
        // itself: fetching the transcript again every poll for six hours changes nothing.
        const InboxWriter writer = inbox();
        const InboxError error = written.error();
        auto judging = offThread([writer, id, error] { return neverWritable(writer, id, error); });
        const bool never = co_await judging;
        if (!self)
            co_return FetchOutcome::Refused;
        if (never) {
            log(QStringLiteral("transcript for %1 can never be written (%2); giving up").arg(id, error.text));
            co_await fail(id, JobStatus::kFailed);
            co_return FetchOutcome::Refused;
        }
    }

    if (!source && source.error().kind == ClientError::Kind::PlanRequired) {
        log(QStringLiteral("retrieval refused for %1: %2").arg(id, source.error().text()));
        co_await fail(id, JobStatus::kFailed);
        co_return FetchOutcome::Refused;
    }
    if (!source || !written)
        co_return fetchMissed(id, source, written, unusable);

    transcriptWritten(id, source->result.word_count, afterTranscriptTaken);
    co_return FetchOutcome::Written;
}

CapturePipeline::FetchOutcome CapturePipeline::fetchMissed(const QString& id, const MirelonClient::Result<SourceDetail>& source,
    const std::expected<void, InboxError>& written, QString* unusable)
{
    const QString why = source ? written.error().text : source.error().plainDescription();
    log(QStringLiteral("fetch transcript failed for %1: %2").arg(id, why));
    if (!source && source.error().isUnusableAnswer()) {
        if (unusable)
            *unusable = source.error().text();
        return FetchOutcome::Unusable;
    }
    return FetchOutcome::TryAgain;
}

void CapturePipeline::transcriptWritten(const QString& id, std::optional<int> words, bool afterTranscriptTaken)
{
    if (words)
        log(QStringLiteral("transcript written for %1 (%2 words)").arg(id, QString::number(*words)));
    else
        log(QStringLiteral("transcript written for %1").arg(id));
    report(CaptureEvent::transcriptReady(id));
    if (afterTranscriptTaken)
        log(QStringLiteral("the after-transcript command was already run for %1; not run again").arg(id));
    else if (m_services.afterTranscript)
        m_services.afterTranscript->transcriptWritten(id);
}

// ---- notes ----

QCoro::Task<std::optional<InboxFrontmatter>> CapturePipeline::readNote(QString id) const
{
    const InboxWriter writer = inbox();
    auto reading = offThread([writer, id] { return writer.frontmatterOf(id); });
    std::optional<InboxFrontmatter> note = co_await reading;
    co_return note;
}

QCoro::Task<> CapturePipeline::writeJobStatus(QString id, QString status) const
{
    const InboxWriter writer = inbox();
    // A status that cannot be written changes nothing on the road; the next write tries again.
    auto writing = offThread([writer, id, status, stuck = m_services.stuckMounts, runner = m_services.processes] {
        if (!FrozenMounts::isFrozen(writer.vaultRoot(), *stuck, *runner))
            (void)writer.updateMirelonJobStatus(id, status);
    });
    co_await writing;
}

QCoro::Task<> CapturePipeline::fail(QString id, const char* statusText)
{
    const QString status = QString::fromLatin1(statusText);
    QPointer<CapturePipeline> self(this);
    co_await writeJobStatus(id, status);
    if (self)
        report(CaptureEvent::failed(id, status));
}

QCoro::Task<RecordingSubmitOutcome> CapturePipeline::submitRecording(QList<QUrl> parts, RecordingSidecar sidecar)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    const RecordingSubmission submission({m_services.settings, m_services.isPaired, m_services.durations,
        [this](const QString& id, const QString& contentSource, const QStringList& tags, const QMap<QString, QString>& metadata) {
            // Runs on by itself and polls to the end; nothing here waits for it.
            uploadExisting(id, contentSource, tags, metadata);
        }});
    // Named before awaiting: g++ 12 may destroy a temporary of a co_await expression twice.
    QCoro::Task<RecordingSubmitOutcome> submitting = submission.submit(std::move(parts), std::move(sidecar));
    co_return co_await submitting;
}

}  // namespace harkwell
