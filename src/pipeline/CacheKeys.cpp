/*
 * Turns the service's answer to an upload into a cache key and records it on the capture's note.
 * resolve takes the key from the answer, uses the task id when that task already completed, or
 * else waits on the client for a queued task's key. findAgain searches the source list under the
 * uploaded file name, and only when a readable list shows no live upload does it upload the audio
 * copy again and resolve that answer. noteGiven keeps each task or key handed out in m_given, so a
 * value reaching a second capture is logged.
 */
#include "pipeline/CacheKeys.h"

#include "foundation/HarkwellLog.h"
#include "foundation/JobStatus.h"
#include "pipeline/CaptureNotes.h"
#include "pipeline/CaptureUploads.h"
#include "pipeline/UploadProfile.h"
#include "platform/clock/Clock.h"
#include "platform/threads/ThreadPool.h"

#include <QFileInfo>
#include <QPointer>

#include <qcoro/qcorofuture.h>

namespace harkwell {

namespace {

void log(const QString& line) { HarkwellLog::log(QStringLiteral("[harkwell] capture pipeline: ") + line); }

}  // namespace

CacheKeys::CacheKeys(Services services, QObject* parent) : QObject(parent), m_services(std::move(services)) { }

QCoro::Task<CacheKeys::Resolved> CacheKeys::resolve(MirelonClient& client, UploadResult answer, QString id)
{
    const QString cacheKey = answer.cache_key.value_or(QString());
    const QString taskId = answer.task_id.value_or(QString());
    // The task id is noted even when a cache key comes with it, so a task id repeated across
    // captures is still logged.
    noteGiven(QStringLiteral("task"), taskId, id);
    if (!cacheKey.isEmpty()) {
        noteGiven(QStringLiteral("cache_key"), cacheKey, id);
        co_return cacheKey;
    }
    if (!taskId.isEmpty() && answer.status == QLatin1String("completed")) {
        noteGiven(QStringLiteral("cache_key"), taskId, id);
        co_return taskId;
    }
    if (!taskId.isEmpty()) {
        log(QStringLiteral("%1 queued as task %2; resolving its cache_key").arg(id, taskId));
        // The object may be destroyed while the client waits; noteGiven writes m_given, so it runs
        // only while self is alive.
        QPointer<CacheKeys> self(this);
        ClientError unusable;  // set only when the answers could not be used
        std::optional<QString> key = co_await client.cacheKey(taskId, kTaskKeyTimeout, kMaxUnusableAnswers, &unusable);
        // Checked before the key, because either way the key may be missing: only unusable answers
        // end in kFailed, while a timeout or empty key ends in kUploadFailed.
        if (unusable.isUnusableAnswer()) {
            log(QStringLiteral("Mirelon's answer for %1 cannot be used (%2); giving up after %3 tries")
                    .arg(id, unusable.text(), QString::number(kMaxUnusableAnswers)));
            co_return std::unexpected(JobStatus::kFailed);
        }
        if (!key || key->isEmpty()) {
            log(QStringLiteral("no cache_key for task %1 (%2) within 10 minutes").arg(taskId, id));
            co_return std::unexpected(JobStatus::kUploadFailed);
        }
        if (self)
            noteGiven(QStringLiteral("cache_key"), *key, id);
        co_return *key;
    }
    log(QStringLiteral("upload for %1 returned neither cache_key nor task_id (status %2)").arg(id, answer.status));
    co_return std::unexpected(JobStatus::kUploadFailed);
}

void CacheKeys::noteGiven(const QString& what, const QString& value, const QString& id)
{
    if (value.isEmpty())
        return;
    // The prefix keeps a task id and a cache key with the same text apart. Example: task abc given
    // to A, then to B, logs "gave task abc to B, as it did to A", and the map then holds B.
    const QString key = what + QLatin1Char(' ') + value;
    const auto earlier = m_given.constFind(key);
    if (earlier != m_given.cend() && *earlier != id)
        log(QStringLiteral("Mirelon gave %1 %2 to %3, as it did to %4").arg(what, value, id, *earlier));
    m_given.insert(key, id);
}

QCoro::Task<> CacheKeys::record(QString id, QString cacheKey, UploadResult answer)
{
    const QDateTime now = m_services.clock->now();
    auto recording
        = m_services.notes->disk().run(m_services.notes->vault(), [id, cacheKey, answer, now](const VaultDisk::Inbox& inbox) {
              (void)inbox->rewriteNote(id, [&](const InboxFrontmatter& read, const QByteArray&) {
                  InboxFrontmatter note = read;
                  note.externalId = cacheKey;
                  note.uploadedAt = now;
                  note.mirelonJobStatus = QString::fromLatin1(JobStatus::kQueued);
                  // An answer's title only fills an empty one; the note's own title is kept.
                  if (answer.title && !note.title)
                      note.title = answer.title;
                  return std::optional(InboxWriter::NoteChange{note, std::nullopt});
              });
          });
    co_await recording;
}

QCoro::Task<MirelonClient::Result<std::optional<QString>>> CacheKeys::search(MirelonClient& client, QString id, QString excluding)
{
    QPointer<CacheKeys> self(this);
    const QString uploadedName = uploadedFileName(id);
    for (int tries = 1;; ++tries) {
        auto found = co_await client.currentKey(uploadedName, excluding, kKeySearchPages);
        // Gives back the first readable list, or the result of attempt kMaxUnusableAnswers
        // whatever it is. With 3 tries, two failures mean two sleeps of kTaskRetryInterval before
        // the third answer is returned.
        if (found || tries >= kMaxUnusableAnswers || !self)
            co_return found;
        log(QStringLiteral("the source list could not be read for %1 (%2); asking again").arg(id, found.error().text()));
        co_await m_services.clock->sleep(MirelonClient::kTaskRetryInterval);
        if (!self)
            co_return found;
    }
}

QCoro::Task<MirelonClient::Result<std::optional<QString>>> CacheKeys::findAgain(
    MirelonClient& client, QString id, QString deadKey)
{
    QPointer<CacheKeys> self(this);
    auto found = co_await search(client, id, deadKey);
    // Once destroyed, this gives an empty key as success rather than an error.
    if (!self)
        co_return std::optional<QString>();
    // An unreadable list passes its error through, so nothing is uploaded.
    if (!found)
        co_return found;
    if (*found && !(*found)->isEmpty()) {
        log(QStringLiteral("%1 found in the source list").arg(id));
        co_return found;
    }
    log(QStringLiteral("%1 not in the source list; uploading again to learn its key").arg(id));
    auto reading = m_services.notes->read(id);
    const std::optional<InboxFrontmatter> note = co_await reading;
    if (!self)
        co_return std::optional<QString>();
    const UploadProfile profile = UploadProfile::forCapture(id, note);
    const auto answer = co_await client.uploadAudio(CaptureUploads::audioCopy(*m_services.notes, id), profile.contentSource,
        std::nullopt, profile.tags, profile.sourceMetadata);
    // A failed upload, or destruction during it, gives no key; the failure status from resolve is
    // also dropped to nothing below.
    if (!answer || !self)
        co_return std::optional<QString>();
    const Resolved key = co_await resolve(client, *answer, id);
    co_return key ? std::optional<QString>(*key) : std::nullopt;
}

QString CacheKeys::uploadedFileName(const QString& id)
{
    // The upload carries the audio copy's own file name.
    return QFileInfo(InboxWriter::audioRelativePath(id)).fileName();
}

}  // namespace harkwell
