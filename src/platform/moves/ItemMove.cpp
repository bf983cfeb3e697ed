/*
 * Moves a path without replacing an existing destination, using the kernel's no-replace rename, or
 * a check and then a plain rename where the file system refuses that flag. Across file systems it
 * copies to a hidden staging name beside the destination, syncs the copy and renames it into place
 * without replacing. It then syncs the parent folder and only after that deletes the source.
 * copyThenRemove() and isStagingName() share the staging-name shape so that leftovers can be
 * found, and held() compares trees to tell whether a leftover source is already whole at its
 * destination.
 */
#include "platform/moves/ItemMove.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace harkwell {

namespace {

namespace fs = std::filesystem;

// Staging names are "." and the destination's name, then this mark and this many characters of a
// fresh UUID's hex form.
constexpr char kStagingMark[] = ".moving-";
constexpr int kStagingTokenLength = 12;

FileError systemError(int error) { return FileError{QString::fromLocal8Bit(std::strerror(error))}; }

// A dangling symbolic link counts as something: exists() follows links, so isSymLink() catches one
// whose target is gone.
bool somethingAt(const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

fs::path pathOf(const QString& path) { return fs::path(QFile::encodeName(path).toStdString()); }

std::error_code syncOne(const fs::path& path, bool folder)
{
    // O_DIRECTORY makes the open fail unless the path is a folder; syncing a folder puts the names
    // it holds on disk.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return std::error_code(errno, std::generic_category());
    std::error_code code;
    if (::fsync(fd) != 0)
        code = std::error_code(errno, std::generic_category());
    ::close(fd);
    return code;
}

// Every file and folder of a copy on its disk, so that a power cut after the source is gone still
// finds it whole.
std::error_code syncTree(const fs::path& path)
{
    std::error_code code;
    const fs::file_status status = fs::symlink_status(path, code);
    if (code || fs::is_symlink(status))
        return code;
    const bool folder = fs::is_directory(status);
    for (fs::directory_iterator entry = folder ? fs::directory_iterator(path, code) : fs::directory_iterator(), end;
         !code && entry != end; entry.increment(code)) {
        if (const std::error_code inner = syncTree(entry->path()))
            return inner;
    }
    // The folder itself is synced only after every entry below it; a symbolic link is neither
    // followed nor synced.
    return code ? code : syncOne(path, folder);
}

std::expected<void, FileError> copyThenRemove(const QByteArray& from, const QByteArray& to)
{
    const fs::path source(from.toStdString());
    const fs::path destination(to.toStdString());
    // The copy is made under a name of its own beside the destination and put in place only whole,
    // without replacing anything, so a failure never removes what another writer put there.
    const fs::path staging = destination.parent_path()
                             / ("." + destination.filename().string() + kStagingMark
                                 + QUuid::createUuid().toString(QUuid::Id128).left(kStagingTokenLength).toStdString());
    std::error_code code;
    // copy_symlinks copies links as links rather than the files they point to; recursive takes
    // whole folders.
    fs::copy(source, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, code);
    if (!code)
        code = syncTree(staging);
    // This fails with EEXIST if the destination appeared after move() checked, and the staging
    // copy is then deleted.
    if (!code && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0)
        code = std::error_code(errno, std::generic_category());
    if (code) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return std::unexpected(FileError{QString::fromStdString(code.message())});
    }
    // The copy's name too must be on disk before the source goes. Should either fail, the source
    // stays; the next move finds it held at the destination and removes it then.
    code = syncOne(destination.parent_path(), true);
    if (!code)
        fs::remove_all(source, code);
    if (code)
        return std::unexpected(FileError{QString::fromStdString(code.message())});
    return {};
}

// ".<name>.moving-" and the copy's token, as copyThenRemove() names its copies.
bool isStagingName(const QString& name)
{
    const qsizetype mark = name.lastIndexOf(QLatin1String(kStagingMark));
    // The mark must sit at index 2 or later, leaving the dot and at least one character of name:
    // ".a.moving-0123456789ab" passes, while "..moving-0123456789ab" has its mark at 1 and fails.
    if (!name.startsWith(QLatin1Char('.')) || mark < 2)
        return false;
    const QString token = name.mid(mark + qsizetype(std::strlen(kStagingMark)));
    // Only digits and lowercase a to f pass, and the token must be exactly kStagingTokenLength
    // long; any other name is left alone.
    return token.size() == kStagingTokenLength
           && std::all_of(token.begin(), token.end(), [](QChar c) { return c.isDigit() || (c >= u'a' && c <= u'f'); });
}

bool sameBytes(const fs::path& one, const fs::path& other)
{
    QFile a(QFile::decodeName(QByteArray::fromStdString(one.string())));
    QFile b(QFile::decodeName(QByteArray::fromStdString(other.string())));
    // Differing sizes, or a file that cannot be opened, count as different without reading any
    // bytes.
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.size() != b.size())
        return false;
    constexpr qint64 kChunk = 1 << 20;
    while (!a.atEnd()) {
        const QByteArray left = a.read(kChunk);
        if (left.isEmpty() || left != b.read(kChunk))
            return false;
    }
    return true;
}

bool held(const fs::path& source, const fs::path& destination)
{
    std::error_code code;
    const fs::file_status from = fs::symlink_status(source, code);
    if (code)
        return false;
    const fs::file_status to = fs::symlink_status(destination, code);
    if (code)
        return false;
    if (fs::is_symlink(from)) {
        std::error_code other;
        // Two links match when their stored targets are equal as paths, whether or not those
        // targets exist.
        return fs::is_symlink(to) && fs::read_symlink(source, code) == fs::read_symlink(destination, other) && !code && !other;
    }
    if (fs::is_regular_file(from))
        return fs::is_regular_file(to) && sameBytes(source, destination);
    if (!fs::is_directory(from) || !fs::is_directory(to))
        return false;  // a device or a socket is nothing a move of ours made
    // Every source entry must be held under the same name in the destination; entries only the
    // destination has do not matter, and an iteration error counts as not held.
    for (fs::directory_iterator entry(source, code), end; !code && entry != end; entry.increment(code)) {
        if (!held(entry->path(), destination / entry->path().filename()))
            return false;
    }
    return !code;
}

}  // namespace

std::expected<void, FileError> ItemMove::move(const QString& source, const QString& destination)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(destination);
    // On file systems that support the flag this is one step that fails with EEXIST rather than
    // replace the destination.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return {};
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system without RENAME_NOREPLACE: the check and the rename are two steps there.
        if (somethingAt(destination))
            return std::unexpected(systemError(EEXIST));
        if (::rename(from.constData(), to.constData()) == 0)
            return {};
        error = errno;
    }
    // Only EXDEV, meaning different file systems, goes on to copying; any other error from either
    // rename is returned as the system's text.
    if (error != EXDEV)
        return std::unexpected(systemError(error));
    if (somethingAt(destination))
        return std::unexpected(systemError(EEXIST));
    return copyThenRemove(from, to);
}

QStringList ItemMove::removeUnfinishedCopies(const QString& folder)
{
    QStringList found;
    std::error_code code;
    // Names are gathered in full before any removal, since deleting entries while a
    // directory_iterator walks the folder leaves it unspecified whether it sees them.
    for (fs::directory_iterator entry(pathOf(folder), code), end; !code && entry != end; entry.increment(code)) {
        const QString name = QFile::decodeName(QByteArray::fromStdString(entry->path().filename().string()));
        if (isStagingName(name))
            found.append(name);
    }
    QStringList removed;
    for (const QString& name : std::as_const(found)) {
        const QString path = folder + QLatin1Char('/') + name;
        std::error_code ignored;
        fs::remove_all(pathOf(path), ignored);
        // remove_all's error is ignored; a name is reported only when nothing remains at its path
        // afterwards.
        if (!somethingAt(path))
            removed.append(name);
    }
    return removed;
}

bool ItemMove::isHeldAt(const QString& source, const QString& destination) { return held(pathOf(source), pathOf(destination)); }

}  // namespace harkwell
