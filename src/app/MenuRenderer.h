#pragma once
// Keeps a QMenu showing the latest menu rows. While a menu is on screen it changes in place: rows
// whose text or state changed are updated and a change of its shape waits until it closes, so an
// open submenu never closes under the pointer. Submenus make their rows when they open, and make
// them again only once what they are made of changed (MenuRow::fillKey); a menu a panel draws from
// its export holds all its rows at all times (a panel may not open an empty submenu) and new rows
// change only what differs, so opening it or a submenu changes nothing, a row changed in place
// sends only its own properties, and a level whose shape changed reaches the panel as one update.
// The rows' Ctrl shortcuts work while a menu we draw holds the keyboard; a panel passes an exported
// menu no key, so its rows show none.

#include "app/MenuRow.h"

#include <QObject>

class QMenu;

namespace harkwell {

class MenuLevel;

class MenuRenderer final : public QObject {
public:
    // The widest a row's text gets before it is shortened in the middle (captions wrap instead).
    static constexpr int kMaxTextWidth = 420;

    explicit MenuRenderer(QMenu* menu, QObject* parent = nullptr);
    ~MenuRenderer() override;

    void render(const MenuRows& rows);
    // Whether a panel draws the menu from its export rather than Qt from its actions.
    bool exported() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QMenu* m_menu;
    MenuLevel* m_root;
};

}  // namespace harkwell
