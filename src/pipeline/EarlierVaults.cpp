/*
 * Walks VaultMounts::known(), skipping the current vault by its cleaned path. Inside disk.reach it
 * checks that each remaining folder is a directory, resolves it canonically and counts its
 * resumable notes through CaptureRetry::ids. The current vault's canonical path is resolved
 * lazily, and only through the disk, so a link to it is skipped too. line() words one result for
 * the menu.
 */
#include "pipeline/EarlierVaults.h"

#include "foundation/JobStatus.h"
#include "foundation/VaultMounts.h"
#include "pipeline/CaptureRetry.h"
#include "pipeline/VaultDisk.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace harkwell {

QList<EarlierVaults::LeftBehind> EarlierVaults::find(const QString& current, const VaultDisk& disk, Clock& clock)
{
    QList<LeftBehind> found;
    const QString here = QDir::cleanPath(current);
    // The vault in use, spelled another way (a link to it): never an earlier one. Asked only of a
    // folder whose disk answers.
    QString hereCanonical;
    QSet<QString> looked;  // the earlier vaults counted, by their folders: one spelled twice is one
    for (const QString& vault : VaultMounts::known()) {
        if (QDir::cleanPath(vault) == here)
            continue;
        (void)disk.reach(vault, [&](const VaultDisk::Inbox& inbox) {
            if (!QFileInfo(vault).isDir())
                return;
            // hereCanonical stays empty while the current vault's disk does not answer, so it is
            // asked again at the next earlier vault; until then only the cleaned-path check keeps
            // a link to it out.
            if (hereCanonical.isEmpty())
                (void)disk.reach(
                    current, [&](const VaultDisk::Inbox&) { hereCanonical = QFileInfo(current).canonicalFilePath(); });
            const QString canonical = QFileInfo(vault).canonicalFilePath();
            // An empty canonical path means the folder could not be resolved. A link and its
            // target resolve alike, so they are counted once.
            if (canonical.isEmpty() || canonical == hereCanonical || looked.contains(canonical))
                return;
            looked.insert(canonical);
            const qsizetype count = CaptureRetry::ids(
                inbox, [](const InboxFrontmatter& note) { return JobStatus::isResumable(note.mirelonJobStatus); }, clock)
                                        .size();
            // Vaults with no resumable notes are left out, so an empty list means nothing waits
            // anywhere.
            if (count > 0)
                found.append({vault, int(count)});
        });
    }
    return found;
}

QString EarlierVaults::line(const LeftBehind& left)
{
    const QString vault = Paths::withTilde(left.vault);
    // Singular wording only for exactly one; any other count, zero included, takes the plural
    // sentence.
    if (left.count == 1)
        return QStringLiteral("1 capture was left unfinished in %1; set it as the vault in Settings to finish it").arg(vault);
    return QStringLiteral("%1 captures were left unfinished in %2; set it as the vault in Settings to finish them")
        .arg(QString::number(left.count), vault);
}

}  // namespace harkwell
