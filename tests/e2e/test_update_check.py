#!/usr/bin/python3
"""End-to-end tests of the update check and the developer palette: the
program's end-to-end variant (built with a loopback update origin, a CA file
this test writes, and a known palette pass phrase) under Xvfb, against a
loopback HTTPS update site whose CA is made with openssl at test time.

    test_update_check.py --binary build/src/app/quorvane-e2e --update-origin https://127.0.0.1:PORT
                         --ca-bundle FILE --palette-phrase TEXT [--artifacts DIR] CASE

On Linux a found update opens the download page: the page is handed to the
default https handler, here a recording one.

Exit status 0 passed, 1 failed, 77 skipped (Xvfb or WebKitWebDriver missing).
"""

import json
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import (answer_question, BACKSPACE, case_table, CONTROL, ENTER, install_recording_handler,  # noqa: E402
                     Program, recorded, run_cases, SHIFT, wait_until)

UPDATER_TESTS = Path(__file__).resolve().parents[2] / "src" / "updater" / "tests"
CASES, case = case_table()


class UpdateSite:
    """The update site on the variant's loopback origin: the manifest under
    /downloads/Quorvane/, served over HTTPS with a certificate of a fresh test
    CA, which is written where the variant's updater looks for its CA file."""

    def __init__(self, origin: str, ca_bundle: str, manifest: dict):
        self.origin = origin
        self.ca_bundle = Path(ca_bundle)
        self.manifest = manifest
        self.folder = Path(tempfile.mkdtemp(prefix="qv-update-site-"))
        self.log = self.folder / "requests.log"
        self.server = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _start(self):
        made = subprocess.run(["/bin/sh", str(UPDATER_TESTS / "make_test_ca.sh"), str(self.folder)],
                              capture_output=True, text=True, timeout=60)
        assert made.returncode == 0, made.stderr
        self.ca_bundle.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(self.folder / "ca.pem", self.ca_bundle)
        page = self.folder / "www" / "downloads" / "Quorvane"
        page.mkdir(parents=True)
        (page / "manifest.json").write_text(json.dumps(self.manifest))
        port = urllib.parse.urlsplit(self.origin).port

        # The port is fixed by the build; another run may still hold it for a moment.
        def listening():
            p = subprocess.Popen(["/usr/bin/python3", str(UPDATER_TESTS / "update_server.py"),
                                  str(self.folder / "server.pem"), str(self.folder / "server.key"),
                                  str(self.folder / "www"), str(self.log), str(port)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                 start_new_session=True)
            if p.stdout.readline().strip() == str(port).encode():
                self.server = p
                return True
            p.wait()
            p.stdout.close()
            time.sleep(0.5)
            return False
        wait_until(listening, 60, f"the update site to listen on port {port}")

    def requests(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def __exit__(self, *exc):
        if self.server:
            self.server.terminate()
            self.server.wait(timeout=10)
            self.server.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def manifest(version):
    return {"version": version, "notes": "Faster loading.",
            "platforms": {"linux-x64-appimage": {"url": f"Quorvane-{version}.AppImage"}}}


def program_opening_https(binary):
    """The variant with a recording default handler for https URLs; returns it and that record."""
    app = Program(binary)
    record = app.home / "opened.txt"
    install_recording_handler(app.home, ["x-scheme-handler/https"], record)
    return app, record


def views(app):
    return app.execute("return window.__quorvaneTest.views ? window.__quorvaneTest.views() : null;")


def check_from_the_help_menu(app, wid):
    """Help (the sixth menu) > Check for Updates (its fourth entry), with the keyboard."""
    app.activate(wid)
    for keys in (["F10"], ["Right"] * 5, ["Down"] * 4, ["Return"]):
        app.x("xdotool", "key", "--delay", "150", *keys)


@case
def help_menu_check_offers_the_download_page(binary, origin, ca_bundle, phrase, artifacts):
    with UpdateSite(origin, ca_bundle, manifest("1.4.0")) as site:
        app, record = program_opening_https(binary)
        with app:
            wid = app.wait_shown()
            # The automatic check at start finds the update and offers it too; declined, nothing opens.
            answer_question(app, "Update Available", "Escape")
            app.wait_listening("menu-event")
            # Asked from the menu and accepted: the download page goes to the https handler.
            check_from_the_help_menu(app, wid)
            answer_question(app, "Update Available", "Return")
            assert recorded(record) == [f"{origin}/downloads/Quorvane/"]
            assert site.requests() == ["/downloads/Quorvane/manifest.json"] * 2, site.requests()


def search(app):
    """The search bar's state, and the palette commands it lists."""
    state = views(app)["search"]
    return {"open": state["open"], "query": state["query"], "commands": app.execute(
        "return [...document.querySelectorAll('[data-suggestions] li')].map((li) => li.textContent.split(' - ')[0]);")}


def enter_in_search(app, text):
    """Replaces the search text as a user does (erase, type) and presses Enter."""
    erase = BACKSPACE * len(search(app)["query"])
    app.type_text("[data-search-bar] input", erase + text + ENTER)


@case
def palette_unlocks_and_simulates_an_older_version(binary, origin, ca_bundle, phrase, artifacts):
    """Ctrl+Shift+P, the pass phrase, then "update:simulate-old": the check runs as
    version 0.0.0, so the site's version, the one running, is offered."""
    with UpdateSite(origin, ca_bundle, manifest("1.3.1291")) as site:
        app, record = program_opening_https(binary)
        with app:
            app.wait_shown()
            wait_until(lambda: views(app), 20, "the root view")
            # The automatic check at start finds nothing newer and says nothing.
            wait_until(lambda: site.requests(), 30, "the automatic check")
            app.press(CONTROL, SHIFT, "P")
            wait_until(lambda: search(app)["open"] and search(app)["query"] == ">", 20, "the palette's search bar")
            # Text mode: the hex mode keeps only hexadecimal digits of what is typed.
            app.click("[data-search-bar] [role=group] button:last-child")
            enter_in_search(app, f"> {phrase} ")
            unlocked = wait_until(lambda: (lambda s: s if s["commands"] else None)(search(app)), 20,
                                  "the palette's commands")
            assert unlocked == {"open": True, "query": ">", "commands": [
                "update:simulate-old", "update:clear-override", "crash:test-interface", "crash:test-native"]}, unlocked
            app.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
            time.sleep(1.0)  # the picture only; nothing is asserted on it
            app.screenshot(Path(artifacts) / "developer-palette.png")
            enter_in_search(app, ">simulate")
            answer_question(app, "Update Available", "Return")
            assert recorded(record) == [f"{origin}/downloads/Quorvane/"]
            assert site.requests() == ["/downloads/Quorvane/manifest.json"] * 2, site.requests()
            # The command closed the bar and left the pretended version for later checks (the bar
            # closes in the page's own time, which a loaded machine can put after the question).
            closed = {"open": False, "query": "", "commands": []}
            wait_until(lambda: search(app) == closed, 20, "the search bar to close")
            assert app.execute("return localStorage.getItem('quorvane-update-version-override');") == "0.0.0"


if __name__ == "__main__":
    sys.exit(run_cases(CASES, "update-origin", "ca-bundle", "palette-phrase"))
