#pragma once
// The order Tab visits a page's controls in, as they stand on screen: rows from the top, each
// from the left. Qt's own chain follows the order the controls were made in, so rows made again
// later (a watched folder added, a section rebuilt) would come last wherever they are shown.

#include <QList>

class QWidget;

namespace harkwell {

class FocusOrder {
public:
    FocusOrder() = delete;

    // Every control of `page` Tab may stop at now (shown, enabled, taking focus by Tab), each the
    // control its focus goes to, in screen order: places read in the page's own coordinates, so a
    // scrolled page orders as it stands unscrolled.
    static QList<QWidget*> onScreen(QWidget* page);
    // Puts the focus chain of `page`'s controls in the order of onScreen().
    static void followScreen(QWidget* page);
};

}  // namespace harkwell
