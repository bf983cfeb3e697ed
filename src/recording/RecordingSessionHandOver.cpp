// RecordingSession: handing a finished recording to the capture pipeline (encode, hand over,
// confirm every part in the vault, only then remove the work folder), and the unfinished
// recordings offered in the menu.

#include "recording/RecordingSession.h"

#include "foundation/HarkwellLog.h"
#include "foundation/Settings.h"
#include "platform/media/AudioFileReader.h"
#include "platform/paths/Paths.h"
#include "recording/RecordingEncoder.h"
#include "recording/RecordingRecovery.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <cmath>

namespace harkwell {

namespace {

// Used for two failures: an encode that produced no parts, and a hand-over whose parts could not
// all be confirmed in the vault.
constexpr char kNotInVault[] = "the audio did not arrive in the vault's _inbox/.audio";

// Gives nullopt for a missing path or one that is not a regular file, such as a directory.
// vaultHasParts then treats that part as absent or of unknown size.
std::optional<qint64> fileSize(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() ? std::optional(info.size()) : std::nullopt;
}

// Frames divided by sample rate; for example, 2,646,000 frames at 44100 Hz is 60 s. An unopenable
// file or a non-positive rate gives 0, so that part adds nothing to the total and no division by
// zero happens.
double playingSeconds(const QString& path)
{
    const auto reader = AudioFileReader::open(path);
    if (!reader || (*reader)->format().sampleRate <= 0)
        return 0;
    return double((*reader)->lengthFrames()) / (*reader)->format().sampleRate;
}

// NotPaired, and any value outside the listed cases, reach the final return.
QString uploadName(RecordingSubmitOutcome::Upload upload)
{
    switch (upload) {
    case RecordingSubmitOutcome::Upload::Nothing:
        return QStringLiteral("nothing");
    case RecordingSubmitOutcome::Upload::Uploading:
        return QStringLiteral("uploading");
    case RecordingSubmitOutcome::Upload::UploadOff:
        return QStringLiteral("uploadOff");
    case RecordingSubmitOutcome::Upload::NotPaired:
        break;
    }
    return QStringLiteral("notPaired");
}

// The sort is stable, so sidecars with equal start times keep their relative order. The latest
// startedAt comes first.
void newestFirst(QList<RecordingSidecar>& list)
{
    std::stable_sort(
        list.begin(), list.end(), [](const RecordingSidecar& a, const RecordingSidecar& b) { return a.startedAt > b.startedAt; });
}

// Recovery uses this to decide whether it may drive the session's state itself or must leave a
// running recording's state alone and report through the last result.
bool isBusy(const RecordingState& state)
{
    using Kind = RecordingState::Kind;
    return state.kind == Kind::Starting || state.kind == Kind::Recording || state.kind == Kind::Paused
           || state.kind == Kind::Finishing;
}

}  // namespace

// ---- the hand-over ----------------------------------------------------------------------------

QCoro::Task<std::expected<QString, QString>> RecordingSession::encodeAndSubmit(RecordingSidecar sidecar)
{
    const QString id = sidecar.id;
    const QString folder = RecordingPaths::workFolder(id);
    RecordingRecovery::removeEncodedParts(id);

    // Process-wide: on Qt's shared pool (hw.pool), named in main().
    QFuture<std::expected<QStringList, EncodeError>> encoding
        = QtConcurrent::run([folder, sidecar] { return RecordingEncoder::encode(folder, sidecar); });
    // The encoder runs on the pool over copies of folder and sidecar. The coroutine resumes here
    // when the future finishes.
    const auto parts = co_await encoding;
    if (!parts)
        co_return std::unexpected(parts.error().text());
    // An encode that succeeds with no parts has nothing to hand over, so it counts as not having
    // reached the vault.
    if (parts->isEmpty())
        co_return std::unexpected(QString::fromLatin1(kNotInVault));

    // The sidecar is saved as Encoded before submitting. A failure after this point leaves it on
    // disk in that state, with the work folder kept.
    RecordingSidecar encoded = sidecar;
    encoded.status = QString::fromLatin1(RecordingStatus::kEncoded);
    RecordingRecovery::saveSidecar(encoded);

    // These lists are filled in the same order as parts. vaultHasParts pairs sizes[i] with
    // outcome.partIds[i], so that order must not change.
    QList<std::optional<qint64>> sizes;
    QList<QUrl> urls;
    double duration = 0;
    for (const QString& part : *parts) {
        // The local size is read before the hand-over; the vault's copy must match it later.
        sizes.append(fileSize(part));
        urls.append(QUrl::fromLocalFile(part));
        duration += playingSeconds(part);
    }

    auto submitting = m_services.submitRecording(urls, encoded);
    const RecordingSubmitOutcome outcome = co_await submitting;
    // The status becomes Sent, and the work folder is removed, only after every part is confirmed.
    // Otherwise the error returns and everything local stays.
    if (!vaultHasParts(outcome, sizes))
        co_return std::unexpected(QString::fromLatin1(kNotInVault));

    encoded.status = QString::fromLatin1(RecordingStatus::kSent);
    RecordingRecovery::saveSidecar(encoded);
    removeWorkFolder(id);

    // Values of 60 s or more are shown in rounded minutes: 150 s gives lround(2.5) = 3, so "3
    // min". 59.6 s stays under the threshold and shows as "60 s".
    const QString durationText = duration >= 60 ? QStringLiteral("%1 min").arg(std::lround(duration / 60))
                                                : QStringLiteral("%1 s").arg(std::lround(duration));
    // Only a multi-part recording names its count, for example " in 3 parts". One part adds
    // nothing.
    const QString partsText = parts->size() > 1 ? QStringLiteral(" in %1 parts").arg(parts->size()) : QString();
    log(QStringLiteral("handed over %1%2 (%3), upload %4").arg(id, partsText, durationText, uploadName(outcome.upload)));
    // Uploading reads "Sent"; UploadOff says the upload is off. NotPaired and Nothing both fall
    // through to the closing text that asks the user to connect.
    switch (outcome.upload) {
    case RecordingSubmitOutcome::Upload::Uploading:
        co_return QStringLiteral("Sent ") + id + partsText + QStringLiteral(" (") + durationText + QStringLiteral(")");
    case RecordingSubmitOutcome::Upload::UploadOff:
        co_return QStringLiteral("Saved ") + id + partsText + QStringLiteral(" to _inbox (") + durationText
            + QStringLiteral("); Mirelon upload is off");
    case RecordingSubmitOutcome::Upload::NotPaired:
    case RecordingSubmitOutcome::Upload::Nothing:
        break;
    }
    co_return QStringLiteral("Saved ") + id + partsText + QStringLiteral(" to _inbox (") + durationText
        + QStringLiteral("); connect Mirelon in Settings to transcribe it");
}

// False on an empty list or a count mismatch. Each part needs a non-empty id, a note
// _inbox/<id>.md and audio _inbox/.audio/<id>.m4a. Its size must equal the local one, unless the
// id is listed as reused, where presence alone is enough.
bool RecordingSession::vaultHasParts(const RecordingSubmitOutcome& outcome, const QList<std::optional<qint64>>& sizes) const
{
    if (sizes.isEmpty() || outcome.partIds.size() != sizes.size())
        return false;
    // The vault path comes from settings with a leading tilde expanded, so "~/Vault" becomes the
    // home folder plus "/Vault/_inbox".
    const QDir inbox(Paths::expandTilde(m_services.settings->settings().vaultPath) + QStringLiteral("/_inbox"));
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        const std::optional<QString>& partId = outcome.partIds[i];
        if (!partId || partId->isEmpty())
            return false;
        if (!QFileInfo(inbox.filePath(*partId + QStringLiteral(".md"))).isFile())
            return false;
        const auto copied = fileSize(inbox.filePath(QStringLiteral(".audio/") + *partId + QStringLiteral(".m4a")));
        if (!copied)
            return false;
        // A reused part was not copied from this file, so its size is not compared. A part whose
        // local size is unknown fails unless it is reused.
        if (outcome.reused.contains(*partId))
            continue;
        if (!sizes[i] || *sizes[i] != *copied)
            return false;
    }
    return true;
}

// Only Note warnings are appended. For example, "Sent X" with notes "A" and "B" becomes "Sent X. A
// B".
QString RecordingSession::withNotes(const QString& line) const
{
    QStringList notes;
    for (const RecordingWarning& w : m_warnings)
        if (w.kind == RecordingWarning::Kind::Note)
            notes.append(w.text);
    return notes.isEmpty() ? line : line + QStringLiteral(". ") + notes.join(QLatin1Char(' '));
}

void RecordingSession::removeWorkFolder(const QString& id) { RecordingRecovery::removeWorkFolder(id); }

// ---- unfinished recordings --------------------------------------------------------------------

void RecordingSession::addToRecovery(const RecordingSidecar& sidecar)
{
    // Any entry with the same id is dropped first, so the list never holds an id twice.
    m_pendingRecovery.removeIf([&](const RecordingSidecar& s) { return s.id == sidecar.id; });
    // Prepending puts the new entry ahead of entries with an equal start time, and the stable sort
    // keeps it there.
    m_pendingRecovery.prepend(sidecar);
    newestFirst(m_pendingRecovery);
    emit changed();
}

QCoro::Task<> RecordingSession::launchCheck()
{
    // Leftovers are cleared only while no recording is active or starting, so a live recording's
    // setup is not touched.
    if (isSupported() && !isActive() && m_state.kind != RecordingState::Kind::Starting)
        RecordingRecovery::destroyLeftoverAggregates(*m_services.hardware);
    const std::optional<QString> excluding = isActive() ? m_currentId : std::nullopt;
    // A snapshot taken before the scan; entries not in it afterwards were added or changed while
    // the scan ran.
    const QList<RecordingSidecar> listedBefore = m_pendingRecovery;
    // If the session is destroyed during the scan, the coroutine ends without touching its
    // members.
    const QPointer<RecordingSession> self(this);
    // Process-wide: on Qt's shared pool (hw.pool), named in main().
    QList<RecordingSidecar> found = co_await QtConcurrent::run([excluding] { return RecordingRecovery::scan(excluding); });
    if (!self)
        co_return;
    // The scan's list replaces the old one, but the session went on meanwhile: a recording started
    // during the scan is not offered, and an entry listed meanwhile is newer than what the scan read.
    if (isActive() && m_currentId)
        found.removeIf([&](const RecordingSidecar& s) { return s.id == *m_currentId; });
    for (const RecordingSidecar& listed : std::as_const(m_pendingRecovery)) {
        // contains compares whole sidecars. An entry whose fields changed during the scan, such as
        // a remeasured one, therefore also counts as new and replaces the scan's copy.
        if (listedBefore.contains(listed))
            continue;
        found.removeIf([&](const RecordingSidecar& s) { return s.id == listed.id; });
        found.append(listed);
    }
    newestFirst(found);
    m_pendingRecovery = std::move(found);
    emit changed();
    // changed is emitted even for an empty list; only the log line is skipped.
    if (m_pendingRecovery.isEmpty())
        co_return;
    QStringList ids;
    for (const RecordingSidecar& s : m_pendingRecovery)
        ids.append(s.id);
    log(QStringLiteral("%1 unfinished recording(s) found: %2").arg(QString::number(ids.size()), ids.join(QStringLiteral(", "))));
}

QCoro::Task<> RecordingSession::recoverSend(QString id)
{
    // Rejected ids (malformed, currently recording, already in flight, or not found) end here with
    // nothing changed.
    std::optional<RecordingSidecar> sidecar = recoverable(id);
    if (!sidecar)
        co_return;

    // While the id is in flight, recoverable refuses a second request for it and logs that it is
    // already being sent.
    if (RecordingRecovery::flaggedSilent(*sidecar)) {
        // The flags were written while the recording ran; what is sent is the audio. Held as in
        // flight meanwhile, so a second press waits for this one.
        m_recoveriesInFlight.insert(id);
        // Process-wide: on Qt's shared pool (hw.pool), named in main().
        QFuture<RecordingSidecar> measuring
            = QtConcurrent::run([flagged = *sidecar] { return RecordingRecovery::remeasureSilence(flagged); });
        sidecar = co_await measuring;
        m_recoveriesInFlight.remove(id);
        // The menu's entry is replaced by the remeasured sidecar, so it shows the new silence
        // flags.
        for (RecordingSidecar& offered : m_pendingRecovery)
            if (offered.id == id)
                offered = *sidecar;
        emit changed();
    }
    // A sidecar never flagged skips the remeasure. One still flagged after remeasuring is refused.
    if (RecordingRecovery::flaggedSilent(*sidecar)) {
        refuseSilent(id);
        co_return;
    }

    // The in-flight mark is removed in recoverySent, on success and failure alike.
    m_recoveriesInFlight.insert(id);
    // With no recording busy, recovery takes the session to Finishing and later to Idle or Failed.
    // With one running, it only emits changed and reports through the last result.
    const bool ownsSession = !isBusy(m_state);
    if (ownsSession)
        setState({RecordingState::Kind::Finishing, {}});
    else
        emit changed();

    // Open ends are closed and saved before encoding, so the sidecar on disk matches what is
    // encoded.
    const RecordingSidecar closed = RecordingRecovery::closeOpenEnds(*sidecar);
    RecordingRecovery::saveSidecar(closed);
    log(QStringLiteral("recovery: sending %1 (%2 segment(s))").arg(id, QString::number(closed.segments.size())));
    auto sending = encodeAndSubmit(closed);
    const auto summary = co_await sending;
    recoverySent(id, summary, ownsSession);
}

// A sidecar is read from disk first; the menu's copy is the fallback when loading fails.
std::optional<RecordingSidecar> RecordingSession::recoverable(const QString& id) const
{
    if (!RecordingPaths::isWorkFolderName(id)) {
        log(QStringLiteral("recovery: “%1” is not a recording id; not sending").arg(id));
        return std::nullopt;
    }
    // The active recording is refused without a log line.
    if (m_currentId == id && isActive())
        return std::nullopt;
    if (m_recoveriesInFlight.contains(id)) {
        log(QStringLiteral("recovery: %1 is already being sent").arg(id));
        return std::nullopt;
    }
    std::optional<RecordingSidecar> sidecar = RecordingRecovery::loadSidecar(id);
    if (!sidecar)
        for (const RecordingSidecar& s : m_pendingRecovery)
            if (s.id == id) {
                sidecar = s;
                break;
            }
    if (!sidecar)
        log(QStringLiteral("recovery: %1 not found").arg(id));
    return sidecar;
}

void RecordingSession::refuseSilent(const QString& id)
{
    log(QStringLiteral("recovery: %1 is digital silence on every side; not sending").arg(id));
    const QString text = QStringLiteral("Recording ") + id
                         + QStringLiteral(" is silent: no audio reached harkwell, so there is nothing to transcribe. "
                                          "Discard it.");
    // A busy session keeps its state; the refusal only becomes the last result.
    if (isBusy(m_state))
        setLastResult(text);
    else
        setState(RecordingState::failed(text));
}

void RecordingSession::recoverySent(const QString& id, const std::expected<QString, QString>& summary, bool ownsSession)
{
    // On success, the entry leaves the menu. The current id is cleared if it was this recording,
    // and the session returns to Idle only when recovery owned it.
    if (summary) {
        m_pendingRecovery.removeIf([&](const RecordingSidecar& s) { return s.id == id; });
        setLastResult(*summary);
        if (m_currentId == id)
            m_currentId.reset();
        if (ownsSession) {
            clearWarnings();
            setState({RecordingState::Kind::Idle, {}});
        }
    } else {
        // On failure, the entry stays offered, so it can be sent again or discarded.
        log(QStringLiteral("recovery: sending %1 failed: %2").arg(id, summary.error()));
        const QString text = QStringLiteral("Could not send the recording ") + id + QStringLiteral(": ") + summary.error()
                             + QStringLiteral(". It is kept.");
        if (ownsSession)
            setState(RecordingState::failed(text));
        else
            setLastResult(text);
    }
    // Cleared on both paths, so the id can be sent or discarded again.
    m_recoveriesInFlight.remove(id);
    emit changed();
}

// Applies the same guards as recoverable. The folder is removed even when the id is not in the
// menu's list.
void RecordingSession::recoverDiscard(const QString& id)
{
    if (!RecordingPaths::isWorkFolderName(id)) {
        log(QStringLiteral("recovery: “%1” is not a recording id; not discarding").arg(id));
        return;
    }
    if (m_currentId == id && isActive())
        return;
    if (m_recoveriesInFlight.contains(id)) {
        log(QStringLiteral("recovery: %1 is being sent; not discarding it").arg(id));
        return;
    }
    removeWorkFolder(id);
    m_pendingRecovery.removeIf([&](const RecordingSidecar& s) { return s.id == id; });
    log(QStringLiteral("recovery: discarded %1").arg(id));
    // Discarding the current recording clears its id. A Failed state it left behind returns to
    // Idle, while any other state is kept.
    if (m_currentId == id) {
        m_currentId.reset();
        if (m_state.kind == RecordingState::Kind::Failed) {
            clearWarnings();
            setState({RecordingState::Kind::Idle, {}});
        }
    }
    emit changed();
}

}  // namespace harkwell
