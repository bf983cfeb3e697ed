#pragma once
// The captures left unfinished in a vault that is no longer the one set. The pipeline carries on
// the set vault's captures alone: one still on its way in a vault the user has since left would
// wait there unseen, its audio sent or not, its transcript never written. They are not taken up
// where they lie (a transcript written into a vault the user has left, and a command run on it,
// would surprise more than a word does); they are said, with the way to finish them: set that
// vault again, and the resume at start carries them on. The earlier vaults are those harkwell
// found or made an inbox in (VaultMounts). Blocking, for a worker.

#include <QList>
#include <QString>

namespace harkwell {

class Clock;
class VaultDisk;

class EarlierVaults {
public:
    EarlierVaults() = delete;

    struct LeftBehind {
        QString vault;  // the folder as the settings spelled it
        int count = 0;

        friend bool operator==(const LeftBehind&, const LeftBehind&) = default;
    };

    // Each earlier vault, but `current`, whose inbox holds captures on their way (JobStatus::
    // isResumable, as the resume counts them), with how many. A vault whose disk does not answer,
    // or that is not there, is left out.
    static QList<LeftBehind> find(const QString& current, const VaultDisk& disk, Clock& clock);

    // "2 captures were left unfinished in ~/Notes; set it as the vault in Settings to finish them".
    static QString line(const LeftBehind& left);
};

}  // namespace harkwell
