/*
 * Keeps the inbox counts, poll times, access state and vault refusals that the menu and Settings
 * show, and emits changed() when they move. A timer loop on its own serial queue counts the
 * inbox's notes at fixed intervals, reaching the vault only when its disk answers. Values made on
 * other threads reach the object's thread through queued invocations before they are stored.
 * recordVaultWrite and recordLeftBehind run on the main thread.
 */
#include "pipeline/CaptureStatus.h"

#include "foundation/InboxNoteFormat.h"
#include "foundation/JobStatus.h"
#include "foundation/Settings.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/paths/Paths.h"
#include "platform/queue/SerialQueue.h"
#include "platform/threads/MainThread.h"

namespace harkwell {

CaptureStatus::CaptureStatus(
    Settings& settings, Clock& clock, FileSystem& files, StuckMounts& stuck, ProcessRunner& runner, QObject* parent)
    : QObject(parent), m_settings(settings), m_clock(clock), m_files(files), m_disk(stuck, runner),
      m_queue(std::make_unique<SerialQueue>(QStringLiteral("hw.cap.status")))
{
}

CaptureStatus::~CaptureStatus()
{
    // Stopping the queue first means no timer loop wakes again to touch what follows.
    ++m_timerGeneration;
    m_queue.reset();
}

void CaptureStatus::start()
{
    // Each start raises the generation, so a loop started earlier returns at its next wake and
    // only the newest one keeps counting.
    const quint64 generation = ++m_timerGeneration;
    m_queue->post([this, generation] { runTimer(generation); });
}

QCoro::Task<> CaptureStatus::runTimer(quint64 generation)
{
    // Deadlines from the start, so the counting time does not push later ticks back; kept in
    // monotonic time, so a wall clock set back or forward moves no count.
    std::chrono::milliseconds next = m_clock.monotonic() + kFirstCount;
    for (;;) {
        // Clamped at zero, so a deadline already passed gives an immediate count instead of a
        // negative sleep.
        co_await m_clock.sleep(std::max(std::chrono::milliseconds::zero(), next - m_clock.monotonic()));
        if (m_timerGeneration.load() != generation)
            co_return;
        refreshLocked();
        // Deadlines missed while the computer slept merge into this one count.
        const std::chrono::milliseconds now = m_clock.monotonic();
        next += kInterval;
        if (next <= now)
            next += ((now - next) / kInterval + 1) * kInterval;
    }
}

void CaptureStatus::refreshLocked()
{
    const QString vault = Paths::expandTilde(m_settings.settings().vaultPath);
    // While the vault's disk does not answer the last counts stand: a look inside would hold this
    // thread, and the process at its end, until it answered.
    (void)m_disk.reach(
        vault, [&](const VaultDisk::Inbox& inbox) { publish(count(inbox->inboxFolder(), m_clock.now(), m_files)); });
}

CaptureStatus::Snapshot CaptureStatus::count(const QString& inboxFolder, const QDateTime& now, FileSystem& files)
{
    Snapshot snapshot;
    const auto entries = files.listFolder(inboxFolder);
    // A folder that cannot be listed gives a snapshot of zeros, and that is published as it is.
    if (!entries)
        return snapshot;

    // Today is counted from local midnight, so it follows the user's calendar day.
    const QDateTime startOfDay = now.toLocalTime().date().startOfDay();
    std::optional<InboxFrontmatter> newest;
    for (const FolderEntry& entry : *entries) {
        if (entry.name.startsWith(QLatin1Char('.')))
            continue;
        const qsizetype dot = entry.name.lastIndexOf(QLatin1Char('.'));
        // Skips names with no dot; hidden names were already skipped above. A note whose
        // frontmatter cannot be read is not counted.
        if (dot <= 0 || QStringView(entry.name).mid(dot + 1) != QLatin1String("md"))
            continue;
        const auto note = InboxNoteFormat::readFrontmatter(inboxFolder + QLatin1Char('/') + entry.name);
        if (!note)
            continue;

        switch (JobStatus::countAs(note->mirelonJobStatus)) {
        case JobStatus::Count::Done:
            ++snapshot.done;
            break;
        case JobStatus::Count::Processing:
            ++snapshot.processing;
            break;
        case JobStatus::Count::Failed:
            ++snapshot.failed;
            break;
        case JobStatus::Count::Pending:
            ++snapshot.pending;
            break;
        }

        if (note->created >= startOfDay)
            ++snapshot.totalToday;
        // Strictly newer only: among notes with the same created time, the first one listed stays.
        if (!newest || note->created > newest->created)
            newest = *note;
    }
    if (newest) {
        snapshot.mostRecentTitle = newest->title;
        snapshot.mostRecentId = newest->id;
    }
    return snapshot;
}

void CaptureStatus::publish(const Snapshot& snapshot)
{
    // Runs on the queue's thread; the snapshot is captured by value and stored on the object's
    // thread before changed() is emitted.
    QMetaObject::invokeMethod(
        this,
        [this, snapshot] {
            m_snapshot = snapshot;
            emit changed();
        },
        Qt::QueuedConnection);
}

void CaptureStatus::recordPoll(int newCaptures)
{
    // The time is taken when the call is made, not when the queued lambda runs.
    const QDateTime at = m_clock.now();
    QMetaObject::invokeMethod(
        this,
        [this, at, newCaptures] {
            m_lastPoll = at;
            if (newCaptures > 0)
                m_lastNewCapture = at;
            emit changed();
        },
        Qt::QueuedConnection);
}

void CaptureStatus::updateAccess(const CaptureAccess::State& state)
{
    QMetaObject::invokeMethod(
        this,
        [this, state] {
            // An unchanged state emits nothing.
            if (m_access == state)
                return;
            m_access = state;
            emit changed();
        },
        Qt::QueuedConnection);
}

QString CaptureStatus::refusalLine(const VaultRefusal& refusal)
{
    return QStringLiteral("The vault cannot take new notes since %1: %2")
        .arg(refusal.since.toLocalTime().toString(QStringLiteral("HH:mm")), refusal.reason);
}

void CaptureStatus::recordVaultWrite(const std::optional<QString>& refusal)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    std::optional<VaultRefusal> next;
    if (refusal)
        next = VaultRefusal{m_vaultRefusal ? m_vaultRefusal->since : m_clock.now(), *refusal};
    if (!refusal) {
        m_refusedSince.reset();
        m_refusalTold = false;
    } else if (!m_refusedSince) {
        m_refusedSince = m_clock.monotonic();
    } else if (!m_refusalTold && m_clock.monotonic() - *m_refusedSince >= kHeldUpNotice) {
        m_refusalTold = true;
        emit vaultHoldsUpCaptures(*refusal);
    }
    // Same since time and reason: changed() is not emitted again.
    if (next == m_vaultRefusal)
        return;
    m_vaultRefusal = next;
    emit changed();
}

void CaptureStatus::recordLeftBehind(const QList<EarlierVaults::LeftBehind>& left)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    // An equal list emits nothing, so repeated reports of the same vaults do not refresh the menu.
    if (left == m_leftBehind)
        return;
    m_leftBehind = left;
    emit changed();
}

}  // namespace harkwell
