/*
 * Builds a form with an optional bold title, a framed two-column layout, and a small caption below
 * that is hidden while empty. Static helpers that the settings tabs share tint labels by tone and
 * make captions, reason labels, link-styled buttons and horizontal rows. They also mark a field
 * with a problem or a pending check through dynamic properties, which holdsSave reads back to hold
 * back Save.
 */
#include "settings/FormSection.h"

#include "foundation/Contrast.h"

#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace harkwell {

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent)
{
    auto* outer = new QVBoxLayout(this);
    // The bottom margin separates sections stacked in one column.
    outer->setContentsMargins(0, 0, 0, 8);
    outer->setSpacing(4);
    if (!header.isEmpty()) {
        auto* title = new QLabel(header, this);
        QFont font = title->font();
        font.setBold(true);
        title->setFont(font);
        outer->addWidget(title);
    }
    auto* box = new QFrame(this);
    box->setFrameShape(QFrame::StyledPanel);
    m_form = new QFormLayout(box);
    m_form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // On a narrow window a field too wide for the space beside its label goes below the label.
    m_form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    m_form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    outer->addWidget(box);
    // Hidden until setFooter gives it text.
    m_footer = caption(QString(), this);
    m_footer->hide();
    outer->addWidget(m_footer);
}

void FormSection::addRow(const QString& label, QWidget* field, QWidget* named)
{
    m_form->addRow(label, field);
    // Only a combo box, or a control given as `named`, gets a buddy and an accessible name; any
    // other field is just added.
    if (!named && !qobject_cast<QComboBox*>(field))
        return;
    if (!named)
        named = field;
    // The buddy lets the label's mnemonic move focus to the named control.
    if (auto* shown = qobject_cast<QLabel*>(m_form->labelForField(field)))
        shown->setBuddy(named);
    nameAfter(named, label);
}

void FormSection::nameAfter(QWidget* control, const QString& label)
{
    QString name;
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label[i] == u'&' && i + 1 < label.size())
            ++i;
        name += label[i];
    }
    name = name.trimmed();
    if (name.endsWith(u':'))
        name.chop(1);
    control->setAccessibleName(name);
}

// One widget spanning both columns, with no label.
void FormSection::addRow(QWidget* wide) { m_form->addRow(wide); }

void FormSection::setRowVisible(QWidget* field, bool visible) { m_form->setRowVisible(field, visible); }

void FormSection::setFooter(const QString& text)
{
    m_footer->setText(text);
    m_footer->setVisible(!text.isEmpty());
}

QColor FormSection::colour(Tone tone, const QPalette& palette)
{
    switch (tone) {
    case Tone::Normal:
        // Normal breaks out to the palette's own WindowText, below the switch.
        break;
    case Tone::Secondary:
        // The secondary colour is made readable against the window background, at the kQuietText
        // level Contrast defines.
        return Contrast::readable(Contrast::secondaryText(palette), palette.color(QPalette::Window), Contrast::kQuietText);
    case Tone::Warning:
        return Contrast::warningText(palette);
    case Tone::Error:
        return Contrast::errorText(palette);
    }
    return palette.color(QPalette::WindowText);
}

void FormSection::setTone(QLabel* label, Tone tone)
{
    // Reads the colours from whatever holds the label, so the tone is chosen against the
    // background it sits on; a label with no parent uses its own palette.
    QPalette palette = label->parentWidget() ? label->parentWidget()->palette() : label->palette();
    palette.setColor(QPalette::WindowText, colour(tone, palette));
    label->setPalette(palette);
}

QLabel* FormSection::caption(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    // For example, a 12-point font becomes 10.2 points.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    setTone(label, Tone::Secondary);
    return label;
}

QLabel* FormSection::reason(QWidget* parent)
{
    // The size of the text it speaks of, not a caption's: it is what stands between the user and Save.
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    setTone(label, Tone::Error);
    // Beside a narrow field it takes the rest of the row rather than wrapping in a sliver of it.
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    label->hide();
    return label;
}

void FormSection::setProblem(QWidget* field, QLabel* reason, const std::optional<QString>& problem)
{
    if (reason) {
        // No problem clears the text and hides the label; an empty string still counts as a
        // problem, shown blank.
        reason->setText(problem.value_or(QString()));
        reason->setVisible(problem.has_value());
    }
    // An invalid QVariant stands for no problem, which problem() turns back into nullopt.
    field->setProperty(kProblemProperty, problem ? QVariant(*problem) : QVariant());
}

void FormSection::setPending(QWidget* field, bool pending)
{
    // Not pending is stored as no value, which toBool() reads as false.
    field->setProperty(kPendingProperty, pending ? QVariant(true) : QVariant());
}

bool FormSection::holdsSave(const QWidget* field)
{
    // Either a problem or a check still running holds Save back.
    return problem(field).has_value() || field->property(kPendingProperty).toBool();
}

std::optional<QString> FormSection::problem(const QWidget* field)
{
    const QVariant value = field->property(kProblemProperty);
    return value.isValid() ? std::optional<QString>(value.toString()) : std::nullopt;
}

QPushButton* FormSection::linkButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    // Not auto-default, so Enter in a dialog does not press it.
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    // Takes its colour from the palette's link role, so it follows the theme.
    button->setStyleSheet(QStringLiteral(
        "QPushButton { color: palette(link); text-align: left; border: none; padding: 0; text-decoration: underline; }"));
    return button;
}

QWidget* FormSection::row(std::initializer_list<QWidget*> widgets, QWidget* parent, int spacing)
{
    auto* holder = new QWidget(parent);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* widget : widgets) {
        // A null entry becomes a stretch, as in FilesTab's reset row.
        if (widget)
            layout->addWidget(widget);
        else
            layout->addStretch(1);
    }
    return holder;
}

}  // namespace harkwell
