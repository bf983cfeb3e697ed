/*
 * Builds the Working, Finished and Failed states. Each starts from a default value, so fields that
 * belong to other kinds stay zero or empty, and the defaulted equality compares only what the kind
 * sets.
 */
#include "pipeline/BatchProgress.h"

namespace harkwell {

BatchProgress BatchProgress::working(int done, int total, std::optional<QString> current)
{
    BatchProgress progress;
    progress.kind = Kind::Working;
    progress.done = done;
    progress.total = total;
    progress.current = std::move(current);
    return progress;
}

BatchProgress BatchProgress::finished(int succeeded, int skipped, int failed)
{
    BatchProgress progress;
    progress.kind = Kind::Finished;
    progress.succeeded = succeeded;
    progress.skipped = skipped;
    progress.failed = failed;
    return progress;
}

BatchProgress BatchProgress::gatheringFailed(ClientError error)
{
    BatchProgress progress;
    progress.kind = Kind::Failed;
    progress.error = std::move(error);
    return progress;
}

}  // namespace harkwell
