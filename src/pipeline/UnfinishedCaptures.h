#pragma once
// A capture cut from a file that was still being written, once a capture of the whole file comes
// in its place: where the earlier one never went to the service, its note and audio copy go and
// the whole one stands alone (an upload of it still waiting for its turn never goes out); where it
// went already, it stays, and its note says it was made from an unfinished file and names the
// whole capture. Main thread; the file work runs on workers.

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
    };

    // What became of the earlier capture.
    enum class Earlier {
        Gone,        // nothing of it is in the inbox (any more)
        Removed,     // never sent: its note and audio copy are gone
        Kept,        // sent already (or it could not be removed): it stays, to be pointed at the whole capture
        Unanswered,  // the vault's disk did not answer: nothing was touched
    };

    explicit UnfinishedCaptures(Services services);

    // Before the whole capture of `fileName` is let in. While another task carries the earlier
    // capture, its upload is kept from going out and the task is waited for, unless the upload went
    // out already.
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
