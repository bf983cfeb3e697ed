#pragma once
// A QSystemTrayIcon as Qt exports it to a panel as a StatusNotifierItem. Qt sends NewToolTip at every
// setToolTip, and a panel answers each by reading the tool tip again; a panel reads it anyway when
// it shows it. A change the panel need not hear of at once (the time of a recording, each second)
// can go into the export without the signal.

#include <QPointer>

class QObject;
class QString;
class QSystemTrayIcon;

namespace harkwell {

class ExportedTrayIcon {
public:
    explicit ExportedTrayIcon(QSystemTrayIcon& tray) : m_tray(tray) { }

    // The panel reads `text` when it next shows the tool tip and hears no signal of it. An icon
    // that is not exported (an XEmbed tray) just takes it.
    void setToolTipQuietly(const QString& text);

private:
    QObject* exportObject();

    QSystemTrayIcon& m_tray;
    QPointer<QObject> m_export;  // Qt's platform tray icon, once found
};

}  // namespace harkwell
