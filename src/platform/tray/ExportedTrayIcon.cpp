#include "platform/tray/ExportedTrayIcon.h"

#include "platform/tray/MenuExport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QMenu>
#include <QSystemTrayIcon>

namespace harkwell {

namespace {

// Qt gives each tray icon's export a bus connection of its own, named after the item's service,
// "org.kde.StatusNotifierItem-<pid>-<n>" for the process's n-th icon, holding the item at
// /StatusNotifierItem and its exported menu at /MenuBar. The icon's own platform object is not
// public; the connection whose menu is this icon's menu (Qt's export of it, or ours in its place)
// holds it. Looking a connection up by name asks nothing of the bus.
constexpr int kIconsLookedAt = 256;

}  // namespace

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
    const qint64 pid = QCoreApplication::applicationPid();
    for (int n = kIconsLookedAt; n >= 1; --n) {
        const QDBusConnection connection(QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(pid).arg(n));
        if (!connection.isConnected())
            continue;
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
