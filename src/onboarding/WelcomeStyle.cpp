/*
 * Small helpers that give the welcome window's labels and cards a shared look. Caption, secondary
 * and tertiary text are made by scaling a label's font and lowering the alpha of its palette's
 * text colour. Symbol labels draw a named icon in a colour chosen against the window background.
 * Cards are painted as a translucent rounded rectangle, with a ring when focused, and
 * pressOnReturn lets a card's keyPressEvent turn Return or Enter into a click before the button's
 * own handling.
 */
#include "onboarding/WelcomeStyle.h"

#include "foundation/Contrast.h"
#include "foundation/Symbols.h"

#include <QAbstractButton>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPen>
#include <QStyle>
#include <QWidget>

namespace harkwell {

namespace {

// Works through the label's palette rather than a style sheet, so only the alpha of the current
// text colour changes: 0.65 reads as secondary and 0.45 as tertiary.
void tint(QLabel* label, qreal alpha)
{
    QPalette palette = label->palette();
    QColor text = palette.color(QPalette::WindowText);
    text.setAlphaF(alpha);
    palette.setColor(QPalette::WindowText, text);
    label->setPalette(palette);
}

void scaleFont(QLabel* label, qreal factor)
{
    QFont font = label->font();
    // The new size is relative to the current one, so styling one label twice compounds: 0.85
    // twice gives 0.7225 of the original size.
    font.setPointSizeF(font.pointSizeF() * factor);
    label->setFont(font);
}

// The window's symbols, in a colour that reads on a light and a dark palette alike.
QIcon iconFor(const QString& symbol, const QPalette& palette, const QColor& colour)
{
    // An invalid colour (the default argument) means no accent was given, and the palette's
    // secondary text colour is used instead.
    const QColor drawn = colour.isValid() ? Contrast::readable(colour, palette.color(QPalette::Window), Contrast::kGraphic)
                                          : Contrast::secondaryText(palette);
    return Symbols::icon(Symbols::byName(symbol), drawn);
}

}  // namespace

void WelcomeStyle::setCaption(QLabel* label, Tone tone)
{
    scaleFont(label, 0.85);
    // Captions are drawn at 85 % size; the Secondary tone keeps 65 % alpha and any other tone gets
    // 45 %.
    tint(label, tone == Tone::Secondary ? 0.65 : 0.45);
}

void WelcomeStyle::setSecondary(QLabel* label) { tint(label, 0.65); }

void WelcomeStyle::setMedium(QLabel* label)
{
    QFont font = label->font();
    font.setWeight(QFont::Medium);
    label->setFont(font);
}

void WelcomeStyle::setHeadline(QLabel* label)
{
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
}

QLabel* WelcomeStyle::symbol(const QString& name, QWidget* parent, int size, const QColor& colour)
{
    auto* label = new QLabel(parent);
    // The object name carries the symbol, so the icon label can be found by its symbol name.
    label->setObjectName(QStringLiteral("symbol:") + name);
    label->setFixedSize(size, size);
    label->setAlignment(Qt::AlignCenter);
    // The icon fills two thirds of the square and leaves a margin around it: the default 36 gives
    // 24 pixels, and 20 gives 13 through integer division.
    const int pixels = size * 2 / 3;
    // The colour is chosen against the parent's palette, so parent must not be null.
    label->setPixmap(iconFor(name, parent->palette(), colour).pixmap(pixels, pixels));
    return label;
}

QLabel* WelcomeStyle::chevron(QWidget* parent)
{
    auto* label = new QLabel(QStringLiteral("›"), parent);
    tint(label, 0.45);
    return label;
}

bool WelcomeStyle::pressOnReturn(QAbstractButton* card, QKeyEvent* event)
{
    // Any modifier other than the keypad one refuses the key, so Shift+Return falls through to the
    // button while the keypad's Enter is taken.
    if ((event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) || event->modifiers() & ~Qt::KeypadModifier)
        return false;
    // animateClick shows the pressed state briefly and then emits clicked, as a Space press would.
    card->animateClick();
    event->accept();
    return true;
}

void WelcomeStyle::paintCard(QWidget* card, bool highlighted)
{
    QPainter painter(card);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = card->palette().color(QPalette::WindowText);
    // The fill alpha is 0.14 when highlighted and 0.08 otherwise.
    fill.setAlphaF(highlighted ? 0.14 : 0.08);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(card->rect()), 8, 8);
    // Keyboard focus gets the ring buttons draw, in the highlight colour, so that Tab shows where it is.
    if (card->hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(card->palette().color(QPalette::Highlight), 2));
        // Inset by one pixel so the 2-pixel pen stays inside the widget, with radius 7 to follow
        // the fill's radius of 8.
        painter.drawRoundedRect(QRectF(card->rect()).adjusted(1, 1, -1, -1), 7, 7);
    }
}

}  // namespace harkwell
