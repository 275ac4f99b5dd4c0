"""Includes and namespace references run from higher floors to lower ones."""

from __future__ import annotations

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from floors import check_tree, violations  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]


class Violations(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (tree, module, text, number of violations)
            ("native", "core", '#include "core/records.hpp"\n#include "records.hpp"\n', 0),
            ("native", "core", '#include "menu/menu_labels.hpp"\n', 1),
            ("native", "core", '#include "protocol/json.hpp"\n', 1),
            ("native", "core", "namespace qv::capture { struct MdnsState; }\n", 1),
            ("native", "core", "namespace qv::menu { class MenuFacility; }\nqv::menu::MenuFacility* m;\n", 1),
            ("native", "core", "// the menu module (qv::menu) derives from this\n/* qv::shell */\n", 0),
            ("native", "menu", '#include "core/app_state.hpp"\n#include "platform/paths.hpp"\nqv::core::Cell<int> c;\n', 0),
            ("native", "capture", '#include "shell/shell.hpp"\n', 1),
            ("native", "capture", '#include "../shell/shell.hpp"\n', 1),
            ("native", "j2534", '#include "client/bridge_client.hpp"\n#include "core/frame_batch.hpp"\n', 0),
            ("native", "j2534", '#include "capture/socketcan.hpp"\n', 1),
            ("native", "app", '#include "shell/shell.hpp"\n#include "j2534/devices.hpp"\nqv::shell::Shell* s;\n', 0),
            ("bridge", "runtime", '#include "protocol/json.hpp"\n', 0),
            ("bridge", "runtime", '#include "j2534/j2534.hpp"\n#include "main/bridge.hpp"\n', 2),
            ("bridge", "protocol", "namespace passrelay::gs_usb { struct Device; }\n", 1),
            ("bridge", "main", '#include "gs_usb/gs_usb.hpp"\n#include "j2534/j2534.hpp"\n', 0),
            # The shared libraries lie below both trees.
            ("native", "pcapng", '#include "decimal/decimal.hpp"\n', 0),
            ("bridge", "protocol", '#include "decimal/decimal.hpp"\n', 0),
            ("shared", "decimal", '#include "decimal/decimal.hpp"\n#include <cstring>\n', 0),
            ("shared", "decimal", '#include "protocol/json.hpp"\n#include "core/records.hpp"\n', 2),
            ("shared", "decimal", '#include "../src/core/records.hpp"\n', 1),
            ("shared", "decimal", "void f(passrelay::Bytes&);\n", 1),
        ]
        for tree, module, text, count in cases:
            with self.subTest(tree=tree, module=module, text=text):
                self.assertEqual(len(violations(tree, module, text)), count, violations(tree, module, text))

    def test_command_header_is_the_top_of_its_module(self):
        uses = '#include "commands.hpp"\n#include "socketcan.hpp"\nSocketCanTxFrame f;\n'
        defines = '#include "commands.hpp"\nvoid add_commands(core::CommandTable& t) {}\n'
        cases = [
            # (module, file inside the module, text, number of violations)
            ("capture", "socketcan.cpp", uses, 1),
            ("capture", "socketcan.cpp", uses.replace('"commands.hpp"', '"capture/commands.hpp"'), 1),
            ("capture", "commands.cpp", defines, 0),
            ("updater", "build_settings.cpp", defines.replace('"commands.hpp"', '"updater/commands.hpp"'), 0),
            ("capture", "tests/commands_test.cpp", uses, 0),
            ("shell", "reveal_test.cpp", '#include "shell/commands.hpp"\n', 0),
            ("capture", "socketcan.cpp", '#include "pcapng/commands.hpp"\n', 1),  # a side module, as before
            ("capture", "socketcan.cpp", '// #include "commands.hpp"\n#include "socketcan.hpp"\n', 0),
        ]
        for module, name, text, count in cases:
            with self.subTest(module=module, name=name, text=text):
                found = violations("native", module, text, name)
                self.assertEqual(len(found), count, found)


class Tree(unittest.TestCase):
    def test_no_include_or_namespace_runs_upwards(self):
        self.assertTrue((ROOT / "src" / "core").is_dir(), ROOT)
        found = check_tree(ROOT)
        self.assertEqual(found, [], "\n".join(found))


if __name__ == "__main__":
    unittest.main()
