#!/usr/bin/python3
"""Prints what a program shows, as its accessibility tree tells it: one JSON line per
element that is on screen, with its role, name, screen box, states and the title of its
window (under Wayland the box is relative to that window's surface).

    a11y_snapshot.py PID

The journeys find buttons, links, texts and tabs through it, then press them with real
input on the screen (XTest), as a user would who sees them."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

LIMIT = 4000  # elements; a page larger than this is not one the journeys read whole


def states_of(node):
    states = node.get_state_set()
    names = []
    for state, name in ((Atspi.StateType.FOCUSED, "focused"), (Atspi.StateType.CHECKED, "checked"),
                        (Atspi.StateType.SELECTED, "selected"), (Atspi.StateType.SENSITIVE, "sensitive"),
                        (Atspi.StateType.PRESSED, "pressed"), (Atspi.StateType.EXPANDED, "expanded"),
                        (Atspi.StateType.ACTIVE, "active")):
        if states.contains(state):
            names.append(name)
    return names, states.contains(Atspi.StateType.SHOWING)


def walk(node, out, depth=0, window=""):
    if node is None or len(out) >= LIMIT or depth > 200:
        return
    try:
        names, showing = states_of(node)
        role = node.get_role_name()
        name = node.get_name() or ""
        interfaces = node.get_interfaces()
        if "Component" not in interfaces:  # the application itself: no place on screen
            box = None
        else:
            box = node.get_extents(Atspi.CoordType.SCREEN)
        text = ""
        if not name and "Text" in interfaces:
            text = Atspi.Text.get_text(node, 0, min(Atspi.Text.get_character_count(node), 200)) or ""
        if depth == 1:  # a window of the application
            window = name
        if showing and box is not None and box.width > 0 and box.height > 0:
            out.append({"role": role, "name": name, "text": text, "x": box.x, "y": box.y, "w": box.width,
                        "h": box.height, "states": names, "window": window, "top": depth == 1})
        count = node.get_child_count()
    except Exception:  # an element that went away while it was read
        return
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except Exception:
            continue
        walk(child, out, depth + 1, window)


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    out = []
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        walk(app, out)
    for element in out:
        print(json.dumps(element))


if __name__ == "__main__":
    main()
