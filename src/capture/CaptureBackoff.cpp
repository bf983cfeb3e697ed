/*
 * Keeps, under one lock, a table of entries by folder and file name: found() records a failure and
 * sets its wait, waits() spends one poll of it per call or ends it once the file looks different,
 * and clear() and keepOnly() drop entries.
 */
#include "capture/CaptureBackoff.h"

#include <algorithm>

namespace harkwell {

bool CaptureBackoff::sameFile(const std::optional<FileStat>& a, const std::optional<FileStat>& b)
{
    // Two absent stats count as the same file; one absent and one present do not.
    if (!a || !b)
        return !a && !b;
    return a->sameContentAs(*b) && a->sameFileAs(*b) && a->isRegular == b->isRegular;
}

bool CaptureBackoff::found(
    const QString& folderId, const QString& name, const std::optional<FileStat>& seen, const QString& state, Wait wait)
{
    QMutexLocker locker(&m_lock);
    Entry& entry = m_entries[folderId][name];
    const bool isNew = entry.state != state;
    // Example: three BackOff failures in one state give steps 1, 2, 4, capped at 120; a None wait
    // sets step 0, so the next BackOff starts again at 1.
    if (wait == Wait::None)
        entry.step = 0;
    else if (isNew || entry.step == 0)
        entry.step = kFirstWaitPolls;
    else
        entry.step = std::min(entry.step * 2, kLongestWaitPolls);
    entry.remaining = entry.step;
    entry.state = state;
    entry.seen = seen;
    return isNew;
}

bool CaptureBackoff::waits(const QString& folderId, const QString& name, const std::optional<FileStat>& seen)
{
    QMutexLocker locker(&m_lock);
    const auto folder = m_entries.find(folderId);
    if (folder == m_entries.end())
        return false;
    const auto entry = folder->find(name);
    if (entry == folder->end())
        return false;
    if (!sameFile(entry->seen, seen)) {
        // Its state is kept, so the same failure after the change is not said again.
        entry->seen = seen;
        entry->step = 0;
        entry->remaining = 0;
        return false;
    }
    // With step 2, two calls return true; the third finds none remaining and lets the file be
    // tried.
    if (entry->remaining == 0)
        return false;
    --entry->remaining;
    return true;
}

void CaptureBackoff::clear(const QString& folderId, const QString& name)
{
    QMutexLocker locker(&m_lock);
    if (const auto folder = m_entries.find(folderId); folder != m_entries.end())
        folder->remove(name);
}

void CaptureBackoff::keepOnly(const QString& folderId, const QSet<QString>& names)
{
    QMutexLocker locker(&m_lock);
    const auto folder = m_entries.find(folderId);
    if (folder == m_entries.end())
        return;
    folder->removeIf([&](const QHash<QString, Entry>::iterator& entry) { return !names.contains(entry.key()); });
}

}  // namespace harkwell
