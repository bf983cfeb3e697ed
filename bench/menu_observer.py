#!/usr/bin/python3
# The panel's side of menu_bench: on the bus and for the menu it is given, counts every dbusmenu
# signal the menu's owner sends (and its bytes on the wire), and does what it is told on stdin, one
# command a line, answering each with one JSON line:
#   mark       every signal sent so far is in; the counts start again ({"marked": true})
#   count      the signals and bytes since the last mark, every one sent so far counted
#   layout     reads the whole layout once: its rows, its size on the wire, the time it took
#   open N     opens the menu as a panel does (Event "opened", then AboutToShow on the root) N times
#              with nothing changed, timing each answer and counting the signals and bytes each sends
# Says {"ready": true} once it listens. Usage: menu_observer.py BUS_ADDRESS SERVICE ITEM_PATH
import json
import sys
import time

from gi.repository import Gio, GLib

MENU = "com.canonical.dbusmenu"


def say(obj):
    print(json.dumps(obj), flush=True)


def main():
    address, service, item = sys.argv[1], sys.argv[2], sys.argv[3]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    seen = {"signals": 0, "bytes": 0, "reply": 0}

    # On GDBus's own thread, as the messages come in, whatever the main thread is doing.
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
                      600000, None)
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

    def layout():
        layout_ms = call("GetLayout", (0, -1, []), "(iias)")
        layout_bytes = seen["reply"]
        reply = bus.call_sync(service, path, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), None,
                              Gio.DBusCallFlags.NONE, 600000, None)
        return {"rows": count_rows(reply.unpack()[1]), "layoutBytes": layout_bytes, "layoutMs": round(layout_ms, 2)}

    def openings(times):
        results = []
        for _ in range(times):
            settle()
            seen["signals"] = seen["bytes"] = 0
            bus.call_sync(service, path, MENU, "Event", GLib.Variant("(isvu)", (0, "opened", GLib.Variant("i", 0), 0)),
                          None, Gio.DBusCallFlags.NONE, 600000, None)
            ms = call("AboutToShow", (0,), "(i)")
            settle()
            results.append({"ms": round(ms, 2), "signals": seen["signals"], "bytes": seen["bytes"]})
        return results

    say({"ready": True})
    for line in sys.stdin:
        command = line.split()
        if not command:
            continue
        if command[0] == "mark":
            settle()
            seen["signals"] = seen["bytes"] = 0
            say({"marked": True})
        elif command[0] == "count":
            settle()
            say({"count": True, "signals": seen["signals"], "bytes": seen["bytes"]})
        elif command[0] == "layout":
            say(layout())
        elif command[0] == "open":
            say({"openings": openings(int(command[1]))})


if __name__ == "__main__":
    main()
