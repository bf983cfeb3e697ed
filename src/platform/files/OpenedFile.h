#pragma once
// A file held open for reading, so that what is read later is the very file that was looked at when
// it was opened, whatever its name leads to by then. Opening one refuses what a name planted by
// someone else could make harkwell read: a symbolic link, a second hard link to a file kept
// elsewhere, a FIFO or a device. Blocking file work on the caller's thread.

#include <QString>
#include <QStringList>

#include <expected>

namespace harkwell {

// Why a file was not opened: a refusal of what stands at the name (systemError 0), or the system's
// answer (a file that is not there, no permission, a disk that failed).
struct OpenFailure {
    QString text;  // user-facing, names the path
    int systemError = 0;

    bool refused() const { return systemError == 0; }
};

class OpenedFile {
public:
    OpenedFile() = default;
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();

    // The file `names` leads to from the folder `root` (whose own links are followed: the user may
    // keep a folder behind one), no link followed below it: every name but the last a folder, the
    // last a regular file with no other name.
    static std::expected<OpenedFile, OpenFailure> openBelow(const QString& root, const QStringList& names);
    // A regular file at `path`, its last name no link.
    static std::expected<OpenedFile, OpenFailure> open(const QString& path);

    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    qint64 size() const { return m_size; }

private:
    OpenedFile(int fd, qint64 size) : m_fd(fd), m_size(size) { }
    static std::expected<OpenedFile, OpenFailure> finish(int opened, const QString& path);

    int m_fd = -1;
    qint64 m_size = 0;
};

}  // namespace harkwell
