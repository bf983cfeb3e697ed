#pragma once
// The mount points of this process's view of the system, read from the kernel's table rather than
// by looking at the folders: a mount that hangs is named without being touched.

#include <QByteArray>
#include <QList>

#include <optional>

namespace harkwell {

class MountPoints {
public:
    // The mount points strictly below `folder` (as the kernel spells them, no trailing "/"), in the
    // table's order; nothing when the table cannot be read.
    static QList<QByteArray> below(const QByteArray& folder);
    // The same, from a table's text in the form of /proc/self/mountinfo.
    static QList<QByteArray> below(const QByteArray& folder, const QByteArray& table);

    struct Mount {
        QByteArray point;
        QByteArray type;  // the file system's, as the table names it ("ext4", "nfs4", "fuse.sshfs")
    };
    // The mount the absolute `path` lies on as spelled, no link followed: of the mount points that
    // are `path` or one of its folders, the longest, and of several at one point the last mounted;
    // none when the table cannot be read.
    static std::optional<Mount> holding(const QByteArray& path);
    static std::optional<Mount> holding(const QByteArray& path, const QByteArray& table);

    // Whether a look at the absolute `path` stays on local disks: the mount it lies on is a disk's
    // file system of this machine, and no folder on its way below that mount, nor `path` itself,
    // is a symbolic link, which could lead anywhere. Such a look cannot wait on a network or a
    // user-space file system. Looks at nothing but those local folders.
    static bool staysOnLocalDisks(const QByteArray& path);
    // The same, from a table's text in the form of /proc/self/mountinfo.
    static bool staysOnLocalDisks(const QByteArray& path, const QByteArray& table);
};

}  // namespace harkwell
