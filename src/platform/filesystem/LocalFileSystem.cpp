/*
 * Answers FileSystem's questions with POSIX calls made in this process. Listings go through
 * opendir and readdir, stats through stat or lstat turned into FileStat, and refusals through a
 * trial open for reading or faccessat for writing. Paths go to bytes through FileNames::native,
 * and names come back through FileNames::text.
 */
#include "platform/filesystem/LocalFileSystem.h"

#include "platform/childprocess/ProcessError.h"
#include "platform/files/FileNames.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harkwell {

bool ListingError::isPermissionDenied() const { return code == EACCES || code == EPERM; }

std::optional<NoAnswer> NoAnswer::ofError(int error)
{
    // A limit error gives the reason ProcessError::limitReached makes of it, marked failed.
    if (const std::optional<QString> limit = ProcessError::limitReached(error))
        return NoAnswer{*limit, true};
    // A call made after the connection went gets ENOTCONN; one under way when it went, ECONNABORTED.
    if (error == ENOTCONN || error == ECONNABORTED)
        return NoAnswer{QStringLiteral("its connection is gone (%1)").arg(QString::fromLocal8Bit(std::strerror(error))), true};
    return std::nullopt;
}

namespace {
ListingError listingError(int code) { return ListingError{code, QString::fromLocal8Bit(std::strerror(code))}; }
}  // namespace

std::expected<QList<FolderEntry>, ListingError> LocalFileSystem::listFolder(const QString& path) { return listFolder(path, {}); }

std::expected<QList<FolderEntry>, ListingError> LocalFileSystem::listFolder(
    const QString& path, const std::function<bool()>& answered)
{
    return list(path, answered, true);
}

std::expected<QList<FolderEntry>, ListingError> LocalFileSystem::listNames(
    const QString& path, const std::function<bool()>& answered)
{
    return list(path, answered, false);
}

std::expected<QList<FolderEntry>, ListingError> LocalFileSystem::list(
    const QString& path, const std::function<bool()>& answered, bool lookUpUntyped)
{
    // With no callback, the listing always goes on.
    const auto goOn = [&answered] { return !answered || answered(); };
    DIR* dir = ::opendir(FileNames::native(path).constData());
    if (!dir)
        return std::unexpected(listingError(errno));
    QList<FolderEntry> entries;
    // The first call reports the opened folder. A false return ends the listing as ETIMEDOUT
    // before any entry is read.
    int readError = goOn() ? 0 : ETIMEDOUT;
    // readdir answers null both at the end and on error, and only errno tells the two apart. errno
    // is therefore zeroed before every read, since the callback and fstatat may set it.
    errno = 0;
    while (readError == 0) {
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        if (!goOn()) {
            readError = ETIMEDOUT;
            break;
        }
        // Skips every name that starts with a dot: hidden entries as well as . and ...
        if (entry->d_name[0] == '.')
            continue;
        bool isDirectory = entry->d_type == DT_DIR;
        bool isLink = entry->d_type == DT_LNK;
        const bool untyped = entry->d_type == DT_UNKNOWN;
        if (untyped && !lookUpUntyped) {
            // Kept with typeKnown false and both flags false, with no extra call made.
            entries.append({FileNames::text(QByteArray(entry->d_name)), false, false, false});
            errno = 0;
            continue;
        }
        struct stat info { };
        // Looked up relative to the open folder without following links. If the look-up fails, the
        // entry stays a plain file.
        if (untyped && ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            isDirectory = S_ISDIR(info.st_mode);
            isLink = S_ISLNK(info.st_mode);
        }
        if (isLink)
            isDirectory = ::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
        entries.append({FileNames::text(QByteArray(entry->d_name)), isDirectory, isLink});
        // The callback is told again only after an extra look-up was made for this entry.
        if (entry->d_type == DT_UNKNOWN || isLink) {
            if (!goOn()) {
                readError = ETIMEDOUT;
                break;
            }
        }
        errno = 0;
    }
    if (readError == 0)
        readError = errno;
    ::closedir(dir);
    if (readError != 0)
        return std::unexpected(listingError(readError));
    return entries;
}

namespace {
FileStat fileStat(const struct stat& info)
{
    // Truncated to the millisecond: 5 s and 999,999,999 ns give 5999 ms.
    const qint64 milliseconds = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    FileStat answer;
    answer.size = qint64(info.st_size);
    answer.modified = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC);
    answer.isDirectory = S_ISDIR(info.st_mode);
    answer.isRegular = S_ISREG(info.st_mode);
    answer.isSymbolicLink = S_ISLNK(info.st_mode);
    answer.device = quint64(info.st_dev);
    answer.inode = quint64(info.st_ino);
    answer.links = quint64(info.st_nlink);
    answer.changed
        = QDateTime::fromMSecsSinceEpoch(qint64(info.st_ctim.tv_sec) * 1000 + info.st_ctim.tv_nsec / 1'000'000, Qt::UTC);
    return answer;
}
}  // namespace

std::optional<FileStat> LocalFileSystem::stat(const QString& path)
{
    struct stat info { };
    if (::stat(FileNames::native(path).constData(), &info) != 0)
        return std::nullopt;
    return fileStat(info);
}

std::optional<FileStat> LocalFileSystem::linkStat(const QString& path)
{
    struct stat info { };
    if (::lstat(FileNames::native(path).constData(), &info) != 0)
        return std::nullopt;
    return fileStat(info);
}

std::expected<std::optional<FileStat>, NoAnswer> LocalFileSystem::lookUp(const QString& path, bool followLinks)
{
    struct stat info { };
    const QByteArray native = FileNames::native(path);
    if ((followLinks ? ::stat(native.constData(), &info) : ::lstat(native.constData(), &info)) == 0)
        return std::optional<FileStat>(fileStat(info));
    // Errors that are not the item's own answer as no answer. Others, such as ENOENT or EACCES,
    // answer as no item.
    if (std::optional<NoAnswer> none = NoAnswer::ofError(errno))
        return std::unexpected(std::move(*none));
    return std::optional<FileStat>();
}

bool LocalFileSystem::exists(const QString& path)
{
    struct stat info { };
    return ::stat(FileNames::native(path).constData(), &info) == 0;
}

int LocalFileSystem::readError(const QString& path)
{
    // O_NOFOLLOW makes a link refuse, O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY
    // keeps a terminal from becoming this process's. Nothing is read; the descriptor is only
    // closed.
    const int fd = ::open(FileNames::native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

int LocalFileSystem::writeError(const QString& path)
{
    // The effective ids, as a file made there would be; a read-only mount refuses even root.
    return ::faccessat(AT_FDCWD, FileNames::native(path).constData(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

}  // namespace harkwell
