// Where the tray's menu opens: from the tray icon, above or below it and aligned with it, inside
// the free part of the screen; and a cascade of submenus that keeps one way instead of folding back
// over the menus it came from.

#include "app/MenuRenderer.h"
#include "app/TrayMenuPlacement.h"
#include "app/TrayMenuPlacer.h"
#include "support/WidgetShot.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QTest>

using namespace harkwell;
using Side = TrayMenuPlacement::Side;

// Lets the Side enum travel through QVariant, which the QTest data columns and QFETCH need for the
// "submenus", "side" and "then" columns.
Q_DECLARE_METATYPE(TrayMenuPlacement::Side)

namespace {

// Returns the menu of the first action that has one, or nullptr if no action does; in cascade()
// each level's first submenu is the way down.
QMenu* firstSubmenu(const QMenu* menu)
{
    for (const QAction* action : menu->actions())
        if (action->menu())
            return action->menu();
    return nullptr;
}

// Vault ▸ Outbox ▸ day ▸ folder ▸ files, each level with a few rows around the way down.
MenuRows cascade()
{
    // Root ▸ Vault ▸ Outbox ▸ Today ▸ 260110-b gives four submenu levels below the root, which the
    // depth loop walks one by one.
    MenuRows files;
    for (int i = 0; i < 4; ++i)
        files << MenuRow::button(QStringLiteral("file-%1.pdf").arg(i), {});
    const MenuRows folder{
        MenuRow::submenu(QStringLiteral("260110-b (4)"), files), MenuRow::button(QStringLiteral("Open folder"), {})};
    const MenuRows day{MenuRow::submenu(QStringLiteral("Today (1)"), folder), MenuRow::button(QStringLiteral("Older (3)"), {})};
    const MenuRows vault{
        MenuRow::submenu(QStringLiteral("Outbox (1)"), day), MenuRow::button(QStringLiteral("Search Vault\u2026"), {})};
    return {MenuRow::button(QStringLiteral("Record\u2026"), {}), MenuRow::submenu(QStringLiteral("Vault"), vault),
        MenuRow::button(QStringLiteral("Quit"), {})};
}

}  // namespace

class MenuPlacementTest : public QObject {
    Q_OBJECT
private slots:
    void theMenuOpensFromTheIcon_data()
    {
        QTest::addColumn<QRect>("icon");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("menu");
        QTest::addColumn<QPoint>("topLeft");
        QTest::addColumn<Side>("submenus");
        const QSize menu(300, 400);
        // A 28-pixel panel along the top of a 1920 × 1080 screen.
        const QRect belowTopPanel(0, 28, 1920, 1052);
        // The icon spans 1880..1901, so a 300-wide menu whose right column is also 1901 starts at
        // 1602; it opens at the available top, 28, just under the panel.
        QTest::newRow("top panel, icon at the right")
            << QRect(1880, 3, 22, 22) << belowTopPanel << menu << QPoint(1902 - 300, 28) << Side::Left;
        QTest::newRow("top panel, icon at the left")
            << QRect(10, 3, 22, 22) << belowTopPanel << menu << QPoint(10, 28) << Side::Right;
        // The icon ends at column 1919, the screen's last, so right-aligning gives 1920 - 300 =
        // 1620 and the menu still fits.
        QTest::newRow("top panel, icon at the screen's right edge")
            << QRect(1898, 3, 22, 22) << belowTopPanel << menu << QPoint(1620, 28) << Side::Left;
        // The available area ends at row 1043, so a 400-tall menu sitting on it starts at 1044 -
        // 400 = 644.
        QTest::newRow("bottom panel, icon at the right")
            << QRect(1880, 1049, 22, 22) << QRect(0, 0, 1920, 1044) << menu << QPoint(1602, 1044 - 400) << Side::Left;
        QTest::newRow("bottom panel, a menu taller than the room above")
            << QRect(1880, 1049, 22, 22) << QRect(0, 0, 1920, 1044) << QSize(300, 1200) << QPoint(1602, 0) << Side::Left;
        // The menu starts at the panel's inner edge, 48; opening at the icon's row, 1040, would
        // run past 1080, so it rises to 1080 - 400 = 680.
        QTest::newRow("left panel") << QRect(13, 1040, 22, 22) << QRect(48, 0, 1872, 1080) << menu << QPoint(48, 680)
                                    << Side::Right;
        QTest::newRow("right panel") << QRect(1885, 40, 22, 22) << QRect(0, 0, 1872, 1080) << menu << QPoint(1872 - 300, 40)
                                     << Side::Left;
        // A tray that reserves no edge: the icon's half of the screen decides.
        QTest::newRow("no panel reserved, bottom right")
            << QRect(1250, 770, 22, 22) << QRect(0, 0, 1280, 800) << menu << QPoint(972, 370) << Side::Left;
        // Top left half: the left edge follows the icon at 4 and the top is one below its last
        // row, 25 + 1 = 26.
        QTest::newRow("no panel reserved, top left")
            << QRect(4, 4, 22, 22) << QRect(0, 0, 1280, 800) << menu << QPoint(4, 26) << Side::Right;
        // At scale 2 the geometry comes in device-independent pixels: a 2560 × 1440 screen is 1280 × 720.
        QTest::newRow("scale 2, top panel at the right")
            << QRect(1255, 2, 16, 16) << QRect(0, 20, 1280, 700) << menu << QPoint(1271 - 300, 20) << Side::Left;
    }

    void theMenuOpensFromTheIcon()
    {
        QFETCH(QRect, icon);
        QFETCH(QRect, available);
        QFETCH(QSize, menu);
        QFETCH(QPoint, topLeft);
        QFETCH(Side, submenus);
        const auto placement = TrayMenuPlacement::menu(icon, available, menu);
        QVERIFY(placement);
        QCOMPARE(placement->topLeft, topLeft);
        QCOMPARE(placement->submenus, submenus);
        // menu.boundedTo(available.size()) shrinks the 1200-tall case to 1044 rows, so every row
        // checks that the shown part lies in the free area.
        QVERIFY(available.contains(QRect(placement->topLeft, menu.boundedTo(available.size()))));
    }

    void anUnknownIconLeavesTheMenuToQt()
    {
        // Both an empty rect and a zero-sized one at (100, 100) yield no placement.
        QVERIFY(!TrayMenuPlacement::menu(QRect(), QRect(0, 0, 1920, 1080), QSize(300, 400)));
        QVERIFY(!TrayMenuPlacement::menu(QRect(100, 100, 0, 0), QRect(0, 0, 1920, 1080), QSize(300, 400)));
    }

    void submenusKeepTheirWay_data()
    {
        QTest::addColumn<QRect>("parent");
        QTest::addColumn<Side>("side");
        QTest::addColumn<int>("rowTop");
        QTest::addColumn<QPoint>("topLeft");
        QTest::addColumn<Side>("then");
        // Parents 300 wide: one spans 1600..1899 at the right, the other 20..319 at the left.
        const QRect right(1600, 28, 300, 400);
        const QRect left(20, 28, 300, 400);
        // 1600 - 250 = 1350 puts the 250-wide submenu just clear of the parent's left edge; its
        // top, 96, is 4 above the row at 100.
        QTest::newRow("left, with room") << right << Side::Left << 100 << QPoint(1600 - 250, 96) << Side::Left;
        // Opening right starts one past the parent's last column, 319 + 1 = 320.
        QTest::newRow("right, with room") << left << Side::Right << 100 << QPoint(320, 96) << Side::Right;
        // Going left would start at 20 - 250 = -230, off the screen, so it opens right at 320, and
        // the returned side says later levels keep going right.
        QTest::newRow("left, at the screen's left edge: turns right for good")
            << left << Side::Left << 100 << QPoint(320, 96) << Side::Right;
        // Going right would end at 1900 + 250 = 2150, beyond 1920, so it opens left at 1350.
        QTest::newRow("right, at the screen's right edge: turns left for good")
            << right << Side::Right << 100 << QPoint(1350, 96) << Side::Left;
        // From 96 a 300-tall submenu would reach 1396, past 1080, so it rises to 1080 - 300 = 780.
        QTest::newRow("a row near the bottom lifts the submenu")
            << right << Side::Left << 1000 << QPoint(1350, 780) << Side::Left;
    }

    void submenusKeepTheirWay()
    {
        QFETCH(QRect, parent);
        QFETCH(Side, side);
        QFETCH(int, rowTop);
        QFETCH(QPoint, topLeft);
        QFETCH(Side, then);
        // The row spans the parent's full width and is 24 high.
        const QRect row(parent.left(), rowTop, parent.width(), 24);
        const auto placement = TrayMenuPlacement::submenu(parent, row, 4, QSize(250, 300), side, QRect(0, 0, 1920, 1080));
        QCOMPARE(placement.topLeft, topLeft);
        QCOMPARE(placement.submenus, then);
    }

    // Opened from an icon in a corner, each submenu of Vault ▸ Outbox ▸ day ▸ folder opens on the
    // same side, clear of the menu it came from; left to Qt, the second one folds back over the first.
    void aCascadeFromTheIconNeverFoldsBack_data()
    {
        QTest::addColumn<bool>("right");
        QTest::addColumn<bool>("bottom");
        QTest::newRow("icon at the top right") << true << false;
        QTest::newRow("icon at the bottom left") << false << true;
    }

    void aCascadeFromTheIconNeverFoldsBack()
    {
        QFETCH(bool, right);
        QFETCH(bool, bottom);
        const test::ShadeScope shade(test::Shade::Light);
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // With 22 × 22, left at available.right() - 25 puts the icon's right column 4 inside the
        // edge; top at available.bottom() - 21 puts its last row on the bottom edge.
        const QRect icon(
            right ? available.right() - 25 : available.left() + 4, bottom ? available.bottom() - 21 : available.top(), 22, 22);
        QMenu root;
        MenuRenderer renderer(&root);
        renderer.render(cascade());
        TrayMenuPlacer placer(&root);
        placer.popup(icon);
        // The popup shows through the event loop, so QTRY_VERIFY keeps retrying until it is
        // visible.
        QTRY_VERIFY(root.isVisible());
        QCOMPARE(right ? root.geometry().right() : root.geometry().left(), right ? icon.right() : icon.left());
        // Above the icon the menu's last row is the one just above the icon; below it, its first
        // row is the one just under it.
        if (bottom)
            QCOMPARE(root.geometry().bottom(), icon.top() - 1);
        else
            QCOMPARE(root.geometry().top(), icon.bottom() + 1);

        QMenu* parent = &root;
        for (int depth = 1; depth <= 4; ++depth) {
            QMenu* next = firstSubmenu(parent);
            QVERIFY(next);
            // Making the submenu's own action active in its parent is what opens that submenu; the
            // next line waits until it is visible.
            parent->setActiveAction(next->menuAction());
            QTRY_VERIFY(next->isVisible());
            const QRect outer = parent->geometry();
            const QRect inner = next->geometry();
            // The inner menu must lie wholly beyond the outer one on the cascade's side, left of
            // it when the icon is at the right, with no overlap.
            QVERIFY2(right ? inner.right() < outer.left() : inner.left() > outer.right(),
                qPrintable(QStringLiteral("level %1 at %2..%3, its menu at %4..%5")
                               .arg(depth)
                               .arg(inner.left())
                               .arg(inner.right())
                               .arg(outer.left())
                               .arg(outer.right())));
            // Every level must also stay inside the free part of the screen.
            QVERIFY(available.contains(inner));
            parent = next;
        }
        // The screen as a person would see it, the icon outlined, for a look at the cascade.
        QImage screen(available.size(), QImage::Format_ARGB32);
        screen.fill(QColor(0x44, 0x55, 0x66));
        QPainter painter(&screen);
        // Shifting by the available top-left turns screen coordinates into the image's, which
        // starts at that corner.
        painter.fillRect(icon.translated(-available.topLeft()), QColor(0xff, 0xcc, 0x00));
        // Each step goes down to the first submenu only while it is open, so the loop stops after
        // the deepest one shown.
        for (QMenu* menu = &root; menu;
             menu = firstSubmenu(menu) && firstSubmenu(menu)->isVisible() ? firstSubmenu(menu) : nullptr)
            menu->render(&painter, menu->geometry().topLeft() - available.topLeft());
        painter.end();
        QVERIFY(
            screen.save(test::screenshotFolder() + (right ? "/menu-cascade-top-right.png" : "/menu-cascade-bottom-left.png")));
        root.close();
    }

    // Opened at the pointer (no icon geometry, as over D-Bus), the menu stays where Qt puts it.
    void withoutAnIconTheMenuOpensAtThePointer()
    {
        QMenu root;
        MenuRenderer renderer(&root);
        renderer.render(cascade());
        TrayMenuPlacer placer(&root);
        QCursor::setPos(QPoint(50, 60));
        // An empty rect gives no icon geometry, so the placer has nothing to align to.
        placer.popup(QRect());
        QTRY_VERIFY(root.isVisible());
        // The menu's top-left lands on the cursor set above, (50, 60), as Qt places it.
        QCOMPARE(root.geometry().topLeft(), QCursor::pos());
        root.close();
    }
};

// QTEST_MAIN creates the QApplication that the QMenu and QScreen calls above need, then runs each
// slot.
QTEST_MAIN(MenuPlacementTest)
#include "tst_menu_placement.moc"
