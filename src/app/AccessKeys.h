#pragma once
// Access keys of a menu's rows: the letter a row asks for, marked in the text Qt shows (underlined,
// chosen by typing it while the menu is open), and never the same twice within one menu.

#include <QList>
#include <QString>
#include <QStringList>

namespace harkwell {

class AccessKeys {
public:
    // For each text, the index of its access key in it, or -1: the wanted letter (case-insensitive)
    // where it starts a word, else where it first occurs; none when the text lacks it, nothing is
    // wanted, or an earlier text has the same key.
    static QList<qsizetype> assign(const QStringList& texts, const QList<QChar>& wanted);

    // `text` as a menu item's or a button's label: shown literally, with the key at `index` (or none
    // at -1) marked.
    static QString label(const QString& text, qsizetype index);
    // The same for a menu a panel draws from its D-Bus export, where "_" marks the key: Qt turns the
    // label's first "&" into it, so the key is dropped when a literal "&" stands before it.
    static QString exportedLabel(const QString& text, qsizetype index);

    // The key marked in a label as Qt reads it ("&&" is a literal "&"), lower case; null when none.
    static QChar marked(const QString& label);
};

}  // namespace harkwell
