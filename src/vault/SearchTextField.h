#pragma once
// The search panel's text field: one line whose keys become the panel's commands while the caret
// stands in it. Up and Down always; Right only with the caret (or the selection's start) at the
// end of the text and Left only at its start, so the caret still moves inside the text; Return
// and Escape; and Ctrl-M, -P, -S, -F and -D with any further modifiers, consumed even when nothing
// is connected. Every other key edits the text as usual.

#include <QLineEdit>

namespace harkwell {

class SearchTextField final : public QLineEdit {
    Q_OBJECT
public:
    explicit SearchTextField(QWidget* parent = nullptr);

    // Leaves the caret and the selection alone when the text is already `text`.
    void syncText(const QString& text);

signals:
    // Every edit by the user.
    void edited(const QString& text);
    // The keys taken as commands, each when the rules above give it to the panel.
    void upPressed();
    void downPressed();
    void rightPressed();
    void leftPressed();
    void enterPressed();  // Return or Enter
    void escapePressed();
    void ctrlMPressed();
    void ctrlPPressed();
    void ctrlSPressed();
    void ctrlFPressed();
    void ctrlDPressed();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    using Command = void (SearchTextField::*)();
    // The signal of a Ctrl-letter command, or null when the key is not one.
    static Command commandFor(const QKeyEvent* event);
    qsizetype selectionStartOrCaret() const;
};

}  // namespace harkwell
