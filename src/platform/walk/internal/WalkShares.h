#pragma once
// How a walk shares its descriptors and processors among its parts: worked out once on the walk's
// thread before it starts, then read by every part.

#include <algorithm>

namespace harkwell::walk {

struct WalkShares {
    int openFolders = 2;     // folders the walk is in that keep their descriptor
    int waitingBatches = 1;  // batches waiting for their times, each holding its folder's
    int readAheadOpen = 1;   // folders read ahead and not yet taken, each holding its own
    int processors = 1;

    // `budget` descriptors and `processors` the process may run on.
    static WalkShares of(int budget, int processors);
    // Each reader holds up to two descriptors while it opens a folder.
    int mostReaders(int wanted) const { return std::clamp(wanted, 1, std::max(1, (openFolders + readAheadOpen) / 4)); }
};

}  // namespace harkwell::walk
