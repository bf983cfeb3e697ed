/*
 * Shows a file in the desktop's file manager over D-Bus and moves files to the XDG trash. reveal()
 * sends ShowItems asynchronously and falls back to opening the file's folder through the Workspace
 * when the bus is down or the call fails. moveToTrash() uses Qt's trash for names that are valid
 * UTF-8 and trashByBytes for the rest. After a refusal, obstacleFor inspects the disk and folder
 * so that refusalReason can pick words the user understands.
 */
#include "platform/filemanager/DesktopFileManager.h"

#include "platform/files/FileNames.h"
#include "platform/paths/Paths.h"
#include "platform/workspace/Workspace.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace harkwell {

namespace {

// Turns an errno value into the system's text in the local encoding.
QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The XDG home trash by bytes, for a name Qt's trash cannot take as text. Only a file on the home
// trash's own disk is taken (a rename); others are refused.
std::expected<void, QString> trashByBytes(const QByteArray& path)
{
    const QString trash = Paths::trashFolder();
    const QByteArray files = QFile::encodeName(trash + QStringLiteral("/files"));
    const QByteArray info = QFile::encodeName(trash + QStringLiteral("/info"));
    // Both the files and info folders must exist before the name can be claimed.
    if (!QDir().mkpath(QFile::decodeName(files)) || !QDir().mkpath(QFile::decodeName(info)))
        return std::unexpected(QStringLiteral("The Trash couldn’t be made."));
    struct stat item {
    }, bin{};
    if (::lstat(path.constData(), &item) != 0)
        return std::unexpected(reason(errno));
    if (::stat(files.constData(), &bin) != 0)
        return std::unexpected(reason(errno));
    // rename cannot cross file systems, so a file on another device is refused before anything is
    // written.
    if (item.st_dev != bin.st_dev)
        return std::unexpected(QStringLiteral("It is not on the disk of the Trash."));

    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    // Tries "name", then "name.2", "name.3", and so on, up to 999, until a free name is found.
    for (int number = 1; number < 1000; ++number) {
        const QByteArray trashed = number == 1 ? name : name + '.' + QByteArray::number(number);
        const QByteArray infoPath = info + '/' + trashed + ".trashinfo";
        // O_EXCL claims the name: when another trash (or another process) already holds this
        // record, it gives EEXIST and the next number is tried.
        const int fd = ::open(infoPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(reason(errno));
        }
        // The original path is percent-encoded except for its slashes, so non-UTF-8 bytes survive
        // in the record as plain ASCII.
        const QByteArray text = "[Trash Info]\nPath=" + path.toPercentEncoding("/")
                                + "\nDeletionDate=" + QDateTime::currentDateTime().toString(Qt::ISODate).toLatin1() + '\n';
        const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
        ::close(fd);
        // A short write leaves no half-written record behind; the claimed name is released.
        if (!written) {
            ::unlink(infoPath.constData());
            return std::unexpected(QStringLiteral("The Trash’s record couldn’t be written."));
        }
        const QByteArray target = files + '/' + trashed;
        if (::access(target.constData(), F_OK) == 0) {  // left without its record: not ours to replace
            ::unlink(infoPath.constData());
            continue;
        }
        if (::rename(path.constData(), target.constData()) == 0)
            return {};
        // errno is saved before unlink can overwrite it.
        const int error = errno;
        ::unlink(infoPath.constData());
        return std::unexpected(reason(error));
    }
    return std::unexpected(QStringLiteral("The Trash has too many items of that name."));
}

// Looked at after a refusal, to say why in the user's words.
DesktopFileManager::Obstacle obstacleFor(const QByteArray& path)
{
    const int slash = int(path.lastIndexOf('/'));
    // The file's folder, taken from its last slash: "/a/b" gives "/a", and "/b" gives "/".
    const QByteArray folder = slash > 0 ? path.left(slash) : QByteArray("/");
    DesktopFileManager::Obstacle obstacle;
    struct statvfs disk { };
    obstacle.diskReadOnly = ::statvfs(folder.constData(), &disk) == 0 && (disk.f_flag & ST_RDONLY) != 0;
    // Only EACCES counts as read-only to this user; other failures from access leave the flag
    // unset.
    obstacle.folderReadOnly = ::access(folder.constData(), W_OK | X_OK) != 0 && errno == EACCES;
    struct stat item {
    }, home{};
    // Compares the file's device with the home folder's, the disk the home trash lives on.
    obstacle.otherDisk = ::lstat(path.constData(), &item) == 0 && ::stat(QFile::encodeName(Paths::home()).constData(), &home) == 0
                         && item.st_dev != home.st_dev;
    return obstacle;
}

}  // namespace

DesktopFileManager::DesktopFileManager(QDBusConnection bus, Workspace& fallback) : m_bus(std::move(bus)), m_fallback(fallback) { }

void DesktopFileManager::reveal(const QUrl& file, Revealed revealed)
{
    const QUrl folder = file.adjusted(QUrl::RemoveFilename | QUrl::StripTrailingSlash);
    // The folder opened is the next best thing; only when that fails too was nothing shown.
    auto openFolder = [fallback = &m_fallback, folder, revealed] {
        // fallback is held by pointer, so the Workspace must outlive any reveal still waiting for
        // an answer.
        fallback->open(folder, [revealed](const std::optional<QString>& failure) {
            if (!revealed)
                return;
            if (failure)
                revealed(
                    FileManagerError{QStringLiteral("No file manager answered, and its folder didn’t open. %1").arg(*failure)});
            else
                revealed(std::nullopt);
        });
    };
    // Without a bus, the folder is opened straight away and no ShowItems call is sent.
    if (!m_bus.isConnected()) {
        openFolder();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id, left empty here.
    call << QStringList{file.toString(QUrl::FullyEncoded)} << QString();
    // Asynchronous: a file manager that is slow to start must not hold up the panel.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call));
    // The watcher is both the sender and the context, so the connection ends when the watcher is
    // deleted.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, openFolder, revealed] {
        if (watcher->isError())
            openFolder();
        else if (revealed)
            revealed(std::nullopt);
        watcher->deleteLater();
    });
}

std::expected<void, FileManagerError> DesktopFileManager::moveToTrash(const QUrl& url)
{
    const QByteArray path = FileNames::nativePath(url);
    const QString name = FileNames::display(path.mid(path.lastIndexOf('/') + 1));
    const auto refused = [&](const QString& why) {
        return std::unexpected(FileManagerError{QStringLiteral("“%1” couldn’t be moved to the Trash: %2").arg(name, why)});
    };
    // Qt's trash takes names as QString, which cannot hold a name's invalid bytes, so such a path
    // goes the byte route instead.
    if (!FileNames::isValidUtf8(path)) {
        if (const auto trashed = trashByBytes(path); !trashed)
            return refused(trashed.error());
        return {};
    }
    QFile file(QString::fromUtf8(path));
    if (file.moveToTrash())
        return {};
    // Qt's error string is kept only when nothing that obstacleFor found explains the refusal.
    return refused(refusalReason(obstacleFor(path), file.errorString()));
}

QString DesktopFileManager::refusalReason(const Obstacle& obstacle, const QString& systemWords)
{
    // Checked from the broadest cause to the narrowest: a read-only disk explains a read-only
    // folder too.
    if (obstacle.diskReadOnly)
        return QStringLiteral("The disk it is on is read-only.");
    if (obstacle.folderReadOnly)
        return QStringLiteral("Its folder can’t be changed: it is read-only to you.");
    if (obstacle.otherDisk)
        return QStringLiteral("Its disk has no Trash that harkwell can use.");
    return systemWords;
}

}  // namespace harkwell
