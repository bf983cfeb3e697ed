/*
 * A clickable card made from a horizontal layout of child labels, painted by the shared welcome
 * style; the card draws only its background.
 */
#include "onboarding/ActionCard.h"

#include "onboarding/WelcomeStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace harkwell {

ActionCard::ActionCard(const QString& title, const QString& subtitle, const QString& systemIcon, QWidget* parent)
    : QAbstractButton(parent), m_subtitle(subtitle)
{
    // The title's "&" marks the access key: its label, standing for the card, clicks it.
    const QString plain = QString(title).remove(QRegularExpression(QStringLiteral("&(?!&)")));
    setText(plain);
    setAccessibleName(plain);
    setCursor(Qt::PointingHandCursor);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(WelcomeStyle::symbol(systemIcon, this));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    // The label keeps the raw title so that its "&" still underlines the access key; making the
    // card its buddy routes that key to the card.
    auto* titleLabel = new QLabel(title, this);
    titleLabel->setBuddy(this);
    WelcomeStyle::setMedium(titleLabel);
    auto* subtitleLabel = new QLabel(subtitle, this);
    subtitleLabel->setWordWrap(true);
    WelcomeStyle::setCaption(subtitleLabel);
    lines->addWidget(titleLabel);
    lines->addWidget(subtitleLabel);
    layout->addLayout(lines, 1);
    layout->addWidget(WelcomeStyle::chevron(this));
}

// The card's size is whatever the layout of its children needs.
QSize ActionCard::sizeHint() const { return layout() ? layout()->sizeHint() : QAbstractButton::sizeHint(); }

void ActionCard::keyPressEvent(QKeyEvent* event)
{
    // Keys the helper leaves alone get the button's usual handling, such as Space to click.
    if (!WelcomeStyle::pressOnReturn(this, event))
        QAbstractButton::keyPressEvent(event);
}

// Highlighted while pressed or hovered.
void ActionCard::paintEvent(QPaintEvent*) { WelcomeStyle::paintCard(this, isDown() || underMouse()); }

}  // namespace harkwell
