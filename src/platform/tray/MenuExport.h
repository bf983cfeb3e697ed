#pragma once
// A tray icon's menu served to the panel over com.canonical.dbusmenu by Harkwell itself, at
// /MenuBar of the bus connection Qt made for the icon, in place of Qt's own export. Qt numbers the
// rows it exports from one counter that only grows and keeps each number in 16 bits: past 65,536
// rows made (one vault of many recent notes, or a small menu rebuilt for long enough) two rows share
// an id, a panel reads a submenu's id as a plain row, a click reaches another row, and Qt loses
// track of rows it made. So the rows live in a menu of the export's own (rows()), which Qt never
// sees: the tray icon's menu stays empty, and Qt's copy of it with it. Each row (QAction) holds one
// id from when it is first exported until it is destroyed, and an id is never given to a second
// row while the first still holds it.
//
// What a panel sees is what Qt's export sent: a row added to or removed from an exported level is a
// LayoutUpdated of its level, a row that changed an ItemsPropertiesUpdated of that row, and a hush
// (ExportedMenu::Hush) holds both back; the panel's openings run aboutToShow (the tray icon's menu's
// for the menu itself, a submenu's own for it) and its closings aboutToHide, and a click runs the
// row's action once the call has been answered.

#include "platform/tray/DBusMenuWire.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QHash>
#include <QObject>
#include <QSet>

class QAction;
class QMenu;

namespace harkwell {

class MenuExport final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    static constexpr const char* kPath = "/MenuBar";

    // The export of `root`, a tray icon's menu, in place of Qt's export where Qt exports it; a call
    // after Qt registered its export again (the icon shown again) takes its place again. None where
    // Qt does not export the menu (no panel draws it) or ours could not take its place. Main thread.
    static MenuExport* serve(QMenu* root);
    // The export whose levels (rows() and its submenus) hold `menu`, if any.
    static MenuExport* of(const QMenu* menu);
    // The export that serves the tray icon's menu `root`, if any.
    static MenuExport* serving(const QMenu* root);
    // Qt gives each tray icon's export a bus connection of its own, named after the item's service,
    // "org.kde.StatusNotifierItem-<pid>-<n>" for the process's n-th icon, holding the item at
    // /StatusNotifierItem and the menu's export at kPath: this process's, the newest first.
    static QList<QDBusConnection> iconConnections();

    // The menu whose rows the panel is shown.
    QMenu* rows() const { return m_rows; }

    ~MenuExport() override;

    // While held, rows that come, go or change send the panel nothing.
    void hush() { ++m_hushes; }
    void unhush() { --m_hushes; }

    uint version() const { return 4; }
    QString textDirection() const;
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public slots:
    Q_SCRIPTABLE uint GetLayout(
        int parentId, int recursionDepth, const QStringList& propertyNames, harkwell::DBusMenuLayout& layout);
    Q_SCRIPTABLE harkwell::DBusMenuRows GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames);
    Q_SCRIPTABLE QDBusVariant GetProperty(int id, const QString& name);
    Q_SCRIPTABLE void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    Q_SCRIPTABLE QList<int> EventGroup(const harkwell::DBusMenuEvents& events);
    Q_SCRIPTABLE bool AboutToShow(int id);
    Q_SCRIPTABLE QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

signals:
    Q_SCRIPTABLE void ItemsPropertiesUpdated(
        const harkwell::DBusMenuRows& updatedProps, const harkwell::DBusMenuRemovals& removedProps);
    Q_SCRIPTABLE void LayoutUpdated(uint revision, int parent);
    Q_SCRIPTABLE void ItemActivationRequested(int id, uint timestamp);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit MenuExport(QMenu* root);

    bool registerOn(const QDBusConnection& connection);
    bool served() const;

    int idOf(QAction* action);
    QAction* actionOf(int id) const { return m_actions.value(id); }
    // The menu the row `id` opens (0: the exported rows); none for a plain row or an unknown id.
    QMenu* menuOf(int id) const;
    // The menu whose aboutToShow and aboutToHide the panel's opening and closing of `id` run.
    QMenu* openedBy(int id) const { return id == 0 ? m_root : menuOf(id); }
    QVariantMap properties(QAction* action, const QStringList& names) const;
    DBusMenuLayout layoutOf(QMenu* menu, int id, QVariantMap properties, int depth, const QStringList& names);

    // Exported levels: the root, and every submenu whose row is in an exported level.
    void watch(QMenu* menu, const QObject* parent);
    void unwatch(const QObject* menu);

    QMenu* m_root;  // the tray icon's, which Qt exports when we do not
    QMenu* m_rows;
    QDBusConnection m_connection;
    QHash<const QAction*, int> m_ids;
    QHash<int, QAction*> m_actions;
    int m_lastId = 0;
    // Each exported level, with the id of the row that opens it (0 for the root) and the level
    // that row is in. Looked up by pointer alone: a level may be part way through its destruction
    // when it hears of its rows going.
    struct Level {
        int rowId = 0;
        const QObject* parent = nullptr;
    };
    QHash<const QObject*, Level> m_levels;
    // The rows whose levels a panel has read the rows of. A change in a level is signalled on the
    // nearest of its own and the levels above it that a panel read (the root at worst): a panel that
    // reads a level only when it opens it (Plasma's) knows no other id, and ignores a change
    // signalled on one, so what it holds would lag the export.
    QSet<int> m_read;
    int signalledLevel(const QObject* level) const;
    // Submenu rows a panel was sent but not the rows of (it reads a level at a time): each is
    // signalled once the answer has gone, so the panel reads its rows before its first opening.
    // Plasma sizes a submenu it opens by the rows it holds, and one it opens empty, filled as it
    // shows, grows past the screen's edge.
    QSet<int> m_unread;
    void tellOfUnreadLevels();
    uint m_revision = 1;
    int m_hushes = 0;
};

}  // namespace harkwell
