/*
 * Paints the button as the style does, then a 2-pixel highlight-coloured ring, but only while it
 * has focus.
 */
#include "foundation/FooterButton.h"

#include <QPainter>
#include <QPen>

namespace harkwell {

void FooterButton::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    // Inset by one pixel so the 2-pixel pen stays inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
}

}  // namespace harkwell
