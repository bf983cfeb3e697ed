#pragma once
// The cache key a capture is polled and fetched by: taken from the service's answer to its upload
// (asking the service about a queued task until the key comes), found again in the service's list
// of sources when the key stops working, and recorded on the capture's note. Says so when the
// service hands one task or key to two captures. Main thread.

#include "foundation/InboxWriter.h"
#include "service/MirelonClient.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

namespace harkwell {

class CaptureNotes;
class Clock;

class CacheKeys final : public QObject {
    Q_OBJECT
public:
    struct Services {
        const CaptureNotes* notes = nullptr;  // the vault, and the way to its notes
        Clock* clock = nullptr;
    };

    static constexpr std::chrono::seconds kTaskKeyTimeout{600};
    static constexpr int kKeySearchPages = 3;
    // Answers in a row that can never be used (malformed, past their cap) before a task's key is
    // given up on: asking again gets the same answer.
    static constexpr int kMaxUnusableAnswers = 3;

    explicit CacheKeys(Services services, QObject* parent = nullptr);

    // The key the service's answer to an upload of `id` leads to, or the job status the capture ends
    // with when it leads to none (said in the log): "upload_failed", or "failed" once the answers
    // about its task could not be used three times in a row.
    using Resolved = std::expected<QString, const char*>;
    QCoro::Task<Resolved> resolve(MirelonClient& client, UploadResult answer, QString id);
    // The key of a live upload of `id` other than `excluding` in the service's list of sources;
    // nothing when the list was read and has none. A list that cannot be read is asked again, up to
    // kMaxUnusableAnswers times in a row, and then gives the last error: only a list that was read
    // says an upload is not there, so only then may the audio go up again.
    QCoro::Task<MirelonClient::Result<std::optional<QString>>> search(MirelonClient& client, QString id, QString excluding);
    // The live key of `id` when `deadKey` stopped working: from the service's list of sources, or
    // else from uploading the audio copy again (which touches neither the note nor the events);
    // nothing when that upload leads to no key. The search's error when the list cannot be read:
    // then nothing is uploaded.
    QCoro::Task<MirelonClient::Result<std::optional<QString>>> findAgain(MirelonClient& client, QString id, QString deadKey);
    // The upload accepted under `cacheKey`, on the note: its key, its time, "queued", and the
    // answer's title where the note has none.
    QCoro::Task<> record(QString id, QString cacheKey, UploadResult answer);

    // The file name an upload of `id` goes under, which the service's list of sources shows.
    static QString uploadedFileName(const QString& id);

private:
    void noteGiven(const QString& what, const QString& value, const QString& id);

    Services m_services;
    QHash<QString, QString> m_given;  // "task <id>" or "cache_key <key>" → the capture it was given to
};

}  // namespace harkwell
