#pragma once
// The local file system with faults laid over it: a folder whose listing fails or waits (a mount
// that stops answering, then answers again), a file whose stat
// fails, a file whose size reads differently each time (a sync in flight), a file that cannot be
// opened whatever the caller's rights.

#include "platform/filesystem/LocalFileSystem.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QWaitCondition>

namespace harkwell {

class FakeFileSystem final : public FileSystem {
public:
    void denyListing(const QString& folder, int error);
    // Listings of the folder wait until it is released; release before the fake goes.
    void holdListing(const QString& folder);
    void releaseListing(const QString& folder);
    void failStat(const QString& path);
    // Each stat of path answers the next size; the last one then repeats.
    void scriptSizes(const QString& path, QList<qint64> sizes);
    // Each stat of path answers the next modification time (a writer that rewrites it in place,
    // or touches it); the last one then repeats.
    void scriptTimes(const QString& path, QList<QDateTime> times);
    // Stats of the path, after the first one, answer nothing.
    void loseAfterFirstStat(const QString& path) { loseAfterStats(path, 1); }
    // Stats of the path, after the first `count`, answer nothing: it was renamed away meanwhile.
    void loseAfterStats(const QString& path, int count);
    // Stats of the path, after the first one, answer another file of the same size and time: one
    // renamed into its place (a sync tool's finished copy, say).
    void replaceAfterFirstStat(const QString& path);
    // Opening the file for reading fails with `error`, whoever asks (root included).
    void failOpen(const QString& path, int error);
    // Making files in the folder fails with `error`, whoever asks (root included).
    void failWrite(const QString& folder, int error);
    // Calls about the folder and what it holds are held back, as on a disk where an earlier call is
    // still left behind: isHeld() says so, and each answers at once with nothing, until released.
    void holdDisk(const QString& folder);
    void releaseDisk(const QString& folder);
    // Calls about the folder and what it holds give no answer because the process asking them failed
    // (a file helper the system would not start), for `reason`, until the faults are cleared.
    void failAsker(const QString& folder, const QString& reason);
    // Opening the file (readError) gives no answer, as above, while its look-ups answer: the helper
    // asked to open it died.
    void failAskerOnOpen(const QString& path, const QString& reason);
    // A look-up of many of the folder's names in one call answers the first `count` alone, as a slow
    // disk's does when its budget runs out first; none at all (no answer) for 0.
    void answerLookUpsInParts(const QString& folder, int count);
    void clearFaults();
    int statCount(const QString& path) const;

    std::expected<QList<FolderEntry>, ListingError> listFolder(const QString& path) override;
    std::expected<QList<FolderEntry>, ListingError> listFolder(
        const QString& path, const std::function<bool()>& answered) override;
    std::expected<QList<FolderEntry>, ListingError> listNames(
        const QString& path, const std::function<bool()>& answered) override;
    std::optional<FileStat> stat(const QString& path) override;
    std::optional<FileStat> linkStat(const QString& path) override;
    std::expected<std::optional<FileStat>, NoAnswer> lookUp(const QString& path, bool followLinks) override;
    std::expected<QList<std::optional<FileStat>>, NoAnswer> lookUpIn(const QString& folder, const QStringList& names,
        std::chrono::milliseconds budget, const std::function<bool()>& answered) override;
    bool exists(const QString& path) override;
    int readError(const QString& path) override;
    std::expected<int, NoAnswer> readErrorAnswer(const QString& path) override;
    int writeError(const QString& path) override;
    bool isHeld(const QString& path) override;

private:
    std::optional<FileStat> faultedStat(const QString& path, bool followLinks);
    // The listing's faults: a denial, or a wait while the folder is held.
    std::optional<ListingError> listingFault(const QString& path);
    // Why a call about `path` got no answer from a failed asker; nothing otherwise.
    std::optional<QString> askerFailure(const QString& path) const;
    // The same, for opening the file.
    std::optional<QString> openAskerFailure(const QString& path) const;

    LocalFileSystem m_local;
    mutable QMutex m_lock;  // guards every field below
    QHash<QString, int> m_deniedListings;
    QSet<QString> m_heldListings;
    QSet<QString> m_heldDisks;
    QWaitCondition m_listingReleased;
    QHash<QString, QList<qint64>> m_sizeScripts;
    QHash<QString, QList<QDateTime>> m_timeScripts;
    QHash<QString, int> m_stats;
    QSet<QString> m_failedStats;
    QHash<QString, int> m_lostAfter;  // by path: the stats it still answers
    QSet<QString> m_replacedAfterFirst;
    QHash<QString, int> m_failedOpens;
    QHash<QString, int> m_failedWrites;
    QHash<QString, QString> m_failedAskers;      // by folder: the reason
    QHash<QString, QString> m_failedOpenAskers;  // by file: the reason
    QHash<QString, int> m_lookUpParts;           // by folder: the names a look-up of many answers
};

}  // namespace harkwell
