/*
 * Builds the Paths tab from two FormSections stacked above a stretch. One edits the extra scan
 * folders and the remotes root; the other edits the menu-grouping thresholds and the day limit in
 * a shared grid. Each edit writes straight into the SettingsEditingCopy passed in, and each change
 * to a folder field is rechecked by a FolderListCheck. The folder buttons act on the saved
 * settings instead, opening a folder under the vault path already stored.
 */
#include "settings/PathsTab.h"

#include "foundation/Opening.h"
#include "foundation/Settings.h"
#include "platform/paths/Paths.h"
#include "settings/FolderListCheck.h"
#include "settings/FormSection.h"
#include "settings/NumberField.h"
#include "settings/SettingsEditingCopy.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace harkwell {

namespace {

// A label in the secondary tone, for the words standing around a field.
QLabel* secondary(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    FormSection::setTone(label, FormSection::Tone::Secondary);
    return label;
}

// One line of the menu sections' grid: "<label> <before> [field] <after> [button]".
struct MenuRow {
    // label is the left column; before and after are the words on each side of the field; field is
    // the int in the editing copy that edits write to; name is the field's object name; button and
    // folder are the button text and the vault subfolder it opens, both null for a row with no
    // button.
    const char* label;
    const char* before;
    int* field;
    const char* name;
    const char* after;
    const char* button;
    const char* folder;
};

FormSection* makePathsSection(SettingsEditingCopy& copy, FileSystem& files, QWidget* tab)
{
    auto* paths = new FormSection(QStringLiteral("Paths"), tab);
    auto* editor = new QPlainTextEdit(copy.additionalPaths, paths);
    editor->setObjectName(QStringLiteral("additionalPaths"));
    editor->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    editor->setMinimumHeight(80);
    editor->setMaximumHeight(120);
    QLabel* editorReason = FormSection::reason(paths);
    editorReason->setObjectName(QStringLiteral("additionalPathsReason"));
    auto* editorCheck = new FolderListCheck(editor, editorReason, files, tab);
    // QPlainTextEdit has no textEdited signal, so textChanged is used; each change stores the
    // whole text and rechecks it.
    QObject::connect(editor, &QPlainTextEdit::textChanged, tab, [&copy, editor, editorCheck] {
        copy.additionalPaths = editor->toPlainText();
        editorCheck->check(copy.additionalPaths);
    });
    // Label, editor and reason line are stacked in one widget, so the label sits above the editor
    // and the reason sits below it.
    auto* stack = new QWidget(paths);
    auto* stackLayout = new QVBoxLayout(stack);
    stackLayout->setContentsMargins(0, 0, 0, 0);
    stackLayout->setSpacing(4);
    auto* editorLabel = new QLabel(QStringLiteral("Additional paths:"), stack);
    editorLabel->setBuddy(editor);
    FormSection::nameAfter(editor, editorLabel->text());
    stackLayout->addWidget(editorLabel);
    stackLayout->addWidget(editor);
    stackLayout->addWidget(editorReason);
    paths->addRow(stack);
    auto* remotes = new QLineEdit(copy.remotesPath, paths);
    remotes->setObjectName(QStringLiteral("remotesPath"));
    QLabel* remotesReason = FormSection::reason(paths);
    remotesReason->setObjectName(QStringLiteral("remotesPathReason"));
    auto* remotesCheck = new FolderListCheck(remotes, remotesReason, files, tab);
    // Only the user's edits are stored and checked; the text given to the constructor emits
    // nothing.
    QObject::connect(remotes, &QLineEdit::textEdited, tab, [&copy, remotesCheck](const QString& text) {
        copy.remotesPath = text;
        remotesCheck->check(text);
    });
    paths->addRow(QStringLiteral("Remotes path:"), remotes);
    paths->addRow(remotesReason);
    paths->setFooter(
        QStringLiteral("Additional paths: one per line. Remotes: SSHFS mount root (scans src/*/ inside each mount)."));
    return paths;
}

void addMenuRow(QGridLayout* columns, int line, const MenuRow& row, Settings& settings, const Opening& opening, QWidget* tab)
{
    QWidget* grid = columns->parentWidget();
    auto* field = new NumberField(NumberField::Kind::Integer, 50, grid);
    field->setObjectName(QString::fromLatin1(row.name));
    // setValue comes before setRange, so the copied value is shown as it is, without being tested
    // against the minimum.
    field->setValue(*row.field);
    // Fewer than one file or day would group or list nothing; it used to be raised to one unsaid.
    field->setRange(1);
    int* target = row.field;
    // valueEdited only carries whole numbers of at least one that fit in an int, so the cast loses
    // nothing.
    QObject::connect(field, &NumberField::valueEdited, tab, [target](double value) { *target = static_cast<int>(value); });
    QPushButton* button = nullptr;
    if (row.button) {
        button = new QPushButton(QString::fromLatin1(row.button), grid);
        // The lambda holds its own copy of the folder rather than the row, which is a local of
        // makeMenuSection.
        const QString folder = QString::fromLatin1(row.folder);
        QObject::connect(button, &QPushButton::clicked, tab,
            [&settings, &opening, folder] { opening.openWithoutWaiting(PathsTab::vaultFolderUrl(settings, folder)); });
    }
    auto* label = new QLabel(QString::fromLatin1(row.label), grid);
    label->setBuddy(field);
    // Each row has a line under it for the reason its number is refused, empty and hidden as a rule.
    const int at = 2 * line;
    columns->addWidget(label, at, 0, Qt::AlignRight | Qt::AlignVCenter);
    columns->addWidget(secondary(QString::fromLatin1(row.before), grid), at, 1);
    columns->addWidget(field, at, 2);
    // A row without a button lets its text run on where the button would stand.
    columns->addWidget(secondary(QString::fromLatin1(row.after), grid), at, 3, 1, button ? 1 : 3);
    if (button)
        columns->addWidget(button, at, 5);
    columns->addWidget(field->reasonLine(), at + 1, 1, 1, 5);
}

FormSection* makeMenuSection(SettingsEditingCopy& copy, Settings& settings, const Opening& opening, QWidget* tab)
{
    auto* menu = new FormSection(QStringLiteral("Menu sections"), tab);
    const MenuRow rows[] = {
        {"Inbox:", "group by date above", &copy.inboxGroupThreshold, "inboxGroupThreshold", "files", "Open _inbox folder",
            "_inbox"},
        {"Outbox:", "group by folder above", &copy.outboxGroupThreshold, "outboxGroupThreshold", "files", "Open _outbox folder",
            "_outbox"},
        {"Handoff:", "group by date above", &copy.handoffGroupThreshold, "handoffGroupThreshold", "files", "Open .handoff folder",
            ".handoff"},
        {"Today:", "group by folder above", &copy.todayGroupThreshold, "todayGroupThreshold", "files", nullptr, nullptr},
        {"Days listed:", "show the latest", &copy.menuDayLimit, "menuDayLimit", "days; older under \"Older\"", nullptr, nullptr},
    };
    // One grid for the five rows, so their labels, texts, fields and buttons stand in columns.
    auto* grid = new QWidget(menu);
    auto* columns = new QGridLayout(grid);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setHorizontalSpacing(8);
    // Column 4 takes the spare width, pushing each button to the right edge while the texts keep
    // their own width.
    columns->setColumnStretch(4, 1);
    int line = 0;
    // line counts from 0 to 4, so the five rows fill grid rows 0 to 9.
    for (const MenuRow& row : rows)
        addMenuRow(columns, line++, row, settings, opening, tab);
    menu->addRow(grid);
    menu->setFooter(QStringLiteral(
        "_inbox/, _outbox/ and .handoff/ appear as their own menu sections rather than inside Recent. At or below the "
        "threshold the files are listed flat; above it Inbox, Handoff and Outbox group into per-date submenus (the "
        "Outbox by the delivery folder's date, each day holding its delivery folders; loose files on top) and only "
        "the latest days are listed, the rest under Older by month, and Today groups by top-level vault folder "
        "(every file in Today shares the same date, so folder is the useful axis). Inbox entries are dated by the "
        "timestamp in their filename, not the file's modification time, so a status update does not refile an old "
        "capture under today."));
    return menu;
}

}  // namespace

// For example, a saved vault path "~/notes" and the folder "_inbox" give a file URL for the
// expanded path with "/_inbox" appended.
QUrl PathsTab::vaultFolderUrl(const Settings& settings, const QString& folder)
{
    return QUrl::fromLocalFile(Paths::expandTilde(settings.settings().vaultPath) + u'/' + folder);
}

PathsTab::PathsTab(SettingsEditingCopy& copy, Settings& settings, const Opening& opening, FileSystem& files, QWidget* parent)
    : QWidget(parent)
{
    // The Paths section sits above the menu section; the closing stretch keeps both at the top
    // when the tab is taller than they are.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(makePathsSection(copy, files, this));
    layout->addWidget(makeMenuSection(copy, settings, opening, this));
    layout->addStretch(1);
}

}  // namespace harkwell
