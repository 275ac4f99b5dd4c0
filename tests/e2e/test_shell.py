#!/usr/bin/python3
"""End-to-end tests of the desktop shell: the real program with the real
embedded interface, under Xvfb, driven through WebKitWebDriver.

    test_shell.py --binary build/quorvane [--artifacts DIR] CASE

Exit status 0 passed, 1 failed, 77 skipped (Xvfb or WebKitWebDriver missing).
"""

import http.server
import json
import os
import stat
import sys
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import (answer_question, case_table, CommandError, install_recording_handler, Program,  # noqa: E402
                     recorded, run_cases, SANITIZER_OPTIONS, wait_until)

CASES, case = case_table()


class ScriptServer:
    """A loopback HTTP server that serves one script and counts the requests."""

    BODY = b"window.__ran = true;"

    def __init__(self):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the standard library's name
                outer.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "text/javascript")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(ScriptServer.BODY)))
                self.end_headers()
                self.wfile.write(ScriptServer.BODY)

            def log_message(self, *args):
                pass

        self.requests = 0
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/x.js"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


def expect_error(app, name, args, text):
    try:
        value = app.invoke(name, args)
    except CommandError as e:
        assert str(e) == text, f"{name}: expected error {text!r}, got {str(e)!r}"
        return
    raise AssertionError(f"{name}: expected error {text!r}, got result {value!r}")


@case
def window_shows(binary, artifacts):
    with Program(binary) as app:
        # The page shows the window after restoring its geometry.
        wid = app.wait_shown()
        info = app.x("xwininfo", "-id", wid)
        size = {k.strip(): v.strip() for k, v in (l.split(":", 1) for l in info.splitlines() if ":" in l)}
        assert size.get("Width") == "1800" and size.get("Height") == "1200", info
        # The root view drew its header, read through the automation hook.
        title = wait_until(lambda: app.execute(
            "const v = window.__quorvaneTest.views && window.__quorvaneTest.views();"
            "return v ? v.header.title : null;"), 20, "the root view")
        assert title.startswith("Quorvane"), title
        assert app.execute("return document.title") == "Quorvane"
        # The sanitizer runtime's options (a sanitized run sets them) reach the
        # program, or its reports would not stop it; the rest of the caller's
        # environment does not.
        program = next(pid for pid in app.program_processes()
                       if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(binary))
        environment = dict(entry.split("=", 1) for entry in
                           Path(f"/proc/{program}/environ").read_text().split("\0") if "=" in entry)
        for name in SANITIZER_OPTIONS:
            assert environment.get(name) == os.environ.get(name), (name, environment.get(name))
        assert environment["HOME"] == str(app.home), environment["HOME"]
        # Let the web view paint the page before the picture is taken.
        app.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        time.sleep(1.5)
        shot = app.screenshot(Path(artifacts) / "main-window.png")
        assert shot.stat().st_size > 10_000, "screenshot looks empty"


@case
def platform_info_round_trip(binary, artifacts):
    with Program(binary) as app:
        assert app.invoke("get_platform_info") == {"platform": "linux", "arch": "x86_64"}
        assert app.invoke("get_platform_info", {"unknown": [1, 2], "x": None}) == {"platform": "linux",
                                                                                "arch": "x86_64"}
        assert app.invoke("plugin:app|version") == "1.3.1291"


@case
def unknown_commands_and_refused_operations(binary, artifacts):
    with Program(binary) as app:
        expect_error(app, "foo", {}, "Command foo not found")
        expect_error(app, "Get_platform_info", {}, "Command Get_platform_info not found")
        expect_error(app, "plugin:fs|remove", {"path": "/tmp/x"}, "fs.remove not allowed")
        expect_error(app, "plugin:shell|execute", {"program": "sh"}, "shell.execute not allowed")
        expect_error(app, "plugin:opener|open_url", {"url": "file:///etc/passwd"},
                     "opener.open_url not allowed on URL file:///etc/passwd")


@case
def events_reach_listeners_until_unsubscribed(binary, artifacts):
    with Program(binary) as app:
        key = app.listen("e2e-ping")
        other = app.listen("e2e-ping")
        assert key > 0 and other > 0
        app.invoke("plugin:event|emit", {"event": "e2e-ping", "payload": {"n": 1, "text": "grüß"}})
        wait_until(lambda: len(app.events(key)) == 1, 10, "the first event")
        app.unlisten(key)
        app.invoke("plugin:event|emit", {"event": "e2e-ping", "payload": {"n": 2}})
        wait_until(lambda: len(app.events(other)) == 2, 10, "the second event at the remaining listener")
        # One more round trip: anything still in flight has arrived by now.
        app.invoke("get_platform_info")
        assert app.events(key) == [{"n": 1, "text": "grüß"}], app.events(key)
        assert app.events(other) == [{"n": 1, "text": "grüß"}, {"n": 2}]
        # Large payloads take the fetch channel; order with small ones is kept.
        big = app.listen("e2e-big")
        app.execute_async(
            "const done = arguments[0]; const t = window.__quorvaneTest;"
            "const big = Array.from({length: 20000}, (_, i) => i);"
            "Promise.all([t.invokeCommand('plugin:event|emit', {event: 'e2e-big', payload: big}),"
            "             t.invokeCommand('plugin:event|emit', {event: 'e2e-big', payload: 'small'})]).then(done);")
        got = wait_until(lambda: (lambda g: g if len(g) == 2 else None)(app.events(big)), 10, "both events")
        assert len(got[0]) == 20000 and got[0][-1] == 19999 and got[1] == "small", str(got)[:200]


@case
def file_access_is_scoped(binary, artifacts):
    with Program(binary) as app:
        expect_error(app, "plugin:fs|read_text_file", {"path": "/etc/hostname"},
                     "fs.read_text_file not allowed on path /etc/hostname")
        home = app.invoke("plugin:path|resolve_directory", {"directory": "home"})
        expect_error(app, "plugin:fs|read_text_file", {"path": f"{home}/.bashrc"},
                     f"fs.read_text_file not allowed on path {home}/.bashrc")
        cfg = app.invoke("plugin:path|resolve_directory", {"directory": "appConfig"})
        path = app.invoke("plugin:path|join", {"paths": [cfg, "settings.json"]})
        app.invoke("plugin:fs|mkdir", {"path": cfg, "recursive": True})
        app.invoke("plugin:fs|write_text_file", {"path": path, "contents": '{"theme":"dark"}'})
        assert app.invoke("plugin:fs|read_text_file", {"path": path}) == '{"theme":"dark"}'
        assert app.invoke("plugin:fs|exists", {"path": path}) is True
        expect_error(app, "plugin:fs|read_text_file", {"path": f"{cfg}/../../etc"},
                     f"fs.read_text_file not allowed on path {cfg}/../../etc")
        # The page's temporary folder is a private one of this user, not the
        # shared temporary folder, whose other files stay out of reach.
        shared = app.home / "tmp"
        (shared / "someone-elses.txt").write_text("x")
        temp = app.invoke("plugin:path|resolve_directory", {"directory": "temp"})
        assert os.path.dirname(temp) == str(shared) and temp != str(shared), temp
        st = os.lstat(temp)
        assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == os.getuid(), st
        app.invoke("plugin:fs|write_text_file", {"path": f"{temp}/export.txt", "contents": "ok"})
        expect_error(app, "plugin:fs|read_text_file", {"path": f"{shared}/someone-elses.txt"},
                     f"fs.read_text_file not allowed on path {shared}/someone-elses.txt")
        # Files that make the native side load code are out of reach, even
        # inside the program's own configuration folder.
        registry = app.home / ".config" / "quorvane" / "passthru"
        for op, args in (("write_text_file", {"contents": "[x]"}), ("mkdir", {"recursive": True})):
            target = f"{registry}/evil.ini"
            expect_error(app, f"plugin:fs|{op}", {"path": target, **args},
                         f"fs.{op} not allowed on path {target}")
        # Nor does a NUL behind the folder's name get a path past the check: the
        # C calls would end the path there.
        nul_cases = (("mkdir", f"{registry}\u0000", {}), ("mkdir", f"{registry}\u0000", {"recursive": True}),
                     ("write_text_file", f"{registry}\u0000/evil.ini", {"contents": "[x]"}),
                     ("read_text_file", f"{cfg}/settings.json\u0000.txt", {}))
        for op, target, args in nul_cases:
            shown = target.replace("\u0000", "\\0")
            expect_error(app, f"plugin:fs|{op}", {"path": target, **args}, f"fs.{op} not allowed on path {shown}")
        assert not registry.exists()


@case
def assets_are_served_with_policy(binary, artifacts):
    with Program(binary) as app:
        r = app.execute_async(
            "const done = arguments[0];"
            "fetch('/index.html').then(async (res) => done({status: res.status, type: res.headers.get('content-type'),"
            "  csp: res.headers.get('content-security-policy'), body: await res.text()}),"
            "  (e) => done({error: String(e)}));")
        assert r.get("status") == 200, r
        assert r["type"].startswith("text/html"), r
        assert "script-src 'self'" in (r["csp"] or ""), r
        script = [s for s in r["body"].split('"') if s.startswith("/assets/") and s.endswith(".js")]
        assert script, r["body"]
        r2 = app.execute_async(
            "const [u, done] = arguments; fetch(u).then(async (res) => done({status: res.status,"
            " type: res.headers.get('content-type'), size: (await res.arrayBuffer()).byteLength}));", script[0])
        assert r2["status"] == 200 and r2["type"].startswith("text/javascript") and r2["size"] > 1000, r2
        r3 = app.execute_async("fetch('/nope.js').then((res) => arguments[0](res.status));")
        assert r3 == 404, r3
        # No remote and no inline code. The remote script comes from a server on
        # loopback that this test runs and has just fetched from itself, so the
        # network cannot be what stops it: only the policy can, and the page must
        # report the violation for it.
        with ScriptServer() as server:
            direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            assert direct.open(server.url, timeout=5).read() == ScriptServer.BODY
            fetched = server.requests
            for kind, source in (("remote", server.url), ("inline", None)):
                r = app.execute_async(
                    "const [src, done] = arguments; window.__ran = false; const seen = [];"
                    "const onViolation = (e) => seen.push({directive: e.violatedDirective, uri: e.blockedURI});"
                    "document.addEventListener('securitypolicyviolation', onViolation);"
                    "const s = document.createElement('script');"
                    "if (src) { s.src = src; } else { s.textContent = 'window.__ran = true;'; }"
                    "let outcome = 'no event';"
                    "s.onerror = () => { outcome = 'error'; }; s.onload = () => { outcome = 'loaded'; };"
                    "document.head.appendChild(s);"
                    "setTimeout(() => { document.removeEventListener('securitypolicyviolation', onViolation);"
                    "  done({ran: window.__ran, outcome, seen}); }, 1500);",
                    source)
                assert r["ran"] is False, (kind, r)
                assert r["outcome"] != "loaded", (kind, r)
                assert any(v["directive"].startswith("script-src") for v in r["seen"]), (kind, r)
            assert server.requests == fetched, "the page reached the loopback server"


@case
def second_start_hands_over(binary, artifacts):
    with Program(binary) as app:
        wid = app.wait_shown()

        def wm_state():
            return app.x("xprop", "-id", wid, "_NET_WM_STATE", check=False)

        app.x("xdotool", "windowminimize", wid)
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in wm_state(), 10, "the window to be minimised")
        # A hand-over the first instance never confirms fails the second start (non-zero status) rather
        # than opening a second window, so the status and the one window below are the whole check; how
        # long the start took depends on the machine.
        second = app.run_program()
        assert second.returncode == 0, (second.returncode, second.stderr)
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in wm_state(), 10, "the window to leave the minimised state")
        assert "IsViewable" in app.x("xwininfo", "-id", wid)
        # Still one window, and the first instance still answers.
        ids = app.window_ids()
        assert ids == [wid], (ids, wid)
        assert app.invoke("get_platform_info")["platform"] == "linux"


@case
def storage_and_geometry_survive_a_restart(binary, artifacts):
    with Program(binary) as first:
        home = first.home
        first._own_home = False
        first.execute("localStorage.setItem('quorvane-e2e', 'kept')")
        try:
            first.execute_async("const done = arguments[0];"
                                "window.__quorvaneTest.invokeCommand('plugin:window|destroy', {}).then(done, done);")
        except RuntimeError:
            pass  # the page may go away before the driver reads the answer
        first.wait_program_exit()
    try:
        state = json.loads((home / ".config").glob("*/.window-state.json").__next__().read_text())
        assert state["main"]["width"] == 1800 and state["main"]["height"] == 1200, state
        with Program(binary, home=str(home)) as second:
            assert second.execute("return localStorage.getItem('quorvane-e2e')") == "kept"
    finally:
        import shutil
        shutil.rmtree(home, ignore_errors=True)


@case
def dialogs_answer_and_grant_the_chosen_file(binary, artifacts):
    # The accessibility bridge lets the test read back what reached the dialog's location field.
    with Program(binary, accessibility=True) as app:
        app.wait_shown()
        home = Path(app.invoke("plugin:path|resolve_directory", {"directory": "home"}))
        log = home / "logs" / "capture.log"
        log.parent.mkdir(parents=True)
        log.write_text("0.000 7DF [8] 02 01 00\n")
        expect_error(app, "plugin:fs|read_text_file", {"path": str(log)},
                     f"fs.read_text_file not allowed on path {log}")

        # A native open dialog: type the path into its location field.
        app.start_invoke("plugin:dialog|open", {"title": "Open Log", "filters": [{"name": "Logs",
                                                                                   "extensions": ["log"]}]})
        answer = open_dialog_answer(app, "Open Log", str(log))
        assert answer == str(log), answer
        # The chosen file is now readable; its neighbours are not.
        assert app.invoke("plugin:fs|read_text_file", {"path": str(log)}).startswith("0.000 7DF")
        expect_error(app, "plugin:fs|exists", {"path": str(log.parent / "other.log")},
                     f"fs.exists not allowed on path {log.parent / 'other.log'}")

        # A question answered with the keyboard's default button.
        app.start_invoke("plugin:dialog|confirm", {"message": "Discard the capture?", "title": "Confirm e2e"})
        box = wait_until(lambda: app.x("xdotool", "search", "--onlyvisible", "--name", "^Confirm e2e$",
                                       check=False).split()[0:1], 15, "the question")[0]
        app.activate(box)
        app.x("xdotool", "key", "Escape")
        assert app.invoke_result() is False


def open_dialog_answer(app, title, path):
    """Types `path` into the location field of the native open dialog titled `title`, confirms it
    once the field holds exactly that path (read back over AT-SPI), and returns the answer to the
    call `start_invoke` began. GTK makes that field on ctrl+l and drops the keys that reach it
    before it is realised (late on a loaded machine or in a sanitized build), so the path is typed
    again, replacing the whole field, until the field reads it."""
    dialog = wait_until(lambda: app.x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$",
                                      check=False).split()[0:1], 15, f"the dialog {title!r}")[0]

    def field_reads(within):
        end = time.monotonic() + within
        while True:
            text = app.focused_text(title)
            if text == path or time.monotonic() >= end:
                return text == path
            time.sleep(0.2)

    def typed():
        # Real (XTEST) key presses into the focused dialog: GTK ignores synthetic ones.
        app.activate(dialog)
        app.x("xdotool", "key", "ctrl+l")
        app.x("xdotool", "key", "ctrl+a")
        app.x("xdotool", "type", "--delay", "5", path)
        # The keys still queued in a slow program arrive meanwhile; then type again.
        return field_reads(10)

    wait_until(typed, 60, f"the path in the location field of {title!r}")
    app.x("xdotool", "key", "Return")
    return app.invoke_result()


def emit(app, event, payload):
    """Sends an event to the page's listeners through the shell, as the native side does."""
    app.invoke("plugin:event|emit", {"event": event, "payload": payload})


def views(app):
    return app.execute("return window.__quorvaneTest.views()")


def wait_alert(app, timeout=15):
    """The text of the page's alert box, once one is open."""
    def text():
        try:
            return app._request("GET", f"/session/{app.session}/alert/text")
        except RuntimeError:
            return None
    return wait_until(text, timeout, "the alert")


@case
def close_request_goes_to_the_interface(binary, artifacts):
    with Program(binary) as app:
        wid = app.wait_shown()
        key = app.listen("close-requested")
        # A frame that came from no file: closing asks first.
        app.wait_listening("can-frame-batch")
        emit(app, "can-frame-batch", [{"timestamp_us": 1000, "id": 0x7E0, "extended": False, "is_fd": False,
                                       "is_kline": False, "bitrate_switch": False, "error_state_indicator": False,
                                       "dlc": 3, "data": [2, 1, 0]}])
        wait_until(lambda: views(app)["counts"]["storedFrames"] == 1, 10, "the recorded frame")
        app.request_close(wid)
        wait_until(lambda: len(app.events(key)) == 1, 10, "the close request")
        answer_question(app, "Exit Quorvane", "Escape")
        # No: the window and the recording stay.
        time.sleep(0.5)
        ids = app.window_ids(visible_only=True)
        assert ids == [wid], (ids, wid)
        assert views(app)["counts"]["storedFrames"] == 1
        # Yes: the interface closes the window, which ends the program.
        app.request_close(wid)
        answer_question(app, "Exit Quorvane", "Return")
        app.wait_program_exit()


@case
def failed_update_is_told_at_the_next_start(binary, artifacts):
    """An install script whose copy failed left its note for the program: the next start tells the
    user once, in the interface's words, and the note is gone."""
    app = Program(binary)
    marker = app.home / ".local" / "share" / "app.quorvane.desktop" / "update-failed.txt"
    marker.parent.mkdir(parents=True)
    marker.write_text("copy from /tmp/quorvane_update_7/extract to /opt/quorvane failed\n")
    with app:
        app.wait_shown()
        assert wait_alert(app, 30) == "Update failed: copy from /tmp/quorvane_update_7/extract to /opt/quorvane failed"
        app._request("POST", f"/session/{app.session}/alert/accept", {})
        assert not marker.exists()
        # Asked again in the same run, the note is still the run's; nothing new was written.
        assert app.invoke("last_update_failure") == "copy from /tmp/quorvane_update_7/extract to /opt/quorvane failed"
        assert not marker.exists()


@case
def about_update_check_and_exit_from_the_menu(binary, artifacts):
    with Program(binary) as app:
        app.wait_shown()
        # The page subscribes to menu events only after its first render, so an
        # event sent right after the window shows can come before anyone listens:
        # send it again until the dialog is open (opening it twice changes nothing).
        wait_until(lambda: emit(app, "menu-event", "about") or views(app)["dialogs"]["about"], 20,
                   "the about dialog", interval=1)
        text = app.execute("return document.querySelector('[data-overlay=about]').textContent")
        assert "QuorvaneDesktop Edition" in text and "A CAN bus and K-Line logger" in text, text
        app.screenshot(Path(artifacts) / "about.png")
        app.execute("document.querySelector('[data-overlay=about]').click()")
        wait_until(lambda: not views(app)["dialogs"]["about"], 10, "the about dialog to close")
        # This build has no update origin: a manual check says so and fetches nothing.
        # (The alert blocks the page's scripts: the emit is started, not awaited.)
        app.start_invoke("plugin:event|emit", {"event": "menu-event", "payload": "check_updates"})
        assert wait_alert(app) == "Failed to check for updates: Updates are turned off in this build."
        app._request("POST", f"/session/{app.session}/alert/accept", {})
        # Nothing recorded: Exit closes at once, without a question.
        emit(app, "menu-event", "exit")
        app.wait_program_exit()


@case
def feedback_shows_the_loaded_file_and_prepares_a_mail(binary, artifacts):
    """Help > Send Feedback with a log loaded from disk: the log is shown through the
    desktop's file manager service on the session bus, then the mail goes to the
    default mail handler."""
    app = Program(binary, session_bus=True)
    mail = app.home / "mail.txt"
    install_recording_handler(app.home, ["x-scheme-handler/mailto"], mail)
    with app:
        shown = app.fake_file_manager()
        app.wait_shown()
        private_tmp = Path(app.env["TMPDIR"]) / f"quorvane-{os.getuid()}"
        wait_until(private_tmp.is_dir, 20, "the private temporary folder")
        log = private_tmp / "bus trace.log"
        log.write_text("(1700000000.000000) can0 7E0#0322F190\n")
        wait_until(lambda: views(app), 20, "the root view")
        app.execute("window.__quorvaneTest.open(arguments[0]);", str(log))
        wait_until(lambda: views(app)["counts"]["storedFrames"] == 1, 20, "the loaded log")
        app.wait_listening("menu-event")
        emit(app, "menu-event", "feedback")
        [url] = recorded(mail)
        calls = shown.read_text().splitlines()
        assert len(calls) == 1 and calls[0].startswith(f"ShowItems {log.as_uri()} startup="), calls
        address, _, query = url.partition("?")
        assert address == "mailto:", url
        fields = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        assert fields["subject"] == "Quorvane Feedback", fields
        body = fields["body"].split("\n")
        assert body[:5] == ["--- Please describe your feedback below ---", "", "", "",
                            "--- System Information (auto-filled) ---"], body
        assert body[5] == "App Version: 1.3.1291", body
        assert body[-4:] == ["--- Loaded File ---", "File: bus trace.log", "",
                             "The file has been revealed in Finder \u2013 drag it into this email to attach."], body


@case
def menu_accelerators_reach_the_interface(binary, artifacts):
    with Program(binary) as app:
        wid = app.wait_shown()
        key = app.listen("menu-event")
        app.activate(wid)
        app.x("xdotool", "key", "F1")
        app.x("xdotool", "key", "ctrl+o")
        wait_until(lambda: len(app.events(key)) >= 2, 10, "the menu events")
        assert app.events(key) == ["documentation", "open"], app.events(key)


@case
def menu_language_choice_switches_the_interface(binary, artifacts):
    """Settings > Language > German chosen from the menu bar with the keyboard,
    as a user would: the interface switches, and the menu bar's widgets (read
    over AT-SPI) carry the German labels."""
    with Program(binary, accessibility=True) as app:
        wid = app.wait_shown()
        views = lambda: app.execute("return window.__quorvaneTest.views ? window.__quorvaneTest.views() : null;")
        wait_until(lambda: (views() or {}).get("language") == "en", 20, "the root view in English")
        app.wait_listening("menu-event")
        app.activate(wid)
        # F10 opens File; Settings is the fifth menu; Language its second entry;
        # German the third of the Language menu.
        for keys in (["F10"], ["Right"] * 4, ["Down", "Down"], ["Right"], ["Down", "Down"], ["Return"]):
            app.x("xdotool", "key", "--delay", "150", *keys)
        wait_until(lambda: (views() or {}).get("language") == "de", 20, "the interface in German")
        german = ["Datei", "Bearbeiten", "Verbindung", "Plugins", "Optionen", "Hilfe"]
        menus = wait_until(lambda: (lambda m: m if m and [x["label"] for x in m] == german else None)(app.menu_bar()),
                           60, "the German menu bar over AT-SPI")
        settings = next(m["items"] for m in menus if m["label"] == "Optionen")
        assert settings[:2] == ["Erscheinungsbild", "Sprache"], settings
        app.screenshot(Path(artifacts) / "menu_language_german.png")


@case
def f1_opens_the_help_at_its_overview(binary, artifacts):
    """F1 pressed on the window opens the help window at "index", with its
    picture; the handbook command refuses a language it does not have before
    looking for files."""
    with Program(binary) as app:
        wid = app.wait_shown()
        page = lambda: app.execute(
            "const d = document.querySelector('[data-overlay=help] [role=dialog]');"
            "return d ? d.getAttribute('data-help-page') : null;")
        # The root view subscribes to the menu's events after the page's test
        # hooks exist: an F1 before that opens nothing.
        app.wait_listening("menu-event")
        app.activate(wid)
        app.x("xdotool", "key", "F1")
        wait_until(lambda: page() == "index", 20, "the help window at index")
        # The page's picture is served from the program's own assets and drawn.
        pictures = lambda: app.execute(
            "return [...document.querySelectorAll('[data-help-content] img')]"
            ".map((i) => [i.getAttribute('data-help-image'), i.complete && i.naturalWidth > 0]);")
        wait_until(lambda: pictures() == [["images/help-window.png", True]], 20, "the overview's picture drawn")
        app.screenshot(Path(artifacts) / "help_index.png")
        try:
            app.invoke("open_manual", {"language": "EN"})
            raise AssertionError("open_manual accepted EN")
        except CommandError as e:
            assert "Unsupported manual language" in str(e), e


@case
def system_language_picks_the_interface_language(binary, artifacts):
    """With no stored setting the process locale decides the first language:
    German under de_DE, English under en_GB, in the page and in the native
    menu bar, whose labels are read back from the GTK widgets over AT-SPI
    (the entries without texts of our own come from GTK's translations)."""
    expected = {
        "de": (["Datei", "Bearbeiten", "Verbindung", "Plugins", "Optionen", "Hilfe"],
               {"Datei": ["Protokoll öffnen...", "Als PDF exportieren …", "Beenden"],
                "Bearbeiten": ["Rückgängig", "Alles markieren", "Gehe zu Frame…"],
                "Optionen": ["Erscheinungsbild", "Sprache", "Qualitätstest-Panel"],
                "Hilfe": ["Dokumentation", "Beispielprotokoll laden", "Über Quorvane"]}),
        "en": (["File", "Edit", "Connection", "Plugins", "Settings", "Help"],
               {"File": ["Open Log...", "Export as PDF…", "Exit"],
                "Edit": ["Undo", "Select All", "Go to Frame…"],
                "Settings": ["Theme", "Language", "Quality Test Panel"],
                "Help": ["Documentation", "Load Example Log", "About Quorvane"]}),
    }
    for lang, language, open_title in (("de_DE.UTF-8", "de", "Protokoll öffnen"), ("en_GB.UTF-8", "en", "Open Log")):
        with Program(binary, extra_env={"LANG": lang}, accessibility=True) as app:
            app.wait_shown()
            views = lambda: app.execute("return window.__quorvaneTest.views ? window.__quorvaneTest.views() : null;")
            wait_until(lambda: (views() or {}).get("language") == language, 20, f"the root view in {language} under {lang}")
            title = lambda: app.execute("const b = document.querySelector('[data-control=open]'); return b ? b.title : null;")
            wait_until(lambda: title() == open_title, 20, f"the header in {language}")
            tops, items = expected[language]
            # The page pushes its labels after its first render: wait for them.
            menus = wait_until(lambda: (lambda m: m if m and [x["label"] for x in m] == tops else None)(app.menu_bar()),
                               60, f"the {language} menu bar over AT-SPI")
            shown = {m["label"]: m["items"] for m in menus}
            for top, wanted in items.items():
                missing = [w for w in wanted if w not in shown[top]]
                assert not missing, f"{lang}: {top} lacks {missing}; it shows {shown[top]}"


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
