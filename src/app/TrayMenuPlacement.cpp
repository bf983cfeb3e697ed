#include "app/TrayMenuPlacement.h"

#include <algorithm>

namespace harkwell {

namespace {

// `start` moved as little as needed for [start, start + length) to lie in [low, high]; the low end
// wins when it cannot.
int clampInto(int start, int length, int low, int high) { return std::max(low, std::min(start, high + 1 - length)); }

}  // namespace

std::optional<TrayMenuPlacement::Placement> TrayMenuPlacement::menu(const QRect& icon, const QRect& available, const QSize& size)
{
    if (icon.isEmpty() || available.isEmpty())
        return std::nullopt;
    const bool rightHalf = icon.center().x() >= available.center().x();
    Placement placement;
    QPoint& at = placement.topLeft;
    // A panel reserves its edge of the screen: an icon outside the free area tells which edge.
    if (icon.right() < available.left() || icon.left() > available.right()) {
        const bool leftPanel = icon.right() < available.left();
        at.setX(leftPanel ? icon.right() + 1 : icon.left() - size.width());
        at.setY(icon.top());
        placement.submenus = leftPanel ? Side::Right : Side::Left;
    } else {
        bool below = icon.center().y() < available.center().y();
        if (icon.bottom() < available.top())
            below = true;
        else if (icon.top() > available.bottom())
            below = false;
        at.setY(below ? icon.bottom() + 1 : icon.top() - size.height());
        // Aligned with the icon's edge on the side of the screen it is on, so the menu grows
        // toward the room there is.
        at.setX(rightHalf ? icon.right() + 1 - size.width() : icon.left());
        placement.submenus = rightHalf ? Side::Left : Side::Right;
    }
    at.setX(clampInto(at.x(), size.width(), available.left(), available.right()));
    at.setY(clampInto(at.y(), size.height(), available.top(), available.bottom()));
    return placement;
}

TrayMenuPlacement::Placement TrayMenuPlacement::submenu(
    const QRect& parent, const QRect& row, int firstRowTop, const QSize& size, Side side, const QRect& available)
{
    const int onRight = parent.right() + 1;
    const int onLeft = parent.left() - size.width();
    const bool fitsRight = onRight + size.width() - 1 <= available.right();
    const bool fitsLeft = onLeft >= available.left();
    if (side == Side::Right && !fitsRight && fitsLeft)
        side = Side::Left;
    else if (side == Side::Left && !fitsLeft && fitsRight)
        side = Side::Right;
    else if (!fitsLeft && !fitsRight)
        side = available.right() - parent.right() >= parent.left() - available.left() ? Side::Right : Side::Left;
    Placement placement;
    placement.submenus = side;
    placement.topLeft.setX(clampInto(side == Side::Right ? onRight : onLeft, size.width(), available.left(), available.right()));
    placement.topLeft.setY(clampInto(row.top() - firstRowTop, size.height(), available.top(), available.bottom()));
    return placement;
}

}  // namespace harkwell
