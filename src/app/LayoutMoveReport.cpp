/*
 * Writes the outcome of moving an earlier build's files to the log and raises a notice for each
 * conflict; a conflict whose notified flag is already set is skipped entirely, its log line
 * included.
 */
#include "app/LayoutMoveReport.h"

#include "foundation/EnvironmentCheck.h"
#include "foundation/HarkwellLog.h"
#include "platform/defaults/Defaults.h"

#include <QCryptographicHash>

namespace harkwell {

void LayoutMoveReport::report(const LayoutMove::Outcome& outcome, Notifications& notifications)
{
    if (outcome.moved > 0)
        HarkwellLog::log(QStringLiteral("[harkwell] launch: moved %1 files of an earlier build from ~/Library to the XDG folders")
                             .arg(outcome.moved));
    for (const QString& kept : outcome.kept)
        HarkwellLog::log(QStringLiteral("[harkwell] launch: %1").arg(kept));
    for (const LayoutMove::Conflict& conflict : outcome.conflicts) {
        // Hashing the kept path with SHA-1 gives each file the same id at every start, so its
        // notified flag is found again; two conflicts over the same kept path share one id.
        const QString id
            = QStringLiteral("layout-conflict-")
              + QString::fromLatin1(QCryptographicHash::hash(conflict.kept.toUtf8(), QCryptographicHash::Sha1).toHex());
        // The file stays until the user settles it: said at every start, it would be noise.
        if (Defaults::standard().boolValue(EnvironmentCheck::notifiedKey(id)))
            continue;
        HarkwellLog::log(QStringLiteral("[harkwell] launch: kept %1: %2 already exists").arg(conflict.kept, conflict.existing));
        EnvironmentCheck::notifyOnce(notifications, id, QString::fromUtf8(kConflictTitle),
            QString::fromUtf8(kConflictBody).arg(conflict.kept, conflict.existing));
    }
}

}  // namespace harkwell
