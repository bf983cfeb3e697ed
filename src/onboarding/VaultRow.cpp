/*
 * Builds one clickable card for a detected vault: a button whose layout holds a symbol, the name
 * with badge labels, the path cut in the middle and, when the candidate has a date, a last-opened
 * line. The constructor fills m_badges and m_iconName from the candidate's source and flags, so
 * the accessors report exactly what was drawn. sizeHint defers to that layout, paintEvent draws
 * the card through WelcomeStyle, and Return or Enter press the row as Space does. abbreviatedDate
 * derives a short date format from the locale's long one.
 */
#include "onboarding/VaultRow.h"

#include "onboarding/WelcomeStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace harkwell {

VaultRow::VaultRow(VaultCandidate candidate, const QColor& accent, QWidget* parent)
    : QAbstractButton(parent), m_candidate(std::move(candidate))
{
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(m_candidate.name);

    // Candidates with markers show the box symbol and all others the plain folder; the name is
    // kept so iconName() can report it.
    m_iconName = m_candidate.hasNookwiseMarkers ? QStringLiteral("shippingbox") : QStringLiteral("folder");

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(WelcomeStyle::symbol(m_iconName, this));

    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    auto* name = new QLabel(m_candidate.name, this);
    WelcomeStyle::setMedium(name);
    nameLine->addWidget(name);
    // Badges are appended in a fixed order (registry source, markers, outbox), and the one list
    // feeds both the labels and badges().
    if (m_candidate.source == VaultCandidate::Source::ObsidianRegistry)
        m_badges.append(QStringLiteral("Obsidian"));
    if (m_candidate.hasNookwiseMarkers)
        m_badges.append(QStringLiteral("nookwise"));
    if (m_candidate.hasOutbox)
        m_badges.append(QStringLiteral("_outbox"));
    for (const QString& text : m_badges)
        nameLine->addWidget(badge(text, accent));
    nameLine->addStretch();
    lines->addLayout(nameLine);

    auto* path = new QLabel(this);
    WelcomeStyle::setCaption(path);
    // The text is measured after setCaption has scaled the font, so the 380-pixel cut matches what
    // is drawn; a long path keeps its start and end with an ellipsis between, and the tooltip
    // holds it whole.
    path->setText(path->fontMetrics().elidedText(m_candidate.path, Qt::ElideMiddle, 380));
    path->setToolTip(m_candidate.path);
    lines->addWidget(path);

    // Without a date m_lastOpened stays null, which lastOpenedText() reads as an empty string.
    if (m_candidate.lastOpened) {
        m_lastOpened
            = new QLabel(QStringLiteral("Last opened ") + abbreviatedDate(m_candidate.lastOpened->toLocalTime().date()), this);
        WelcomeStyle::setCaption(m_lastOpened, WelcomeStyle::Tone::Tertiary);
        lines->addWidget(m_lastOpened);
    }
    layout->addLayout(lines, 1);
    layout->addWidget(WelcomeStyle::chevron(this));
}

QString VaultRow::abbreviatedDate(const QDate& date, const QLocale& locale)
{
    // The locale's long form without the weekday and with the month's short name: "Feb 3, 2026",
    // "3. Feb. 2026"; the short form's "2/3/26" reads as a code, not a date.
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Matches a four-letter day token with the separator and spaces after it, or with those before
    // it. For example, "dddd, MMMM d, yyyy" loses "dddd, " and becomes "MMMM d, yyyy", then "MMM
    // d, yyyy" after the month replace.
    static const QRegularExpression weekday(QStringLiteral("d{4}[,.]?\\s*|\\s*[,.]?\\s*d{4}"));
    format.remove(weekday);
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    // trimmed() drops any space left behind where the weekday stood at either end of the format.
    return locale.toString(date, format.trimmed());
}

QString VaultRow::lastOpenedText() const { return m_lastOpened ? m_lastOpened->text() : QString(); }

// The button's own hint knows nothing of the child labels, so the row reports its layout's size.
QSize VaultRow::sizeHint() const { return layout() ? layout()->sizeHint() : QAbstractButton::sizeHint(); }

void VaultRow::keyPressEvent(QKeyEvent* event)
{
    if (!WelcomeStyle::pressOnReturn(this, event))
        QAbstractButton::keyPressEvent(event);
}

// The card is highlighted while it is held down or under the mouse.
void VaultRow::paintEvent(QPaintEvent*) { WelcomeStyle::paintCard(this, isDown() || underMouse()); }

QLabel* VaultRow::badge(const QString& text, const QColor& accent)
{
    auto* label = new QLabel(text, this);
    WelcomeStyle::setCaption(label);
    // The pill background is the accent at 15 % opacity; the text keeps the caption tint that
    // setCaption gave it.
    label->setStyleSheet(QStringLiteral("QLabel { background: rgba(%1, %2, %3, 0.15); border-radius: 3px; padding: 1px 6px; }")
                             .arg(accent.red())
                             .arg(accent.green())
                             .arg(accent.blue()));
    return label;
}

}  // namespace harkwell
