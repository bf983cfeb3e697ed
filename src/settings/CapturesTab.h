#pragma once
// The "Captures" tab: watched folders, upload and pairing, the command run after each transcript,
// and the two sync actions. Each time it comes on screen it probes the folders again and counts
// the pending captures, and while on screen it counts them again whenever the inbox's counts change.

#include "pipeline/AfterTranscriptCommand.h"
#include "pipeline/CaptureStatus.h"

#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace harkwell {

class CaptureJobs;
class MirelonAuth;
class WatchedFoldersSection;
struct SettingsEditingCopy;
struct SettingsServices;

class CapturesTab final : public QWidget {
    Q_OBJECT
public:
    CapturesTab(SettingsEditingCopy& copy, const SettingsServices& services, MirelonAuth& auth, CaptureJobs& jobs,
        QWidget* parent = nullptr);

    WatchedFoldersSection& folders() const { return *m_folders; }
    // Brings the sync buttons and the retry line up to date.
    void updateSync();

    static QString syncFooter();
    // Names the shell the command runs through, once it is known (looking takes the disk).
    static QString afterTranscriptFooter(const std::optional<AfterTranscriptCommand::Shell>& shell);

signals:
    void importRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    SettingsEditingCopy& m_copy;
    CaptureJobs& m_jobs;
    const CaptureStatus* m_status;  // none in a window without the live services
    WatchedFoldersSection* m_folders;
    QPushButton* m_sync;
    QPushButton* m_retry;
    QLabel* m_retryLine;
    // The inbox's counts the pending captures were last counted at.
    CaptureStatus::Snapshot m_countedAt;
};

}  // namespace harkwell
