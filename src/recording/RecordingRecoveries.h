#pragma once
// The unfinished recordings the menu offers to send or discard, newest first, and those being
// sent now. Main thread only.

#include "foundation/RecordingTypes.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace harkwell {

class RecordingRecoveries {
public:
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
    QList<RecordingSidecar> m_offered;
    QSet<QString> m_inFlight;
};

}  // namespace harkwell
