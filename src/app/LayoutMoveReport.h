#pragma once
// What the move of an earlier build's ~/Library files did, in the log; a file kept because another
// took its place is the user's to settle, so it is also said in a notice, once.

#include "platform/paths/LayoutMove.h"

namespace harkwell {
class Notifications;
}  // namespace harkwell

namespace harkwell::LayoutMoveReport {

// Title and body of the notice for one kept file (%1 the kept file, %2 the one in its place).
inline constexpr char kConflictTitle[] = "harkwell: a file of an earlier build was kept";
inline constexpr char kConflictBody[]
    = "%1 was not moved, since %2 already exists. Keep the one you want at %2 and delete the other.";

// At start-up, right after the move; the notices go to `notifications`.
void report(const LayoutMove::Outcome& outcome, Notifications& notifications);

}  // namespace harkwell::LayoutMoveReport
