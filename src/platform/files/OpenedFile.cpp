#include "platform/files/OpenedFile.h"

#include "platform/files/FileNames.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace harkwell {

namespace {

QString systemWords(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Closes the descriptor it holds when it goes, unless it was handed on.
class Held {
public:
    explicit Held(int fd) : m_fd(fd) { }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// A link met where a folder or the file was to be. O_NOFOLLOW answers ELOOP for a link; O_DIRECTORY
// ENOTDIR for anything else that is no folder.
OpenFailure refusal(const QString& path, int error, bool folder)
{
    if (error == ELOOP)
        return OpenFailure{QStringLiteral("%1 is a symbolic link; only a file of its own is read there").arg(path)};
    if (folder && error == ENOTDIR)
        return OpenFailure{QStringLiteral("%1 is not a folder").arg(path)};
    return OpenFailure{QStringLiteral("Could not open %1: %2").arg(path, systemWords(error)), error};
}

// The regular file with a single name `fd` was opened on, or why it is not one.
std::expected<qint64, OpenFailure> plainFileSize(int fd, const QString& path)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        return std::unexpected(OpenFailure{QStringLiteral("Could not look at %1: %2").arg(path, systemWords(error)), error});
    }
    if (!S_ISREG(info.st_mode))
        return std::unexpected(OpenFailure{QStringLiteral("%1 is not a regular file").arg(path)});
    // Another name for the same file may lie anywhere on its disk: what is read through this one
    // would be that file, which nobody put here.
    if (info.st_nlink != 1)
        return std::unexpected(
            OpenFailure{QStringLiteral("%1 is one of %2 names of the same file; only a file of its own is read there")
                            .arg(path)
                            .arg(qulonglong(info.st_nlink))});
    return qint64(info.st_size);
}

constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

}  // namespace

OpenedFile::OpenedFile(OpenedFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_size(std::exchange(other.m_size, 0))
{
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

OpenedFile::~OpenedFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::expected<OpenedFile, OpenFailure> OpenedFile::openBelow(const QString& root, const QStringList& names)
{
    if (names.isEmpty())
        return std::unexpected(OpenFailure{QStringLiteral("No file was named below %1").arg(root)});
    Held folder(::open(FileNames::native(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd() < 0)
        return std::unexpected(refusal(root, errno, true));
    QString path = root;
    for (qsizetype i = 0; i + 1 < names.size(); ++i) {
        path += QLatin1Char('/') + names.at(i);
        Held inner(
            ::openat(folder.fd(), FileNames::native(names.at(i)).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.fd() < 0) {
            int error = errno;
            // O_DIRECTORY answers ENOTDIR before O_NOFOLLOW can answer ELOOP for a link.
            struct stat info { };
            if (error == ENOTDIR
                && ::fstatat(folder.fd(), FileNames::native(names.at(i)).constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISLNK(info.st_mode))
                error = ELOOP;
            return std::unexpected(refusal(path, error, true));
        }
        folder.reset(inner.release());
    }
    path += QLatin1Char('/') + names.last();
    const int opened = ::openat(folder.fd(), FileNames::native(names.last()).constData(), kFileFlags);
    if (opened < 0)
        return std::unexpected(refusal(path, errno, false));
    return finish(opened, path);
}

std::expected<OpenedFile, OpenFailure> OpenedFile::open(const QString& path)
{
    const int opened = ::open(FileNames::native(path).constData(), kFileFlags);
    if (opened < 0)
        return std::unexpected(refusal(path, errno, false));
    return finish(opened, path);
}

std::expected<OpenedFile, OpenFailure> OpenedFile::finish(int opened, const QString& path)
{
    Held file(opened);
    const auto size = plainFileSize(file.fd(), path);
    if (!size)
        return std::unexpected(size.error());
    // O_NONBLOCK only kept a FIFO from holding the open; reads of a regular file block as usual.
    ::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
    return OpenedFile(file.release(), *size);
}

}  // namespace harkwell
