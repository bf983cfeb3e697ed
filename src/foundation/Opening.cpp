#include "foundation/Opening.h"

#include "foundation/HarkwellLog.h"
#include "platform/files/FileNames.h"
#include "platform/schemes/SchemeHandlers.h"
#include "platform/threads/ThreadPool.h"
#include "platform/workspace/Workspace.h"

#include <QCoreApplication>

#include <functional>

namespace harkwell {

namespace {

void logFailure(const QUrl& url, const QString& reason)
{
    const QString target = url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded);
    HarkwellLog::log(QStringLiteral("[harkwell] open %1 failed -- %2").arg(target, reason));
}

const QString kNoApplication = QStringLiteral("No application knows how to open it.");

void onMainThread(std::function<void()> work)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        work();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// Logs a failure, and tells the caller.
void fail(const QUrl& url, const QString& reason, const Opening::Opened& opened)
{
    logFailure(url, reason);
    if (opened)
        opened(reason);
}

}  // namespace

Opening::Opening(Workspace& workspace, const SchemeHandlers& schemeHandlers, ThreadPool& lookups, ProcessRunner& runner)
    : m_workspace(workspace), m_schemeHandlers(schemeHandlers), m_lookups(lookups), m_runner(runner)
{
}

void Opening::openLater(const QUrl& url, Opened opened) const
{
    onMainThread([this, url, opened = std::move(opened)] { open(url, opened); });
}

void Opening::hand(const QUrl& url, const Opened& opened) const
{
    m_workspace.open(url, [url, opened](const std::optional<QString>& failure) {
        if (failure)
            fail(url, *failure, opened);
        else if (opened)
            opened(std::nullopt);
    });
}

// By a child process: a file on a frozen mount would hold up any thread that looked itself.
Opening::Presence Opening::presenceOf(const QUrl& url) const
{
    const auto looked = m_runner.run(QList<QByteArray>{"test", "-e", FileNames::nativePath(url)}, kLookLimit, {});
    if (!looked)
        return Presence::Exists;  // nothing to look with: the desktop says what it finds
    if (looked->ending == ProcessRun::Ending::KilledAtLimit)
        return Presence::NotAnswering;
    return looked->succeeded() ? Presence::Exists : Presence::Missing;
}

void Opening::open(const QUrl& url, const Opened& opened) const
{
    // The desktop hands a missing file to a helper that fails out of sight; say so here instead.
    if (url.isLocalFile()) {
        m_lookups.start([this, url, opened] {
            const Presence presence = presenceOf(url);
            onMainThread([this, url, opened, presence] {
                switch (presence) {
                case Presence::Exists:
                    hand(url, opened);
                    break;
                case Presence::Missing:
                    fail(url, QStringLiteral("The file doesn’t exist."), opened);
                    break;
                case Presence::NotAnswering:
                    fail(url, QStringLiteral("The disk the file is on doesn’t answer."), opened);
                    break;
                }
            });
        });
        return;
    }
    // The desktop's opener says yes to any link and fails out of sight when nothing handles it, so
    // the handler is looked up first; the lookup runs a program, which the main thread never waits on.
    // Process-wide: on the shared pool (hw.pool), named in main().
    ThreadPool::shared().start([this, url, opened] {
        const bool handled = m_schemeHandlers.hasHandler(url);
        onMainThread([this, url, opened, handled] {
            if (handled)
                hand(url, opened);
            else
                fail(url, kNoApplication, opened);
        });
    });
}

}  // namespace harkwell
