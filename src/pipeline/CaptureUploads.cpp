#include "pipeline/CaptureUploads.h"

#include "foundation/HarkwellLog.h"
#include "foundation/JobStatus.h"
#include "pipeline/CacheKeys.h"
#include "pipeline/CaptureEvent.h"
#include "pipeline/CaptureNotes.h"
#include "pipeline/StatusPolling.h"
#include "pipeline/UploadProfile.h"
#include "pipeline/VaultDisk.h"

#include <QPointer>

#include <cerrno>

#include <qcoro/qcorofuture.h>

namespace harkwell {

namespace {

void log(const QString& line) { HarkwellLog::log(QStringLiteral("[harkwell] capture pipeline: ") + line); }

// What a retry found of a capture's audio copy.
struct RetryAudio {
    enum class Look { Ready, Absent, Refused };
    Look look = Look::Absent;
    QString why;  // Refused: what stands at the copy's name, user-facing
};

// Whether a retry may upload the copy of a capture: none (logged) while the vault's disk does not
// answer, when the copy is gone, or when what stands there is not a file of the inbox's own.
QCoro::Task<RetryAudio> audioToRetry(QString vault, QString id, VaultDisk disk)
{
    auto looking = disk.run(vault, [id](const VaultDisk::Inbox& inbox) -> RetryAudio {
        const auto opened = inbox->openAudioCopy(id);
        if (opened)
            return RetryAudio{RetryAudio::Look::Ready, {}};
        if (opened.error().kind == InboxError::Kind::Refused)
            return RetryAudio{RetryAudio::Look::Refused, opened.error().text};
        return RetryAudio{};
    });
    const std::optional<RetryAudio> looked = co_await looking;
    if (!looked) {
        HarkwellLog::log(
            QStringLiteral("[harkwell] capture retry: %1 not sent: %2").arg(id, QString::fromLatin1(VaultDisk::kNotAnswering)));
        co_return RetryAudio{};
    }
    const RetryAudio found = *looked;
    if (found.look == RetryAudio::Look::Absent)
        HarkwellLog::log(QStringLiteral("[harkwell] capture retry: no local audio for %1; skipping").arg(id));
    if (found.look == RetryAudio::Look::Refused)
        HarkwellLog::log(QStringLiteral("[harkwell] capture retry: %1 not sent: %2").arg(id, found.why));
    co_return found;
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

// Said where an upload was called off: its capture's note is left as it is for whoever called it off.
void logCalledOff(const QString& id) { log(QStringLiteral("%1 not sent: a capture of the whole file takes its place").arg(id)); }

}  // namespace

class CaptureUploads::UnderWay {
public:
    UnderWay(CaptureUploads* uploads, QString id) : m_uploads(uploads), m_id(std::move(id))
    {
        m_uploads->m_underWay.insert(m_id, false);
    }
    ~UnderWay()
    {
        if (m_uploads)
            m_uploads->m_underWay.remove(m_id);
    }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;

private:
    QPointer<CaptureUploads> m_uploads;
    QString m_id;
};

CaptureUploads::CaptureUploads(Services services, QObject* parent) : QObject(parent), m_services(std::move(services)) { }

CaptureUploads::Withdrawal CaptureUploads::withdraw(const QString& id)
{
    if (m_underWay.value(id, false))
        return Withdrawal::Sent;
    m_withdrawn.insert(id);
    return Withdrawal::NotSent;
}

void CaptureUploads::allowAgain(const QString& id) { m_withdrawn.remove(id); }

bool CaptureUploads::goAhead(const QString& id)
{
    if (m_withdrawn.contains(id))
        return false;
    if (const auto underWay = m_underWay.find(id); underWay != m_underWay.end())
        *underWay = true;
    return true;
}

// Uploads a new capture's copy; its cache key, or none once the upload failed and the note says so.
QCoro::Task<std::optional<QString>> CaptureUploads::uploadNew(std::shared_ptr<MirelonClient> client, QString id)
{
    const UploadProfile profile = UploadProfile::voiceMemo(id);
    const UnderWay underWay(this, id);
    QPointer<CaptureUploads> self(this);
    // Named before awaiting: g++ 12 may destroy a temporary of a co_await expression twice.
    const std::function<bool()> mayStart = [self, id] { return self && self->goAhead(id); };
    auto uploading = client->uploadAudio(
        audioCopy(*m_services.notes, id), profile.contentSource, std::nullopt, profile.tags, profile.sourceMetadata, mayStart);
    const auto answer = co_await uploading;
    if (!self)
        co_return std::nullopt;
    if (!answer && m_withdrawn.contains(id)) {
        logCalledOff(id);
        co_return std::nullopt;
    }
    if (!answer) {
        log(QStringLiteral("upload failed for %1: %2").arg(id, answer.error().plainDescription()));
        co_await m_services.notes->fail(id, JobStatus::kUploadFailed);
        co_return std::nullopt;
    }
    const CacheKeys::Resolved key = co_await m_services.keys->resolve(*client, *answer, id);
    if (!self)
        co_return std::nullopt;
    if (!key) {
        co_await m_services.notes->fail(id, key.error());
        co_return std::nullopt;
    }
    co_await m_services.keys->record(id, *key, *answer);
    if (!self)
        co_return std::nullopt;

    if (answer->status == QLatin1String(JobStatus::kDuplicateUpload)) {
        log(QStringLiteral("%1 already in Mirelon library; cache_key=%2 (%3)")
                .arg(id, *key, answer->message.value_or(QString())));
    } else {
        log(QStringLiteral("%1 uploaded; cache_key=%2").arg(id, *key));
        m_services.notes->report(CaptureEvent::sent(id));
    }
    co_return *key;
}

QCoro::Task<bool> CaptureUploads::uploadExisting(QString id, std::optional<QString> contentSource,
    std::optional<QStringList> tags, std::optional<QMap<QString, QString>> sourceMetadata)
{
    CaptureClaims::Claim claim = m_services.claims->claim(id);
    if (!claim) {
        HarkwellLog::log(QStringLiteral("[harkwell] capture retry: %1 is already being handled; skipping").arg(id));
        co_return false;
    }
    if (m_withdrawn.contains(id)) {
        logCalledOff(id);
        co_return false;
    }
    const UnderWay underWay(this, id);
    // The pipeline may end (a quit) while any step below waits: after each, nothing of it is touched.
    QPointer<CaptureUploads> self(this);
    const std::shared_ptr<MirelonClient> client = m_services.makeClient();
    auto finding = audioToRetry(m_services.notes->vault(), id, m_services.notes->disk());
    const RetryAudio audio = co_await finding;
    if (!self)
        co_return false;
    if (audio.look == RetryAudio::Look::Refused) {
        co_await m_services.notes->fail(id, JobStatus::kAudioRefused);
        co_return false;
    }
    if (audio.look != RetryAudio::Look::Ready)
        co_return false;

    const std::optional<InboxFrontmatter> note = co_await m_services.notes->read(id);
    if (!self)
        co_return false;
    if (note && mayHaveBeenTakenBefore(*note)) {
        // The service may have taken an earlier upload whose answer, or the key it led to, never
        // reached the note (a kill, a dropped connection): its list knows the copy's file name.
        const QString noKeyToPassOver;
        const auto searched = co_await m_services.keys->search(*client, id, noKeyToPassOver);
        if (!self)
            co_return false;
        if (!searched) {
            // Uploading now could send the audio twice; the note stays as it is for a later try.
            log(QStringLiteral("%1 not uploaded: Mirelon's list of sources could not be read (%2) in %3 tries; "
                               "it is tried again later")
                    .arg(id, searched.error().text(), QString::number(CacheKeys::kMaxUnusableAnswers)));
            co_return false;
        }
        const std::optional<QString>& earlier = *searched;
        if (earlier && !earlier->isEmpty()) {
            log(QStringLiteral("%1 is already in Mirelon as %2 (an earlier upload); not uploading again").arg(id, *earlier));
            const UploadResult noAnswer;
            co_await m_services.keys->record(id, *earlier, noAnswer);
            if (!self)
                co_return false;
            m_services.polling->start(client, id, *earlier, std::move(claim));
            co_return true;
        }
    }
    const UploadProfile profile = retryProfile(id, note, contentSource, tags, sourceMetadata);
    // Named before awaiting: g++ 12 may destroy a temporary of a co_await expression twice.
    const std::function<bool()> mayStart = [self, id] { return self && self->goAhead(id); };
    auto uploading = client->uploadAudio(
        audioCopy(*m_services.notes, id), profile.contentSource, std::nullopt, profile.tags, profile.sourceMetadata, mayStart);
    const auto answer = co_await uploading;
    if (!self)
        co_return false;
    if (!answer && m_withdrawn.contains(id)) {
        logCalledOff(id);
        co_return false;
    }
    if (!answer) {
        HarkwellLog::log(
            QStringLiteral("[harkwell] capture retry: upload failed for %1: %2").arg(id, answer.error().plainDescription()));
        co_await m_services.notes->fail(id, JobStatus::kUploadFailed);
        co_return false;
    }
    const CacheKeys::Resolved key = co_await m_services.keys->resolve(*client, *answer, id);
    if (!self)
        co_return false;
    if (!key) {
        co_await m_services.notes->fail(id, key.error());
        co_return false;
    }
    co_await m_services.keys->record(id, *key, *answer);
    if (!self)
        co_return false;
    HarkwellLog::log(QStringLiteral("[harkwell] capture retry: %1 uploaded; cache_key=%2").arg(id, *key));
    m_services.polling->start(client, id, *key, std::move(claim));
    co_return true;
}

UploadFile CaptureUploads::audioCopy(const CaptureNotes& notes, const QString& id)
{
    const QString vault = notes.vault();
    const QString path = InboxWriter::isSafeId(id) ? vault + QLatin1Char('/') + InboxWriter::audioRelativePath(id) : id;
    return UploadFile{
        CacheKeys::uploadedFileName(id), path, [vault, id, disk = notes.disk()]() -> std::expected<OpenedFile, OpenFailure> {
            // Opened on the upload's worker: a disk that does not answer is a failed read, not a held thread.
            using Opened = std::expected<OpenedFile, InboxError>;
            std::optional<Opened> opened
                = disk.reach(vault, [&](const VaultDisk::Inbox& inbox) { return inbox->openAudioCopy(id); });
            if (!opened)
                return std::unexpected(OpenFailure{QString::fromLatin1(VaultDisk::kNotAnswering), EIO});
            if (!*opened)
                return std::unexpected(OpenFailure{opened->error().text,
                    opened->error().kind == InboxError::Kind::Refused ? 0 : std::max(opened->error().systemError, 1)});
            return *std::move(*opened);
        }};
}

bool CaptureUploads::mayHaveBeenTakenBefore(const InboxFrontmatter& note)
{
    // A note gets a resumable status only once its capture set out for the service; without a key
    // the service's answer never arrived.
    return note.externalId.value_or(QString()).isEmpty() && JobStatus::isResumable(note.mirelonJobStatus);
}

}  // namespace harkwell
