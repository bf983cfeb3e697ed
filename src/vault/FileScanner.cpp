#include "vault/FileScanner.h"

#include "foundation/OutboxManager.h"
#include "foundation/Settings.h"
#include "platform/memory/HeapRelease.h"
#include "platform/paths/Paths.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/ThreadName.h"
#include "vault/FileDates.h"
#include "vault/ListedPaths.h"
#include "vault/ListingJoin.h"
#include "vault/RecentFileListing.h"
#include "vault/RemoteFolders.h"
#include "vault/ScanCache.h"
#include "vault/SpecialFolders.h"

#include <QDir>
#include <QHash>
#include <QMap>
#include <QSet>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace harkwell {

namespace {

// The entries inside `folder`; the list itself when all are.
QList<FileEntry> inside(const QList<FileEntry>& entries, const QString& folder)
{
    const QString prefix = QDir::cleanPath(folder) + QLatin1Char('/');
    const auto isInside = [&prefix](const FileEntry& entry) { return entry.fullPath().toLocalFile().startsWith(prefix); };
    if (std::all_of(entries.cbegin(), entries.cend(), isInside))
        return entries;
    QList<FileEntry> kept;
    for (const FileEntry& entry : entries)
        if (isInside(entry))
            kept.append(entry);
    return kept;
}

}  // namespace

using namespace std::chrono_literals;

// What one refresh goes by, read once at its start.
struct FileScanner::Plan {
    QDateTime now;
    QDateTime since;  // the start of the look-back
    QSet<QString> extensions;
    QStringList excludeDirs;
    TimeBasis basis = TimeBasis::Modification;
    std::function<bool(const QString&)> isExcluded;
    QString rulesKey;  // the local day, the time basis and the hidden-file patterns, as one text
    QString vaultPath;
    QStringList additionalPaths;
    std::optional<QString> remotesFolder;
    QString remotesName;
    bool includeRemotes = false;
};

// The listings' results. Listings that outlive the wait still write here, unread.
struct FileScanner::Gathered {
    std::mutex lock;                          // guards the fields below
    std::optional<Listing> vault;             // none: no answer yet
    QList<std::optional<Listing>> workspace;  // by folder, in settings order
    std::optional<Listing> remote;
    // The refresh has taken what answered in time: a listing that answers later is dropped.
    bool taken = false;
};

// The listings that have not returned, by name: one held by a disk that does not answer is not
// started again until it returns, since each new start would leave one more thread waiting on it.
struct FileScanner::Running {
    std::mutex lock;  // guards names: listings end on the worker's threads
    QSet<QString> names;
};

// The scan cache is parsed on a thread of its own, which once done waits until the first refresh
// has replaced the cache's entries: its heap then holds only those entries and the parser's scratch
// and goes back to the system whole when they go, rather than leaving gaps between the blocks the
// listings keep on the scanner's thread. The thread is never joined, so nothing waits for it.
struct FileScanner::CacheReader {
    std::mutex lock;  // guards released
    std::condition_variable wake;
    bool released = false;

    void release()
    {
        {
            std::lock_guard guard(lock);
            released = true;
        }
        wake.notify_all();
    }
    void waitForRelease()
    {
        std::unique_lock hold(lock);
        wake.wait(hold, [this] { return released; });
    }
};

// What the worker assembles a refresh's lists from: the listings taken after the wait, and what
// the scanner held when it took them.
struct FileScanner::AssemblyInput {
    QList<FileEntry> vaultList;
    QList<FileEntry> workspaceList;
    QList<FileEntry> remoteList;
    // Every listing that answered answered in full: only then do the lists go to the cache.
    bool whole = true;
    // What is shown holds every file: the vault's list from a whole listing (or the one kept, as
    // whole as it was), and each workspace folder's.
    bool vaultWhole = true;
    bool workspaceWhole = true;
    // The special folders lie in the vault: while its disk does not answer, a look at them would
    // hang too, so they keep what they held.
    bool vaultAnswers = false;
    QList<FileEntry> previousVault;
    QList<FileEntry> previousOther;
    QList<FileEntry> previousOutbox;
    QList<FileEntry> previousInbox;
    QList<FileEntry> previousHandoff;
    QHash<QString, QMap<QString, QString>> previousManifests;
    bool keyChanged = false;
    bool cacheExists = false;
    bool cacheBehind = false;
    std::optional<quint64> savedListing;
};

// What a refresh publishes, worked out off the main thread after the wait.
struct FileScanner::Assembled {
    bool changed = false;     // false: nothing to publish
    bool adopted = false;     // the vault list is new but holds the same files as the last one
    bool keyChanged = false;  // the day or the rules differ from what the lists were last worked out from
    QList<FileEntry> vault;
    QList<FileEntry> other;
    FileDates::DaySplit days;
    QList<FileEntry> outbox;
    QList<FileEntry> inbox;
    QList<FileEntry> handoff;
    QHash<QString, QMap<QString, QString>> manifests;  // see FileScanner::outboxManifest()
    bool saved = false;
    bool cacheBehind = false;             // the cache holds less than the published lists
    std::optional<quint64> savedListing;  // what the cache holds after the save
    bool vaultWhole = true;               // see AssemblyInput
    bool workspaceWhole = true;
};

namespace {

QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// Two listings of the same files, built at different times: equal in everything but the ids.
bool sameFiles(const QList<FileEntry>& a, const QList<FileEntry>& b)
{
    if (a.size() != b.size())
        return false;
    if (a.isSharedWith(b))
        return true;
    for (qsizetype i = 0; i < a.size(); ++i) {
        FileEntry x = a.at(i);
        x.id = b.at(i).id;
        if (!(x == b.at(i)))
            return false;
    }
    return true;
}

// The previous list when it holds the same files, so that unchanged entries keep their ids and
// an unchanged list stays the very same list.
QList<FileEntry> keepIfSame(const QList<FileEntry>& fresh, const QList<FileEntry>& previous)
{
    return sameFiles(fresh, previous) ? previous : fresh;
}

// The fields of the manifest of each delivery folder in the outbox (its "_manifest.md", which the
// lists leave out), by the folder's path: read with the listing, so that the menu, built on the
// main thread, never reads the vault.
QHash<QString, QMap<QString, QString>> manifestsOf(const QList<FileEntry>& outbox, const QString& outboxFolder)
{
    QHash<QString, QMap<QString, QString>> manifests;
    for (const FileEntry& file : outbox) {
        const QStringList pieces = file.relativePath().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (pieces.size() == 3 && pieces.last() == QLatin1String("_manifest.md")) {
            const QString folder = outboxFolder + QLatin1Char('/') + pieces[1];
            manifests.insert(folder, OutboxManager::manifestFields(folder));
        }
    }
    return manifests;
}

}  // namespace

FileScanner::FileScanner(std::shared_ptr<ScanListers> listers, Settings& settings, Clock& clock, QObject* parent)
    : QObject(parent), m_listers(std::move(listers)), m_settings(settings), m_clock(clock),
      m_worker(std::make_unique<SerialQueue>(
          QStringLiteral("hw.vault.scan"), SerialQueue::End::LetGo, SerialQueue::WhenBusy::RunAside)),
      m_running(std::make_shared<Running>())
{
    // Scanning from the start: the cache is read first, and a refresh asked for meanwhile is dropped.
    m_isScanning = true;
    start();
    startTimer();
}

FileScanner::~FileScanner()
{
    if (m_cacheReader)
        m_cacheReader->release();
}

void FileScanner::refresh()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (m_isScanning)
        return;
    m_isScanning = true;
    runRefresh();
}

void FileScanner::followSettings()
{
    HARKWELL_ASSERT_MAIN_THREAD();
    if (listingOf(makePlan()) == m_plannedListing)
        return;
    if (m_isScanning) {
        m_refreshAgain = true;
        return;
    }
    refresh();
}

QString FileScanner::listingOf(const Plan& plan)
{
    QStringList extensions(plan.extensions.begin(), plan.extensions.end());
    extensions.sort();
    return QStringList{plan.vaultPath, plan.additionalPaths.join(QChar(0)), plan.remotesFolder.value_or(QString()),
        extensions.join(QChar(0)), plan.excludeDirs.join(QChar(0)), plan.rulesKey, plan.since.toString(Qt::ISODate)}
        .join(QChar(1));
}

QCoro::Task<> FileScanner::start()
{
    const QPointer<FileScanner> self(this);
    const TimeBasis basis = m_settings.settings().timeBasis.value_or(TimeBasis::Modification);
    const QDateTime now = m_clock.now();
    struct Loaded {
        bool ok = false;
        QList<FileEntry> vault;
        QList<FileEntry> other;
        FileDates::DaySplit days;
        std::optional<quint64> listing;
    };
    // The cache holds the listing of the vault it was saved with: after the vault changed, none of
    // its vault entries may show (or be acted on) as files of the new one.
    m_listedVault = Paths::expandTilde(m_settings.settings().vaultPath);
    m_cacheReader = std::make_shared<CacheReader>();
    QFuture<Loaded> loading = m_worker->run<Loaded>([basis, now, reader = m_cacheReader, vault = m_listedVault] {
        const auto read = [basis, now, vault] {
            Loaded loaded;
            const auto cache = ScanCache::load();
            if (!cache)
                return loaded;
            loaded.ok = true;
            loaded.vault = inside(cache->vaultFiles, vault);
            loaded.other = cache->remoteFiles;
            loaded.listing = cache->listingDigest;
            loaded.days = FileDates::splitByToday({loaded.vault, loaded.other}, basis, now);
            return loaded;
        };
        auto promise = std::make_shared<std::promise<Loaded>>();
        std::future<Loaded> result = promise->get_future();
        try {
            std::thread([read, promise, reader] {
                ThreadName::set("hw.vault.cache");
                promise->set_value(read());
                reader->waitForRelease();
                HeapRelease::releaseOwnArenaTop();
            }).detach();
        } catch (const std::system_error&) {
            return read();
        }
        return result.get();
    });
    const Loaded loaded = co_await loading;
    if (!self)
        co_return;
    if (loaded.ok) {
        m_cacheExists = true;
        m_savedListing = loaded.listing;
        m_lastVaultFiles = loaded.vault;
        m_lastRemoteFiles = loaded.other;
        publishDays(loaded.days.today, loaded.days.others);
        emit changed();
    }
    runRefresh();
}

void FileScanner::forgetVault(const Plan& plan)
{
    // What was listed of the old vault goes at once, before the new one answers (if it ever does):
    // a listing that fails keeps its previous entries, which here would be another vault's.
    m_listedVault = plan.vaultPath;
    m_lastVaultFiles.clear();
    m_vaultWhole = true;
    m_outboxFiles.clear();
    m_inboxFiles.clear();
    m_handoffFiles.clear();
    m_outboxManifests.clear();
    const auto days = FileDates::splitByToday({QList<FileEntry>(), m_lastRemoteFiles}, plan.basis, plan.now, plan.isExcluded);
    publishDays(days.today, days.others);
    emit changed();
}

void FileScanner::startTimer()
{
    // A zero or negative interval would refresh without pause; the default stands in for it. A
    // stored value outside the range the settings window allows is brought into it.
    double seconds = m_settings.settings().refreshInterval;
    if (!std::isfinite(seconds) || seconds <= 0)
        seconds = AppSettings().refreshInterval;
    seconds = std::clamp(seconds, AppSettings::kShortestRefreshInterval, AppSettings::kLongestRefreshInterval);
    runTimer(QPointer<FileScanner>(this), m_clock, std::chrono::milliseconds(qint64(seconds * 1000)));
}

QCoro::Task<> FileScanner::runTimer(QPointer<FileScanner> scanner, Clock& clock, std::chrono::milliseconds interval)
{
    // Monotonic time: a wall clock set back must not put the next refresh as far ahead.
    std::chrono::milliseconds due = clock.monotonic() + interval;
    for (;;) {
        co_await clock.sleep(std::max(std::chrono::milliseconds::zero(), due - clock.monotonic()));
        if (!scanner)
            co_return;
        scanner->refresh();
        // Ticks missed while the loop waited (a suspend, a slow refresh) are merged into this one.
        if (const std::chrono::milliseconds late = clock.monotonic() - due; late >= std::chrono::milliseconds::zero())
            due += (late / interval + 1) * interval;
    }
}

QCoro::Task<> FileScanner::refreshLater(QPointer<FileScanner> scanner, Clock& clock, std::chrono::milliseconds delay)
{
    co_await clock.sleep(delay);
    if (scanner)
        scanner->refresh();
}

FileScanner::Plan FileScanner::makePlan() const
{
    const AppSettings settings = m_settings.settings();
    Plan plan;
    plan.now = m_clock.now();
    const int days = std::max(0, settings.searchDays.value_or(std::max(settings.recentDays, 30)));
    // A look-back beyond the calendar's range gives an invalid start, which the listings read as no limit.
    const QDate today = plan.now.toLocalTime().date();
    plan.since = today.addDays(-days).startOfDay();
    plan.extensions = m_settings.includeExtensions();
    plan.excludeDirs = settings.excludeDirs;
    plan.basis = settings.timeBasis.value_or(TimeBasis::Modification);
    plan.isExcluded = m_settings.excludedFileTest();
    plan.rulesKey = today.toString(Qt::ISODate) + QLatin1Char('|') + QString::number(int(plan.basis)) + QLatin1Char('|')
                    + settings.excludeFilePatterns.value_or(Settings::defaultExcludeFilePatterns()).join(QChar(0));
    plan.vaultPath = Paths::expandTilde(settings.vaultPath);
    plan.additionalPaths = m_settings.additionalPaths();
    if (settings.remotesPath) {
        plan.remotesFolder = withoutTrailingSlashes(Paths::expandTilde(*settings.remotesPath));
        plan.remotesName = ListedPaths::lastComponent(*plan.remotesFolder);
    } else {
        plan.remotesName = QStringLiteral("remotes");
    }
    plan.includeRemotes = m_hasScannedRemotes && plan.remotesFolder.has_value();
    return plan;
}

void FileScanner::postListing(const QString& name, const std::weak_ptr<ListingJoin>& reportTo, std::function<void()> list)
{
    {
        std::lock_guard guard(m_running->lock);
        if (m_running->names.contains(name)) {
            ListingJoin::report(reportTo);  // no answer, as when the refresh stops waiting for it
            return;
        }
        m_running->names.insert(name);
    }
    m_worker->post([running = m_running, name, reportTo, list = std::move(list)] {
        list();
        {
            std::lock_guard guard(running->lock);
            running->names.remove(name);
        }
        ListingJoin::report(reportTo);
    });
}

QCoro::Task<> FileScanner::runRefresh()
{
    const QPointer<FileScanner> self(this);
    const Plan plan = makePlan();
    m_plannedListing = listingOf(plan);
    if (plan.vaultPath != m_listedVault)
        forgetVault(plan);

    // The first refresh shows the cached lists at once with the hidden files left out, while the
    // listings run; later ones already show what the last refresh published.
    if (!m_hasScannedRemotes && !m_lastVaultFiles.isEmpty()) {
        const auto quick = FileDates::splitByToday({m_lastVaultFiles, m_lastRemoteFiles}, plan.basis, plan.now, plan.isExcluded);
        publishDays(quick.today, quick.others);
        emit changed();
    }

    const auto gathered = std::make_shared<Gathered>();
    const std::shared_ptr<ListingJoin> join = startListings(plan, gathered);
    ListingJoin::settleAfter(join, m_clock, kListingWait);
    if (!join->isSettled())
        co_await qCoro(join.get(), &ListingJoin::settled);
    if (!self)
        co_return;

    const std::shared_ptr<ScanListers> listers = m_listers;
    Clock* clock = &m_clock;
    // The future is named rather than awaited as a temporary: g++ 12 destroys a co_await
    // expression's temporaries twice. The lists taken are the job's alone, made in its capture:
    // nothing of the replaced lists may stay in this frame past the end of the refresh, when the
    // heap's free pages are handed back.
    QFuture<Assembled> assembling = m_worker->run<Assembled>(
        [plan, listers, clock, input = takeListings(plan, *gathered)] { return assemble(plan, *listers, *clock, input); });
    const Assembled assembled = co_await assembling;
    if (!self)
        co_return;

    const bool wasFirstRefresh = !m_hasScannedRemotes;
    publish(assembled, plan);
    // The listing's and the cache's scratch memory goes back to the system, not to an idle heap.
    // Released from the worker, behind the refresh's job: the job's hold on the cache's entries has
    // gone by then too.
    if (wasFirstRefresh && m_cacheReader)
        m_worker->post([reader = std::move(m_cacheReader)] { reader->release(); }, SerialQueue::WhenBusy::Queue);
    m_worker->post([] { HeapRelease::releaseFreePages(); }, SerialQueue::WhenBusy::Queue);
    if (std::exchange(m_refreshAgain, false))
        refresh();
    if (wasFirstRefresh)
        refreshLater(self, m_clock, kRemotesDelay);
}

std::shared_ptr<ListingJoin> FileScanner::startListings(const Plan& plan, const std::shared_ptr<Gathered>& gathered)
{
    gathered->workspace.resize(plan.additionalPaths.size());
    auto join = std::make_shared<ListingJoin>(int(1 + plan.additionalPaths.size() + (plan.includeRemotes ? 1 : 0)));
    const std::weak_ptr<ListingJoin> reportTo = join;
    const std::shared_ptr<ScanListers> listers = m_listers;

    QStringList vaultExcludes{QStringLiteral("_outbox"), QStringLiteral("_inbox")};
    vaultExcludes += plan.excludeDirs;
    // Known by its folder: a vault moved elsewhere is listed at once, whatever still holds the old one.
    postListing(
        QStringLiteral("vault:") + plan.vaultPath, reportTo, [plan, listers, gathered, vaultExcludes, shown = m_lastVaultFiles] {
            listers->offerVaultEntries(shown);
            Listing found = listers->vault(plan.vaultPath, plan.since, plan.extensions, vaultExcludes);
            std::lock_guard guard(gathered->lock);
            if (!gathered->taken)
                gathered->vault = std::move(found);
        });

    // The vault is left to its own listing by where it is, not by what it is called.
    QStringList workspaceExcludes{plan.remotesName};
    workspaceExcludes += plan.excludeDirs;
    const QStringList vaultFolder{plan.vaultPath};
    for (qsizetype index = 0; index < plan.additionalPaths.size(); ++index) {
        const QString folder = plan.additionalPaths.at(index);
        postListing(QStringLiteral("workspace:") + folder, reportTo,
            [plan, folder, index, listers, gathered, workspaceExcludes, vaultFolder] {
                Listing found = listers->workspace(folder, plan.since, plan.extensions, workspaceExcludes, vaultFolder);
                std::lock_guard guard(gathered->lock);
                if (!gathered->taken)
                    gathered->workspace[index] = std::move(found);
            });
    }

    if (plan.includeRemotes) {
        postListing(QStringLiteral("remotes:") + *plan.remotesFolder, reportTo, [plan, listers, gathered] {
            Listing found = listers->remotes(*plan.remotesFolder, plan.since, plan.extensions, plan.excludeDirs);
            std::lock_guard guard(gathered->lock);
            if (!gathered->taken)
                gathered->remote = std::move(found);
        });
    }
    return join;
}

FileScanner::AssemblyInput FileScanner::takeListings(const Plan& plan, Gathered& gathered) const
{
    AssemblyInput input;
    // A listing that failed or has not answered keeps what was there; one that answered with
    // nothing means the files are gone.
    input.vaultList = m_lastVaultFiles;
    input.vaultWhole = m_vaultWhole;
    input.remoteList = previousRemoteEntries(plan.remotesFolder);
    {
        std::lock_guard guard(gathered.lock);
        input.vaultAnswers = gathered.vault && (gathered.vault->has_value() || !gathered.vault->error().notAnswering);
        if (gathered.vault && gathered.vault->has_value()) {
            const ListedFiles& listed = **gathered.vault;
            // A listing cut short may miss files that are there: it never replaces a fuller list.
            // Where it is shown (nothing fuller to stand behind, a first listing most often) the
            // lists say they are partial until a whole listing replaces it.
            if (listed.complete || listed.size() >= input.vaultList.size()) {
                input.vaultList = listed;
                input.vaultWhole = listed.complete;
            }
            input.whole = listed.complete;
        }
        for (qsizetype index = 0; index < gathered.workspace.size(); ++index) {
            const auto& listing = gathered.workspace.at(index);
            if (listing && listing->has_value()) {
                input.workspaceList += **listing;
                input.whole = input.whole && (*listing)->complete;
                input.workspaceWhole = input.workspaceWhole && (*listing)->complete;
            } else {
                // A folder that did not answer keeps what it listed before.
                input.workspaceList += previousWorkspaceEntries(plan.additionalPaths.at(index), plan.remotesFolder);
                input.workspaceWhole = input.workspaceWhole && m_workspaceWhole;
            }
        }
        if (gathered.remote && gathered.remote->has_value()) {
            input.remoteList = keepIfSame(**gathered.remote, input.remoteList);
        }
        // Nothing of the replaced lists may stay in the refresh's frame past its end, when the
        // heap's free pages are handed back.
        gathered.vault.reset();
        gathered.workspace.clear();
        gathered.remote.reset();
        gathered.taken = true;
    }

    input.previousVault = m_lastVaultFiles;
    input.previousOther = m_lastRemoteFiles;
    input.previousOutbox = m_outboxFiles;
    input.previousInbox = m_inboxFiles;
    input.previousHandoff = m_handoffFiles;
    input.previousManifests = m_outboxManifests;
    input.keyChanged = m_publishedKey != plan.rulesKey;
    input.cacheExists = m_cacheExists;
    input.cacheBehind = m_cacheBehind;
    input.savedListing = m_savedListing;
    return input;
}

FileScanner::Assembled FileScanner::assemble(const Plan& plan, ScanListers& listers, Clock& clock, const AssemblyInput& input)
{
    Assembled result;
    result.keyChanged = input.keyChanged;
    result.vaultWhole = input.vaultWhole;
    result.workspaceWhole = input.workspaceWhole;
    result.outbox = input.previousOutbox;
    result.inbox = input.previousInbox;
    result.handoff = input.previousHandoff;
    result.manifests = input.previousManifests;
    if (input.vaultAnswers)
        readSpecialFolders(plan, listers, input, result);
    // The listing's own list is kept even when it only equals the previous one (the cache's,
    // after a start): the listing remembers that list, so the next refresh finds it the very
    // same, and the cache's copy of every entry can be let go.
    const QList<FileEntry>& previousVault = input.previousVault;
    const QList<FileEntry>& previousOther = input.previousOther;
    result.vault = input.vaultList.isSharedWith(previousVault) ? previousVault : input.vaultList;
    result.adopted = !result.vault.isSharedWith(previousVault) && sameFiles(result.vault, previousVault);
    result.other = keepIfSame(input.workspaceList + input.remoteList, previousOther);
    const bool listsChanged
        = (!result.vault.isSharedWith(previousVault) && !result.adopted) || !result.other.isSharedWith(previousOther);
    const bool specialsChanged
        = !result.outbox.isSharedWith(input.previousOutbox) || !result.inbox.isSharedWith(input.previousInbox)
          || !result.handoff.isSharedWith(input.previousHandoff) || result.manifests != input.previousManifests;
    result.changed = listsChanged || specialsChanged || input.keyChanged;
    if (listsChanged || input.keyChanged || result.adopted)
        result.days = FileDates::splitByToday({result.vault, result.other}, plan.basis, plan.now, plan.isExcluded);
    // The cache follows the lists, once they are whole; it is started only once there are vault
    // entries to keep. Lists published while incomplete are written by the first whole listing;
    // a cache read from the old form is rewritten by the first listing, changed or not; lists
    // that only equal what the cache holds (new ids for the same files) write nothing.
    const bool cacheInOldForm = input.cacheExists && !input.savedListing;
    const bool due = (listsChanged || input.cacheBehind || cacheInOldForm) && (!result.vault.isEmpty() || input.cacheExists);
    if (due && input.whole) {
        const auto saved = ScanCache::save(result.vault, result.other, clock.now(), input.savedListing);
        result.saved = saved.has_value();
        if (saved)
            result.savedListing = *saved;
    }
    result.cacheBehind = due && !input.whole;
    return result;
}

void FileScanner::readSpecialFolders(const Plan& plan, ScanListers& listers, const AssemblyInput& input, Assembled& result)
{
    const auto kept = [&plan](QList<FileEntry> entries) {
        entries.removeIf([&plan](const FileEntry& entry) { return plan.isExcluded(entry.filename()); });
        return entries;
    };
    const QString outboxFolder = plan.vaultPath + QStringLiteral("/_outbox");
    const QList<FileEntry> outbox
        = listers.specialFolder(outboxFolder, QStringLiteral("_outbox"), FileEntry::Source::Outbox, std::nullopt, {});
    result.manifests = manifestsOf(outbox, outboxFolder);
    result.outbox = keepIfSame(kept(outbox), input.previousOutbox);
    result.inbox = keepIfSame(kept(listers.specialFolder(plan.vaultPath + QStringLiteral("/_inbox"), QStringLiteral("_inbox"),
                                  FileEntry::Source::Inbox, 1, {})),
        input.previousInbox);
    result.handoff
        = keepIfSame(kept(listers.specialFolder(plan.vaultPath + QStringLiteral("/.handoff"), QStringLiteral(".handoff"),
                         FileEntry::Source::Handoff, std::nullopt, {QStringLiteral("_archive")})),
            input.previousHandoff);
}

void FileScanner::publish(const Assembled& assembled, const Plan& plan)
{
    m_hasScannedRemotes = true;
    m_isScanning = false;
    if (assembled.saved) {
        m_cacheExists = true;
        m_savedListing = assembled.savedListing;
    }
    m_cacheBehind = assembled.cacheBehind;
    // A list that became whole, or partial, with the same files is still news to the menu.
    const bool wholeChanged = assembled.vaultWhole != m_vaultWhole || assembled.workspaceWhole != m_workspaceWhole;
    m_vaultWhole = assembled.vaultWhole;
    m_workspaceWhole = assembled.workspaceWhole;
    if (assembled.changed) {
        if (!assembled.vault.isSharedWith(m_lastVaultFiles) || !assembled.other.isSharedWith(m_lastRemoteFiles)
            || assembled.keyChanged)
            publishDays(assembled.days.today, assembled.days.others);
        m_outboxFiles = assembled.outbox;
        m_outboxManifests = assembled.manifests;
        m_inboxFiles = assembled.inbox;
        m_handoffFiles = assembled.handoff;
        m_lastVaultFiles = assembled.vault;
        m_lastRemoteFiles = assembled.other;
        m_publishedKey = plan.rulesKey;
        emit changed();
    } else if (assembled.adopted) {
        // The same files, in the listing's own list: taken over, and said, so that whoever still
        // holds the old entries lets them go.
        publishDays(assembled.days.today, assembled.days.others);
        m_lastVaultFiles = assembled.vault;
        emit changed();
    } else if (wholeChanged) {
        emit changed();
    } else {
        ++m_unchangedRefreshes;
    }
}

// The last run's other list holds the workspace entries and the remote ones together; only the
// remote ones may stand in for a remote listing that failed, or this run's workspace entries
// would appear twice. Remote entries are the ones inside the remotes folder, which the workspace
// listings never enter.
QList<FileEntry> FileScanner::previousRemoteEntries(const std::optional<QString>& remotesFolder) const
{
    if (!remotesFolder)
        return {};
    const QString prefix = *remotesFolder + QLatin1Char('/');
    QList<FileEntry> remote;
    for (const FileEntry& entry : m_lastRemoteFiles)
        if (entry.fullPath().toLocalFile().startsWith(prefix))
            remote.append(entry);
    return remote;
}

// A workspace folder whose listing failed or has not answered keeps its entries of the last run,
// as the vault does: one frozen disk inside it must not take the rest of its files away. They are
// the entries inside the folder, less the remote ones (listed apart even where the remotes folder
// lies inside it).
QList<FileEntry> FileScanner::previousWorkspaceEntries(const QString& folder, const std::optional<QString>& remotesFolder) const
{
    const QString prefix = withoutTrailingSlashes(folder) + QLatin1Char('/');
    const QString remotePrefix = remotesFolder ? *remotesFolder + QLatin1Char('/') : QString();
    QList<FileEntry> kept;
    for (const FileEntry& entry : m_lastRemoteFiles) {
        const QString path = entry.fullPath().toLocalFile();
        if (path.startsWith(prefix) && (remotePrefix.isEmpty() || !path.startsWith(remotePrefix)))
            kept.append(entry);
    }
    return kept;
}

void FileScanner::publishDays(const FileEntryList& today, const FileEntryList& others)
{
    m_todayFiles = today;
    m_recentFiles = others;
    m_todayCount = today.size();
}

QList<FileEntry> FileScanner::scanViaShell(const QString& path, const QString& relativeTo, const QDateTime& since,
    const QSet<QString>& includeExtensions, const QStringList& excludeDirs, FileEntry::Source source, StuckMounts& stuck,
    Clock& clock, ProcessRunner& runner)
{
    return RecentFileListing::scanWorkspace(
        path, relativeTo, since, includeExtensions, excludeDirs, source, {}, stuck, clock, runner)
        .value_or(QList<FileEntry>());
}

QList<FileEntry> FileScanner::scanRemotes(const QString& remotesFolder, [[maybe_unused]] const QDateTime& since,
    const QSet<QString>& includeExtensions, [[maybe_unused]] const QStringList& excludeDirs, StuckMounts& stuck,
    ProcessRunner& runner)
{
    // Remote files are dated by their names alone, and no remote folder is pruned.
    return RemoteFolders::scan(remotesFolder, includeExtensions, stuck, runner);
}

QList<FileEntry> FileScanner::scanSpecialFolder(const QString& folderPath, const QString& folderName, FileEntry::Source source,
    std::optional<int> maxDepth, const QStringList& excludeNames, Clock& clock)
{
    return SpecialFolders::scan(folderPath, folderName, source, maxDepth, excludeNames, clock);
}

QList<FileEntry> FileScanner::scanAllFiles(const Settings& current, StuckMounts& stuck, Clock& clock, ProcessRunner& runner)
{
    const AppSettings settings = current.settings();
    const QSet<QString> extensions = current.includeExtensions();
    const QDateTime always = FileDates::distantPast();

    QStringList vaultExcludes{QStringLiteral("_outbox"), QStringLiteral("_inbox")};
    vaultExcludes += settings.excludeDirs;
    const QString vaultPath = Paths::expandTilde(settings.vaultPath);
    QList<FileEntry> all = RecentFileListing::scanVault(vaultPath, always, extensions, vaultExcludes, stuck, clock, runner)
                               .value_or(QList<FileEntry>());

    const std::optional<QString> remotesFolder
        = settings.remotesPath ? std::optional(withoutTrailingSlashes(Paths::expandTilde(*settings.remotesPath))) : std::nullopt;
    QStringList workspaceExcludes = settings.excludeDirs;
    workspaceExcludes.append(remotesFolder ? ListedPaths::lastComponent(*remotesFolder) : QStringLiteral("remotes"));
    // The vault is listed once, as the vault, even when it lies inside a workspace folder.
    for (const QString& folder : current.additionalPaths())
        all += RecentFileListing::scanWorkspace(folder, folder, always, extensions, workspaceExcludes,
            FileEntry::Source::Workspace, {vaultPath}, stuck, clock, runner)
                   .value_or(QList<FileEntry>());

    // The remotes folder's own disk is asked first, as each listing's folder is by its listing.
    if (remotesFolder && RecentFileListing::answeringRoot(*remotesFolder, stuck, runner))
        all += scanRemotes(*remotesFolder, always, extensions, settings.excludeDirs, stuck, runner);

    const auto isExcluded = current.excludedFileTest();
    all.removeIf([&isExcluded](const FileEntry& entry) { return isExcluded(entry.filename()); });
    return all;
}

}  // namespace harkwell
