/*
 * Keeps a number behind a line edit. Typed text is checked by problemWith, and a readable in-range
 * number becomes the value and is signalled; leaving the field rewrites it the way the locale
 * writes it. The reason label comes from FormSection together with the field, and it carries each
 * refusal until the text reads again.
 */
#include "settings/NumberField.h"

#include "settings/FormSection.h"

#include <QLabel>
#include <QLocale>

#include <cmath>
#include <limits>

namespace harkwell {

NumberField::NumberField(Kind kind, int width, QWidget* parent)
    : QLineEdit(parent), m_kind(kind), m_reason(FormSection::reason(parent))
{
    setFixedWidth(width);
    // textEdited fires only for the user's typing, not for setText, so setValue and the
    // reformatting on leaving never run the check or emit valueEdited.
    connect(this, &QLineEdit::textEdited, this, &NumberField::onTextEdited);
    // Once the user leaves the field it shows the value it holds, the way the locale writes it; a
    // refused text stays, with its reason, so that nothing is put back unseen.
    connect(this, &QLineEdit::editingFinished, this, [this] {
        if (!FormSection::problem(this))
            setText(format(m_kind, m_value));
    });
}

QString NumberField::format(Kind kind, double value)
{
    const QLocale locale;
    if (kind == Kind::Integer)
        return locale.toString(static_cast<qlonglong>(value));
    return locale.toString(value, 'f', QLocale::FloatingPointShortest);
}

void NumberField::setValue(double value)
{
    m_value = value;
    setText(format(m_kind, value));
    // A value set from code clears any shown reason and is not checked against the range.
    FormSection::setProblem(this, m_reason, std::nullopt);
}

void NumberField::setRange(double lowest, double highest)
{
    m_lowest = lowest;
    m_highest = highest;
}

std::optional<double> NumberField::read(const QString& text) const
{
    const QLocale locale;
    bool ok = false;
    const double parsed = locale.toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(parsed))
        return std::nullopt;
    return parsed;
}

std::optional<QString> NumberField::problemWith(const QString& text) const
{
    const QLocale locale;
    const std::optional<double> parsed = read(text);
    if (!parsed)
        return m_kind == Kind::Integer ? QStringLiteral("Not a number: type a whole number.")
                                       : QStringLiteral("Not a number: type a number, such as %1.").arg(format(m_kind, 0.5));
    // The whole-number check comes before the range check: with a range of 1 and up, "2.5" gets
    // "Type a whole number." rather than a range message. A magnitude above the largest int is
    // refused the same way, so a later cast to int stays in range.
    if (m_kind == Kind::Integer
        && (*parsed != std::trunc(*parsed) || std::abs(*parsed) > double(std::numeric_limits<int>::max())))
        return QStringLiteral("Type a whole number.");
    // With setRange(1) the top stays infinite, so 0 is told "Type 1 or more."; with neither end
    // set, no finite number is out of range.
    const bool bounded = std::isfinite(m_lowest) && std::isfinite(m_highest);
    if (*parsed < m_lowest || *parsed > m_highest) {
        if (bounded)
            return QStringLiteral("Type a number from %1 to %2.").arg(format(m_kind, m_lowest), format(m_kind, m_highest));
        if (std::isfinite(m_lowest))
            return QStringLiteral("Type %1 or more.").arg(format(m_kind, m_lowest));
        return QStringLiteral("Type %1 or less.").arg(format(m_kind, m_highest));
    }
    return std::nullopt;
}

void NumberField::onTextEdited(const QString& text)
{
    const std::optional<QString> problem = problemWith(text);
    FormSection::setProblem(this, m_reason, problem);
    if (problem)
        return;
    const double parsed = *read(text);
    // Text that reads as the number already held, such as "1,000" when the value is 1000, changes
    // nothing and emits nothing.
    if (parsed == m_value)
        return;
    m_value = parsed;
    emit valueEdited(parsed);
}

}  // namespace harkwell
