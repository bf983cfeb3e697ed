/*
 * Builds the window where the user picks the vault the app will use, and records that choice in
 * the settings. The constructor fills in missing branding, lays out a header, a two-page stack and
 * a footer, and listens for the shared detection's finished signal. Each show starts detection;
 * its results arrive in takeCandidates, which replaces the loading page with one row per
 * candidate. A row click, the folder chooser and the create sheet all end in commitVault, which
 * writes the vault and then calls saveAndComplete, while the footer button saves directly.
 * completed is emitted only after the save succeeds.
 */
#include "onboarding/WelcomeView.h"

#include "foundation/Contrast.h"
#include "foundation/FooterButton.h"
#include "foundation/HarkwellLog.h"
#include "foundation/HotkeyNames.h"
#include "foundation/Opening.h"
#include "foundation/Settings.h"
#include "onboarding/ActionCard.h"
#include "onboarding/CreateVaultSheet.h"
#include "onboarding/KeyLink.h"
#include "onboarding/VaultDetection.h"
#include "onboarding/VaultDetector.h"
#include "onboarding/VaultRow.h"
#include "onboarding/WelcomeStyle.h"
#include "platform/dialogs/FolderChooser.h"
#include "platform/identity/Identity.h"
#include "platform/paths/Paths.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace harkwell {

namespace {

struct GuideEntry {
    const char* icon;
    QString title;
    QString text;
};

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

WelcomeView::WelcomeView(Settings& settings, Detector detector, VaultDetection& detection, HotkeyNames& keyNames,
    FolderChooser& chooser, const Opening& opening, const WelcomeBranding& branding, QWidget* parent)
    : QWidget(parent), m_settings(settings), m_detector(std::move(detector)), m_detection(detection), m_keyNames(keyNames),
      m_chooser(chooser), m_opening(opening), m_branding(branding)
{
    // Unset branding falls back to the palette highlight, the identity's link root and the
    // application icon. The icon may still be null, which buildHeader checks.
    if (!m_branding.accent.isValid())
        m_branding.accent = palette().color(QPalette::Highlight);
    if (m_branding.productPage.isEmpty())
        m_branding.productPage = QUrl(QString::fromLatin1(identity::kLinkRoot));
    if (m_branding.appIcon.isNull())
        m_branding.appIcon = QApplication::windowIcon();

    setMinimumSize(kMinimumWidth, kMinimumHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildHeader());
    layout->addWidget(divider(this));
    layout->addWidget(buildContent(), 1);
    layout->addWidget(divider(this));
    layout->addWidget(buildFooter());
    // The heading and button texts depend on whether the settings file exists. They are set here
    // and again on show, on activation and for each new candidate list.
    refreshSettingsTexts();
    // Candidates reach the view through this signal; takeCandidates turns them into rows.
    connect(&m_detection, &VaultDetection::finished, this, &WelcomeView::takeCandidates);
}

QWidget* WelcomeView::buildHeader()
{
    auto* header = new QWidget(this);
    auto* layout = new QVBoxLayout(header);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(6);
    if (!m_branding.appIcon.isNull()) {
        auto* icon = new QLabel(header);
        icon->setPixmap(m_branding.appIcon.pixmap(80, 80));
        icon->setAlignment(Qt::AlignCenter);
        layout->addWidget(icon);
    }
    auto* title = new QLabel(QStringLiteral("Welcome to harkwell"), header);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    auto* line = new QLabel(QStringLiteral("Capture what is said, and keep your vault one click away."), header);
    line->setAlignment(Qt::AlignCenter);
    line->setWordWrap(true);
    WelcomeStyle::setSecondary(line);
    layout->addWidget(title);
    layout->addWidget(line);
    return header;
}

QWidget* WelcomeView::buildContent()
{
    // Page 0 is the loading page and page 1 the list; loadingText and showCandidates rely on these
    // indices.
    m_stack = new QStackedWidget(this);
    m_stack->addWidget(buildLoadingPage());
    m_stack->addWidget(buildLoadedPage());
    m_stack->setCurrentIndex(0);
    return m_stack;
}

QWidget* WelcomeView::buildLoadingPage()
{
    auto* loading = new QWidget(m_stack);
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addStretch();
    auto* spinner = new QProgressBar(loading);
    // A range of 0 to 0 turns the bar into an indeterminate busy indicator.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(120);
    loadingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    m_loadingLabel = new QLabel(QStringLiteral("Looking for vaults on this computer\u2026"), loading);
    WelcomeStyle::setCaption(m_loadingLabel);
    loadingLayout->addWidget(m_loadingLabel, 0, Qt::AlignHCenter);
    loadingLayout->addStretch();
    return loading;
}

QWidget* WelcomeView::buildLoadedPage()
{
    // The list scrolls; the two cards stay below it, in sight at any height the window takes, since
    // on a first launch they and the rows are the only ways on.
    auto* loaded = new QWidget(m_stack);
    auto* loadedLayout = new QVBoxLayout(loaded);
    loadedLayout->setContentsMargins(0, 0, 0, 0);
    loadedLayout->setSpacing(0);
    loadedLayout->addWidget(buildVaultList(loaded), 1);
    loadedLayout->addWidget(buildCards(loaded));
    return loaded;
}

QWidget* WelcomeView::buildVaultList(QWidget* page)
{
    auto* scroll = new QScrollArea(page);
    m_scroll = scroll;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // With the bar always shown, the list's width does not change when the rows start to overflow,
    // so the margin below and sizeHint's width both hold.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab stops only where something shows it; the list follows the focus into view instead.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* list = new QWidget(scroll);
    m_list = list;
    auto* listLayout = new QVBoxLayout(list);
    // The rows end where the cards below end: the scroll bar takes its width from the right margin.
    const int bar = scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll);
    // For example, a 15-pixel bar leaves a right margin of 5, so the rows and the bar end 20
    // pixels from the edge, as the cards do; a bar wider than 20 gives a margin of 0.
    listLayout->setContentsMargins(20, 16, std::max(0, 20 - bar), 16);
    listLayout->setSpacing(10);
    listLayout->addWidget(buildGuide());

    m_heading = new QLabel(list);
    WelcomeStyle::setHeadline(m_heading);
    listLayout->addWidget(m_heading);
    m_emptyText = new QLabel(QStringLiteral("No Obsidian vaults found on this computer."), list);
    WelcomeStyle::setSecondary(m_emptyText);
    listLayout->addWidget(m_emptyText);
    m_currentVault = new QLabel(list);
    m_currentVault->setTextFormat(Qt::PlainText);
    m_currentVault->setWordWrap(true);
    WelcomeStyle::setCaption(m_currentVault);
    // Stays hidden until showCandidates finds that the chosen vault is not among the rows.
    m_currentVault->hide();
    listLayout->addWidget(m_currentVault);
    // The rows get a layout of their own so that showCandidates can empty and refill it without
    // touching the guide or the heading.
    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setSpacing(8);
    listLayout->addLayout(m_rowsLayout);

    listLayout->addStretch();
    scroll->setWidget(list);
    return scroll;
}

QWidget* WelcomeView::buildCards(QWidget* page)
{
    auto* cards = new QWidget(page);
    m_cards = cards;
    auto* cardsLayout = new QVBoxLayout(cards);
    cardsLayout->setContentsMargins(20, 8, 20, 12);
    cardsLayout->setSpacing(10);
    m_createCard = new ActionCard(QStringLiteral("&Create a new vault"),
        QStringLiteral("Pick a parent folder, name it. We'll set up the nookwise layout (_outbox/)."),
        QStringLiteral("folder.badge.plus"), cards);
    m_customCard = new ActionCard(QStringLiteral("&Use a custom folder"),
        QStringLiteral("Point harkwell at any folder you already work in."), QStringLiteral("folder"), cards);
    connect(m_createCard, &QAbstractButton::clicked, this, &WelcomeView::showCreateSheet);
    connect(m_customCard, &QAbstractButton::clicked, this, &WelcomeView::pickCustomFolder);
    // The cards pass through eventFilter too, but it skips them, since they sit outside the scroll
    // area.
    m_createCard->installEventFilter(this);
    m_customCard->installEventFilter(this);
    cardsLayout->addWidget(m_createCard);
    cardsLayout->addWidget(m_customCard);
    return cards;
}

void WelcomeView::nameKeys(QLabel* label, const QString& text, bool record)
{
    // Texts without a placeholder keep the text the label was built with and get no connection.
    if (!text.contains(QLatin1String("%1")))
        return;
    // The template is captured by value, so each refresh fills in the original "%1" text rather
    // than an earlier result.
    const auto name
        = [label, text, record, &names = m_keyNames] { label->setText(text.arg(record ? names.record() : names.search())); };
    name();
    // The label is the connection's context, so the connection ends when the label is destroyed.
    connect(&m_keyNames, &HotkeyNames::changed, label, name);
}

QWidget* WelcomeView::buildGuide()
{
    auto* guide = new QWidget(this);
    auto* layout = new QVBoxLayout(guide);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* heading = new QLabel(QStringLiteral("How harkwell works"), guide);
    WelcomeStyle::setHeadline(heading);
    layout->addWidget(heading);

    const GuideEntry entries[] = {
        {"record.circle", QStringLiteral("Record…"),
            QStringLiteral("Records a call or meeting (this computer's sound and your microphone) and sends it to Mirelon. "
                           "%1 starts it.")},
        {"waveform", QStringLiteral("Captures"),
            QStringLiteral("New recordings in your watched folders are sent to Mirelon; each transcript lands in your vault as "
                           "_inbox/<date-time>.md.")},
        {"tray.full", QStringLiteral("Vault"),
            QStringLiteral("Your vault's structure: Today and Recent (files you changed), Inbox (_inbox/: new transcripts, for "
                           "nookwise' /inbox to file), Outbox (_outbox/: deliveries to send), Handoff (.handoff/: context for "
                           "another session).")},
        {"magnifyingglass", QStringLiteral("Search Vault… (%1)"),
            QStringLiteral("Find any file; narrow it to Inbox, Outbox or Handoff.")},
        {"gearshape", QStringLiteral("Settings…"),
            QStringLiteral("Connect to Mirelon, choose what is captured, hidden files, notifications, updates.")},
    };
    for (const GuideEntry& entry : entries) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        // Guide icons are 20 pixels and drawn in the accent, instead of the 36-pixel secondary
        // default.
        row->addWidget(WelcomeStyle::symbol(QString::fromLatin1(entry.icon), guide, 20, m_branding.accent), 0, Qt::AlignTop);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(1);
        auto* title = new QLabel(entry.title, guide);
        WelcomeStyle::setMedium(title);
        auto* text = new QLabel(entry.text, guide);
        text->setWordWrap(true);
        // Plain text keeps angle-bracketed words such as the transcript file pattern from being
        // read as markup.
        text->setTextFormat(Qt::PlainText);
        WelcomeStyle::setCaption(text);
        // "%1" stands for a key's name, which follows the desktop's latest answer.
        const bool record = qstrcmp(entry.icon, "record.circle") == 0;
        // Only the recording entry names the record key; every other placeholder gets the search
        // key.
        nameKeys(title, entry.title, record);
        nameKeys(text, entry.text, record);
        lines->addWidget(title);
        lines->addWidget(text);
        row->addLayout(lines, 1);
        layout->addLayout(row);
    }

    m_guideLink
        = new KeyLink(QStringLiteral("guide"), QStringLiteral("The full guide on ") + m_branding.productPage.host(), guide);
    WelcomeStyle::setCaption(m_guideLink);
    // The link opens the product page without blocking the window.
    connect(m_guideLink, &QLabel::linkActivated, this, [this] { m_opening.openWithoutWaiting(m_branding.productPage); });
    layout->addWidget(m_guideLink);
    return guide;
}

QWidget* WelcomeView::buildFooter()
{
    auto* footer = new QWidget(this);
    auto* layout = new QHBoxLayout(footer);
    layout->setContentsMargins(20, 10, 20, 12);
    auto* link = new KeyLink(QStringLiteral("nookwise"), QStringLiteral("Works with nookwise"), footer);
    WelcomeStyle::setCaption(link);
    connect(link, &QLabel::linkActivated, this,
        [this] { m_opening.openWithoutWaiting(QUrl(QString::fromLatin1(VaultDetector::kNookwiseRepository))); });
    layout->addWidget(link);
    layout->addStretch();
    m_footerButton = new FooterButton(footer);
    m_footerButton->setDefault(true);
    connect(m_footerButton, &QPushButton::clicked, this, [this] {
        // Writing even the untouched defaults marks onboarding as seen: the app stops showing the window.
        saveAndComplete();
    });
    layout->addWidget(m_footerButton);

    auto* outer = new QWidget(this);
    auto* outerLayout = new QVBoxLayout(outer);
    outerLayout->setContentsMargins(0, 0, 0, 0);
    outerLayout->setSpacing(0);
    m_saveError = new QLabel(outer);
    m_saveError->setObjectName(QStringLiteral("saveError"));
    m_saveError->setWordWrap(true);
    // Plain text, since the message comes from the save error and is shown as written.
    m_saveError->setTextFormat(Qt::PlainText);
    m_saveError->setContentsMargins(20, 8, 20, 0);
    QPalette palette = m_saveError->palette();
    // The error colour is derived from the label's own palette, so it follows light and dark
    // themes.
    palette.setColor(QPalette::WindowText, Contrast::errorText(palette));
    m_saveError->setPalette(palette);
    // Hidden until a save fails; saveErrorText() reports an empty string while it stays hidden.
    m_saveError->hide();
    outerLayout->addWidget(m_saveError);
    outerLayout->addWidget(footer);
    return outer;
}

namespace {

// Used only by sizeHint, to make room for two rows before any have been built.
constexpr int kRowHeight = 60;  // a vault row: its name, path and badges

}  // namespace

QSize WelcomeView::sizeHint() const
{
    // Taller than its usual size where the text needs it to show the guide and two rows of vaults
    // whole; the window is still bounded by the screen.
    const int listWidth = kWidth - m_scroll->verticalScrollBar()->sizeHint().width();
    const QLayout* list = m_list->layout();
    // Asking height-for-width lets the word-wrapped guide text report its real height at that
    // width.
    const int listHeight = list->hasHeightForWidth() ? list->heightForWidth(listWidth) : list->sizeHint().height();
    // With the row spacing of 8, this is 2 × (60 + 8) = 136 pixels.
    const int twoRows = 2 * (kRowHeight + m_rowsLayout->spacing());
    // The header, the dividers and the footer: the whole layout's hint minus the stack's share of
    // it.
    const int rest = layout()->sizeHint().height() - m_stack->sizeHint().height();
    const int cards
        = m_cards->layout()->hasHeightForWidth() ? m_cards->layout()->heightForWidth(kWidth) : m_cards->sizeHint().height();
    // Never less than kHeight; the window grows only by what the content needs beyond that.
    return {kWidth, std::max(kHeight, rest + listHeight + twoRows + cards)};
}

bool WelcomeView::eventFilter(QObject* watched, QEvent* event)
{
    // A row that Tab reaches scrolls into view, whole.
    if (event->type() == QEvent::FocusIn && watched != m_createCard && watched != m_customCard)
        if (auto* row = qobject_cast<QWidget*>(watched))
            m_scroll->ensureWidgetVisible(row, 0, 8);
    return QWidget::eventFilter(watched, event);
}

QString WelcomeView::saveErrorText() const { return m_saveError->isHidden() ? QString() : m_saveError->text(); }

QString WelcomeView::guideLinkText() const { return QStringLiteral("The full guide on ") + m_branding.productPage.host(); }

void WelcomeView::refreshSettingsTexts()
{
    // First use ("Pick a vault", "Skip for now") is told from a return visit ("Done") by whether
    // the settings file exists, not by any value in it.
    const bool exists = settingsFileExists();
    m_heading->setText(exists ? QStringLiteral("Your vault, or another one") : QStringLiteral("Pick a vault"));
    m_footerButton->setText(exists ? QStringLiteral("&Done") : QStringLiteral("&Skip for now"));
}

void WelcomeView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refreshSettingsTexts();
    // Each show asks for detection again, so a window that is reopened can see vaults added in the
    // meantime.
    loadCandidates();
}

void WelcomeView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange)
        refreshSettingsTexts();
}

void WelcomeView::loadCandidates()
{
    // A run already under way answers this window too.
    m_detection.start(m_detector);
}

void WelcomeView::takeCandidates(const QList<VaultCandidate>& candidates)
{
    m_candidates = candidates;
    // Once cleared, heading() and emptyText() start reporting their texts.
    m_loading = false;
    showCandidates();
}

void WelcomeView::showCandidates()
{
    // takeAt(0) repeats until the layout is empty; deleting each old row also drops its signal
    // connections and its event filter.
    while (QLayoutItem* item = m_rowsLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QWidget* previous = nullptr;
    for (const VaultCandidate& candidate : m_candidates) {
        auto* row = new VaultRow(candidate, m_branding.accent, m_rowsLayout->parentWidget());
        // The path and name are captured by value, so the slot does not depend on m_candidates,
        // which the next result replaces.
        connect(row, &VaultRow::clicked, this, [this, path = candidate.path, name = candidate.name] { commitVault(path, name); });
        // Filtered so that a row reached by Tab scrolls into view.
        row->installEventFilter(this);
        m_rowsLayout->addWidget(row);
        // Rows are chained in list order so Tab walks down them.
        if (previous)
            setTabOrder(previous, row);
        previous = row;
    }
    // Tab goes down the rows, then to the cards below the list.
    if (previous)
        setTabOrder(previous, m_createCard);
    // Set even when there are no rows, so Tab always moves from one card to the other.
    setTabOrder(m_createCard, m_customCard);
    m_heading->setVisible(!m_candidates.isEmpty());
    m_emptyText->setVisible(m_candidates.isEmpty());
    // A vault chosen before but without Obsidian's folder is found by no search: it is named here,
    // else the window reads as if there were no vault at all.
    const QString vaultPath = m_settings.settings().vaultPath;
    // The stored path may begin with "~"; it is expanded before being compared with the
    // candidates' ids.
    const QString vaultId = Paths::expandTilde(vaultPath);
    const bool listed = std::any_of(
        m_candidates.begin(), m_candidates.end(), [&](const VaultCandidate& candidate) { return candidate.id == vaultId; });
    m_currentVault->setText(QStringLiteral("Using ") + vaultPath);
    // Shown only when a vault is set, no row has its id, and the settings file exists, since
    // untouched defaults are not a choice.
    m_currentVault->setVisible(!vaultPath.isEmpty() && !listed && settingsFileExists());
    refreshSettingsTexts();
    m_stack->setCurrentIndex(1);
}

QList<VaultRow*> WelcomeView::rows() const
{
    QList<VaultRow*> rows;
    for (int i = 0; i < m_rowsLayout->count(); ++i)
        if (auto* row = qobject_cast<VaultRow*>(m_rowsLayout->itemAt(i)->widget()))
            rows.append(row);
    return rows;
}

// Empty while detection runs, or when it found nothing.
QString WelcomeView::heading() const { return m_loading || m_candidates.isEmpty() ? QString() : m_heading->text(); }

QString WelcomeView::emptyText() const { return !m_loading && m_candidates.isEmpty() ? m_emptyText->text() : QString(); }

QString WelcomeView::loadingText() const { return m_stack->currentIndex() == 0 ? m_loadingLabel->text() : QString(); }

void WelcomeView::commitVault(const QString& path, const QString& vaultName)
{
    const QString expanded = Paths::expandTilde(path);
    VaultDetector::ensureOutbox(expanded);
    // Another vault starts without the folders scanned beside the last one; the vault in use,
    // chosen again, keeps the folders the user set up around it.
    const bool sameVault = settingsFileExists()
                           && QDir::cleanPath(Paths::expandTilde(m_settings.settings().vaultPath)) == QDir::cleanPath(expanded);
    // An early return from the update keeps the extra paths and the remotes path for the same
    // vault.
    m_settings.update([&](AppSettings& record) {
        record.vaultPath = expanded;
        record.vaultName = vaultName;
        if (sameVault)
            return;
        // A different vault drops the additional scan paths and resets the remotes path.
        record.additionalPaths.clear();
        record.remotesPath.reset();
    });
    // Every way of choosing a vault ends in a save; on failure the window stays open.
    saveAndComplete();
}

void WelcomeView::saveAndComplete()
{
    // A choice that did not reach the file would be gone at the next start: the window stays,
    // says why, and the user can try again or pick another way.
    if (const auto saved = m_settings.save(); !saved) {
        // The failure is logged and shown, and completed is not emitted, so the user can try
        // again.
        HarkwellLog::log(QStringLiteral("[harkwell] welcome: could not save the settings: %1").arg(saved.error().text));
        m_saveError->setText(QStringLiteral("Not saved: ") + saved.error().text);
        m_saveError->show();
        return;
    }
    // Clears the message left by an earlier failed attempt.
    m_saveError->hide();
    emit completed();
}

// The existence of the file is what marks onboarding as seen.
bool WelcomeView::settingsFileExists() const { return QFileInfo::exists(m_settings.configPath()); }

void WelcomeView::pickCustomFolder()
{
    // Next to the vault in use, else home: never the folder the app happened to be started from.
    const QString vaultPath = m_settings.settings().vaultPath;
    // The folder that holds the current vault, or empty when no vault is set.
    const QString parent = vaultPath.isEmpty() ? QString() : QFileInfo(Paths::expandTilde(vaultPath)).absolutePath();
    // Falls back to home when there is no parent or it is no longer a directory.
    const QString start = !parent.isEmpty() && QFileInfo(parent).isDir() ? parent : Paths::home();
    const auto chosen
        = m_chooser.chooseFolder(this, FolderPanel{QStringLiteral("Use this folder"), QString::fromLatin1(kChooserTitle), start});
    if (!chosen)
        return;
    // The vault is named after the chosen folder's last component: "/home/u/Notes" gives "Notes".
    commitVault(*chosen, QFileInfo(*chosen).fileName());
}

void WelcomeView::showCreateSheet()
{
    // Only one sheet at a time; a second click while it is open does nothing.
    if (m_sheet)
        return;
    m_sheet = new CreateVaultSheet(m_chooser, this);
    connect(m_sheet, &CreateVaultSheet::cancelled, this, &WelcomeView::hideCreateSheet);
    connect(m_sheet, &CreateVaultSheet::vaultCreated, this, [this](const QString& path) {
        hideCreateSheet();
        // The sheet is hidden before the commit, so a failed save shows its message in the view,
        // not behind a sheet.
        commitVault(path, QFileInfo(path).fileName());
    });
    m_sheet->open();
}

void WelcomeView::hideCreateSheet()
{
    if (!m_sheet)
        return;
    m_sheet->hide();
    // deleteLater, because this can run from inside the sheet's own signal, and deleting the
    // sender during its emit would destroy it mid-call.
    m_sheet->deleteLater();
    // Cleared so the next click builds a fresh sheet and repeated hide calls return early.
    m_sheet = nullptr;
}

}  // namespace harkwell
