#pragma once
// Sends a capture's audio copy to the service and records on its note the cache key the answer
// leads to: a new capture's straight after its note is written, one already in the inbox (resume,
// retry, recordings) under its claim, after looking whether an earlier upload the note never heard
// back from reached the service. Main thread; the file work runs on workers.

#include "foundation/InboxWriter.h"
#include "pipeline/CaptureClaims.h"
#include "service/MirelonClient.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace harkwell {

class CacheKeys;
class CaptureNotes;
class StatusPolling;

class CaptureUploads final : public QObject {
    Q_OBJECT
public:
    struct Services {
        CaptureClaims* claims = nullptr;
        CacheKeys* keys = nullptr;
        CaptureNotes* notes = nullptr;
        StatusPolling* polling = nullptr;                            // takes a capture over once its key is known
        std::function<std::shared_ptr<MirelonClient>()> makeClient;  // one client for each use
    };

    explicit CaptureUploads(Services services, QObject* parent = nullptr);

    // Uploads a new capture's copy; its cache key, or none once the upload failed and the note says so.
    QCoro::Task<std::optional<QString>> uploadNew(std::shared_ptr<MirelonClient> client, QString id);
    // The re-upload of a capture in the inbox: true when the audio was accepted and a cache key is
    // known; polling then goes on in a task of its own. Absent arguments take the note's upload
    // profile. A note that set out for the service without getting its key is first looked for in
    // the service's list of sources, by the file name its upload carried.
    QCoro::Task<bool> uploadExisting(QString id, std::optional<QString> contentSource, std::optional<QStringList> tags,
        std::optional<QMap<QString, QString>> sourceMetadata);

    // What a capture's upload had come to when it was asked to be called off.
    enum class Withdrawal { NotSent, Sent };
    // Keeps every upload of `id` from going out from now until allowAgain(`id`), one already waiting
    // for its turn included; Sent when one has gone out already (or is going out), which is then
    // left to run to its end and keeps nothing from going out.
    Withdrawal withdraw(const QString& id);
    void allowAgain(const QString& id);

    // The audio copy of `id` as an upload sends it: opened only as InboxWriter::openAudioCopy opens
    // it, so nothing but a file of the vault's own inbox ever leaves the machine.
    static UploadFile audioCopy(const CaptureNotes& notes, const QString& id);

private:
    // An upload under way: registered for as long as it runs, key and all.
    class UnderWay;
    // Whether the upload of `id` may go out now; an upload that may is counted as gone out.
    bool goAhead(const QString& id);

    // Whether an upload of the note may have reached the service without its key reaching the note.
    static bool mayHaveBeenTakenBefore(const InboxFrontmatter& note);

    Services m_services;
    // Main thread: the uploads under way and whether each has gone out, and the ids whose uploads
    // are called off.
    QHash<QString, bool> m_underWay;
    QSet<QString> m_withdrawn;
};

}  // namespace harkwell
