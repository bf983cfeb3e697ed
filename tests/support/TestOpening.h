#pragma once
// An Opening over a test's desktop: files and links land in `workspace`, web links count as
// handled as the desktop's MIME database has them, and a file's presence is looked at by a real
// child process on a pool of the test's own.

#include "foundation/Opening.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/schemes/SchemeHandlers.h"
#include "platform/threads/ThreadPool.h"
#include "platform/workspace/Workspace.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSet>

namespace harkwell::test {

class TestOpening {
public:
    // `workspace` outlives this.
    explicit TestOpening(Workspace& workspace, QSet<QString> linkSchemes = {QStringLiteral("http"), QStringLiteral("https")})
        : schemes(std::move(linkSchemes)), opening(workspace, schemes, lookups, runner)
    {
    }
    // A file's open asked ends here, while what it reaches is still there: the queued start, the
    // look, and the hand-over it queues back. (A link's lookup over the fake ends at once; the
    // shared pool is not waited for, since a test's frozen mount may hold it up.)
    ~TestOpening()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        lookups.waitForDone();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }
    TestOpening(const TestOpening&) = delete;
    TestOpening& operator=(const TestOpening&) = delete;

    operator const Opening&() const { return opening; }

    SpawnProcessRunner runner;
    FakeSchemeHandlers schemes;
    ThreadPool lookups;
    const Opening opening;
};

}  // namespace harkwell::test
