#pragma once
// A file taken before that has changed since is judged by what it holds beside the earlier
// capture's audio copy: the same bytes, a continuation of them (the earlier capture was cut from a
// file still being written), or a recording of its own under a reused name. A continuation's whole
// capture comes in the earlier one's place once its own copy and note are in the vault: where the
// earlier one never went to the service and its note is as harkwell wrote it, its note and audio
// copy go (an upload of it still waiting for its turn never goes out); where it went already, or the
// user wrote in its note or renamed it, it stays, and its note says it was made from an unfinished
// file and names the whole capture; where its note is nowhere in the inbox, its copy stays for a
// note moved elsewhere to name. Main thread; the file work runs on workers.

#include "capture/FolderCalls.h"
#include "capture/FolderWatcher.h"
#include "platform/files/SourceReads.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace harkwell {

class CaptureClaims;
class CaptureNotes;
class CaptureUploads;
class Clock;

class UnfinishedCaptures {
public:
    struct Services {
        CaptureClaims* claims = nullptr;
        CaptureNotes* notes = nullptr;
        CaptureUploads* uploads = nullptr;
        Clock* clock = nullptr;
        SourceReads reads;  // reads the watched files' bytes
        // How long the comparison of a watched file waits for the next answer of its disk.
        std::chrono::milliseconds fileDeadline = FolderCalls::kDeadline;
    };

    // What a changed file holds, beside the earlier capture's audio copy.
    enum class Change {
        Same,             // the same bytes: nothing to take
        Continues,        // the earlier capture's audio goes on in it: the whole one takes its place
        Other,            // another recording under the name: its own
        Unknown,          // nothing of the earlier capture to go on from (its copy gone, a recording's note): its own
        VaultUnanswered,  // the vault's disk did not answer: looked at again later
        FileUnanswered,   // the file's disk did not answer while it was read: looked at again later
    };

    // What became of the earlier capture.
    enum class Earlier {
        Gone,        // nothing of it is in the inbox (any more)
        Removed,     // never sent: its note and audio copy are gone
        Kept,        // sent already, written in or renamed (or it could not be removed): it stays, to be pointed at
                     // the whole capture
        CopyKept,    // its note is not in the inbox: its audio copy stays, as a note moved elsewhere may name it
        Unanswered,  // the vault's disk did not answer: nothing was touched
    };

    explicit UnfinishedCaptures(Services services);

    // How the capture's file stands to the earlier capture `earlierId` of the same name.
    QCoro::Task<Change> judge(QString earlierId, FolderWatcher::NewCapture capture);

    // Once the whole capture of `fileName` has its copy and note. While another task carries the
    // earlier capture, its upload is kept from going out and the task is waited for, unless the
    // upload went out already.
    QCoro::Task<Earlier> makeWay(QString earlierId, QString fileName);
    // Once the whole capture's note is written under `wholeId`: the kept earlier note names it, once
    // its key is in it where its upload was still on its way.
    QCoro::Task<> pointToWhole(QString earlierId, QString wholeId);

    // How often the earlier capture's task is looked at while it is waited for.
    static constexpr std::chrono::seconds kClaimRecheck{1};

private:
    // Under the earlier capture's claim, the vault's disk asked first.
    QCoro::Task<Earlier> removeUnsent(QString earlierId, QString fileName);

    Services m_services;
};

}  // namespace harkwell
