"""What the AT-SPI readers beside this file share: the bindings (exit status 77
when they are missing, which the harness turns into a skip) and a walk over
a running program's accessible widgets."""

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


def applications(name):
    """The accessible applications on the bus with the given name."""
    return [app for app in children(Atspi.get_desktop(0)) if app.get_name() == name]


def find(node, wanted, max_depth, skipped_roles=frozenset(), depth=0):
    """The first node, depth first, for which `wanted(node)` holds; subtrees under
    `skipped_roles` and below `max_depth` are not walked."""
    if wanted(node):
        return node
    if depth >= max_depth or node.get_role() in skipped_roles:
        return None
    for child in children(node):
        found = find(child, wanted, max_depth, skipped_roles, depth + 1)
        if found is not None:
            return found
    return None
