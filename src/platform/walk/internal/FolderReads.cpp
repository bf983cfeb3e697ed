/*
 * Wraps the Linux system calls the walk needs: getdents64 for names, openat and openat2 to open
 * folders without following links, fstatfs to judge notices, mountinfo for mounts, and statx to
 * check a remembered folder. Children hold offsets into one shared names buffer and are sorted by
 * nameBefore. carryOver relies on that order to merge an old and a new listing in one pass. The
 * only state is openBelow's process-wide flag.
 */
#include "platform/walk/internal/FolderReads.h"

#include <atomic>

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace harkwell::walk {

namespace {

// Matches the kernel's getdents64 record layout. Each record's length is the distance to the next,
// and the name is NUL-ended inside it.
struct Entry64 {
    ino64_t inode;
    off64_t offset;
    unsigned short length;
    unsigned char type;
    char name[];
};

}  // namespace

FolderFd::~FolderFd()
{
    if (fd >= 0 && owned)
        ::close(fd);
}

bool FolderReads::readChildren(int fd, QByteArray& names, std::vector<WalkMemory::Child>& children)
{
    names.clear();
    children.clear();
    // Aligned so that records can be read in place through Entry64.
    alignas(8) char buffer[32768];
    for (;;) {
        // A folder larger than the buffer takes several calls, each going on where the last
        // stopped, until one returns 0.
        const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const Entry64*>(buffer + at);
            at += entry->length;
            const char* name = entry->name;
            // Drops only "." and ".." exactly, so names such as ".x" and "..x" are kept.
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            const size_t size = std::strlen(name);
            if (size > NAME_MAX)
                continue;  // no path can reach it
            WalkMemory::Child child;
            // Offsets are stored rather than pointers, because `names` may move as it grows.
            // nameSize fits in quint8 since NAME_MAX is 255 on Linux.
            child.nameOffset = quint32(names.size());
            child.nameSize = quint8(size);
            // This may be DT_UNKNOWN on file systems that give no type. The readers resolve such
            // entries later with statx.
            child.type = entry->type;
            children.push_back(child);
            names.append(name, qsizetype(size));
        }
    }
    // The sort runs only after every name is in, when `base` can no longer move.
    const char* base = names.constData();
    std::sort(children.begin(), children.end(), [base](const WalkMemory::Child& a, const WalkMemory::Child& b) {
        return nameBefore(QByteArrayView(base + a.nameOffset, a.nameSize), QByteArrayView(base + b.nameOffset, b.nameSize));
    });
    return true;
}

void FolderReads::carryOver(const WalkMemory::Folder& before, WalkMemory::Folder& after)
{
    auto old = before.children.cbegin();
    for (WalkMemory::Child& child : after.children) {
        const QByteArrayView name = after.name(child);
        // Both lists are sorted the same way, so `old` only moves forward. For example, with
        // before a,c,d and after b,c: for b, old stops at c with no match; for c it matches and
        // carries over.
        while (old != before.children.cend() && nameBefore(before.name(*old), name))
            ++old;
        // Once the old list is used up, no later new name can match.
        if (old == before.children.cend())
            return;
        // A name whose type changed, such as a file replaced by a folder, keeps nothing, so its
        // times are asked again.
        if (before.name(*old) == name && old->type == child.type) {
            child.statted = old->statted;
            child.modifiedMs = old->modifiedMs;
            child.setBorn(old->born());
            child.listedIn = old->listedIn;
            child.listedAt = old->listedAt;
        }
    }
}

int FolderReads::openIn(int parent, const char* name)
{
    // With O_NOFOLLOW, a link as the last name fails with ELOOP. isGone counts ELOOP as the folder
    // having gone.
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int FolderReads::openBelow(int root, const char* relative)
{
    static std::atomic<bool> unsupported = false;  // process-wide: the kernel's answer, the same for every walk
    if (!unsupported.load(std::memory_order_relaxed)) {
        struct open_how how { };
        how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, root, relative, &how, sizeof how);
        // Only ENOSYS and EPERM set the flag. From then on every call returns ENOSYS without
        // trying. Other failures, such as ENOENT, are returned as they are.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return int(fd);
        unsupported.store(true, std::memory_order_relaxed);
    }
    errno = ENOSYS;
    return -1;
}

// Network and user-space file systems only report what this machine did, so their folders are
// never taken on trust.
bool FolderReads::noticesCoverEverything(int fd)
{
    struct statfs info { };
    // A folder whose file system cannot be asked is not trusted to notices.
    if (::fstatfs(fd, &info) != 0)
        return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
    case 0xca451a4e:  // bcachefs
        return true;
    default:
        return false;
    }
}

std::vector<QByteArray> FolderReads::mountPointsBelow(const QByteArray& root)
{
    std::vector<QByteArray> below;
    // The whole table is read into one buffer with plain read() calls until end of file.
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return below;
    QByteArray table;
    char buffer[16384];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        table.append(buffer, got);
    ::close(fd);
    // The trailing slash keeps root "/v" from matching a mount at "/vault". The size test keeps
    // only points strictly below the root.
    const QByteArray prefix = root.endsWith('/') ? root : root + '/';
    for (const QByteArray& line : table.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Index 4 of a mountinfo line is the mount point. Shorter lines, such as the empty one
        // after the last new line, are skipped.
        if (fields.size() < 5)
            continue;
        // Spaces, tabs, new lines and backslashes in a mount point are written as octal escapes.
        QByteArray point;
        const QByteArray& escaped = fields[4];
        for (qsizetype at = 0; at < escaped.size(); ++at) {
            if (escaped[at] == '\\' && at + 3 < escaped.size()) {
                // Three octal digits after a backslash make one byte. For example, "\040" gives
                // 32, a space.
                point += char(((escaped[at + 1] - '0') << 6) | ((escaped[at + 2] - '0') << 3) | (escaped[at + 3] - '0'));
                at += 3;
            } else {
                point += escaped[at];
            }
        }
        if (point.startsWith(prefix) && point.size() > prefix.size())
            below.push_back(point.mid(prefix.size()));
    }
    return below;
}

// For example, "a/b" and "c" give "a/b/c", and at the root (an empty relative) just "c".
QByteArray FolderReads::childPath(const QByteArray& relative, QByteArrayView name)
{
    QByteArray path = relative;
    if (!path.isEmpty())
        path += '/';
    path += name;
    return path;
}

bool FolderReads::asRemembered(const QByteArray& path, const WalkMemory::Folder& folder, bool askFiles)
{
    // This open follows links, both along the path and in its last name.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct statx self { };
    // Adding or removing a name moves the folder's modification time. So the same device, inode
    // and time to the nanosecond stand for the same names. A negative remembered changeSec never
    // matches.
    bool same = ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MTIME | STATX_INO, &self) == 0
                && quint64(self.stx_ino) == folder.inode
                && quint64(makedev(self.stx_dev_major, self.stx_dev_minor)) == folder.device && folder.changeSec >= 0
                && self.stx_mtime.tv_sec == folder.changeSec && self.stx_mtime.tv_nsec == folder.changeNsec;
    for (size_t at = 0; same && askFiles && at < folder.children.size(); ++at) {
        const WalkMemory::Child& child = folder.children[at];
        // Only regular files whose times were already asked have anything to compare.
        if (child.type != DT_REG || !child.statted)
            continue;
        const QByteArrayView name = folder.name(child);
        // The name fits here because readChildren drops any name longer than NAME_MAX.
        char own[NAME_MAX + 1];
        std::memcpy(own, name.data(), size_t(name.size()));
        own[name.size()] = '\0';
        constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
        struct statx info { };
        if (::statx(fd, own, kFlags, STATX_TYPE | STATX_MTIME | STATX_BTIME, &info) != 0 || !S_ISREG(info.stx_mode)) {
            same = false;
            break;
        }
        const std::optional<qint64> born
            = (info.stx_mask & STATX_BTIME) ? std::optional(FolderReads::msecsOf(info.stx_btime)) : std::nullopt;
        // A file remembered without a birth time matches only while statx still gives none.
        same = FolderReads::msecsOf(info.stx_mtime) == child.modifiedMs && born == child.born();
    }
    ::close(fd);
    return same;
}

}  // namespace harkwell::walk
