#pragma once
// The unfinished recordings: the list the menu offers to send or discard, newest first, those
// being sent now, and sending or discarding one, beside the session whose state that changes.
// Main thread only.

#include "foundation/RecordingTypes.h"

#include <QList>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <expected>
#include <functional>
#include <optional>

class QObject;

namespace harkwell {

class RecorderHAL;
class RecordingHandOver;

class RecordingRecoveries {
public:
    // The session the recoveries run beside: what they read of it and how they change it.
    struct Session {
        QObject* owner = nullptr;         // a scan that ends after it went touches nothing
        RecorderHAL* hardware = nullptr;  // none: this system cannot record
        RecordingHandOver* handOver = nullptr;
        std::function<const RecordingState&()> state;
        std::function<bool()> busy;  // starting, recording, paused or finishing
        std::function<const std::optional<QString>&()> currentId;
        std::function<void()> forgetCurrent;
        std::function<void(RecordingState)> setState;
        std::function<void(std::optional<QString>)> setLastResult;
        std::function<void()> clearWarnings;
        std::function<void()> changed;
    };

    explicit RecordingRecoveries(Session session);

    // Lists them on a worker (it reads every work folder, and the audio of any recording flagged
    // silent) and publishes the list when done.
    QCoro::Task<> launchCheck();
    QCoro::Task<> send(QString id);
    void discard(const QString& id);

    const QList<RecordingSidecar>& offered() const { return m_offered; }
    const QSet<QString>& inFlight() const { return m_inFlight; }
    bool isInFlight(const QString& id) const { return m_inFlight.contains(id); }
    void setInFlight(const QString& id) { m_inFlight.insert(id); }
    void setLanded(const QString& id) { m_inFlight.remove(id); }

    // Offered (again, in place of an earlier offer of its id).
    void add(const RecordingSidecar& sidecar);
    // The offer of the sidecar's id, brought up to date.
    void update(const RecordingSidecar& sidecar);
    void remove(const QString& id);
    // A scan's list replaces what was offered when it began (`listedBefore`); what was listed
    // meanwhile is newer than what the scan read and stays, and `excluding` (a recording started
    // during the scan) is not offered.
    void takeScan(
        QList<RecordingSidecar> found, const QList<RecordingSidecar>& listedBefore, const std::optional<QString>& excluding);

    // The recording `id` to send now, none when it is not one (logged): not a recording id, the
    // one under way (`active`), already being sent, or not found.
    std::optional<RecordingSidecar> toSend(const QString& id, const std::optional<QString>& active) const;

private:
    std::optional<QString> activeId() const;
    void refuseSilent(const QString& id);
    void sent(const QString& id, const std::expected<QString, QString>& summary, bool ownsSession);

    Session m_session;
    QList<RecordingSidecar> m_offered;
    QSet<QString> m_inFlight;
};

}  // namespace harkwell
