#pragma once
// The menu's texts around a name the user chose. A name in a right-to-left script would otherwise
// set the direction of its whole row: the count before the name, the row drawn against the
// menu's far edge. Set apart, such a name reads right to left inside a row laid out as the menu's.

#include <QString>

namespace harkwell {

class MenuText {
public:
    // `name` as a run of its own (between U+2068 and U+2069) when it holds a right-to-left letter;
    // any other name as it is, so the labels of most vaults keep their exact text.
    static QString isolated(const QString& name);
};

}  // namespace harkwell
