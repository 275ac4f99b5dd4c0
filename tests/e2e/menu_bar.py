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

from atspi_tree import Atspi, applications, children, find


def main() -> int:
    name = sys.argv[1]
    for app in applications(name):
        bar = find(app, lambda node: node.get_role() == Atspi.Role.MENU_BAR, max_depth=8)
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
