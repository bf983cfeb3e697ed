#include "platform/files/MountPoints.h"

#include <QFile>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace harkwell {

namespace {

// The table writes a blank, a tab, a line break and a backslash as "\" and three octal digits.
QByteArray unescaped(const QByteArray& field)
{
    QByteArray plain;
    plain.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const auto isOctal = [&](qsizetype at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && isOctal(i + 1) && isOctal(i + 2) && isOctal(i + 3)) {
            plain += char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            plain += field[i];
        }
    }
    return plain;
}

std::optional<QByteArray> readTable()
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    return table.readAll();
}

// File systems the kernel keeps on this machine's own disks or memory. A network or user-space
// one (nfs, cifs, fuse.*, autofs before it mounts) is not among them.
bool isLocalDiskType(QByteArrayView type)
{
    static constexpr std::array<std::string_view, 13> kLocal{
        "ext2", "ext3", "ext4", "btrfs", "xfs", "f2fs", "zfs", "bcachefs", "tmpfs", "ramfs", "overlay", "vfat", "exfat"};
    return std::ranges::any_of(kLocal, [type](std::string_view local) { return type == QByteArrayView(local); });
}

}  // namespace

QList<QByteArray> MountPoints::below(const QByteArray& folder)
{
    const auto table = readTable();
    return table ? below(folder, *table) : QList<QByteArray>();
}

QList<QByteArray> MountPoints::below(const QByteArray& folder, const QByteArray& table)
{
    QByteArray prefix = folder;
    while (prefix.endsWith('/'))
        prefix.chop(1);
    prefix += '/';
    QList<QByteArray> found;
    for (const QByteArray& line : table.split('\n')) {
        // The fifth field is the mount point.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QByteArray point = unescaped(fields[4]);
        if (point.size() > prefix.size() && point.startsWith(prefix) && !found.contains(point))
            found.append(point);
    }
    return found;
}

std::optional<MountPoints::Mount> MountPoints::holding(const QByteArray& path)
{
    const auto table = readTable();
    return table ? holding(path, *table) : std::nullopt;
}

std::optional<MountPoints::Mount> MountPoints::holding(const QByteArray& path, const QByteArray& table)
{
    std::optional<Mount> found;
    for (const QByteArray& line : table.split('\n')) {
        // The fifth field is the mount point; the type follows the "-" that ends the optional fields.
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-", 6);
        if (dash < 0 || dash + 1 >= fields.size())
            continue;
        const QByteArray point = unescaped(fields[4]);
        const bool holds = point == "/" || path == point || (path.startsWith(point) && path.at(point.size()) == '/');
        if (holds && (!found || point.size() >= found->point.size()))
            found = Mount{point, unescaped(fields[dash + 1])};
    }
    return found;
}

bool MountPoints::staysOnLocalDisks(const QByteArray& path)
{
    const auto table = readTable();
    return table && staysOnLocalDisks(path, *table);
}

bool MountPoints::staysOnLocalDisks(const QByteArray& path, const QByteArray& table)
{
    if (!path.startsWith('/'))
        return false;
    const auto mount = holding(path, table);
    if (!mount || !isLocalDiskType(mount->type))
        return false;
    // Below the mount point no folder is another mount: each is looked at on the local disk.
    for (qsizetype at = mount->point == "/" ? 0 : mount->point.size(); at < path.size();) {
        qsizetype end = path.indexOf('/', at + 1);
        if (end < 0)
            end = path.size();
        const QByteArrayView name = QByteArrayView(path).sliced(at + 1, end - at - 1);
        if (name == "." || name == "..")
            return false;
        struct stat info { };
        // Nothing there, or nothing this user may see: a listing fails at once, without waiting.
        if (!name.isEmpty() && ::lstat(path.left(end).constData(), &info) == 0 && S_ISLNK(info.st_mode))
            return false;
        at = end;
    }
    return true;
}

}  // namespace harkwell
