#!/usr/bin/python3
# What a screen reader reads of an application over the accessibility bus: every control shown in
# the application's window titled as given, as one JSON list on stdout, each with its role, its
# name, the names of what labels it (the labelled-by relation, which screen readers read before the
# name) and its states. Prints "[]" while the application is not on the bus yet, so the caller can
# ask again. Usage: atspi_tree.py <application name> <window title>
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

STATES = {
    "checked": Atspi.StateType.CHECKED,
    "checkable": Atspi.StateType.CHECKABLE,
    "showing": Atspi.StateType.SHOWING,
    "focusable": Atspi.StateType.FOCUSABLE,
}


def node(accessible, states):
    labels = []
    for relation in accessible.get_relation_set() or []:
        if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY:
            for i in range(relation.get_n_targets()):
                labels.append(relation.get_target(i).get_name())
    return {
        "role": accessible.get_role_name(),
        "name": accessible.get_name(),
        "labelledBy": labels,
        "states": [name for name, state in STATES.items() if states.contains(state)],
    }


def walk(accessible, found):
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        states = child.get_state_set() if child is not None else None
        if states is None or not states.contains(Atspi.StateType.SHOWING):
            continue
        found.append(node(child, states))
        walk(child, found)


def main():
    application, title = sys.argv[1], sys.argv[2]
    desktop = Atspi.get_desktop(0)
    found = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != application:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and window.get_name() == title:
                walk(window, found)
    json.dump(found, sys.stdout)


if __name__ == "__main__":
    main()
