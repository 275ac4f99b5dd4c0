"""Runs the real `quorvane` under Xvfb and drives it through WebKitWebDriver.

Reusable by every end-to-end test:

    from harness import Program, skip_unless_available
    skip_unless_available()
    with Program(binary) as app:
        app.invoke("get_platform_info")            # any command or plugin: call
        app.wait_event("menu-event", lambda: ...)  # subscribe, act, collect
        app.screenshot("artifacts/main.png")

Each Program gets its own X display (Xvfb, with openbox as window manager
when it is installed), its own WebKitWebDriver and its own home, config,
data and runtime folders, so tests can run in parallel. Every process is
started in its own process group and that group is ended at the end.

With session_bus=True the program gets a session bus of its own, where
`fake_file_manager()` can stand in for the desktop's file manager. With
accessibility=True it also gets its accessibility bridge, so that `menu_bar()`
can read the native menu bar's labels from the widgets over AT-SPI.

The program is started by WebKitWebDriver with QUORVANE_AUTOMATION=1 in its
environment: only then does the page expose `window.__quorvaneTest =
{invokeCommand, listenEvent}`, which the helpers below call through
`executeAsyncScript` (W3C WebDriver, plain JSON over HTTP; no Selenium).
"""

from __future__ import annotations

import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request
from pathlib import Path

SKIP = 77  # CTest's SKIP_RETURN_CODE
# Where a failing case leaves a picture of its display (run_cases sets it).
FAILURE_PICTURE: Path | None = None
# WebDriver's code points of keys without a character.
BACKSPACE, CONTROL, SHIFT, ENTER = "\ue003", "\ue009", "\ue008", "\ue007"
FAKE_FILE_MANAGER = Path(__file__).resolve().parents[2] / "src" / "shell" / "fake_file_manager.py"


class Skip(Exception):
    """The case cannot run on this machine; the message says why."""


def case_table():
    """A test file's cases by name, and the decorator that adds one under its
    function's name."""
    cases = {}

    def case(fn):
        cases[fn.__name__] = fn
        return fn

    return cases, case


def run_cases(cases, *peers: str) -> int:
    """The command line of a test file:

        --binary PROGRAM [--<peer> VALUE ...] [--artifacts DIR] CASE

    runs cases[CASE](PROGRAM, [VALUE, ...] DIR), the values in the order of
    `peers`. Returns the exit status: 0 passed, 1 failed, SKIP when Xvfb or
    WebKitWebDriver is missing or the case raised Skip."""
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    for n, peer in enumerate(peers):
        p.add_argument(f"--{peer}", dest=f"peer{n}", metavar="VALUE", required=True)
    p.add_argument("--artifacts", default="artifacts")
    p.add_argument("case", choices=sorted(cases))
    a = p.parse_args()
    skip_unless_available()
    Path(a.artifacts).mkdir(parents=True, exist_ok=True)
    global FAILURE_PICTURE
    FAILURE_PICTURE = Path(a.artifacts) / f"failed-{a.case}.png"
    args = (a.binary, *(getattr(a, f"peer{n}") for n in range(len(peers))), a.artifacts)
    try:
        cases[a.case](*args)
    except Skip as e:
        print(f"SKIP {a.case}: {e}")
        return SKIP
    except Exception:  # noqa: BLE001 - report and fail
        traceback.print_exc()
        print(f"FAIL {a.case}")
        return 1
    print(f"PASS {a.case}")
    return 0


# What the program says when the port its driver gave it is taken.
_PORT_TAKEN = "Failed to start remote inspector server"


class _DisplayNotOpened(Exception):
    """openbox could not open the display Xvfb had reported; `procs` are the two to end."""

    def __init__(self, text: str, procs) -> None:
        super().__init__(text)
        self.procs = procs


class _AutomationPortTaken(Exception):
    """The program could not bind its automation port: its driver waits in vain."""


class CommandError(Exception):
    """A command call that the program answered with an error text."""


def skip_unless_available() -> None:
    missing = [tool for tool in ("Xvfb", "WebKitWebDriver") if shutil.which(tool) is None]
    if missing:
        print(f"SKIP: {', '.join(missing)} not installed", flush=True)
        sys.exit(SKIP)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The least bound of any wait for the program. A machine busy with other work
# can be many times slower than a quiet one, so a wait ends early only when
# its state arrives, and fails only when a hang is the likelier cause: the
# bound a caller names (what a quiet machine needs, give or take) is raised
# to this.
HANG = 180
# Shared with src/shell/with_xvfb.sh: every private Xvfb of the tests starts in turn (see Program.start).
XVFB_START_LOCK = "/tmp/quorvane-xvfb-start.lock"

# The sanitizer runtime's options (scripts/sanitize.sh sets them) reach the
# program, its bridge and whatever it starts; nothing else of the caller's
# environment does. A sanitizer report in the program's output fails the test.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
SANITIZER_REPORT = re.compile(r"^(==\d+==ERROR: \w+Sanitizer|SUMMARY: \w+Sanitizer)", re.MULTILINE)


def wait_until(predicate, timeout: float, what: str, interval: float = 0.05):
    deadline = time.monotonic() + max(timeout, HANG)
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # noqa: BLE001 - keep polling, report the last one
            last_error = e
        time.sleep(interval)
    raise TimeoutError(f"timed out waiting for {what}" + (f" (last error: {last_error})" if last_error else ""))


class Program:
    def __init__(self, binary: str | os.PathLike, home: str | None = None, extra_env: dict | None = None,
                 window_manager: bool = True, accessibility: bool = False, session_bus: bool = False,
                 start_timeout: float = HANG):
        self.binary = str(Path(binary).resolve())
        self.start_timeout = start_timeout
        self.extra_env = extra_env or {}
        self.window_manager = window_manager
        self.accessibility = accessibility
        self.session_bus = session_bus or accessibility
        self._own_home = home is None
        self.home = Path(home or tempfile.mkdtemp(prefix="qv-e2e-"))
        self.procs: list[subprocess.Popen] = []
        self.session: str | None = None
        self.display: str | None = None
        self.port: int | None = None
        self.env: dict = {}
        self.driver: subprocess.Popen | None = None

    # ---- set-up and teardown -------------------------------------------------

    def __enter__(self) -> "Program":
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        if exc_type is not None and exc_type is not Skip:
            # What the program and the driver said, and what the display showed: the
            # first things to look at when a case fails.
            print(f"--- the end of {self.home / 'webdriver.log'}:\n" + self.log()[-4000:], file=sys.stderr, flush=True)
            if FAILURE_PICTURE and self.display:
                try:
                    print(f"--- the display: {self.screenshot(FAILURE_PICTURE)}", file=sys.stderr, flush=True)
                except Exception as e:  # noqa: BLE001 - the failure itself matters more
                    print(f"--- no picture of the display: {e}", file=sys.stderr, flush=True)
        self.stop()

    def program_processes(self) -> list[int]:
        """The program and its web processes: everything in WebKitWebDriver's session but the driver."""
        if not self.driver:
            return []
        out = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.driver.pid:
                continue
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[3]) == self.driver.pid and fields[0] != "Z":  # session id, state
                out.append(int(entry))
        return out

    def wait_program_exit(self, timeout: float = 20) -> None:
        """Waits until the program (and the web processes it started) ended by themselves."""
        wait_until(lambda: not self.program_processes(), timeout, "the program to end")

    def _spawn(self, args: list[str], log: str, pass_fds=()) -> subprocess.Popen:
        out = open(self.home / log, "wb")
        p = subprocess.Popen(args, env=self.env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             start_new_session=True, pass_fds=pass_fds)
        self.procs.append(p)
        return p

    def start(self) -> None:
        runtime = self.home / "runtime"
        runtime.mkdir(mode=0o700, parents=True, exist_ok=True)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_RUNTIME_DIR": str(runtime),
            "TMPDIR": str(self.home / "tmp"),
            "QUORVANE_AUTOMATION": "1",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            # GTK's file dialogs keep their settings in memory: without a session
            # bus, dconf would try to start one for every change.
            "GSETTINGS_BACKEND": "memory",
            "LANG": "C.UTF-8",
        }
        self.env.update({k: os.environ[k] for k in SANITIZER_OPTIONS if k in os.environ})
        self.env.update(self.extra_env)
        (self.home / "tmp").mkdir(exist_ok=True)
        if self.session_bus:
            self._start_session_bus()
        if self.accessibility:
            self.env["NO_AT_BRIDGE"] = "0"
        # A display that openbox cannot open (seen rarely while another test
        # ran its own display inside a network namespace of its own) is
        # replaced by a new one, started while the old one still holds its
        # number so that the new one gets another; anything else fails the
        # start.
        stale = []
        for attempt in range(1, 4):
            self._start_display()
            self._end_processes(stale)
            stale = []
            if not (self.window_manager and shutil.which("openbox")):
                break
            try:
                self._start_window_manager()
                break
            except _DisplayNotOpened as e:
                if attempt == 3:
                    raise RuntimeError(str(e)) from None
                print(f"[e2e] display start {attempt}: {e}; starting a new display", file=sys.stderr, flush=True)
                stale = e.procs
        # WebKitWebDriver picks the port of the program's automation server by
        # binding port 0 and closing it again; the program binds it only once
        # it has started, seconds later on a busy machine. Meanwhile another
        # driver can be given the same port (tests side by side, other work on
        # the machine): whichever program binds it first keeps it, and the
        # other program's driver waits for it forever. The program says so
        # ("Failed to start remote inspector server"): then the whole start is
        # repeated with a new driver. Nothing else is retried.
        for attempt in range(1, 6):
            self._start_driver()
            try:
                self.session = self._create_session()
                break
            except _AutomationPortTaken as e:
                print(f"[e2e] session start {attempt}: {e}; starting the driver and program again",
                      file=sys.stderr, flush=True)
                self._end_driver()
        else:
            raise RuntimeError("the program's automation port was taken in five starts in a row")
        self._request("POST", f"/session/{self.session}/timeouts", {"script": HANG * 1000})
        wait_until(lambda: self.execute("return !!(window.__quorvaneTest)"), 30, "the page's test hooks")

    def _start_display(self) -> None:
        # Xvfb picks a free display itself and reports it (-displayfd). With
        # -displayfd it writes no lock file, so two servers starting at the
        # same moment can pick the same number: starts take turns (a lock
        # held until the server has reported), so tests side by side never
        # share a display.
        with open(XVFB_START_LOCK, "a") as turn:
            fcntl.flock(turn, fcntl.LOCK_EX)
            read_fd, write_fd = os.pipe()
            try:
                self.xvfb = self._spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1280x24",
                                         "-nolisten", "tcp", "-ac"], "xvfb.log", pass_fds=(write_fd,))
            finally:
                os.close(write_fd)
            with os.fdopen(read_fd) as r:
                number = r.readline().strip()
        if not number.isdigit():
            raise RuntimeError("Xvfb did not start: " + self.log("xvfb.log"))
        self.display = f":{number}"
        self.env["DISPLAY"] = self.display

    def _start_window_manager(self) -> None:
        """Starts openbox and waits until it manages the display (it then names
        its check window on the root window)."""
        wm = self._spawn(["openbox", "--sm-disable"], "openbox.log")
        deadline = time.monotonic() + HANG
        while "window id #" not in self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False):
            if wm.poll() is not None or time.monotonic() > deadline:
                state = f"ended ({wm.returncode})" if wm.poll() is not None else "is not managing the display"
                xstate = "running" if self.xvfb.poll() is None else f"ended ({self.xvfb.returncode})"
                text = (f"openbox {state}: {self.log('openbox.log')[-2000:]}; Xvfb {self.display} "
                        f"{xstate}: {self.log('xvfb.log')[-2000:]}")
                if wm.poll() is not None and "Failed to open the display" in self.log("openbox.log"):
                    raise _DisplayNotOpened(text, [wm, self.xvfb])
                raise RuntimeError(text)
            time.sleep(0.05)

    def _start_driver(self) -> None:
        for _ in range(3):
            self.port = free_port()
            self.driver = self._spawn(["WebKitWebDriver", f"--port={self.port}"], "webdriver.log")
            wait_until(lambda: self.driver.poll() is not None or self._request("GET", "/status") is not None,
                       10, "WebKitWebDriver")
            if self.driver.poll() is None:
                return  # listening; otherwise the port was taken meanwhile: try another
        raise RuntimeError("WebKitWebDriver did not start: " + self.log("webdriver.log"))

    def _end_driver(self) -> None:
        """Ends the driver and the program it started (its process group)."""
        try:
            os.killpg(self.driver.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.driver.wait(timeout=HANG)
        self.procs.remove(self.driver)
        self.driver = None

    def _create_session(self) -> str:
        """Asks the driver for a session (it starts the program); raises
        _AutomationPortTaken when the program could not bind the port the
        driver gave it."""
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.binary, "args": []},
        }}}
        answer: dict = {}

        def ask():
            try:
                answer["value"] = self._request("POST", "/session", caps, timeout=self.start_timeout)
            except BaseException as e:  # noqa: BLE001 - handed to the waiting thread
                answer["error"] = e

        asking = threading.Thread(target=ask, daemon=True)
        asking.start()
        deadline = time.monotonic() + self.start_timeout
        while asking.is_alive() and time.monotonic() < deadline:
            if _PORT_TAKEN in self.log():
                raise _AutomationPortTaken(_PORT_TAKEN)
            asking.join(0.1)
        if asking.is_alive():
            raise TimeoutError("WebKitWebDriver did not start a session: " + self.log()[-2000:])
        if "error" in answer:
            raise answer["error"]
        return answer["value"]["sessionId"]

    def _start_session_bus(self) -> None:
        """A session bus of this program's own, on which GTK's accessibility
        bridge finds the accessibility bus (started on demand by D-Bus)."""
        if shutil.which("dbus-daemon") is None:
            raise RuntimeError("dbus-daemon is not installed")
        read_fd, write_fd = os.pipe()
        try:
            self._spawn(["dbus-daemon", "--session", "--nofork", f"--print-address={write_fd}"], "dbus.log",
                        pass_fds=(write_fd,))
        finally:
            os.close(write_fd)
        with os.fdopen(read_fd) as r:
            address = r.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start: " + self.log("dbus.log"))
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def fake_file_manager(self) -> Path:
        """Starts the stand-in org.freedesktop.FileManager1 service on this program's
        session bus; returns the file that records its calls, one line each."""
        shown = self.home / "file-manager-calls.log"
        self._spawn(["/usr/bin/python3", str(FAKE_FILE_MANAGER), str(shown)], "file-manager.log")
        wait_until(lambda: "ready" in self.log("file-manager.log"), 20, "the stand-in file manager")
        return shown

    def _end_processes(self, procs) -> None:
        """Ends these processes' groups (SIGTERM, then SIGKILL after 5 s) and forgets them."""
        for p in procs:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait(timeout=5)
            self.procs.remove(p)

    def stop(self) -> None:
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:  # noqa: BLE001 - the program may already be gone
                pass
            self.session = None
        self._end_processes(list(reversed(self.procs)))
        report = self.sanitizer_report()
        if self._own_home and os.environ.get("QV_E2E_KEEP") != "1":
            shutil.rmtree(self.home, ignore_errors=True)
        if report:
            raise AssertionError("the program's sanitizer reported:\n" + report)

    def sanitizer_report(self) -> str:
        """The first sanitizer report in the program's output (the program and
        its web processes write to the driver's log), or ''."""
        text = self.log()
        found = SANITIZER_REPORT.search(text)
        if not found:
            return ""
        # UBSan names the fault above its summary line; ASan and LSan below their error line.
        return text[max(found.start() - 3000, 0):found.end() + 6000]

    def log(self, name: str = "webdriver.log") -> str:
        try:
            return (self.home / name).read_text(errors="replace")
        except OSError:
            return ""

    # ---- W3C WebDriver -----------------------------------------------------------

    def _request(self, method: str, path: str, body: dict | None = None, timeout: float = HANG + 60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            raise RuntimeError(f"WebDriver {method} {path}: {e.code} {detail}") from None

    def execute(self, script: str, *args):
        return self._request("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args):
        return self._request("POST", f"/session/{self.session}/execute/async",
                             {"script": script, "args": list(args)})

    def find(self, css: str) -> str:
        """The WebDriver id of the first element matching `css`."""
        found = self._request("POST", f"/session/{self.session}/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def type_text(self, css: str, text: str) -> None:
        """Types into the field by keystrokes, after what it holds, as a user does."""
        eid = self.find(css)
        self._request("POST", f"/session/{self.session}/element/{eid}/value", {"text": text})

    def click(self, css: str) -> None:
        eid = self.find(css)
        self._request("POST", f"/session/{self.session}/element/{eid}/click", {})

    def press(self, *keys: str) -> None:
        """Presses `keys` together through WebDriver key actions (the page sees real key
        events): held down in order, released in reverse. Modifiers are WebDriver's
        code points, e.g. CONTROL, SHIFT."""
        down = [{"type": "keyDown", "value": k} for k in keys]
        up = [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self._request("POST", f"/session/{self.session}/actions",
                      {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
        self._request("DELETE", f"/session/{self.session}/actions")

    # ---- the program's commands and events -----------------------------------

    def start_invoke(self, name: str, args: dict | None = None) -> None:
        """Starts a call that waits for the user (a dialog); `invoke_result` collects its answer."""
        self.execute(
            "const [name, args] = arguments; window.__e2eCall = null;"
            "window.__quorvaneTest.invokeCommand(name, args).then("
            "  (v) => { window.__e2eCall = { ok: true, value: v === undefined ? null : v }; },"
            "  (e) => { window.__e2eCall = { ok: false, error: String(e) }; });",
            name, args or {})

    def invoke_result(self, timeout: float = 20):
        r = wait_until(lambda: self.execute("return window.__e2eCall"), timeout, "the call's answer")
        if not r["ok"]:
            raise CommandError(r["error"])
        return r["value"]

    def invoke(self, name: str, args: dict | None = None):
        """Calls a command through invokeCommand; raises CommandError with the error text."""
        r = self.execute_async(
            "const [name, args, done] = arguments;"
            "window.__quorvaneTest.invokeCommand(name, args)"
            "  .then((v) => done({ ok: true, value: v === undefined ? null : v }),"
            "        (e) => done({ ok: false, error: String(e) }));",
            name, args or {})
        if not r["ok"]:
            raise CommandError(r["error"])
        return r["value"]

    def listen(self, event: str) -> int:
        """Subscribes in the page; payloads collect in a page-side list until `events`/`unlisten`."""
        return self.execute_async(
            "const [event, done] = arguments;"
            "window.__e2e = window.__e2e || { seq: 0, subs: {}, got: {} };"
            "const k = ++window.__e2e.seq; window.__e2e.got[k] = [];"
            "window.__quorvaneTest.listenEvent(event, (e) => window.__e2e.got[k].push(e.payload))"
            "  .then((un) => { window.__e2e.subs[k] = un; done(k); }, (e) => done(-1));",
            event)

    def wait_listening(self, event: str, timeout: float = 20) -> None:
        """Waits until the page listens to `event` (its views subscribe after the window is shown)."""
        wait_until(lambda: self.execute("return window.__quorvaneTest.listenerCount(arguments[0]);", event) > 0,
                   timeout, f"the page to listen to {event}")

    def events(self, key: int) -> list:
        return self.execute("return window.__e2e.got[arguments[0]] || []", key)

    def unlisten(self, key: int) -> None:
        self.execute("const un = window.__e2e.subs[arguments[0]]; if (un) un();", key)

    # ---- the X side ----------------------------------------------------------------

    def x(self, *args: str, check: bool = True) -> str:
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=HANG,
                              check=check).stdout

    def window_ids(self, visible_only: bool = False) -> list[str]:
        """X ids of the program's main window(s): title exactly "Quorvane", role "main"
        (xdotool's name search ignores case and also finds GTK's hidden leader window)."""
        args = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", "^Quorvane$"]
        out = []
        for wid in self.x(*args, check=False).split():
            props = self.x("xprop", "-id", wid, "WM_NAME", "WM_WINDOW_ROLE", check=False)
            if 'WM_NAME(STRING) = "Quorvane"' in props or 'WM_NAME(UTF8_STRING) = "Quorvane"' in props:
                if '"main"' in props:
                    out.append(wid)
        return out

    def window_id(self) -> str:
        """The X id of the main window, mapped or not."""
        return wait_until(lambda: self.window_ids()[0:1], 15, "the Quorvane window")[0]

    def activate(self, wid: str, timeout: float = 20) -> None:
        """Asks the window manager to give `wid` the keyboard focus and waits until
        it is the active window: a key pressed before that goes to no window at
        all, and on a loaded machine the window manager can take a while."""
        def active() -> bool:
            self.x("xdotool", "windowactivate", "--sync", wid, check=False)
            return self.x("xdotool", "getactivewindow", check=False).strip() == wid
        wait_until(active, timeout, f"window {wid} to take the focus", interval=0.2)

    def wait_shown(self, timeout: float = 20) -> str:
        return wait_until(lambda: self.window_ids(visible_only=True)[0:1], timeout, "the window to be shown")[0]

    def request_close(self, wid: str) -> None:
        """Asks the window to close the way a window manager's close button does
        (a WM_DELETE_WINDOW client message), without going through any key binding."""
        import ctypes
        x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

        dpy = x11.XOpenDisplay(self.display.encode())
        if not dpy:
            raise RuntimeError(f"cannot open display {self.display}")
        try:
            ev = ClientMessage()
            ev.type = 33  # ClientMessage
            ev.window = int(wid)
            ev.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            ev.format = 32
            ev.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            ev.data[1] = 0  # CurrentTime
            x11.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(ev))
            x11.XFlush(dpy)
        finally:
            x11.XCloseDisplay(dpy)

    def screenshot(self, path: str | os.PathLike) -> Path:
        out = Path(path)
        out.parent.mkdir(parents=True, exist_ok=True)
        self.x("import", "-window", "root", str(out))
        return out

    def _read_atspi(self, script: str, *args: str):
        """Runs one of the AT-SPI readers beside this file against the program; its JSON
        answer, or None while the program's widgets are not readable yet."""
        r = subprocess.run(["/usr/bin/python3", str(Path(__file__).resolve().parent / script),
                            Path(self.binary).name, *args], env=self.env, capture_output=True, text=True,
                           timeout=HANG)
        if r.returncode == SKIP:
            print(r.stderr.strip(), flush=True)
            sys.exit(SKIP)
        return json.loads(r.stdout) if r.returncode == 0 else None

    def focused_text(self, title: str) -> str | None:
        """The text of the focused text field in the program's window titled `title`, as the GTK
        widget holds it, read over AT-SPI (start the Program with accessibility=True); None while
        not readable."""
        return self._read_atspi("window_text.py", title)

    def menu_bar(self) -> list | None:
        """The menu bar's labels as the GTK widgets show them, read over AT-SPI
        (start the Program with accessibility=True); None while not readable."""
        return self._read_atspi("menu_bar.py")

    def run_program(self, *args: str, timeout: float = 20) -> subprocess.CompletedProcess:
        """Starts the program binary once more (same user, display and folders)."""
        env = dict(self.env)
        env.pop("QUORVANE_AUTOMATION", None)
        return subprocess.run([self.binary, *args], env=env, capture_output=True, text=True,
                              timeout=max(timeout, HANG),
                              start_new_session=True)


# Records the page's can-frame-batch listener gets, read back independently of the capture: every frame as
# [timestamp_us, id, flags, length, data bytes], and in which form each batch came (raw bytes or base64 text).
RECORD_BATCHES_JS = """
const seen = { frames: [], bytes: 0, text: 0, other: 0, ready: false };
window.__seenBatches = seen;
const rows = (u8, n) => {
  const v = new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
  let at = 14 * n;
  for (let i = 0; i < n; i++) {
    const len = u8[13 * n + i];
    seen.frames.push([v.getFloat64(8 * i, true), v.getUint32(8 * n + 4 * i, true), u8[12 * n + i], len,
                      Array.from(u8.subarray(at, at + len))]);
    at += len;
  }
};
window.__quorvaneTest.listenEvent("can-frame-batch", (e) => {
  const p = e.payload;
  if (p && p.bytes instanceof ArrayBuffer) { seen.bytes++; rows(new Uint8Array(p.bytes), p.count); }
  else if (p && typeof p.data === "string") { seen.text++; rows(Uint8Array.from(atob(p.data), (c) => c.charCodeAt(0)), p.count); }
  else seen.other++;
}).then(() => { seen.ready = true; });
"""


def answer_question(app, title, key):
    """Waits for the native question titled `title` and answers it with `key` (Escape: no, Return: yes)."""
    box = wait_until(lambda: app.x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$",
                                   check=False).split()[0:1], 15, f"the question {title!r}")[0]
    app.activate(box)
    app.x("xdotool", "key", key)


def install_recording_handler(home: Path, mime_types: list[str], record: Path) -> None:
    """Makes a recording program the default application for `mime_types` (such as
    "x-scheme-handler/https") in the program's own configuration under `home`; every
    URL or file it is started with is appended to `record` as one line. Call it
    before the program starts."""
    script = home / "record-open.sh"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
    script.chmod(0o755)
    apps = home / ".local" / "share" / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "qv-test-recorder.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + str(script) + " %u\nMimeType="
        + "".join(t + ";" for t in mime_types) + "\nNoDisplay=true\n")
    config = home / ".config"
    config.mkdir(parents=True, exist_ok=True)
    (config / "mimeapps.list").write_text(
        "[Default Applications]\n" + "".join(f"{t}=qv-test-recorder.desktop\n" for t in mime_types))


def recorded(record: Path, count: int = 1, timeout: float = 30) -> list[str]:
    """The lines of a recording handler's file once it holds `count` of them."""
    def lines():
        text = record.read_text() if record.exists() else ""
        return text.splitlines() if text.endswith("\n") and text.count("\n") >= count else None
    return wait_until(lines, timeout, f"{count} line(s) in {record.name}")


