#include "foundation/VaultMounts.h"

#include "platform/files/AtomicFile.h"
#include "platform/files/FileNames.h"
#include "platform/files/MountPoints.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace harkwell {

namespace {

QJsonObject remembered()
{
    QFile file(Paths::vaultMountsFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The mount remembered for the vault at `root`: under the folder as spelled, else under another
// spelling of the same folder (a link to it, or the folder a link of it leads to).
QString lastMountOf(const QString& root)
{
    const QJsonObject known = remembered();
    const QString spelled = known.value(QDir::cleanPath(root)).toString();
    if (!spelled.isEmpty())
        return spelled;
    const QString canonical = QFileInfo(root).canonicalFilePath();
    if (canonical.isEmpty())
        return {};
    for (auto entry = known.constBegin(); entry != known.constEnd(); ++entry) {
        if (QFileInfo(entry.key()).canonicalFilePath() == canonical)
            return entry.value().toString();
    }
    return {};
}

}  // namespace

std::optional<QString> VaultMounts::mountOf(const QString& folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty())
        return std::nullopt;
    const std::optional<MountPoints::Mount> mount = MountPoints::holding(FileNames::native(canonical));
    if (!mount)
        return std::nullopt;
    return FileNames::text(mount->point);
}

std::optional<QString> VaultMounts::whyAbsent(const QString& root)
{
    const QFileInfo folder(root);
    if (!folder.exists())
        return QStringLiteral("its folder %1 is missing").arg(root);
    if (!folder.isDir())
        return QStringLiteral("%1 is not a folder").arg(root);
    const QString last = lastMountOf(root);
    if (last.isEmpty())
        return std::nullopt;
    // Gone only when the vault's path now falls through to a mount below the one it was on: its
    // mount point is an empty folder of the disk below. A disk back under another device number
    // is the same place, and so is a vault that a mount of its own holds now.
    const std::optional<QString> now = mountOf(root);
    const bool fellThrough
        = now && (*now == QLatin1String("/") ? last != QLatin1String("/") : last.startsWith(*now + QLatin1Char('/')));
    if (fellThrough)
        return QStringLiteral("the disk it was on is not mounted at %1").arg(last);
    return std::nullopt;
}

void VaultMounts::found(const QString& root)
{
    const std::optional<QString> mount = mountOf(root);
    if (!mount)
        return;
    // Keyed as the folder is spelled, without a trailing "/": the same vault however it was typed.
    const QString key = QDir::cleanPath(root);
    QJsonObject known = remembered();
    if (known.value(key).toString() == *mount)
        return;
    known.insert(key, *mount);
    const QString file = Paths::vaultMountsFile();
    QDir().mkpath(QFileInfo(file).absolutePath());
    // Unsynced: a memory lost to a crash is written again at the next capture.
    (void)AtomicFile::write(file, QJsonDocument(known).toJson(QJsonDocument::Compact), AtomicFile::Durability::Unsynced);
}

void VaultMounts::seen(const QString& root)
{
    const QDir folder(root);
    if (!folder.exists() || whyAbsent(root))
        return;
    if (folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty())
        return;
    found(root);
}

QStringList VaultMounts::known() { return remembered().keys(); }

}  // namespace harkwell
