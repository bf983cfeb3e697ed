#pragma once
// One section of a settings tab in the grouped style: a header, rows of controls (labelled or on
// their own), and a footer of help text in the caption font and the secondary colour.

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

class QFormLayout;
class QLabel;
class QPushButton;

namespace harkwell {

class FormSection final : public QWidget {
    Q_OBJECT
public:
    explicit FormSection(const QString& header, QWidget* parent = nullptr);

    // `named`, when the field is a row of several widgets, is the control the label stands for.
    // A screen reader hears the label as the control's name (Linux's names a drop-down by its value).
    void addRow(const QString& label, QWidget* field, QWidget* named = nullptr);
    // A control's name as a screen reader says it: its visible label, without the access key's
    // mark or the colon.
    static void nameAfter(QWidget* control, const QString& label);
    void addRow(QWidget* wide);
    // Shows or hides the row of this field, its label with it.
    void setRowVisible(QWidget* field, bool visible);
    void setFooter(const QString& text);

    // How a status text is drawn: quiet, a problem the user can fix, or a failure.
    enum class Tone { Normal, Secondary, Warning, Error };
    static void setTone(QLabel* label, Tone tone);
    // What `tone` draws with on `palette`: every tone but Normal readable as text on its window.
    static QColor colour(Tone tone, const QPalette& palette);
    // A wrapping caption in the small font and the secondary colour.
    static QLabel* caption(const QString& text, QWidget* parent = nullptr);
    // A borderless button drawn as a link (the link colour, underlined, a hand over it), so that it
    // reads as something to press rather than as text.
    static QPushButton* linkButton(const QString& text, QWidget* parent = nullptr);
    // The line beside a field that says why the field cannot take what it holds: in the error
    // colour, wrapping, hidden while there is nothing to say.
    static QLabel* reason(QWidget* parent = nullptr);
    // Marks `field` as holding what cannot work, or as fine with nothing, and shows the reason in
    // `reason`. The window holds Save back while any field is marked (or still being checked).
    static void setProblem(QWidget* field, QLabel* reason, const std::optional<QString>& problem);
    // What is not known yet (a folder on a disk still answering) holds Save back too, unsaid.
    static void setPending(QWidget* field, bool pending);
    // Whether Save must wait for `field`: it is marked or still being checked.
    static bool holdsSave(const QWidget* field);
    static std::optional<QString> problem(const QWidget* field);
    static constexpr char kProblemProperty[] = "harkwellProblem";
    static constexpr char kPendingProperty[] = "harkwellPending";

    // A horizontal row of widgets; a nullptr stands for flexible space.
    static QWidget* row(std::initializer_list<QWidget*> widgets, QWidget* parent = nullptr, int spacing = 8);

private:
    QFormLayout* m_form;
    QLabel* m_footer;
};

}  // namespace harkwell
