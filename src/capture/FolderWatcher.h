#pragma once
// Watches one enabled watched folder: indexes what is already there the first time, then on each
// poll runs the guards on every file the seen ledger does not hold yet and turns each file that
// passes into one new capture.

#include "capture/CaptureAccess.h"
#include "capture/CaptureGuards.h"
#include "capture/CaptureProbes.h"
#include "capture/CaptureStateStore.h"
#include "capture/FolderCalls.h"
#include "foundation/WatchedFolder.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace harkwell {

class FolderWatcher {
public:
    // The one record by which a new audio file leaves capture.
    struct NewCapture {
        QUrl sourceUrl;  // the file inside the watched folder
        QString canonicalId;
        QDateTime timestamp;  // the recording moment canonicalId was formed from
        QString folderId;
        // The file as the guards last saw it at rest: a copy of anything else is not this capture.
        std::optional<FileStat> settled;
        // The id of the capture an earlier take of this file made, when the file has changed since:
        // its taker tells whether it continues that one (cut from a file still being written, which
        // this whole one then takes the place of), holds the same bytes, or is other audio.
        std::optional<QString> replaces;
        bool operator==(const NewCapture&) const = default;
    };

    // `callDeadline`: how long one file-system call in the folder is waited for.
    FolderWatcher(WatchedFolder folder, CaptureStateStore& store, CaptureProbes probes,
        std::chrono::milliseconds callDeadline = FolderCalls::kDeadline);

    const WatchedFolder& folder() const { return m_folder; }
    // The Voice Memos folder is wherever Voice Memos keeps it; others at their path, "~" expanded.
    QString location() const;
    // `listed`, when given, receives the listing the state was read from, for the poll that follows:
    // a folder on a slow mount is listed once a poll, not once for its state and again for its files.
    CaptureAccess::State accessState(QList<FolderEntry>* listed = nullptr) const;
    // False while a file-system call in the folder hangs past its deadline, and right after one that
    // returned with no answer: what it said is no answer about the file.
    bool answering() const { return m_calls->answering(); }
    // Whether a call still hangs past its deadline: the folder is skipped without a call.
    bool hangs() const { return m_calls->hangs(); }
    // Whether the folder itself answers: nothing known until one of its calls has returned or missed
    // its deadline (a watcher just made has asked nothing yet), nor once the watcher is let go.
    std::optional<bool> answers() const { return m_calls->answers(); }
    // Why the folder gave no answer, when the process asking it failed (a file helper the system
    // would not start, say) rather than its disk.
    std::optional<QString> failure() const { return m_calls->failure(); }
    // How long its last listing took, when longer than a call's deadline: the folder is slow.
    std::optional<std::chrono::milliseconds> slowListing() const { return m_calls->slowListing(); }
    // Whether the last poll stopped for a folder that stopped answering while files waited out
    // their quiet period (a recording under way). The folder's thread.
    bool cutOffMidway() const { return m_cutOffMidway; }
    // Any thread: the watcher is let go. A call in the folder that hangs is no longer waited for, and
    // a poll under way ends at its next call.
    void stop() { m_calls->stop(); }

    // Marks the audio files already in a never-indexed folder as seen; returns how many, those still
    // to be looked at included. A readable folder without audio is marked indexed too. A folder that
    // does not answer is indexed by the first poll that finds it answering, before it takes
    // anything. Every listed name is recorded at once; on a slow disk the files' times (a file
    // changed since the launch is new, not existing) are looked at for kFirstIndexSlice here and then
    // for kIndexSlice after each poll, so that the index never holds the folder's watching: what
    // arrives meanwhile is taken as usual.
    int runInitialIndex();
    // Names of the first index whose times are still to be looked at.
    qsizetype uncheckedCount() const;
    // The folder's thread, after runInitialIndex() when that runs: takes over what an earlier watcher
    // of the same folder left of its first index (the names still to be looked at, or the index
    // itself where the folder did not answer), so that a new folder list leaves none of it undone.
    void carryOn(FolderWatcher& earlier);
    // The new captures of this poll, in listing order. Waits through the clock for size re-checks.
    // Each is only held in the ledger: its taker marks it seen, or releases it to be taken again.
    // `handOver`, when given, is called with each capture the moment it passes the guards.
    // `listing`: the folder's listing, when accessState() has just read it.
    QCoro::Task<QList<NewCapture>> poll(
        std::function<void(const NewCapture&)> handOver = {}, std::optional<QList<FolderEntry>> listing = std::nullopt);

    // How long after a capture a file is looked at at every poll, whatever it costs: a recording
    // that pauses and goes on does so within it. Older files are looked at too, each poll for as
    // long as kOldLooks allows, in turns, so a name reused days later is taken as well.
    static constexpr std::chrono::hours kGrowthWindow{24};
    // The work a poll spends looking at files taken before kGrowthWindow (real time: it measures
    // work). A local folder looks at every one each poll; on a slow share they take turns.
    static constexpr std::chrono::seconds kOldLooks{2};
    // How long the first index looks at its files' times before the folder's first poll, and after
    // each poll then (real time: it measures work). Short enough that a poll's own work and a slice
    // end before the next tick, so that the index never delays a poll.
    static constexpr std::chrono::seconds kFirstIndexSlice{2};
    static constexpr std::chrono::seconds kIndexSlice{10};

private:
    struct Candidate {
        QString name;
        QString path;
        bool isSymbolicLink = false;
        bool typeKnown = true;  // false: the listing gave a name alone, maybe a folder's
    };
    struct Waiting;
    std::optional<QList<Candidate>> candidateFiles(std::optional<QList<FolderEntry>> listed = std::nullopt) const;
    // A poll's looks at files taken before kGrowthWindow.
    struct OldLooks {
        QElapsedTimer spent;
        bool allLooked = true;  // false once the poll's share of work ran out before every one
    };
    // The size the file had when it was taken, when it has changed since (its size, its time, or
    // which file it is): whether it continues the earlier capture, as a file still being written
    // then would, is for its taker to tell.
    std::optional<qint64> changedSinceTaken(const Candidate& file, OldLooks& looks);
    // The first guards of a listed file; none when it is left for now (and said why).
    std::optional<Waiting> firstLook(const Candidate& file, OldLooks& looks);
    // A .qta with its .m4a twin beside it, or one young enough to be still recording: left, and said.
    bool qtaNotYet(const Candidate& file, const FileStat& first, const QDateTime& now) const;
    // One look at the waiting files after a pause: the quiet ones are taken and handed on at once,
    // the changed ones wait on. False when the folder stopped answering midway.
    QCoro::Task<bool> lookAgain(
        QList<Waiting>& waiting, QList<NewCapture>& found, const std::function<void(const NewCapture&)>& handOver);
    // The last guards of a file found quiet; the capture it becomes, held in the ledger.
    QCoro::Task<std::optional<NewCapture>> take(Candidate file, FileStat settled, std::optional<qint64> changedFrom);
    // A file's recording moment: its name's where names hold the times, else `modified`.
    std::optional<QDateTime> timestamp(const Candidate& file, const std::optional<QDateTime>& modified) const;
    // Whether the first index asks the files' times: not where names hold the times and no launch
    // moment asks whether a file is new.
    bool timesNeeded(const QDateTime& launched) const;
    // The files' sizes and times, in one call, for as long as `budget` lasts: only the first files'
    // when it ran out, none when the folder did not answer.
    QList<std::optional<FileStat>> lookUpTimes(const QList<Candidate>& files, std::chrono::milliseconds budget) const;
    // Whether a file modified at `modified` arrived after the launch at `launched`.
    static bool arrivedSince(const QDateTime& modified, const QDateTime& launched);
    // What the first index records for a file there, as `looked` up: its capture id (empty when it
    // has no time), or nothing when it changed since the launch and so is new, or is gone.
    std::optional<QString> existingId(
        const Candidate& file, const std::optional<FileStat>& looked, const QDateTime& launched) const;
    // The same where its time is not asked: the name's, or none.
    std::optional<QString> existingId(const Candidate& file) const;
    // Looks at the first index's names still unchecked, for at most kIndexSlice: a name changed
    // since that index's launch, or gone, is no longer counted as seen, to be taken as new when
    // there; said once all are done.
    void checkUnchecked();
    // Said once every file of the first index is looked at: `existing` found there before it.
    void indexComplete(int existing) const;
    // Said once for each state the file is found in; a file that cannot be taken as it is waits out
    // its back-off, one that is still being written (`wait` None) is looked at again at the next poll.
    void defer(const Candidate& file, const std::optional<FileStat>& seen, const QString& reason,
        CaptureBackoff::Wait wait = CaptureBackoff::Wait::BackOff, const QString& state = {}) const;
    // What is said of a file that did not settle within a poll: what kept changing.
    static QString unsettledReason(const Waiting& file);
    // A file gone between its looks: it waits for nothing, and is taken afresh once it is back.
    void deferGone(const Candidate& file) const;
    // `asItWas`, when given, is kept in its entry, so that a change to the file is noticed.
    void passOver(const Candidate& file, const QString& reason, const std::optional<FileStat>& asItWas = std::nullopt) const;
    void ignoreLink(const Candidate& file) const;

    const WatchedFolder m_folder;
    CaptureStateStore& m_store;
    std::unique_ptr<FolderCalls> m_calls;  // every file-system call about the folder goes here
    CaptureProbes m_probes;
    CaptureGuards m_guards;
    bool m_indexWhenAnswering = false;  // the folder's thread only
    bool m_cutOffMidway = false;
    // The folder's thread only: how many files the first index has found existing so far.
    int m_indexedExisting = 0;
    // The folder's thread only: the files taken before kGrowthWindow looked at in this turn.
    QSet<QString> m_oldLooked;
};

}  // namespace harkwell
