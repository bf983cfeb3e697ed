#pragma once
// Hands a finished recording to the capture pipeline: encodes its parts, hands them over, confirms
// every part arrived in the vault and only then removes the work folder. Main thread only; the
// parts and the vault are looked at on a worker, the vault once its disk answers.

#include "foundation/RecordingTypes.h"
#include "pipeline/RecordingSubmitOutcome.h"
#include "pipeline/VaultDisk.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <expected>
#include <functional>
#include <optional>

namespace harkwell {

class Settings;

class RecordingHandOver {
public:
    using Submit = std::function<QCoro::Task<RecordingSubmitOutcome>(QList<QUrl>, RecordingSidecar)>;

    // `submit`: the capture pipeline's hand-over; `settings` give the vault the parts must reach,
    // looked at through `vaultDisk`.
    RecordingHandOver(Settings& settings, VaultDisk vaultDisk, Submit submit);

    // The summary the menu shows, or why the recording was not sent (its work folder then stays).
    QCoro::Task<std::expected<QString, QString>> send(RecordingSidecar sidecar);

private:
    static bool vaultHasParts(
        const VaultDisk::Inbox& inbox, const RecordingSubmitOutcome& outcome, const QList<std::optional<qint64>>& sizes);

    Settings& m_settings;
    VaultDisk m_vaultDisk;
    Submit m_submit;
};

}  // namespace harkwell
