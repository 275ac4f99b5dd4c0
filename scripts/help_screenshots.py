#!/usr/bin/python3
"""Takes the manual's pictures from the real program: starts the built
`quorvane` under Xvfb (tests/e2e/harness.py) once in English and once in
German, loads the built-in example log and opens the views the manual shows.

    scripts/help_screenshots.py --binary build/src/app/quorvane [--help-dir docs/help] [--language en|de]

Writes <help-dir>/images/*.png (English, LANG=en_GB.UTF-8) and
<help-dir>/de/images/*.png (German, LANG=de_DE.UTF-8), then shrinks them with
pngquant and optipng when those are installed. Run it by hand after a change
to a view the pictures show, look at the pictures and commit them; the build
does not run it (the pictures would change with every version number).

The whole window, menu bar included, is grabbed from the X server after the
page has drawn two frames; single panels and dialogs are cut out of
WebKitWebDriver's screenshot of the web view, which renders the page itself. A grab that comes out
(nearly) one colour is taken again, and fails the run if it stays so.
"""

from __future__ import annotations

import argparse
import base64
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import Program, skip_unless_available, wait_until  # noqa: E402

LANGUAGES = {"en": ("en_GB.UTF-8", "images"), "de": ("de_DE.UTF-8", "de/images")}
WINDOW = (1280, 800)
# A drawn window holds hundreds of colours; a blank or half-drawn grab a handful.
MIN_COLOURS = 64


def colours(png: Path) -> int:
    out = subprocess.run(["identify", "-format", "%k", str(png)], capture_output=True, text=True, check=True).stdout
    return int(out.strip() or 0)


def drawn(app: Program) -> None:
    """Returns once the page has painted two more frames."""
    app.execute_async("const done = arguments[0];"
                      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")


def checked(take, out: Path, what: str) -> None:
    for _ in range(5):
        take(out)
        if colours(out) >= MIN_COLOURS:
            return
    raise RuntimeError(f"{what}: the picture stays blank ({out})")


def grab_window(app: Program, wid: str, out: Path) -> None:
    def take(path: Path) -> None:
        drawn(app)
        app.x("import", "-window", wid, str(path))
    checked(take, out, "the window")


def grab_element(app: Program, css: str, out: Path) -> None:
    # The driver's element screenshot comes out blank here; its screenshot of
    # the whole view does not, so the element is cut out of that.
    def take(path: Path) -> None:
        drawn(app)
        x, y, w, h = app.execute(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect(), s = devicePixelRatio;"
            "return [r.left, r.top, r.width, r.height].map((v) => Math.round(v * s));", css)
        data = app._request("GET", f"/session/{app.session}/screenshot")
        path.write_bytes(base64.b64decode(data))
        subprocess.run(["convert", str(path), "-crop", f"{w}x{h}+{x}+{y}", "+repage", str(path)], check=True)
    checked(take, out, css)


def views(app: Program) -> dict | None:
    return app.execute("return window.__quorvaneTest.views ? window.__quorvaneTest.views() : null;")


def menu(app: Program, item: str) -> None:
    # The native menu hands its item ids to the page through this channel.
    app.execute("window.__quorvaneIpc.emitPackedList([['menu-event', arguments[0]]]);", item)


def shoot(binary: str, language: str, folder: Path) -> list[Path]:
    lang, _ = LANGUAGES[language]
    folder.mkdir(parents=True, exist_ok=True)
    shots = []
    with Program(binary, extra_env={"LANG": lang}) as app:
        wid = app.wait_shown()
        wait_until(lambda: (views(app) or {}).get("language") == language, 30, f"the interface in {language}")
        app._request("POST", f"/session/{app.session}/window/rect", {"width": WINDOW[0], "height": WINDOW[1]})
        wait_until(lambda: app.execute("return [window.innerWidth, window.outerHeight];")[0] == WINDOW[0], 20,
                   "the window size")
        menu(app, "example_log")
        # Loaded, and its transport messages decoded (that runs after the frames are in).
        wait_until(lambda: (lambda v: v and not v["overlays"]["loading"] and v["counts"]["storedFrames"] == 22
                            and v["counts"]["filteredMessages"] == v["counts"]["storedMessages"] == 20)(views(app)),
                   60, "the example log and its messages")

        shots.append(folder / "main-window.png")
        grab_window(app, wid, shots[-1])

        shots.append(folder / "connection-panel.png")
        grab_element(app, "[data-sidebar] > :first-child", shots[-1])

        app.click("[data-control=search]")
        wait_until(lambda: views(app)["search"]["open"], 20, "the search bar")
        app.type_text("[data-search-bar] input[type=text]", "22F190\ue007")  # Enter: go to the first match
        wait_until(lambda: views(app)["search"]["matches"] > 0 and views(app)["search"]["currentIndex"] >= 0, 30,
                   "the first search match")
        shots.append(folder / "search.png")
        grab_window(app, wid, shots[-1])
        app.click("[data-control=search]")
        wait_until(lambda: not views(app)["search"]["open"], 20, "the search bar to close")

        menu(app, "export_pdf")
        wait_until(lambda: views(app)["dialogs"]["pdfExport"], 60, "the PDF export dialog")
        shots.append(folder / "pdf-export.png")
        grab_element(app, ".pdf-export-dialog", shots[-1])
        app.execute("document.querySelector('.pdf-export-dialog')"
                    ".dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        wait_until(lambda: not views(app)["dialogs"]["pdfExport"], 20, "the PDF export dialog to close")

        menu(app, "documentation")
        wait_until(lambda: app.execute("const d = document.querySelector('[data-overlay=help] [role=dialog]');"
                                       "return d && d.getAttribute('data-help-page');") == "index", 20, "the help window")
        shots.append(folder / "help-window.png")
        grab_element(app, "[data-overlay=help] [role=dialog]", shots[-1])
    return shots


def shrink(png: Path) -> None:
    if shutil.which("pngquant"):
        with tempfile.NamedTemporaryFile(suffix=".png", dir=png.parent, delete=False) as tmp:
            smaller = Path(tmp.name)
        r = subprocess.run(["pngquant", "--quality=70-95", "--speed=1", "--force", "--output", str(smaller), str(png)])
        if r.returncode == 0:
            smaller.replace(png)
        else:
            smaller.unlink(missing_ok=True)
    if shutil.which("optipng"):
        subprocess.run(["optipng", "-quiet", "-o5", "-strip", "all", str(png)], check=True)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--help-dir", default=str(ROOT / "docs" / "help"))
    parser.add_argument("--language", choices=sorted(LANGUAGES), action="append")
    a = parser.parse_args()
    skip_unless_available()
    for language in a.language or sorted(LANGUAGES):
        for png in shoot(a.binary, language, Path(a.help_dir) / LANGUAGES[language][1]):
            shrink(png)
            print(f"{png}: {png.stat().st_size} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
