#include "platform/tray/ExportedMenu.h"

#include <QMenu>

namespace harkwell {

namespace {

// The object whose signals the export's adaptor turns into dbusmenu signals: Qt's platform menu.
// Its class's header is not public, but it is a QObject, its first and only base, so the pointer is
// the QObject's.
QObject* exportOf(QMenu* menu)
{
    QPlatformMenu* platform = menu->platformMenu();
    if (!platform)
        return nullptr;
    auto* object = reinterpret_cast<QObject*>(platform);
    Q_ASSERT(object->inherits("QPlatformMenu"));
    return object;
}

}  // namespace

bool ExportedMenu::isExported(QMenu* menu) { return menu->platformMenu() != nullptr; }

ExportedMenu::Hush::Hush(QMenu* menu) : m_export(exportOf(menu))
{
    if (m_export)
        m_wasBlocked = m_export->blockSignals(true);
}

void ExportedMenu::Hush::release()
{
    if (m_export)
        m_export->blockSignals(m_wasBlocked);
    m_export = nullptr;
}

}  // namespace harkwell
