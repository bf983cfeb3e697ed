#pragma once
// What a screen reader hears of a window's controls: each one the keyboard reaches is named (by
// its visible label, never only by the value it holds), and a button that stays on says it is on.

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QComboBox>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace harkwell::test {

// Qt names a drop-down on Linux by its value whatever its own name, and gives its label as the
// control's label relation, which screen readers read first.
inline bool labelled(QAccessibleInterface* accessible)
{
    for (const auto& [other, relation] : accessible->relations(QAccessible::Label))
        if (other && !other->text(QAccessible::Name).trimmed().isEmpty())
            return true;
    return false;
}

// Every control shown under `root` that the keyboard reaches and a screen reader could not name,
// or names only by its current value (a drop-down: neither its own name, for the systems that read
// it, nor its label relation); and every on/off button whose reported state is not its own.
// Each as "class objectName: what is wrong".
inline QStringList unnamedControls(QWidget* root)
{
    QStringList found;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root) || !(widget->focusPolicy() & Qt::TabFocus))
            continue;
        const QString which = QString::fromLatin1(widget->metaObject()->className()) + u' ' + widget->objectName();
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        if (!accessible) {
            found << which + QStringLiteral(": not accessible");
            continue;
        }
        const QString name = accessible->text(QAccessible::Name).trimmed();
        const auto* combo = qobject_cast<QComboBox*>(widget);
        if (name.isEmpty())
            found << which + QStringLiteral(": no name");
        else if (combo && name == combo->currentText() && (combo->accessibleName().isEmpty() || !labelled(accessible)))
            found << which + QStringLiteral(": named only by its value “%1”").arg(name);
        if (const auto* button = qobject_cast<QAbstractButton*>(widget);
            button && button->isCheckable() && bool(accessible->state().checked) != button->isChecked())
            found << which + QStringLiteral(": reports checked %1").arg(!button->isChecked());
    }
    return found;
}

}  // namespace harkwell::test
