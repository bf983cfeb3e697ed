#pragma once
// A desktop tool (xdg-open, xdg-email) that hands a request to another program: its exit says
// whether a program took the request. Most tools end once their program is started; some run the
// program in their own place and wait on it (a mail program, a viewer started by a generic
// handler), which may stay open for as long as the user works in it. So a tool still running after
// a while has started its program, and counts as taken: the caller is never held until the program
// ends. The tool is never killed, since the program it started may be its child.
// Main thread only.

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace harkwell {

class HandOver {
public:
    // Nothing once a program took the request, else why not (user-facing).
    using Answered = std::function<void(const std::optional<QString>& failure)>;
    // What the tool's exit status says, in the user's words.
    using Reasons = std::function<QString(int status)>;

    // Starts `tool`, looked up on PATH, and returns at once; false, with nothing started and no
    // answer to come, when there is no such tool. `answered` runs once, later, on the calling
    // thread (which runs an event loop): at the tool's exit, at a start that failed, or once it has
    // run for `takenAfter`.
    static bool start(const QString& tool, const QStringList& arguments, std::chrono::milliseconds takenAfter, Reasons reasons,
        Answered answered);
};

}  // namespace harkwell
