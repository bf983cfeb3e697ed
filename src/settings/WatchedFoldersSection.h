#pragma once
// The Captures tab's "Watched folders" section: the editing copy's folders with what the app can
// read of each, adding, removing and detecting folders, the entry to send recordings already in
// Voice Memos (where its folder is), and the upload switch.

#include "capture/CaptureAccess.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QWidget>

#include <optional>
#include <utility>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace harkwell {

class FolderStateChecks;
struct SettingsEditingCopy;
struct SettingsServices;
struct WatchedFolder;

class WatchedFoldersSection final : public QWidget {
    Q_OBJECT
public:
    WatchedFoldersSection(SettingsEditingCopy& copy, const SettingsServices& services, QWidget* parent = nullptr);

    void addFolder();
    void removeFolder(const QString& id);
    void detectVoiceMemos();
    // Probes every folder of the list, switched on or off, away from the window's thread; each row
    // says "checking…" until its folder answers.
    void refreshFolderStates();
    // Redraws from the editing copy and the saved settings.
    void refresh();
    void setImportMessage(const QString& message);
    // Takes no more answers: the section is being let go.
    void stopChecking();

    const QMap<QString, CaptureAccess::State>& folderStates() const { return m_folderStates; }

signals:
    void importRequested();
    // The folder list or the upload switch changed in the editing copy.
    void edited();

private:
    void rebuildRows();
    void showVaultRefusal();
    // Rebuilds the rows whose folder the coordinator now finds otherwise than they show, checking
    // again a folder that answers again.
    void followFolderStatus();
    // After each poll the coordinator finished, while on screen: each folder whose row shows what it
    // holds is checked again, the row showing the earlier answer until the new one comes.
    void followPolls();
    // The check of a folder as its row asks it; none for a folder whose disk is not answering.
    std::optional<std::pair<QString, QSet<QString>>> checkOf(const WatchedFolder& folder) const;
    // What the coordinator last found of a folder, as its row shows it.
    QString coordinatorSays(const QString& folderId) const;
    void takeAnswer(const QString& id, const QString& path, const CaptureAccess::State& state);
    QWidget* folderRow(int index);
    // Since when the folder's disk has not answered, as the coordinator last found; nothing while it answers.
    std::optional<QDateTime> notAnsweringSince(const QString& folderId) const;
    bool isShown(const WatchedFolder& folder) const;

    SettingsEditingCopy& m_copy;
    const SettingsServices& m_services;
    QMap<QString, CaptureAccess::State> m_folderStates;
    FolderStateChecks* m_checks;  // none once stopped
    // The folders whose answer the rows wait for, by id, with the path each was asked at.
    QHash<QString, QString> m_checking;
    // What the rows show of the coordinator's findings, by folder id.
    QHash<QString, QString> m_shownStatus;
    QSet<QString> m_shownNotAnswering;
    // The last poll the rows followed.
    std::optional<QDateTime> m_followedPoll;
    // Where the Voice Memos folder was last looked for, and whether it was there.
    QString m_voiceMemosPath;
    bool m_voiceMemosThere = false;

    QLabel* m_vaultRefusal;
    QLabel* m_empty;
    QWidget* m_rows;
    QVBoxLayout* m_rowsLayout;
    QPushButton* m_detect;
    QPushButton* m_sendExisting;
    QLabel* m_importMessage;
    QCheckBox* m_upload;
};

}  // namespace harkwell
