#pragma once
// A QMenu as a panel draws it from its export over dbusmenu (MenuExport, which serves it in Qt's
// place). A row added to or removed from an exported level goes out at once as a LayoutUpdated of
// its own, and a panel reads the whole layout again at each one (GNOME Shell's AppIndicator host
// also rebuilds every submenu row, closing the one open): a level of a thousand rows rebuilt is a
// thousand readings. A hush holds back what the menu's export sends while rows come and go; the row
// added or removed after it then goes out as the one update that tells the panel of all of it.

class QMenu;

namespace harkwell {

class MenuExport;

class ExportedMenu {
public:
    // Whether a panel draws `menu` from its export rather than Qt from its actions.
    static bool isExported(QMenu* menu);
    // Where a panel draws `root`, a tray icon's menu, the menu whose rows it is shown, served over
    // dbusmenu by us in Qt's place (MenuExport); null where Qt serves `root` itself. A call after
    // the icon was shown again serves it again. Cheap once it is served.
    static QMenu* serve(QMenu* root);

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
        MenuExport* m_export = nullptr;
    };
};

}  // namespace harkwell
