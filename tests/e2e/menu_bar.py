#!/usr/bin/python3
"""Prints the labels of a running program's menu bar as JSON, read through
the accessibility bus (AT-SPI) from the GTK widgets themselves:

    menu_bar.py <application name>
    -> [{"label": "File", "items": ["Open Log...", ...]}, ...]

Run it with the program's DBUS_SESSION_BUS_ADDRESS and DISPLAY. Separators
are left out. Exit status 1 when the application or its menu bar is not (yet)
on the bus, 77 when the AT-SPI bindings are missing.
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


def children(node):
    out = []
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            out.append(child)
    return out


def find_menu_bar(node, depth=0):
    if node.get_role() == Atspi.Role.MENU_BAR:
        return node
    if depth >= 8:
        return None
    for child in children(node):
        found = find_menu_bar(child, depth + 1)
        if found is not None:
            return found
    return None


def main() -> int:
    name = sys.argv[1]
    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        if app.get_name() != name:
            continue
        bar = find_menu_bar(app)
        if bar is None:
            continue
        menus = [{"label": top.get_name(),
                  "items": [item.get_name() for item in children(top) if item.get_role() != Atspi.Role.SEPARATOR]}
                 for top in children(bar)]
        print(json.dumps(menus, ensure_ascii=False))
        return 0
    print(f"no menu bar of {name!r} on the accessibility bus", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
