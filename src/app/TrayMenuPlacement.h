#pragma once
// Where the tray's menu and its submenus open. The menu opens from the tray icon, below a panel at
// the top of the screen and above one at the bottom (beside one at a side), aligned with the icon;
// its submenus open away from the screen edge the icon sits at, and a cascade keeps that way
// until the screen ends, so a submenu never folds back over the menus it came from.

#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

namespace harkwell {

class TrayMenuPlacement {
public:
    enum class Side { Left, Right };
    struct Placement {
        QPoint topLeft;
        Side submenus = Side::Right;  // the way this menu's submenus open

        bool operator==(const Placement&) const = default;
    };

    // The menu of `size` for the icon at `icon`, inside `available` (the screen less its panels),
    // all in the same global coordinates; none when the icon's place is unknown (an empty rectangle).
    static std::optional<Placement> menu(const QRect& icon, const QRect& available, const QSize& size);

    // A submenu of `size` opened from the row `row` of the menu at `parent`, on `side` when it fits
    // there, else on the other side (which its own submenus then keep). Its first row, `firstRowTop`
    // below its top edge, lines up with the row it opened from.
    static Placement submenu(
        const QRect& parent, const QRect& row, int firstRowTop, const QSize& size, Side side, const QRect& available);
};

}  // namespace harkwell
