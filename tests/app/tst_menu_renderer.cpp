// The tray menu on screen and the tray icon: an open menu changes in place and keeps its open
// submenus, a new shape waits until it closes, day submenus make their rows only when they open,
// status rows and section titles are plain text rows, long rows stay narrow, the rows'
// shortcuts work while the menu is open, and the icon is square and reads on light and dark panels.

#include "app/AccessKeys.h"
#include "app/Brand.h"
#include "app/ContentView.h"
#include "app/MenuBarLabel.h"
#include "app/MenuRenderer.h"
#include "app/MenuWindow.h"
#include "app/VaultMenu.h"
#include "foundation/Contrast.h"
#include "support/AccessKeyCheck.h"
#include "support/WidgetShot.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWidgetAction>

using namespace harkwell;

Q_DECLARE_METATYPE(harkwell::test::Shade)

namespace {

MenuRows menu(const QString& todayLabel, const QStringList& todayFiles, bool extraRow = false)
{
    MenuRows today;
    for (const QString& name : todayFiles)
        today << MenuRow::button(name, {});
    MenuRows rows{MenuRow::caption(QStringLiteral("Capture: 2 new")),
        MenuRow::submenu(QStringLiteral("Vault"),
            {MenuRow::submenu(todayLabel, today), MenuRow::button(QStringLiteral("Search Vault\u2026"), {})})};
    if (extraRow)
        rows << MenuRow::button(QStringLiteral("Dismiss"), {});
    rows << MenuRow::button(QStringLiteral("Quit"), {});
    return rows;
}

QStringList texts(const QMenu* menu)
{
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (auto* widget = qobject_cast<const QWidgetAction*>(action))
            texts << qobject_cast<QLabel*>(widget->defaultWidget())->text();
        else
            texts << (action->isSeparator() ? QStringLiteral("---") : action->text());
    }
    return texts;
}

QMenu* submenu(const QMenu* menu, const QString& text)
{
    for (const QAction* action : menu->actions())
        if (action->menu() && test::shownText(action->text()) == text)
            return action->menu();
    return nullptr;
}

void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

FileEntry entry(const QString& name, const QDateTime& modified)
{
    FileEntry file;
    file.setFilename(name);
    file.setRelativePath(name);
    file.setParentFolder(QStringLiteral("vault"));
    file.modificationDate = file.creationDate = modified;
    file.setFullPath(QUrl::fromLocalFile(QStringLiteral("/vault/") + name));
    return file;
}

// Share of the icon's pixels that stand out from the panel by at least the ratio, the icon laid over it.
double visibleShare(const QImage& icon, const QColor& panel, double ratio)
{
    int visible = 0;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x)
            if (Contrast::ratio(Contrast::over(icon.pixelColor(x, y), panel), panel) >= ratio)
                ++visible;
    return double(visible) / (icon.width() * icon.height());
}

// A style with the roomier buttons of desktop themes such as Adwaita.
class RoomyStyle final : public QProxyStyle {
public:
    RoomyStyle() : QProxyStyle(QStringLiteral("Fusion")) { }
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        if (metric == PM_ButtonMargin)
            return 22;
        if (metric == PM_DefaultFrameWidth)
            return 5;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
    QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override
    {
        const QRect rect = QProxyStyle::subElementRect(element, option, widget);
        return element == SE_PushButtonContents ? rect.adjusted(7, 0, -7, 0) : rect;
    }
};

// The first column, inside `area`, where something is drawn on the background.
int firstInk(const QImage& image, const QRect& area, const QColor& background)
{
    for (int x = area.left(); x <= area.right(); ++x)
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.lightness() - background.lightness()) > 60)
                return x;
        }
    return -1;
}

// The colour inside `area` that stands out most from `background`: a row's text.
QColor ink(const QImage& image, const QRect& area, const QColor& background)
{
    QColor strongest = background;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (Contrast::ratio(image.pixelColor(x, y), background) > Contrast::ratio(strongest, background))
                strongest = image.pixelColor(x, y);
    return strongest;
}

// Every kind of row the menu has, for its access keys: the failed recorder with a system-audio
// warning and pending recordings, a delivery folder, the Inbox and Handoff, the Captures section.
ContentView::Inputs busyMenu(const QDateTime& now)
{
    ContentView::Inputs inputs;
    inputs.recordingAvailable = true;
    inputs.recording.state = {RecordingState::Kind::Failed, QStringLiteral("Could not record system audio.")};
    inputs.recording.warnings = {{RecordingWarning::Kind::MicrophoneSilent, QStringLiteral("No sound from the microphone.")},
        {RecordingWarning::Kind::SpeakerEcho, QStringLiteral("Speakers and microphone.")}};
    RecordingSidecar unfinished;
    unfinished.id = QStringLiteral("260302-091000");
    RecordingSidecar silent;
    silent.id = QStringLiteral("260302-101000");
    silent.systemSideSilent = true;
    inputs.recording.pendingRecovery = {unfinished, silent};
    VaultMenu::Lists& lists = inputs.vault.lists;
    const auto file = [&](const QString& relative, qint64 ago) {
        FileEntry e = entry(relative.section('/', -1), now.addSecs(-ago));
        e.setRelativePath(relative);
        e.setParentFolder(relative.section('/', -2, -2));
        return e;
    };
    lists.today << file("Projects/plan.md", 60);
    lists.recent << file("Notes/old.md", 86400 * 2);
    lists.outbox << file("_outbox/260303-report/report.pdf", 3600) << file("_outbox/loose.pdf", 60);
    lists.inbox << file("_inbox/260304-091500.md", 3600);
    lists.handoff << file(".handoff/brief.md", 7200);
    inputs.vault.settings.recentDays = 7;
    inputs.vault.settings.outboxGroupThreshold = 1;
    inputs.vault.now = now;
    inputs.captures.watching = true;
    inputs.captures.snapshot = {1, 0, 3, 0, 4, QStringLiteral("Team sync"), QStringLiteral("260304-091500")};
    inputs.captures.uploadEnabled = true;
    inputs.captures.isPaired = [] { return false; };
    inputs.captures.now = now;
    return inputs;
}

// Each menu of the tree, its submenus opened on the way so that they build their rows.
void collectMenus(QMenu* menu, QList<QMenu*>& menus)
{
    menus << menu;
    for (QAction* action : menu->actions())
        if (QMenu* inner = action->menu()) {
            emit inner->aboutToShow();
            collectMenus(inner, menus);
        }
}

}  // namespace

Q_DECLARE_METATYPE(MenuBarLabel::Content)

class MenuRendererTest : public QObject {
    Q_OBJECT
private slots:
    void openSubmenusStayOpenAcrossRefreshes_data()
    {
        QTest::addColumn<MenuRows>("next");
        QTest::addColumn<QString>("todayLabel");
        QTest::addColumn<QStringList>("todayRowsWhileOpen");
        QTest::addColumn<QStringList>("todayRowsReopened");
        QTest::addColumn<int>("rootRowsReopened");
        QTest::newRow("nothing changed") << menu("Today (1)", {"a.md"}) << "Today (1)" << QStringList{"a.md"}
                                         << QStringList{"a.md"} << 3;
        QTest::newRow("a file renamed") << menu("Today (1)", {"b.md"}) << "Today (1)" << QStringList{"b.md"}
                                        << QStringList{"b.md"} << 3;
        // The count shows at once; the new row waits until the submenu has closed.
        QTest::newRow("a count changed") << menu("Today (2)", {"b.md", "a.md"}) << "Today (2)" << QStringList{"a.md"}
                                         << QStringList{"b.md", "a.md"} << 3;
        QTest::newRow("a row appeared above")
            << menu("Today (1)", {"a.md"}, true) << "Today (1)" << QStringList{"a.md"} << QStringList{"a.md"} << 4;
    }

    void openSubmenusStayOpenAcrossRefreshes()
    {
        QFETCH(MenuRows, next);
        QFETCH(QString, todayLabel);
        QFETCH(QStringList, todayRowsWhileOpen);
        QFETCH(QStringList, todayRowsReopened);
        QFETCH(int, rootRowsReopened);

        QMenu root;
        MenuRenderer renderer(&root);
        renderer.render(menu("Today (1)", {"a.md"}));
        root.popup(QPoint(20, 20));
        QPointer<QMenu> vault = submenu(&root, "Vault");
        QVERIFY(vault);
        vault->popup(QPoint(220, 20));
        QPointer<QMenu> today = submenu(vault, "Today (1)");
        QVERIFY(today);
        today->popup(QPoint(420, 20));
        QTRY_VERIFY(today->isVisible());

        renderer.render(next);
        settle();
        QVERIFY(vault && vault->isVisible());
        QVERIFY(today && today->isVisible());
        QCOMPARE(texts(today), todayRowsWhileOpen);
        if (rootRowsReopened == 3)  // same shape: the label changes in place
            QCOMPARE(today->menuAction()->text(), todayLabel);

        today->close();
        vault->close();
        root.close();
        QTRY_VERIFY(!root.isVisible());
        QTRY_COMPARE(root.actions().size(), rootRowsReopened);
        root.popup(QPoint(20, 20));
        QMenu* vaultAgain = submenu(&root, "Vault");
        vaultAgain->popup(QPoint(220, 20));
        QMenu* todayAgain = submenu(vaultAgain, todayLabel);
        QVERIFY(todayAgain);
        todayAgain->popup(QPoint(420, 20));
        QCOMPARE(texts(todayAgain), todayRowsReopened);
        root.close();
    }

    void daySubmenusMakeTheirRowsWhenOpened()
    {
        const QDateTime now(QDate(2026, 3, 4), QTime(14, 30));
        VaultMenu::Inputs inputs;
        inputs.now = now;
        for (int back = 1; back <= 3; ++back)
            for (int i = 0; i < 40; ++i)
                inputs.lists.recent << entry(QString("d%1-%2.md").arg(back).arg(i), now.addDays(-back));
        const MenuRows rows = VaultMenu::recent(inputs, {});
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows.first().children.isEmpty());  // the days are worked out when "Recent" opens
        const MenuRows days = rows.first().content();
        QCOMPARE(days.size(), 3);
        for (const MenuRow& day : days) {
            QVERIFY(day.children.isEmpty());  // nothing made ahead
            QCOMPARE(day.content().size(), 40);
        }

        QMenu root;
        MenuRenderer renderer(&root);
        renderer.render(rows);
        QMenu* recent = submenu(&root, "Recent (7 days)");
        QVERIFY(recent);
        QVERIFY(recent->actions().isEmpty());
        root.popup(QPoint(20, 20));
        recent->popup(QPoint(220, 20));
        QCOMPARE(texts(recent), (QStringList{"Yesterday (40)", "Mar 2 (40)", "Mar 1 (40)"}));
        QMenu* yesterday = submenu(recent, "Yesterday (40)");
        QMenu* older = submenu(recent, "Mar 2 (40)");
        QVERIFY(yesterday->actions().isEmpty());
        yesterday->popup(QPoint(420, 20));
        QCOMPARE(yesterday->actions().size(), 40);
        QVERIFY(older->actions().isEmpty());  // still unopened
        root.close();
    }

    // A submenu fills itself when it opens, and again only once what its rows are made of changed:
    // the menu's rows are built again at each opening, a day list of thousands of files with them.
    void aSubmenuIsFilledAgainOnlyWhenItsListChanged_data()
    {
        QTest::addColumn<QByteArray>("firstKey");
        QTest::addColumn<QByteArray>("secondKey");
        QTest::addColumn<int>("fills");
        QTest::newRow("the same list") << QByteArray("list 1") << QByteArray("list 1") << 1;
        QTest::newRow("another list") << QByteArray("list 1") << QByteArray("list 2") << 2;
        QTest::newRow("no key: every time") << QByteArray() << QByteArray() << 2;
    }
    void aSubmenuIsFilledAgainOnlyWhenItsListChanged()
    {
        QFETCH(QByteArray, firstKey);
        QFETCH(QByteArray, secondKey);
        QFETCH(int, fills);
        int filled = 0;
        const auto rows = [&](const QByteArray& key) {
            MenuRow day = MenuRow::lazySubmenu("Yesterday (1)", [&filled] {
                ++filled;
                return MenuRows{MenuRow::button("a.md", {})};
            });
            day.fillKey = key;
            return MenuRows{MenuRow::submenu("Vault", {day}), MenuRow::button("Quit", {})};
        };
        QMenu root;
        MenuRenderer renderer(&root);
        const auto open = [&] {
            root.popup(QPoint(20, 20));
            QMenu* vault = submenu(&root, "Vault");
            vault->popup(QPoint(220, 20));
            QMenu* day = submenu(vault, "Yesterday (1)");
            day->popup(QPoint(420, 20));
            QCOMPARE(texts(day), QStringList{"a.md"});
            day->close();
            vault->close();
            root.close();
            QTRY_VERIFY(!root.isVisible());
        };
        renderer.render(rows(firstKey));
        open();
        QCOMPARE(filled, 1);
        renderer.render(rows(secondKey));
        open();
        QCOMPARE(filled, fills);
    }

    void statusRowsReadAsTextAndLongRowsStayNarrow()
    {
        const QString longWarning = QString("The microphone has been silent for a while. ").repeated(8);
        const QString longFile = QString("a-very-long-file-name-").repeated(12) + ".md";
        QMenu root;
        MenuRenderer renderer(&root);
        renderer.render({MenuRow::header("Captures"), MenuRow::caption("Mirelon not connected"), MenuRow::caption(longWarning),
            MenuRow::button(longFile, {}), MenuRow::button("Quit", {})});
        root.popup(QPoint(20, 20));
        QTRY_VERIFY(root.isVisible());

        // Plain actions with their text, which a panel drawing the menu from its export shows too.
        for (QAction* action : root.actions().mid(0, 3)) {
            QVERIFY(!qobject_cast<QWidgetAction*>(action));
            QVERIFY(!action->isSeparator());
            QVERIFY2(!action->isEnabled(), "a status row is no command");
        }
        QCOMPARE(root.actions()[0]->text(), QString("Captures"));
        QVERIFY(root.actions()[0]->font().bold());
        QCOMPARE(root.actions()[1]->text(), QString("Mirelon not connected"));
        // The long status line goes on over several lines; the long file name is shortened.
        const QList<QAction*> actions = root.actions();
        QCOMPARE(actions.last()->text(), QString("Quit"));
        const QAction* file = actions[actions.size() - 2];
        QCOMPARE(file->toolTip(), longFile);
        QVERIFY(file->text().size() < longFile.size());
        QVERIFY(actions.size() > 6);
        QVERIFY2(root.width() <= MenuRenderer::kMaxTextWidth + 120, qPrintable(QString::number(root.width())));
        root.close();
    }

    // A status line too wide for the menu wraps onto further status lines, so that its end, which
    // says what to do, is not cut away; each line fits and nothing of it is lost.
    void longStatusLinesKeepTheirInstruction()
    {
        const QString warning = "No sound is reaching harkwell from the microphone (USB Microphone). Check that it is "
                                "not muted, or pick another microphone in Settings > Recording.";
        QMenu root;
        MenuRenderer renderer(&root);
        renderer.render({MenuRow::caption(warning), MenuRow::button("Quit", {})});
        root.popup(QPoint(20, 20));
        QTRY_VERIFY(root.isVisible());
        const QList<QAction*> lines = root.actions().mid(0, root.actions().size() - 1);
        QVERIFY(lines.size() >= 2);
        QStringList texts;
        for (const QAction* line : lines) {
            QVERIFY(!line->isEnabled());
            QVERIFY2(root.fontMetrics().horizontalAdvance(line->text()) <= MenuRenderer::kMaxTextWidth, qPrintable(line->text()));
            texts << line->text();
        }
        QCOMPARE(texts.join(' '), warning);
        QVERIFY(texts.last().endsWith("in Settings > Recording."));

        // The window without a tray wraps the same line within its own width.
        MenuWindow window;
        window.render({MenuRow::caption(warning), MenuRow::button("Quit", {})});
        window.show();
        QLabel* label = window.findChild<QLabel*>();
        QVERIFY(label && label->wordWrap() && label->text() == warning);
        QVERIFY(label->height() >= label->heightForWidth(label->width()));
        root.close();
    }

    // Status lines read at 4.5:1 on light and dark, and in a colour of their own beside the rows
    // one can choose, in the menu and in the window that stands in for it.
    // A row too wide for the menu is shortened between words wherever it has them, at any font size:
    // what is left are whole words of the text, so none reads as another.
    void longRowsAreShortenedBetweenWords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qreal>("points");
        const QString failure = "Could not start recording: No PipeWire audio server is running; start it and press Record "
                                "again, or pick another source in the recorder window before the meeting starts.";
        for (const qreal points : {10.0, 11.0, 12.0})
            QTest::addRow("sentence, %g pt", points) << failure << points;
        QTest::addRow("file name with spaces") << QString("Minutes of the quarterly planning group ").repeated(4) + ".md" << 11.0;
    }
    void longRowsAreShortenedBetweenWords()
    {
        QFETCH(QString, text);
        QFETCH(qreal, points);
        QMenu root;
        QFont font = root.font();
        font.setPointSizeF(points);
        root.setFont(font);
        MenuRenderer renderer(&root);
        renderer.render({MenuRow::button(text, {}), MenuRow::button("Quit", {})});
        const QString shown = test::shownText(root.actions().first()->text());
        QVERIFY2(shown != text && shown.contains(QChar(0x2026)), qPrintable(shown));
        QVERIFY(QFontMetrics(font).horizontalAdvance(shown) <= MenuRenderer::kMaxTextWidth);
        const QStringList words = text.split(' ');
        for (const QString& word : shown.split(' ', Qt::SkipEmptyParts))
            QVERIFY2(word == QString(QChar(0x2026)) || words.contains(word), qPrintable(word + " in " + shown));
        QCOMPARE(root.actions().first()->toolTip(), text);
    }

    void statusLinesAreReadableAndApart_data()
    {
        QTest::addColumn<test::Shade>("shade");
        QTest::newRow("light") << test::Shade::Light;
        QTest::newRow("dark") << test::Shade::Dark;
    }
    void statusLinesAreReadableAndApart()
    {
        QFETCH(test::Shade, shade);
        const test::ShadeScope palette(shade);
        const auto check = [](const QImage& image, const QRect& line, const QRect& button, const char* where) {
            const QColor background = image.pixelColor(line.topLeft() + QPoint(1, 1));
            const QColor quiet = ink(image, line, background);
            const QColor action = ink(image, button, background);
            QVERIFY2(Contrast::ratio(quiet, background) >= Contrast::kText,
                qPrintable(QString("%1: %2 on %3").arg(where, quiet.name(), background.name())));
            QVERIFY2(Contrast::ratio(quiet, action) >= 1.5,
                qPrintable(QString("%1: %2 beside %3").arg(where, quiet.name(), action.name())));
        };

        QMenu root;
        MenuRenderer renderer(&root);
        renderer.render({MenuRow::caption("Mirelon not connected"), MenuRow::button("Quit", {})});
        root.popup(QPoint(20, 20));
        QTRY_VERIFY(root.isVisible());
        const QImage menu = root.grab().toImage();
        check(menu, root.actionGeometry(root.actions()[0]), root.actionGeometry(root.actions()[1]), "menu");
        root.close();

        MenuWindow window;
        window.render({MenuRow::caption("Mirelon not connected"), MenuRow::button("Quit", {})});
        window.show();
        const QImage image = window.grab().toImage();
        QWidget* label = window.findChild<QLabel*>();
        QWidget* button = window.findChild<QPushButton*>();
        check(image, QRect(label->mapTo(&window, QPoint()), label->size()),
            QRect(button->mapTo(&window, QPoint()), button->size()), "window");
    }

    // The window that stands in for the tray: a ticking clock or a new count changes its rows in
    // place, so a submenu opened from it stays open; a new shape makes its rows afresh.
    void menuWindowKeepsOpenSubmenusAcrossRefreshes()
    {
        const auto rows = [](const QString& clock, bool extra) {
            MenuRows rows{MenuRow::button("Recording", {}), MenuRow::caption("1 pending"),
                MenuRow::submenu("Vault", {MenuRow::button("a_b.md", {})})};
            rows[0].trailing = clock;
            if (extra)
                rows << MenuRow::button("Quit", {});
            return rows;
        };
        MenuWindow window;
        window.render(rows("0:01", false));
        window.show();
        QPushButton* vault = nullptr;
        for (QPushButton* button : window.findChildren<QPushButton*>())
            if (button->text() == "Vault")
                vault = button;
        QVERIFY(vault && vault->menu());
        QPointer<QMenu> open = vault->menu();
        open->popup(QPoint(200, 20));
        QTRY_VERIFY(open->isVisible());
        QCOMPARE(texts(open), QStringList{"a_b.md"});

        window.render(rows("0:02", false));
        settle();
        QVERIFY(open && open->isVisible());
        QStringList shown;
        for (const QPushButton* button : window.findChildren<QPushButton*>())
            shown << button->text();
        QVERIFY2(shown.contains("Recording  0:02"), qPrintable(shown.join(" | ")));

        open->close();
        window.render(rows("0:03", true));
        settle();
        QVERIFY(!open);  // made afresh
        QCOMPARE(window.findChildren<QPushButton*>().size(), 3);
    }

    // The window's status lines start where its buttons' texts do, with the style's own margins.
    void menuWindowLinesStartWithTheRows_data()
    {
        QTest::addColumn<bool>("roomy");
        QTest::newRow("Fusion") << false;
        QTest::newRow("roomy buttons") << true;
    }

    void menuWindowLinesStartWithTheRows()
    {
        QFETCH(bool, roomy);
        if (roomy)
            QApplication::setStyle(new RoomyStyle);
        MenuWindow window;
        window.render({MenuRow::caption("Capture: starting\u2026"), MenuRow::button("Open capture log", {}),
            MenuRow::header("Captures"), MenuRow::button("Quit", {})});
        window.show();
        const QImage image = window.grab().toImage();
        const QColor background = window.palette().color(QPalette::Window);
        QList<int> starts;
        for (QWidget* row : window.findChildren<QWidget*>())
            if (qobject_cast<QLabel*>(row) || qobject_cast<QPushButton*>(row))
                starts << firstInk(image, QRect(row->mapTo(&window, QPoint()), row->size()), background);
        QApplication::setStyle(QStringLiteral("Fusion"));
        QCOMPARE(starts.size(), 4);
        for (const int start : starts) {
            QVERIFY(start >= 0);
            QVERIFY2(std::abs(start - starts.first()) <= 1, qPrintable(QStringLiteral("texts start at %1, %2, %3 and %4")
                                                                           .arg(starts[0])
                                                                           .arg(starts[1])
                                                                           .arg(starts[2])
                                                                           .arg(starts[3])));
        }
    }

    // A title bar sets the window's name larger and bold, centred between its buttons: a window of
    // a few short rows still has room for it and a button either side.
    void menuWindowHasRoomForItsTitle()
    {
        MenuWindow window;
        window.render({MenuRow::button("Quit", {})});
        window.show();
        QFont title = window.font();
        title.setBold(true);
        title.setPointSizeF(title.pointSizeF() * 1.2);
        const QFontMetrics metrics(title);
        const int needed = metrics.horizontalAdvance(window.windowTitle()) + 2 * 2 * metrics.height();
        QVERIFY2(window.width() >= needed, qPrintable(QString("%1 px wide, %2 needed").arg(window.width()).arg(needed)));
    }

    void shortcutsWorkWhileTheMenuIsOpen_data()
    {
        QTest::addColumn<bool>("fromSubmenu");
        QTest::newRow("menu") << false;
        QTest::newRow("open submenu") << true;
    }

    void shortcutsWorkWhileTheMenuIsOpen()
    {
        QFETCH(bool, fromSubmenu);
        QStringList chosen;
        QMenu root;
        MenuRenderer renderer(&root);
        renderer.render({MenuRow::submenu("Vault", {MenuRow::button("a.md", [&] { chosen << "a.md"; })}),
            MenuRow::button(
                "Search Vault\u2026", [&] { chosen << "search"; }, QKeySequence(Qt::CTRL | Qt::Key_F)),
            MenuRow::button(
                "Quit", [&] { chosen << "quit"; }, QKeySequence(Qt::CTRL | Qt::Key_Q))});
        root.popup(QPoint(20, 20));
        QTRY_VERIFY(root.isVisible());
        QMenu* target = &root;
        if (fromSubmenu) {
            target = submenu(&root, "Vault");
            target->popup(QPoint(220, 20));
            QTRY_VERIFY(target->isVisible());
        }
        QTest::keyClick(target, Qt::Key_F, Qt::ControlModifier);
        QTRY_COMPARE(chosen, QStringList{"search"});
        QTRY_VERIFY(!root.isVisible());
        QVERIFY(!target->isVisible());
    }

    // A letter typed in an open menu chooses the row it marks, so no two rows of one menu share
    // one, and the rows a user reaches most have theirs.
    void accessKeysAreUniqueInEachMenu()
    {
        QStringList chosen;
        ContentView::Actions actions;
        actions.quit = [&] { chosen << "quit"; };
        QMenu root;
        MenuRenderer renderer(&root);
        renderer.render(ContentView::build(busyMenu(QDateTime::currentDateTime()), actions));
        QList<QMenu*> menus;
        collectMenus(&root, menus);
        QVERIFY(menus.size() > 8);
        for (const QMenu* menu : menus) {
            QMap<QChar, QString> taken;
            for (const QAction* action : menu->actions()) {
                const QChar key = AccessKeys::marked(action->text());
                if (key.isNull())
                    continue;
                QVERIFY2(!taken.contains(key),
                    qPrintable(QStringLiteral("\"%1\" and \"%2\" both use %3").arg(taken.value(key), action->text(), key)));
                taken.insert(key, action->text());
            }
        }
        QStringList keyed;
        for (const QMenu* menu : menus)
            for (const QAction* action : menu->actions())
                if (!AccessKeys::marked(action->text()).isNull())
                    keyed << action->text().section(QLatin1Char('\t'), 0, 0);
        for (const char* expected :
            {"&Vault", "&Search Vault\u2026", "Re&fresh", "Se&ttings\u2026", "&Welcome && guide\u2026", "&Quit", "&Dismiss",
                "Recordin&g settings\u2026", "&Unfinished recording 260302-091000", "S&ilent recording 260302-101000",
                "&Send what was recorded", "Open capture &log", "&Connect in Settings\u2026", "L&atest: Team sync", "&Today (1)",
                "&Outbox (1)", "&Inbox (1)", "&Handoff (1)", "&Recent (7 days)", "Open &folder", "Mail &all files (1)\u2026"})
            QVERIFY2(keyed.contains(QString::fromUtf8(expected)),
                qPrintable(QString::fromUtf8(expected) + " not in " + keyed.join(" | ")));

        root.popup(QPoint(20, 20));
        QTRY_VERIFY(root.isVisible());
        QTest::keyClick(&root, Qt::Key_Q);
        QTRY_COMPARE(chosen, QStringList{"quit"});
    }

    void accessKeyLabels_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QChar>("wanted");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("exported");
        QTest::newRow("first letter") << "Quit" << QChar('q') << "&Quit"
                                      << "&Quit";
        QTest::newRow("a word's start before an earlier letter") << "Open capture log" << QChar('l') << "Open capture &log"
                                                                 << "Open capture &log";
        QTest::newRow("inside a word") << "Refresh" << QChar('f') << "Re&fresh"
                                       << "Re&fresh";
        QTest::newRow("a literal ampersand after the key") << "Welcome & guide\u2026" << QChar('w') << "&Welcome && guide\u2026"
                                                           << "&Welcome & guide\u2026";
        // Qt turns the exported label's first "&" into the mark: one before the key would take it.
        QTest::newRow("a literal ampersand before the key") << "Q&A notes" << QChar('n') << "Q&&A &notes"
                                                            << "Q&&A notes";
        // Only the first "&" becomes the mark, so only it is doubled: "_&" shows that "&" itself.
        QTest::newRow("two literal ampersands, no key") << "R&&D_plan.md" << QChar() << "R&&&&D_plan.md"
                                                        << "R&&&D__plan.md";
        QTest::newRow("two literal ampersands apart") << "A & B & C.md" << QChar() << "A && B && C.md"
                                                      << "A && B & C.md";
        QTest::newRow("underscores") << "a_b notes" << QChar('n') << "a_b &notes"
                                     << "a__b &notes";
        QTest::newRow("a letter the text lacks") << "Quit" << QChar('z') << "Quit"
                                                 << "Quit";
    }

    void accessKeyLabels()
    {
        QFETCH(QString, text);
        QFETCH(QChar, wanted);
        QFETCH(QString, label);
        QFETCH(QString, exported);
        const qsizetype index = AccessKeys::assign({text}, {wanted}).first();
        QCOMPARE(AccessKeys::label(text, index), label);
        QCOMPARE(AccessKeys::exportedLabel(text, index), exported);
        // A key an earlier row holds is not given again.
        QCOMPARE(AccessKeys::assign({text, text}, {wanted, wanted}).last(), -1);
    }

    void trayIconIsSquareAndReadsOnAnyPanel_data()
    {
        QTest::addColumn<MenuBarLabel::Content>("content");
        QTest::newRow("count") << MenuBarLabel::content(false, 0, 7);
        QTest::newRow("zero") << MenuBarLabel::content(false, 0, 0);
        QTest::newRow("three digits") << MenuBarLabel::content(false, 0, 348);
        QTest::newRow("recording") << MenuBarLabel::content(true, 3725, 7);
    }

    void trayIconIsSquareAndReadsOnAnyPanel()
    {
        QFETCH(MenuBarLabel::Content, content);
        for (const int side : {16, 22, 24, 32})
            for (const qreal ratio : {1.0, 2.0}) {
                const QPixmap pixmap = MenuBarLabel::render(content, side, ratio);
                QCOMPARE(pixmap.width(), qRound(side * ratio));
                QCOMPARE(pixmap.height(), pixmap.width());
            }
        const QImage icon = MenuBarLabel::render(content, 22).toImage();
        for (const QColor& panel : {QColor(Qt::white), QColor(0xe8e8e8), QColor(0x2d2d2d), QColor(Qt::black)}) {
            const double share = visibleShare(icon, panel, Contrast::kGraphic);
            QVERIFY2(share >= 0.2, qPrintable(QString("%1 of the icon stands out on %2").arg(share).arg(panel.name())));
        }
        for (const QSize& size : MenuBarLabel::icon(content).availableSizes())
            QCOMPARE(size.width(), size.height());
        // White digits on the badge.
        QVERIFY(Contrast::ratio(Qt::white, Brand::badgeColour()) >= Contrast::kText);
        QCOMPARE(MenuBarLabel::badgeText("1234"), QString("999+"));
    }

    // At the size a 1x panel draws it (16 px) the count stays readable: its digits stand at least 7
    // pixels high (about the height of the panel's own text), else the badge is a plain dot, the
    // count in the tool tip; where there is room the digits are there.
    void theCountReadsAtThePanelsSize_data()
    {
        QTest::addColumn<QString>("count");
        QTest::addColumn<int>("side");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<bool>("digits");
        QTest::newRow("one digit, 16 px") << "7" << 16 << 1.0 << true;
        QTest::newRow("two digits, 16 px") << "42" << 16 << 1.0 << true;
        QTest::newRow("three digits, 16 px") << "348" << 16 << 1.0 << false;
        QTest::newRow("one digit, 22 px") << "7" << 22 << 1.0 << true;
        QTest::newRow("three digits, 32 px") << "348" << 32 << 1.0 << true;
        // A 2x display draws the 16-point icon with 32 pixels: room for the digits.
        QTest::newRow("three digits, 16 points at 2x") << "100" << 16 << 2.0 << true;
    }
    void theCountReadsAtThePanelsSize()
    {
        QFETCH(QString, count);
        QFETCH(int, side);
        QFETCH(qreal, ratio);
        QFETCH(bool, digits);
        const QImage icon = MenuBarLabel::render({false, count}, side, ratio).toImage();
        // The badge's middle within its ring (which reaches 0.8 into it): the rows that hold a white
        // digit's pixels.
        const qreal scale = side * ratio / 22.0;
        const QRectF badge = MenuBarLabel::layout(count).badge.adjusted(1, 1, -1, -1);
        const QRect inside = QRectF(QPointF(badge.center().x() * scale - 3, badge.top() * scale),
            QPointF(badge.center().x() * scale + 3, badge.bottom() * scale))
                                 .toRect();
        int top = INT_MAX;
        int bottom = -1;
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            for (int x = inside.left(); x <= inside.right(); ++x)
                if (const QColor pixel = icon.pixelColor(x, y); pixel.alpha() > 200 && pixel.lightness() > 190) {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        const int height = bottom < 0 ? 0 : bottom - top + 1;
        if (digits)
            QVERIFY2(height >= 7, qPrintable(QString("digits %1 px high").arg(height)));
        else
            QVERIFY2(height == 0, qPrintable(QString("digits %1 px high where a dot was wanted").arg(height)));
    }

    // However many digits, the count never covers the microphone: a covered cradle leaves an
    // outline that reads as a padlock.
    void theCountLeavesTheMicrophoneReadable_data()
    {
        QTest::addColumn<QString>("count");
        for (const char* count : {"7", "42", "348", "999+"})
            QTest::newRow(count) << QString::fromLatin1(count);
    }

    void theCountLeavesTheMicrophoneReadable()
    {
        QFETCH(QString, count);
        const MenuBarLabel::Layout layout = MenuBarLabel::layout(count);
        // The badge's light ring reaches 0.8 beyond it.
        const QRectF covered = layout.badge.adjusted(-0.8, -0.8, 0.8, 0.8);
        int inside = 0;
        int hidden = 0;
        for (qreal x = 0; x < 22; x += 0.25)
            for (qreal y = 0; y < 22; y += 0.25)
                if (layout.microphone.contains(QPointF(x, y))) {
                    ++inside;
                    hidden += covered.contains(QPointF(x, y)) ? 1 : 0;
                }
        QVERIFY(inside > 0);
        QVERIFY2(hidden <= inside / 5, qPrintable(QStringLiteral("%1 of %2 points hidden").arg(hidden).arg(inside)));
        QVERIFY(layout.microphone.boundingRect().height() >= 9);
        QVERIFY(QRectF(0, 0, 22, 22).contains(layout.badge));
    }
};

QTEST_MAIN(MenuRendererTest)
#include "tst_menu_renderer.moc"
