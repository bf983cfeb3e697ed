#pragma once
// Pulls the transcripts the user's Mirelon account already holds into the vault's inbox: every
// listed source that is not deleted and has no note there yet becomes a finished note of its own.
// One object serves one run, started and watched from the settings window, which may cancel it.

#include "pipeline/BatchProgress.h"
#include "pipeline/VaultDisk.h"
#include "service/ClientError.h"
#include "service/MirelonClient.h"

#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace harkwell {

class Clock;

class BackfillSync {
public:
    using Progress = BatchProgress;
    using ProgressHandler = std::function<void(const Progress&)>;

    static constexpr char kNoContentBody[] = "(no transcript content available)";

    // Writes into the inbox of `vault`, reached through `disk`. `clock` gives the creation time of a
    // source the service has no time for.
    BackfillSync(MirelonClient client, QString vault, VaultDisk disk, Clock& clock);

    // Stops the run before it fetches the next source; it still reports its final counts. One-way.
    void cancel() { m_cancelled = true; }
    bool isCancelled() const { return m_cancelled; }

    // Runs on the main thread and reports there, in order: listing, syncing (once before the first
    // fetch, once before each fetch, once after the last), then finished; or listing, then failed.
    // The object must outlive the run.
    QCoro::Task<> run(ProgressHandler progress);

    // The service keys of the notes standing directly in the inbox (hidden entries and subfolders
    // left out); an unreadable folder or note adds nothing.
    static QSet<QString> existingExternalIds(const VaultDisk::Inbox& inbox);

private:
    // Nothing when the note is written, else why it was not.
    QCoro::Task<std::optional<QString>> writeNote(SourceDetail detail, SourceMetadata listed);

    MirelonClient m_client;
    QString m_vault;
    VaultDisk m_disk;
    Clock* m_clock;
    bool m_cancelled = false;  // main thread only
};

}  // namespace harkwell
