/*
 * Serves a tray icon's menu over dbusmenu in place of Qt's own export. serve finds the icon
 * connection whose kPath object is Qt's platform menu, unregisters that object and registers a
 * MenuExport there, and puts Qt's object back if that fails. The export watches its own rows menu
 * and every submenu reachable from it through an event filter, and idOf gives each action an id
 * that lasts until the action is destroyed. GetLayout and the property calls read these levels on
 * demand and record in m_read which levels a panel has read, so that later changes are signalled
 * on a level the panel knows. Panel events map back through the id tables to triggers, hovers and
 * aboutToShow or aboutToHide.
 */
#include "platform/tray/MenuExport.h"

#include <QAction>
#include <QActionEvent>
#include <QActionGroup>
#include <QBuffer>
#include <QCoreApplication>
#include <QDBusError>
#include <QLocale>
#include <QMenu>
#include <QTimer>

#include <climits>
#include <utility>

namespace harkwell {

namespace {

// Marks a tray icon's menu that one of ours serves, so that a level finds its export by walking up
// to it: each level's menu is a child of the level its row is in, and the rows' menu of the tray
// icon's menu, whose child the export is. The levels themselves may hold many rows to look through.
constexpr char kServedProperty[] = "harkwell.menuExport";

// dbusmenu marks a row's access key with "_" where Qt's text has "&": Qt's export turned the first
// "&" (one not at the end) into it and sent every other character as it is, and the rows' texts are
// made for that.
QString dbusMenuLabel(const QString& text)
{
    // Only the first "&" is changed, and only when a character follows it: "Save &As" becomes
    // "Save _As", "R&&D" becomes "R_&D", and "Fish &" is left as it is.
    const qsizetype ampersand = text.indexOf(QLatin1Char('&'));
    if (ampersand < 0 || ampersand == text.size() - 1)
        return text;
    QString label = text;
    label[ampersand] = QLatin1Char('_');
    return label;
}

// Each chord of the sequence becomes one list of names, with the modifiers always in the order
// Super, Control, Alt, Shift, Num and then the key. For example, Ctrl+Shift+S gives ["Control",
// "Shift", "S"].
DBusMenuShortcut dbusMenuShortcut(const QKeySequence& keys)
{
    DBusMenuShortcut shortcut;
    for (int i = 0; i < keys.count(); ++i) {
        const QKeyCombination chord = keys[i];
        QStringList names;
        const Qt::KeyboardModifiers modifiers = chord.keyboardModifiers();
        if (modifiers & Qt::MetaModifier)
            names << QStringLiteral("Super");
        if (modifiers & Qt::ControlModifier)
            names << QStringLiteral("Control");
        if (modifiers & Qt::AltModifier)
            names << QStringLiteral("Alt");
        if (modifiers & Qt::ShiftModifier)
            names << QStringLiteral("Shift");
        if (modifiers & Qt::KeypadModifier)
            names << QStringLiteral("Num");
        // The key alone is turned to text, so that its modifiers, already named above, are not
        // repeated in its name.
        const QString key = QKeySequence(chord.key()).toString(QKeySequence::PortableText);
        names << (key == QLatin1String("+") ? QStringLiteral("plus") : key == QLatin1String("-") ? QStringLiteral("minus") : key);
        shortcut << names;
    }
    return shortcut;
}

}  // namespace

// An export that still holds kPath is returned without change. Otherwise an existing export is
// reused rather than a new one made, so each row keeps the id it already had.
MenuExport* MenuExport::serve(QMenu* root)
{
    QPlatformMenu* platform = root->platformMenu();
    MenuExport* served = serving(root);
    if (!platform || (served && served->served()))
        return served;
    // Qt's platform menu is a QObject, its first and only base, so the pointer is the QObject's.
    auto* qtExport = reinterpret_cast<QObject*>(platform);
    const QString path = QLatin1String(kPath);
    for (QDBusConnection connection : iconConnections()) {
        if (connection.objectRegisteredAt(path) != qtExport)
            continue;
        // The path is freed first, because QDBusConnection refuses to register an object at a path
        // that is already taken.
        connection.unregisterObject(path);
        auto* candidate = served ? served : new MenuExport(root);
        if (candidate->registerOn(connection))
            return candidate;
        qWarning("[harkwell] tray: the menu could not be exported in Qt's place; Qt's export serves it");
        // Qt's object is put back so the panel still has a menu to read.
        connection.registerObject(path, qtExport);
        // Only a candidate made by this call is deleted; an existing export stays as a child of
        // root.
        if (candidate != served)
            delete candidate;
        return nullptr;
    }
    // Not exported just now (the icon hidden): the rows stay ours until it is shown again.
    return served;
}

// Names are tried from 256 down to 1, which puts the newest icons first. A name that Qt did not
// use gives a connection that is not connected, so it is skipped. Icons numbered above 256 are not
// looked at.
QList<QDBusConnection> MenuExport::iconConnections()
{
    // Looking a connection up by name asks nothing of the bus.
    constexpr int kIconsLookedAt = 256;
    QList<QDBusConnection> connections;
    const qint64 pid = QCoreApplication::applicationPid();
    for (int n = kIconsLookedAt; n >= 1; --n) {
        QDBusConnection connection(QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(pid).arg(n));
        if (connection.isConnected())
            connections << connection;
    }
    return connections;
}

// The walk stops at the first ancestor marked as served. A menu that merely sits under that root
// but is not one of its export's levels yields none.
MenuExport* MenuExport::of(const QMenu* menu)
{
    for (const QObject* up = menu; up; up = up->parent()) {
        if (!up->property(kServedProperty).toBool())
            continue;
        MenuExport* served = serving(static_cast<const QMenu*>(up));
        return served && served->m_levels.contains(menu) ? served : nullptr;
    }
    return nullptr;
}

// Only direct children are searched: the export is made with root as its parent, while the rows
// menu is a QMenu and so never matches.
MenuExport* MenuExport::serving(const QMenu* root) { return root->findChild<MenuExport*>(QString(), Qt::FindDirectChildrenOnly); }

// Both the export and m_rows are children of root and are destroyed with it. m_connection starts
// as an unconnected connection, so served() is false until registerOn succeeds.
MenuExport::MenuExport(QMenu* root) : QObject(root), m_root(root), m_rows(new QMenu(root)), m_connection(QString())
{
    // The dbusmenu wire types are registered with Qt's type system once per process, by the first
    // export made.
    static const bool registered = [] {
        registerDBusMenuTypes();
        return true;
    }();
    Q_UNUSED(registered);
    // This mark is what of() looks for when it walks up from a level.
    root->setProperty(kServedProperty, true);
    // The rows menu is the root level: no parent, and row id 0.
    watch(m_rows, nullptr);
}

MenuExport::~MenuExport()
{
    // The path is left alone when Qt has registered its own export there again.
    if (served())
        m_connection.unregisterObject(QLatin1String(kPath));
}

bool MenuExport::registerOn(const QDBusConnection& connection)
{
    // The connection is kept even when registration fails, which is why served() also checks what
    // is registered at kPath.
    m_connection = connection;
    return m_connection.registerObject(QLatin1String(kPath), this, QDBusConnection::ExportScriptableContents);
}

bool MenuExport::served() const
{
    return m_connection.isConnected() && m_connection.objectRegisteredAt(QLatin1String(kPath)) == this;
}

QString MenuExport::textDirection() const
{
    return QLocale().textDirection() == Qt::RightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr");
}

// A row keeps its id until it is destroyed. A new id counts on from the last one given, wraps from
// INT_MAX to 1 so that 0 is never handed out, and skips every id a live row holds. For example,
// with m_lastId at INT_MAX and rows 1 and 2 alive, the new id is 3.
int MenuExport::idOf(QAction* action)
{
    if (const auto known = m_ids.constFind(action); known != m_ids.cend())
        return *known;
    // The next id no row holds; 0 is the root's.
    int id = m_lastId;
    do
        id = id == INT_MAX ? 1 : id + 1;
    while (m_actions.contains(id));
    m_lastId = id;
    m_ids.insert(action, id);
    m_actions.insert(id, action);
    // The tables are cleaned up when the row goes. Removing the id from m_read makes a later row
    // that is given the same id start out unread.
    connect(action, &QObject::destroyed, this, [this, action, id] {
        m_ids.remove(action);
        m_actions.remove(id);
        m_read.remove(id);
    });
    return id;
}

QMenu* MenuExport::menuOf(int id) const
{
    // The panel's root is the export's own rows, never the tray icon's menu, which stays empty.
    if (id == 0)
        return m_rows;
    QAction* action = actionOf(id);
    return action ? QMenu::menuInAction(action) : nullptr;
}

// A separator carries only its type and visibility. Any other row sends its label, its state and,
// where it has them, its toggle, shortcut and icon.
QVariantMap MenuExport::properties(QAction* action, const QStringList& names) const
{
    QVariantMap properties;
    if (action->isSeparator()) {
        properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        properties.insert(QStringLiteral("label"), dbusMenuLabel(action->text()));
        if (QMenu::menuInAction(action))
            properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        properties.insert(QStringLiteral("enabled"), action->isEnabled());
        if (action->isCheckable()) {
            // A checkable row is shown as a radio button only when it is in an exclusive group.
            const bool radio = action->actionGroup() && action->actionGroup()->isExclusive();
            properties.insert(QStringLiteral("toggle-type"), radio ? QStringLiteral("radio") : QStringLiteral("checkmark"));
            properties.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
        }
        if (!action->shortcut().isEmpty())
            properties.insert(QStringLiteral("shortcut"), QVariant::fromValue(dbusMenuShortcut(action->shortcut())));
        // An icon with a theme name is sent by that name; any other icon is sent as a 16-pixel
        // PNG.
        if (const QIcon icon = action->icon(); !icon.isNull()) {
            if (!icon.name().isEmpty()) {
                properties.insert(QStringLiteral("icon-name"), icon.name());
            } else {
                QBuffer png;
                icon.pixmap(16).save(&png, "PNG");
                properties.insert(QStringLiteral("icon-data"), png.data());
            }
        }
    }
    properties.insert(QStringLiteral("visible"), action->isVisible());
    // An empty list of names asks for every property. Names that a row does not have are simply
    // left out of the answer.
    if (names.isEmpty())
        return properties;
    QVariantMap asked;
    for (const QString& name : names)
        if (const auto value = properties.constFind(name); value != properties.cend())
            asked.insert(name, *value);
    return asked;
}

// depth counts down once per level and stops at 0, so a negative depth, such as dbusmenu's -1,
// returns the whole tree. With depth 1, a level's rows are sent without their children. A null
// menu is a plain row.
DBusMenuLayout MenuExport::layoutOf(QMenu* menu, int id, QVariantMap properties, int depth, const QStringList& names)
{
    DBusMenuLayout layout{id, std::move(properties), {}};
    if (!menu || depth == 0)
        return layout;
    // A level counts as read as soon as its rows are sent.
    m_read.insert(id);
    const QList<QAction*> actions = menu->actions();
    layout.children.reserve(actions.size());
    for (QAction* action : actions) {
        QMenu* submenu = QMenu::menuInAction(action);
        const int row = idOf(action);
        // The child's rows are not sent at this depth. A submenu that has never been read is
        // queued so the panel is told of it after this answer.
        if (submenu && depth == 1 && !m_read.contains(row))
            m_unread.insert(row);
        layout.children << layoutOf(submenu, row, this->properties(action, names), depth - 1, names);
    }
    return layout;
}

void MenuExport::tellOfUnreadLevels()
{
    // The queue is cleared before emitting. Rows destroyed in the meantime, or read by a later
    // GetLayout, are skipped.
    for (const int id : std::exchange(m_unread, {}))
        if (actionOf(id) && !m_read.contains(id))
            emit LayoutUpdated(m_revision, id);
}

uint MenuExport::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames, DBusMenuLayout& layout)
{
    if (parentId == 0) {
        // The root has no row of its own; its only property marks it as a submenu.
        layout = layoutOf(
            m_rows, 0, {{QStringLiteral("children-display"), QStringLiteral("submenu")}}, recursionDepth, propertyNames);
    } else if (QAction* action = actionOf(parentId)) {
        layout
            = layoutOf(QMenu::menuInAction(action), parentId, properties(action, propertyNames), recursionDepth, propertyNames);
    } else {
        layout = {parentId, {}, {}};
        // The error reply is sent only when the call came in over D-Bus; a direct call gets just
        // the empty layout.
        if (calledFromDBus())
            sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("No row has the id %1").arg(parentId));
    }
    if (!m_unread.isEmpty())
        QTimer::singleShot(0, this, &MenuExport::tellOfUnreadLevels);
    return m_revision;
}

DBusMenuRows MenuExport::GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames)
{
    DBusMenuRows rows;
    // Ids with no row are dropped without an error.
    for (int id : ids)
        if (QAction* action = actionOf(id))
            rows << DBusMenuRow{id, properties(action, propertyNames)};
    return rows;
}

QDBusVariant MenuExport::GetProperty(int id, const QString& name)
{
    // Id 0 has no action, so the root has no properties here.
    const QVariantMap properties = actionOf(id) ? this->properties(actionOf(id), {name}) : QVariantMap();
    if (properties.contains(name))
        return QDBusVariant(properties.value(name));
    if (calledFromDBus())
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("The row %1 has no property %2").arg(id).arg(name));
    return QDBusVariant(QString());
}

void MenuExport::Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp)
{
    Q_UNUSED(data);
    Q_UNUSED(timestamp);
    QAction* action = id == 0 ? nullptr : actionOf(id);
    if (eventId == QLatin1String("clicked")) {
        // Once the panel has its answer: the row's action may hold the main loop (a question asked).
        if (action)
            QTimer::singleShot(0, action, &QAction::trigger);
    } else if (eventId == QLatin1String("hovered")) {
        if (action)
            action->hover();
    } else if (eventId == QLatin1String("closed")) {
        // dbusmenu has no call for a menu that shuts.
        if (QMenu* menu = openedBy(id))
            emit menu->aboutToHide();
    }
}

QList<int> MenuExport::EventGroup(const DBusMenuEvents& events)
{
    QList<int> unknown;
    for (const DBusMenuEvent& event : events) {
        // Id 0 is always accepted, since it stands for the root. Every other id without a row is
        // reported back unhandled.
        if (event.id != 0 && !actionOf(event.id))
            unknown << event.id;
        else
            Event(event.id, event.name, event.data, event.timestamp);
    }
    return unknown;
}

bool MenuExport::AboutToShow(int id)
{
    if (QMenu* menu = openedBy(id))
        emit menu->aboutToShow();
    // Whatever the opening changes, the panel hears of as it happens.
    return false;
}

QList<int> MenuExport::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors)
{
    idErrors.clear();
    for (int id : ids) {
        if (id != 0 && !actionOf(id))
            idErrors << id;
        else
            AboutToShow(id);
    }
    // The list of levels needing an update is always empty; ids without a row go back in idErrors.
    return {};
}

// The walk goes up through parents and returns the first level that is the root or has been read.
// For example, with submenu B inside submenu A inside the root, and a panel that read the root and
// A, a change in B is signalled on A's row id.
int MenuExport::signalledLevel(const QObject* level) const
{
    for (auto it = m_levels.constFind(level); it != m_levels.cend(); it = m_levels.constFind(it->parent))
        if (it->rowId == 0 || m_read.contains(it->rowId))
            return it->rowId;
    return 0;
}

void MenuExport::watch(QMenu* menu, const QObject* parent)
{
    // A menu already watched is skipped, so a submenu reachable along two paths is watched only
    // once.
    if (m_levels.contains(menu))
        return;
    m_levels.insert(menu, {parent ? idOf(menu->menuAction()) : 0, parent});
    menu->installEventFilter(this);
    connect(menu, &QObject::destroyed, this, [this](QObject* gone) { unwatch(gone); });
    for (QAction* action : menu->actions()) {
        // Ids are given to every row right away, before any panel reads them.
        idOf(action);
        if (QMenu* submenu = QMenu::menuInAction(action))
            watch(submenu, menu);
    }
}

void MenuExport::unwatch(const QObject* menu)
{
    // Nothing is done for a menu that is not watched.
    if (!m_levels.remove(menu))
        return;
    // Only QObject's own calls: the level may be part way through its destruction.
    auto* object = const_cast<QObject*>(menu);
    object->removeEventFilter(this);
    disconnect(object, nullptr, this, nullptr);
    // Inner levels are collected before they are unwatched, because unwatching them changes
    // m_levels during the loop.
    QList<const QObject*> inner;
    for (auto level = m_levels.cbegin(); level != m_levels.cend(); ++level)
        if (level->parent == menu)
            inner << level.key();
    for (const QObject* level : inner)
        unwatch(level);
}

bool MenuExport::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::ActionAdded && type != QEvent::ActionRemoved && type != QEvent::ActionChanged)
        return QObject::eventFilter(watched, event);
    const auto level = m_levels.constFind(watched);
    if (level == m_levels.cend())
        return QObject::eventFilter(watched, event);
    // The level to signal is found before the change is handled.
    const int levelId = signalledLevel(watched);
    QAction* action = static_cast<QActionEvent*>(event)->action();
    switch (type) {
    case QEvent::ActionAdded:
        idOf(action);
        if (QMenu* submenu = QMenu::menuInAction(action))
            watch(submenu, watched);
        // The revision goes up even while hushed, so the next GetLayout reports a newer revision.
        ++m_revision;
        if (!m_hushes)
            emit LayoutUpdated(m_revision, levelId);
        break;
    case QEvent::ActionRemoved: {
        // The level the row opened is no longer exported. Found by the row's id: the row may be
        // going with its level, which can no longer be asked.
        const int id = m_ids.value(action);
        for (auto inner = m_levels.cbegin(); id != 0 && inner != m_levels.cend(); ++inner)
            if (inner->rowId == id && inner->parent == watched) {
                unwatch(inner.key());
                break;
            }
        ++m_revision;
        if (!m_hushes)
            emit LayoutUpdated(m_revision, levelId);
        break;
    }
    default:
        // A changed row may have gained a submenu, which is watched from then on.
        if (QMenu* submenu = QMenu::menuInAction(action); submenu && !m_levels.contains(submenu))
            watch(submenu, watched);
        if (!m_hushes)
            emit ItemsPropertiesUpdated({DBusMenuRow{idOf(action), properties(action, {})}}, {});
        break;
    }
    // The base filter is always called, so the menu still handles the event itself.
    return QObject::eventFilter(watched, event);
}

}  // namespace harkwell
