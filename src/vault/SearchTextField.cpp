/*
 * Turns the keys the search panel needs into signals and leaves every other key to the line edit.
 * The Ctrl-letter commands are claimed twice. First, event() accepts their ShortcutOverride so no
 * window shortcut fires first. Then keyPressEvent emits the matching signal through the member
 * pointer that commandFor returns. Arrows with any modifier go straight to QLineEdit, and plain
 * Left and Right become signals only at the text's edges.
 */
#include "vault/SearchTextField.h"

#include <QKeyEvent>

namespace harkwell {

SearchTextField::SearchTextField(QWidget* parent) : QLineEdit(parent)
{
    setPlaceholderText(QStringLiteral("Search files, folders\u2026"));
    setAccessibleName(QStringLiteral("Search"));
    setFrame(false);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    QFont large = font();
    large.setPointSize(18);
    setFont(large);
    // textEdited fires when the user types but not on setText, so text set by syncText is never
    // echoed back through edited.
    connect(this, &QLineEdit::textEdited, this, &SearchTextField::edited);
}

void SearchTextField::syncText(const QString& text)
{
    if (this->text() != text)
        setText(text);
}

SearchTextField::Command SearchTextField::commandFor(const QKeyEvent* event)
{
    // Only the Control bit is tested, so Ctrl+Shift+M still counts as Ctrl-M.
    if (!(event->modifiers() & Qt::ControlModifier))
        return nullptr;
    switch (event->key()) {
    case Qt::Key_M:
        return &SearchTextField::ctrlMPressed;
    case Qt::Key_P:
        return &SearchTextField::ctrlPPressed;
    case Qt::Key_S:
        return &SearchTextField::ctrlSPressed;
    case Qt::Key_F:
        return &SearchTextField::ctrlFPressed;
    case Qt::Key_D:
        return &SearchTextField::ctrlDPressed;
    default:
        return nullptr;
    }
}

bool SearchTextField::event(QEvent* event)
{
    // Claims the commands before any shortcut of the window can take them.
    if (event->type() == QEvent::ShortcutOverride && commandFor(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    return QLineEdit::event(event);
}

// Example: in "abc" with "bc" selected, this gives 1, not the caret's 3, so Right first collapses
// the selection instead of being taken as a command.
qsizetype SearchTextField::selectionStartOrCaret() const { return hasSelectedText() ? selectionStart() : cursorPosition(); }

void SearchTextField::keyPressEvent(QKeyEvent* event)
{
    if (const Command command = commandFor(event)) {
        emit(this->*command)();
        event->accept();
        return;
    }
    // With Shift or Ctrl an arrow selects or moves by word, as in any text field.
    const bool modified = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const bool arrow = event->key() == Qt::Key_Up || event->key() == Qt::Key_Down || event->key() == Qt::Key_Left
                       || event->key() == Qt::Key_Right;
    if (modified && arrow) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Up:
        emit upPressed();
        return;
    case Qt::Key_Down:
        emit downPressed();
        return;
    case Qt::Key_Right:
        // Example: in "abc" with the caret at 3 the panel gets Right; at 2 the key falls through
        // and moves the caret.
        if (selectionStartOrCaret() == text().size()) {
            emit rightPressed();
            return;
        }
        break;
    case Qt::Key_Left:
        if (selectionStartOrCaret() == 0) {
            emit leftPressed();
            return;
        }
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit enterPressed();
        return;
    case Qt::Key_Escape:
        emit escapePressed();
        return;
    default:
        break;
    }
    QLineEdit::keyPressEvent(event);
}

}  // namespace harkwell
