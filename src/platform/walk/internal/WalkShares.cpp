/*
 * Splits a descriptor budget by quarters; a budget of 40 gives 10 open folders, 10 waiting batches
 * and 10 read ahead.
 */
#include "platform/walk/internal/WalkShares.h"

namespace harkwell::walk {

WalkShares WalkShares::of(int budget, int processors)
{
    WalkShares shares;
    shares.openFolders = std::clamp(budget / 4, 2, 32);
    shares.waitingBatches = std::clamp(budget / 4, 1, 64);
    shares.readAheadOpen = std::clamp(budget / 4, 1, 64);
    shares.processors = std::max(1, processors);
    return shares;
}

}  // namespace harkwell::walk
