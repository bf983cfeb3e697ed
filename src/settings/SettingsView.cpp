#include "settings/SettingsView.h"

#include "capture/CaptureImport.h"
#include "foundation/Contrast.h"
#include "foundation/FooterButton.h"
#include "foundation/Settings.h"
#include "pipeline/TranscriptNotifier.h"
#include "platform/clock/Clock.h"
#include "service/MirelonAuth.h"
#include "settings/CaptureJobs.h"
#include "settings/CapturesTab.h"
#include "settings/FilesTab.h"
#include "settings/FormSection.h"
#include "settings/GeneralTab.h"
#include "settings/ImportExistingSheet.h"
#include "settings/NotifyTab.h"
#include "settings/PathsTab.h"
#include "settings/RecordingTab.h"
#include "settings/ScanningTab.h"
#include "settings/SyncSheet.h"
#include "settings/WatchedFoldersSection.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace harkwell {

namespace {

// The theme icon a page's tab shows when nothing on it is refused.
constexpr char kIconProperty[] = "harkwellTabIcon";

QString queuedMessage(int queued)
{
    if (queued == 0)
        return QStringLiteral("No recordings to send.");
    return QStringLiteral("Queued %1 recording%2. They are uploaded one at a time over the next minutes; anything "
                          "Mirelon already has is not transcribed again.")
        .arg(queued)
        .arg(queued == 1 ? QString() : QStringLiteral("s"));
}

}  // namespace

SettingsView::SettingsView(SettingsServices services, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_copy(SettingsEditingCopy::load(*m_services.settings)), m_loaded(m_copy),
      m_inEffectSinceStart(m_services.settings->settings())
{
    // Shows "connected" at once when a token is already stored.
    m_auth = std::make_unique<MirelonAuth>(
        *m_services.clock, *m_services.session, *m_services.keychain, *m_services.opening, m_services.pairingResume);
    m_auth->refreshConnectedState();
    m_jobs = new CaptureJobs(m_services, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 12, 0, 0);
    layout->setSpacing(0);
    m_tabs = new QTabWidget(this);
    // Every section's tab stays in sight: the window grows to its tab bar instead of hiding the
    // last tabs behind scroll arrows, whatever the style's metrics.
    m_tabs->setUsesScrollButtons(false);
    // The keys stop at the tab bar, never at the frame around it and the pages, which a screen
    // reader could only call a blank. The frame's policy passes to the bar it hands the focus to,
    // so the bar gets its own back.
    const Qt::FocusPolicy bar = m_tabs->tabBar()->focusPolicy();
    m_tabs->setFocusPolicy(Qt::NoFocus);
    m_tabs->tabBar()->setFocusPolicy(bar);
    m_tabs->installEventFilter(this);
    connect(m_tabs, &QTabWidget::currentChanged, this, &SettingsView::followProblems);
    layout->addWidget(m_tabs, 1);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);

    auto* footer = new QWidget(this);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(20, 12, 20, 12);
    footerLayout->setSpacing(8);
    // The footer's notes stand one above the other, each as wide as the buttons leave.
    auto* notes = new QWidget(footer);
    auto* notesLayout = new QVBoxLayout(notes);
    notesLayout->setContentsMargins(0, 0, 0, 0);
    notesLayout->setSpacing(2);
    m_savedLabel = FormSection::caption(QString(), notes);
    m_savedLabel->setObjectName(QStringLiteral("saved"));
    m_savedLabel->hide();
    notesLayout->addWidget(m_savedLabel);
    m_heldLabel = FormSection::caption(QString(), notes);
    m_heldLabel->setObjectName(QStringLiteral("saveHeld"));
    FormSection::setTone(m_heldLabel, FormSection::Tone::Error);
    setReadable(m_heldLabel);
    m_heldLabel->hide();
    notesLayout->addWidget(m_heldLabel);
    footerLayout->addWidget(notes, 3);
    m_restart = FormSection::linkButton(QStringLiteral("Restart to apply"), footer);
    m_restart->setFont(m_savedLabel->font());
    connect(m_restart, &QPushButton::clicked, this, [this] {
        if (m_services.app.promptAndRelaunch)
            m_services.app.promptAndRelaunch(QString::fromLatin1(kRestartReason));
    });
    m_restart->hide();
    footerLayout->addWidget(m_restart);
    footerLayout->addStretch(1);
    m_cancelButton = new QPushButton(QStringLiteral("&Cancel"), footer);
    m_cancelButton->setAutoDefault(false);
    connect(m_cancelButton, &QPushButton::clicked, this, [this] {
        if (auto* dialog = qobject_cast<QDialog*>(window()))
            dialog->reject();
    });
    footerLayout->addWidget(m_cancelButton);
    m_saveButton = new FooterButton(QStringLiteral("&Save"), footer);
    m_saveButton->setDefault(true);
    connect(m_saveButton, &QPushButton::clicked, this, &SettingsView::save);
    footerLayout->addWidget(m_saveButton);
    layout->addWidget(footer);

    buildTabs();
    connect(m_jobs, &CaptureJobs::changed, this, &SettingsView::followSyncSheet);
    // Return saves in every pairing state: the state's buttons are drawn afresh each time, and
    // none of them may take the default over.
    connect(m_auth.get(), &MirelonAuth::stateChanged, this, [this] { m_saveButton->setDefault(true); });
    followPagesWidth();
}

SettingsView::~SettingsView()
{
    // The pages go with the tab widget, after this view's fields: no tab change may reach it then.
    disconnect(m_tabs, nullptr, this, nullptr);
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event)
{
    // Ctrl+Tab turns the page from wherever the focus is. The tab bar then takes the focus, as a
    // keyboard move, so that its ring shows which tab the keys are on; the tab widget alone leaves
    // the focus on whatever the hidden page passed it to.
    if (event->type() == QEvent::DynamicPropertyChange
        && (qobject_cast<QLineEdit*>(watched) || qobject_cast<QPlainTextEdit*>(watched))) {
        followProblems();
        return QWidget::eventFilter(watched, event);
    }
    if (watched != m_tabs || event->type() != QEvent::KeyPress || m_tabs->count() < 2)
        return QWidget::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
    if (!tab || !(key->modifiers() & Qt::ControlModifier))
        return QWidget::eventFilter(watched, event);
    const int step = key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier) ? -1 : 1;
    m_tabs->setCurrentIndex((m_tabs->currentIndex() + step + m_tabs->count()) % m_tabs->count());
    m_tabs->tabBar()->setFocus(Qt::ShortcutFocusReason);
    return true;
}

void SettingsView::buildTabs()
{
    const int current = m_tabs->currentIndex();
    // A page let go may outlive the editing copy it shows; its folders' answers must not reach it.
    if (m_captures)
        m_captures->folders().stopChecking();
    while (m_tabs->count() > 0) {
        QWidget* page = m_tabs->widget(0);
        m_tabs->removeTab(0);
        // Out of the window at once, gone once the current event (a Save from a field) is over.
        page->hide();
        page->setParent(nullptr);
        page->deleteLater();
    }
    // Each page scrolls, so that no control is squeezed below its size on a small window; pages
    // never scroll sideways, their texts wrap instead.
    auto addPage = [this](QWidget* content, const char* icon, const char* label) {
        auto* scroll = new QScrollArea(m_tabs);
        scroll->setObjectName(QString::fromLatin1(label));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        // The page itself is no stop on the way from one control to the next.
        scroll->setFocusPolicy(Qt::NoFocus);
        scroll->setWidget(content);
        scroll->setProperty(kIconProperty, QString::fromLatin1(icon));
        m_tabs->addTab(scroll, QIcon::fromTheme(QString::fromLatin1(icon)), QString::fromLatin1(label));
    };
    addPage(new GeneralTab(m_copy, m_services), "preferences-system", "General");
    addPage(new PathsTab(m_copy, *m_services.settings, *m_services.opening, *m_services.files), "folder", "Paths");
    addPage(new ScanningTab(m_copy), "view-refresh", "Scanning");
    addPage(new FilesTab(m_copy), "text-x-generic", "Files");
    m_captures = new CapturesTab(m_copy, m_services, *m_auth, *m_jobs);
    connect(m_captures, &CapturesTab::importRequested, this, &SettingsView::showImportSheet);
    addPage(m_captures, "audio-x-generic", "Captures");
    // Without a way to capture the system's sound there is nothing to set up for recording; its
    // keys are still loaded and saved.
    if (!m_services.app.recordingSupported || m_services.app.recordingSupported())
        addPage(
            new RecordingTab(m_copy, m_services.app, *m_services.microphone, *m_services.keyNames), "media-record", "Recording");
    addPage(new NotifyTab(m_copy, *m_services.notifier), "preferences-desktop-notification", "Notify");
    if (current >= 0)
        m_tabs->setCurrentIndex(std::min(current, m_tabs->count() - 1));
    watchForEdits();
    followPagesWidth();
}

int SettingsView::pagesWidth() const
{
    // The widest page's narrowest layout, its scroll bar, and the tab frame and margins around it.
    int width = 0;
    for (int i = 0; i < m_tabs->count(); ++i) {
        if (const auto* scroll = qobject_cast<const QScrollArea*>(m_tabs->widget(i)))
            width = std::max(width,
                scroll->widget()->minimumSizeHint().width() + scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 16);
    }
    return width;
}

void SettingsView::followPagesWidth()
{
    // Never narrower than a page, which would then scroll sideways and hide the ends of its rows.
    setMinimumSize(
        std::max({kMinimumWidth, m_tabs->tabBar()->sizeHint().width() + 2 * kTabBarMargin, pagesWidth()}), kMinimumHeight);
}

void SettingsView::watchForEdits()
{
    // Queued: each tab writes its control into the copy first, then the footer looks.
    auto follow = [this] { QMetaObject::invokeMethod(this, &SettingsView::followEdits, Qt::QueuedConnection); };
    for (QLineEdit* edit : m_tabs->findChildren<QLineEdit*>()) {
        connect(edit, &QLineEdit::textChanged, this, follow);
        // A field marks what it cannot take on itself; Save follows the marks.
        edit->installEventFilter(this);
    }
    followProblems();
    for (QPlainTextEdit* edit : m_tabs->findChildren<QPlainTextEdit*>()) {
        connect(edit, &QPlainTextEdit::textChanged, this, follow);
        edit->installEventFilter(this);
    }
    for (QAbstractButton* button : m_tabs->findChildren<QAbstractButton*>())
        connect(button, &QAbstractButton::toggled, this, follow);
    for (QComboBox* box : m_tabs->findChildren<QComboBox*>())
        connect(box, &QComboBox::currentIndexChanged, this, follow);
    for (QAbstractSpinBox* box : m_tabs->findChildren<QAbstractSpinBox*>())
        connect(box, &QAbstractSpinBox::editingFinished, this, follow);
    // The folder rows are made anew each time their tab shows, so their section speaks for them.
    connect(&m_captures->folders(), &WatchedFoldersSection::edited, this, follow);
}

void SettingsView::followEdits()
{
    if (!hasEdits())
        return;
    m_savedLabel->hide();
    m_restart->hide();
}

namespace {

// The fields that can refuse what they hold (FormSection marks them), in the order of their tabs.
QList<QWidget*> markableFields(const QWidget* page)
{
    QList<QWidget*> fields;
    for (QWidget* child : page->findChildren<QWidget*>())
        if (qobject_cast<QLineEdit*>(child) || qobject_cast<QPlainTextEdit*>(child))
            fields.append(child);
    return fields;
}

}  // namespace

QWidget* SettingsView::fieldHoldingSave() const
{
    for (QWidget* field : markableFields(m_tabs))
        if (FormSection::holdsSave(field))
            return field;
    return nullptr;
}

QWidget* SettingsView::refusingField() const
{
    for (QWidget* field : markableFields(m_tabs))
        if (FormSection::problem(field))
            return field;
    return nullptr;
}

int SettingsView::tabHolding(const QWidget* field) const
{
    for (int i = 0; i < m_tabs->count(); ++i)
        if (m_tabs->widget(i)->isAncestorOf(field))
            return i;
    return -1;
}

bool SettingsView::hasEdits() const { return !(m_copy == m_loaded) || refusingField(); }

QString SettingsView::whySaveWaits() const
{
    const QWidget* field = refusingField();
    if (!field)
        return {};
    const int tab = tabHolding(field);
    const QString where
        = tab >= 0 ? QStringLiteral("A field on the %1 tab").arg(m_tabs->tabText(tab)) : QStringLiteral("A field");
    return QStringLiteral("%1 holds what cannot be saved: %2").arg(where, *FormSection::problem(field));
}

void SettingsView::followProblems()
{
    m_saveButton->setEnabled(!fieldHoldingSave());
    // A refused field out of sight is marked on its tab, and its reason stands beside Save.
    bool marksChanged = false;
    for (int i = 0; i < m_tabs->count(); ++i) {
        QWidget* page = m_tabs->widget(i);
        bool refused = false;
        for (const QWidget* field : markableFields(page))
            refused = refused || FormSection::problem(field).has_value();
        const QString mark = refused ? QStringLiteral("A field here holds what cannot be saved.") : QString();
        if (m_tabs->tabToolTip(i) == mark)
            continue;
        marksChanged = true;
        m_tabs->setTabToolTip(i, mark);
        m_tabs->setTabIcon(i, refused ? style()->standardIcon(QStyle::SP_MessageBoxWarning)
                                      : QIcon::fromTheme(page->property(kIconProperty).toString()));
        m_tabs->tabBar()->setTabTextColor(
            i, refused ? FormSection::colour(FormSection::Tone::Error, palette()) : palette().color(QPalette::WindowText));
    }
    // A mark may widen its tab, and every tab stays in sight.
    if (marksChanged)
        followPagesWidth();
    const QWidget* field = refusingField();
    const bool outOfSight = field && tabHolding(field) != m_tabs->currentIndex();
    m_heldLabel->setText(outOfSight ? whySaveWaits() : QString());
    m_heldLabel->setVisible(outOfSight);
    if (outOfSight)
        m_savedLabel->hide();
}

void SettingsView::setReadable(QLabel* caption)
{
    // Caption-sized glyphs are drawn smoothed, lighter than their colour: a tone set at 4.6:1 shows
    // at 4.2:1. The caption is set darker, so that it reads at 4.5:1 as drawn.
    QPalette palette = caption->palette();
    palette.setColor(QPalette::WindowText,
        Contrast::readable(palette.color(QPalette::WindowText), palette.color(QPalette::Window), kSmallTextSet));
    caption->setPalette(palette);
}

void SettingsView::showQuitDropped(const QString& reason)
{
    const QString said = QString::fromLatin1(kNotQuit).arg(reason);
    // A save that failed has said why already; the quit's word follows it.
    const bool failedSave = m_savedLabel->isVisible() && !m_saved && !m_savedLabel->text().contains(said);
    m_savedLabel->setText(failedSave ? m_savedLabel->text() + u' ' + said : said);
    FormSection::setTone(m_savedLabel, FormSection::Tone::Error);
    setReadable(m_savedLabel);
    m_savedLabel->show();
}

void SettingsView::discardEdits()
{
    m_copy = SettingsEditingCopy::load(*m_services.settings);
    m_loaded = m_copy;
    m_savedLabel->hide();
    m_restart->hide();
    buildTabs();
}

QSize SettingsView::sizeHint() const
{
    // Wide enough that no page needs to squeeze a row, high as the window has always opened.
    return {std::max(kWidth, pagesWidth()), kHeight};
}

bool SettingsView::waitsForAStart(const AppSettings& started, const AppSettings& saved)
{
    // The vault's listing takes its refresh interval when harkwell starts; everything else is read
    // where it is used, or applied by the save itself.
    return started.refreshInterval != saved.refreshInterval;
}

void SettingsView::save()
{
    // Nothing a field refuses is written: the user is taken to the field and its reason instead
    // (Return and the question on closing reach here too).
    if (QWidget* field = fieldHoldingSave()) {
        m_saved = false;
        if (const int tab = tabHolding(field); tab >= 0)
            m_tabs->setCurrentIndex(tab);
        field->setFocus(Qt::OtherFocusReason);
        return;
    }
    Settings& settings = *m_services.settings;
    // Only the fields the user changed are taken from the copy: a vault chosen in the welcome
    // window while this one was open stays chosen.
    const SettingsEditingCopy merged = SettingsEditingCopy::withEdits(SettingsEditingCopy::load(settings), m_copy, m_loaded);
    const AppSettings before = settings.settings();
    const AppSettings record = merged.appliedTo(before);
    settings.setSettings(record);
    const std::expected<void, FileError> written = settings.save();

    // A Save that changes nothing has nothing to apply: the capture pipeline, its watched folders
    // and the keys go on as they run.
    const SettingsAppHooks& app = m_services.app;
    if (record != before) {
        if (app.recordingIsActive && app.recordingIsActive() && app.applyEchoCancellation)
            app.applyEchoCancellation();
        if (app.applyCaptureSettings)
            app.applyCaptureSettings();
        if (app.applyQuickKey)
            app.applyQuickKey();
    }

    m_saved = written.has_value();
    // The settings are in effect until harkwell quits either way; a file that was not written must
    // not read as saved, or the user finds the old settings after the next start.
    m_savedLabel->setText(written ? QStringLiteral("Saved.") : QStringLiteral("Not saved: ") + written.error().text);
    FormSection::setTone(m_savedLabel, written ? FormSection::Tone::Secondary : FormSection::Tone::Error);
    if (written)
        setReadable(m_savedLabel);
    m_savedLabel->show();
    m_restart->setVisible(m_saved && waitsForAStart(m_inEffectSinceStart, record));

    const bool changedElsewhere = !(merged == m_copy);
    m_copy = merged;
    m_loaded = merged;
    if (changedElsewhere)
        buildTabs();
    m_captures->folders().refresh();
}

void SettingsView::reloadIfUnedited()
{
    if (hasEdits())
        return;
    SettingsEditingCopy stored = SettingsEditingCopy::load(*m_services.settings);
    if (stored == m_copy)
        return;
    m_copy = stored;
    m_loaded = std::move(stored);
    buildTabs();
}

void SettingsView::sendExisting(const std::optional<QDateTime>& since)
{
    const auto result = CaptureImport::queueExisting(since, *m_services.seenLedger, *m_services.files);
    m_importMessage = result ? queuedMessage(result->queued) : result.error().text();
    m_captures->folders().setImportMessage(m_importMessage);
}

void SettingsView::showImportSheet()
{
    if (m_importSheet && m_importSheet->isVisible())
        return;
    auto* sheet = new ImportExistingSheet(m_services.clock->now(), *m_services.files, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &ImportExistingSheet::sendRequested, this, &SettingsView::sendExisting);
    m_importSheet = sheet;
    sheet->open();
}

void SettingsView::followSyncSheet()
{
    if (!m_jobs->showSyncSheet()) {
        if (m_syncSheet) {
            m_syncSheet->hide();
            m_syncSheet->deleteLater();
        }
        m_syncSheet = nullptr;
        return;
    }
    if (!m_syncSheet) {
        auto* sheet = new SyncSheet(window());
        connect(sheet, &SyncSheet::cancelRequested, m_jobs, &CaptureJobs::cancelSync);
        connect(sheet, &SyncSheet::doneRequested, m_jobs, &CaptureJobs::dismissSyncSheet);
        m_syncSheet = sheet;
        sheet->open();
    }
    m_syncSheet->setProgress(m_jobs->syncProgress());
}

}  // namespace harkwell
