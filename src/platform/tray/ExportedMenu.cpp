#include "platform/tray/ExportedMenu.h"

#include "platform/tray/MenuExport.h"

#include <QMenu>

namespace harkwell {

bool ExportedMenu::isExported(QMenu* menu) { return menu->platformMenu() != nullptr; }

QMenu* ExportedMenu::serve(QMenu* root)
{
    MenuExport* served = MenuExport::serve(root);
    return served ? served->rows() : nullptr;
}

// The export outlives every hush: hushes last a build of the menu's rows, and the export goes only
// with the root menu.
ExportedMenu::Hush::Hush(QMenu* menu) : m_export(MenuExport::of(menu))
{
    if (m_export)
        m_export->hush();
}

void ExportedMenu::Hush::release()
{
    if (m_export)
        m_export->unhush();
    m_export = nullptr;
}

}  // namespace harkwell
