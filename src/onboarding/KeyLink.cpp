/*
 * A label that shows one escaped link, takes Tab focus as a single stop, draws its own focus
 * rectangle, and emits linkActivated on Return, Enter or Space.
 */
#include "onboarding/KeyLink.h"

#include <QKeyEvent>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace harkwell {

KeyLink::KeyLink(const QString& href, const QString& text, QWidget* parent)
    : QLabel(QStringLiteral("<a href=\"%1\">%2</a>").arg(href.toHtmlEscaped(), text.toHtmlEscaped()), parent), m_href(href)
{
    // Mouse-only link interaction stops the label from stepping Tab through its links, which
    // leaves focus to the widget itself.
    setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(text);
}

void KeyLink::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // The same signal and href that a mouse click on the link emits.
        emit linkActivated(m_href);
        return;
    default:
        QLabel::keyPressEvent(event);
    }
}

void KeyLink::paintEvent(QPaintEvent* event)
{
    // The focus frame is drawn over the finished label, around its contents.
    QLabel::paintEvent(event);
    if (!hasFocus())
        return;
    QStylePainter painter(this);
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = contentsRect();
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
}

}  // namespace harkwell
