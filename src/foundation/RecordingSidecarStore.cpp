/*
 * Writes a recording's sidecar as recording.json inside its work folder, as one synced AtomicFile
 * write. save wraps write for callers that only need a log line on failure; a work folder that no
 * longer exists is not a failure, so nothing is written and nothing is logged.
 */
#include "foundation/RecordingSidecarStore.h"

#include "foundation/HarkwellLog.h"

#include <QFileInfo>

namespace harkwell {

QString RecordingSidecarStore::path(const QString& id)
{
    return RecordingPaths::workFolder(id) + QLatin1Char('/') + QLatin1String(kFileName);
}

// Three outcomes: an error for an id that is not one folder name (checked before any path is
// formed), false when the work folder is not a directory, and true once the file is written.
std::expected<bool, FileError> RecordingSidecarStore::write(const RecordingSidecar& sidecar)
{
    if (!RecordingPaths::isWorkFolderName(sidecar.id))
        return std::unexpected(FileError{QStringLiteral("“%1” is not a recording id").arg(sidecar.id)});
    if (!QFileInfo(RecordingPaths::workFolder(sidecar.id)).isDir())
        return false;
    if (auto written = AtomicFile::write(path(sidecar.id), sidecar.encode(), AtomicFile::Durability::Synced); !written)
        return std::unexpected(written.error());
    return true;
}

void RecordingSidecarStore::save(const RecordingSidecar& sidecar)
{
    // Only the unexpected case is logged; write's false, meaning no work folder, passes silently.
    if (const auto written = write(sidecar); !written) {
        // An empty id is logged as "?" so the line still names something.
        const QString id = sidecar.id.isEmpty() ? QStringLiteral("?") : sidecar.id;
        HarkwellLog::log(
            QStringLiteral("[harkwell] recorder: recovery: could not write sidecar for %1: %2").arg(id, written.error().text));
    }
}

}  // namespace harkwell
