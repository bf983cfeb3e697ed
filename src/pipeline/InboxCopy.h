#pragma once
// Copies a new watched-folder file into the vault's inbox. The file may lie on a mount that stops
// answering, so its size and its copy are each waited for only while its disk answers, and only
// while the vault's disk answers; a file that cannot be taken now is released to the admission,
// to be taken again by a later poll or to wait out its back-off. Main thread; the file work runs
// on its own threads.

#include "capture/FolderCalls.h"
#include "capture/FolderWatcher.h"
#include "foundation/InboxError.h"
#include "platform/files/SourceReads.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace harkwell {

class CaptureAdmission;
class CaptureCoordinator;
class CaptureNotes;
class FileSystem;

class InboxCopy {
public:
    struct Services {
        CaptureAdmission* admission = nullptr;
        CaptureNotes* notes = nullptr;
        CaptureCoordinator* coordinator = nullptr;  // told of a folder cut off; may be absent
        FileSystem* files = nullptr;                // looks at the watched files, off the main thread
        SourceReads reads;                          // reads their bytes
        // How long the work on a watched file waits for the next answer of its disk.
        std::chrono::milliseconds fileDeadline = FolderCalls::kDeadline;
        // Told why, when the vault refused a copy; may be absent.
        std::function<void(const QString& reason)> vaultRefused;
    };

    explicit InboxCopy(Services services);

    // The capture's size, once its folder and the vault both answer; none when one does not, the
    // capture then released to wait for a later poll.
    QCoro::Task<std::optional<qint64>> sizeWhileAnswering(FolderWatcher::NewCapture capture) const;
    // The capture's audio copied into the inbox, its path there; none when it was not, the capture
    // then released to be taken again or left to its back-off.
    QCoro::Task<std::optional<QString>> copy(FolderWatcher::NewCapture capture, QString id, QString vault) const;

private:
    Services m_services;
};

}  // namespace harkwell
