// The search panel driven by keys, offscreen: typing filters, the arrows move the selection,
// Return opens and hides, Escape clears or hides, the Ctrl commands reach the panel from any
// window, folder mode, and what the view shows for an empty list and in its status line.

#include "SearchFixture.h"
#include "VaultFixture.h"

#include "foundation/Contrast.h"
#include "foundation/Opening.h"
#include "platform/childprocess/SpawnProcessRunner.h"
#include "platform/filemanager/FakeFileManager.h"
#include "platform/mail/FakeMailComposer.h"
#include "platform/notifications/FakeNotifications.h"
#include "platform/workspace/FakeWorkspace.h"
#include "support/AccessibleNames.h"
#include "support/LogFile.h"
#include "support/ShownTexts.h"
#include "support/TestOpening.h"
#include "support/TextChecks.h"
#include "support/WidgetShot.h"
#include "vault/SearchResultRow.h"
#include "vault/SearchTextField.h"
#include "vault/SearchView.h"
#include "vault/SearchWindowController.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

using namespace harkwell;
using namespace harkwell::test;

namespace {

// The machine's own, where a test works with real files, processes or time.
SpawnProcessRunner childProcesses;

// A panel over three vault files that exist on disk, newest first: c.md, b.md, a.md.
struct Panel {
    // Gives the vault folder, the settings, the listers the scanner reads and the scanner itself.
    // As the first member it is destroyed last, after every member that uses it.
    SearchHome home;
    FakeWorkspace workspace;
    TestOpening opening{workspace};
    FakeFileManager fileManager;
    FakeMailComposer mail;
    FakeNotifications notifications;
    // The controller is declared after the scanner and the fakes it refers to, so it is destroyed
    // before them and never holds a pointer to a destroyed member.
    std::unique_ptr<FileScanner> scanner;
    std::unique_ptr<SearchWindowController> controller;

    // withFiles false leaves the listers empty, which gives the panel with no recent files used in
    // emptyListTexts. folder names the folder the three files are written to, such as a
    // right-to-left name.
    explicit Panel(bool withFiles = true, const QString& folder = QStringLiteral("Notes"))
    {
        const QString v = home.vault();
        if (withFiles) {
            QList<FileEntry> entries;
            // Each file is written to disk with its day's time and also given to the listers, so
            // the scanner lists it. Day 3 is the newest, so the results read c.md, b.md, a.md.
            for (const auto& [name, day] : {std::pair{"a.md", 1}, {"b.md", 2}, {"c.md", 3}}) {
                VaultTree::file(v, folder + "/" + name, at(day));
                entries.append(entry(v, folder + "/" + name, at(day)));
            }
            home.listers->set(entries);
        }
        scanner = home.scanner();
        // The fourth service is a callback that always answers with no value. The notifications
        // and program copies are passed by pointer, unlike the first three services.
        SearchFileActions::Services services{
            fileManager, mail, childProcesses, [] { return std::optional<QString>(); }, &notifications, &programCopies()};
        services.opening = &opening.opening;
        // The list callback given here returns no entries. The rows checked below are the ones the
        // listers were given.
        controller = std::make_unique<SearchWindowController>(
            home.settings, [] { return QList<FileEntry>{}; }, services);
        // The scanner is set before show. Without a scanner, searchIndex() stays null, as
        // withoutScannerThePanelIsEmpty checks, and index() below would dereference null.
        controller->setScanner(scanner.get());
        controller->show();
    }

    // Dereferences without a check, so it is valid only while the constructor's scanner is set.
    SearchIndex& index() const { return *controller->searchIndex(); }
    SearchView& view() const { return *controller->view(); }
    SearchTextField* field() const { return view().searchField(); }
    // Tracks the panel window itself, so orderOut and a Return that opens a file both make it
    // false.
    bool visible() const { return controller->panel()->isVisible(); }
    // Builds the absolute path the fakes record, for comparing with QUrl::fromLocalFile.
    QString path(const QString& relative) const { return home.vault() + "/" + relative; }
};

// Returns the item texts top to bottom, so a comparison checks the order as well as the names.
QStringList shownRows(const QListWidget* list)
{
    QStringList rows;
    for (int i = 0; i < list->count(); ++i)
        rows.append(list->item(i)->text());
    return rows;
}

}  // namespace

// Lets Shade travel through QTest::addColumn and QFETCH in quietTextsStayReadable.
Q_DECLARE_METATYPE(harkwell::test::Shade)

class SearchPanelTest : public QObject {
    Q_OBJECT

private slots:
    void showPutsTheCaretInAnEmptySearch();
    void typingFilters();
    void arrowsMoveAndReturnOpens();
    void returnWithNothingSelectedOnlyHides();
    void escapeClearsThenHides();
    void everyControlIsReachedWithTabAndNamed();
    void aRightToLeftFolderNameStartsWhereItsRowStarts();
    void clickOnARowOpensIt();
    void commandKeys_data();
    void commandKeys();
    void keysOfAnotherWindowStayWithIt();
    void folderModeKeys();
    void destructiveKeysActOnTheFileShown_data();
    void destructiveKeysActOnTheFileShown();
    void aFolderLongerThanThePanelFitsItsWidth();
    void emptyListTexts();
    void statusLineDays_data();
    void statusLineDays();
    void clearShowsOnlyWithFilters();
    void theFilterButtonsSayWhichIsOn();
    void aScreenReadersToggleDoesWhatAClickDoes();
    void rowDateFollowsTimeBasis();
    void textFieldKeys_data();
    void textFieldKeys();
    void textFieldSyncKeepsTheCaret();
    void withoutScannerThePanelIsEmpty();
    void rowsAreAsHighAsTheirText_data();
    void rowsAreAsHighAsTheirText();
    void keyHintsFitAtTheUsersFontSize_data();
    void keyHintsFitAtTheUsersFontSize();
    void quietTextsStayReadable_data();
    void quietTextsStayReadable();
    void nothingSpeaksOfAMac();
};

// Showing the panel focuses an empty field over every recent file, and hiding then showing it
// again drops the query typed before.
void SearchPanelTest::showPutsTheCaretInAnEmptySearch()
{
    Panel panel;
    QVERIFY(panel.visible());
    QCOMPARE(panel.controller->panel()->windowTitle(), QStringLiteral("Search Vault"));
    // QTRY is needed because focus reaches the field only after the event loop handles the
    // window's activation.
    QTRY_VERIFY(panel.field()->hasFocus());
    QCOMPARE(shownRows(panel.view().fileList()), (QStringList{"c.md", "b.md", "a.md"}));

    // Reopening resets the search.
    QTest::keyClicks(panel.field(), "b");
    // orderOut hides without destroying, so the second show must reset the "b" query itself. The
    // three counts below prove it did.
    panel.controller->orderOut();
    panel.controller->show();
    QCOMPARE(panel.index().query(), QString());
    QCOMPARE(panel.field()->text(), QString());
    QCOMPARE(panel.view().fileList()->count(), 3);
}

// "b.m" matches only b.md. Three backspaces remove all three characters, and the empty query lists
// every file again.
void SearchPanelTest::typingFilters()
{
    Panel panel;
    QTest::keyClicks(panel.field(), "b.m");
    QCOMPARE(panel.index().query(), QStringLiteral("b.m"));
    QCOMPARE(shownRows(panel.view().fileList()), QStringList{"b.md"});
    QTest::keyClick(panel.field(), Qt::Key_Backspace);
    QTest::keyClick(panel.field(), Qt::Key_Backspace);
    QTest::keyClick(panel.field(), Qt::Key_Backspace);
    QCOMPARE(panel.view().fileList()->count(), 3);
}

// The selection starts on row 0, c.md. Down, Down and Down go 0→1→2→2, since the last row is the
// end, and Up goes back to 1, which is b.md. The index and the list widget must agree on that row.
void SearchPanelTest::arrowsMoveAndReturnOpens()
{
    Panel panel;
    QTest::keyClick(panel.field(), Qt::Key_Down);
    QTest::keyClick(panel.field(), Qt::Key_Down);
    QTest::keyClick(panel.field(), Qt::Key_Down);  // stops at the last row
    QTest::keyClick(panel.field(), Qt::Key_Up);
    QCOMPARE(panel.index().selectedIndex(), 1);
    QCOMPARE(panel.view().fileList()->currentRow(), 1);

    // Return opens b.md and hides. QTRY is used because the hiding may come after the open
    // completes, not within the key press.
    QTest::keyClick(panel.field(), Qt::Key_Return);
    QTRY_VERIFY(!panel.visible());
    QCOMPARE(panel.workspace.opened(), QList<QUrl>{QUrl::fromLocalFile(panel.path("Notes/b.md"))});
}

// A query that matches nothing leaves no selection, so Return only hides the panel.
void SearchPanelTest::returnWithNothingSelectedOnlyHides()
{
    Panel panel;
    QTest::keyClicks(panel.field(), "nothing like it");
    QTest::keyClick(panel.field(), Qt::Key_Return);
    // The hiding is checked at once. processEvents then lets any queued open run, so the empty
    // list below really shows that nothing was opened.
    QVERIFY(!panel.visible());
    QCoreApplication::processEvents();
    QVERIFY(panel.workspace.opened().isEmpty());
}

// Escape works in two steps: with a query it clears the query and keeps the panel; with an empty
// query it hides.
void SearchPanelTest::escapeClearsThenHides()
{
    Panel panel;
    QTest::keyClicks(panel.field(), "zzz");
    // "zzz" matches nothing. The empty text says "No matches" rather than "No recent files",
    // because a query is set.
    QCOMPARE(panel.view().emptyText(), QStringLiteral("No matches"));
    QTest::keyClick(panel.field(), Qt::Key_Escape);
    QVERIFY(panel.visible());
    QCOMPARE(panel.field()->text(), QString());
    QCOMPARE(panel.view().fileList()->count(), 3);
    QTest::keyClick(panel.field(), Qt::Key_Escape);
    QVERIFY(!panel.visible());
}

// Walks the Tab order from the field until focus comes back to a widget already seen, or no widget
// has focus. It then checks that every usable button was reached and that every stop can be named.
void SearchPanelTest::everyControlIsReachedWithTabAndNamed()
{
    Panel panel;
    QTRY_VERIFY(panel.field()->hasFocus());
    QWidget* window = panel.controller->panel();
    QList<QWidget*> stops;
    // The loop ends on a repeat, so a Tab cycle of any length ends, and a stop that loses focus to
    // null ends it too.
    for (QWidget* now = panel.field(); now && !stops.contains(now); now = QApplication::focusWidget()) {
        stops << now;
        QTest::keyClick(now, Qt::Key_Tab);
    }
    // The days' button, the hidden-files and search-all buttons, every chip.
    const QList<QAbstractButton*> controls = window->findChildren<QAbstractButton*>();
    // The lower bound keeps the check meaningful: if the buttons were never found, the loop below
    // would pass with nothing to check.
    QVERIFY(controls.size() >= 14);
    for (QAbstractButton* control : controls)
        if (control->isVisibleTo(window) && control->isEnabled())
            QVERIFY2(stops.contains(control), qPrintable(control->text() + control->toolTip()));
    // A stop counts as named when it has an accessible name or is a button with visible text.
    for (QWidget* stop : std::as_const(stops)) {
        const auto* button = qobject_cast<QAbstractButton*>(stop);
        QVERIFY2(!stop->accessibleName().isEmpty() || (button && !button->text().isEmpty()), stop->metaObject()->className());
    }

    // A chip reached with Tab: Return presses it, Escape goes back to the field.
    QAbstractButton* md = nullptr;
    for (QAbstractButton* control : controls)
        if (control->text() == QStringLiteral("md"))
            md = control;
    QVERIFY(md);
    // Gives the chip focus as Tab would, so Return reaches the chip rather than the field's own
    // Return handling.
    md->setFocus(Qt::TabFocusReason);
    QTest::keyClick(md, Qt::Key_Return);
    // Turning md on must give exactly {md}, not a group as "doc" gives in
    // clearShowsOnlyWithFilters.
    QCOMPARE(panel.index().activeExtFilters(), QSet<QString>{QStringLiteral("md")});
    // The key goes to whatever widget now has focus, which is the chip. Escape there must move
    // focus back to the field.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(panel.field()->hasFocus());
}

void SearchPanelTest::aRightToLeftFolderNameStartsWhereItsRowStarts()
{
    const QString meetings = QStringLiteral("\u05e4\u05d2\u05d9\u05e9\u05d5\u05ea");
    Panel panel(true, meetings);
    QTest::keyClick(panel.field(), Qt::Key_Right);
    QCOMPARE(panel.index().folderPath(), meetings);
    QLabel* title = nullptr;
    // The last visible label whose text is the folder name is taken as the title.
    for (QLabel* label : panel.view().findChildren<QLabel*>())
        if (label->isVisible() && label->text() == meetings)
            title = label;
    QVERIFY(title);
    const QImage shot = title->grab().toImage();
    // Scans columns left to right for the first pixel that differs from the top-left pixel, which
    // is taken as the background. firstInk stays at width if the label holds no ink.
    int firstInk = shot.width();
    for (int x = 0; x < shot.width() && firstInk == shot.width(); ++x)
        for (int y = 0; y < shot.height(); ++y)
            if (shot.pixel(x, y) != shot.pixel(0, 0)) {
                // The break ends only the row loop. The column loop then stops through its own
                // condition, because firstInk is no longer width.
                firstInk = x;
                break;
            }
    // The ink must start within the left quarter. On a 400 px label, ink that starts at 100 or
    // later fails and is reported as "starts at 100 of 400".
    QVERIFY2(firstInk < shot.width() / 4, qPrintable(QString("the name starts at %1 of %2").arg(firstInk).arg(shot.width())));
}

void SearchPanelTest::clickOnARowOpensIt()
{
    Panel panel;
    QListWidget* list = panel.view().fileList();
    QCOMPARE(list->item(2)->text(), QStringLiteral("a.md"));
    // visualItemRect is in viewport coordinates, so the click goes to the viewport at that
    // rectangle's centre, on the third row, a.md.
    const QRect row = list->visualItemRect(list->item(2));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    QTRY_VERIFY(!panel.visible());
    QCOMPARE(panel.workspace.opened(), QList<QUrl>{QUrl::fromLocalFile(panel.path("Notes/a.md"))});
}

// key and modifiers are stored as int. effect selects both the setup and the check; "" means only
// visibility and the empty field are checked.
void SearchPanelTest::commandKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("staysOpen");
    QTest::addColumn<QString>("effect");

    QTest::newRow("Ctrl-D trashes") << int(Qt::Key_D) << int(Qt::ControlModifier) << true << "trashed";
    QTest::newRow("Ctrl-Shift-D trashes too")
        << int(Qt::Key_D) << int(Qt::ControlModifier | Qt::ShiftModifier) << true << "trashed";
    QTest::newRow("Ctrl-F reveals and hides") << int(Qt::Key_F) << int(Qt::ControlModifier) << false << "revealed";
    // The same Ctrl+F with the file manager refusing: the panel stays open and shows the refusal.
    QTest::newRow("Ctrl-F with no file manager stays and says so")
        << int(Qt::Key_F) << int(Qt::ControlModifier) << true << "not revealed";
    QTest::newRow("Return with no application for the file stays and says so")
        << int(Qt::Key_Return) << int(Qt::NoModifier) << true << "not opened";
    QTest::newRow("Ctrl-M mails and hides") << int(Qt::Key_M) << int(Qt::ControlModifier) << false << "mailed";
    QTest::newRow("Ctrl-M with no mail program stays and says so")
        << int(Qt::Key_M) << int(Qt::ControlModifier) << true << "not mailed";
    // Ctrl+P only has to keep the panel open and type nothing.
    QTest::newRow("Ctrl-P stays open") << int(Qt::Key_P) << int(Qt::ControlModifier) << true << "";
    QTest::newRow("Ctrl-S toggles the folder sort") << int(Qt::Key_S) << int(Qt::ControlModifier) << true << "sorted";
}

void SearchPanelTest::commandKeys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, staysOpen);
    QFETCH(QString, effect);

    // Nothing is selected by hand, so each command acts on row 0, c.md, which is the newest.
    Panel panel;
    panel.mail.setAvailable(effect != "not mailed");
    panel.workspace.setSucceeds(effect != "not opened");
    const QString noFileManager = QStringLiteral("No file manager answered, and its folder didn’t open.");
    if (effect == "not revealed")
        panel.fileManager.setRevealRefusal(noFileManager);
    QTest::keyClick(panel.field(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    const QString selected = panel.path("Notes/c.md");
    if (effect == "trashed") {
        // The trashed file leaves the list, so b.md and a.md remain. The fake records exactly one
        // trash attempt, for c.md.
        QTRY_COMPARE(shownRows(panel.view().fileList()), (QStringList{"b.md", "a.md"}));
        QCOMPARE(panel.fileManager.trashAttempts(), QList<QUrl>{QUrl::fromLocalFile(selected)});
    } else if (effect == "revealed") {
        QCOMPARE(panel.fileManager.revealed(), QList<QUrl>{QUrl::fromLocalFile(selected)});
    } else if (effect == "mailed") {
        QTRY_COMPARE(panel.mail.composed(), QList<QStringList>{{selected}});
    } else if (effect == "not mailed") {
        // QTRY is used because the notice may appear after the mail attempt completes.
        QTRY_COMPARE(
            panel.view().noticeText(), QStringLiteral("No message was written: %1.").arg(FakeMailComposer::kNoMailProgram));
    } else if (effect == "not revealed") {
        // The notice is the file's own sentence followed by the file manager's refusal. The log
        // gets the same text after "reveal failed -- ".
        QCOMPARE(panel.view().noticeText(), QStringLiteral("“c.md” couldn’t be shown. ") + noFileManager);
        QVERIFY(logText().contains("reveal failed -- “c.md” couldn’t be shown. " + noFileManager));
    } else if (effect == "not opened") {
        QTRY_COMPARE(
            panel.view().noticeText(), QStringLiteral("“c.md” couldn’t be opened. %1").arg(FakeWorkspace::kNoApplication));
        // The open was still attempted, once, for c.md; only its failure is reported.
        QCOMPARE(panel.workspace.opened(), QList<QUrl>{QUrl::fromLocalFile(selected)});
    } else if (effect == "sorted") {
        QVERIFY(panel.index().folderSortByName());
    }
    // QTRY is used because hiding may follow the command asynchronously.
    QTRY_COMPARE(panel.visible(), staysOpen);
    // An empty field shows the command key was taken and not typed as a letter.
    QCOMPARE(panel.field()->text(), QString());  // no letter reached the field
}

void SearchPanelTest::keysOfAnotherWindowStayWithIt()
{
    // Ctrl+D deletes forward in a text field here; with the panel open it must not trash the
    // selected search result instead.
    Panel panel;
    // A second window with its own line edit and an application-wide Ctrl+S action, to check that
    // the panel's key handling does not take keys meant for another window.
    QWidget other;
    auto* field = new QLineEdit(QStringLiteral("abc"), &other);
    auto* save = new QAction(&other);
    save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    save->setShortcutContext(Qt::ApplicationShortcut);
    other.addAction(save);
    int saves = 0;
    connect(save, &QAction::triggered, &other, [&saves] { ++saves; });
    other.show();
    other.activateWindow();
    // The keys below go to this window only once it is really active.
    QVERIFY(QTest::qWaitForWindowActive(&other));
    field->setFocus();
    // Puts the caret at the start, where Ctrl+D acts on the text after it.
    field->setCursorPosition(0);

    // Neither key may reach the panel: nothing is trashed, the folder sort stays off and the panel
    // stays open.
    QTest::keyClick(field, Qt::Key_D, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_S, Qt::ControlModifier);
    QVERIFY(panel.visible());
    QVERIFY(panel.fileManager.trashAttempts().isEmpty());
    QVERIFY(!panel.index().folderSortByName());
    // The other window's Ctrl+S fired exactly once.
    QCOMPARE(saves, 1);

    // The panel's own keys still act.
    QTest::keyClick(panel.field(), Qt::Key_S, Qt::ControlModifier);
    QVERIFY(panel.index().folderSortByName());
}

// Drills into the selected file's folder, then checks the keys the panel takes there: moving,
// sorting, Escape, Left, Return, and reopening in folder mode.
void SearchPanelTest::folderModeKeys()
{
    Panel panel;
    // old.md is written to disk but not given to the listers. It shows only in the folder, where
    // it comes last as the oldest.
    VaultTree::file(panel.home.vault(), "Notes/old.md", QDateTime(QDate(2025, 1, 1), QTime(9, 0)));
    QTest::keyClick(panel.field(), Qt::Key_Down);  // b.md
    QTest::keyClick(panel.field(), Qt::Key_Right);
    QCOMPARE(panel.index().folderPath(), QStringLiteral("Notes"));
    QTRY_COMPARE(shownRows(panel.view().fileList()), (QStringList{"c.md", "b.md", "a.md", "old.md"}));
    // The selection stays on b.md, now at index 1 of c, b, a, old, and the field is hidden.
    QCOMPARE(panel.index().selectedIndex(), 1);
    QVERIFY(!panel.field()->isVisible());

    // The keys now go to the panel itself, and the monitor takes them.
    QWidget* target = panel.controller->panel();
    // Down three times from index 1 goes 2, 3, 3? No: it goes 2, then 3 (old.md), and the index is
    // checked at 3.
    QTest::keyClick(target, Qt::Key_Down);
    QTest::keyClick(target, Qt::Key_Down);
    QTest::keyClick(target, Qt::Key_Down);
    QCOMPARE(panel.index().selectedIndex(), 3);
    QTest::keyClick(target, Qt::Key_S, Qt::ControlModifier);
    // Ctrl+S switches the folder to name order, which puts old.md after c.md.
    QCOMPARE(shownRows(panel.view().fileList()), (QStringList{"a.md", "b.md", "c.md", "old.md"}));
    // Escape leaves folder mode without hiding, and focus returns to the field, which QTRY waits
    // for.
    QTest::keyClick(target, Qt::Key_Escape);
    QVERIFY(!panel.index().folderPath());
    QVERIFY(panel.visible());
    QTRY_VERIFY(panel.field()->hasFocus());

    // Left in folder mode leaves it too.
    QTest::keyClick(panel.field(), Qt::Key_Right);
    QTest::keyClick(target, Qt::Key_Left);
    QVERIFY(!panel.index().folderPath());

    QTest::keyClick(panel.field(), Qt::Key_Right);
    QTRY_COMPARE(panel.index().folderFiles().size(), 4);
    // The second visit selects the drilled file again, so Return opens b.md rather than old.md,
    // where the first visit ended.
    QTest::keyClick(target, Qt::Key_Return);
    QTRY_VERIFY(!panel.visible());  // once the file is opened
    QCOMPARE(panel.workspace.opened(), QList<QUrl>{QUrl::fromLocalFile(panel.path("Notes/b.md"))});

    // A panel hidden in folder mode comes back in it.
    panel.controller->show();
    QCOMPARE(panel.index().folderPath(), QStringLiteral("Notes"));
}

// Keys by letter: D(own), U(p), R(ight: into the folder), L(eft: back), E(scape: back), S (Ctrl+S),
// X (Ctrl+D, and the trash done), N (the scanner lists a new file, newest of all), G (a rescan after
// the newest result, c.md, was deleted elsewhere). `trashed`: every file trashed, the last by the
// Ctrl+D that ends the keys; none there when nothing is selected.
void SearchPanelTest::destructiveKeysActOnTheFileShown_data()
{
    // trashed is the whole expected list of trash attempts in order. Example: "DX" selects b.md; X
    // trashes it and the selection moves to a.md; the final Ctrl+D trashes a.md, giving {b.md,
    // a.md}.
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QStringList>("trashed");
    // D selects b.md. new.md then arrives above it and shifts b.md to index 2, but the selection
    // stays on b.md, not on index 1.
    QTest::newRow("search: a new file comes in above") << "DN" << QStringList{"b.md"};
    QTest::newRow("search: a rescan drops a file above") << "DDG" << QStringList{"a.md"};
    // c.md, selected at row 0, is deleted elsewhere, so nothing stays selected and the final
    // Ctrl+D trashes nothing.
    QTest::newRow("search: the selected file goes in a rescan") << "G" << QStringList{};
    QTest::newRow("search: after a trash, the file after it") << "DX" << QStringList{"b.md", "a.md"};
    // a.md was the last row. After its trash, the selection moves up to b.md.
    QTest::newRow("search: after the last one's trash, the one before") << "DDX" << QStringList{"a.md", "b.md"};
    // In every folder row the selection on leaving goes back to the file drilled from, whatever
    // row was reached in the folder.
    QTest::newRow("folder: back at once") << "DRL" << QStringList{"b.md"};
    QTest::newRow("folder: moved down in the folder") << "DRDL" << QStringList{"b.md"};
    // The folder holds c, b, a, old and older, so three Downs from b.md reach older.md, which is
    // past the three results.
    QTest::newRow("folder: moved past the results' end") << "DRDDDL" << QStringList{"b.md"};
    QTest::newRow("folder: moved up, back with Escape") << "DDRUUE" << QStringList{"a.md"};
    QTest::newRow("folder: drilled again from another file") << "DRDRDL" << QStringList{"b.md"};
    // Sorting by name moves c.md from row 0 to row 2, and the selection follows the file.
    QTest::newRow("folder: sorted by name") << "RS" << QStringList{"c.md"};
    QTest::newRow("folder: moved, then sorted by name") << "DRDS" << QStringList{"a.md"};
    QTest::newRow("folder: sorted twice") << "DRDSS" << QStringList{"a.md"};
    QTest::newRow("folder: sorted, moved, back") << "RSDDL" << QStringList{"c.md"};
    QTest::newRow("folder: a new file comes in, back") << "DRNL" << QStringList{"b.md"};
    QTest::newRow("folder: a second visit starts again") << "DRLDRUUL" << QStringList{"a.md"};
    QTest::newRow("folder: trashed in the folder, the next one") << "DRX" << QStringList{"b.md", "a.md"};
    // b.md is trashed in the folder. Back in the results, the drilled file is gone, so nothing is
    // selected.
    QTest::newRow("folder: the drilled file trashed, moved, back") << "DRXDL" << QStringList{"b.md"};
    QTest::newRow("folder: the drilled file gone in a rescan, back") << "RGL" << QStringList{};
}

// A selection is a file: whatever re-sorts, refreshes or shortens the list on show, or leaves the
// folder, Ctrl+D trashes the file that was chosen and highlighted, or none when it has gone.
void SearchPanelTest::destructiveKeysActOnTheFileShown()
{
    // Plays the keys of each row, then checks that the list's visible selection matches the index,
    // and that the final Ctrl+D trashes exactly the expected files.
    QFETCH(QString, keys);
    QFETCH(QStringList, trashed);

    Panel panel;
    const QString v = panel.home.vault();
    // Older than the results' week: in the folder list only, after the three results.
    VaultTree::file(v, "Notes/old.md", QDateTime(QDate(2025, 1, 1), QTime(9, 0)));
    VaultTree::file(v, "Notes/older.md", QDateTime(QDate(2024, 1, 1), QTime(9, 0)));
    // The scanner lists what is on disk of these, as its listers would.
    const QList<std::pair<QString, int>> recent{{"Notes/a.md", 1}, {"Notes/b.md", 2}, {"Notes/c.md", 3}, {"Notes/new.md", 4}};
    // Gives the listers only the recent files still on disk, then refreshes the scanner. old.md
    // and older.md are never listed.
    const auto rescan = [&] {
        QList<FileEntry> listed;
        for (const auto& [name, day] : recent)
            if (QFile::exists(panel.path(name)))
                listed.append(entry(v, name, at(day)));
        panel.home.listers->set(listed);
        panel.scanner->refresh();
    };
    const auto listedNames = [&] { return names(panel.index().results()); };
    // In folder mode the field is hidden and keys go to the panel window, as folderModeKeys shows.
    // Otherwise they go to the field.
    const auto target = [&]() -> QWidget* {
        return panel.index().folderPath() ? static_cast<QWidget*>(panel.controller->panel()) : panel.field();
    };
    const QHash<QChar, std::pair<Qt::Key, Qt::KeyboardModifiers>> keyOf{{'D', {Qt::Key_Down, Qt::NoModifier}},
        {'U', {Qt::Key_Up, Qt::NoModifier}}, {'R', {Qt::Key_Right, Qt::NoModifier}}, {'L', {Qt::Key_Left, Qt::NoModifier}},
        {'E', {Qt::Key_Escape, Qt::NoModifier}}, {'S', {Qt::Key_S, Qt::ControlModifier}},
        {'X', {Qt::Key_D, Qt::ControlModifier}}};
    for (const QChar key : keys) {
        // N and G change disk and listing instead of sending a key. They wait up to 10 s for the
        // scanner's results to show the change.
        if (key == 'N') {
            VaultTree::file(v, "Notes/new.md", at(4));
            rescan();
            QTRY_VERIFY_WITH_TIMEOUT(listedNames().contains("new.md"), 10000);
            continue;
        }
        if (key == 'G') {
            QVERIFY(QFile::remove(panel.path("Notes/c.md")));
            rescan();
            QTRY_VERIFY_WITH_TIMEOUT(!listedNames().contains("c.md"), 10000);
            continue;
        }
        // The selection is taken before the key, so X can wait until that very file has left the
        // shown list.
        const auto selected = panel.index().selectedFile();
        QTest::keyClick(target(), keyOf[key].first, keyOf[key].second);
        if (key == 'R')
            QTRY_VERIFY_WITH_TIMEOUT(!panel.index().folderFiles().isEmpty(), 20000);
        if (key == 'X') {
            QVERIFY(selected);
            QTRY_VERIFY_WITH_TIMEOUT(!panel.index().shownList().contains(*selected), 20000);
        }
    }
    // What the user sees is what the keys act on.
    if (!panel.index().folderPath()) {
        const auto selected = panel.index().selectedFile();
        QCOMPARE(panel.view().fileList()->selectedItems().size(), selected ? 1 : 0);
        if (selected)
            QCOMPARE(panel.view().fileList()->currentRow(), panel.index().selectedIndex());
    }
    const qsizetype before = panel.fileManager.trashAttempts().size();
    const auto selected = panel.index().selectedFile();
    // A selection exists exactly when one more trash is expected. With none, the index's notice
    // must say the selection has gone.
    QCOMPARE(selected.has_value(), before < trashed.size());
    if (!selected)
        QCOMPARE(panel.index().notice(), QString::fromUtf8(SearchIndex::kSelectionGone));
    QTest::keyClick(target(), Qt::Key_D, Qt::ControlModifier);
    QList<QUrl> expected;
    for (const QString& name : trashed)
        expected.append(QUrl::fromLocalFile(panel.path("Notes/" + name)));
    // QTRY waits for the full ordered list of attempts, including the final one.
    QTRY_COMPARE_WITH_TIMEOUT(panel.fileManager.trashAttempts(), expected, 20000);
}

// Rows take the width left beside the vertical scroll bar: no horizontal scroll bar, each row's
// right edge (where the time is drawn) inside the list, also when the panel opens again.
void SearchPanelTest::aFolderLongerThanThePanelFitsItsWidth()
{
    Panel panel;
    // Writes 20 long-named files a minute apart, each older than a.md. This makes the folder list
    // longer than the panel, so a vertical scroll bar takes width.
    for (int i = 0; i < 20; ++i)
        VaultTree::file(panel.home.vault(), QString("Notes/minutes-of-the-quarterly-planning-group-%1.md").arg(i),
            at(1).addSecs(-60 * (i + 1)));
    // processEvents lets the list lay out before measuring. Both a hidden horizontal bar and a
    // range of 0 are required, and every row must end inside the viewport's width.
    const auto fits = [&](const char* when) {
        QListWidget* list = panel.view().fileList();
        QCoreApplication::processEvents();
        QVERIFY2(!list->horizontalScrollBar()->isVisible() && list->horizontalScrollBar()->maximum() == 0, when);
        const int width = list->viewport()->width();
        for (int row = 0; row < list->count(); ++row) {
            const QRect rect = list->visualItemRect(list->item(row));
            QVERIFY2(rect.left() >= 0 && rect.right() < width,
                qPrintable(
                    QString("%1: row %2 spans %3..%4 of %5").arg(when).arg(row).arg(rect.left()).arg(rect.right()).arg(width)));
        }
    };

    QTest::keyClick(panel.field(), Qt::Key_Right);
    // 3 listed files plus 20 written ones give 23 rows.
    QTRY_COMPARE(panel.view().fileList()->count(), 23);
    // Without the vertical bar, the width it takes would not be tested.
    QVERIFY(panel.view().fileList()->verticalScrollBar()->isVisible());
    fits("first opening");

    panel.controller->orderOut();
    panel.controller->show();  // back in folder mode
    QCOMPARE(panel.view().fileList()->count(), 23);
    fits("next opening");
    QTest::keyClick(panel.controller->panel(), Qt::Key_Left);
    // Left goes back to the three results, which must fit as well.
    QCOMPARE(panel.view().fileList()->count(), 3);
    fits("back to the results");
}

void SearchPanelTest::emptyListTexts()
{
    // With no files listed, the empty text reads "No recent files". Typing a space changes it to
    // "No matches".
    Panel empty(false);
    QCOMPARE(empty.view().emptyText(), QStringLiteral("No recent files"));
    QTest::keyClicks(empty.field(), " ");
    QCOMPARE(empty.view().emptyText(), QStringLiteral("No matches"));  // a blank query is not an empty one

    Panel panel;
    QTest::keyClick(panel.field(), Qt::Key_Right);
    QTRY_COMPARE(panel.index().folderFiles().size(), 3);
    // Removes every file in the folder after it was listed, so the next drill finds an empty
    // folder.
    QFile::remove(panel.path("Notes/a.md"));
    QFile::remove(panel.path("Notes/b.md"));
    QFile::remove(panel.path("Notes/c.md"));
    // The selected file is gone, so drilling leaves the mode unchanged. exitFolderMode then
    // leaves, so Right can drill afresh.
    panel.index().drillIntoFolder();  // nothing selected in an emptied folder: stays as it was
    panel.index().exitFolderMode();
    QTest::keyClick(panel.field(), Qt::Key_Right);
    QTRY_COMPARE(panel.view().emptyText(), QStringLiteral("Empty folder"));
    // Return in an empty folder opens nothing and hides.
    QTest::keyClick(panel.controller->panel(), Qt::Key_Return);
    QVERIFY(!panel.visible());

    // A notice (a mount that does not answer) shows until the panel is shown again.
    QCOMPARE(panel.view().noticeText(), QString());
    panel.index().setNotice(QStringLiteral("The remote mount doesn’t answer."));
    QCOMPARE(panel.view().noticeText(), QStringLiteral("The remote mount doesn’t answer."));
    panel.controller->show();
    QCOMPARE(panel.view().noticeText(), QString());
}

void SearchPanelTest::statusLineDays_data()
{
    // Rows show how the span is chosen. With searchDays unset, it reads 30 unless recentDays is
    // larger: 7 gives 30 and 45 gives 45. A set value is shown as it is, and 1 gives the singular
    // "day".
    QTest::addColumn<std::optional<int>>("searchDays");
    QTest::addColumn<int>("recentDays");
    QTest::addColumn<QString>("shown");
    QTest::newRow("unset, a week of recent days") << std::optional<int>() << 7 << "Last 30 days";
    QTest::newRow("unset, more recent days than 30") << std::optional<int>() << 45 << "Last 45 days";
    QTest::newRow("set") << std::optional<int>(10) << 7 << "Last 10 days";
    QTest::newRow("set to one day") << std::optional<int>(1) << 7 << "Last 1 day";
}

void SearchPanelTest::statusLineDays()
{
    QFETCH(std::optional<int>, searchDays);
    QFETCH(int, recentDays);
    QFETCH(QString, shown);

    Panel panel;
    // The settings change only after the panel is built.
    panel.home.settings.update([&](AppSettings& values) {
        values.searchDays = searchDays;
        values.recentDays = recentDays;
    });
    // search() runs again, so the button text reflects the new settings.
    panel.index().search();
    const auto buttons = panel.controller->panel()->findChildren<QPushButton*>();
    // The days' button is the push button whose text starts with "Last ". Its full text adds the
    // hint to search all.
    const auto days
        = std::find_if(buttons.cbegin(), buttons.cend(), [](QPushButton* button) { return button->text().startsWith("Last "); });
    QVERIFY(days != buttons.cend());
    QCOMPARE((*days)->text(), shown + " -- click to search all");
}

void SearchPanelTest::clearShowsOnlyWithFilters()
{
    Panel panel;
    // The Clear button is hidden until a filter is on, and clearing hides it again.
    const auto buttons = panel.controller->panel()->findChildren<QPushButton*>();
    const auto find = [&](const QString& text) {
        return *std::find_if(buttons.cbegin(), buttons.cend(), [&](QPushButton* b) { return b->text() == text; });
    };
    QPushButton* clear = find("Clear");
    QVERIFY(!clear->isVisible());
    // The doc chip turns on a group of three extensions.
    find("doc")->click();
    QCOMPARE(panel.index().activeExtFilters(), (QSet<QString>{"doc", "docx", "odt"}));
    QVERIFY(clear->isVisible());
    // A filter that hides every file keeps "No recent files" as the empty text, not "No matches".
    QCOMPARE(panel.view().emptyText(), QStringLiteral("No recent files"));
    find("doc")->click();
    QVERIFY(panel.index().activeExtFilters().isEmpty());
    // md is turned on only to give Clear something to clear.
    find("md")->click();
    clear->click();
    QVERIFY(panel.index().activeExtFilters().isEmpty());
    QVERIFY(!clear->isVisible());
}

// A screen reader hears every control's name, and which filter buttons are on.
void SearchPanelTest::theFilterButtonsSayWhichIsOn()
{
    Panel panel;
    QWidget* root = panel.controller->panel();
    const auto buttons = root->findChildren<QPushButton*>();
    const auto find = [&](const QString& text) {
        return *std::find_if(buttons.cbegin(), buttons.cend(), [&](QPushButton* b) { return b->text() == text; });
    };
    // Reads what the accessibility interface reports as checked, not QAbstractButton::isChecked.
    const auto heardOn = [](QPushButton* button) { return bool(QAccessible::queryAccessibleInterface(button)->state().checked); };
    // unnamedControls must stay empty both before and after a filter changes.
    QCOMPARE(unnamedControls(root), QStringList());
    QVERIFY(!heardOn(find("doc")));
    find("doc")->click();
    QVERIFY(heardOn(find("doc")));
    QVERIFY(!heardOn(find("md")));
    QCOMPARE(unnamedControls(root), QStringList());
    find("doc")->click();
    QVERIFY(!heardOn(find("doc")));
}

// The action a screen reader offers on a filter or scope button ("Toggle") acts on the search as a
// click does, step after step, and the buttons stay on as the search is.
void SearchPanelTest::aScreenReadersToggleDoesWhatAClickDoes()
{
    Panel panel;
    QWidget* root = panel.controller->panel();
    const auto buttons = root->findChildren<QPushButton*>();
    // Toggles a button through its accessibility action, not a click. The button must offer toggle
    // as its first action.
    const auto toggle = [&](const QString& text) {
        const auto button = std::find_if(buttons.cbegin(), buttons.cend(), [&](QPushButton* b) { return b->text() == text; });
        QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(*button)->actionInterface();
        QCOMPARE(actions->actionNames().value(0), QAccessibleActionInterface::toggleAction());
        actions->doAction(QAccessibleActionInterface::toggleAction());
    };
    // Lists the checked buttons' texts in findChildren order. The steps' expected lists follow
    // that order.
    const auto on = [&] {
        QStringList names;
        for (QPushButton* button : buttons)
            if (button->isChecked())
                names << button->text();
        return names;
    };
    using Filters = QSet<QString>;
    // Each step gives the button toggled, then the filters, the scope and the checked buttons
    // expected after it. "All" is checked from the start as the scope.
    const struct {
        const char* toggled;
        Filters filters;
        SearchIndex::Scope scope;
        QStringList on;
    } steps[] = {
        {"doc", {"doc", "docx", "odt"}, SearchIndex::Scope::All, {"All", "doc"}},
        {"md", {"md", "doc", "docx", "odt"}, SearchIndex::Scope::All, {"All", "md", "doc"}},
        {"doc", {"md"}, SearchIndex::Scope::All, {"All", "md"}},
        {"Inbox", {"md"}, SearchIndex::Scope::Inbox, {"Inbox", "md"}},
        {"Inbox", {"md"}, SearchIndex::Scope::Inbox, {"Inbox", "md"}},  // the scope chosen stays chosen
        {"md", {}, SearchIndex::Scope::Inbox, {"Inbox"}},
    };
    for (const auto& step : steps) {
        toggle(step.toggled);
        QCOMPARE(panel.index().activeExtFilters(), step.filters);
        QCOMPARE(panel.index().scope(), step.scope);
        QCOMPARE(on(), step.on);
    }
}

void SearchPanelTest::rowDateFollowsTimeBasis()
{
    FileEntry file = entry("/v", "x.md", QDateTime(QDate(2026, 3, 2), QTime(14, 5)));
    file.creationDate = QDateTime(QDate(2026, 3, 1), QTime(8, 0));
    const QLocale locale = QLocale::system();
    const auto shown = [&](const QDateTime& date) { return locale.toString(date, "MMM d, HH:mm"); };
    QCOMPARE(SearchResultRow::dateText(file, std::nullopt), shown(file.modificationDate));
    QCOMPARE(SearchResultRow::dateText(file, TimeBasis::Creation), shown(file.creationDate));
    QCOMPARE(SearchResultRow::dateText(file, TimeBasis::Either), shown(file.modificationDate));
    file.creationDate = QDateTime(QDate(2026, 3, 3), QTime(8, 0));
    // Creation is now the later time, so Either follows it.
    QCOMPARE(SearchResultRow::dateText(file, TimeBasis::Either), shown(file.creationDate));
}

void SearchPanelTest::textFieldKeys_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("caret");
    QTest::addColumn<bool>("selectAll");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    // raised holds at most one name, so each row expects one callback or none.
    QTest::addColumn<QString>("raised");  // the callback, or "" when the field handled the key itself

    const int none = int(Qt::NoModifier);
    // The caret positions come from each row: 3 is the end of "abc", and the arrows raise their
    // signal only at an edge or with everything selected.
    QTest::newRow("up") << "abc" << 1 << false << int(Qt::Key_Up) << none << "up";
    QTest::newRow("down") << "abc" << 1 << false << int(Qt::Key_Down) << none << "down";
    QTest::newRow("right inside the text moves the caret") << "abc" << 1 << false << int(Qt::Key_Right) << none << "";
    QTest::newRow("right at the end") << "abc" << 3 << false << int(Qt::Key_Right) << none << "right";
    // Per the row names, caret 3 is after the emoji at the end and caret 1 is before it. A right
    // press at 1 must stay inside the field.
    QTest::newRow("right after an emoji at the end")
        << QString::fromUtf8("a\xf0\x9f\x98\x80") << 3 << false << int(Qt::Key_Right) << none << "right";
    QTest::newRow("right before the emoji") << QString::fromUtf8("a\xf0\x9f\x98\x80") << 1 << false << int(Qt::Key_Right) << none
                                            << "";
    QTest::newRow("left at the start") << "abc" << 0 << false << int(Qt::Key_Left) << none << "left";
    QTest::newRow("left inside the text") << "abc" << 2 << false << int(Qt::Key_Left) << none << "";
    // With the whole text selected, Left goes to the panel even though the caret is at the end.
    QTest::newRow("left with everything selected") << "abc" << 3 << true << int(Qt::Key_Left) << none << "left";
    // With Shift or Ctrl the arrows stay the field's, as in any text field.
    const int shift = int(Qt::ShiftModifier);
    QTest::newRow("Shift-left selects") << "abc" << 3 << false << int(Qt::Key_Left) << shift << "";
    QTest::newRow("Shift-left at the start") << "abc" << 0 << false << int(Qt::Key_Left) << shift << "";
    QTest::newRow("Shift-right at the end") << "abc" << 3 << false << int(Qt::Key_Right) << shift << "";
    QTest::newRow("Shift-up") << "abc" << 3 << false << int(Qt::Key_Up) << shift << "";
    QTest::newRow("Shift-down") << "abc" << 0 << false << int(Qt::Key_Down) << shift << "";
    QTest::newRow("Ctrl-left at the start") << "abc" << 0 << false << int(Qt::Key_Left) << int(Qt::ControlModifier) << "";
    QTest::newRow("Ctrl-right at the end") << "abc" << 3 << false << int(Qt::Key_Right) << int(Qt::ControlModifier) << "";
    QTest::newRow("return") << "abc" << 3 << false << int(Qt::Key_Return) << none << "return";
    QTest::newRow("escape") << "abc" << 3 << false << int(Qt::Key_Escape) << none << "escape";
    QTest::newRow("Ctrl-M") << "abc" << 3 << false << int(Qt::Key_M) << int(Qt::ControlModifier) << "M";
    QTest::newRow("Ctrl-Shift-M") << "abc" << 3 << false << int(Qt::Key_M) << int(Qt::ControlModifier | Qt::ShiftModifier) << "M";
    QTest::newRow("Ctrl-P") << "abc" << 3 << false << int(Qt::Key_P) << int(Qt::ControlModifier) << "P";
    QTest::newRow("Ctrl-S") << "abc" << 3 << false << int(Qt::Key_S) << int(Qt::ControlModifier) << "S";
    QTest::newRow("Ctrl-F") << "abc" << 3 << false << int(Qt::Key_F) << int(Qt::ControlModifier) << "F";
    QTest::newRow("Ctrl-D") << "abc" << 3 << false << int(Qt::Key_D) << int(Qt::ControlModifier) << "D";
    // Ctrl+A is the only Ctrl letter here that the field keeps for itself.
    QTest::newRow("Ctrl-A stays the field's") << "abc" << 1 << false << int(Qt::Key_A) << int(Qt::ControlModifier) << "";
}

void SearchPanelTest::textFieldKeys()
{
    QFETCH(QString, text);
    QFETCH(int, caret);
    QFETCH(bool, selectAll);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, raised);

    SearchTextField field;
    // Maps each signal to the name used in the raised column.
    const std::pair<const char*, void (SearchTextField::*)()> keys[] = {{"up", &SearchTextField::upPressed},
        {"down", &SearchTextField::downPressed}, {"right", &SearchTextField::rightPressed},
        {"left", &SearchTextField::leftPressed}, {"return", &SearchTextField::enterPressed},
        {"escape", &SearchTextField::escapePressed}, {"M", &SearchTextField::ctrlMPressed}, {"P", &SearchTextField::ctrlPPressed},
        {"S", &SearchTextField::ctrlSPressed}, {"F", &SearchTextField::ctrlFPressed}, {"D", &SearchTextField::ctrlDPressed}};
    // One list for every key, so a key that raised two commands, or the wrong one, shows.
    QStringList calls;
    // A single calls list is shared by all signals, so a key that raised two commands, or the
    // wrong one, shows up.
    for (const auto& [name, signal] : keys)
        connect(&field, signal, this, [&calls, name = name] { calls.append(name); });
    field.setText(text);
    field.setCursorPosition(caret);
    if (selectAll)
        field.selectAll();
    field.show();

    QTest::keyClick(&field, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(calls, raised.isEmpty() ? QStringList{} : QStringList{raised});
    // No key in any row changes the text; the commands are taken, not typed.
    QCOMPARE(field.text(), text);
    // A right press the field keeps itself must move the caret forward.
    if (key == Qt::Key_Right && raised.isEmpty() && modifiers == Qt::NoModifier)
        QVERIFY(field.cursorPosition() > caret);
    // In the only such row the caret is at the end, so Shift+Left selects the last character.
    if (key == Qt::Key_Left && modifiers == Qt::ShiftModifier && caret > 0)
        QCOMPARE(field.selectedText(), text.right(1));

    // With nothing connected the commands are still taken, and nothing is typed.
    SearchTextField bare;
    bare.show();
    QTest::keyClick(&bare, Qt::Key_D, Qt::ControlModifier);
    QCOMPARE(bare.text(), QString());
}

void SearchPanelTest::textFieldSyncKeepsTheCaret()
{
    SearchTextField field;
    field.setText("hello");
    field.setCursorPosition(2);
    // Syncing to the text already shown leaves the caret at 2. Syncing to "" empties the field.
    field.syncText("hello");
    QCOMPARE(field.cursorPosition(), 2);
    field.syncText("");
    QCOMPARE(field.text(), QString());
}

// A controller with no scanner, no notifications and no opening still shows its panel, but has no
// search index.
void SearchPanelTest::withoutScannerThePanelIsEmpty()
{
    SearchHome home;
    FakeFileManager fileManager;
    FakeMailComposer mail;
    SearchWindowController controller(home.settings, [] { return QList<FileEntry>{}; },
        {fileManager, mail, childProcesses, [] { return std::optional<QString>(); }, nullptr, &programCopies()});
    controller.show();
    QVERIFY(controller.panel()->isVisible());
    QVERIFY(!controller.searchIndex());
    // Keys pass through the monitor untouched.
    QLineEdit other;
    other.show();
    QTest::keyClick(&other, Qt::Key_S, Qt::ControlModifier);
    QTest::keyClicks(&other, "ok");
    QCOMPARE(other.text(), QStringLiteral("ok"));
}

// A row draws each of its two lines in full, whatever the script: a name the body font lacks comes
// in a taller font, whose descenders a line box of the body font's height would cut ("budqet").
// Drawn by the row and drawn freely at the same place, the line has the same pixels.
void SearchPanelTest::rowsAreAsHighAsTheirText_data()
{
    // A row has either a name or a relative path, never both. A path-only row draws its path on
    // the caption line below the name line.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::addColumn<qreal>("points");
    for (const qreal points : {10.0, 12.0}) {
        QTest::addRow("Latin name, %g pt", points) << "Budget hiring, quarterly.md" << QString() << points;
        QTest::addRow("Japanese name, %g pt", points) << "予算 budget hiring.md" << QString() << points;
        QTest::addRow("Korean path, %g pt", points) << QString() << "회의/예산 budget typing.md" << points;
    }
}

void SearchPanelTest::rowsAreAsHighAsTheirText()
{
    // Paints the row into an image at the height its sizeHint asks for. It then draws the same
    // text without clipping where the row places it, and counts pixels that differ; any glyph part
    // the row's box cuts off shows up as a difference.
    QFETCH(QString, name);
    QFETCH(QString, path);
    QFETCH(qreal, points);
    QListWidget list;
    SearchResultRow row;
    QListWidgetItem item(name);
    item.setData(SearchResultRow::RelativePathRole, path);
    list.addItem(new QListWidgetItem(item));
    const QModelIndex index = list.model()->index(0, 0);
    QStyleOptionViewItem option;
    option.initFrom(&list);
    QFont font = QApplication::font();
    font.setPointSizeF(points);
    option.font = font;
    // 560 px wide, with the height taken from sizeHint, so a height too small for the font is what
    // makes pixels differ.
    option.rect = QRect(QPoint(0, 0), QSize(560, row.sizeHint(option, index).height()));

    QImage byRow(option.rect.size(), QImage::Format_RGB32);
    byRow.fill(Qt::white);
    {
        QPainter painter(&byRow);
        row.paint(&painter, option, index);
    }
    // The same text, drawn where the row puts its line, with nothing to stop it.
    QImage free(option.rect.size(), QImage::Format_RGB32);
    free.fill(Qt::white);
    {
        QPainter painter(&free);
        painter.setPen(option.palette.color(QPalette::Text));
        // The free drawing must use the same fonts, tone, left inset and top offsets as the row.
        // If it did not, pixels would differ even with nothing cut off.
        QFont nameFont = font;
        nameFont.setWeight(QFont::Normal);
        QFont caption = font;
        caption.setPointSizeF(points - 2);
        painter.setPen(
            name.isEmpty() ? SearchResultRow::tones(option.palette, false).secondary : option.palette.color(QPalette::Text));
        painter.setFont(name.isEmpty() ? caption : nameFont);
        // A path sits below the name line: 2 px top, plus the name font's height, plus 2.
        const int top = 2 + (name.isEmpty() ? QFontMetrics(nameFont).height() + 2 : 0);
        painter.drawText(QRect(8, top, 500, 1000), Qt::AlignLeft | Qt::TextDontClip, name.isEmpty() ? path : name);
    }
    int cut = 0;
    // Counts every pixel that differs.
    for (int y = 0; y < free.height(); ++y)
        for (int x = 0; x < free.width(); ++x)
            cut += free.pixel(x, y) != byRow.pixel(x, y);
    QVERIFY2(
        cut == 0, qPrintable(QString("%1 pixels of the line are not drawn in a row %2 px high").arg(cut).arg(byRow.height())));
}

// The key hints in both modes fit the panel at the desktop's font sizes: a hint cut short reads as
// another key ("Ctrl+:") or word ("Delet").
void SearchPanelTest::keyHintsFitAtTheUsersFontSize_data()
{
    // Each size from 10 to 12 pt, in both modes.
    QTest::addColumn<qreal>("points");
    QTest::addColumn<bool>("folderMode");
    for (const qreal points : {10.0, 11.0, 12.0})
        for (const bool folderMode : {false, true})
            QTest::addRow("%g pt, %s", points, folderMode ? "folder" : "search") << points << folderMode;
}

void SearchPanelTest::keyHintsFitAtTheUsersFontSize()
{
    QFETCH(qreal, points);
    QFETCH(bool, folderMode);
    // The application font is set for the panel built inside the block, then restored after it.
    const QFont previous = QApplication::font();
    QFont font = previous;
    font.setPointSizeF(points);
    QApplication::setFont(font);
    {
        Panel panel;
        QWidget* window = panel.controller->panel();
        if (folderMode) {
            // Enters folder mode on row 0 directly through the index, not by key.
            panel.index().setSelectedIndex(0);
            panel.index().drillIntoFolder();
            QTRY_VERIFY(panel.index().folderPath().has_value());
        }
        QCoreApplication::processEvents();
        // Each hint label must exist and be visible in the window. The window's labels are fetched
        // again for each hint.
        for (const char* hint : {"Ctrl+D", "Delete", "Tab", "Filters", "Esc", "Close"}) {
            const QList<QLabel*> labels = window->findChildren<QLabel*>();
            QVERIFY(std::any_of(
                labels.cbegin(), labels.cend(), [&](QLabel* l) { return l->text() == hint && l->isVisibleTo(window); }));
        }
        // clippedTexts lists any shown text that is drawn cut short.
        const QStringList clipped = clippedTexts(window);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join("\n")));
    }
    QApplication::setFont(previous);
}

// The rows' dates and paths, the file count and the other quiet lines are fainter than the text
// but keep the 4.5 : 1 that body text needs, on a light and on a dark palette.
void SearchPanelTest::quietTextsStayReadable_data()
{
    QTest::addColumn<Shade>("shade");
    QTest::newRow("light") << Shade::Light;
    QTest::newRow("dark") << Shade::Dark;
}

void SearchPanelTest::quietTextsStayReadable()
{
    QFETCH(Shade, shade);
    // ShadeScope applies the light or dark palette for this test's scope.
    const ShadeScope palette(shade);
    for (const bool selected : {false, true}) {
        // Checks the secondary and tertiary tones on the row's background, for both unselected and
        // selected rows, against kText.
        const SearchResultRow::Tones tones = SearchResultRow::tones(QApplication::palette(), selected);
        for (const QColor& quiet : {tones.secondary, tones.tertiary})
            QVERIFY2(Contrast::ratio(Contrast::over(quiet, tones.background), tones.background) >= Contrast::kText,
                qPrintable(quiet.name() + " on " + tones.background.name()));
    }

    Panel panel;
    panel.index().search();
    QCoreApplication::processEvents();
    int checked = 0;
    bool count = false;
    // Checks each visible text label without an image against its own palette's window colour.
    for (const QLabel* label : panel.controller->panel()->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(panel.controller->panel()) || label->text().isEmpty() || label->pixmap().cacheKey() != 0)
            continue;
        // Styled labels are skipped; per the comment there, they are key caps.
        if (!label->styleSheet().isEmpty())
            continue;  // a key cap, drawn on its own background
        const QColor background = label->palette().color(QPalette::Window);
        const QColor text = Contrast::over(label->palette().color(QPalette::WindowText), background);
        QVERIFY2(Contrast::ratio(text, background) >= Contrast::kText,
            qPrintable(label->text() + ": " + text.name() + " on " + background.name()));
        ++checked;
        count = count || label->text() == QStringLiteral("(3 files)");
    }
    // At least three labels were measured, and the file count "(3 files)" is one of them.
    QVERIFY(checked >= 3);
    QVERIFY(count);
}

// In both modes, what the panel says names nothing only a Mac has, and its keys are named as they
// are bound here.
void SearchPanelTest::nothingSpeaksOfAMac()
{
    // Collects the texts the panel shows while searching, and again in folder mode. None may
    // contain a Mac-only word.
    Panel panel;
    panel.index().search();
    QCoreApplication::processEvents();
    QWidget* window = panel.controller->panel();
    const QStringList searching = shownTexts(window);
    QVERIFY2(macWords(searching).isEmpty(), qPrintable(macWords(searching).join(" | ")));
    // The keys are named "Esc" and "Ctrl+D", as they are bound here, and never as lowercase "esc".
    QVERIFY2(searching.contains("Esc") && searching.contains("Ctrl+D") && !searching.contains("esc"),
        qPrintable(searching.join(" | ")));

    QTest::keyClick(panel.field(), Qt::Key_Right);
    // Waits for the folder's three files before reading its texts.
    QTRY_COMPARE(panel.index().folderFiles().size(), 3);
    const QStringList inFolder = shownTexts(window);
    QVERIFY2(macWords(inFolder).isEmpty(), qPrintable(macWords(inFolder).join(" | ")));
}

QTEST_MAIN(SearchPanelTest)
#include "tst_search_panel.moc"
