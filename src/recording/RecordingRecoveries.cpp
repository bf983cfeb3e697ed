/*
 * Keeps the offered list of unfinished recordings and the set of ids being sent, and sends or
 * discards them through the Session callbacks. launchCheck() scans the work folders on the shared
 * pool and merges the result with takeScan(), so offers added while the scan ran survive. send()
 * goes through toSend(), re-measures a sidecar flagged silent, then hands it to RecordingHandOver
 * and lets sent() settle the session. An id stays in m_inFlight while it is being measured or
 * handed over, and both send() and discard() refuse an id found there.
 */
#include "recording/RecordingRecoveries.h"

#include "platform/threads/MainThread.h"

#include "platform/threads/ThreadPool.h"
#include "recording/RecorderLog.h"
#include "recording/RecordingHandOver.h"
#include "recording/RecordingRecovery.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorofuture.h>

#include <algorithm>

namespace harkwell {

namespace {

// Stable, so sidecars with equal start times keep their order.
void newestFirst(QList<RecordingSidecar>& list)
{
    std::stable_sort(
        list.begin(), list.end(), [](const RecordingSidecar& a, const RecordingSidecar& b) { return a.startedAt > b.startedAt; });
}

void log(const QString& message) { RecorderLog::write(message); }

}  // namespace

RecordingRecoveries::RecordingRecoveries(Session session) : m_session(std::move(session)) { }

std::optional<QString> RecordingRecoveries::activeId() const
{
    // Only an active session's id is kept out of scans and sends. The current id of an idle or
    // failed session can still be offered.
    return m_session.state().isActive() ? m_session.currentId() : std::nullopt;
}

QCoro::Task<> RecordingRecoveries::launchCheck()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Leftover aggregates are destroyed only when the session is neither active nor starting.
    if (m_session.hardware && !m_session.state().isActive() && m_session.state().kind != RecordingState::Kind::Starting)
        RecordingRecovery::destroyLeftoverAggregates(*m_session.hardware);
    const std::optional<QString> excluding = activeId();
    // A copy of the offers as the scan begins, which takeScan() uses to tell which offers were
    // added during it.
    const QList<RecordingSidecar> listedBefore = m_offered;
    // Guarded pointer: if the owner is destroyed while the scan runs, the coroutine returns
    // without touching the session.
    const QPointer<QObject> owner(m_session.owner);
    // Process-wide: on the shared pool (hw.pool), named in main().
    QList<RecordingSidecar> found = co_await ThreadPool::shared().run([excluding] { return RecordingRecovery::scan(excluding); });
    if (!owner)
        co_return;
    // The session went on meanwhile: a recording started during the scan is not offered.
    takeScan(std::move(found), listedBefore, activeId());
    m_session.changed();
    if (m_offered.isEmpty())
        co_return;
    QStringList ids;
    for (const RecordingSidecar& s : m_offered)
        ids.append(s.id);
    log(QStringLiteral("%1 unfinished recording(s) found: %2").arg(QString::number(ids.size()), ids.join(QStringLiteral(", "))));
}

QCoro::Task<> RecordingRecoveries::send(QString id)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    std::optional<RecordingSidecar> sidecar = toSend(id, activeId());
    if (!sidecar)
        co_return;

    if (RecordingRecovery::flaggedSilent(*sidecar)) {
        // The flags were written while the recording ran; what is sent is the audio. Held as in
        // flight meanwhile, so a second press waits for this one.
        setInFlight(id);
        // Process-wide: on the shared pool (hw.pool), named in main().
        QFuture<RecordingSidecar> measuring
            = ThreadPool::shared().run([flagged = *sidecar] { return RecordingRecovery::remeasureSilence(flagged); });
        // The sidecar is replaced by the re-measured one. remeasureSilence() has already saved it
        // if its flags changed.
        sidecar = co_await measuring;
        // Marked landed before the second check, so a refused recording is left free to discard. A
        // real send marks it in flight again.
        setLanded(id);
        update(*sidecar);
        m_session.changed();
    }
    // Checked again on the re-measured sidecar, so it is refused only if the audio still holds no
    // sound on any side it names.
    if (RecordingRecovery::flaggedSilent(*sidecar)) {
        refuseSilent(id);
        co_return;
    }

    setInFlight(id);
    // The send drives the session state only when nothing else is running. Otherwise only the menu
    // is refreshed, and sent() reports through the last result.
    const bool ownsSession = !m_session.busy();
    if (ownsSession)
        m_session.setState({RecordingState::Kind::Finishing, {}});
    else
        m_session.changed();

    // Missing end times are filled from the last segment file's time, and the result is written to
    // recording.json before the hand-over.
    const RecordingSidecar closed = RecordingRecovery::closeOpenEnds(*sidecar);
    RecordingRecovery::saveSidecar(closed);
    log(QStringLiteral("recovery: sending %1 (%2 segment(s))").arg(id, QString::number(closed.segments.size())));
    auto sending = m_session.handOver->send(closed);
    const auto summary = co_await sending;
    sent(id, summary, ownsSession);
}

void RecordingRecoveries::refuseSilent(const QString& id)
{
    log(QStringLiteral("recovery: %1 is digital silence on every side; not sending").arg(id));
    const QString text = QStringLiteral("Recording ") + id
                         + QStringLiteral(" is silent: no audio reached harkwell, so there is nothing to transcribe. "
                                          "Discard it.");
    // While the session is busy its state is left alone and the refusal is only shown as the last
    // result.
    if (m_session.busy())
        m_session.setLastResult(text);
    else
        m_session.setState(RecordingState::failed(text));
}

void RecordingRecoveries::sent(const QString& id, const std::expected<QString, QString>& summary, bool ownsSession)
{
    if (summary) {
        // On success the offer is dropped. Removing the work folder is left to the hand-over.
        remove(id);
        m_session.setLastResult(*summary);
        // If the sent recording is also the session's current one, the session forgets it.
        if (m_session.currentId() == id)
            m_session.forgetCurrent();
        if (ownsSession) {
            m_session.clearWarnings();
            m_session.setState({RecordingState::Kind::Idle, {}});
        }
    } else {
        log(QStringLiteral("recovery: sending %1 failed: %2").arg(id, summary.error()));
        const QString text = QStringLiteral("Could not send the recording ") + id + QStringLiteral(": ") + summary.error()
                             + QStringLiteral(". It is kept.");
        if (ownsSession)
            m_session.setState(RecordingState::failed(text));
        else
            m_session.setLastResult(text);
    }
    // Landed whatever the outcome, so a failed send can be tried again. On failure the offer stays
    // listed.
    setLanded(id);
    m_session.changed();
}

void RecordingRecoveries::discard(const QString& id)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Checked before anything touches the disk, since the id names the folder to delete.
    if (!RecordingPaths::isWorkFolderName(id)) {
        log(QStringLiteral("recovery: “%1” is not a recording id; not discarding").arg(id));
        return;
    }
    // The recording under way is never discarded. This returns without a log line.
    if (m_session.currentId() == id && m_session.state().isActive())
        return;
    if (isInFlight(id)) {
        log(QStringLiteral("recovery: %1 is being sent; not discarding it").arg(id));
        return;
    }
    // The offer is dropped even if removing the folder fails (removeWorkFolder logs that), so a
    // later scan may offer the recording again.
    RecordingRecovery::removeWorkFolder(id);
    remove(id);
    log(QStringLiteral("recovery: discarded %1").arg(id));
    if (m_session.currentId() == id) {
        m_session.forgetCurrent();
        // A Failed state is cleared to Idle only when the discarded recording was the current one.
        if (m_session.state().kind == RecordingState::Kind::Failed) {
            m_session.clearWarnings();
            m_session.setState({RecordingState::Kind::Idle, {}});
        }
    }
    m_session.changed();
}

void RecordingRecoveries::add(const RecordingSidecar& sidecar)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Any earlier offer of the same id goes first, so each id is offered once.
    m_offered.removeIf([&](const RecordingSidecar& s) { return s.id == sidecar.id; });
    m_offered.prepend(sidecar);
    newestFirst(m_offered);
}

void RecordingRecoveries::update(const RecordingSidecar& sidecar)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // Only replaces existing offers. A sidecar whose id is not offered is ignored.
    for (RecordingSidecar& offered : m_offered)
        if (offered.id == sidecar.id)
            offered = sidecar;
}

void RecordingRecoveries::remove(const QString& id)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    m_offered.removeIf([&](const RecordingSidecar& s) { return s.id == id; });
}

void RecordingRecoveries::takeScan(
    QList<RecordingSidecar> found, const QList<RecordingSidecar>& listedBefore, const std::optional<QString>& excluding)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (excluding)
        found.removeIf([&](const RecordingSidecar& s) { return s.id == *excluding; });
    // Offers not found in `listedBefore` were added or changed while the scan ran, and each
    // replaces the scanned copy of its id. contains() compares whole sidecars, so an offer changed
    // by update() meanwhile also counts. Example: offers [A] before, [A, B] now, and a scan that
    // found [A', B'] give [A', B].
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
    HARKWELL_ASSERT_MAIN_THREAD();
    if (!RecordingPaths::isWorkFolderName(id)) {
        log(QStringLiteral("recovery: “%1” is not a recording id; not sending").arg(id));
        return std::nullopt;
    }
    // The active recording is never sent, and this case is not logged.
    if (active == id)
        return std::nullopt;
    if (m_inFlight.contains(id)) {
        RecorderLog::write(QStringLiteral("recovery: %1 is already being sent").arg(id));
        return std::nullopt;
    }
    // The recording.json on disk comes first. The offered copy is used only when the file cannot
    // be loaded.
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
