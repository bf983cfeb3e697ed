#pragma once
// The wall-clock moment this process began its start: a file changed since then arrived while
// the start was under way, so it is not one of those already there. The application's entry point
// marks it first of all; a program that never marks it has none. Any thread.

#include <QDateTime>

namespace harkwell {

class LaunchMoment {
public:
    LaunchMoment() = delete;

    // An invalid moment takes the mark away.
    static void mark(const QDateTime& moment);
    // Invalid while unmarked.
    static QDateTime moment();
};

}  // namespace harkwell
