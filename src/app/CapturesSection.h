#pragma once
// The menu's "Captures" section: whether upload lacks a pairing, whether the Voice Memos folder can
// be read, how many capture jobs stand where, when the folders were last polled, the log and the
// newest capture note. Left out entirely while there is nothing to tell.

#include "app/MenuRow.h"
#include "pipeline/CaptureStatus.h"

#include <QDateTime>
#include <QStringList>

#include <functional>
#include <optional>

namespace harkwell {

class CapturesSection {
public:
    // "Music is not answering since 14:05": a watched folder whose disk stopped answering.
    // With the reason when the process asking the folder failed: "… since 14:05: the file helper …".
    static QString notAnsweringLine(const QString& folderName, const QDateTime& since, const QString& reason = {});

    // A watched folder that does not answer, as the menu says it.
    struct Unanswered {
        QString name;
        QDateTime since;
        QString reason;  // empty when its disk is silent
    };

    struct Inputs {
        CaptureStatus::Snapshot snapshot;
        std::optional<CaptureAccess::State> access;
        std::optional<QDateTime> lastPoll;
        std::optional<QDateTime> lastNewCapture;
        bool watching = false;     // at least one watched folder enabled
        QStringList overduePolls;  // the folders whose poll runs past its interval
        // The folders whose disk stopped answering: each its name, and since when.
        QList<Unanswered> notAnswering;
        // The vault refuses the new captures' copies or notes; they wait in their folders.
        std::optional<CaptureStatus::VaultRefusal> vaultRefusal;
        // Captures left unfinished in vaults no longer set, each vault with how many.
        QList<EarlierVaults::LeftBehind> leftBehind;
        bool uploadEnabled = false;
        std::function<bool()> isPaired;  // asked only while upload is on
        QDateTime now;
    };

    struct Actions {
        std::function<void()> showSettings;
        std::function<void()> openLog;
        std::function<void(const QString& id)> openInboxNote;
    };

    // The header and its rows, or nothing when the section is not shown.
    static MenuRows rows(const Inputs& inputs, const Actions& actions);

    static QString captureSummary(const CaptureStatus::Snapshot& snapshot);
    // While the vault refuses them, what the polls found is said to wait rather than as taken.
    static QString heartbeatLine(const std::optional<QDateTime>& lastPoll, const std::optional<QDateTime>& lastNewCapture,
        const QDateTime& now, bool vaultRefuses = false);
};

}  // namespace harkwell
