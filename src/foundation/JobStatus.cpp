/*
 * Sorts the free-text job statuses kept in notes into counts, retry decisions and resume
 * decisions, comparing each against the JobStatus constants one by one.
 */
#include "foundation/JobStatus.h"

namespace harkwell {

namespace {
bool is(const QString& status, const char* value) { return status == QLatin1String(value); }
}  // namespace

// Statuses matched nowhere below, such as kUnknown, kSkipped or kQueued, count as Pending, as does
// an absent one.
JobStatus::Count JobStatus::countAs(const std::optional<QString>& status)
{
    if (!status)
        return Count::Pending;
    if (is(*status, kUploadFailed) || is(*status, kPollTimeout) || is(*status, kFailed) || is(*status, kPaywalled)
        || is(*status, kAudioRefused))
        return Count::Failed;
    if (is(*status, kProcessing))
        return Count::Processing;
    if (is(*status, kDone))
        return Count::Done;
    return Count::Pending;
}

// kAudioRefused is not in the retry list, so such a note is never uploaded again. A queued note
// whose external id is empty is treated as having none.
bool JobStatus::isRetryable(const std::optional<QString>& status, const std::optional<QString>& externalId)
{
    if (!status)
        return true;
    if (is(*status, kQueued))
        return !externalId || externalId->isEmpty();
    return is(*status, kSkipped) || is(*status, kUploadFailed) || is(*status, kPollTimeout) || is(*status, kFailed)
           || is(*status, kPaywalled);
}

// An absent status is not resumed, even though countAs shows it as pending.
bool JobStatus::isResumable(const std::optional<QString>& status)
{
    if (!status)
        return false;
    return is(*status, kQueued) || is(*status, kUploadFailed) || is(*status, kPollTimeout) || is(*status, kPending)
           || is(*status, kProcessing) || is(*status, kCompleted);
}

}  // namespace harkwell
