/*
 * Lays scripted faults over a LocalFileSystem. Each setter records a fault by path or folder in a
 * map guarded by m_lock. Each override checks those maps before passing the call on to m_local or
 * to FileSystem's defaults, and a held disk or failed asker is checked before a path's own faults.
 * Stats are counted per path, and those counts drive scripted losses and replacements. A held
 * listing blocks its caller on m_listingReleased until another thread calls releaseListing.
 */
#include "platform/filesystem/FakeFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace harkwell {

void FakeFileSystem::denyListing(const QString& folder, int error)
{
    QMutexLocker locker(&m_lock);
    // A later denial of the same folder replaces the earlier error.
    m_deniedListings.insert(folder, error);
}

void FakeFileSystem::failStat(const QString& path)
{
    QMutexLocker locker(&m_lock);
    m_failedStats.insert(path);
}

void FakeFileSystem::scriptSizes(const QString& path, QList<qint64> sizes)
{
    QMutexLocker locker(&m_lock);
    m_sizeScripts.insert(path, std::move(sizes));
}

void FakeFileSystem::scriptTimes(const QString& path, QList<QDateTime> times)
{
    QMutexLocker locker(&m_lock);
    m_timeScripts.insert(path, std::move(times));
}

void FakeFileSystem::loseAfterStats(const QString& path, int count)
{
    QMutexLocker locker(&m_lock);
    m_lostAfter.insert(path, count);
}

void FakeFileSystem::replaceAfterFirstStat(const QString& path)
{
    QMutexLocker locker(&m_lock);
    m_replacedAfterFirst.insert(path);
}

void FakeFileSystem::failOpen(const QString& path, int error)
{
    QMutexLocker locker(&m_lock);
    m_failedOpens.insert(path, error);
}

// Held disks, held listings and stat counts are left as they are: only releaseDisk and
// releaseListing undo the first two, and counts keep adding up.
void FakeFileSystem::clearFaults()
{
    QMutexLocker locker(&m_lock);
    m_failedOpens.clear();
    m_failedWrites.clear();
    m_deniedListings.clear();
    m_sizeScripts.clear();
    m_timeScripts.clear();
    m_failedStats.clear();
    m_lostAfter.clear();
    m_lookUpParts.clear();
    m_replacedAfterFirst.clear();
    m_failedAskers.clear();
    m_failedOpenAskers.clear();
}

void FakeFileSystem::failAsker(const QString& folder, const QString& reason)
{
    QMutexLocker locker(&m_lock);
    m_failedAskers.insert(folder, reason);
}

void FakeFileSystem::failAskerOnOpen(const QString& path, const QString& reason)
{
    QMutexLocker locker(&m_lock);
    m_failedOpenAskers.insert(path, reason);
}

std::optional<QString> FakeFileSystem::askerFailure(const QString& path) const
{
    QMutexLocker locker(&m_lock);
    // A failed asker covers the folder and all below it: with folder /s, both /s and /s/f match,
    // but /sx does not. When several folders match, the reason comes from whichever the hash
    // yields first.
    for (auto failed = m_failedAskers.cbegin(); failed != m_failedAskers.cend(); ++failed)
        if (path == failed.key() || path.startsWith(failed.key() + QLatin1Char('/')))
            return failed.value();
    return std::nullopt;
}

std::expected<std::optional<FileStat>, NoAnswer> FakeFileSystem::lookUp(const QString& path, bool followLinks)
{
    // Here an asker failure answers as a failed NoAnswer, whereas stat() answers nothing for it.
    if (std::optional<QString> failure = askerFailure(path))
        return std::unexpected(NoAnswer{*failure, true});
    return followLinks ? stat(path) : linkStat(path);
}

std::expected<QList<std::optional<FileStat>>, NoAnswer> FakeFileSystem::lookUpIn(
    const QString& folder, const QStringList& names, std::chrono::milliseconds budget, const std::function<bool()>& answered)
{
    // The count is copied out before the lock is released, because FileSystem::lookUpIn calls
    // lookUp, which takes m_lock again, and this QMutex is not recursive.
    std::optional<int> part;
    {
        QMutexLocker locker(&m_lock);
        if (const auto found = m_lookUpParts.constFind(folder); found != m_lookUpParts.cend())
            part = *found;
    }
    // A count of 0 answers no look-up at all. A positive count trims the names: count 2 of a, b, c
    // looks up a and b only, and a count beyond the list keeps every name.
    if (part && *part == 0)
        return std::unexpected(NoAnswer{QStringLiteral("its disk did not answer")});
    return FileSystem::lookUpIn(folder, part ? names.mid(0, *part) : names, budget, answered);
}

void FakeFileSystem::answerLookUpsInParts(const QString& folder, int count)
{
    QMutexLocker locker(&m_lock);
    m_lookUpParts.insert(folder, count);
}

void FakeFileSystem::holdDisk(const QString& folder)
{
    QMutexLocker locker(&m_lock);
    m_heldDisks.insert(folder);
}

void FakeFileSystem::releaseDisk(const QString& folder)
{
    QMutexLocker locker(&m_lock);
    m_heldDisks.remove(folder);
}

bool FakeFileSystem::isHeld(const QString& path)
{
    QMutexLocker locker(&m_lock);
    return std::ranges::any_of(
        m_heldDisks, [&path](const QString& folder) { return path == folder || path.startsWith(folder + QLatin1Char('/')); });
}

int FakeFileSystem::statCount(const QString& path) const
{
    QMutexLocker locker(&m_lock);
    // A path never statted answers 0.
    return m_stats.value(path);
}

void FakeFileSystem::holdListing(const QString& folder)
{
    QMutexLocker locker(&m_lock);
    m_heldListings.insert(folder);
}

void FakeFileSystem::releaseListing(const QString& folder)
{
    QMutexLocker locker(&m_lock);
    m_heldListings.remove(folder);
    // Every waiting listing wakes, whatever its folder, and each one checks its own path again in
    // its loop.
    m_listingReleased.wakeAll();
}

std::expected<QList<FolderEntry>, ListingError> FakeFileSystem::listFolder(const QString& path) { return listFolder(path, {}); }

std::expected<QList<FolderEntry>, ListingError> FakeFileSystem::listFolder(
    const QString& path, const std::function<bool()>& answered)
{
    if (std::optional<ListingError> fault = listingFault(path))
        return std::unexpected(*fault);
    return m_local.listFolder(path, answered);
}

std::expected<QList<FolderEntry>, ListingError> FakeFileSystem::listNames(
    const QString& path, const std::function<bool()>& answered)
{
    if (std::optional<ListingError> fault = listingFault(path))
        return std::unexpected(*fault);
    return m_local.listNames(path, answered);
}

std::optional<ListingError> FakeFileSystem::listingFault(const QString& path)
{
    // A held disk answers as timed out, and a failed asker as ECHILD; both count as unanswered and
    // come before any wait or denial. Held listings match the exact path only, unlike held disks.
    if (isHeld(path))
        return ListingError{ETIMEDOUT, QStringLiteral("not answering"), true};
    if (std::optional<QString> failure = askerFailure(path))
        return ListingError{ECHILD, *failure, true};
    QMutexLocker locker(&m_lock);
    while (m_heldListings.contains(path))
        m_listingReleased.wait(&m_lock);
    // The denial is checked after the wait, so a listing that was both held and denied fails once
    // it is released.
    if (auto denied = m_deniedListings.constFind(path); denied != m_deniedListings.cend())
        return ListingError{*denied, QString::fromLocal8Bit(std::strerror(*denied))};
    return std::nullopt;
}

std::optional<FileStat> FakeFileSystem::stat(const QString& path) { return faultedStat(path, true); }

std::optional<FileStat> FakeFileSystem::linkStat(const QString& path) { return faultedStat(path, false); }

std::optional<FileStat> FakeFileSystem::faultedStat(const QString& path, bool followLinks)
{
    // As the real one: through stat(), a call that got no answer answers nothing.
    if (isHeld(path) || askerFailure(path))
        return std::nullopt;
    QMutexLocker locker(&m_lock);
    // operator[] starts a new path at 0, so this call's count includes itself. With
    // loseAfterStats(p, 1), the first stat (count 1) answers and the second (count 2 > 1) answers
    // nothing. Failed stats are counted too.
    const int count = ++m_stats[path];
    if (m_failedStats.contains(path) || (m_lostAfter.contains(path) && count > m_lostAfter.value(path)))
        return std::nullopt;
    std::optional<FileStat> info = followLinks ? m_local.stat(path) : m_local.linkStat(path);
    if (auto script = m_sizeScripts.find(path); info && script != m_sizeScripts.end() && !script->isEmpty()) {
        // Entries are taken only while more than one remains, so the last repeats: sizes 10, 20
        // answer 10, then 20, then 20 again.
        info->size = script->size() > 1 ? script->takeFirst() : script->first();
    }
    if (auto script = m_timeScripts.find(path); info && script != m_timeScripts.end() && !script->isEmpty())
        info->modified = script->size() > 1 ? script->takeFirst() : script->first();
    if (info && count > 1 && m_replacedAfterFirst.contains(path))
        ++info->inode;
    return info;
}

// Only a held disk hides the file here; asker failures and stat faults do not.
bool FakeFileSystem::exists(const QString& path) { return !isHeld(path) && m_local.exists(path); }

std::optional<QString> FakeFileSystem::openAskerFailure(const QString& path) const
{
    if (std::optional<QString> failure = askerFailure(path))
        return failure;
    QMutexLocker locker(&m_lock);
    if (const auto failed = m_failedOpenAskers.constFind(path); failed != m_failedOpenAskers.cend())
        return *failed;
    return std::nullopt;
}

std::expected<int, NoAnswer> FakeFileSystem::readErrorAnswer(const QString& path)
{
    if (std::optional<QString> failure = openAskerFailure(path))
        return std::unexpected(NoAnswer{*failure, true});
    return readError(path);
}

int FakeFileSystem::readError(const QString& path)
{
    // As the real one: through readError(), a call that got no answer answers as timed out.
    if (openAskerFailure(path))
        return ETIMEDOUT;
    if (isHeld(path))
        return ETIMEDOUT;
    {
        QMutexLocker locker(&m_lock);
        if (const auto failed = m_failedOpens.constFind(path); failed != m_failedOpens.cend())
            return *failed;
    }
    return m_local.readError(path);
}

void FakeFileSystem::failWrite(const QString& folder, int error)
{
    QMutexLocker locker(&m_lock);
    m_failedWrites.insert(folder, error);
}

int FakeFileSystem::writeError(const QString& path)
{
    if (isHeld(path))
        return ETIMEDOUT;
    {
        QMutexLocker locker(&m_lock);
        // Write failures match the exact path given, not what lies below it.
        if (const auto failed = m_failedWrites.constFind(path); failed != m_failedWrites.cend())
            return *failed;
    }
    return m_local.writeError(path);
}

}  // namespace harkwell
