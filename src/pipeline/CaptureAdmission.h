#pragma once
// Lets a new watched-folder file into the pipeline under one capture id: the same file queued again
// keeps its id, another file with the audio of a capture under way is that capture ("already being
// handled"), and other audio gets the next free "_N". It claims the id it chose and keeps the seen
// ledger told what became of the file: settled once it has its copy and note, or released to be
// taken again. Main thread; the file work runs on workers.

#include "capture/FolderWatcher.h"
#include "pipeline/CaptureClaims.h"
#include "platform/files/SourceReads.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace harkwell {

class CaptureNotes;
class CaptureStateStore;
class Clock;
class FileSystem;

class CaptureAdmission {
public:
    struct Services {
        const CaptureNotes* notes = nullptr;  // the vault, and the way to its notes
        CaptureClaims* claims = nullptr;
        CaptureStateStore* seenLedger = nullptr;  // may be absent
        Clock* clock = nullptr;
        FileSystem* files = nullptr;  // used off the main thread
        SourceReads reads;            // reads the watched files' bytes
        // How long a comparison of the file waits for the next answer of its disk.
        std::chrono::milliseconds fileDeadline = FolderCalls::kDeadline;
    };

    explicit CaptureAdmission(Services services);

    // The claim the capture goes on under, or an empty one when nothing more is to be done with it
    // here: its id has its transcript already, another task carries the same audio, or no id was
    // free. The ledger has then been told, and the log says why.
    QCoro::Task<CaptureClaims::Claim> admit(FolderWatcher::NewCapture capture);

    // The file has its audio copy and note: recorded as seen under the id it was given.
    QCoro::Task<> settle(FolderWatcher::NewCapture capture, QString id);
    // The file changed in time alone since it was taken: its entry keeps it as it is now.
    QCoro::Task<> keepAsTaken(FolderWatcher::NewCapture capture);
    // The file could not be carried: the next poll takes it again.
    QCoro::Task<> release(FolderWatcher::NewCapture capture, QString why);
    // The file could not be read: released to be tried after its back-off, said only when new.
    QCoro::Task<> releaseUnreadable(FolderWatcher::NewCapture capture, QString id, QString why);

    // How often a file with the audio of a capture whose copy is still being made looks again.
    static constexpr std::chrono::seconds kCopyRecheck{1};
    // What the ledger is told of a file whose disk stopped answering while it was handled.
    static constexpr char kFolderNotAnswering[] = "its folder's disk stopped answering";

private:
    // What stands under an id, as a file at `sourcePath` sees it.
    struct Occupant {
        bool recording = false;
        bool noteExists = false;
        bool audioExists = false;
        bool sameAudio = false;  // the copy there holds exactly the bytes of the file
        bool claimed = false;
        std::optional<CaptureClaims::Source> claimant;  // when a new capture holds the id
        bool claimantsTwin = false;                     // no copy yet, and the file is the claimant's own or holds its bytes
        bool unanswered = false;  // the file's disk stopped answering while it was compared: nothing above is known
    };
    // The claims are read here, the files off the main thread.
    QCoro::Task<Occupant> lookAt(QString id, QString sourcePath) const;
    // What another's claim on the id means for this file: the folder stopped answering; its own
    // task holds the id; the claim ended meanwhile; the claimant carries its audio (settle it);
    // the claimant's twin copy is still being made (wait); or other audio (go on to the next id).
    enum class Contest { Unanswered, OwnTask, LetGo, Carried, CopyPending, Other };
    static Contest contestFor(const Occupant& there, const CaptureClaims::Source& source, bool replacing);
    // Whether the claimant is the task of this very capture: the same file, and not an earlier take
    // of it that the file has grown past since (`replacing`).
    static bool isOwn(const CaptureClaims::Source& claimant, const CaptureClaims::Source& source, bool replacing);
    // Whether the file may take the id, whoever claims it: no recording's note, no note of other
    // audio, and a copy there only of the file's own bytes.
    static bool standsFree(const Occupant& there);
    // The id chosen, and its place among the candidates: 1 the canonical id, N its "_N", 0 the
    // fallback past the last one.
    struct Resolved {
        QString id;  // empty when the file's disk stopped answering
        int place = 1;
        bool canonicalIsRecording = false;  // told only when the search began at the canonical id
    };
    // The first id from candidate `from` on that fits the file. The ones before it were looked at
    // by an earlier try of the same file, and none of them fitted then.
    QCoro::Task<Resolved> resolveId(FolderWatcher::NewCapture capture, CaptureClaims::Source source, int from);

    Services m_services;
};

}  // namespace harkwell
