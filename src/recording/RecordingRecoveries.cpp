#include "recording/RecordingRecoveries.h"

#include "recording/RecorderLog.h"
#include "recording/RecordingRecovery.h"

#include <algorithm>

namespace harkwell {

namespace {

void newestFirst(QList<RecordingSidecar>& list)
{
    std::stable_sort(
        list.begin(), list.end(), [](const RecordingSidecar& a, const RecordingSidecar& b) { return a.startedAt > b.startedAt; });
}

}  // namespace

void RecordingRecoveries::add(const RecordingSidecar& sidecar)
{
    m_offered.removeIf([&](const RecordingSidecar& s) { return s.id == sidecar.id; });
    m_offered.prepend(sidecar);
    newestFirst(m_offered);
}

void RecordingRecoveries::update(const RecordingSidecar& sidecar)
{
    for (RecordingSidecar& offered : m_offered)
        if (offered.id == sidecar.id)
            offered = sidecar;
}

void RecordingRecoveries::remove(const QString& id)
{
    m_offered.removeIf([&](const RecordingSidecar& s) { return s.id == id; });
}

void RecordingRecoveries::takeScan(
    QList<RecordingSidecar> found, const QList<RecordingSidecar>& listedBefore, const std::optional<QString>& excluding)
{
    if (excluding)
        found.removeIf([&](const RecordingSidecar& s) { return s.id == *excluding; });
    for (const RecordingSidecar& listed : std::as_const(m_offered)) {
        if (listedBefore.contains(listed))
            continue;
        found.removeIf([&](const RecordingSidecar& s) { return s.id == listed.id; });
        found.append(listed);
    }
    newestFirst(found);
    m_offered = std::move(found);
}

std::optional<RecordingSidecar> RecordingRecoveries::toSend(const QString& id, const std::optional<QString>& active) const
{
    if (!RecordingPaths::isWorkFolderName(id)) {
        RecorderLog::write(QStringLiteral("recovery: “%1” is not a recording id; not sending").arg(id));
        return std::nullopt;
    }
    if (active == id)
        return std::nullopt;
    if (m_inFlight.contains(id)) {
        RecorderLog::write(QStringLiteral("recovery: %1 is already being sent").arg(id));
        return std::nullopt;
    }
    std::optional<RecordingSidecar> sidecar = RecordingRecovery::loadSidecar(id);
    if (!sidecar)
        for (const RecordingSidecar& s : m_offered)
            if (s.id == id) {
                sidecar = s;
                break;
            }
    if (!sidecar)
        RecorderLog::write(QStringLiteral("recovery: %1 not found").arg(id));
    return sidecar;
}

}  // namespace harkwell
