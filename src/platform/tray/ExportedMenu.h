#pragma once
// A QMenu as Qt exports it over dbusmenu to a panel that draws it. Qt sends each row it adds to or
// removes from the export at once, as a LayoutUpdated of its own, and a panel reads the whole layout
// again at each one (GNOME Shell's AppIndicator host also rebuilds every submenu row, closing the
// one open): a level of a thousand rows rebuilt is a thousand readings. A hush holds back what the
// menu's export (and, through it, its submenus') sends while rows come and go; the row added or
// removed after it then goes out as the one update that tells the panel of all of it.

class QMenu;
class QObject;

namespace harkwell {

class ExportedMenu {
public:
    // Whether a panel draws `menu` from its export rather than Qt from its actions.
    static bool isExported(QMenu* menu);

    class Hush {
    public:
        // Nothing to hold back for a menu that is not exported.
        explicit Hush(QMenu* menu);
        ~Hush() { release(); }
        Hush(const Hush&) = delete;
        Hush& operator=(const Hush&) = delete;

        // From here on the export sends again.
        void release();

    private:
        QObject* m_export = nullptr;
        bool m_wasBlocked = false;
    };
};

}  // namespace harkwell
