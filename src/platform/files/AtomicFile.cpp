/*
 * Writes files atomically: the content goes into a mkostemp temporary beside the target, is
 * optionally fsynced, then renamed over the target, and the folder is synced when durability is
 * asked for. The temporary is given the target's existing mode, or the umask default read from
 * /proc so the umask is never changed. Helpers clear temporaries left by a crash and move an
 * unreadable file aside under a name that is not taken.
 */
#include "platform/files/AtomicFile.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harkwell {

namespace {

// The umask as /proc reports it. umask(2) can only read the mask by setting it, and setting it
// from several threads at once can leave it at 0 for the whole process; nothing here sets it.
mode_t processUmask()
{
    // Used whenever /proc gives no answer.
    static constexpr mode_t kUsual = 022;
    // /proc files report no size, so they are read to their end rather than by their size.
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kUsual;
    QByteArray status;
    char buffer[4096];
    ssize_t n = 0;
    // Reads until end of file, retrying reads interrupted by a signal.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            status.append(buffer, n);
    }
    ::close(fd);
    // Searching for the leading newline keeps the match on the start of a line.
    const qsizetype at = status.indexOf("\nUmask:");
    if (at < 0)
        return kUsual;  // kernels before 4.7 do not say
    const qsizetype end = status.indexOf('\n', at + 1);
    bool ok = false;
    // "\nUmask:" is 7 bytes long. "\tUmask:\t0022" trims to "0022", which parses in base 8 to 022.
    const uint mask = status.mid(at + 7, end < 0 ? -1 : end - (at + 7)).trimmed().toUInt(&ok, 8);
    return ok ? mode_t(mask & 0777) : kUsual;
}

FileError systemError(const QString& what, const QString& path, int error)
{
    return FileError{QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error))), error};
}
}  // namespace

std::expected<void, FileError> AtomicFile::writeAll(int fd, const QByteArray& content, const QString& pathForErrors)
{
    const char* data = content.constData();
    qsizetype left = content.size();
    // write may take fewer bytes than asked, so the loop moves on by what was written until
    // nothing is left; EINTR retries without moving on.
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(systemError(QStringLiteral("Could not write"), pathForErrors, errno));
        }
        data += written;
        left -= written;
    }
    return {};
}

std::expected<void, FileError> AtomicFile::syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(systemError(QStringLiteral("Could not open folder"), folder, errno));
    const int result = ::fsync(fd);
    // errno is saved before close can overwrite it.
    const int error = errno;
    ::close(fd);
    if (result != 0)
        return std::unexpected(systemError(QStringLiteral("Could not sync folder"), folder, error));
    return {};
}

int AtomicFile::removeLeftovers(const QString& path)
{
    const QFileInfo target(path);
    // The pattern write() gives mkostemp: a dot, the name, a dot and six characters of its choosing.
    const QString prefix = QStringLiteral(".") + target.fileName() + QLatin1Char('.');
    int removed = 0;
    const QStringList names
        = QDir(target.absolutePath()).entryList({prefix + QStringLiteral("??????")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QString suffix = name.mid(prefix.size());
        // Only names with a six-letter-or-digit suffix are removed, so other dotted files beside
        // the target are left alone.
        const bool generated = std::all_of(suffix.cbegin(), suffix.cend(),
            [](QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); });
        if (generated && ::unlink(QFile::encodeName(target.absolutePath() + QLatin1Char('/') + name).constData()) == 0)
            ++removed;
    }
    return removed;
}

std::optional<QString> AtomicFile::keepAside(const QString& path)
{
    const QByteArray from = QFile::encodeName(path);
    // Number 0 gives "<path>.invalid"; number n gives "<path>.invalid.n", up to 999.
    for (int number = 0; number < 1000; ++number) {
        const QString kept
            = path + QStringLiteral(".invalid") + (number == 0 ? QString() : QLatin1Char('.') + QString::number(number));
        // Refuses to replace, so two starts that keep a damaged file at once never take the same name.
        const QByteArray to = QFile::encodeName(kept);
        // RENAME_NOREPLACE gives EEXIST when the name is taken, which moves the loop on to the
        // next number.
        int result = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
        // This fallback has a gap between lstat and rename in which another process could take the
        // name.
        if (result != 0 && errno == EINVAL) {  // a file system without the flag: look first
            struct stat taken { };
            if (::lstat(to.constData(), &taken) == 0)
                continue;
            result = ::rename(from.constData(), to.constData());
        }
        if (result == 0)
            return kept;
        // Any failure other than a taken name stops the search at once.
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

// With the usual 022 umask, 0666 & ~022 gives 0644.
unsigned AtomicFile::newFileMode() { return 0666 & ~processUmask(); }

std::expected<void, FileError> AtomicFile::write(const QString& path, const QByteArray& content, Durability durability)
{
    return write(path, QList<QByteArray>{content}, durability);
}

std::expected<void, FileError> AtomicFile::write(const QString& path, const QList<QByteArray>& pieces, Durability durability)
{
    const auto written = writePieces(path, pieces, {}, durability);
    if (!written)
        return std::unexpected(written.error());
    return {};
}

std::expected<bool, FileError> AtomicFile::writeIf(
    const QString& path, const QByteArray& content, const std::function<bool(int fd)>& ready, Durability durability)
{
    return writePieces(path, QList<QByteArray>{content}, ready, durability);
}

std::expected<bool, FileError> AtomicFile::writePieces(
    const QString& path, const QList<QByteArray>& pieces, const std::function<bool(int fd)>& ready, Durability durability)
{
    const QFileInfo target(path);
    const QString folder = target.absolutePath();
    // A hidden name in the target's own folder keeps the rename on one file system: "/d/a.json"
    // gives "/d/.a.json.XXXXXX".
    QByteArray temporary = QFile::encodeName(folder + QStringLiteral("/.") + target.fileName() + QStringLiteral(".XXXXXX"));

    // mkostemp replaces the XXXXXX in the buffer, so temporary then holds the real name.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(systemError(QStringLiteral("Could not create a temporary file for"), path, errno));
    const QString temporaryPath = QFile::decodeName(temporary);

    // Every error path after creation removes the temporary, so only a crash leaves one for
    // removeLeftovers.
    auto fail = [&](FileError error) -> std::expected<bool, FileError> {
        ::unlink(temporary.constData());
        return std::unexpected(std::move(error));
    };

    // mkostemp makes 0600; keep the usual mode of an existing target, else the umask's default.
    mode_t mode = 0666;
    struct stat existing { };
    // Only the permission bits of the existing target are kept; ownership is not copied.
    if (::stat(QFile::encodeName(path).constData(), &existing) == 0)
        mode = existing.st_mode & 07777;
    else
        mode = newFileMode();
    ::fchmod(fd, mode);

    for (const QByteArray& content : pieces) {
        if (auto written = writeAll(fd, content, temporaryPath); !written) {
            ::close(fd);
            return fail(written.error());
        }
    }
    // Content is made durable before the rename, so the target never names a file whose data might
    // be lost.
    if (durability == Durability::Synced && ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(systemError(QStringLiteral("Could not sync"), temporaryPath, error));
    }
    // ready is asked after the sync and before the close, so it sees the complete temporary
    // through fd. A false answer removes it and leaves the target untouched.
    if (ready && !ready(fd)) {
        ::close(fd);
        ::unlink(temporary.constData());
        return false;
    }
    if (::close(fd) != 0)
        return fail(systemError(QStringLiteral("Could not close"), temporaryPath, errno));
    // rename replaces the target in one step, so readers see either the old content or the new.
    if (::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0)
        return fail(systemError(QStringLiteral("Could not move into place"), path, errno));
    // The rename has already happened here, so a folder sync failure is reported while the target
    // already holds the new content.
    if (durability == Durability::Synced)
        if (auto synced = syncFolder(folder); !synced)
            return std::unexpected(synced.error());
    return true;
}

}  // namespace harkwell
