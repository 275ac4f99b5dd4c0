#!/usr/bin/python3
"""Prints, as JSON, the text of the focused text field in a running program's
window of the given title, read through the accessibility bus (AT-SPI) from
the GTK widget itself:

    window_text.py <application name> <window title>
    -> "/home/user/logs/capture.log"

Run it with the program's DBUS_SESSION_BUS_ADDRESS and DISPLAY. Exit status 1
when the window or a focused text field in it is not (yet) on the bus, 77 when
the AT-SPI bindings are missing.
"""

import json
import sys

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
except (ImportError, ValueError) as e:
    print(f"SKIP: AT-SPI bindings missing ({e})", file=sys.stderr)
    sys.exit(77)

# Lists and tables can hold a row per file: never a text field worth the walk.
SKIPPED_ROLES = {Atspi.Role.TABLE, Atspi.Role.TREE_TABLE, Atspi.Role.TREE, Atspi.Role.LIST}


def children(node):
    out = []
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            out.append(child)
    return out


def focused_text(node, depth=0):
    role = node.get_role()
    if role in (Atspi.Role.TEXT, Atspi.Role.ENTRY) and node.get_state_set().contains(Atspi.StateType.FOCUSED):
        return node
    if depth >= 30 or role in SKIPPED_ROLES:
        return None
    for child in children(node):
        found = focused_text(child, depth + 1)
        if found is not None:
            return found
    return None


def main() -> int:
    name, title = sys.argv[1], sys.argv[2]
    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        if app.get_name() != name:
            continue
        for window in children(app):
            if window.get_name() != title:
                continue
            field = focused_text(window)
            if field is not None:
                print(json.dumps(Atspi.Text.get_text(field, 0, -1), ensure_ascii=False))
                return 0
    print(f"no focused text field in {title!r} of {name!r} on the accessibility bus", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
