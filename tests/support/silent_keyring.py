#!/usr/bin/python3
# A Secret Service that takes every call and never answers, as a keyring waiting on its unlock
# prompt does, on the session bus it is given. Each call it takes is written to stdout as a JSON
# line ({"call": "OpenSession"}), after a {"ready": true} once it owns its name.
import json

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.secrets"


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def take(connection, message):
        if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        print(json.dumps({"call": message.get_member()}), flush=True)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    bus.add_message_filter(take)
    name = dbus.service.BusName(NAME, bus)  # noqa: F841 (the name lives as long as this)
    print(json.dumps({"ready": True}), flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
