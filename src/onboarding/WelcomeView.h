#pragma once
// The welcome window's content: a short guide, the vaults found on this machine, and two ways to
// get a vault otherwise (create one, or use any folder). Choosing one commits it into the settings
// and completes the window; the footer button completes it without a choice.

#include "onboarding/CreateVaultSheet.h"
#include "onboarding/VaultCandidate.h"
#include "onboarding/WelcomeBranding.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace harkwell {

class ActionCard;
class FolderChooser;
class Settings;
class HotkeyNames;
class Opening;
class VaultDetection;
class VaultRow;

class WelcomeView final : public QWidget {
    Q_OBJECT
public:
    using Detector = std::function<QList<VaultCandidate>()>;

    // A committed vault goes into `settings` and its file. Runs `detector` through `detection`,
    // which every window of the application shares; names the global keys as `keyNames` does;
    // opens its links through `opening`.
    WelcomeView(Settings& settings, Detector detector, VaultDetection& detection, HotkeyNames& keyNames, FolderChooser& chooser,
        const Opening& opening, const WelcomeBranding& branding, QWidget* parent = nullptr);

    const QList<VaultCandidate>& candidates() const { return m_candidates; }
    bool isLoading() const { return m_loading; }
    bool isShowingCreateSheet() const { return m_sheet != nullptr; }
    CreateVaultSheet* createSheet() const { return m_sheet; }

    // Runs detection off the main thread, unless a run is under way already; the list of the run
    // that ends replaces the shown one.
    void loadCandidates();
    // Makes `path` ("~" allowed) Harkwell's vault: outbox, settings, save, completion.
    void commitVault(const QString& path, const QString& vaultName);
    void pickCustomFolder();
    void showCreateSheet();

    // What the window shows, for those who drive it.
    QList<VaultRow*> rows() const;
    QString heading() const;  // empty while there is none
    QString emptyText() const;
    QString loadingText() const;
    QPushButton* footerButton() const { return m_footerButton; }
    // Why the last save failed; empty while it did not.
    QString saveErrorText() const;
    ActionCard* createCard() const { return m_createCard; }
    ActionCard* customFolderCard() const { return m_customCard; }
    QString guideLinkText() const;

    QSize sizeHint() const override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The folder chooser's title: the desktop's chooser shows it as its window title.
    static constexpr char kChooserTitle[] = "Choose the folder of your vault";
    static constexpr int kWidth = 580;
    static constexpr int kHeight = 680;
    static constexpr int kMinimumWidth = 460;
    static constexpr int kMinimumHeight = 420;

signals:
    // A vault committed and saved, or the footer button.
    void completed();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildContent();
    QWidget* buildLoadingPage();
    QWidget* buildLoadedPage();
    QWidget* buildVaultList(QWidget* page);
    QWidget* buildCards(QWidget* page);
    QWidget* buildGuide();
    // Sets `label` to `text` with the search or quick-record key's name for "%1", now and whenever it changes.
    void nameKeys(QLabel* label, const QString& text, bool record);
    QWidget* buildFooter();
    void takeCandidates(const QList<VaultCandidate>& candidates);
    void showCandidates();
    // The heading and footer follow whether a settings file exists, which may change at any time.
    void refreshSettingsTexts();
    void hideCreateSheet();
    // Writes the settings file, then completes the window; a failed write keeps it open with the reason.
    void saveAndComplete();
    bool settingsFileExists() const;

    Settings& m_settings;
    Detector m_detector;
    VaultDetection& m_detection;
    HotkeyNames& m_keyNames;
    FolderChooser& m_chooser;
    const Opening& m_opening;
    WelcomeBranding m_branding;

    QList<VaultCandidate> m_candidates;
    bool m_loading = true;

    QStackedWidget* m_stack = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_list = nullptr;
    QWidget* m_cards = nullptr;
    QLabel* m_loadingLabel = nullptr;
    QLabel* m_heading = nullptr;
    QLabel* m_emptyText = nullptr;
    QLabel* m_currentVault = nullptr;  // the vault in use when no row shows it
    QLabel* m_guideLink = nullptr;
    QVBoxLayout* m_rowsLayout = nullptr;
    QPushButton* m_footerButton = nullptr;
    QLabel* m_saveError = nullptr;
    ActionCard* m_createCard = nullptr;
    ActionCard* m_customCard = nullptr;
    QPointer<CreateVaultSheet> m_sheet;
};

}  // namespace harkwell
