/*
 * Keeps a map, under one mutex, from mount path to a flag shared with a child's run. A flag still
 * true means that child is there. Entries whose flag has turned false are dropped only when the
 * map is next asked about.
 */
#include "platform/files/StuckMounts.h"

namespace harkwell {

bool StuckMounts::isStuck(const QString& mountPath)
{
    std::lock_guard guard(m_lock);
    const auto found = m_children.constFind(mountPath);
    if (found == m_children.cend())
        return false;
    if (found.value()->load())
        return true;
    m_children.erase(found);
    return false;
}

bool StuckMounts::holds(const QString& path)
{
    std::lock_guard guard(m_lock);
    m_children.removeIf([](const auto& child) { return !child.value()->load(); });
    for (auto held = m_children.cbegin(); held != m_children.cend(); ++held) {
        const QString& place = held.key();
        // Matches the place or a path below it: with place /mnt/a, /mnt/a/b matches but /mnt/ab
        // does not. A place ending in a slash matches any path that starts with it.
        if (path == place
            || (path.startsWith(place) && (place.endsWith(QLatin1Char('/')) || path.at(place.size()) == QLatin1Char('/'))))
            return true;
    }
    return false;
}

bool StuckMounts::any()
{
    std::lock_guard guard(m_lock);
    m_children.removeIf([](const auto& child) { return !child.value()->load(); });
    return !m_children.isEmpty();
}

void StuckMounts::note(const QString& mountPath, const ProcessRun& run)
{
    if (!run.stillRunning())
        return;
    std::lock_guard guard(m_lock);
    // A later note for the same mount replaces the earlier flag.
    m_children.insert(mountPath, run.lingering);
}

}  // namespace harkwell
