#include "app/TrayMenuPlacer.h"

#include "app/TrayMenuPlacement.h"
#include "platform/threads/MainThread.h"

#include <QAction>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

namespace harkwell {

namespace {

// Which way a placed menu's submenus open; unset on a menu Qt placed.
constexpr char kSubmenuSide[] = "harkwell.submenuSide";

QRect availableAt(const QPoint& point)
{
    const QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void setSide(QMenu* menu, std::optional<TrayMenuPlacement::Side> side)
{
    menu->setProperty(kSubmenuSide, side ? QVariant(int(*side)) : QVariant());
}

std::optional<TrayMenuPlacement::Side> sideOf(const QMenu* menu)
{
    const QVariant side = menu->property(kSubmenuSide);
    if (!side.isValid())
        return std::nullopt;
    return TrayMenuPlacement::Side(side.toInt());
}

}  // namespace

TrayMenuPlacer::TrayMenuPlacer(QMenu* menu, QObject* parent) : QObject(parent), m_menu(menu) { m_menu->installEventFilter(this); }

void TrayMenuPlacer::popup(const QRect& icon)
{
    HARKWELL_ASSERT_MAIN_THREAD();
    m_icon = icon;
    if (icon.isEmpty()) {
        m_menu->popup(QCursor::pos());
        return;
    }
    // Qt's own placement from this point is replaced as the menu shows, once its size is known.
    m_menu->popup(icon.bottomLeft());
}

bool TrayMenuPlacer::eventFilter(QObject* watched, QEvent* event)
{
    // Sent after Qt has set the popup's geometry and before the window is mapped.
    if (event->type() == QEvent::Show)
        if (auto* menu = qobject_cast<QMenu*>(watched)) {
            if (menu == m_menu)
                placeMenu(menu);
            else if (auto* parent = qobject_cast<QMenu*>(menu->parentWidget()))
                placeSubmenu(menu, parent);
            // Submenus are made as their menu is built, before it shows.
            watchSubmenus(menu);
        }
    return QObject::eventFilter(watched, event);
}

void TrayMenuPlacer::placeMenu(QMenu* menu)
{
    const auto placement = TrayMenuPlacement::menu(m_icon, availableAt(m_icon.center()), menu->size());
    // Opened anywhere but from the icon, the menu is Qt's to place, and so are its submenus.
    m_icon = QRect();
    setSide(menu, placement ? std::optional(placement->submenus) : std::nullopt);
    if (placement)
        menu->move(placement->topLeft);
}

void TrayMenuPlacer::placeSubmenu(QMenu* submenu, QMenu* parent)
{
    const auto side = sideOf(parent);
    if (!side || !parent->isVisible()) {
        setSide(submenu, std::nullopt);
        return;
    }
    const QRect rowInParent = parent->actionGeometry(submenu->menuAction());
    const QRect row(parent->mapToGlobal(rowInParent.topLeft()), rowInParent.size());
    const QList<QAction*> actions = submenu->actions();
    const int firstRowTop = actions.isEmpty() ? 0 : submenu->actionGeometry(actions.first()).top();
    const TrayMenuPlacement::Placement placement
        = TrayMenuPlacement::submenu(parent->geometry(), row, firstRowTop, submenu->size(), *side, availableAt(row.center()));
    setSide(submenu, placement.submenus);
    submenu->move(placement.topLeft);
}

void TrayMenuPlacer::watchSubmenus(QMenu* menu)
{
    // Installing a filter twice keeps one.
    for (QMenu* submenu : menu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly))
        submenu->installEventFilter(this);
}

}  // namespace harkwell
