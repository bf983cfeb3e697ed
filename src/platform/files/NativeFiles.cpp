/*
 * Runs POSIX calls on paths given as raw bytes. It can list a folder's entries, list its regular
 * files with their times and sizes, create a uniquely named folder, create a path one step at a
 * time, and remove a whole tree. regularFiles builds on entryNames. removeAll hands an opened
 * folder descriptor to the recursive removeInside, which works on names relative to that
 * descriptor and never follows symbolic links. Failures come back as nullopt, false or an errno
 * value.
 */
#include "platform/files/NativeFiles.h"

#include <QList>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harkwell {

namespace {

// Takes ownership of folderFd: after fdopendir the DIR owns it, and if fdopendir fails it is
// closed here. Returns false if any entry below could not be removed.
bool removeInside(int folderFd)
{
    DIR* folder = ::fdopendir(folderFd);
    if (!folder) {
        ::close(folderFd);
        return false;
    }
    bool removed = true;
    while (dirent* item = ::readdir(folder)) {
        const char* name = item->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        if (::unlinkat(::dirfd(folder), name, 0) == 0)
            continue;
        // Unlinking a folder fails with EISDIR, or with EPERM on some systems, so those two errors
        // lead to removing it as a folder. Any other error marks the removal as failed, but the
        // walk goes on.
        if (errno != EISDIR && errno != EPERM) {
            removed = false;
            continue;
        }
        // O_NOFOLLOW keeps a symbolic link put in place of the folder from being entered.
        const int inner = ::openat(::dirfd(folder), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0 || !removeInside(inner) || ::unlinkat(::dirfd(folder), name, AT_REMOVEDIR) != 0)
            removed = false;
    }
    ::closedir(folder);
    return removed;
}

}  // namespace

std::optional<QByteArray> NativeFiles::makeUniqueFolder(const QByteArray& parent, const QByteArray& prefix)
{
    // mkdtemp rewrites the six trailing X characters in place, so pattern ends up holding the
    // created name.
    QByteArray pattern = parent + '/' + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return std::nullopt;
    return pattern;
}

bool NativeFiles::removeAll(const QByteArray& path)
{
    // A plain unlink removes a file or a link; a path that is already gone counts as removed.
    if (::unlink(path.constData()) == 0 || errno == ENOENT)
        return true;
    const int folder = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    const bool emptied = removeInside(folder);
    // rmdir is tried even when emptying partly failed.
    return ::rmdir(path.constData()) == 0 && emptied;
}

std::optional<QList<NativeFiles::FileItem>> NativeFiles::regularFiles(const QByteArray& folder)
{
    const auto names = entryNames(folder);
    if (!names)
        return std::nullopt;
    QList<FileItem> items;
    for (const QByteArray& name : *names) {
        if (name.startsWith('.'))
            continue;
        struct statx info { };
        if (::statx(AT_FDCWD, (folder + '/' + name).constData(), AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_MTIME | STATX_BTIME | STATX_SIZE, &info)
                != 0
            || !S_ISREG(info.stx_mode))
            continue;
        FileItem item;
        item.name = name;
        // For example, tv_sec 2 and tv_nsec 345678901 give 2345 ms.
        item.modified = QDateTime::fromMSecsSinceEpoch(info.stx_mtime.tv_sec * 1000 + info.stx_mtime.tv_nsec / 1'000'000);
        // The birth time is used only when the mask says the file system returned one; otherwise
        // born stays invalid.
        if (info.stx_mask & STATX_BTIME)
            item.born = QDateTime::fromMSecsSinceEpoch(info.stx_btime.tv_sec * 1000 + info.stx_btime.tv_nsec / 1'000'000);
        item.size = qint64(info.stx_size);
        items.append(item);
    }
    // Names are ordered by their bytes, not by locale.
    std::sort(items.begin(), items.end(), [](const FileItem& a, const FileItem& b) { return a.name < b.name; });
    return items;
}

std::optional<QList<QByteArray>> NativeFiles::entryNames(const QByteArray& path)
{
    DIR* folder = ::opendir(path.constData());
    if (!folder)
        return std::nullopt;
    QList<QByteArray> names;
    while (dirent* item = ::readdir(folder)) {
        const QByteArray name(item->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(folder);
    return names;
}

int NativeFiles::makePath(const QByteArray& path, const std::function<void()>& made)
{
    // at stops at each '/' and at the end, so "/a/b" calls mkdir on "/a" and then "/a/b". Starting
    // at 1 skips the empty prefix before a leading slash, and EEXIST lets existing ancestors pass.
    for (qsizetype at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path.at(at) != '/')
            continue;
        const int result = ::mkdir(path.left(at).constData(), 0777);
        // errno is saved before made() runs, since that callback could overwrite it.
        const int error = errno;
        if (made)
            made();
        if (result != 0 && error != EEXIST)
            return error;
    }
    struct stat info { };
    // EEXIST on the last step could mean a file stands there, so the final stat checks that it is
    // a folder.
    if (::stat(path.constData(), &info) != 0)
        return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

}  // namespace harkwell
