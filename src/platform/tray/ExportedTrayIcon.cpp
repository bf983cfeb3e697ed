#include "platform/tray/ExportedTrayIcon.h"

#include "platform/tray/MenuExport.h"

#include <QDBusConnection>
#include <QMenu>
#include <QSystemTrayIcon>

namespace harkwell {

QObject* ExportedTrayIcon::exportObject()
{
    if (m_export)
        return m_export;
    QMenu* menu = m_tray.contextMenu();
    if (!menu || !menu->platformMenu())
        return nullptr;
    // As MenuExport does: the platform menu is a QObject, its first and only base.
    auto* qtExport = reinterpret_cast<QObject*>(menu->platformMenu());
    const QObject* ourExport = MenuExport::serving(menu);
    // The icon's own platform object is not public; the connection whose menu is this icon's menu
    // (Qt's export of it, or ours in its place) holds it.
    for (const QDBusConnection& connection : MenuExport::iconConnections()) {
        const QObject* menuExport = connection.objectRegisteredAt(QLatin1String(MenuExport::kPath));
        if (!menuExport || (menuExport != qtExport && menuExport != ourExport))
            continue;
        QObject* item = connection.objectRegisteredAt(QStringLiteral("/StatusNotifierItem"));
        if (item && item->inherits("QPlatformSystemTrayIcon"))
            m_export = item;
        break;
    }
    return m_export;
}

void ExportedTrayIcon::setToolTipQuietly(const QString& text)
{
    QObject* item = exportObject();
    const bool wasBlocked = item && item->blockSignals(true);
    m_tray.setToolTip(text);
    if (item)
        item->blockSignals(wasBlocked);
}

}  // namespace harkwell
