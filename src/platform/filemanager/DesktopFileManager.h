#pragma once
// The freedesktop file-manager interface (org.freedesktop.FileManager1.ShowItems) on a bus, and
// the XDG trash (through Qt, or by bytes for a name that is not valid UTF-8). A desktop without such a file manager still gets
// the folder opened.

#include "platform/filemanager/FileManager.h"

#include <QDBusConnection>

namespace harkwell {

class Workspace;

class DesktopFileManager final : public FileManager {
public:
    // `fallback` opens the folder when no file manager answers; it must outlive every reveal.
    DesktopFileManager(QDBusConnection bus, Workspace& fallback);

    // Call from a thread with an event loop: the answer is awaited there.
    void reveal(const QUrl& file, Revealed revealed = {}) override;
    std::expected<void, FileManagerError> moveToTrash(const QUrl& file) override;

    // What stood in the way of a move into the trash, looked at once it was refused.
    struct Obstacle {
        bool diskReadOnly = false;    // mounted read-only
        bool folderReadOnly = false;  // its folder cannot be changed by this user
        bool otherDisk = false;       // not on the disk of the home trash
    };
    // Why, in the user's words; `systemWords` when nothing looked at explains it. The system's own
    // words are often those of a fallback that was never the cause (a rename across disks).
    static QString refusalReason(const Obstacle& obstacle, const QString& systemWords);

private:
    QDBusConnection m_bus;
    Workspace& m_fallback;
};

}  // namespace harkwell
