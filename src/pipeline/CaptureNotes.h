#pragma once
// A capture's note as the steps of its road read and mark it: its frontmatter read, its job status
// written (never while the vault's disk does not answer), and a capture's end reported to the
// notifier with the status it ended on. Main thread; the file work runs on workers.

#include "foundation/InboxFrontmatter.h"
#include "pipeline/CaptureEvent.h"
#include "pipeline/VaultDisk.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace harkwell {

class ProcessRunner;
class StuckMounts;

class CaptureNotes final : public QObject {
    Q_OBJECT
public:
    struct Services {
        std::function<QString()> vault;                   // the vault as the settings name it now
        StuckMounts* stuckMounts = nullptr;               // the vault's probes that stayed stuck, for every later one
        ProcessRunner* processes = nullptr;               // asks whether the vault's disk answers, off the main thread
        std::function<void(const CaptureEvent&)> report;  // what the notifier hears
    };

    explicit CaptureNotes(Services services, QObject* parent = nullptr);

    QString vault() const { return m_services.vault(); }
    // The one way the capture road reaches the vault's notes and audio copies.
    VaultDisk disk() const { return VaultDisk(*m_services.stuckMounts, *m_services.processes); }

    QCoro::Task<std::optional<InboxFrontmatter>> read(QString id) const;
    // A status that cannot be written changes nothing on the road; the next write tries again.
    QCoro::Task<> writeJobStatus(QString id, QString status) const;
    // Writes the status, then reports the failure with it. (Callers hand coroutines named values or
    // literals only: g++ 12 may destroy a temporary of a co_await expression twice.)
    QCoro::Task<> fail(QString id, const char* status);
    void report(const CaptureEvent& event) const { m_services.report(event); }

private:
    Services m_services;
};

}  // namespace harkwell
