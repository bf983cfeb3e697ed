/*
 * Shows a path on one line, shortened in the middle to the label's current width but never wider
 * than kWidest, with the whole path kept as the tooltip. The size hints ask for the whole path up
 * to that cap and let a layout shrink it to kNarrowest, and every resize or font change shortens
 * the text again.
 */
#include "settings/ElidedPathLabel.h"

#include <QEvent>

namespace harkwell {

ElidedPathLabel::ElidedPathLabel(QString path, QWidget* parent) : QLabel(parent), m_path(std::move(path))
{
    setTextFormat(Qt::PlainText);
    setToolTip(m_path);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    elide();
}

QSize ElidedPathLabel::sizeHint() const
{
    const int margins = contentsMargins().left() + contentsMargins().right();
    // For example, a path 600 pixels wide with 4 pixels of margins asks for min(604, 460), so 460.
    const int whole = fontMetrics().horizontalAdvance(m_path) + margins;
    return {std::min(whole, kWidest), QLabel::sizeHint().height()};
}

QSize ElidedPathLabel::minimumSizeHint() const
{
    // A path narrower than kNarrowest cannot be squeezed below its own width, so it is never
    // shortened.
    return {std::min(sizeHint().width(), kNarrowest), QLabel::minimumSizeHint().height()};
}

void ElidedPathLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedPathLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        elide();
        // A new font changes the whole path's width, so the hints change too.
        updateGeometry();
    }
}

void ElidedPathLabel::elide()
{
    // Not laid out yet: whole, until the row gives it a width.
    const int room = std::min(contentsRect().width(), kWidest);
    setText(room > 0 ? fontMetrics().elidedText(m_path, Qt::ElideMiddle, room) : m_path);
}

}  // namespace harkwell
