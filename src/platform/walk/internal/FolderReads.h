#pragma once
// How the walk opens a folder and reads its names, what it makes of the entry types and times the
// file system gives, and which folders below a root are mounts of their own. Plain system calls
// with no state of their own: any thread.

#include "platform/walk/WalkMemory.h"

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace harkwell::walk {

// A folder's descriptor, held by the walk while it is inside the folder and by every batch of
// the folder's files still waiting for their times.
struct FolderFd {
    int fd = -1;
    bool owned = true;
    FolderFd(int descriptor, bool owns) : fd(descriptor), owned(owns) { }
    ~FolderFd();
    FolderFd(const FolderFd&) = delete;
    FolderFd& operator=(const FolderFd&) = delete;
};

// A device and inode: a folder whatever path reaches it.
struct FolderId {
    quint64 device;
    quint64 inode;
    bool operator==(const FolderId&) const = default;
};

class FolderReads {
public:
    // Paths below the root up to this long are opened in one call and remembered between walks;
    // deeper folders are opened one name at a time from the nearest open folder around them.
    static constexpr qsizetype kLongestPath = PATH_MAX - 1;
    // A folder changed this recently may change again within the same tick of the file system's
    // clock without its time moving, so its names are read again next time.
    static constexpr qint64 kSettledSeconds = 2;

    // The folder's entries other than "." and "..", in byte order of their names; `fd` stays open.
    // False with errno when they cannot be read.
    static bool readChildren(int fd, QByteArray& names, std::vector<WalkMemory::Child>& children);
    // What a walk knew of a folder's files before reading it again: their times and listings
    // carry over to the same names.
    static void carryOver(const WalkMemory::Folder& before, WalkMemory::Folder& after);

    // The folder `name` in the open folder `parent`, not followed if it is a link.
    static int openIn(int parent, const char* name);
    // The folder at `relative` below the open folder `root`, following no link on the way; -1
    // with ENOSYS where the system cannot open a path that way (it is then opened one name at a time).
    static int openBelow(int root, const char* relative);
    // Whether the file system of the open folder `fd` reports every change, made here or not.
    static bool noticesCoverEverything(int fd);
    // Whether the folder at the absolute `path` is as `folder` remembers it: the same folder with
    // the same names (its modification time), and with `askFiles`, every file it listed with the
    // same times. A descriptor held at a time; anything that cannot be asked counts as a change.
    static bool asRemembered(const QByteArray& path, const WalkMemory::Folder& folder, bool askFiles);
    // The mount points strictly below the absolute folder `root`, as paths below it.
    static std::vector<QByteArray> mountPointsBelow(const QByteArray& root);

    static qint64 msecsOf(const struct statx_timestamp& stamp) { return qint64(stamp.tv_sec) * 1000 + stamp.tv_nsec / 1'000'000; }
    // Byte order, a name before any longer name it begins.
    static bool nameBefore(QByteArrayView a, QByteArrayView b)
    {
        const int order = std::memcmp(a.data(), b.data(), size_t(std::min(a.size(), b.size())));
        return order != 0 ? order < 0 : a.size() < b.size();
    }
    // The path below the root of `name` in the folder at `relative`.
    static QByteArray childPath(const QByteArray& relative, QByteArrayView name);
    // The entry type statx found, as a folder gives it; anything neither folder nor file counts as a link.
    static unsigned char entryType(quint16 mode) { return S_ISDIR(mode) ? DT_DIR : S_ISREG(mode) ? DT_REG : DT_LNK; }
    // The process is out of descriptors for a moment: the open is tried again, never passed over.
    static bool isTransient(int code) { return code == EMFILE || code == ENFILE; }
    // The folder went away (or became something else) since its parent's names were read.
    static bool isGone(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }
};

}  // namespace harkwell::walk
