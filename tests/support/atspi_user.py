#!/usr/bin/python3
# A user at an application's window, over the accessibility bus, as an assistive tool acts for one:
# reads the window, types into a field found by the label that names it, presses a button found by
# its name or a tab by its title. Keys are typed as the keyboard types them (through the
# accessibility registry, which sends them to the display), so the application sees the user's own
# edits. One JSON line on stdout:
# {"done": true} or {"done": false, "why": "..."}; "read" gives {"shown": [[role, name, enabled], ...]}
# for every control on screen. Usage:
#   atspi_user.py <application name> <window title> read
#   atspi_user.py <application name> <window title> type <field label> <keys typed at its end after
#                 removing <n> characters: "<n>:<text>">
#   atspi_user.py <application name> <window title> press <button, tab or check box name>
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# What "press" acts on: a button, a tab, and a button that stays on (a check box to the bus, whose
# first action is "Toggle").
PRESSED = ("push button", "page tab", "check box", "toggle button")
BACKSPACE = 0xFF08
END = 0xFF57


def window_of(application, title):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != application:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and window.get_name() == title:
                return window
    return None


def shown(accessible):
    """Every control on screen under `accessible`, depth first."""
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        states = child.get_state_set() if child is not None else None
        if states is None or not states.contains(Atspi.StateType.SHOWING):
            continue
        yield child, states
        yield from shown(child)


def labelled(accessible, label):
    for relation in accessible.get_relation_set() or []:
        if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY:
            for i in range(relation.get_n_targets()):
                if relation.get_target(i).get_name() == label:
                    return True
    return accessible.get_name() == label


def say(**answer):
    json.dump(answer, sys.stdout)
    sys.stdout.write("\n")


def main():
    application, title, command = sys.argv[1:4]
    window = window_of(application, title)
    if window is None:
        say(done=False, why="no window")
        return
    if command == "read":
        say(shown=[[c.get_role_name(), c.get_name(), s.contains(Atspi.StateType.ENABLED)] for c, s in shown(window)])
        return
    if command == "type":
        label, keys = sys.argv[4], sys.argv[5]
        removed, text = keys.split(":", 1)
        field = next((c for c, s in shown(window) if c.get_role_name() == "text" and labelled(c, label)), None)
        if field is None or not field.get_component_iface().grab_focus():
            say(done=False, why="no field " + label)
            return
        Atspi.generate_keyboard_event(END, None, Atspi.KeySynthType.SYM)
        for _ in range(int(removed)):
            Atspi.generate_keyboard_event(BACKSPACE, None, Atspi.KeySynthType.SYM)
        for character in text:
            Atspi.generate_keyboard_event(ord(character), None, Atspi.KeySynthType.SYM)
        say(done=True)
        return
    if command == "press":
        name = sys.argv[4]
        button = next((c for c, s in shown(window) if c.get_role_name() in PRESSED and c.get_name() == name), None)
        if button is None or button.get_action_iface() is None:
            say(done=False, why="no button " + name)
            return
        say(done=bool(button.get_action_iface().do_action(0)))
        return
    say(done=False, why="unknown command " + command)


if __name__ == "__main__":
    main()
