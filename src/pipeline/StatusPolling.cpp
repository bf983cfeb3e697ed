/*
 * Polls one capture's status at the service until polling reaches an end. start launches claimed,
 * which runs untilDone and releases the capture's claim afterwards. untilDone sleeps on the
 * interval schedule, asks for the status and hands the answer to answered, notFound or failed.
 * Each of these updates the shared Poll record and returns Step::Next to ask again or Step::End to
 * stop. Every ending that gives up writes a failure status into the note through
 * CaptureNotes::fail. Every coroutine re-checks a QPointer after each await before touching the
 * object.
 */
#include "pipeline/StatusPolling.h"

#include "foundation/HarkwellLog.h"
#include "foundation/JobStatus.h"
#include "pipeline/CaptureEvent.h"
#include "pipeline/CaptureNotes.h"
#include "pipeline/TranscriptFetch.h"
#include "platform/clock/Clock.h"

#include <QPointer>

namespace harkwell {

namespace {

void log(const QString& line) { HarkwellLog::log(QStringLiteral("[harkwell] capture pipeline: ") + line); }

bool isDoneSourceStatus(const std::optional<QString>& status)
{
    // Any one of these three source statuses means the document is finished.
    return status == QLatin1String("success") || status == QLatin1String("completed") || status == QLatin1String("done");
}

}  // namespace

StatusPolling::StatusPolling(Services services, QObject* parent) : QObject(parent), m_services(std::move(services)) { }

std::chrono::seconds StatusPolling::interval(std::chrono::milliseconds elapsed)
{
    using namespace std::chrono_literals;
    // Example: 45 s in, the wait is 5 s; at 5 min it is 30 s; at 30 min, 120 s; past an hour, 300
    // s.
    if (elapsed < 60s)
        return 5s;
    if (elapsed < 600s)
        return 30s;
    if (elapsed < 3600s)
        return 120s;
    return 300s;
}

void StatusPolling::start(std::shared_ptr<MirelonClient> client, QString id, QString cacheKey, CaptureClaims::Claim claim)
{
    // The returned task is not awaited; it runs on by itself, carrying the claim.
    claimed(std::move(client), std::move(id), std::move(cacheKey), std::move(claim));
}

QCoro::Task<> StatusPolling::claimed(
    std::shared_ptr<MirelonClient> client, QString id, QString cacheKey, CaptureClaims::Claim claim)
{
    co_await untilDone(std::move(client), id, std::move(cacheKey));
    // Runs also when untilDone returned because the object went, so the claim is never kept past
    // polling.
    claim.release();
}

// Where one capture's poll stands between its waits.
struct StatusPolling::Poll {
    std::shared_ptr<MirelonClient> client;
    QString id;
    QString key;  // the cache key asked for: another one once the document moved
    std::chrono::milliseconds start{0};
    int notFound = 0;  // 404 answers in a row
    // Set after the one findAgain that moved the key. A second run of 404s then gives up instead
    // of looking again.
    bool reResolved = false;
    // Set when asking the source found it not done, so each key is probed at most once unless a
    // fetch after a done probe asks for another try.
    bool probed = false;
    // Status answers and transcript answers that cannot be used, each counted in a row.
    int unusableStatus = 0;
    int unusableFetch = 0;
    QString unusableWhy;
};

QCoro::Task<> StatusPolling::untilDone(std::shared_ptr<MirelonClient> client, QString id, QString cacheKey)
{
    // A poll runs for hours and the pipeline may go meanwhile (its owner ends): after every wait the
    // poll looks whether it is still there before touching it.
    QPointer<StatusPolling> self(this);
    Clock& clock = *m_services.clock;
    Poll poll{std::move(client), id, cacheKey, clock.monotonic()};

    // These checks come before the first sleep, so a key that cannot be asked fails at once
    // instead of after the first wait.
    if (timedOut(poll)) {
        co_await endWithTimeout(poll);
        co_return;
    }
    if (keyUnaskable(poll)) {
        co_await giveUpOnKey(poll);
        co_return;
    }
    for (;;) {
        // The first status request goes out only after the first 5 s wait.
        co_await clock.sleep(interval(clock.monotonic() - poll.start));
        if (!self)
            co_return;
        const auto answer = co_await poll.client->status(poll.key);
        if (!self)
            co_return;
        Step step = Step::Next;
        if (answer) {
            step = co_await answered(poll, *answer);
        } else {
            const ClientError& error = answer.error();
            // Only a 404 counts toward the not-found limit. Every other error goes to failed.
            if (error.kind == ClientError::Kind::RequestFailed && error.status == 404)
                step = co_await notFound(poll);
            else
                step = co_await failed(poll, error);
        }
        if (step == Step::End)
            co_return;
    }
}

QCoro::Task<StatusPolling::Step> StatusPolling::answered(Poll& poll, const PipelineStatus& answer)
{
    QPointer<StatusPolling> self(this);
    // Any usable status answer breaks the run of unusable ones.
    poll.unusableStatus = 0;
    const QString text
        = answer.transcription ? answer.transcription->status.value_or(QStringLiteral("unknown")) : QStringLiteral("unknown");
    // "done" goes into the note only with its transcript; until then the note stays resumable.
    const bool serviceDone = text == QLatin1String(JobStatus::kCompleted) || text == QLatin1String(JobStatus::kDone);
    // "done" is written as "completed", so only TranscriptFetch's write of the transcript marks
    // the note done.
    const QString mirrored = text == QLatin1String(JobStatus::kDone) ? QString::fromLatin1(JobStatus::kCompleted) : text;
    co_await m_services.notes->writeJobStatus(poll.id, mirrored);
    if (!self)
        co_return Step::End;

    if (serviceDone) {
        if (co_await fetchOrGiveUp(poll) == Step::End)
            co_return Step::End;
    } else if (text == QLatin1String(JobStatus::kFailed)) {
        log(QStringLiteral("Mirelon reported failed for %1").arg(poll.id));
        m_services.notes->report(CaptureEvent::failed(poll.id, text));
        co_return Step::End;
    } else if (poll.key.startsWith(QLatin1String("DOC_")) && !poll.probed) {
        if (co_await probeSource(poll) == Step::End)
            co_return Step::End;
    }
    if (timedOut(poll)) {
        co_await endWithTimeout(poll);
        co_return Step::End;
    }
    // The 404 run is reset only on an answer that keeps polling going.
    poll.notFound = 0;
    co_return Step::Next;
}

// A document whose status still says pending may be done already: its source is asked once per key.
QCoro::Task<StatusPolling::Step> StatusPolling::probeSource(Poll& poll)
{
    QPointer<StatusPolling> self(this);
    const auto source = co_await poll.client->source(poll.key);
    if (!self)
        co_return Step::End;
    // A failed or not-done source marks the probe made. A done source leaves probed false for a
    // retry.
    if (!source || !isDoneSourceStatus(source->result.status)) {
        poll.probed = true;
        co_return Step::Next;
    }
    log(QStringLiteral("%1 is done in Mirelon (status %2, %3 words)")
            .arg(poll.id, *source->result.status)
            .arg(source->result.word_count.value_or(0)));
    // A fetch that fails here leaves the probe to be made again at the next poll.
    co_return co_await fetchOrGiveUp(poll);
}

QCoro::Task<StatusPolling::Step> StatusPolling::fetchOrGiveUp(Poll& poll)
{
    QPointer<StatusPolling> self(this);
    const TranscriptFetch::Outcome outcome
        = co_await m_services.transcripts->fetchAndWrite(*poll.client, poll.id, poll.key, &poll.unusableWhy);
    if (!self)
        co_return Step::End;
    if (outcome == TranscriptFetch::Outcome::Unusable) {
        // The kMaxUnusableAnswers-th unusable transcript answer in a row gives up; earlier ones
        // wait for the next poll.
        if (++poll.unusableFetch < kMaxUnusableAnswers)
            co_return Step::Next;
        co_await giveUpOnAnswers(poll);
        co_return Step::End;
    }
    poll.unusableFetch = 0;
    // TryAgain polls on; Written and Refused both end polling.
    co_return outcome == TranscriptFetch::Outcome::TryAgain ? Step::Next : Step::End;
}

// After kMaxNotFoundPolls answers of 404 the key is looked up again, once.
QCoro::Task<StatusPolling::Step> StatusPolling::notFound(Poll& poll)
{
    QPointer<StatusPolling> self(this);
    // With kMaxNotFoundPolls at 10, the first nine 404s in a row only count up, and the tenth
    // leads to the lookup.
    if (poll.notFound != kMaxNotFoundPolls - 1) {
        if (timedOut(poll)) {
            co_await endWithTimeout(poll);
            co_return Step::End;
        }
        ++poll.notFound;
        co_return Step::Next;
    }
    if (poll.reResolved) {
        co_await giveUpNotFound(poll);
        co_return Step::End;
    }
    const auto found = co_await m_services.keys->findAgain(*poll.client, poll.id, poll.key);
    if (!self)
        co_return Step::End;
    // A failed lookup gives up with its error as the reason.
    if (!found) {
        poll.unusableWhy = found.error().text();
        co_await giveUpOnAnswers(poll);
        co_return Step::End;
    }
    const std::optional<QString>& moved = *found;
    // No key found, or the same key again, means the service has no document for this capture.
    if (!moved || *moved == poll.key) {
        co_await giveUpNotFound(poll);
        co_return Step::End;
    }
    log(QStringLiteral("%1 moved in Mirelon: %2 -> %3").arg(poll.id, poll.key, *moved));
    if (timedOut(poll)) {
        co_await endWithTimeout(poll);
        co_return Step::End;
    }
    poll.key = *moved;
    if (keyUnaskable(poll)) {
        co_await giveUpOnKey(poll);
        co_return Step::End;
    }
    // The moved key starts fresh: it gets a new run of 404s and a probe of its own.
    poll.reResolved = true;
    poll.probed = false;
    poll.notFound = 0;
    co_return Step::Next;
}

QCoro::Task<StatusPolling::Step> StatusPolling::failed(Poll& poll, const ClientError& error)
{
    log(QStringLiteral("status poll error for %1: %2").arg(poll.id, error.plainDescription()));
    // Only unusable answers are counted. Other errors, such as failed requests, just wait for the
    // next poll until the timeout.
    if (error.isUnusableAnswer() && ++poll.unusableStatus >= kMaxUnusableAnswers) {
        poll.unusableWhy = error.text();
        co_await giveUpOnAnswers(poll);
        co_return Step::End;
    }
    if (timedOut(poll)) {
        co_await endWithTimeout(poll);
        co_return Step::End;
    }
    co_return Step::Next;
}

// kPollTimeout is 21600 s, that is, six hours, measured on the monotonic clock from the poll's
// start.
bool StatusPolling::timedOut(const Poll& poll) const { return m_services.clock->monotonic() - poll.start >= kPollTimeout; }

// A key no request can carry would fail every poll for six hours while the note says "queued".
bool StatusPolling::keyUnaskable(const Poll& poll)
{
    // The key is judged by whether the "sources/<key>/status" address built from the client's base
    // URL is valid.
    return !MirelonClient::address(poll.client->baseUrl(), {QStringLiteral("sources"), poll.key, QStringLiteral("status")})
                .isValid();
}

QCoro::Task<> StatusPolling::endWithTimeout(const Poll& poll)
{
    log(QStringLiteral("polling timed out for %1 (>%2 min)")
            .arg(poll.id)
            .arg(std::chrono::duration_cast<std::chrono::minutes>(kPollTimeout).count()));
    co_await m_services.notes->fail(poll.id, JobStatus::kPollTimeout);
}

QCoro::Task<> StatusPolling::giveUpNotFound(const Poll& poll)
{
    log(QStringLiteral("Mirelon has no document for %1 (cache_key %2); giving up").arg(poll.id, poll.key));
    co_await m_services.notes->fail(poll.id, JobStatus::kFailed);
}

QCoro::Task<> StatusPolling::giveUpOnKey(const Poll& poll)
{
    log(QStringLiteral("cache key %1 for %2 can never be asked for; giving up").arg(poll.key, poll.id));
    co_await m_services.notes->fail(poll.id, JobStatus::kFailed);
}

QCoro::Task<> StatusPolling::giveUpOnAnswers(const Poll& poll)
{
    log(QStringLiteral("Mirelon's answer for %1 cannot be used (%2); giving up after %3 tries")
            .arg(poll.id, poll.unusableWhy, QString::number(kMaxUnusableAnswers)));
    co_await m_services.notes->fail(poll.id, JobStatus::kFailed);
}

}  // namespace harkwell
