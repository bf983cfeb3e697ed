#pragma once
// Opens the tray's menu from the tray icon and lays its submenus out one way (TrayMenuPlacement),
// for a menu this application draws (an XEmbed tray; a panel that draws the menu from its D-Bus
// export places it itself). Without the icon's geometry the menu opens at the pointer and Qt places
// it and its submenus as it always has. Main thread only.

#include <QObject>
#include <QRect>

class QMenu;

namespace harkwell {

class TrayMenuPlacer final : public QObject {
public:
    explicit TrayMenuPlacer(QMenu* menu, QObject* parent = nullptr);

    // Opens the menu beside `icon` (global, device-independent pixels); an empty rectangle, an icon
    // whose place is unknown, opens it at the pointer.
    void popup(const QRect& icon);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeMenu(QMenu* menu);
    void placeSubmenu(QMenu* submenu, QMenu* parent);
    void watchSubmenus(QMenu* menu);

    QMenu* m_menu;
    QRect m_icon;
};

}  // namespace harkwell
