"""The program installed as a user installs it: `cmake --install` of this build into a
temporary prefix, then the installed `bin/quorvane` started from there under Xvfb. It must
find everything it needs in the prefix, not in the build tree: its web-process extension
(loaded by the web process, which reports in), its bridge and its manual; and the prefix
must hold the desktop entry named by the application identifier with its icon.

    test_install.py --binary <build>/src/app/quorvane --build-dir <build> --identifier ID
                    [--artifacts DIR] CASE
"""

from __future__ import annotations

import configparser
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import case_table, install_recording_handler, Program, recorded, run_cases, wait_until  # noqa: E402

cases, case = case_table()

ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def png_size(path: Path) -> tuple[int, int]:
    head = path.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def web_extensions_loaded(app) -> list[str]:
    """The extension libraries mapped into the program's web processes."""
    found = set()
    for pid in app.program_processes():
        try:
            maps = Path(f"/proc/{pid}/maps").read_text()
        except OSError:
            continue
        found.update(line.split()[-1] for line in maps.splitlines() if "quorvane-webext" in line)
    return sorted(found)


@case
def installed_program_starts_from_its_prefix(binary, build_dir, identifier, artifacts):
    prefix = Path(tempfile.mkdtemp(prefix="qv-install-"))
    try:
        subprocess.run(["cmake", "--install", build_dir, "--prefix", str(prefix)], check=True,
                       stdout=subprocess.DEVNULL)
        program = prefix / "bin" / "quorvane"
        for path in (program, prefix / "bin" / "passrelay-64", prefix / "lib/quorvane/webext/libquorvane-webext.so",
                     prefix / "share/quorvane/manuals/Quorvane-Manual-en.pdf",
                     prefix / "share/quorvane/manuals/Quorvane-Manual-de.pdf"):
            assert path.is_file(), f"not installed: {path.relative_to(prefix)}"

        # The desktop entry, named by the application identifier, starts the installed program and
        # names the icon, which stands in every hicolor size and as SVG.
        entry_path = prefix / "share/applications" / f"{identifier}.desktop"
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(entry_path)
        desktop = entry["Desktop Entry"]
        assert desktop["Type"] == "Application" and desktop["Name"] == "Quorvane", dict(desktop)
        assert (prefix / "bin" / desktop["Exec"].split()[0]).resolve() == program.resolve(), desktop["Exec"]
        assert desktop["Icon"] == identifier, desktop["Icon"]
        if shutil.which("desktop-file-validate"):
            subprocess.run(["desktop-file-validate", str(entry_path)], check=True)
        for size in ICON_SIZES:
            png = prefix / f"share/icons/hicolor/{size}x{size}/apps/{identifier}.png"
            assert png.is_file() and png_size(png) == (size, size), png
        assert (prefix / f"share/icons/hicolor/scalable/apps/{identifier}.svg").is_file()

        app = Program(program)
        opened = app.home / "opened.txt"
        install_recording_handler(app.home, ["application/pdf"], opened)
        with app:
            app.wait_shown()
            wait_until(lambda: app.execute("return !!(window.__quorvaneTest.views && window.__quorvaneTest.views());"),
                       30, "the root view")
            # The web process loads the extension from the prefix, and the extension reports in: events then
            # reach the page through it (a status the page listens for, asked for until one comes that way).
            wait_until(lambda: web_extensions_loaded(app), 30, "the web-process extension loaded")
            assert web_extensions_loaded(app) == [str((prefix / "lib/quorvane/webext/libquorvane-webext.so")
                                                      .resolve())], web_extensions_loaded(app)
            assert not any(Path(binary).resolve().parents[2] in Path(p).parents
                           for p in web_extensions_loaded(app)), "the build tree's extension"
            app.wait_listening("connection-status")

            def through_extension():
                app.invoke("disconnect")
                return app.execute("return window.__quorvaneTest.eventDeliveries().emitBinaryList || 0;") > 0
            wait_until(through_extension, 30, "an event through the web-process extension")

            # The bridge beside the installed program.
            assert app.invoke("j2534_check_bridge") is None
            # The manual from share/quorvane/manuals, handed to the default PDF viewer.
            assert app.invoke("open_manual", {"language": "en"}) is None
            [uri] = recorded(opened)
            manual = (prefix / "share/quorvane/manuals/Quorvane-Manual-en.pdf").resolve()
            assert uri in (manual.as_uri(), str(manual)), uri
            app.screenshot(Path(artifacts) / "installed-window.png")
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(run_cases(cases, "build-dir", "identifier"))
