#pragma once
// The clock of capture: one FolderWatcher per enabled watched folder, an initial index once, and
// every 30 seconds a probe of each folder's access and a poll of the readable ones. Each new capture
// is handed to whoever set onNewCapture (the capture pipeline). Starting, stopping and the ticks run
// in order on the "hw.cap.coord" queue, kept in monotonic time. Each folder's index
// and polls run on a thread of the folder's own, one after another: a poll that waits (size
// re-checks, a slow duration probe) holds only its folder, and a tick that finds the folder's last
// poll still waiting merges into the next one. A folder whose file-system calls stop answering
// costs its own poll one call's deadline (FolderCalls) and is then skipped until the call returns;
// no other folder waits for it.

#include "capture/CaptureAccess.h"
#include "capture/CaptureProbes.h"
#include "capture/CaptureStateStore.h"
#include "capture/FolderWatcher.h"
#include "foundation/WatchedFolder.h"
#include "platform/queue/TaskQueue.h"

#include <QHash>
#include <QMutex>
#include <QSet>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace harkwell {

class Notifications;

class CaptureCoordinator {
public:
    using NewCaptureHandler = std::function<void(const FolderWatcher::NewCapture&)>;
    using FolderSource = std::function<QList<WatchedFolder>()>;

    // `enabledFolders` is read at each start, on the coordinator's queue. `callDeadline`: how long one
    // file-system call in a folder is waited for before the folder counts as not answering.
    // `notifications` takes the one-time notices about a folder's access.
    CaptureCoordinator(CaptureStateStore& store, CaptureProbes probes, FolderSource enabledFolders, Notifications& notifications,
        std::chrono::milliseconds callDeadline = FolderCalls::kDeadline);
    ~CaptureCoordinator();
    CaptureCoordinator(const CaptureCoordinator&) = delete;
    CaptureCoordinator& operator=(const CaptureCoordinator&) = delete;

    // Each returns at once; the work runs later on the queue, in call order.
    void start();
    void stop();
    // Forgets that the initial index ran, then starts: folders whose ledger is empty are indexed again.
    void reload();

    // Called on the folder's thread, once per capture, as soon as the capture passes the guards.
    // The handler marks it seen in the ledger once it has its audio copy and note, or releases it.
    // Set it before start(), clear it after stop().
    void setOnNewCapture(NewCaptureHandler handler);
    // The capture status listens here, on the coordinator's queue: the number of new captures once
    // the polls a tick started have ended, and each reported change of the Voice Memos folder's access.
    void setOnPollFinished(std::function<void(int newCaptures)> handler);
    void setOnVoiceMemosAccess(std::function<void(const CaptureAccess::State&)> handler);

    // Any thread: how long the folder's last listing took, when longer than a call's deadline (its
    // mount answers, slowly); nothing for a folder listed in time or not polled yet.
    std::optional<std::chrono::milliseconds> slowListing(const QString& folderId) const;

    // A folder whose calls stopped answering: its name, and since when (wall clock and monotonic).
    struct Unanswered {
        QString name;
        QDateTime since;
        std::chrono::milliseconds sinceMonotonic{0};
        QString reason;  // the last failure of the process asking it; empty when its disk is silent
    };
    // Any thread: the folders not answering now, by id.
    QHash<QString, Unanswered> notAnswering() const;
    // Any thread: a capture of the folder was cut off because its disk stopped answering (its copy
    // or its quiet period let go); told once the folder has not answered for kNotAnsweringNotice,
    // and forgotten once a poll begun after it has listed the folder.
    void captureCutOff(const QString& folderId);

    // Any thread: what the menu says of the folders whose poll has run longer than a poll interval,
    // one text each: the folder's name, with its last slow listing's time when it has one.
    QStringList overduePolls() const;
    // Any thread: whether a folder's poll is running. One still running when the coordinator goes
    // (at the process's end, a poll waiting on its folder's disk) would go on using it.
    bool pollsUnderWay() const { return m_pollsRunning->load() > 0; }

    static constexpr std::chrono::seconds kPollInterval{30};
    static constexpr std::chrono::seconds kFirstTick{2};
    static constexpr std::chrono::minutes kNotAnsweringNotice{3};

private:
    // One folder's own thread, kept for the coordinator's life: the folder's calls wait there and
    // hold no other folder, and a stop and a start never leave two polls of one folder at once.
    struct Lane {
        Lane() : tasks(QStringLiteral("hw.folder.poll")) { }
        TaskQueue tasks;
        bool pollQueued = false;  // touched only on the lane's thread
    };
    // The polls one tick started; the last to end reports the tick. Touched on the queue's thread.
    struct Tally {
        quint64 generation = 0;
        int pending = 1;  // the tick itself holds one until it has started them all
        int found = 0;
    };

    void enqueue(TaskQueue::Job job);
    QCoro::Task<> runTimer(quint64 generation);

    void startWork();
    // Hands each new watcher what the watcher let go before it, of the same folder, left of its first index.
    void carryOn(const QHash<QString, std::shared_ptr<FolderWatcher>>& earlier);
    void stopWork();
    void resetWork();
    // Lets the watchers go; their folders' threads end whatever they still wait for.
    void dropWatchers();
    // Forgets whether the folders no watcher watches any more answer: nothing would find them answering
    // again, and the menu and Settings would say so of them for good.
    void forgetUnwatched();
    void tick();
    Lane& lane(const QString& folderId);
    // On the folder's thread.
    QCoro::Task<> pollFolder(std::shared_ptr<FolderWatcher> watcher, std::shared_ptr<Tally> tally);
    void handOver(const FolderWatcher::NewCapture& capture, quint64 generation);
    // On the coordinator's queue.
    void pollEnded(const std::shared_ptr<Tally>& tally, int found);
    void reportAccess(const CaptureAccess::State& state, const WatchedFolder& folder);
    // Any thread: keeps whether the folder answers, and tells the user of a capture it holds up
    // (once, after kNotAnsweringNotice) and again once it answers. `pollBegan`: the monotonic moment
    // a poll that has just ended began asking the folder.
    void noteAnswering(const FolderWatcher& watcher, std::optional<std::chrono::milliseconds> pollBegan = std::nullopt);

    CaptureStateStore& m_store;
    CaptureProbes m_probes;
    FolderSource m_enabledFolders;
    Notifications& m_notifications;
    const std::chrono::milliseconds m_callDeadline;

    mutable QMutex m_slowLock;  // guards m_slowListings, written on the folders' threads
    QHash<QString, std::chrono::milliseconds> m_slowListings;
    QHash<QString, std::pair<QString, std::chrono::milliseconds>> m_pollsUnderWay;  // name, monotonic start
    // Shared with each poll's frame: one a fake clock unwinds after the coordinator has gone still
    // counts itself out.
    std::shared_ptr<std::atomic<int>> m_pollsRunning = std::make_shared<std::atomic<int>>(0);
    QHash<QString, Unanswered> m_notAnswering;
    QHash<QString, std::chrono::milliseconds> m_cutOff;  // folders holding up a capture: the monotonic moment it was cut off
    QSet<QString> m_noticed;                             // folders whose holding up was told

    mutable QMutex m_handlerLock;  // guards the three handlers: set from any thread, called on the queue
    NewCaptureHandler m_onNewCapture;
    std::function<void(int)> m_onPollFinished;
    std::function<void(const CaptureAccess::State&)> m_onVoiceMemosAccess;

    // A timer loop, a poll's hand-over or a tick's report of an older generation does nothing.
    // Changed on the queue's thread only.
    std::atomic<quint64> m_timerGeneration{0};

    // Touched only on the queue's thread.
    bool m_timerRunning = false;
    bool m_tickQueued = false;
    std::vector<std::shared_ptr<FolderWatcher>> m_watchers;  // a poll under way holds its watcher too
    // The watchers let go since the last start, by folder id: the next ones finish their first index.
    QHash<QString, std::shared_ptr<FolderWatcher>> m_letGo;
    bool m_hasInitialised = false;
    QHash<QString, CaptureAccess::State> m_lastStates;
    std::map<QString, std::unique_ptr<Lane>> m_lanes;  // by folder id; emptied before anything else goes

    // Last, so its thread stops before anything it works on goes away.
    TaskQueue m_queue{QStringLiteral("hw.cap.coord")};
};

}  // namespace harkwell
