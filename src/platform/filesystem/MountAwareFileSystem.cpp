/*
 * Routes each file system question by path: a path the file helper says may hang goes to the
 * helper, and any other goes to the local file system. Where a method's return type has no room
 * for a missing answer, the helper's no-answer becomes a plain result: a missing item for stat and
 * linkStat, false for exists, ETIMEDOUT for error numbers. lookUp, lookUpIn and readErrorAnswer
 * keep NoAnswer, so their callers can tell it from a real result. Both delegates are held by
 * reference.
 */
#include "platform/filesystem/MountAwareFileSystem.h"

#include "platform/files/FileHelper.h"

#include <cerrno>

namespace harkwell {

std::expected<QList<FolderEntry>, ListingError> MountAwareFileSystem::listFolder(const QString& path)
{
    // An empty `answered` callback is passed on unchanged to whichever side lists the folder.
    return listFolder(path, {});
}

std::expected<QList<FolderEntry>, ListingError> MountAwareFileSystem::listFolder(
    const QString& path, const std::function<bool()>& answered)
{
    // The helper's list takes true here and false in listNames; apart from that flag, the two
    // methods route alike.
    return m_helper.mayHang(path) ? m_helper.list(path, answered, true) : m_local.listFolder(path, answered);
}

std::expected<QList<FolderEntry>, ListingError> MountAwareFileSystem::listNames(
    const QString& path, const std::function<bool()>& answered)
{
    return m_helper.mayHang(path) ? m_helper.list(path, answered, false) : m_local.listNames(path, answered);
}

// Asked without lookUp(), a call that got no answer answers as a missing item.
std::optional<FileStat> MountAwareFileSystem::stat(const QString& path) { return lookUp(path, true).value_or(std::nullopt); }

// As with stat, a helper call that got no answer yields nullopt, the same as a missing link.
std::optional<FileStat> MountAwareFileSystem::linkStat(const QString& path) { return lookUp(path, false).value_or(std::nullopt); }

std::expected<std::optional<FileStat>, NoAnswer> MountAwareFileSystem::lookUp(const QString& path, bool followLinks)
{
    // The helper's NoAnswer passes through unchanged; a local result is always wrapped as a value,
    // never as NoAnswer.
    if (m_helper.mayHang(path))
        return m_helper.stat(path, followLinks);
    return followLinks ? m_local.stat(path) : m_local.linkStat(path);
}

std::expected<QList<std::optional<FileStat>>, NoAnswer> MountAwareFileSystem::lookUpIn(
    const QString& folder, const QStringList& names, std::chrono::milliseconds budget, const std::function<bool()>& answered)
{
    if (m_helper.mayHang(folder))
        return m_helper.lookUpIn(folder, names, budget, answered);
    // A mount inside a local folder may be one of the names: each is asked where it lies.
    if (m_helper.holdsMounts(folder))
        return FileSystem::lookUpIn(folder, names, budget, answered);
    // Only a local folder with no mount inside is looked up in one local call.
    return m_local.lookUpIn(folder, names, budget, answered);
}

bool MountAwareFileSystem::exists(const QString& path)
{
    // No answer counts as not existing.
    return m_helper.mayHang(path) ? m_helper.exists(path).value_or(false) : m_local.exists(path);
}

int MountAwareFileSystem::readError(const QString& path)
{
    // No answer is reported as ETIMEDOUT, so the caller sees a failure rather than success (0).
    return m_helper.mayHang(path) ? m_helper.readError(path).value_or(ETIMEDOUT) : m_local.readError(path);
}

std::expected<int, NoAnswer> MountAwareFileSystem::readErrorAnswer(const QString& path)
{
    // Unlike readError, this keeps NoAnswer apart from every error number.
    return m_helper.mayHang(path) ? m_helper.readError(path) : m_local.readError(path);
}

int MountAwareFileSystem::makePath(const QString& path)
{
    return m_helper.mayHang(path) ? m_helper.makePath(path).value_or(ETIMEDOUT) : m_local.makePath(path);
}

void MountAwareFileSystem::prepare(const QString& path)
{
    // Local paths need no preparing, so nothing is done for them.
    if (m_helper.mayHang(path))
        m_helper.prepare(path);
}

int MountAwareFileSystem::writeError(const QString& path)
{
    return m_helper.mayHang(path) ? m_helper.writeError(path).value_or(ETIMEDOUT) : m_local.writeError(path);
}

bool MountAwareFileSystem::asksAside(const QString& path) { return m_helper.mayHang(path); }

// A path the helper reports as held counts only while it still routes to the helper.
bool MountAwareFileSystem::isHeld(const QString& path) { return m_helper.isHeld(path) && m_helper.mayHang(path); }

}  // namespace harkwell
