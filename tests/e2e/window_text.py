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

from atspi_tree import Atspi, applications, children, find

# Lists and tables can hold a row per file: never a text field worth the walk.
SKIPPED_ROLES = {Atspi.Role.TABLE, Atspi.Role.TREE_TABLE, Atspi.Role.TREE, Atspi.Role.LIST}


def is_focused_field(node):
    return (node.get_role() in (Atspi.Role.TEXT, Atspi.Role.ENTRY)
            and node.get_state_set().contains(Atspi.StateType.FOCUSED))


def main() -> int:
    name, title = sys.argv[1], sys.argv[2]
    for app in applications(name):
        for window in children(app):
            if window.get_name() != title:
                continue
            field = find(window, is_focused_field, max_depth=30, skipped_roles=SKIPPED_ROLES)
            if field is not None:
                print(json.dumps(Atspi.Text.get_text(field, 0, -1), ensure_ascii=False))
                return 0
    print(f"no focused text field in {title!r} of {name!r} on the accessibility bus", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
