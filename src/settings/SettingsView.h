#pragma once
// The settings window's content: the tabs over one editing copy of the settings, and the footer's
// Save, which alone writes the copy back and has the running services pick it up. Pairing, the
// sync jobs, sending existing recordings, the updater, the login item and the test notification
// act at once instead.

#include "settings/ImportExistingSheet.h"
#include "settings/SettingsEditingCopy.h"
#include "settings/SettingsServices.h"
#include "settings/SyncSheet.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QTabWidget;

namespace harkwell {

class CaptureJobs;
class CapturesTab;
class MirelonAuth;

class SettingsView final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(SettingsServices services, QWidget* parent = nullptr);
    ~SettingsView() override;

    // Writes the copy into the settings and the settings file, then applies it: echo cancelling of
    // a live recording, the capture settings, the quick-record key, in that order.
    void save();
    // Queues the Voice Memos recordings from `since`'s day on (all without it) and says how it went.
    void sendExisting(const std::optional<QDateTime>& since);
    void showImportSheet();
    // Takes up what was stored meanwhile, unless the user has edits waiting for Save.
    void reloadIfUnedited();
    // Back to what the settings file holds: the window's close without saving.
    void discardEdits();
    // Edits include text a field refuses, which never reaches the copy: it must not be left
    // behind unasked either.
    bool hasEdits() const;
    // Why Save is held back, naming the field's tab: empty when nothing holds it (or a field is
    // only still being checked).
    QString whySaveWaits() const;
    // A quit that waited on the user's answer here and did not happen says why in the footer.
    void showQuitDropped(const QString& reason);

    const SettingsEditingCopy& editingCopy() const { return m_copy; }
    bool saved() const { return m_saved; }
    const QString& importMessage() const { return m_importMessage; }
    MirelonAuth& mirelonAuth() const { return *m_auth; }
    CaptureJobs& captureJobs() const { return *m_jobs; }
    QTabWidget* tabs() const { return m_tabs; }
    QPushButton* saveButton() const { return m_saveButton; }
    SyncSheet* syncSheet() const { return m_syncSheet; }
    ImportExistingSheet* importSheet() const { return m_importSheet; }

    static constexpr int kWidth = 560;
    static constexpr int kHeight = 460;
    static constexpr int kMinimumWidth = 480;
    static constexpr int kMinimumHeight = 320;
    static constexpr int kTabBarMargin = 12;
    // The contrast a caption's colour is set at for its smoothed glyphs to read at 4.5:1.
    static constexpr double kSmallTextSet = 5.5;
    static constexpr char kRestartReason[] = "Some settings only take effect when harkwell starts.";
    // Whether a setting saved differs from the one in effect since the start and waits for the
    // next start to take effect: what "Restart to apply" is offered for.
    static bool waitsForAStart(const AppSettings& started, const AppSettings& saved);
    static constexpr char kNotQuit[] = "harkwell did not quit: %1.";

    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followSyncSheet();
    // Builds the tabs afresh over the copy, on the same tab as before.
    void buildTabs();
    // "Saved." and "Restart to apply" speak of the file: they go as soon as the form differs from it.
    void watchForEdits();
    void followEdits();
    // Save is held back while a field holds what cannot work, or is still being checked.
    QWidget* fieldHoldingSave() const;
    // The first field marked as refusing what it holds.
    QWidget* refusingField() const;
    int tabHolding(const QWidget* field) const;
    void followProblems();
    // Drawn darker than its tone, for a caption's smoothed glyphs to read at 4.5:1.
    static void setReadable(QLabel* caption);
    int pagesWidth() const;
    void followPagesWidth();

    SettingsServices m_services;
    SettingsEditingCopy m_copy;
    SettingsEditingCopy m_loaded;  // what the copy held after loading or saving: edits are the differences
    std::unique_ptr<MirelonAuth> m_auth;
    CaptureJobs* m_jobs;
    QTabWidget* m_tabs;
    CapturesTab* m_captures = nullptr;
    QLabel* m_savedLabel;
    QLabel* m_heldLabel;  // why Save is held back, when its field is on another tab
    QPushButton* m_restart;
    QPushButton* m_saveButton;
    QPushButton* m_cancelButton;
    QPointer<SyncSheet> m_syncSheet;
    QPointer<ImportExistingSheet> m_importSheet;
    bool m_saved = false;
    // The settings when the window was made: only this window changes what waits for a start, so
    // that part of them has been in effect since the start.
    AppSettings m_inEffectSinceStart;
    QString m_importMessage;
};

}  // namespace harkwell
