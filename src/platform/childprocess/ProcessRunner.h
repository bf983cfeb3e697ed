#pragma once
// Runs a tool that may hang (a listing of a network mount) under a time limit: by argument vector,
// never through shell text, in a process group of its own so that the whole group can be ended
// when the limit comes. Blocks the calling thread; safe to call from several threads at once.

#include "platform/childprocess/ProcessError.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace harkwell {

struct ProcessRun {
    enum class Ending { Exited, Signalled, KilledAtLimit };

    Ending ending = Ending::Exited;
    int exitCode = -1;  // when Exited
    QByteArray output;  // standard output, as far as it came before the end

    // Set when the child was killed at the limit and had still not gone shortly after (stuck in
    // the kernel, as on a frozen mount): true until it is gone.
    std::shared_ptr<const std::atomic<bool>> lingering;

    bool succeeded() const { return ending == Ending::Exited && exitCode == 0; }
    bool stillRunning() const { return lingering && lingering->load(); }
};

struct ProcessOptions {
    QByteArray workingFolder;    // the caller's when empty
    bool captureErrors = false;  // read standard error instead of standard output (which goes to the null device)
    bool shareErrors = false;    // standard error is the caller's, not the null device (unless captured)
    int passedDescriptor = -1;   // when set, the child has it as its descriptor 3
};

// A child kept to answer one request after another: it reads each request as a line of its standard
// input and answers in lines of its standard output, both one end of a socket pair, so that an open
// file can travel with a request. Used by one thread at a time; destroying it ends the child (its
// whole process group), which is left behind, as at a run's limit, when the kernel still holds it.
class ProcessConversation {
public:
    enum class Verdict { More, Whole, Stop };

    virtual ~ProcessConversation() = default;
    // Sends `request` and a newline, with `descriptor` (when not -1) passed along; false when the
    // child no longer reads.
    virtual bool send(const QByteArray& request, int descriptor = -1) = 0;
    // Hands each line the child prints (without its newline) to `line` as it comes, until `line`
    // answers Whole (the answer is complete: the child is kept for the next request) or Stop (nobody
    // waits any more: the child is killed). A child that prints nothing for `idle` is killed.
    // Nothing when the answer came whole, else how the child ended; after that end, no request is
    // answered any more.
    virtual std::optional<ProcessRun> receive(
        std::chrono::milliseconds idle, const std::function<Verdict(const QByteArray& line)>& line)
        = 0;
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // `arguments` begins with the program, looked up on PATH. Standard input and error are the null
    // device. At `limit` the child's whole process group is killed (SIGKILL) and what it printed by
    // then is returned. Fails only when the program cannot be started.
    // Arguments as the system takes them: bytes, so a file name that is not valid UTF-8 gets through.
    virtual std::expected<ProcessRun, ProcessError> run(
        const QList<QByteArray>& arguments, std::chrono::milliseconds limit, const ProcessOptions& options)
        = 0;
    // As run(), but each line of standard output (without its newline) goes to `line` as soon as it
    // comes, and the limit counts from the child's start and then from each line: a child that
    // prints nothing for `idle`, or whose line `line` answers false, is killed. What follows its last
    // whole line is left in the result's output.
    virtual std::expected<ProcessRun, ProcessError> stream(const QList<QByteArray>& arguments, std::chrono::milliseconds idle,
        const std::function<bool(const QByteArray& line)>& line, const ProcessOptions& options);
    // Starts `arguments` as a child kept for a conversation (see ProcessConversation); standard
    // error as `options` says. A runner that cannot keep a child says so.
    virtual std::expected<std::unique_ptr<ProcessConversation>, ProcessError> converse(
        const QList<QByteArray>& arguments, const ProcessOptions& options);
    // Text arguments in the file-name encoding.
    std::expected<ProcessRun, ProcessError> run(
        const QStringList& arguments, std::chrono::milliseconds limit, const ProcessOptions& options = {});
};

}  // namespace harkwell
