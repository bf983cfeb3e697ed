#pragma once
// The file scanner's listings of the real folders. Each folder keeps the memory of its last
// listing, so a refresh rebuilds only the entries of files that changed, and tells the watch
// shortage after each walk.

#include "vault/ListingMemory.h"
#include "vault/ScanListers.h"

#include <QHash>

#include <memory>
#include <mutex>

namespace harkwell {

class Clock;
class ProcessRunner;
class StuckMounts;

class LiveScanListers final : public ScanListers {
public:
    // `clock` times the walks; `runner` asks whether a folder's disk answers and lists the remote
    // mounts. They, `watchShortage` and `stuck` (the mounts whose probe stayed stuck) outlive every
    // listing (the application's live to the end of the process).
    LiveScanListers(WatchShortage& watchShortage, StuckMounts& stuck, Clock& clock, ProcessRunner& runner);

    Listing vault(const QString& vaultPath, const QDateTime& since, const QSet<QString>& includeExtensions,
        const QStringList& excludeDirs) override;
    Listing workspace(const QString& folder, const QDateTime& since, const QSet<QString>& includeExtensions,
        const QStringList& excludeDirs, const QStringList& excludeFolders) override;
    Listing remotes(const QString& remotesFolder, const QDateTime& since, const QSet<QString>& includeExtensions,
        const QStringList& excludeDirs) override;
    void offerVaultEntries(const QList<FileEntry>& entries) override;
    QList<FileEntry> specialFolder(const QString& folderPath, const QString& folderName, FileEntry::Source source,
        std::optional<int> maxDepth, const QStringList& excludeNames) override;

    // Entries the last vault listing had to build anew.
    qsizetype vaultEntriesRebuilt();

private:
    std::shared_ptr<ListingMemory> workspaceMemory(const QString& folder);

    WatchShortage& m_watchShortage;
    StuckMounts& m_stuck;
    Clock& m_clock;
    ProcessRunner& m_runner;
    ListingMemory m_vault;
    std::mutex m_lock;  // guards m_workspaces
    QHash<QString, std::shared_ptr<ListingMemory>> m_workspaces;
};

}  // namespace harkwell
