#include "capture/CaptureCoordinator.h"

#include "foundation/EnvironmentCheck.h"
#include "foundation/HarkwellLog.h"
#include "platform/defaults/Defaults.h"
#include "platform/notifications/Notifications.h"

#include <QFileInfo>
#include <QPointer>

namespace harkwell {

CaptureCoordinator::CaptureCoordinator(CaptureStateStore& store, CaptureProbes probes, FolderSource enabledFolders,
    Notifications& notifications, std::chrono::milliseconds callDeadline)
    : m_store(store), m_probes(probes), m_enabledFolders(std::move(enabledFolders)), m_notifications(notifications),
      m_callDeadline(callDeadline)
{
}

CaptureCoordinator::~CaptureCoordinator()
{
    // Suspended work stays suspended once the queues' threads have stopped; no timer loop may wake
    // first. The folders' threads end here, before anything their polls touch goes: a folder that
    // hangs is let go rather than waited for.
    m_queue.sync([this] {
        ++m_timerGeneration;
        m_queue.clear();
        dropWatchers();
        m_lanes.clear();
    });
}

void CaptureCoordinator::start()
{
    enqueue([this]() -> QCoro::Task<> {
        startWork();
        co_return;
    });
}

void CaptureCoordinator::stop()
{
    enqueue([this]() -> QCoro::Task<> {
        stopWork();
        co_return;
    });
}

void CaptureCoordinator::reload()
{
    enqueue([this]() -> QCoro::Task<> {
        resetWork();
        co_return;
    });
    start();
}

void CaptureCoordinator::setOnNewCapture(NewCaptureHandler handler)
{
    QMutexLocker locker(&m_handlerLock);
    m_onNewCapture = std::move(handler);
}

void CaptureCoordinator::setOnPollFinished(std::function<void(int)> handler)
{
    QMutexLocker locker(&m_handlerLock);
    m_onPollFinished = std::move(handler);
}

void CaptureCoordinator::setOnVoiceMemosAccess(std::function<void(const CaptureAccess::State&)> handler)
{
    QMutexLocker locker(&m_handlerLock);
    m_onVoiceMemosAccess = std::move(handler);
}

std::optional<std::chrono::milliseconds> CaptureCoordinator::slowListing(const QString& folderId) const
{
    QMutexLocker locker(&m_slowLock);
    if (const auto slow = m_slowListings.constFind(folderId); slow != m_slowListings.cend())
        return *slow;
    return std::nullopt;
}

QHash<QString, CaptureCoordinator::Unanswered> CaptureCoordinator::notAnswering() const
{
    QMutexLocker locker(&m_slowLock);
    return m_notAnswering;
}

void CaptureCoordinator::captureCutOff(const QString& folderId)
{
    QMutexLocker locker(&m_slowLock);
    m_cutOff.insert(folderId, m_probes.clock.monotonic());
}

void CaptureCoordinator::noteAnswering(const FolderWatcher& watcher, std::optional<std::chrono::milliseconds> pollBegan)
{
    const WatchedFolder& folder = watcher.folder();
    // A watcher that has asked the folder nothing yet (one just made by a start) knows nothing of it.
    const std::optional<bool> answers = watcher.answers();
    if (!answers)
        return;
    bool holdsUp = false;
    bool answersAgain = false;
    {
        QMutexLocker locker(&m_slowLock);
        if (*answers) {
            m_notAnswering.remove(folder.id);
            answersAgain = m_noticed.remove(folder.id);
            // A capture cut off is taken again by the first poll after it that the folder answers
            // through; a tick's look or an earlier poll tells nothing of it (its copy may have been
            // cut off before the folder's own calls hung).
            if (const auto cut = m_cutOff.constFind(folder.id); cut != m_cutOff.cend() && pollBegan && *cut < *pollBegan)
                m_cutOff.erase(cut);
        } else {
            auto unanswered = m_notAnswering.find(folder.id);
            if (unanswered == m_notAnswering.end())
                unanswered = m_notAnswering.insert(
                    folder.id, Unanswered{folder.displayName, m_probes.clock.now(), m_probes.clock.monotonic()});
            unanswered->reason = watcher.failure().value_or(QString());
            holdsUp = m_cutOff.contains(folder.id) && !m_noticed.contains(folder.id)
                      && m_probes.clock.monotonic() - unanswered->sinceMonotonic >= kNotAnsweringNotice;
            if (holdsUp)
                m_noticed.insert(folder.id);
        }
    }
    if (!holdsUp && !answersAgain)
        return;
    NotificationRequest request;
    request.identifier = QStringLiteral("capture-not-answering-") + folder.id;
    request.sound = false;
    if (holdsUp) {
        request.title = folder.displayName + QStringLiteral(" is not answering");
        request.body = QStringLiteral("A recording in it waits to be captured. harkwell takes it as soon as the folder "
                                      "answers again; nothing is lost meanwhile.");
    } else {
        request.title = folder.displayName + QStringLiteral(" answers again");
        request.body = QStringLiteral("The recording that waited in it is captured at the next check.");
    }
    HarkwellLog::log(QStringLiteral("[harkwell] capture: [%1] %2")
                         .arg(folder.displayName, holdsUp ? QStringLiteral("told the user: not answering, with a capture waiting")
                                                          : QStringLiteral("told the user: answering again")));
    // Called on the folders' threads and the coordinator's queue; the centre is asked on its own.
    QPointer<Notifications> centre = &m_notifications;
    QMetaObject::invokeMethod(centre, [centre, request] {
        if (centre)
            centre->add(request);
    });
}

QStringList CaptureCoordinator::overduePolls() const
{
    const std::chrono::milliseconds now = m_probes.clock.monotonic();
    QStringList overdue;
    QMutexLocker locker(&m_slowLock);
    for (auto poll = m_pollsUnderWay.cbegin(); poll != m_pollsUnderWay.cend(); ++poll) {
        if (now - poll->second <= kPollInterval)
            continue;
        QString said = poll->first;
        if (const auto slow = m_slowListings.constFind(poll.key()); slow != m_slowListings.cend())
            said += QStringLiteral(" (slow: %1 s a listing)").arg(QString::number(double(slow->count()) / 1000.0, 'f', 1));
        overdue.append(said);
    }
    overdue.sort();
    return overdue;
}

void CaptureCoordinator::enqueue(TaskQueue::Job job) { m_queue.post(std::move(job)); }

QCoro::Task<> CaptureCoordinator::runTimer(quint64 generation)
{
    // Kept in monotonic time: a wall clock set back would otherwise put the next tick as far ahead.
    Clock& clock = m_probes.clock;
    std::chrono::milliseconds due = clock.monotonic() + kFirstTick;
    for (;;) {
        co_await clock.sleep(std::max(std::chrono::milliseconds::zero(), due - clock.monotonic()));
        if (generation != m_timerGeneration)
            co_return;
        if (!m_tickQueued) {
            m_tickQueued = true;
            m_queue.enqueue([this]() -> QCoro::Task<> {
                m_tickQueued = false;
                tick();
                co_return;
            });
        }
        // Events missed while the queue was held are merged, as a dispatch timer's are.
        const std::chrono::milliseconds now = clock.monotonic();
        while (due <= now)
            due += kPollInterval;
    }
}

CaptureCoordinator::Lane& CaptureCoordinator::lane(const QString& folderId)
{
    std::unique_ptr<Lane>& found = m_lanes[folderId];
    if (!found)
        found = std::make_unique<Lane>();
    return *found;
}

void CaptureCoordinator::startWork()
{
    if (m_timerRunning)
        return;
    dropWatchers();
    const QHash<QString, std::shared_ptr<FolderWatcher>> earlier = std::exchange(m_letGo, {});
    for (const WatchedFolder& folder : m_enabledFolders())
        m_watchers.push_back(std::make_shared<FolderWatcher>(folder, m_store, m_probes, m_callDeadline));
    forgetUnwatched();
    if (m_watchers.empty()) {
        HarkwellLog::log(QStringLiteral("[harkwell] capture: no folders enabled; coordinator idle"));
        return;
    }
    m_timerRunning = true;
    const quint64 generation = ++m_timerGeneration;
    runTimer(generation);

    QStringList names;
    for (const auto& watcher : m_watchers)
        names.append(watcher->folder().displayName);
    const QString started = QStringLiteral("[harkwell] capture: coordinator started (poll=%1s, folders=%2)")
                                .arg(QString::number(kPollInterval.count()), names.join(QStringLiteral(", ")));
    if (m_hasInitialised) {
        HarkwellLog::log(started);
        carryOn(earlier);
        return;
    }
    m_hasInitialised = true;
    // Each index on its folder's thread, ahead of the folder's first poll: a folder that does not
    // answer holds no other folder's index. The start is said once every index has ended (a folder
    // that does not answer ends its own at the call's deadline), so a file that arrives after the
    // line is new, never indexed away as one that was there.
    auto pending = std::make_shared<int>(int(m_watchers.size()));
    for (const auto& watcher : m_watchers) {
        lane(watcher->folder().id).tasks.post([this, watcher, pending, started, generation]() -> QCoro::Task<> {
            watcher->runInitialIndex();
            noteAnswering(*watcher);
            m_queue.run([this, pending, started, generation] {
                if (--*pending == 0 && generation == m_timerGeneration)
                    HarkwellLog::log(started);
            });
            co_return;
        });
    }
    carryOn(earlier);
}

void CaptureCoordinator::carryOn(const QHash<QString, std::shared_ptr<FolderWatcher>>& earlier)
{
    // On the folder's thread after its index, before its first poll: what the earlier watcher left
    // of its first index (a slow folder's names still to be looked at) is the new one's to finish.
    for (const auto& watcher : m_watchers) {
        const std::shared_ptr<FolderWatcher> before = earlier.value(watcher->folder().id);
        if (!before)
            continue;
        lane(watcher->folder().id).tasks.post([watcher, before]() -> QCoro::Task<> {
            watcher->carryOn(*before);
            co_return;
        });
    }
}

void CaptureCoordinator::stopWork()
{
    ++m_timerGeneration;
    m_timerRunning = false;
    dropWatchers();
    forgetUnwatched();
    HarkwellLog::log(QStringLiteral("[harkwell] capture: coordinator stopped"));
}

void CaptureCoordinator::resetWork()
{
    ++m_timerGeneration;
    m_timerRunning = false;
    dropWatchers();
    m_hasInitialised = false;
}

void CaptureCoordinator::dropWatchers()
{
    for (const auto& watcher : m_watchers) {
        watcher->stop();
        m_letGo.insert(watcher->folder().id, watcher);
    }
    m_watchers.clear();
}

void CaptureCoordinator::forgetUnwatched()
{
    QSet<QString> watched;
    for (const auto& watcher : m_watchers)
        watched.insert(watcher->folder().id);
    const auto unwatched = [&watched](const QString& folderId) { return !watched.contains(folderId); };
    QMutexLocker locker(&m_slowLock);
    m_notAnswering.removeIf([&](QHash<QString, Unanswered>::iterator folder) { return unwatched(folder.key()); });
    m_cutOff.removeIf([&](QHash<QString, std::chrono::milliseconds>::iterator folder) { return unwatched(folder.key()); });
    m_noticed.removeIf(unwatched);
}

void CaptureCoordinator::tick()
{
    auto tally = std::make_shared<Tally>();
    tally->generation = m_timerGeneration;
    for (const auto& watcher : m_watchers) {
        noteAnswering(*watcher);
        // A folder whose last call still hangs is skipped without a call; its line was said once.
        if (watcher->hangs())
            continue;
        Lane* folderLane = &lane(watcher->folder().id);
        ++tally->pending;
        folderLane->tasks.run([this, folderLane, watcher, tally] {
            // A poll that has not started yet is this tick's poll as well.
            if (folderLane->pollQueued) {
                m_queue.run([this, tally] { pollEnded(tally, 0); });
                return;
            }
            folderLane->pollQueued = true;
            folderLane->tasks.enqueue([this, folderLane, watcher, tally] {
                folderLane->pollQueued = false;
                return pollFolder(watcher, tally);
            });
        });
    }
    pollEnded(tally, 0);
}

QCoro::Task<> CaptureCoordinator::pollFolder(std::shared_ptr<FolderWatcher> watcher, std::shared_ptr<Tally> tally)
{
    // Counted for as long as the poll's frame lives, to its last step, which may come after the
    // coordinator has gone (a sleep unwound by its clock): the count is the frame's own to hold.
    struct Running {
        explicit Running(std::shared_ptr<std::atomic<int>> count) : count(std::move(count)) { ++*this->count; }
        ~Running() { --*count; }
        std::shared_ptr<std::atomic<int>> count;
    } running(m_pollsRunning);
    int found = 0;
    {
        QMutexLocker locker(&m_slowLock);
        m_pollsUnderWay.insert(watcher->folder().id, {watcher->folder().displayName, m_probes.clock.monotonic()});
    }
    std::optional<std::chrono::milliseconds> began;  // when the folder was listed for the poll, if it answered
    if (!watcher->hangs() && tally->generation == m_timerGeneration) {
        const std::chrono::milliseconds asked = m_probes.clock.monotonic();
        std::optional<QList<FolderEntry>> listed(std::in_place);
        const CaptureAccess::State state = watcher->accessState(&*listed);
        // A state read from a call that never answered says nothing.
        if (watcher->answering()) {
            began = asked;
            m_queue.run([this, state, folder = watcher->folder(), generation = tally->generation] {
                if (generation == m_timerGeneration)
                    reportAccess(state, folder);
            });
            if (state.isOk()) {
                // Each capture goes on the moment it passes the guards, not once the whole folder is done.
                const quint64 generation = tally->generation;
                const QList<FolderWatcher::NewCapture> taken = co_await watcher->poll(
                    [this, generation](const FolderWatcher::NewCapture& capture) { handOver(capture, generation); },
                    std::move(listed));
                found = int(taken.size());
            }
        }
    }
    if (watcher->cutOffMidway())
        captureCutOff(watcher->folder().id);
    noteAnswering(*watcher, began);
    {
        QMutexLocker locker(&m_slowLock);
        m_pollsUnderWay.remove(watcher->folder().id);
        if (const auto slow = watcher->slowListing())
            m_slowListings.insert(watcher->folder().id, *slow);
        else if (watcher->answering())
            m_slowListings.remove(watcher->folder().id);
    }
    // Told on the coordinator's queue, after the access this poll reported.
    m_queue.run([this, tally, found] { pollEnded(tally, found); });
}

void CaptureCoordinator::handOver(const FolderWatcher::NewCapture& capture, quint64 generation)
{
    NewCaptureHandler handler;
    if (generation == m_timerGeneration) {
        QMutexLocker locker(&m_handlerLock);
        handler = m_onNewCapture;
    }
    if (handler)
        handler(capture);
    else  // nobody takes it: the next poll offers it again
        m_store.release(QFileInfo(capture.sourceUrl.toLocalFile()).fileName(), capture.folderId);
}

void CaptureCoordinator::pollEnded(const std::shared_ptr<Tally>& tally, int found)
{
    tally->found += found;
    if (--tally->pending > 0 || tally->generation != m_timerGeneration)
        return;
    std::function<void(int)> pollFinished;
    {
        QMutexLocker locker(&m_handlerLock);
        pollFinished = m_onPollFinished;
    }
    if (pollFinished)
        pollFinished(tally->found);
}

void CaptureCoordinator::reportAccess(const CaptureAccess::State& state, const WatchedFolder& folder)
{
    if (const auto last = m_lastStates.constFind(folder.id); last != m_lastStates.cend() && *last == state)
        return;
    m_lastStates.insert(folder.id, state);
    HarkwellLog::log(
        QStringLiteral("[harkwell] capture: [%1] access -> %2").arg(folder.displayName, state.summary(folder.displayName)));

    if (folder.id == QLatin1String(WatchedFolder::kVoiceMemosId)) {
        std::function<void(const CaptureAccess::State&)> voiceMemosAccess;
        {
            QMutexLocker locker(&m_handlerLock);
            voiceMemosAccess = m_onVoiceMemosAccess;
        }
        if (voiceMemosAccess)
            voiceMemosAccess(state);
    }

    const QString prefix = QStringLiteral("capture-access-") + folder.id + QLatin1Char('-');
    switch (state.kind()) {
    case CaptureAccess::State::Kind::Denied:
        EnvironmentCheck::notifyOnce(
            m_notifications, prefix + QStringLiteral("denied"), state.summary(folder.displayName), state.explanation());
        break;
    case CaptureAccess::State::Kind::Missing:
        // Voice Memos keeps no folder on this system, so its absence is the usual state, not news.
        if (folder.id == QLatin1String(WatchedFolder::kVoiceMemosId))
            break;
        EnvironmentCheck::notifyOnce(
            m_notifications, prefix + QStringLiteral("missing"), state.summary(folder.displayName), state.explanation());
        break;
    case CaptureAccess::State::Kind::Unreadable:
        EnvironmentCheck::notifyOnce(
            m_notifications, prefix + QStringLiteral("unreadable"), state.summary(folder.displayName), state.explanation());
        break;
    // A folder without audio yet is no problem to tell: a folder just added stays so until its
    // first recording, and Linux keeps no recordings in the cloud that would explain it.
    case CaptureAccess::State::Kind::Empty:
    case CaptureAccess::State::Kind::Ok:
    case CaptureAccess::State::Kind::NotConfigured: {
        // Back to health: a later fall into any of the problems notifies again.
        Defaults defaults = Defaults::standard();
        for (const char* suffix : {"denied", "empty", "missing", "unreadable"})
            defaults.remove(EnvironmentCheck::notifiedKey(prefix + QLatin1String(suffix)));
        break;
    }
    }
}

}  // namespace harkwell
