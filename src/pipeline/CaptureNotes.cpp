/*
 * Reads and marks capture notes through the vault disk's runner, which yields nothing when the
 * disk does not answer.
 */
#include "pipeline/CaptureNotes.h"

#include <QPointer>

#include <qcoro/qcorofuture.h>

namespace harkwell {

CaptureNotes::CaptureNotes(Services services, QObject* parent) : QObject(parent), m_services(std::move(services)) { }

QCoro::Task<std::optional<InboxFrontmatter>> CaptureNotes::read(QString id) const
{
    auto reading = disk().run(vault(), [id](const VaultDisk::Inbox& inbox) { return inbox->frontmatterOf(id); });
    const std::optional<std::optional<InboxFrontmatter>> note = co_await reading;
    // An unanswering vault and a missing note both come out as nullopt.
    co_return note ? *note : std::nullopt;
}

QCoro::Task<> CaptureNotes::writeJobStatus(QString id, QString status) const
{
    auto writing
        = disk().run(vault(), [id, status](const VaultDisk::Inbox& inbox) { (void)inbox->updateMirelonJobStatus(id, status); });
    co_await writing;
}

QCoro::Task<> CaptureNotes::fail(QString id, const char* statusText)
{
    const QString status = QString::fromLatin1(statusText);
    // Guards the report against this object being destroyed while the write was awaited.
    QPointer<CaptureNotes> self(this);
    co_await writeJobStatus(id, status);
    if (self)
        report(CaptureEvent::failed(id, status));
}

}  // namespace harkwell
