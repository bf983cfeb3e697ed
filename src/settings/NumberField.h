#pragma once
// A number in a text field, shown and read in the user's locale (grouping separators included).
// Text that does not read as a number of the field's kind, or reads as one outside the field's
// range, leaves the value as it was and stays as typed, with the reason beside the field until the
// text is mended; the window holds Save back meanwhile.

#include <QLineEdit>

#include <limits>
#include <optional>

class QLabel;

namespace harkwell {

class NumberField final : public QLineEdit {
    Q_OBJECT
public:
    enum class Kind { Integer, Decimal };

    NumberField(Kind kind, int width, QWidget* parent = nullptr);

    void setValue(double value);
    // The numbers the field takes, both ends included; unbounded until set.
    void setRange(double lowest, double highest = std::numeric_limits<double>::infinity());
    double value() const { return m_value; }
    // The line that says why the text is refused; made with the field, for its row to place.
    QLabel* reasonLine() const { return m_reason; }
    // Why `text` is no number this field takes; nothing when it is one.
    std::optional<QString> problemWith(const QString& text) const;
    // The text as the locale writes `value`.
    static QString format(Kind kind, double value);

signals:
    // Each time the typed text reads as a new number.
    void valueEdited(double value);

private:
    void onTextEdited(const QString& text);
    std::optional<double> read(const QString& text) const;

    Kind m_kind;
    QLabel* m_reason;
    double m_value = 0;
    double m_lowest = -std::numeric_limits<double>::infinity();
    double m_highest = std::numeric_limits<double>::infinity();
};

}  // namespace harkwell
