#pragma once
// Keeps the lists of files that the menu and the search panel show: the files of today and of the
// recent days across the vault, the workspace folders and the remote mounts, and the contents of
// the vault's "_outbox", "_inbox" and ".handoff" folders. Fills them first from the scan cache (read
// on the worker), then refreshes them at creation, every refreshInterval seconds, on request and
// when saved settings list other folders.
// A refresh lists the folders in parallel away from the main thread, waits for them at most 50 s,
// and replaces the lists in one step on the main thread. A refresh costs what changed: when no
// list and not the day changed it publishes nothing and writes no cache. A listing that fails
// keeps the previous entries (each workspace folder its own); one that answers with nothing
// empties its part. A listing still held by a disk that does not answer is not started again
// until it returns, and while the vault does not answer its special folders keep their lists. The first refresh leaves the remote
// mounts out and asks for a second one 3 s after it ends, which includes them.
//
// For the menu: connect to changed() and read the lists; call refresh() for "Refresh".

#include "foundation/AppSettings.h"
#include "foundation/FileEntry.h"
#include "foundation/FileEntryList.h"
#include "platform/clock/Clock.h"
#include "platform/queue/SerialQueue.h"
#include "vault/ScanListers.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace harkwell {

class ListingJoin;
class ProcessRunner;
class Settings;
class StuckMounts;

class FileScanner final : public QObject {
    Q_OBJECT
public:
    FileScanner(std::shared_ptr<ScanListers> listers, Settings& settings, Clock& clock, QObject* parent = nullptr);
    ~FileScanner() override;

    // Main thread only, like every member below.
    // The day lists point into the listings' own lists rather than copying every entry.
    const FileEntryList& todayFiles() const { return m_todayFiles; }    // effective date today, newest first
    const FileEntryList& recentFiles() const { return m_recentFiles; }  // every other gathered file, newest first
    const QList<FileEntry>& outboxFiles() const { return m_outboxFiles; }
    const QList<FileEntry>& inboxFiles() const { return m_inboxFiles; }
    const QList<FileEntry>& handoffFiles() const { return m_handoffFiles; }
    // The fields of the "_manifest.md" of the outbox's delivery folder `folder` (its path: the
    // vault's, "/_outbox/" and its name), as read with the outbox list; none when it has none.
    QMap<QString, QString> outboxManifest(const QString& folder) const { return m_outboxManifests.value(folder); }
    qint64 todayCount() const { return m_todayCount; }
    bool isScanning() const { return m_isScanning; }
    // Whether the lists hold every file the last listings could see. A listing cut short (its time
    // limit, a folder it could not read) that is shown, having nothing fuller to stand behind,
    // leaves the lists partial until a whole listing replaces it; the cache's lists are whole.
    bool listsWhole() const { return m_vaultWhole && m_workspaceWhole; }

    // Starts a refresh and returns; asked for while one runs, it does nothing.
    void refresh();
    // The settings were saved: when they list other folders or by other rules (another vault,
    // say), a refresh starts now, or right after the one under way, which lists what was set
    // before; its first step drops what the lists hold of a vault no longer set.
    void followSettings();

    // The listers, blocking, for worker threads. The workspace form of the vault listing.
    // `runner` asks whether a folder's disk answers, and lists the remote mounts.
    static QList<FileEntry> scanViaShell(const QString& path, const QString& relativeTo, const QDateTime& since,
        const QSet<QString>& includeExtensions, const QStringList& excludeDirs, FileEntry::Source source, StuckMounts& stuck,
        Clock& clock, ProcessRunner& runner);
    static QList<FileEntry> scanRemotes(const QString& remotesFolder, const QDateTime& since,
        const QSet<QString>& includeExtensions, const QStringList& excludeDirs, StuckMounts& stuck, ProcessRunner& runner);
    static QList<FileEntry> scanSpecialFolder(const QString& folderPath, const QString& folderName, FileEntry::Source source,
        std::optional<int> maxDepth, const QStringList& excludeNames, Clock& clock);
    // The vault, every workspace folder and the remote mounts of `settings` with no date limit,
    // without the excluded file names: the search panel's deep search.
    static QList<FileEntry> scanAllFiles(const Settings& settings, StuckMounts& stuck, Clock& clock, ProcessRunner& runner);

    static constexpr std::chrono::seconds kListingWait{50};
    static constexpr std::chrono::seconds kRemotesDelay{3};

    // Refreshes that found nothing changed and so published nothing (for tests and benchmarks).
    int unchangedRefreshes() const { return m_unchangedRefreshes; }

signals:
    // After the lists were replaced (the cached view, the quick view, the end of a refresh).
    void changed();

private:
    struct Plan;
    struct Gathered;
    struct AssemblyInput;
    struct Assembled;

    struct Published;
    struct CacheReader;
    struct Running;

    QCoro::Task<> start();
    void startTimer();
    Plan makePlan() const;
    // The folders and rules of a plan, as one text: two plans that list alike give the same.
    static QString listingOf(const Plan& plan);
    QCoro::Task<> runRefresh();
    std::shared_ptr<ListingJoin> startListings(const Plan& plan, const std::shared_ptr<Gathered>& gathered);
    // Takes what the listings gathered in time, with what each one that did not answer keeps.
    AssemblyInput takeListings(const Plan& plan, Gathered& gathered) const;
    // On the worker: the lists to publish, the special folders read, the cache saved.
    static Assembled assemble(const Plan& plan, ScanListers& listers, Clock& clock, const AssemblyInput& input);
    static void readSpecialFolders(const Plan& plan, ScanListers& listers, const AssemblyInput& input, Assembled& result);
    void publish(const Assembled& assembled, const Plan& plan);
    // Runs the listing `list` on the worker and reports its end to `reportTo`; a listing of that
    // name still running from an earlier refresh is not started again, and reports at once.
    void postListing(const QString& name, const std::weak_ptr<ListingJoin>& reportTo, std::function<void()> list);
    QList<FileEntry> previousRemoteEntries(const std::optional<QString>& remotesFolder) const;
    QList<FileEntry> previousWorkspaceEntries(const QString& folder, const std::optional<QString>& remotesFolder) const;
    void publishDays(const FileEntryList& today, const FileEntryList& others);
    // The vault moved: its lists and its special folders' are dropped and the day lists published without them.
    void forgetVault(const Plan& plan);

    static QCoro::Task<> runTimer(QPointer<FileScanner> scanner, Clock& clock, std::chrono::milliseconds interval);
    static QCoro::Task<> refreshLater(QPointer<FileScanner> scanner, Clock& clock, std::chrono::milliseconds delay);

    std::shared_ptr<ScanListers> m_listers;
    Settings& m_settings;
    Clock& m_clock;
    // Listings, the cache and the day lists are worked out on one long-lived thread, so that each
    // refresh does not leave a new thread's memory behind. A job handed over while the thread is
    // still busy (a listing stuck on a slow disk) runs aside, so nothing waits behind a hang; the
    // thread is let go at the end rather than waited for.
    std::unique_ptr<SerialQueue> m_worker;
    std::shared_ptr<Running> m_running;
    std::shared_ptr<CacheReader> m_cacheReader;  // until the first refresh has replaced the cache's entries

    FileEntryList m_todayFiles;
    FileEntryList m_recentFiles;
    QList<FileEntry> m_outboxFiles;
    QList<FileEntry> m_inboxFiles;
    QList<FileEntry> m_handoffFiles;
    QHash<QString, QMap<QString, QString>> m_outboxManifests;
    qint64 m_todayCount = 0;
    bool m_isScanning = false;
    QString m_listedVault;               // the vault, tilde expanded, whose files the lists below hold
    QList<FileEntry> m_lastVaultFiles;   // the last vault listing that answered (or the cache's)
    QList<FileEntry> m_lastRemoteFiles;  // the last run's workspace and remote entries together
    bool m_vaultWhole = true;            // m_lastVaultFiles came from a whole listing (or the cache)
    bool m_workspaceWhole = true;        // so did the workspace entries
    bool m_hasScannedRemotes = false;
    bool m_cacheExists = false;             // the cache file holds a listing (loaded or saved)
    bool m_cacheBehind = false;             // lists were published that the cache does not hold yet
    std::optional<quint64> m_savedListing;  // the cache's listing digest; none when unknown or in the old form
    // What the day lists were last worked out from, besides the lists: the day and the rules.
    std::optional<QString> m_publishedKey;
    int m_unchangedRefreshes = 0;
    // What the last refresh was asked to list, as one text; a refresh to follow the one under way.
    QString m_plannedListing;
    bool m_refreshAgain = false;
};

}  // namespace harkwell
