"""The floors of the native tree and the check that includes run downwards.

A file may include, and name by namespace, only its own module and the
modules on the floors below it. Forward declarations count: a lower module
that declares `namespace qv::capture { struct X; }` depends on capture as
much as one that includes its header. An include that climbs out of its
folder ("../") bypasses the include root and is refused everywhere.

Below both trees lie small header-only libraries (`packages/<name>`) that
every module of either program may include; they include nothing of ours
and name neither program's namespace.

Inside a desktop module, `commands.hpp` (the module's command table, which
only the program's start-up calls) is the module's top floor: among the
module's own sources only a file that defines `add_commands` includes it, so
no part of the module leans on its command wiring. Tests may include it.
"""

from __future__ import annotations

import re
from pathlib import Path

# Desktop modules (src/<module>) -> the modules each may use besides itself.
_GROUND = {"platform", "core"}
NATIVE = {
    "platform": set(),
    "core": set(),
    "menu": _GROUND,
    "shell": _GROUND,
    "capture": _GROUND,
    "pcapng": _GROUND,
    "updater": _GROUND,
    # The desktop side of pass-thru stands on the bridge's libraries.
    "j2534": _GROUND | {"protocol", "client", "gs_usb"},
}
# Bridge modules (packages/passrelay/src/<module>).
BRIDGE = {
    "protocol": set(),
    "runtime": {"protocol"},
    "j2534": {"protocol", "runtime"},
    "gs_usb": {"protocol", "runtime"},
    "client": {"protocol"},
}
# Header-only libraries below both trees (packages/<name>/include/<name>/):
# every module of either tree may use them, and they use nothing of ours.
SHARED = {"decimal"}
# Roofs: start-up code that may use every module.
NATIVE_ROOF = {"app"}
BRIDGE_ROOF = {"main"}

KNOWN_FOLDERS = set(NATIVE) | NATIVE_ROOF | set(BRIDGE) | BRIDGE_ROOF | SHARED
# Namespaces a module is named by, per tree.
NATIVE_NAMESPACE = re.compile(r"\bqv::(\w+)")
BRIDGE_NAMESPACE = re.compile(r"\bpassrelay::(j2534|gs_usb|client)\b")
# Any namespace of either program, which a shared library must not name.
PROGRAM_NAMESPACE = re.compile(r"\b(qv|passrelay)::")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
COMMANDS_HEADER = "commands.hpp"
DEFINES_ADD_COMMANDS = re.compile(r"\bvoid\s+add_commands\s*\(")
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".c"}


def _strip_comments(text: str) -> str:
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.DOTALL)
    return re.sub(r"//[^\n]*", "", text)


def _is_test(name: str) -> bool:
    parts = Path(name).parts
    return "tests" in parts or Path(name).stem.endswith("_test")


def violations(tree: str, module: str, text: str, name: str = "") -> list[str]:
    """What a file of `module` in `tree` ("native", "bridge" or "shared") must not use; `name` is its path
    inside the module's folder (the command-header rule applies only where it is given)."""
    if tree == "shared":
        found = [
            f'includes a module of ours: #include "{path}"'
            for path in INCLUDE.findall(text)
            if path.startswith("../") or "/../" in path or path.split("/", 1)[0] in KNOWN_FOLDERS - {module}
        ]
        if PROGRAM_NAMESPACE.search(_strip_comments(text)):
            found.append("names a namespace of the programs")
        return found
    floors, roof, namespace = (
        (NATIVE, NATIVE_ROOF, NATIVE_NAMESPACE) if tree == "native" else (BRIDGE, BRIDGE_ROOF, BRIDGE_NAMESPACE)
    )
    found = []
    allowed = None if module in roof else floors.get(module, set()) | {module} | SHARED
    for path in INCLUDE.findall(text):
        if path.startswith("../") or "/../" in path:
            found.append(f'climbs out of its folder: #include "{path}"')
            continue
        head = path.split("/", 1)[0]
        if "/" in path and head in KNOWN_FOLDERS and allowed is not None and head not in allowed:
            found.append(f'includes a higher or side module: #include "{path}"')
    if tree == "native" and allowed is not None and name and not _is_test(name):
        own = (COMMANDS_HEADER, f"{module}/{COMMANDS_HEADER}")
        if Path(name).name != COMMANDS_HEADER and any(p in own for p in INCLUDE.findall(_strip_comments(text))):
            if not DEFINES_ADD_COMMANDS.search(_strip_comments(text)):
                found.append(f'includes its module\'s command header without defining add_commands: #include "{COMMANDS_HEADER}"')
    if allowed is not None:
        names = floors.keys() | roof
        for name in sorted(set(namespace.findall(_strip_comments(text)))):
            if name in names and name not in allowed:
                found.append(f"names a higher or side module's namespace: {name}")
    return found


def check_tree(root: Path) -> list[str]:
    """Every violation in the source tree under `root`, as "path: what"."""
    out = []
    for lib in sorted(SHARED):
        base = root / "packages" / lib
        for f in sorted(base.rglob("*")):
            if f.suffix in SOURCE_SUFFIXES and f.is_file():
                text = f.read_text(encoding="utf-8", errors="replace")
                out.extend(f"{f.relative_to(root)}: {v}" for v in violations("shared", lib, text))
    for tree, base in (("native", root / "src"), ("bridge", root / "packages" / "passrelay" / "src")):
        for folder in sorted(p for p in base.iterdir() if p.is_dir()):
            for f in sorted(folder.rglob("*")):
                if f.suffix not in SOURCE_SUFFIXES or not f.is_file():
                    continue
                text = f.read_text(encoding="utf-8", errors="replace")
                for v in violations(tree, folder.name, text, str(f.relative_to(folder))):
                    out.append(f"{f.relative_to(root)}: {v}")
    return out
