#!/usr/bin/python3
# The panel's side of menu_bench: on the bus and for the menu it is given, reads the whole layout
# (its size on the wire), then opens the menu as a panel does (AboutToShow on the root) a few times
# with nothing changed, timing each answer and counting the signals and bytes each sends. Prints one
# JSON line. Usage: menu_observer.py BUS_ADDRESS SERVICE MENU_PATH OPENINGS
import json
import sys
import time

from gi.repository import Gio, GLib

MENU = "com.canonical.dbusmenu"


def main():
    address, service, item, openings = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    seen = {"signals": 0, "bytes": 0, "reply": 0}

    def filter_(connection, message, incoming):
        try:
            measure(message, incoming)
        except Exception as error:  # a filter that raises drops the message
            print(error, file=sys.stderr)
        return message

    def measure(message, incoming):
        if incoming and message.get_sender() == owner:
            size = len(message.to_blob(Gio.DBusCapabilityFlags.NONE))
            if message.get_message_type() == Gio.DBusMessageType.SIGNAL and message.get_interface() == MENU:
                seen["signals"] += 1
                seen["bytes"] += size
            elif message.get_message_type() == Gio.DBusMessageType.METHOD_RETURN:
                seen["reply"] = size

    owner = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                          GLib.Variant("(s)", (service,)), None, Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
    # The menu's path, as the item names it.
    path = bus.call_sync(service, item, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None, Gio.DBusCallFlags.NONE,
                         60000, None).unpack()[0]
    bus.add_filter(filter_)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                  GLib.Variant("(s)", (f"type='signal',sender='{owner}',interface='{MENU}'",)), None,
                  Gio.DBusCallFlags.NONE, -1, None)

    def call(method, args, signature):
        started = time.perf_counter()
        bus.call_sync(service, path, MENU, method, GLib.Variant(signature, args), None, Gio.DBusCallFlags.NONE,
                      60000, None)
        return (time.perf_counter() - started) * 1000

    def settle():
        # Every signal the menu sent before answering this has been filtered by now.
        call("GetLayout", (0, 0, []), "(iias)")
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)

    def count_rows(node):
        _, _, children = node
        return len(children) + sum(count_rows(child) for child in children)

    # The first reading, as a panel makes when the icon appears.
    layout_ms = call("GetLayout", (0, -1, []), "(iias)")
    layout_bytes = seen["reply"]
    reply = bus.call_sync(service, path, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), None,
                          Gio.DBusCallFlags.NONE, 60000, None)
    rows = count_rows(reply.unpack()[1])
    settle()
    results = []
    for _ in range(openings):
        seen["signals"] = seen["bytes"] = 0
        bus.call_sync(service, path, MENU, "Event", GLib.Variant("(isvu)", (0, "opened", GLib.Variant("i", 0), 0)),
                      None, Gio.DBusCallFlags.NONE, 60000, None)
        ms = call("AboutToShow", (0,), "(i)")
        settle()
        results.append({"ms": round(ms, 2), "signals": seen["signals"], "bytes": seen["bytes"]})
    print(json.dumps({"rows": rows, "layoutBytes": layout_bytes, "layoutMs": round(layout_ms, 2), "openings": results}),
          flush=True)


if __name__ == "__main__":
    main()
