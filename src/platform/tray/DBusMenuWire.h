#pragma once
// The values com.canonical.dbusmenu sends and takes, in the shapes its methods and signals name:
// a row's properties (ia{sv}), a row with the rows under it (ia{sv}av), the properties a row lost
// (ias), and an event a panel reports (isvu).

#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace harkwell {

struct DBusMenuRow {
    int id = 0;
    QVariantMap properties;
};
using DBusMenuRows = QList<DBusMenuRow>;

struct DBusMenuLayout {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayout> children;
};

struct DBusMenuRemoved {
    int id = 0;
    QStringList names;
};
using DBusMenuRemovals = QList<DBusMenuRemoved>;

struct DBusMenuEvent {
    int id = 0;
    QString name;
    QDBusVariant data;
    uint timestamp = 0;
};
using DBusMenuEvents = QList<DBusMenuEvent>;

// A shortcut as dbusmenu spells it: one list of key names ("Control", "Q") per chord.
using DBusMenuShortcut = QList<QStringList>;

// Makes the types above known to Qt's D-Bus marshalling; once is enough, more is harmless.
void registerDBusMenuTypes();

}  // namespace harkwell

Q_DECLARE_METATYPE(harkwell::DBusMenuRow)
Q_DECLARE_METATYPE(harkwell::DBusMenuLayout)
Q_DECLARE_METATYPE(harkwell::DBusMenuRemoved)
Q_DECLARE_METATYPE(harkwell::DBusMenuEvent)
