#pragma once
// Opens a file or link through the desktop without making the caller wait: the request starts on
// the main thread after its current work, and a failure leaves a log line and, for a caller that
// asks, its reason. Whether a file exists is looked at off the main thread, under a time limit, so
// a frozen mount holds up nothing.

#include "platform/workspace/Workspace.h"

#include <QUrl>

#include <chrono>

namespace harkwell {

class ProcessRunner;
class SchemeHandlers;
class ThreadPool;

class Opening {
public:
    // Hands files and links to `workspace`; a link only when `schemeHandlers` knows an application
    // for its scheme. Whether a file exists is asked of a child process run by `runner` on
    // `lookups`, whose looks each end by their limit and which nobody waits for at exit. All four
    // outlive this, and this outlives every open asked of it.
    Opening(Workspace& workspace, const SchemeHandlers& schemeHandlers, ThreadPool& lookups, ProcessRunner& runner);

    // Nothing once an application has it, else why not (a sentence for the user).
    using Opened = Workspace::Opened;

    // Callable from any thread; returns before the open is attempted. `opened`, when given, runs
    // later on the main thread with the outcome.
    void openWithoutWaiting(const QUrl& url, Opened opened = {}) const { openLater(url, std::move(opened)); }

    // How long a file's disk may take to say whether the file exists.
    static constexpr std::chrono::milliseconds kLookLimit{std::chrono::seconds(5)};

private:
    enum class Presence { Exists, Missing, NotAnswering };

    void openLater(const QUrl& url, Opened opened) const;
    void open(const QUrl& url, const Opened& opened) const;
    void hand(const QUrl& url, const Opened& opened) const;
    Presence presenceOf(const QUrl& url) const;

    Workspace& m_workspace;
    const SchemeHandlers& m_schemeHandlers;
    ThreadPool& m_lookups;
    ProcessRunner& m_runner;
};

}  // namespace harkwell
