/*
 * Converts the dbusmenu values to and from Qt's D-Bus arguments. Each type goes as one structure
 * whose fields are written and read in the same order, so a change to one operator must be matched
 * in its partner. A layout nests itself through variants, each wrapping a child layout, and
 * reading unwraps each variant back into a layout with the same operator. registerDBusMenuTypes
 * ties these operators to Qt's D-Bus type system, and it has to run before any of these types
 * crosses the bus.
 */
#include "platform/tray/DBusMenuWire.h"

#include <QDBusMetaType>

namespace harkwell {

// A row goes as (ia{sv}): its id, then its property map, in one structure.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuRow& row)
{
    argument.beginStructure();
    argument << row.id << row.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuRow& row)
{
    argument.beginStructure();
    argument >> row.id >> row.properties;
    argument.endStructure();
    return argument;
}

// The rows under a row go out as variants, each holding a row with its own rows under it. A copy of
// a row shares its lists with the original, so wrapping it copies no rows.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayout& layout)
{
    argument.beginStructure();
    argument << layout.id << layout.properties;
    // The element type is given up front, so an empty child list still carries the av signature.
    argument.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const DBusMenuLayout& child : layout.children)
        argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayout& layout)
{
    argument.beginStructure();
    argument >> layout.id >> layout.properties;
    // Cleared first, so that reading into a reused layout keeps no children from before.
    layout.children.clear();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant wrapped;
        argument >> wrapped;
        DBusMenuLayout child;
        // Each variant holds the child's structure as a QDBusArgument, read by this same operator,
        // so nesting of any depth unwinds by recursion.
        qvariant_cast<QDBusArgument>(wrapped.variant()) >> child;
        layout.children << child;
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

// Lost properties go as (ias): the row's id and the names it no longer has.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuRemoved& removed)
{
    argument.beginStructure();
    argument << removed.id << removed.names;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuRemoved& removed)
{
    argument.beginStructure();
    argument >> removed.id >> removed.names;
    argument.endStructure();
    return argument;
}

// An event goes as (isvu): row id, event name, its data as a variant, and the panel's timestamp.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event)
{
    argument.beginStructure();
    argument << event.id << event.name << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event)
{
    argument.beginStructure();
    argument >> event.id >> event.name >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

// Each value type is registered together with its list, since a call or signal may carry either
// one.
void registerDBusMenuTypes()
{
    qDBusRegisterMetaType<DBusMenuRow>();
    qDBusRegisterMetaType<DBusMenuRows>();
    qDBusRegisterMetaType<DBusMenuLayout>();
    qDBusRegisterMetaType<DBusMenuRemoved>();
    qDBusRegisterMetaType<DBusMenuRemovals>();
    qDBusRegisterMetaType<DBusMenuEvent>();
    qDBusRegisterMetaType<DBusMenuEvents>();
    qDBusRegisterMetaType<DBusMenuShortcut>();
    // The lists go by these names in the signatures of the export's calls and signals.
    qRegisterMetaType<DBusMenuRows>("harkwell::DBusMenuRows");
    qRegisterMetaType<DBusMenuRemovals>("harkwell::DBusMenuRemovals");
    qRegisterMetaType<DBusMenuEvents>("harkwell::DBusMenuEvents");
}

}  // namespace harkwell
