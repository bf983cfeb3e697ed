#pragma once
// Polls a capture's status at the service, on a back-off schedule, until its transcript is written
// or polling gives up: after six hours, once the service has no document for it even under a key
// found again, on a key no request can carry, or after answers in a row that cannot be used. The
// note mirrors each status the service gives. Main thread.

#include "pipeline/CacheKeys.h"
#include "pipeline/CaptureClaims.h"
#include "service/MirelonClient.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace harkwell {

class CaptureNotes;
class Clock;
class TranscriptFetch;

class StatusPolling final : public QObject {
    Q_OBJECT
public:
    struct Services {
        Clock* clock = nullptr;
        CacheKeys* keys = nullptr;  // finds a key again once the service stops knowing it
        CaptureNotes* notes = nullptr;
        TranscriptFetch* transcripts = nullptr;
    };

    static constexpr std::chrono::seconds kPollTimeout{21600};
    static constexpr int kMaxNotFoundPolls = 10;
    // Answers in a row that can never be used before polling gives up, as before a task's key is.
    static constexpr int kMaxUnusableAnswers = CacheKeys::kMaxUnusableAnswers;

    explicit StatusPolling(Services services, QObject* parent = nullptr);

    // The wait before the next status request, by the time polling has been going on.
    static std::chrono::seconds interval(std::chrono::milliseconds elapsed);

    // Returns once polling has ended (or this object went).
    QCoro::Task<> untilDone(std::shared_ptr<MirelonClient> client, QString id, QString cacheKey);
    // Polls in a task of its own, holding the claim until polling ends.
    void start(std::shared_ptr<MirelonClient> client, QString id, QString cacheKey, CaptureClaims::Claim claim);

private:
    struct Poll;
    // Next: wait and ask again; End: polling is over (or this object went).
    enum class Step { Next, End };

    QCoro::Task<> claimed(std::shared_ptr<MirelonClient> client, QString id, QString cacheKey, CaptureClaims::Claim claim);
    QCoro::Task<Step> answered(Poll& poll, const PipelineStatus& answer);
    QCoro::Task<Step> probeSource(Poll& poll);
    // Fetches the transcript; polling ends once it is written, refused, or unusable too often.
    QCoro::Task<Step> fetchOrGiveUp(Poll& poll);
    QCoro::Task<Step> notFound(Poll& poll);
    QCoro::Task<Step> failed(Poll& poll, const ClientError& error);
    bool timedOut(const Poll& poll) const;
    static bool keyUnaskable(const Poll& poll);
    QCoro::Task<> endWithTimeout(const Poll& poll);
    QCoro::Task<> giveUpNotFound(const Poll& poll);
    QCoro::Task<> giveUpOnKey(const Poll& poll);
    QCoro::Task<> giveUpOnAnswers(const Poll& poll);

    Services m_services;
};

}  // namespace harkwell
