/*
 * Runs the file scanner's listings against the real folders, giving each tree its own
 * ListingMemory: the vault's is a member, and each workspace folder's is made on first use and
 * kept by its path. Vault and workspace listings go through RecentFileListing with that memory;
 * remote and special folder listings go to FileScanner's static listers.
 */
#include "vault/LiveScanListers.h"

#include "vault/FileScanner.h"
#include "vault/RecentFileListing.h"

namespace harkwell {

LiveScanListers::LiveScanListers(WatchShortage& watchShortage, StuckMounts& stuck, Clock& clock, ProcessRunner& runner)
    : m_watchShortage(watchShortage), m_stuck(stuck), m_clock(clock), m_runner(runner)
{
    // Only the vault memory is told here; each workspace memory gets the watch shortage when
    // workspaceMemory() makes it.
    m_vault.watchShortage = &watchShortage;
}

Listing LiveScanListers::vault(
    const QString& vaultPath, const QDateTime& since, const QSet<QString>& includeExtensions, const QStringList& excludeDirs)
{
    return RecentFileListing::scanVault(vaultPath, since, includeExtensions, excludeDirs, m_stuck, m_clock, m_runner, &m_vault);
}

Listing LiveScanListers::workspace(const QString& folder, const QDateTime& since, const QSet<QString>& includeExtensions,
    const QStringList& excludeDirs, const QStringList& excludeFolders)
{
    // The shared pointer keeps this folder's memory for the listing once m_lock is let go, so
    // listings of other folders need not wait on it.
    const auto memory = workspaceMemory(folder);
    return RecentFileListing::scanWorkspace(folder, folder, since, includeExtensions, excludeDirs, FileEntry::Source::Workspace,
        excludeFolders, m_stuck, m_clock, m_runner, memory.get());
}

Listing LiveScanListers::remotes(
    const QString& remotesFolder, const QDateTime& since, const QSet<QString>& includeExtensions, const QStringList& excludeDirs)
{
    // A remotes folder that cannot be read, or whose own disk does not answer, is a failed listing;
    // mounts inside it that answer nothing are not.
    if (const auto answering = RecentFileListing::answeringRoot(remotesFolder, m_stuck, m_runner); !answering)
        return std::unexpected(answering.error());
    // The folder must also give its own names before the mounts inside it are scanned.
    if (const auto names = TreeWalk::entryNames(remotesFolder); !names)
        return std::unexpected(names.error());
    return FileScanner::scanRemotes(remotesFolder, since, includeExtensions, excludeDirs, m_stuck, m_runner);
}

void LiveScanListers::offerVaultEntries(const QList<FileEntry>& entries)
{
    // A listing still running (one that outlived its wait) has a memory of its own by its end.
    std::unique_lock lock(m_vault.busy, std::try_to_lock);
    // With try_to_lock, a listing that holds the memory makes the offer drop rather than wait, and
    // a memory that already has entries of its own keeps them.
    if (lock.owns_lock() && m_vault.entries.isEmpty())
        m_vault.offered = entries;
}

QList<FileEntry> LiveScanListers::specialFolder(const QString& folderPath, const QString& folderName, FileEntry::Source source,
    std::optional<int> maxDepth, const QStringList& excludeNames)
{
    return FileScanner::scanSpecialFolder(folderPath, folderName, source, maxDepth, excludeNames, m_clock);
}

qsizetype LiveScanListers::vaultEntriesRebuilt()
{
    // Blocks while a vault listing holds the memory, so the count read is that of a finished
    // listing.
    std::lock_guard guard(m_vault.busy);
    return m_vault.rebuilt;
}

std::shared_ptr<ListingMemory> LiveScanListers::workspaceMemory(const QString& folder)
{
    std::lock_guard guard(m_lock);
    auto& memory = m_workspaces[folder];
    if (!memory) {
        memory = std::make_shared<ListingMemory>();
        memory->watchShortage = &m_watchShortage;
    }
    return memory;
}

}  // namespace harkwell
