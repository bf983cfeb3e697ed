/*
 * Builds the panel once and then redraws it from the search index each time the index reports a
 * change. The header is a two-page stack, page 0 for searching and page 1 for a folder. The body
 * is a stack of the result list or a centred label for an empty list, with a notice line and a
 * key-hint bar below. Every button, chip and field key calls the index or the file actions, and
 * refresh() then restyles the controls from the index. Chips are set under a signal blocker so
 * that restyling never counts as a click, and actions that close the panel get a callback guarded
 * by a QPointer.
 */
#include "vault/SearchView.h"

#include "foundation/Contrast.h"
#include "foundation/Counted.h"
#include "foundation/Settings.h"
#include "foundation/Symbols.h"
#include "vault/SearchFileActions.h"
#include "vault/SearchIndex.h"
#include "vault/SearchResultRow.h"
#include "vault/SearchTextField.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace harkwell {

namespace {

// Adds `points` to the base size and never goes below 6 points: a 9-point body gives a 6-point
// caption2, and an 8-point one is raised from 5 to 6.
QFont scaled(const QFont& base, double points, bool bold = false)
{
    QFont font = base;
    font.setPointSizeF(std::max(6.0, base.pointSizeF() + points));
    font.setWeight(bold ? QFont::DemiBold : QFont::Normal);
    return font;
}

// The sizes of the platform's text styles, relative to the body text.
QFont title2(const QFont& base) { return scaled(base, 4); }
QFont title3(const QFont& base) { return scaled(base, 2); }
QFont caption2(const QFont& base, bool bold = false) { return scaled(base, -3, bold); }

// Alpha is scaled to 0–255 and truncated: 0.15 gives 38, 0.20 gives 51, 0.10 gives 25.
QString rgba(QColor colour, double alpha)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(colour.red()).arg(colour.green()).arg(colour.blue()).arg(int(alpha * 255));
}

// `parent` must be non-null, since its font sets the contrast floor: a label smaller than its
// parent's font gets the small-text minimum, any other the normal one.
QLabel* styledLabel(const QString& text, const QFont& font, double alpha, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    QPalette palette = label->palette();
    // Quieter than the text, still readable on the panel as drawn: a caption's smoothed glyphs come
    // out lighter than their colour, so a smaller text is set darker.
    const double minimum = font.pointSizeF() < parent->font().pointSizeF() ? Contrast::kSmallText : Contrast::kText;
    palette.setColor(QPalette::WindowText,
        Contrast::faded(palette.color(QPalette::WindowText), palette.color(QPalette::Window), alpha, minimum));
    label->setPalette(palette);
    return label;
}

// Alphas for quieter labels: secondary for the scanning label, the notice and the folder's file
// count; tertiary for the other counts, the sort label and the empty-list text.
constexpr double kSecondary = 0.6;
constexpr double kTertiary = 0.4;

// The accent for what is switched on: the palette's highlight, made to stand out from the window.
QColor accent(const QPalette& palette)
{
    return Contrast::readable(palette.color(QPalette::Highlight), palette.color(QPalette::Window), Contrast::kGraphic);
}

// Tints the symbol with the accent when on and the secondary text colour when off; the refresh
// methods call it again so the icon follows the index.
void setSymbol(QToolButton* button, Symbols::Kind kind, bool on = false)
{
    const QPalette& palette = button->palette();
    button->setIcon(Symbols::icon(kind, on ? accent(palette) : Contrast::secondaryText(palette)));
}

QToolButton* symbolButton(Symbols::Kind kind, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    // Reached with Tab, as every control of the panel: the field keeps the keys until then.
    button->setFocusPolicy(Qt::TabFocus);
    button->setIconSize(QSize(18, 18));
    setSymbol(button, kind);
    return button;
}

// A plain one-pixel horizontal rule between the panel's sections.
QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    return line;
}

}  // namespace

SearchView::SearchView(SearchIndex& index, SearchFileActions& actions, Settings& settings, QWidget* parent)
    : QWidget(parent), m_index(index), m_actions(actions), m_settings(settings)
{
    // A first fixed size to build in; the width is set again below, once the hint bar can be
    // measured.
    setFixedSize(kWidth, kHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Page order matters: refresh() picks index 1 for folder mode and 0 otherwise.
    m_header = new QStackedWidget(this);
    m_header->addWidget(makeSearchHeader());
    m_header->addWidget(makeFolderHeader());
    m_header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    layout->addWidget(m_header);
    layout->addWidget(divider(this));

    m_body = new QStackedWidget(this);
    m_list = new QListWidget(m_body);
    m_list->setFrameShape(QFrame::NoFrame);
    // The list never takes focus, so arrows and Return stay with the search field, which moves the
    // selection through the index.
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setItemDelegate(new SearchResultRow(m_list));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows differ in height: a name in a script the font lacks is drawn in a taller one.
    m_list->setUniformItemSizes(false);
    // Rows shorten their texts to the width they get; nothing lies to the right of them.
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // It has the same font as its parent, so it gets the normal contrast floor; the caption-sized
    // notice below is compared the same way against this view's font.
    m_emptyLabel = styledLabel(QString(), font(), kTertiary, m_body);
    m_emptyLabel->setAlignment(Qt::AlignCenter);
    m_body->addWidget(m_list);
    m_body->addWidget(m_emptyLabel);
    layout->addWidget(m_body, 1);
    m_noticeLabel = styledLabel(QString(), caption2(font()), kSecondary, this);
    m_noticeLabel->setContentsMargins(12, 4, 12, 4);
    m_noticeLabel->setWordWrap(true);
    m_noticeLabel->hide();
    layout->addWidget(m_noticeLabel);
    layout->addWidget(divider(this));
    QWidget* hintBar = makeHintBar();
    layout->addWidget(hintBar);
    // The panel is as wide as its hint bar needs in either mode at the user's font size, and never
    // narrower than it was drawn for: a hint cut short reads as another key ("Ctrl+:").
    setFixedSize(std::max({kWidth, hintBarWidth(hintBar, true), hintBarWidth(hintBar, false)}), kHeight);

    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        // The index takes the clicked row first, so opening acts on that row and not on the
        // previous selection.
        m_index.setSelectedIndex(m_list->row(item));
        openSelectedAndDismiss();
    });
    connect(&m_index, &SearchIndex::changed, this, &SearchView::refresh);
    // Draws the first state directly; later redraws come only through the index's changed signal.
    refresh();
}

QWidget* SearchView::makeSearchHeader()
{
    auto* header = new QWidget(this);
    auto* rows = new QVBoxLayout(header);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // Rows stack top to bottom: field, status line, scope chips, extension chips.
    rows->addLayout(makeSearchRow(header));
    rows->addLayout(makeStatusRow(header));
    rows->addLayout(makeScopeRow());
    rows->addLayout(makeFilterRow(header));
    return header;
}

QHBoxLayout* SearchView::makeSearchRow(QWidget* header)
{
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(12, 12, 12, 12);
    searchRow->setSpacing(8);
    auto* glass = new QLabel(header);
    glass->setPixmap(Symbols::icon(Symbols::Kind::MagnifyingGlass, Contrast::secondaryText(palette())).pixmap(22, 22));
    searchRow->addWidget(glass);

    m_field = new SearchTextField(header);
    // Needs m_field to exist, so it follows the field's creation.
    connectFieldKeys();
    searchRow->addWidget(m_field, 1);

    m_systemFilesButton = symbolButton(Symbols::Kind::Eye, header);
    // The button only flips the index's flag; its icon, tooltip and accessible name are set by
    // refreshSearchHeader.
    connect(m_systemFilesButton, &QToolButton::clicked, this, [this] { m_index.setHideSystemFiles(!m_index.hideSystemFiles()); });
    searchRow->addWidget(m_systemFilesButton);
    m_deepButton = symbolButton(Symbols::Kind::DeepSearch, header);
    connect(m_deepButton, &QToolButton::clicked, this, [this] { m_index.setDeepSearch(!m_index.isDeepSearch()); });
    searchRow->addWidget(m_deepButton);
    return searchRow;
}

void SearchView::connectFieldKeys()
{
    connect(m_field, &SearchTextField::upPressed, this, [this] { m_index.moveUp(); });
    connect(m_field, &SearchTextField::downPressed, this, [this] { m_index.moveDown(); });
    connect(m_field, &SearchTextField::rightPressed, this, [this] { m_index.drillIntoFolder(); });
    connect(m_field, &SearchTextField::leftPressed, this, &SearchView::arrowLeft);
    connect(m_field, &SearchTextField::enterPressed, this, &SearchView::openSelectedAndDismiss);
    connect(m_field, &SearchTextField::escapePressed, this, &SearchView::escape);
    // Mail and reveal are handed the dismissal callback; PDF and delete get none.
    connect(m_field, &SearchTextField::ctrlMPressed, this, [this] { m_actions.mailSelected(dismissal()); });
    connect(m_field, &SearchTextField::ctrlPPressed, this, [this] { m_actions.pdfSelected(); });
    // Ctrl-S flips the folder sort in either mode, though the hint bar lists it only in folder
    // mode.
    connect(m_field, &SearchTextField::ctrlSPressed, this, [this] { m_index.setFolderSortByName(!m_index.folderSortByName()); });
    connect(m_field, &SearchTextField::ctrlFPressed, this, [this] { m_actions.revealSelected(dismissal()); });
    connect(m_field, &SearchTextField::ctrlDPressed, this, [this] { m_actions.deleteSelected(); });
    // Only user edits reach the index; the field's text is brought back from the index by syncText
    // during refresh.
    connect(m_field, &SearchTextField::edited, this, [this](const QString& text) { m_index.setQuery(text); });
}

QHBoxLayout* SearchView::makeStatusRow(QWidget* header)
{
    auto* statusRow = new QHBoxLayout;
    statusRow->setContentsMargins(12, 2, 12, 8);
    statusRow->setSpacing(6);
    m_spinner = new QProgressBar(header);
    // A range of 0 to 0 makes QProgressBar show a busy indicator instead of a fraction.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(16, 8);
    statusRow->addWidget(m_spinner);
    // Shown in place of the days button and file count while the index loads, as
    // refreshSearchHeader switches them.
    m_scanningLabel = styledLabel(QStringLiteral("Scanning all files\u2026"), caption2(font()), kSecondary, header);
    statusRow->addWidget(m_scanningLabel);
    m_daysButton = new QPushButton(header);
    m_daysButton->setFlat(true);
    m_daysButton->setFocusPolicy(Qt::TabFocus);
    m_daysButton->setFont(caption2(font()));
    // Toggles the same flag as the deep-search button beside the field.
    connect(m_daysButton, &QPushButton::clicked, this, [this] { m_index.setDeepSearch(!m_index.isDeepSearch()); });
    statusRow->addWidget(m_daysButton);
    m_fileCountLabel = styledLabel(QString(), caption2(font()), kTertiary, header);
    statusRow->addWidget(m_fileCountLabel);
    statusRow->addStretch(1);
    m_resultsLabel = styledLabel(QString(), caption2(font()), kTertiary, header);
    statusRow->addWidget(m_resultsLabel);
    return statusRow;
}

QHBoxLayout* SearchView::makeScopeRow()
{
    auto* scopeRow = new QHBoxLayout;
    scopeRow->setContentsMargins(12, 3, 12, 0);
    scopeRow->setSpacing(6);
    // Chips are appended in allScopes() order, and refreshSearchHeader relies on that to pair each
    // chip with its scope by position.
    for (const SearchIndex::Scope scope : SearchIndex::allScopes()) {
        QPushButton* chip = makeChip(SearchIndex::toRawValue(scope));
        connect(chip, &QPushButton::toggled, this, [this, scope] {
            m_index.setScope(scope);
            refreshSearchHeader();  // a click on the scope already chosen would leave its chip off
        });
        m_scopeChips.append(chip);
        scopeRow->addWidget(chip);
    }
    scopeRow->addStretch(1);
    return scopeRow;
}

QHBoxLayout* SearchView::makeFilterRow(QWidget* header)
{
    auto* filterRow = new QHBoxLayout;
    filterRow->setContentsMargins(12, 3, 12, 3);
    filterRow->setSpacing(6);
    for (const SearchIndex::FilterGroup& group : SearchIndex::filterGroups()) {
        QPushButton* chip = makeChip(group.label);
        // m_filterChips keeps filterGroups() order, which refreshSearchHeader uses to find each
        // chip's extensions by position.
        const QStringList extensions = group.extensions;
        connect(chip, &QPushButton::toggled, this, [this, extensions] {
            toggleFilterGroup(extensions);
            refreshSearchHeader();
        });
        m_filterChips.append(chip);
        filterRow->addWidget(chip);
    }
    filterRow->addStretch(1);
    m_clearButton = new QPushButton(QStringLiteral("Clear"), header);
    m_clearButton->setFlat(true);
    m_clearButton->setFocusPolicy(Qt::TabFocus);
    m_clearButton->setFont(caption2(font()));
    // Empties every extension filter at once; the chips are restyled on the next refresh.
    connect(m_clearButton, &QPushButton::clicked, this, [this] { m_index.setActiveExtFilters({}); });
    filterRow->addWidget(m_clearButton);
    return filterRow;
}

QWidget* SearchView::makeFolderHeader()
{
    auto* header = new QWidget(this);
    auto* rows = new QVBoxLayout(header);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);

    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(12, 12, 12, 12);
    titleRow->setSpacing(8);
    QToolButton* back = symbolButton(Symbols::Kind::ChevronLeft, header);
    back->setFont(title2(font()));
    back->setToolTip(QStringLiteral("Back to search"));
    // Leaves folder mode; refresh gives the field its focus back when folder mode ends.
    connect(back, &QToolButton::clicked, this, [this] { m_index.exitFolderMode(); });
    titleRow->addWidget(back);
    auto* folderSymbol = new QLabel(header);
    folderSymbol->setPixmap(Symbols::icon(Symbols::Kind::Folder, accent(palette())).pixmap(20, 20));
    titleRow->addWidget(folderSymbol);
    m_folderTitle = new QLabel(header);
    m_folderTitle->setFont(title3(font()));
    // Ignored horizontally so a long path never widens the row; refreshFolderHeader elides it to
    // the label's width instead.
    m_folderTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Where its row starts, whatever the name's script: a right-to-left name would otherwise sit
    // against the sort button.
    m_folderTitle->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter);
    titleRow->addWidget(m_folderTitle, 1);
    m_sortButton = symbolButton(Symbols::Kind::SortByName, header);
    connect(m_sortButton, &QToolButton::clicked, this, [this] { m_index.setFolderSortByName(!m_index.folderSortByName()); });
    titleRow->addWidget(m_sortButton);
    rows->addLayout(titleRow);

    auto* statusRow = new QHBoxLayout;
    statusRow->setContentsMargins(12, 2, 12, 8);
    statusRow->setSpacing(6);
    m_folderCountLabel = styledLabel(QString(), caption2(font()), kSecondary, header);
    statusRow->addWidget(m_folderCountLabel);
    m_folderSortLabel = styledLabel(QString(), caption2(font()), kTertiary, header);
    statusRow->addWidget(m_folderSortLabel);
    statusRow->addStretch(1);
    rows->addLayout(statusRow);
    return header;
}

QWidget* SearchView::makeHintBar()
{
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(8);
    // Always hints never hide. FolderMode hints are collected in m_folderHints, and the single
    // SearchMode hint becomes m_searchHint; refresh() toggles both.
    enum class Shown { Always, FolderMode, SearchMode };
    const struct {
        const char* key;
        const char* label;
        Shown shown;
    } hints[] = {
        {"↵", "Open", Shown::Always},
        {"←", "Back", Shown::FolderMode},
        {"Ctrl+S", "Sort", Shown::FolderMode},
        {"→", "Folder", Shown::SearchMode},
        {"Ctrl+M", "Mail", Shown::Always},
        {"Ctrl+P", "PDF", Shown::Always},
        {"Ctrl+F", "Files", Shown::Always},
        {"Ctrl+D", "Delete", Shown::Always},
        // The buttons and chips wait behind the field: without this nothing says how to reach them.
        {"Tab", "Filters", Shown::Always},
        {"Esc", "Close", Shown::Always},
    };
    const QColor text = palette().color(QPalette::WindowText);
    for (const auto& hint : hints) {
        // Each hint is its own direct child of the bar, which is how hintBarWidth finds and
        // measures it.
        auto* entry = new QWidget(bar);
        auto* pair = new QHBoxLayout(entry);
        pair->setContentsMargins(0, 0, 0, 0);
        pair->setSpacing(3);
        auto* key = new QLabel(QString::fromUtf8(hint.key), entry);
        QFont keyFont = caption2(font());
        keyFont.setWeight(QFont::Medium);
        key->setFont(keyFont);
        // The key cap's background is the text colour at 15% alpha, so it is taken from the
        // palette like the text.
        key->setStyleSheet(
            QStringLiteral("QLabel { padding: 1px 4px; border-radius: 3px; background: %1; }").arg(rgba(text, 0.15)));
        pair->addWidget(key);
        // In the text's own colour: at this size no quieter tone reads at 4.5 : 1 once smoothed.
        pair->addWidget(styledLabel(QString::fromUtf8(hint.label), caption2(font()), 1.0, entry));
        row->addWidget(entry);
        if (hint.shown == Shown::FolderMode)
            m_folderHints.append(entry);
        else if (hint.shown == Shown::SearchMode)
            m_searchHint = entry;
    }
    row->addStretch(1);
    return bar;
}

int SearchView::hintBarWidth(QWidget* bar, bool folderMode) const
{
    // Sums the shown entries' size hints, the margins, and one spacing between each pair: with
    // 12-pixel margins, entries 40, 50 and 60 wide and spacing 8, that is 24 + 150 + 16 = 190.
    const QMargins margins = bar->layout()->contentsMargins();
    int width = margins.left() + margins.right();
    int shown = 0;
    // Direct children only, so the labels inside each entry are not counted twice; the trailing
    // stretch adds nothing.
    for (QWidget* entry : bar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if ((m_folderHints.contains(entry) && !folderMode) || (entry == m_searchHint && folderMode))
            continue;
        width += entry->sizeHint().width();
        ++shown;
    }
    // The max keeps a bar with no shown entry from subtracting a spacing.
    return width + std::max(0, shown - 1) * bar->layout()->spacing();
}

QPushButton* SearchView::makeChip(const QString& title)
{
    auto* chip = new QPushButton(title, this);
    chip->setFlat(true);
    // On or off as the search is, which is how a screen reader tells which one is on. It acts when
    // it turns, whoever turns it: a click, a key, or a screen reader's "Toggle", which flips it
    // without a click; only the search itself sets it silently (styleChip).
    chip->setCheckable(true);
    chip->setFocusPolicy(Qt::TabFocus);
    chip->setCursor(Qt::PointingHandCursor);
    return chip;
}

// Sets the checked state with the chip's signals blocked, so restyling from the index never calls
// setScope or toggleFilterGroup back. A chip that is on is bold on a tinted highlight; one that is
// off is normal weight on a faint text-coloured fill.
void SearchView::styleChip(QPushButton* chip, bool on) const
{
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor secondary = palette().color(QPalette::WindowText);
    {
        const QSignalBlocker silent(chip);
        chip->setChecked(on);
    }
    chip->setFont(caption2(font(), on));
    chip->setStyleSheet(QStringLiteral("QPushButton { padding: 3px 8px; border: none; border-radius: 4px; background: %1; }")
                            .arg(on ? rgba(accent, 0.20) : rgba(secondary, 0.10)));
}

// The stored search days when set; otherwise the recent days, raised to at least 30: recentDays 14
// gives 30, 45 gives 45.
int SearchView::lookBackDays(const Settings& settings)
{
    const AppSettings values = settings.settings();
    return values.searchDays.value_or(std::max(values.recentDays, 30));
}

// isVisibleTo(this) tests the notice against this view only, so it reports the text even while the
// panel itself is hidden.
QString SearchView::noticeText() const { return m_noticeLabel->isVisibleTo(this) ? m_noticeLabel->text() : QString(); }

QString SearchView::emptyText() const { return m_body->currentWidget() == m_emptyLabel ? m_emptyLabel->text() : QString(); }

void SearchView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each showing asks the index to rebuild.
    m_index.rebuildIndex();
}

void SearchView::keyPressEvent(QKeyEvent* event)
{
    // What a control reached with Tab leaves: Return presses it, Escape goes back to the field,
    // where a second Escape does what it always does.
    auto* button = qobject_cast<QAbstractButton*>(focusWidget());
    if (button && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        button->click();
        return;
    }
    // In folder mode the field's header page is hidden, so Escape passes on to the base class
    // instead of moving focus.
    if (event->key() == Qt::Key_Escape && m_field->isVisible()) {
        m_field->setFocus(Qt::OtherFocusReason);
        return;
    }
    QWidget::keyPressEvent(event);
}

void SearchView::arrowLeft()
{
    // Left at the field's start acts only in folder mode; in search mode it does nothing.
    if (m_index.folderPath())
        m_index.exitFolderMode();
}

void SearchView::openSelectedAndDismiss()
{
    // The panel goes once an application has the file; a refusal stays in its notice line.
    if (const auto selected = m_index.selectedFile())
        m_actions.openFile(*selected, dismissal());
    else
        emit dismissRequested();
}

std::function<void()> SearchView::dismissal()
{
    // The callback may run after the panel is gone; the QPointer makes it do nothing once this
    // view is destroyed.
    return [view = QPointer<SearchView>(this)] {
        if (view)
            emit view->dismissRequested();
    };
}

void SearchView::escape()
{
    // Each Escape undoes one layer: in a folder with query "abc", the first leaves the folder, the
    // second clears the query, and only a third asks to dismiss.
    if (m_index.folderPath())
        m_index.exitFolderMode();
    else if (!m_index.query().isEmpty())
        m_index.setQuery(QString());
    else
        emit dismissRequested();
}

void SearchView::toggleFilterGroup(const QStringList& extensions)
{
    // A group counts as on when any one of its extensions is active, so a partly active group is
    // switched wholly off.
    const QSet<QString>& active = m_index.activeExtFilters();
    const bool on = std::any_of(
        extensions.cbegin(), extensions.cend(), [&](const QString& extension) { return active.contains(extension); });
    // The set is reread and stored once per extension, each step building on the one before.
    // Example: group {jpg, png} with only png active removes jpg, which changes nothing, then png.
    for (const QString& extension : extensions) {
        QSet<QString> changed = m_index.activeExtFilters();
        if (on)
            changed.remove(extension);
        else
            changed.insert(extension);
        m_index.setActiveExtFilters(changed);
    }
}

void SearchView::refresh()
{
    const bool folderMode = m_index.folderPath().has_value();
    m_header->setCurrentIndex(folderMode ? 1 : 0);
    // The stack takes the height of the header shown, not of the taller one hidden behind it.
    for (int page = 0; page < m_header->count(); ++page)
        m_header->widget(page)->setSizePolicy(
            QSizePolicy::Preferred, page == m_header->currentIndex() ? QSizePolicy::Maximum : QSizePolicy::Ignored);
    m_header->updateGeometry();
    // Hints of the other mode are hidden; Always hints are never touched here.
    for (QWidget* hint : std::as_const(m_folderHints))
        hint->setVisible(folderMode);
    m_searchHint->setVisible(!folderMode);

    if (folderMode)
        refreshFolderHeader();
    else
        refreshSearchHeader();
    // The notice line shows only while the index has a notice, and is emptied when it has none.
    m_noticeLabel->setText(m_index.notice().value_or(QString()));
    m_noticeLabel->setVisible(m_index.notice().has_value());
    // Focus goes back to the field only on the step out of folder mode, not on every refresh, so a
    // control reached with Tab keeps its focus while the search changes.
    if (m_wasFolderMode && !folderMode)
        m_field->setFocus();
    m_wasFolderMode = folderMode;
    refreshList();
}

void SearchView::refreshFolderHeader()
{
    const bool byName = m_index.folderSortByName();
    const QFontMetrics metrics(m_folderTitle->font());
    // ElideLeft keeps the end of the path, the folder's own name. At least 80 pixels are used, so
    // a label not yet laid out still shows part of it. Called only in folder mode, where
    // folderPath has a value.
    m_folderTitle->setText(metrics.elidedText(*m_index.folderPath(), Qt::ElideLeft, std::max(80, m_folderTitle->width())));
    m_folderTitle->setToolTip(*m_index.folderPath());
    setSymbol(m_sortButton, byName ? Symbols::Kind::SortByName : Symbols::Kind::SortByDate);
    m_sortButton->setToolTip(
        byName ? QStringLiteral("Sorted by name — click for date") : QStringLiteral("Sorted by date — click for name"));
    m_folderCountLabel->setText(counted(m_index.folderFiles().size(), QStringLiteral("file"), QStringLiteral("files")));
    m_folderSortLabel->setText(byName ? QStringLiteral("sorted by name") : QStringLiteral("sorted by date"));
}

void SearchView::refreshSearchHeader()
{
    const bool hidden = m_index.hideSystemFiles();
    // The eye is lit when system files are shown, that is, when they are not hidden.
    setSymbol(m_systemFilesButton, Symbols::Kind::Eye, !hidden);
    m_systemFilesButton->setToolTip(hidden ? QStringLiteral("System files hidden — click to show")
                                           : QStringLiteral("Showing all files — click to hide system files"));
    m_systemFilesButton->setAccessibleName(hidden ? QStringLiteral("Show system files") : QStringLiteral("Hide system files"));
    const bool deep = m_index.isDeepSearch();
    setSymbol(m_deepButton, Symbols::Kind::DeepSearch, deep);
    m_deepButton->setToolTip(deep ? QStringLiteral("All files") : QStringLiteral("Search all files"));
    m_deepButton->setAccessibleName(deep ? QStringLiteral("Search recent files") : QStringLiteral("Search all files"));

    const bool loading = m_index.isLoadingFull();
    m_spinner->setVisible(loading);
    m_scanningLabel->setVisible(loading);
    m_daysButton->setVisible(!loading);
    m_fileCountLabel->setVisible(!loading);
    m_daysButton->setText(deep ? QStringLiteral("All files")
                               : QStringLiteral("Last %1 -- click to search all")
                                     .arg(counted(lookBackDays(m_settings), QStringLiteral("day"), QStringLiteral("days"))));
    // In deep search the days button takes the accent colour; otherwise the style sheet is cleared
    // to the default.
    m_daysButton->setStyleSheet(deep ? QStringLiteral("color: %1;").arg(accent(palette()).name()) : QString());
    m_fileCountLabel->setText(
        QLatin1Char('(') + counted(m_index.indexFileCount(), QStringLiteral("file"), QStringLiteral("files")) + QLatin1Char(')'));
    m_resultsLabel->setText(counted(m_index.results().size(), QStringLiteral("result"), QStringLiteral("results")));

    const QList<SearchIndex::Scope> scopes = SearchIndex::allScopes();
    // Pairs chips and scopes by position, so m_scopeChips must stay in allScopes() order.
    for (qsizetype i = 0; i < m_scopeChips.size(); ++i)
        styleChip(m_scopeChips[i], scopes[i] == m_index.scope());
    const QSet<QString>& active = m_index.activeExtFilters();
    for (qsizetype i = 0; i < m_filterChips.size(); ++i) {
        const QStringList& extensions = SearchIndex::filterGroups()[i].extensions;
        // Same rule as toggleFilterGroup: a chip is on when any of its extensions is active.
        styleChip(m_filterChips[i], std::any_of(extensions.cbegin(), extensions.cend(),
                                        [&](const QString& extension) { return active.contains(extension); }));
    }
    m_clearButton->setVisible(!active.isEmpty());
    // The field only follows the index's query; an unchanged text keeps the caret where it is.
    m_field->syncText(m_index.query());
}

void SearchView::refreshList()
{
    const QList<FileEntry>& shown = m_index.shownList();
    if (shown.isEmpty()) {
        // Chosen in order: folder mode first, then a non-empty query, else the empty recent list.
        m_emptyLabel->setText(m_index.folderPath()         ? QStringLiteral("Empty folder")
                              : !m_index.query().isEmpty() ? QStringLiteral("No matches")
                                                           : QStringLiteral("No recent files"));
        m_body->setCurrentWidget(m_emptyLabel);
    } else {
        m_body->setCurrentWidget(m_list);
    }
    // The rows are rebuilt only when the shown files differ from the stored copy, so a change of
    // selection alone does not clear the list.
    if (shown != m_shown) {
        m_shown = shown;
        // Reset so the new rows' selection is scrolled to even when its index equals the old one.
        m_shownSelection = -1;
        m_list->clear();
        const auto basis = m_settings.settings().timeBasis;
        for (const FileEntry& file : shown)
            m_list->addItem(SearchResultRow::makeItem(file, basis));
    }
    const int selected = m_index.selectedIndex();
    // An index of -1, or one beyond the last row, clears the selection instead.
    if (selected >= 0 && selected < m_list->count()) {
        m_list->setCurrentRow(selected);
        // Scrolls only when the selected row changed, so a redraw for another reason leaves the
        // scroll position alone.
        if (selected != m_shownSelection)
            m_list->scrollToItem(m_list->item(selected), QAbstractItemView::PositionAtCenter);
    } else {
        m_list->clearSelection();
    }
    m_shownSelection = selected;
}

}  // namespace harkwell
