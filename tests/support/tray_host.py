#!/usr/bin/python3
# A panel that shows StatusNotifierItems, on the session bus it is given: it owns the watcher's
# name, and for each item that registers reads the item's menu over dbusmenu the way GNOME Shell's
# AppIndicator host draws it (a submenu it reads empty is never opened, so never asked for its
# rows), writing one JSON line per reading to stdout. With --late-host its panel (the host)
# registers with the watcher only when told, as a panel that starts after the watcher does; each
# time a client asks the watcher whether a host is there, it says {"asked": ...}. GNOME Shell's host
# reads the whole layout again on every LayoutUpdated and rebuilds each submenu row whose properties
# it is sent, closing a submenu that is open; so the panel counts both signals, and says how many
# came since it last said so, with the item's own signals (NewIcon makes a panel fetch the picture
# again, NewToolTip the tool tip) by name. Commands on stdin, one a line:
#   layout                 read the last item's menu again
#   peek                   read it without opening anything, as a panel holding the menu sees it
#   open <id>              the user opens the menu (0) or the submenu <id>, as GNOME Shell's host
#                          says it: Event "opened", then AboutToShow
#   changes                how many layout and property changes the menus, and which signals the items,
#                          sent since the last count
#   click <id>             the user clicks the exported item <id>
#   group <id>...          clicks on each item, sent in one EventGroup; says the ids it did not know
#   property <id> <name>   one property of the item <id> (GetProperty), or the error it was refused with
#   tooltip                read the last item's tool tip, as a panel does when it shows it
#   activate               the user left-clicks the icon
#   host / unhost          the panel's host registers / goes
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def shown(label):
    """What a panel draws of a dbusmenu label: "__" is one underscore, a lone "_" marks the mnemonic."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_":
            if i + 1 < len(label) and label[i + 1] == "_":
                out.append("_")
                i += 2
                continue
            i += 1
            continue
        out.append(label[i])
        i += 1
    return "".join(out)


def say(obj):
    print(json.dumps(obj), flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus, host):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []
        self.host = host
        self.peeking = False
        self.changes = {"layout": 0, "properties": 0}
        self.item_signals = {}
        bus.add_signal_receiver(lambda *_: self.count("layout"), "LayoutUpdated", MENU)
        bus.add_signal_receiver(self.count_item, None, ITEM, member_keyword="member")
        bus.add_signal_receiver(lambda *_: self.count("properties"), "ItemsPropertiesUpdated", MENU)

    def count(self, kind):
        self.changes[kind] += 1

    def count_item(self, *_, member=None):
        self.item_signals[member] = self.item_signals.get(member, 0) + 1

    def say_changes(self, key, value):
        """Once the menu's owner has answered a call, so every signal it sent before is counted."""
        try:
            self.menu().GetLayout(dbus.Int32(0), 0, dbus.Array([], signature="s"))
        except dbus.DBusException as error:
            say({"error": str(error)})

        def report():
            say({key: value, "layoutChanges": self.changes["layout"], "propertyChanges": self.changes["properties"],
                 "itemSignals": self.item_signals})
            self.changes = {"layout": 0, "properties": 0}
            self.item_signals = {}
            return False
        GLib.idle_add(report, priority=GLib.PRIORITY_LOW)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            service, path = sender, service
        self.items.append((service, path))
        self.StatusNotifierItemRegistered(service + path)
        # After the reply: the item's owner may be waiting for it.
        GLib.idle_add(self.read_last)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostUnregistered(self):
        pass

    # Qt reads the watcher's properties through an interface built from this description.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        return """<node><interface name="%s">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
</interface></node>""" % WATCHER

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if prop == "IsStatusNotifierHostRegistered":
            say({"asked": self.host})
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(self.host),
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array(["%s%s" % i for i in self.items], signature="s"),
        }

    def item(self):
        service, path = self.items[-1]
        return self.bus.get_object(service, path, introspect=False)

    def menu(self):
        service, _ = self.items[-1]
        path = self.item().Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        return dbus.Interface(self.bus.get_object(service, path, introspect=False), MENU)

    def read(self, menu, node):
        ident, props, children = node
        entry = {
            "id": int(ident),
            "label": shown(str(props.get("label", ""))),
            "enabled": bool(props.get("enabled", True)),
            "visible": bool(props.get("visible", True)),
            "type": str(props.get("type", "standard")),
            "shortcut": ["+".join(str(key) for key in keys) for keys in props.get("shortcut", [])],
        }
        if children or props.get("children-display") == "submenu":
            entry["children"] = []
            if children and not self.peeking:
                # Opened as the user opens it, which asks for its rows.
                menu.AboutToShow(dbus.Int32(ident))
                _, fresh = menu.GetLayout(dbus.Int32(ident), -1, dbus.Array([], signature="s"))
                entry["children"] = [self.read(menu, child) for child in fresh[2]]
            elif children:
                entry["children"] = [self.read(menu, child) for child in children]
        return entry

    def read_last(self, peek=False):
        self.peeking = peek
        try:
            item = self.item()
            menu = self.menu()
            if not peek:
                menu.AboutToShow(dbus.Int32(0))
            _, root = menu.GetLayout(dbus.Int32(0), -1, dbus.Array([], signature="s"))
            rows = [self.read(menu, child) for child in root[2]]
            if not peek:
                # Shut again, as the user does.
                menu.Event(dbus.Int32(0), "closed", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
            is_menu = bool(item.Get(ITEM, "ItemIsMenu", dbus_interface=dbus.PROPERTIES_IFACE))
            say({"item": self.items[-1][0], "itemIsMenu": is_menu, "rows": rows})
        except dbus.DBusException as error:
            say({"error": str(error)})
        return False

    def command(self, line):
        words = line.split()
        if not words:
            return
        if words[0] == "layout":
            self.read_last()
        elif words[0] == "peek":
            self.read_last(peek=True)
        elif words[0] == "open":
            menu = self.menu()
            ident = dbus.Int32(int(words[1]))
            menu.Event(ident, "opened", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
            menu.AboutToShow(ident)
            self.say_changes("opened", int(words[1]))
        elif words[0] == "changes":
            self.say_changes("changes", True)
        elif words[0] == "click":
            self.menu().Event(dbus.Int32(int(words[1])), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
            say({"clicked": int(words[1])})
        elif words[0] == "group":
            # Clicks on each row named, in one call, as a panel may send them; the ids it did not know.
            events = dbus.Array([dbus.Struct((dbus.Int32(int(ident)), "clicked", dbus.Int32(0, variant_level=1),
                                              dbus.UInt32(0))) for ident in words[1:]], signature="(isvu)")
            unknown = self.menu().EventGroup(events)
            say({"group": [int(ident) for ident in unknown]})
        elif words[0] == "property":
            try:
                value = self.menu().GetProperty(dbus.Int32(int(words[1])), words[2])
                say({"property": str(value)})
            except dbus.DBusException as error:
                say({"property": None, "refused": error.get_dbus_name()})
        elif words[0] == "tooltip":
            _, _, title, text = self.item().Get(ITEM, "ToolTip", dbus_interface=dbus.PROPERTIES_IFACE)
            say({"toolTip": str(title), "text": str(text)})
        elif words[0] == "activate":
            self.item().Activate(dbus.Int32(10), dbus.Int32(10), dbus_interface=ITEM)
            say({"activated": True})
        elif words[0] in ("host", "unhost"):
            self.host = words[0] == "host"
            if self.host:
                self.StatusNotifierHostRegistered()
            else:
                self.StatusNotifierHostUnregistered()
            say({"host": self.host})


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, "--late-host" not in sys.argv[1:])
    name = dbus.service.BusName(WATCHER, bus)  # noqa: F841 (the name lives as long as this)
    loop = GLib.MainLoop()

    def on_stdin(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        watcher.command(line)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_stdin)
    say({"ready": True})
    loop.run()


if __name__ == "__main__":
    main()
