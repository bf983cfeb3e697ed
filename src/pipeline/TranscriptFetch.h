#pragma once
// Fetches a finished capture's transcript and writes it into its note ("done", with the title and
// duration the service gave), then tells the notifier and hands the capture to the after-transcript
// command, which runs once for a capture however often its transcript is written. Main thread; the
// note is written on a worker.

#include "service/MirelonClient.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <expected>
#include <optional>

namespace harkwell {

class AfterTranscriptCommand;
class CaptureNotes;
class Clock;
struct InboxError;

class TranscriptFetch final : public QObject {
    Q_OBJECT
public:
    struct Services {
        CaptureNotes* notes = nullptr;
        Clock* clock = nullptr;
        AfterTranscriptCommand* afterTranscript = nullptr;  // may be absent: no command runs
    };

    // Written; Refused: never to be fetched (the note says "failed"); TryAgain: at the next poll;
    // Unusable: the answer came but can never be used as it is (malformed, past its cap).
    enum class Outcome { Written, Refused, TryAgain, Unusable };

    explicit TranscriptFetch(Services services, QObject* parent = nullptr);

    // `unusable`, when the answer cannot be used, learns why.
    QCoro::Task<Outcome> fetchAndWrite(MirelonClient& client, QString id, QString cacheKey, QString* unusable);

private:
    // A transcript not fetched or not written, logged: tried again, or unusable (`unusable` learns why).
    static Outcome missed(const QString& id, const MirelonClient::Result<SourceDetail>& source,
        const std::expected<void, InboxError>& written, QString* unusable);
    // Said in the log and to the notifier; the after-transcript command runs once per capture.
    void transcriptWritten(const QString& id, std::optional<int> words, bool afterTranscriptTaken);

    Services m_services;
};

}  // namespace harkwell
