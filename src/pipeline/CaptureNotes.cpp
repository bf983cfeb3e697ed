#include "pipeline/CaptureNotes.h"

#include "platform/threads/ThreadPool.h"

#include <QPointer>

#include <qcoro/qcorofuture.h>

namespace harkwell {

namespace {

// Blocking file work runs on a worker; awaiting the future resumes the task on its own thread.
// Process-wide: on the shared pool (hw.pool), named in main().
template <typename Work> auto offThread(Work work) { return ThreadPool::shared().run(std::move(work)); }

}  // namespace

CaptureNotes::CaptureNotes(Services services, QObject* parent) : QObject(parent), m_services(std::move(services)) { }

QCoro::Task<std::optional<InboxFrontmatter>> CaptureNotes::read(QString id) const
{
    const InboxWriter writer = inbox();
    auto reading = offThread([writer, id] { return writer.frontmatterOf(id); });
    std::optional<InboxFrontmatter> note = co_await reading;
    co_return note;
}

QCoro::Task<> CaptureNotes::writeJobStatus(QString id, QString status) const
{
    const InboxWriter writer = inbox();
    auto writing = disk().run(writer.vaultRoot(), [writer, id, status] { (void)writer.updateMirelonJobStatus(id, status); });
    co_await writing;
}

QCoro::Task<> CaptureNotes::fail(QString id, const char* statusText)
{
    const QString status = QString::fromLatin1(statusText);
    QPointer<CaptureNotes> self(this);
    co_await writeJobStatus(id, status);
    if (self)
        report(CaptureEvent::failed(id, status));
}

}  // namespace harkwell
