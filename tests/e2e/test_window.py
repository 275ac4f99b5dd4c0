#!/usr/bin/python3
"""End-to-end tests of the window: the real program under Xvfb, its capture
fed by the logger simulator over loopback or by log files, read through
`window.__quorvaneTest.views()`.

    test_window.py --binary build/quorvane --logger-sim build/tools/logger-sim/logger-sim [--artifacts DIR] CASE

Exit status 0 passed, 1 failed, 77 skipped (Xvfb or WebKitWebDriver missing).
"""

import json
import math
import os
import re
import shutil
import socket
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import (  # noqa: E402
    answer_question, case_table, free_port, HANG, Program, RECORD_BATCHES_JS, run_cases, Skip, wait_until)

CASES, case = case_table()


def views(app):
    return app.execute("return window.__quorvaneTest.views();")


def end_group(proc):
    """Ends a process the test started in its own group (and what it started)."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


class LoggerSim:
    """logger-sim on a loopback port of its own, in its own process group: generated frames at `rate`,
    or the records of `file` once, when `send_file()` asks, the connection then held open. With
    `connections`, the records of `file` go out the moment a connection is accepted, which is then
    closed, and the simulator ends after that many connections."""

    def __init__(self, binary, rate=0, port=None, file=None, connections=None):
        self.port = port or free_port()
        self.connections = connections
        if connections is not None:
            source = ["--file", str(file), "--connections", str(connections)]
        elif file:
            source = ["--file", str(file), "--keep-open", "--wait-signal"]
        else:
            source = ["--rate", str(rate), "--mix", "classic=80,extended=20"]
        self.proc = subprocess.Popen(
            [binary, "--listen", f"127.0.0.1:{self.port}", *source],
            stdout=subprocess.PIPE if connections is not None else subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)

    def __enter__(self):
        if self.connections is not None:
            # A probe would be served as one of the counted connections: read the simulator's own line.
            line = self.proc.stdout.readline().decode(errors="replace")
            if "listening on" not in line:
                raise RuntimeError(f"logger-sim did not listen: {line!r} {self.proc.stderr.read().decode(errors='replace')}")
            return self
        wait_until(self._listening, 10, "logger-sim to listen")
        return self

    def _listening(self):
        import socket
        if self.proc.poll() is not None:
            raise RuntimeError(f"logger-sim ended: {self.proc.stderr.read().decode(errors='replace')}")
        with socket.socket() as s:
            s.settimeout(0.2)
            return s.connect_ex(("127.0.0.1", self.port)) == 0 or None

    def send_file(self):
        self.proc.send_signal(signal.SIGUSR1)

    def __exit__(self, *exc):
        end_group(self.proc)


@case
def tables_fill_from_a_logger(binary, sim, artifacts):
    wanted = 6000
    with LoggerSim(sim, 3000) as logger, Program(binary) as app:
        app.wait_shown()
        first = wait_until(lambda: views(app), 20, "the root view")
        assert first["counts"]["storedFrames"] == 0, first["counts"]
        assert [c["id"] for c in first["header"]["controls"] if c["enabled"]] == ["open"], first["header"]
        app.invoke("connect", {"host": "127.0.0.1", "port": logger.port})
        v = wait_until(lambda: (lambda v: v if v["counts"]["storedFrames"] >= wanted else None)(views(app)), 60,
                       "frames of the logger in the store")
        assert v["header"]["status"] == "🔴 Recording", v["header"]
        assert v["counts"]["filteredFrames"] == v["counts"]["storedFrames"], v["counts"]
        enabled = {c["id"]: c["enabled"] for c in v["header"]["controls"]}
        assert enabled == {"pause": True, "search": True, "open": True, "save": True, "export": True,
                           "clear": True}, enabled
        # The frame table drew rows of the stored frames, following the newest.
        rows = wait_until(lambda: (lambda r: r if r and int(r[-1][0]) > wanted else None)(
            views(app)["tables"]["frames"]), 20, "the frame table following the newest frames")
        assert len(rows) > 5, rows
        numbers = [int(r[0]) for r in rows]
        assert numbers == list(range(numbers[0], numbers[0] + len(rows))), numbers
        for r in rows:
            assert r[3] in ("S", "E") and r[4] in ("CAN", "FD", "BRS"), r
        app.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        time.sleep(1.0)
        app.screenshot(Path(artifacts) / "window-logger.png")
        app.invoke("disconnect")
        wait_until(lambda: views(app)["header"]["status"] == "", 20, "the recording indicator to go")
        # Batches already on their way still land; then the store holds still.
        def settled():
            before = views(app)["counts"]["storedFrames"]
            time.sleep(1.0)
            return views(app)["counts"]["storedFrames"] == before
        wait_until(settled, 15, "the store to stop growing after the disconnect")


def stat(app, name):
    return app.execute("const e = document.querySelector(`[data-stat=${arguments[0]}]`);"
                       "return e ? e.textContent : null;", name)


def total_frames(app):
    text = stat(app, "total-frames")
    return int(re.sub(r"\D", "", text)) if text else None


# Records every state of the reconnect banner (its line and its bar) as the page
# draws it, so that a one-second countdown is seen however slowly the test polls.
BANNER_RECORDER = """
window.__banner = [];
const record = () => {
  const b = document.querySelector('[data-reconnect-banner]');
  const bar = b && b.querySelector('[data-reconnect-progress]');
  const state = { text: b ? b.firstElementChild.textContent : null,
                  progress: bar ? Number(bar.getAttribute('data-reconnect-progress')) : null };
  const last = window.__banner[window.__banner.length - 1];
  if (!last || last.text !== state.text || last.progress !== state.progress) window.__banner.push(state);
};
record();
new MutationObserver(record).observe(document.body,
  { subtree: true, childList: true, attributes: true, characterData: true });
"""


def banner_states(app):
    return app.execute("return window.__banner;")


def counted_down(states):
    """A retry line whose bar was drawn fuller and later emptier while the line stayed."""
    for i, a in enumerate(states):
        if not (a["text"] or "").startswith("Connection lost. Retry (") or not a["progress"]:
            continue
        for b in states[i + 1:]:
            if b["text"] != a["text"]:
                break
            if b["progress"] is not None and b["progress"] < a["progress"]:
                return True
    return False


@case
def panel_connects_and_survives_a_lost_logger(binary, sim, artifacts):
    with Program(binary) as app:
        app.wait_shown()
        wait_until(lambda: views(app), 20, "the root view")
        with LoggerSim(sim, 2000) as logger:
            port = logger.port
            # As a user: type the logger's address and press Connect.
            app.type_text("[data-field=host]", "127.0.0.1")
            app.type_text("[data-field=port]", str(port))
            wait_until(lambda: app.execute("const b = document.querySelector('[data-action=connect]');"
                                           "return b && !b.disabled;"), 20, "Connect to be offered")
            app.click("[data-action=connect]")
            first = wait_until(lambda: (lambda n: n if n else None)(total_frames(app)), 30,
                               "the statistics to count frames")
            wait_until(lambda: (total_frames(app) or 0) > first, 30, "the total to grow")
            wait_until(lambda: float(re.sub(r"[^\d.]", "", stat(app, "frame-rate")) or 0) > 0, 30,
                       "a frame rate above zero")
            assert stat(app, "state") == "Streaming", stat(app, "state")
            assert views(app)["counts"]["storedFrames"] > 0
            app.execute(BANNER_RECORDER)
        # The simulator has ended: the window counts down to its retries.
        wait_until(lambda: any(s["text"] == "Connection lost. Retry (1)..." for s in banner_states(app)), 30,
                   "the banner of the first retry")
        # While the window retries, the connection is still the active one: Stop Reconnecting, and the line
        # naming what it is connected to stays under it beside the banner.
        assert app.execute("return !!document.querySelector('[data-panel=connection] button.bg-amber-600');")
        assert app.execute("return document.querySelector('[data-connected-to]').textContent;") == \
            f"Connected to 127.0.0.1:{port}"
        wait_until(lambda: counted_down(banner_states(app)), 60, "the retry bar to run down")
        app.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        time.sleep(0.5)  # the picture only; nothing is asserted on it
        app.screenshot(Path(artifacts) / "window-connection-lost.png")
        before = total_frames(app)
        with LoggerSim(sim, 2000, port):
            restored = wait_until(
                lambda: next((s["text"] for s in banner_states(app)
                              if re.fullmatch(r"Reconnected on attempt \d+\.", s["text"] or "")), None),
                60, "the reconnect line")
            # The line goes by itself once the stream runs again.
            wait_until(lambda: (lambda st: st[-1]["text"] is None and any(s["text"] == restored for s in st))(
                banner_states(app)), 30, "the reconnect line to go")
            wait_until(lambda: (total_frames(app) or 0) > before, 30, "frames counted after the reconnect")
            assert stat(app, "state") == "Streaming", stat(app, "state")
            # The Connection menu's Disconnect and Connect act on the panel's logger.
            menu = "window.__quorvaneIpc.emitPackedList([['menu-event', arguments[0]]]);"
            app.execute(menu, "disconnect")
            wait_until(lambda: views(app)["header"]["status"] == "", 20, "the recording indicator to go")
            app.execute(menu, "connect")
            wait_until(lambda: views(app)["header"]["status"] == "🔴 Recording", 20, "a connection from the menu")
            wait_until(lambda: stat(app, "state") == "Streaming", 20, "the stream from the menu's connection")
            app.execute(menu, "disconnect")
            wait_until(lambda: views(app)["header"]["status"] == "", 20, "the recording indicator to go")
        # A file opened after the session: the statistics stay those of the last connection, marked
        # Disconnected, and nothing says connected any more.
        wait_until(lambda: stat(app, "state") == "Disconnected", 20, "the statistics to say disconnected")
        session_total = total_frames(app)
        log = private_folder(app, "qv-after-live-") / "after.log"
        log.write_text("\n".join(candump_lines(30)) + "\n")
        assert open_by_path(app, log) == {"loaded": True, "error": None}
        v = wait_until(lambda: (lambda v: v if v["counts"]["storedFrames"] == 30 else None)(views(app)), 20,
                       "the file")
        assert "after.log" in v["header"]["status"], v["header"]
        assert total_frames(app) == session_total and stat(app, "state") == "Disconnected"
        assert app.execute("return document.querySelector('[data-connected-to], [data-connected-service]');") is None


def stored_frames(app):
    return views(app)["counts"]["storedFrames"]


def sent_at_once_records(n):
    """`n` records: classic frames of every length from 0 to 8 bytes, every tenth a 64-byte FD frame."""
    out = []
    for i in range(n):
        if i % 10 == 9:
            out.append(logger_record(1_000_000 + i * 100, 0x200, [i & 0xFF] * 64, flags=2))
        else:
            out.append(logger_record(1_000_000 + i * 100, 0x100 + i % 0x80, [(i + k) & 0xFF for k in range(i % 9)]))
    return b"".join(out)


def varied_records(n):
    """`n` logger records and the frames the page must get for them: every classic length with standard and
    extended ids, FD frames with and without the rate switch and error flag (12 to 64 bytes)."""
    records, frames = [], []
    for i in range(n):
        t = 1_734_000_000_000_000 + i * 137
        ext = i % 3 == 0
        can_id = (0x18DA0000 + i) & 0x1FFFFFFF if ext else 0x100 + i % 0x700
        if i % 7 == 6:
            data = [(i * 3 + k) & 0xFF for k in range((12, 16, 20, 24, 32, 48, 64)[(i // 7) % 7])]
            brs, esi = i % 2 == 0, i % 4 == 1
            flags = 2 | (4 if brs else 0) | (8 if esi else 0) | (1 if ext else 0)
            page_flags = (1 if ext else 0) | 2 | (4 if brs else 0) | (8 if esi else 0)
        else:
            data = [(i + 5 * k) & 0xFF for k in range(i % 9)]
            flags = 1 if ext else 0
            page_flags = 1 if ext else 0
        records.append(logger_record(t, can_id, data, flags=flags))
        frames.append([t, can_id, page_flags, len(data), data])
    return b"".join(records), frames


@case
def logger_frames_reach_the_page_as_bytes(binary, sim, artifacts):
    # Frames read by the native side go to the page as raw column bytes through the web-process extension,
    # every field as it was sent; no batch falls back to the base64 text once the page is up.
    n = 10_000
    with Program(binary) as app:
        app.wait_shown()
        wait_until(lambda: views(app), 20, "the root view")
        data, expected = varied_records(n)
        records = app.home / "varied.bin"
        records.write_bytes(data)
        app.execute(RECORD_BATCHES_JS)
        wait_until(lambda: app.execute("return window.__seenBatches.ready;"), 10, "the recording listener")
        before = app.execute("return window.__quorvaneTest.eventDeliveries();")
        with LoggerSim(sim, file=records, connections=1) as logger:
            app.invoke("connect", {"host": "127.0.0.1", "port": logger.port})
            logger.proc.wait(HANG)  # the simulator ends once it has sent everything
            wait_until(lambda: app.execute("return window.__seenBatches.frames.length;") >= n, 30,
                       "every frame sent at the page's listener")
        seen = app.execute("return window.__seenBatches;")
        assert seen["text"] == 0 and seen["other"] == 0 and seen["bytes"] > 0, {k: seen[k] for k in ("bytes", "text", "other")}
        assert len(seen["frames"]) == n, len(seen["frames"])
        for i, (got, want) in enumerate(zip(seen["frames"], expected)):
            assert got == want, (i, got, want)
        after = app.execute("return window.__quorvaneTest.eventDeliveries();")
        assert after.get("emitBinaryList", 0) > before.get("emitBinaryList", 0), (before, after)
        wait_until(lambda: stored_frames(app) >= n, 30, "every frame in the store")


@case
def panel_keeps_every_frame_of_a_logger_that_sends_and_closes(binary, sim, artifacts):
    # More than one full batch, sent the moment the connection is accepted; the logger then closes and is gone.
    n = 9_000
    with Program(binary) as app:
        app.wait_shown()
        records = app.home / "sent-at-once.bin"
        records.write_bytes(sent_at_once_records(n))
        wait_until(lambda: views(app), 20, "the root view")
        # As in a hidden window, the page gets no animation frames; the frames must reach the store all the same.
        app.execute("window.requestAnimationFrame = () => 0; window.cancelAnimationFrame = () => {};")
        with LoggerSim(sim, file=records, connections=1) as logger:
            app.type_text("[data-field=host]", "127.0.0.1")
            app.type_text("[data-field=port]", str(logger.port))
            wait_until(lambda: app.execute("const b = document.querySelector('[data-action=connect]');"
                                           "return b && !b.disabled;"), 20, "Connect to be offered")
            app.click("[data-action=connect]")
            logger.proc.wait(HANG)  # the simulator ends once it has sent everything
            wait_until(lambda: stored_frames(app) >= n, 30, "every frame sent in the store")
            wait_until(lambda: total_frames(app) == n, 30, "the total of the frames sent")
            wait_until(lambda: stat(app, "state") == "Disconnected", 30, "the lost connection in the statistics")
            banner = app.execute("const b = document.querySelector('[data-reconnect-banner]');"
                                 "return b ? b.firstElementChild.textContent : null;")
            assert re.fullmatch(r"Connection lost\. Retry \(\d+\)\.\.\.|Reconnect attempt \d+ failed: .*", banner or ""), banner
            assert stored_frames(app) == n, views(app)["counts"]
            app.click("button.bg-amber-600")
            wait_until(lambda: views(app)["header"]["status"] == "", 20, "the recording indicator to go")
            assert stored_frames(app) == n


def can_interfaces():
    net = Path("/sys/class/net")
    return sorted(d.name for d in net.iterdir() if (d / "type").exists() and (d / "type").read_text().strip() == "280")


@case
def panel_connects_a_socketcan_interface(binary, sim, artifacts):
    try:
        socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW).close()
    except (AttributeError, OSError) as e:
        raise Skip(f"this machine has no AF_CAN sockets ({e})") from None
    names = can_interfaces()
    if not names:
        raise Skip("no CAN interface is up on this machine (a vcan interface serves)")
    with Program(binary) as app:
        app.wait_shown()
        wait_until(lambda: views(app), 20, "the root view")
        app.click("[data-tab=socketcan]")
        wait_until(lambda: app.execute("const s = document.querySelector('[data-field=interface]');"
                                       "return s ? s.value : null;") in names, 20, "the interface list")
        app.click("[data-action=connect-socketcan]")
        wait_until(lambda: views(app)["header"]["status"] == "🔴 Recording", 20, "the recording indicator")
        wait_until(lambda: stat(app, "state") == "Streaming", 20, "the interface to stream")
        app.invoke("disconnect")
        wait_until(lambda: views(app)["header"]["status"] == "", 20, "the recording indicator to go")


MDNS_NETNS = Path(__file__).resolve().parents[2] / "src" / "capture" / "tests" / "mdns_netns.sh"
CLONE_NEWNET = 0x40000000


def enter_netns(path):
    """Moves this (single-threaded) process into the network namespace at `path`;
    everything it starts afterwards runs there too."""
    import ctypes
    fd = os.open(path, os.O_RDONLY)
    try:
        if ctypes.CDLL(None, use_errno=True).setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {path}")
    finally:
        os.close(fd)


def netns_script(*args):
    return subprocess.run(["/bin/bash", str(MDNS_NETNS), *args], capture_output=True, text=True, timeout=60)


# Records every list of loggers the page pushes into the native Connection menu.
MENU_PUSH_RECORDER = """
window.__menuPushes = [];
const bridge = window.webkit.messageHandlers.ipc;
const post = bridge.postMessage.bind(bridge);
bridge.postMessage = (message) => {
  const m = JSON.parse(message);
  if (m.cmd === 'update_connections_menu') window.__menuPushes.push(m.args);
  return post(message);
};
"""


@case
def logger_list_discovers_and_connects_a_logger(binary, sim, artifacts):
    """A logger announced over mDNS in namespaces of the test's own: a veth pair
    joins the window's namespace (with avahi-daemon on a D-Bus of its own) and the
    logger's, where the simulator listens and the announcer runs."""
    if os.geteuid() != 0:
        raise Skip("creating network namespaces needs root")
    missing = [t for t in ("ip", "avahi-daemon", "dbus-daemon", "dbus-send") if not shutil.which(t)]
    if missing:
        raise Skip("missing " + ", ".join(missing))
    try:
        import zeroconf  # noqa: F401 - the announcer's library
    except ImportError:
        raise Skip("python3-zeroconf is not installed") from None
    port = 2518
    with tempfile.TemporaryDirectory(prefix="qvmdns") as d:
        started = netns_script("start", d)
        try:
            if started.returncode == 77:
                raise Skip("cannot create network namespaces: " + Path(d, "skip-reason").read_text().strip())
            reason = Path(d, "skip-reason")
            assert started.returncode == 0, started.stderr + (reason.read_text() if reason.exists() else "")
            env = dict(line.split("=", 1) for line in Path(d, "env").read_text().split())
            browser_ns, logger_ns = Path(d, "namespaces").read_text().split()
            logger = subprocess.Popen(
                ["ip", "netns", "exec", logger_ns, sim, "--listen", f"{env['PEER_V4']}:{port}", "--rate", "2000"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            own_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
            try:
                enter_netns(f"/run/netns/{browser_ns}")
                discovered_and_connected(binary, env, port, artifacts, d)
            finally:
                import ctypes
                ctypes.CDLL(None, use_errno=True).setns(own_ns, CLONE_NEWNET)
                os.close(own_ns)
                end_group(logger)
        finally:
            netns_script("stop", d)


def latest_push(app, wanted):
    """The page's latest list for the Connection menu when it is as wanted (a
    menu entry names the list's generation; an older one is ignored)."""
    pushes = app.execute("return window.__menuPushes;")
    return pushes[-1] if pushes and wanted(pushes[-1]) else None


def discovered_and_connected(binary, env, port, artifacts, d):
    def listening():
        with socket.socket() as s:
            s.settimeout(0.5)
            return s.connect_ex((env["PEER_V4"], port)) == 0 or None
    wait_until(listening, 20, "the simulator in the logger's namespace")
    with Program(binary, extra_env={"DBUS_SYSTEM_BUS_ADDRESS": env["BUS"]}) as app:
        app.wait_shown()
        wait_until(lambda: views(app), 20, "the root view")
        app.execute(MENU_PUSH_RECORDER)
        announced = netns_script("announce", d, "--name", "Bench Logger", "--server", "bench-logger.local.",
                                 "--port", str(port), "--txt-hex", b"serial=QV-42".hex())
        assert announced.returncode == 0, announced.stderr
        # The panel offers the list once the logger is seen; the dialog lists it.
        wait_until(lambda: app.execute("return !!document.querySelector('[data-logger-pill=button]');"), 60,
                   "the panel's logger count")
        app.click("[data-logger-pill=button]")
        entry = wait_until(lambda: app.execute(
            "const b = document.querySelector('[data-dialog=service] [data-service]');"
            "return b ? {name: b.getAttribute('data-service'), text: b.textContent,"
            " count: document.querySelector('[data-service-count]').textContent} : null;"), 20,
            "the logger in the dialog")
        assert entry["name"].startswith("Bench Logger"), entry
        assert f"bench-logger.local:{port}" in entry["text"], entry
        assert env["PEER_V4"] in entry["text"] and "serial: QV-42" in entry["text"], entry
        assert re.match(r"\D*1\D", entry["count"]), entry
        # The same logger went to the Connection menu.
        pushed = wait_until(lambda: latest_push(app, lambda p: p["services"]), 20, "the logger list in the menu")
        assert [(s["instanceName"].startswith("Bench Logger"), s["host"], s["port"]) for s in pushed["services"]] \
            == [(True, "bench-logger.local", port)], pushed
        assert pushed["connected"] is False and pushed["canConnect"] is True, pushed
        app.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        time.sleep(0.5)  # the picture only; nothing is asserted on it
        app.screenshot(Path(artifacts) / "window-logger-list.png")
        # Picking it connects to the address it announced; frames arrive.
        app.click("[data-dialog=service] [data-service]")
        wait_until(lambda: app.execute("return !document.querySelector('[data-dialog=service]');"), 20,
                   "the dialog to close")
        wait_until(lambda: stat(app, "state") == "Streaming", 30, "the stream from the picked logger")
        first = wait_until(lambda: total_frames(app), 30, "frames counted")
        wait_until(lambda: (total_frames(app) or 0) > first, 30, "the total to grow")
        assert views(app)["header"]["status"] == "🔴 Recording"
        app.invoke("disconnect")
        wait_until(lambda: views(app)["header"]["status"] == "", 20, "the recording indicator to go")
        # The menu's entry for the logger connects it as well.
        pushed = wait_until(lambda: latest_push(app, lambda p: p["services"] and not p["connected"]), 20,
                            "the menu's list while disconnected")
        app.execute("window.__quorvaneIpc.emitPackedList([['menu-event', arguments[0]]]);", f"service_0@{pushed['generation']}")
        wait_until(lambda: views(app)["header"]["status"] == "🔴 Recording", 20, "a connection from the menu")
        before = wait_until(lambda: stat(app, "state") == "Streaming" and total_frames(app), 30,
                            "the stream from the menu's logger")
        wait_until(lambda: (total_frames(app) or 0) > before, 30, "the total to grow")
        app.invoke("disconnect")
        wait_until(lambda: views(app)["header"]["status"] == "", 20, "the recording indicator to go")


def candump_lines(n):
    return [f"({1700000000 + i / 100:.6f}) can0 7E0#0322F1{i % 256:02X}" for i in range(n)]


def private_folder(app, prefix):
    """A new folder in the program's private temporary folder (created at start, 0700), which is
    within the file scope it grants the page; the shared temporary folder is not."""
    private_tmp = Path(app.env["TMPDIR"]) / f"quorvane-{os.getuid()}"
    wait_until(private_tmp.is_dir, 20, "the private temporary folder")
    return Path(tempfile.mkdtemp(prefix=prefix, dir=private_tmp))


def open_by_path(app, path):
    """Opens the file as a pick from the recent list does; returns {loaded, error} once it is done."""
    return app.execute_async("const [path, done] = arguments;"
                             "window.__quorvaneTest.open(path).then(done, (e) => done({loaded: false, error: String(e)}));",
                             str(path))


def reload_banner(app):
    return app.execute("const b = document.querySelector('.log-file-reload-status'); return b ? b.textContent : null;")


@case
def logs_open_and_reload(binary, sim, artifacts):
    with Program(binary) as app:
        app.wait_shown()
        folder = private_folder(app, "qv-logs-")
        log = folder / "bus.log"
        log.write_text("\n".join(candump_lines(50)) + "\n")
        wait_until(lambda: views(app), 20, "the root view")
        app.wait_listening("menu-event")  # the views subscribe after they are drawn
        # The native menu sends its item ids through the page's event channel.
        app.execute("window.__quorvaneIpc.emitPackedList([['menu-event', 'example_log']]);")
        v = wait_until(lambda: (lambda v: v if v["counts"]["storedFrames"] == 22 and not v["overlays"]["loading"]
                                else None)(views(app)), 30, "the example log")
        assert "Quorvane Example Log" in v["header"]["status"], v["header"]

        app.execute("window.__openOutcome = null;"
                    "window.__quorvaneTest.open(arguments[0]).then((o) => { window.__openOutcome = o; },"
                    " (e) => { window.__openOutcome = {loaded: false, error: String(e)}; });", str(log))
        out = wait_until(lambda: app.execute("return window.__openOutcome;"), 20, "the open to finish")
        assert out == {"loaded": True, "error": None}, out
        v = wait_until(lambda: (lambda v: v if v["counts"]["storedFrames"] == 50 else None)(views(app)), 20, "bus.log")
        assert "bus.log" in v["header"]["status"], v["header"]

        # Another program rewrites the file in chunks with pauses: the window
        # reloads once the file holds still, never a half-written state.
        new = folder / "new.log"
        new.write_text("\n".join(candump_lines(80)) + "\n")
        chunk = (new.stat().st_size + 3) // 4
        seen = []
        for i in range(4):
            subprocess.run(["dd", f"if={new}", f"of={log}", f"bs={chunk}", f"skip={i}", f"seek={i}", "count=1"],
                           check=True, capture_output=True)
            deadline = time.monotonic() + 0.4
            while time.monotonic() < deadline:
                seen.append(views(app)["counts"]["storedFrames"])
                time.sleep(0.05)
        wait_until(lambda: views(app)["counts"]["storedFrames"] == 80, 20, "the automatic reload")
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline:
            seen.append(views(app)["counts"]["storedFrames"])
            time.sleep(0.1)
        changes = [c for i, c in enumerate(seen) if i == 0 or c != seen[i - 1]]
        assert changes in ([50, 80], [80]), changes
        assert reload_banner(app) is None

        content = log.read_bytes()
        log.unlink()
        text = wait_until(lambda: reload_banner(app), 20, "the reload banner")
        assert text.startswith("Automatic reload paused; the last loaded log is still displayed. "), text
        assert views(app)["counts"]["storedFrames"] == 80
        app.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        time.sleep(1.0)
        app.screenshot(Path(artifacts) / "window-reload-paused.png")
        log.write_bytes(content)
        wait_until(lambda: reload_banner(app) is None, 20, "the banner to go")
        assert views(app)["counts"]["storedFrames"] == 80


def open_through_alerts(app, path, timeout=120):
    """Opens the file as a pick from the recent list does and returns {loaded, error} once it is done,
    closing the alerts the load shows on the way (an alert holds the page's scripts)."""
    app.execute("window.__openOutcome = null;"
                "window.__quorvaneTest.open(arguments[0]).then((o) => { window.__openOutcome = o; },"
                " (e) => { window.__openOutcome = {loaded: false, error: String(e)}; });", str(path))

    def outcome():
        try:
            app._request("POST", f"/session/{app.session}/alert/accept", {})
        except RuntimeError:
            pass  # no alert open
        try:
            return app.execute("return window.__openOutcome;")
        except RuntimeError:
            return None  # an alert opened meanwhile
    return wait_until(outcome, timeout, f"the open of {path.name} to finish", 0.1)


PYTHON_CAN_LOG = """
import can, sys
msgs = [can.Message(timestamp=1700000000 + i / 100, arbitration_id=0x0CF00400 + (i % 3), data=bytes([i % 256, 1, 2, 3]),
                    is_rx=i % 2 == 0) for i in range(100)]
msgs.insert(50, can.Message(timestamp=1700000000.505, is_error_frame=True))
msgs.append(can.Message(timestamp=1700000001.5, arbitration_id=0x18DAF110, is_fd=True, bitrate_switch=True,
                        data=bytes(range(12))))
w = can.CanutilsLogWriter(sys.argv[1], channel="vcan0")
for m in msgs:
    w.on_message_received(m)
w.stop()
"""


@case
def logs_from_other_tools_and_files_that_are_not_logs(binary, sim, artifacts):
    try:
        subprocess.run(["/usr/bin/python3", "-c", "import can"], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        raise Skip("python-can is not installed for /usr/bin/python3 (python3-can)") from None
    with Program(binary) as app:
        app.wait_shown()
        wait_until(lambda: views(app), 20, "the root view")
        folder = private_folder(app, "qv-tools-")
        log = folder / "python-can.log"
        subprocess.run(["/usr/bin/python3", "-c", PYTHON_CAN_LOG, str(log)], check=True, capture_output=True)
        assert log.read_text().splitlines()[0].endswith(" R"), log.read_text()[:200]
        # The error frame is counted (the notice of one malformed line), the other 101 frames are read.
        out = open_through_alerts(app, log)
        assert out == {"loaded": True, "error": None}, out
        v = wait_until(lambda: (lambda v: v if v["counts"]["storedFrames"] == 101 and not v["overlays"]["loading"]
                                else None)(views(app)), 30, "the python-can log")
        assert "python-can.log" in v["header"]["status"], v["header"]
        assert v["recentFiles"] == [str(log)], v["recentFiles"]

        junk = folder / "junk.log"
        junk.write_bytes(os.urandom(4 << 20))
        zeros = folder / "zeros.log"
        with open(zeros, "wb") as f:
            f.truncate(64 << 20)
        huge = folder / "huge.log"
        with open(huge, "wb") as f:
            f.truncate(600 << 20)  # sparse: no disk taken
        for path, said in [
            (junk, "junk.log: no CAN frames found. Logs read: CL1000, candump -L"),
            (zeros, "zeros.log: no CAN frames found. Logs read: CL1000, candump -L"),
            (huge, "huge.log is too large to open (600 MB; the limit is 500 MB)."),
        ]:
            # Refused from the file's start (the bound only a hang reaches).
            out = open_through_alerts(app, path)
            assert not out["loaded"] and (out["error"] or "").startswith(said), out
            v = wait_until(lambda: (lambda v: v if not v["overlays"]["loading"] else None)(views(app)), 20,
                           "the overlay to close")
            # The log shown before stays, and the refused file is not in File > Recent.
            assert v["counts"]["storedFrames"] == 101 and "python-can.log" in v["header"]["status"], v["header"]
            assert v["recentFiles"] == [str(log)], v["recentFiles"]
        # The window answers a script at once after all that.
        assert app.execute("return 1 + 1;") == 2


def open_showing_alerts(app, path, alerts, timeout=120):
    """Opens the file as a pick from the recent list does; returns {loaded, error} once it is done and
    the texts of the `alerts` alert boxes it is to show, each closed after it was read. (Only the alert
    is asked for while one is due: a script run while it is open would close it unread.)"""
    app.execute("window.__openOutcome = null;"
                "window.__quorvaneTest.open(arguments[0]).then((o) => { window.__openOutcome = o; },"
                " (e) => { window.__openOutcome = {loaded: false, error: String(e)}; });", str(path))
    shown = []
    for _ in range(alerts):
        def text():
            try:
                return app._request("GET", f"/session/{app.session}/alert/text")
            except RuntimeError:
                return None  # none open yet
        shown.append(wait_until(text, timeout, f"an alert while {path.name} opens", 0.1))
        app._request("POST", f"/session/{app.session}/alert/accept", {})
    return wait_until(lambda: app.execute("return window.__openOutcome;"), timeout,
                      f"the open of {path.name} to finish", 0.1), shown


def doip_message(source, target, uds):
    """A DoIP diagnostic message (payload type 0x8001)."""
    return bytes([0x02, 0xFD, 0x80, 0x01]) + (4 + len(uds)).to_bytes(4, "big") + source.to_bytes(2, "big") \
        + target.to_bytes(2, "big") + bytes(uds)


def hex_dump(messages):
    """text2pcap's input: one packet per message."""
    return "".join("000000 " + " ".join(f"{b:02x}" for b in m) + "\n" for m in messages)


def tshark_packets(path):
    """The packets tshark reads from the capture (it warns about a cut end and reads on)."""
    out = subprocess.run(["tshark", "-r", str(path), "-T", "fields", "-e", "frame.number"],
                         capture_output=True, text=True, timeout=HANG)
    return len(out.stdout.splitlines())


@case
def captures_without_messages_refused_and_cut_captures_read(binary, sim, artifacts):
    """Captures written by Wireshark's tools: a DoIP capture opens; a SocketCAN capture, which holds no
    DoIP or HSFZ message, is refused naming what it holds, the capture before stays shown and File >
    Recent is unchanged; the DoIP capture cut 20 bytes short opens with its whole packets and a notice."""
    missing = [t for t in ("text2pcap", "mergecap", "tshark") if not shutil.which(t)]
    if missing:
        raise Skip("missing " + ", ".join(missing) + " (Debian packages wireshark-common, tshark)")
    with Program(binary) as app:
        app.wait_shown()
        wait_until(lambda: views(app), 20, "the root view")
        folder = private_folder(app, "qv-captures-")
        # Eight ReadDataByIdentifier requests from the tester 0x0E80 and their responses.
        requests = [doip_message(0x0E80, 0x1000 + i, [0x22, 0xF1, 0x80 + i]) for i in range(8)]
        responses = [doip_message(0x1000 + i, 0x0E80, [0x62, 0xF1, 0x80 + i, 1]) for i in range(8)]
        (folder / "req.txt").write_text(hex_dump(requests))
        (folder / "rsp.txt").write_text(hex_dump(responses))
        # struct can_frame as a SocketCAN capture holds it: identifier (network order), length, padding, data.
        (folder / "can.txt").write_text(hex_dump(bytes([0, 0, 0x07, 0xE0, 8, 0, 0, 0, 2, 0x3E, 0, 0, 0, 0, 0, i])
                                                 for i in range(101)))
        for args in (["text2pcap", "-q", "-4", "10.0.0.2,10.0.0.10", "-T", "50000,13400", "req.txt", "req.pcapng"],
                     ["text2pcap", "-q", "-4", "10.0.0.10,10.0.0.2", "-T", "13400,50000", "rsp.txt", "rsp.pcapng"],
                     ["mergecap", "-w", "trace.pcapng", "req.pcapng", "rsp.pcapng"],
                     ["text2pcap", "-q", "-l", "227", "can.txt", "can.pcapng"]):
            subprocess.run(args, cwd=folder, check=True, capture_output=True, timeout=HANG)
        trace, can, cut = folder / "trace.pcapng", folder / "can.pcapng", folder / "cut.pcapng"
        cut.write_bytes(trace.read_bytes()[:-20])
        assert [tshark_packets(p) for p in (trace, can, cut)] == [16, 101, 15]

        out, alerts = open_showing_alerts(app, trace, 0)
        assert out == {"loaded": True, "error": None} and alerts == [], (out, alerts)
        v = wait_until(lambda: (lambda v: v if v["counts"]["storedMessages"] == 16 and not v["overlays"]["loading"]
                                else None)(views(app)), 30, "the DoIP capture")
        assert "trace.pcapng" in v["header"]["status"], v["header"]
        assert v["recentFiles"] == [str(trace)], v["recentFiles"]

        out, alerts = open_showing_alerts(app, can, 1)
        said = ("can.pcapng: no DoIP or HSFZ diagnostic messages found; the capture holds 101 packets of link type "
                "227 (SocketCAN). Logs read: ")
        assert not out["loaded"] and (out["error"] or "").startswith(said), out
        assert len(alerts) == 1 and alerts[0] == out["error"], alerts
        v = wait_until(lambda: (lambda v: v if not v["overlays"]["loading"] else None)(views(app)), 20,
                       "the overlay to close")
        # The capture shown before stays, and the refused one is not in File > Recent.
        assert v["counts"]["storedMessages"] == 16 and "trace.pcapng" in v["header"]["status"], v
        assert v["recentFiles"] == [str(trace)], v["recentFiles"]

        out, alerts = open_showing_alerts(app, cut, 1)
        assert out == {"loaded": True, "error": None}, out
        assert alerts == ["cut.pcapng ends inside a block, as a capture cut short by a crash or a full disk does. "
                          "The 15 complete packets before it were read; the cut block at the end was not."], alerts
        v = wait_until(lambda: (lambda v: v if v["counts"]["storedMessages"] == 15 and not v["overlays"]["loading"]
                                else None)(views(app)), 30, "the cut capture")
        assert "cut.pcapng" in v["header"]["status"], v["header"]
        assert v["recentFiles"] == [str(cut), str(trace)], v["recentFiles"]


def uds_pairs_log(pairs):
    """A candump log of `pairs` ReadDataByIdentifier requests and responses, one ISO-TP frame each,
    taking turns between the ECU pairs 7E0/7E8, 7E1/7E9 and 7E2/7EA."""
    lines = []
    for g in range(pairs):
        tx, rx = [("7E0", "7E8"), ("7E1", "7E9"), ("7E2", "7EA")][g % 3]
        t = 1700000000 + g / 50
        lines.append(f"({t:.6f}) can0 {tx}#0322F1{g % 256:02X}")
        lines.append(f"({t + 0.001:.6f}) can0 {rx}#0562F1{g % 256:02X}0102")
    return "\n".join(lines) + "\n"


def last_drawn(app, table):
    rows = views(app)["tables"][table]
    return rows[-1][0] if rows else None


@case
def display_filter_shows_the_rows_it_keeps_at_once(binary, sim, artifacts):
    """A message table scrolled to its end, then a display ID filter that keeps a third of the
    messages: the table draws the kept ones at once, without a turn of the wheel."""
    with Program(binary) as app:
        app.wait_shown()
        log = private_folder(app, "qv-filter-") / "uds.log"
        log.write_text(uds_pairs_log(300))
        wait_until(lambda: views(app), 20, "the root view")
        assert open_by_path(app, log) == {"loaded": True, "error": None}
        app.click("[data-field=transport-decode]")
        wait_until(lambda: views(app)["counts"]["storedMessages"] == 600, 30, "the messages")
        # The message table taken to its end, as dragging its scroll bar does.
        app.execute("const el = document.querySelector('[data-table=messages] [data-role=scroll]');"
                    "el.scrollTop = el.scrollHeight;")
        wait_until(lambda: last_drawn(app, "messages") == "600", 20, "the last message drawn")
        app.type_text("#filter-id", "7E0,7E8")
        wait_until(lambda: views(app)["counts"]["filteredMessages"] == 200, 20, "the filter")
        # Typed key by key, the filter passed through patterns that kept fewer rows (or none): the view
        # moved up with them, and it shows kept messages, a table full of them.
        visible = app.execute("return document.querySelector('[data-table=messages] [data-role=scroll]')"
                              ".clientHeight;") // 34

        def kept_rows_drawn():
            rows = views(app)["tables"]["messages"]
            return rows if len(rows) >= visible and all(r[2] in ("7E0", "7E8") for r in rows) else None
        wait_until(kept_rows_drawn, 20, "the kept messages drawn")
        assert views(app)["counts"]["storedMessages"] == 600
        app.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        app.screenshot(Path(artifacts) / "window-display-filter.png")


ESCAPE = "\ue00c"


def dialogs(app):
    return views(app)["dialogs"]


@case
def dialogs_close_their_own_ways_and_log_metadata_follows_the_load(binary, sim, artifacts):
    """Escape closes Go To and the PDF export dialog; the help and Log Metadata close by their close
    buttons (or a click beside them), not by Escape. Log Metadata, open while another log is loaded,
    stays open and shows the new log's metadata."""
    with Program(binary) as app:
        app.wait_shown()
        log = private_folder(app, "qv-dialogs-") / "uds.log"
        log.write_text(uds_pairs_log(30))
        wait_until(lambda: views(app), 20, "the root view")
        app.wait_listening("menu-event")  # the views subscribe after they are drawn
        menu = "window.__quorvaneIpc.emitPackedList([['menu-event', arguments[0]]]);"
        app.execute(menu, "example_log")
        wait_until(lambda: views(app)["counts"]["storedFrames"] == 22 and not views(app)["overlays"]["loading"], 30,
                   "the example log")

        focus_in = "return !!document.activeElement && !!document.activeElement.closest(arguments[0]);"
        for item, dialog, selector in (("goto_frame", "goTo", "[data-dialog=goto]"),
                                       ("export_pdf", "pdfExport", ".pdf-export-dialog")):
            app.execute(menu, item)
            wait_until(lambda: dialogs(app)[dialog], 20, f"the {dialog} dialog")
            # The dialog takes the keyboard focus as it opens; Escape goes to it from there.
            wait_until(lambda: app.execute(focus_in, selector), 20, f"the {dialog} dialog to take the focus")
            app.press(ESCAPE)
            wait_until(lambda: not dialogs(app)[dialog], 20, f"Escape to close the {dialog} dialog")

        app.execute(menu, "documentation")
        wait_until(lambda: dialogs(app)["help"], 20, "the help")
        app.press(ESCAPE)
        time.sleep(0.5)  # a closing would have happened by now; the dialog must still be there
        assert dialogs(app)["help"]
        app.click("[aria-label='Close help']")
        wait_until(lambda: not dialogs(app)["help"], 20, "the help to close")

        app.click("[data-header] [aria-label='Show log metadata']")
        wait_until(lambda: dialogs(app)["logMetadata"], 20, "the Log Metadata dialog")
        kind = "return document.querySelector('[data-overlay=logMetadata] [data-kind]').textContent;"
        assert app.execute(kind) == "CL1000 Logger"
        app.press(ESCAPE)
        time.sleep(0.5)
        assert dialogs(app)["logMetadata"]
        assert open_by_path(app, log) == {"loaded": True, "error": None}
        wait_until(lambda: views(app)["counts"]["storedFrames"] == 60 and not views(app)["overlays"]["loading"], 20,
                   "the second log")
        assert dialogs(app)["logMetadata"] and app.execute(kind) == "candump Log"
        app.click("[data-overlay=logMetadata] [role=dialog] button")
        wait_until(lambda: not dialogs(app)["logMetadata"], 20, "Log Metadata to close")


def geometry(app, wid):
    """(x, y, width, height) of an X window on the screen."""
    g = dict(line.split("=", 1) for line in app.x("xdotool", "getwindowgeometry", "--shell", wid).split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


class DragSource:
    """drag_source.py on the program's display: another X client offering `path` as a file to drag."""

    def __init__(self, app, path):
        self.app = app
        self.out = app.home / "drag-source.log"
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(["/usr/bin/python3", str(Path(__file__).resolve().parent / "drag_source.py"),
                                          str(path)], env=app.env, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, start_new_session=True)

    def said(self):
        return self.out.read_text(errors="replace").split()

    def __enter__(self):
        wait_until(lambda: self.proc.poll() is not None or "ready" in self.said(), 20, "the drag source's window")
        if self.proc.poll() is not None:
            raise RuntimeError("the drag source ended: " + self.out.read_text(errors="replace"))
        self.wid = wait_until(lambda: self.app.x("xdotool", "search", "--onlyvisible", "--name", "^qv-drag-source$",
                                                 check=False).split()[0:1], 15, "the drag source's window id")[0]
        return self

    def drag_onto(self, wid, while_over=None):
        """Presses the first button on the source, moves in steps to the middle of the lower right
        quarter of window `wid` (clear of the source at the top left), calls `while_over` there,
        then releases. Real (XTEST) pointer events: GTK runs its own drag protocol from them."""
        self.app.x("xdotool", "windowmove", "--sync", self.wid, "0", "0", check=False)
        self.app.x("xdotool", "windowraise", self.wid, check=False)
        sx, sy, sw, sh = geometry(self.app, self.wid)
        tx, ty, tw, th = geometry(self.app, wid)
        start = (sx + sw // 2, sy + sh // 2)
        end = (tx + tw * 3 // 4, ty + th * 3 // 4)
        self.app.x("xdotool", "mousemove", "--sync", str(start[0]), str(start[1]))
        self.app.x("xdotool", "mousedown", "1")
        steps = 12
        for i in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * i // steps
            y = start[1] + (end[1] - start[1]) * i // steps
            self.app.x("xdotool", "mousemove", str(x), str(y))
            time.sleep(0.05)  # pacing only: a drag is a stream of motions, not one jump
        try:
            if while_over:
                while_over()
        finally:
            # A last small motion: the target answers the drag's position before the release.
            self.app.x("xdotool", "mousemove", str(end[0] + 2), str(end[1] + 2))
            time.sleep(0.2)  # pacing only
            self.app.x("xdotool", "mouseup", "1")
        wait_until(lambda: "ended" in self.said() or any(w.startswith("failed") for w in self.said()), 20,
                   "the drag to end")
        return self.said()

    def __exit__(self, *exc):
        end_group(self.proc)


@case
def dropped_log_opens(binary, sim, artifacts):
    with LoggerSim(sim, 200) as logger, Program(binary) as app:
        wid = app.wait_shown()
        wait_until(lambda: views(app), 20, "the root view")
        # Outside the file scope the page starts with: the drop itself grants the file.
        folder = Path(tempfile.mkdtemp(prefix="qv-drop-"))
        try:
            log = folder / "dropped.log"
            log.write_text("\n".join(candump_lines(37)) + "\n")
            with DragSource(app, log) as source:
                said = source.drag_onto(wid, lambda: wait_until(lambda: views(app)["overlays"]["drop"], 20,
                                                                "the drop overlay"))
                assert "sent" in said and "ended" in said, said
                v = wait_until(lambda: (lambda v: v if v["counts"]["storedFrames"] == 37 and not v["overlays"]["loading"]
                                        else None)(views(app)), 30, "the dropped log")
                assert "dropped.log" in v["header"]["status"], v["header"]
                assert not v["overlays"]["drop"], v["overlays"]
                rows = wait_until(lambda: views(app)["tables"]["frames"], 20, "the frame table's rows")
                assert rows[0][:3] == ["1", "0.000", "7E0"] and rows[0][6] == "03 22 F1 00", rows[0]
                app.screenshot(Path(artifacts) / "window-dropped-log.png")

                # While a live capture runs, a drop asks before it ends the capture.
                app.invoke("connect", {"host": "127.0.0.1", "port": logger.port})
                wait_until(lambda: "Recording" in views(app)["header"]["status"], 20, "the live capture")
            second = folder / "second.log"
            second.write_text("\n".join(candump_lines(41)) + "\n")
            with DragSource(app, second) as source:
                source.drag_onto(wid)
                answer_question(app, "Disconnect and Load", "Return")
                v = wait_until(lambda: (lambda v: v if v["counts"]["storedFrames"] == 41 and not v["overlays"]["loading"]
                                        else None)(views(app)), 30, "the dropped log after the question")
                assert "second.log" in v["header"]["status"] and "Recording" not in v["header"]["status"], v["header"]
                time.sleep(1.0)  # the ended capture sends nothing more into the loaded log
                assert views(app)["counts"]["storedFrames"] == 41
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def visible_windows(app):
    return set(app.x("xdotool", "search", "--onlyvisible", "--class", ".", check=False).split())


def click_button(app, text):
    app.execute("const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);"
                "if (!b) throw new Error('no button ' + arguments[0]); b.click();", text)


def cancelled_dialog_title(app, menu_id):
    """Clicks the menu entry and answers the native file dialog it opens with Escape; returns the
    dialog's title."""
    before = visible_windows(app)
    app.execute("window.__quorvaneIpc.emitPackedList([['menu-event', arguments[0]]]);", menu_id)
    dialog = wait_until(lambda: sorted(visible_windows(app) - before)[-1:], 20, "the file dialog")[0]
    title = app.x("xdotool", "getwindowname", dialog, check=False).strip()
    app.x("xdotool", "windowactivate", "--sync", dialog, check=False)
    time.sleep(0.5)  # pacing only: let the dialog take the focus
    app.x("xdotool", "key", "Escape")
    wait_until(lambda: dialog not in visible_windows(app), 20, "the file dialog to close")
    return title


def save_through_dialog(app, menu_id, path, open_dialog=None):
    """Clicks the menu entry (or runs `open_dialog`), then types `path` into the native save dialog
    it opens and confirms. The dialog is found as the visible window that the click added; returns
    its title."""
    before = visible_windows(app)
    if open_dialog:
        open_dialog()
    else:
        app.execute("window.__quorvaneIpc.emitPackedList([['menu-event', arguments[0]]]);", menu_id)
    dialog = wait_until(lambda: sorted(visible_windows(app) - before)[-1:], 20, "the save dialog")[0]
    title = app.x("xdotool", "getwindowname", dialog, check=False).strip()
    # Real (XTEST) key presses into the focused dialog: GTK ignores synthetic ones.
    app.activate(dialog)
    app.x("xdotool", "key", "ctrl+a")
    app.x("xdotool", "type", "--delay", "5", str(path))
    time.sleep(0.3)
    app.x("xdotool", "key", "Return")
    return title


def written(path, read=Path.read_text, timeout=20):
    """The file's content (text, or bytes with `read=Path.read_bytes`) once it exists and has stopped growing."""
    last = [None]

    def settled():
        if not path.exists():
            return None
        content = read(path)
        done = content if content and content == last[0] else None
        last[0] = content
        return done
    return wait_until(settled, timeout, f"{path.name} to be written", interval=0.3)


def cl1000_seconds(stamp):
    """A CL1000 time stamp ("01T000000050": day, then hhmmss and milliseconds) in seconds."""
    clock = stamp.split("T")[1]
    h, m, s, ms = int(clock[0:2]), int(clock[2:4]), int(clock[4:6]), int(clock[6:9])
    return int(stamp.split("T")[0]) * 86_400 + h * 3_600 + m * 60 + s + ms / 1000


def pdf_report_rows(cl1000_data_lines):
    """The table rows a report of these classic 11-bit frames shows, as pdftotext lays them out with
    runs of blanks folded: number, seconds from the first frame, id, kind, length, bytes, ASCII."""
    rows = []
    origin = cl1000_seconds(cl1000_data_lines[0].split(";")[0])
    for n, line in enumerate(cl1000_data_lines, 1):
        stamp, _, can_id, data = line.split(";")
        raw = bytes.fromhex(data)
        ascii_ = "".join(chr(b) if 32 <= b <= 126 else "." for b in raw)
        rows.append(" ".join(f"{n} {cl1000_seconds(stamp) - origin:.6f} {can_id.upper()} CAN · 11-bit {len(raw)} "
                             f"{' '.join(f'{b:02X}' for b in raw)} {ascii_}".split()))
    return rows


def check_pdf(path, title, rows):
    """The file is a sound PDF (qpdf), titled and paged as the report says (pdfinfo), with the four
    report fonts embedded (pdffonts) and every row of `rows` in its text (pdftotext)."""
    check = subprocess.run(["qpdf", "--check", str(path)], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    info = dict(line.split(":", 1) for line in
                subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True, check=True).stdout.splitlines()
                if ":" in line)
    info = {k: v.strip() for k, v in info.items()}
    assert info["Title"] == title, info
    assert re.fullmatch(r"Quorvane \S+", info["Creator"]), info
    assert info["Page size"].startswith("595.28 x 841.89 pts"), info
    pages = int(info["Pages"])
    fonts = subprocess.run(["pdffonts", str(path)], capture_output=True, text=True, check=True).stdout.splitlines()[2:]
    embedded = sorted(f.split()[0] for f in fonts if f.split()[-5] == "yes")
    assert embedded == ["Barlow-SemiBold", "BarlowCondensed-Regular", "BarlowCondensed-SemiBold", "Iosevka-Regular"], \
        fonts
    text = subprocess.run(["pdftotext", "-layout", str(path), "-"], capture_output=True, text=True,
                          check=True).stdout
    lines = [" ".join(line.split()) for line in text.splitlines()]
    footers = [line for line in lines if re.search(r"Page \d+ of \d+$", line)]
    assert [f.rsplit(" ", 4)[1:] for f in footers] == [["Page", str(i), "of", str(pages)] for i in range(1, pages + 1)], \
        footers
    missing = [r for r in rows if r not in lines]
    assert not missing, f"rows not in the report: {missing}\n{text}"
    return text


@case
def saves_write_the_chosen_files(binary, sim, artifacts):
    with Program(binary) as app:
        app.wait_shown()
        folder = app.home / "saved"
        folder.mkdir()
        wait_until(lambda: views(app), 20, "the root view")
        app.wait_listening("menu-event")  # the views subscribe after they are drawn
        app.execute("window.__quorvaneIpc.emitPackedList([['menu-event', 'example_log']]);")
        # The messages are decoded after the frames are shown; the friendly log below uses them as they are.
        wait_until(lambda: (lambda c: c["storedFrames"] == 22 and c["storedMessages"] > 0)(views(app)["counts"])
                   and not views(app)["overlays"]["loading"], 30, "the example log and its messages")

        # Every file dialog is titled with the action that opened it, in the interface language.
        assert cancelled_dialog_title(app, "open") == "Open Log"
        assert views(app)["counts"]["storedFrames"] == 22

        # File > Save: every stored frame as a CL1000 log.
        log = folder / "example.txt"
        assert save_through_dialog(app, "save", log) == "Save Log (CL1000)"
        lines = written(log).splitlines()
        data = lines[lines.index("Timestamp;Type;ID;Data") + 1:]
        assert len(data) == 22, lines
        assert data[0].lower().endswith(";7df;02010c0000000000"), data[0]

        # File > Export Friendly Log: the Markdown summary of the same frames.
        md = folder / "example-friendly.md"
        assert save_through_dialog(app, "export_friendly_log", md) == "Export Friendly Log as Markdown"
        text = written(md)
        assert text.startswith("# Friendly CAN Log - Quorvane Example Log\n"), text[:200]
        # The window decoded the frames already: their messages are used as they are.
        assert "\n- **Transport:** existing\n- **Detected protocol:** MIXED\n- **Frames:** 22\n" in text, text
        assert "## Transport candidates" not in text, text
        # A plug-in's reading keeps its "|" in the overview and has it escaped in the table.
        assert "\n5. 0.600s Pulsetorq Request: ReadParameter | Parameter ID: 1234 - SID: 0xB2\n" in text, text
        assert "| Pulsetorq Request: ReadParameter \\| Parameter ID: 1234 | SID: 0xB2 | B2 02 12 34 |" in text, text
        assert "| 0.100s | REQ | 7E1 -> 7E9 | Activate Extended Diagnostic Session | Session: 0x03 | 10 03 |" in text, text
        assert text.endswith(" |\n") and not text.endswith("\n\n"), text[-200:]

        # Export as PDF: the bus frames typeset by the page's worker with the fonts it loads from the
        # program's own assets, written after the same dialog.
        pdf = folder / "example.pdf"
        app.execute("window.__quorvaneIpc.emitPackedList([['menu-event', 'export_pdf']]);")
        wait_until(lambda: app.execute("return !!document.querySelector('.pdf-export-dialog');"), 20,
                   "the export dialog")
        title = save_through_dialog(app, None, pdf, lambda: app.click(".pdf-export-actions button.primary"))
        assert title == "Export as PDF", title
        wait_until(lambda: not app.execute("return !!document.querySelector('.pdf-export-dialog');"), 60,
                   "the export to finish")
        written(pdf, Path.read_bytes)
        check_pdf(pdf, "CAN bus report · Quorvane Example Log", pdf_report_rows(data))
        subprocess.run(["pdftoppm", "-png", "-r", "60", str(pdf), str(Path(artifacts) / "window-pdf-report")],
                       check=True)
        assert views(app)["counts"]["storedFrames"] == 22

        # Switched to German from the menu, the open dialog is titled in German.
        app.execute("window.__quorvaneIpc.emitPackedList([['menu-event', 'lang_de']]);")
        wait_until(lambda: views(app)["language"] == "de", 20, "German")
        assert cancelled_dialog_title(app, "open") == "Protokoll öffnen"


# Counts the page's file writes by how they go: whole (one call replacing the file) or appended parts.
WRITE_PROBE = """
const P = window.__writeProbe = { whole: 0, appended: 0 };
const bridge = window.webkit.messageHandlers.ipc;
const post = bridge.postMessage.bind(bridge);
bridge.postMessage = (text) => {
  if (/"cmd":"plugin:fs\\|write_(text_)?file"/.test(text.slice(0, 200))) {
    if (text.includes('"options":{"append":true}')) P.appended += 1; else P.whole += 1;
  }
  return post(text);
};
"""


PDF_DIALOG_BOXES = """
const box = (e) => { const b = e.getBoundingClientRect(); return [b.x, b.y, b.width, b.height]; };
return [box(document.querySelector('.pdf-export-dialog')),
        box(document.querySelector('.pdf-export-actions button.primary')),
        ...[...document.querySelectorAll('.pdf-export-option')].map(box)];
"""


def same_boxes(a, b):
    """The dialog's, Export's and each option card's box alike, within a pixel."""
    return len(a) == len(b) and all(abs(x - y) <= 1 for p, q in zip(a, b) for x, y in zip(p, q))


@case
def pdf_export_dialog_holds_still_through_every_choice(binary, sim, artifacts):
    """The PDF export dialog, in a window of 1024x700 and of 1920x1200, in English and German: every
    pick of content and selection, each clicked as a user does, leaves the dialog, its option cards and
    the Export button where they were, while the record count and the large-log note follow the pick."""
    with Program(binary) as app:
        wid = app.wait_shown()
        folder = private_folder(app, "qv-pdf-dialog-")
        # 12,000 frames that are no transport message and 40 UDS requests: the bus frames make a large
        # log, the messages do not, so the large-log note shows for one content and not the other.
        log = folder / "mixed.log"
        lines = [f"({1700000000 + i / 1000:.6f}) can0 123#FFFFFFFFFFFFFFFF" for i in range(12000)]
        lines += [f"({1700000020 + i / 100:.6f}) can0 7E0#0322F1{i:02X}" for i in range(40)]
        log.write_text("\n".join(lines) + "\n")
        wait_until(lambda: views(app), 20, "the root view")
        app.wait_listening("menu-event")
        outcome = open_by_path(app, log)
        assert outcome["loaded"], outcome
        app.click("[data-field=transport-decode]")
        wait_until(lambda: views(app)["counts"]["storedMessages"] == 40, 30, "the UDS requests as messages")
        assert views(app)["counts"]["storedFrames"] == 12040, views(app)["counts"]
        emit = "window.__quorvaneIpc.emitPackedList([['menu-event', arguments[0]]]);"
        dialog_open = "return !!document.querySelector('.pdf-export-dialog');"
        picks = ["transport", "all", "messages", "filtered", "transport", "filtered", "messages", "all"]
        for width, height in ((1024, 700), (1920, 1200)):
            app.x("xdotool", "windowsize", "--sync", wid, str(width), str(height))
            wait_until(lambda: app.execute("return innerWidth;") == width, 20, f"the page {width} wide")
            for language in ("en", "de"):
                app.execute(emit, f"lang_{language}")
                wait_until(lambda: views(app)["language"] == language, 20, f"the interface in {language}")
                app.execute(emit, "export_pdf")
                wait_until(lambda: app.execute(dialog_open), 20, "the PDF export dialog")
                where = f"{width}x{height} {language}"
                first = app.execute(PDF_DIALOG_BOXES)
                assert len(first) == 6 and first[0][3] <= height, (where, first)
                notes = set()
                for value in picks:
                    # The card's text, as a user clicks it (the radio itself is not seen).
                    app.click(f".pdf-export-option input[value={value}] + span")
                    wait_until(lambda: app.execute("return document.querySelector(arguments[0]).checked;",
                                                   f".pdf-export-option input[value={value}]"), 20,
                               f"{value} to be picked ({where})")
                    now = app.execute(PDF_DIALOG_BOXES)
                    assert same_boxes(now, first), (where, value, first, now)
                    notes.add(app.execute("return document.querySelector('[data-large-note]').dataset.largeNote;"))
                assert notes == {"shown", "reserved"}, (where, notes)
                app.screenshot(Path(artifacts) / f"window-pdf-dialog-{width}x{height}-{language}.png")
                app.press(ESCAPE)
                wait_until(lambda: not app.execute(dialog_open), 20, "the dialog to close")


@case
def large_pdf_report_refused_or_written_in_parts(binary, sim, artifacts):
    """The paths of a large capture's report, reached with a small one through the limits the
    automation hook lowers: a selection over the row limit is refused in the dialog before its
    records are prepared (no progress shows), with the numbers and how to narrow it; under it, the report is typeset
    in the worker, comes back in parts and is written part by part, and reads back whole."""
    n = 3000
    with Program(binary) as app:
        app.wait_shown()
        folder = private_folder(app, "qv-large-pdf-")
        log = folder / "large.log"
        log.write_text("".join(f"({1700000000 + i / 1000:.6f}) can0 {0x100 + i % 64:03X}#"
                               f"{bytes((i + k) & 0xFF for k in range(8)).hex().upper()}\n" for i in range(n)))
        wait_until(lambda: views(app), 20, "the root view")
        assert open_by_path(app, log) == {"loaded": True, "error": None}
        wait_until(lambda: views(app)["counts"]["storedFrames"] == n, 60, "the capture")
        app.execute(WRITE_PROBE)
        dialog_open = "return !!document.querySelector('.pdf-export-dialog');"

        app.execute("window.__quorvaneTest.exportLimits({pdfRows: arguments[0]});", n - 1)
        app.execute("window.__quorvaneIpc.emitPackedList([['menu-event', 'export_pdf']]);")
        wait_until(lambda: app.execute(dialog_open), 20, "the export dialog")
        windows = visible_windows(app)
        # The refusal comes before any preparing: no progress block shows, however briefly.
        app.execute("window.__pdfProgressShown = false; new MutationObserver(() => {"
                    " if (document.querySelector('.pdf-export-progress')) window.__pdfProgressShown = true;"
                    " }).observe(document.body, { subtree: true, childList: true });")
        app.click(".pdf-export-actions button.primary")
        alert = wait_until(lambda: app.execute(
            "const a = document.querySelector('.pdf-export-dialog [role=alert]'); return a && a.textContent;"),
            60, "the refusal")
        assert app.execute("return window.__pdfProgressShown;") is False, "records were prepared before the refusal"
        assert alert == (f"This selection has {n:,} records; a PDF report holds at most {n - 1:,}. Narrow it with the "
                         "display filters (ID pattern, hidden ECUs, lengths) and choose Current filters, or choose "
                         "Transport to report the reassembled messages instead of every frame."), alert
        assert visible_windows(app) == windows, "no save dialog after a refusal"
        assert app.execute("return window.__writeProbe;") == {"whole": 0, "appended": 0}
        click_button(app, "Cancel")
        wait_until(lambda: not app.execute(dialog_open), 20, "the dialog to close")

        # Under the limit, with parts of 32 KiB: the file goes out in many writes.
        app.execute("window.__quorvaneTest.exportLimits({partBytes: 32768});")
        pdf = folder / "large.pdf"
        app.execute("window.__quorvaneIpc.emitPackedList([['menu-event', 'export_pdf']]);")
        wait_until(lambda: app.execute(dialog_open), 20, "the export dialog")
        save_through_dialog(app, None, pdf, lambda: app.click(".pdf-export-actions button.primary"))
        wait_until(lambda: not app.execute(dialog_open), 300, "the export to finish", interval=0.5)
        writes = app.execute("return window.__writeProbe;")
        size = pdf.stat().st_size
        # One write replaced the file, the other parts were appended (the fonts, written last, make the
        # last part larger than the rest).
        assert writes["whole"] == 1 and writes["appended"] >= 5, (writes, size)
        rows = []
        for i in [0, 1, 999, n - 1]:
            data = bytes((i + k) & 0xFF for k in range(8))
            ascii_ = "".join(chr(b) if 32 <= b <= 126 else "." for b in data)
            rows.append(" ".join(f"{i + 1} {i / 1000:.6f} {0x100 + i % 64:03X} CAN · 11-bit 8 "
                                 f"{' '.join(f'{b:02X}' for b in data)} {ascii_}".split()))
        text = check_pdf(pdf, "CAN bus report · large.log", rows)
        assert f"{n:,} of {n:,}" in text, text[:2000]
        subprocess.run(["pdftoppm", "-png", "-r", "40", "-l", "2", str(pdf),
                        str(Path(artifacts) / "window-large-pdf-report")], check=True)
        # The capture is still what the window shows.
        assert views(app)["counts"]["storedFrames"] == n


def isotp_frames(payload):
    """The classic CAN frames (8 data bytes, zero-padded) that carry `payload` over ISO-TP."""
    if len(payload) <= 7:
        return [bytes([len(payload)]) + payload + bytes(7 - len(payload))]
    frames = [bytes([0x10 | len(payload) >> 8, len(payload) & 0xFF]) + payload[:6]]
    for n, at in enumerate(range(6, len(payload), 7), 1):
        chunk = payload[at:at + 7]
        frames.append(bytes([0x20 | n & 0x0F]) + chunk + bytes(7 - len(chunk)))
    return frames


def uds_download_log():
    """A candump log of a UDS download from 0x7E0 to 0x7E8: RequestDownload of 0x1234 bytes at
    0x00100000, two TransferData blocks with a TesterPresent pair between them, RequestTransferExit.
    Returns the log's text and the bytes the blocks carried."""
    blocks = [bytes((i * 37 + 11) % 256 for i in range(20)), bytes((i * 53 + 5) % 256 for i in range(12))]
    exchange = [
        (0x7E0, bytes([0x10, 0x02])), (0x7E8, bytes([0x50, 0x02, 0x00, 0x32, 0x01, 0xF4])),
        (0x7E0, bytes([0x34, 0x00, 0x44, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34])),
        (0x7E8, bytes([0x74, 0x20, 0x01, 0x02])),
        (0x7E0, bytes([0x36, 0x01]) + blocks[0]), (0x7E8, bytes([0x76, 0x01])),
        (0x7E0, bytes([0x3E, 0x00])), (0x7E8, bytes([0x7E, 0x00])),
        (0x7E0, bytes([0x36, 0x02]) + blocks[1]), (0x7E8, bytes([0x76, 0x02])),
        (0x7E0, bytes([0x37])), (0x7E8, bytes([0x77])),
    ]
    lines, t_us = [], 1_718_000_000_000_000
    for can_id, payload in exchange:
        for n, frame in enumerate(isotp_frames(payload)):
            lines.append(f"({t_us // 1_000_000}.{t_us % 1_000_000:06d}) can0 {can_id:03X}#{frame.hex().upper()}")
            t_us += 5_000
            if n == 0 and len(payload) > 7:  # the receiver's flow control: send everything at once
                lines.append(f"({t_us // 1_000_000}.{t_us % 1_000_000:06d}) can0 {can_id ^ 0x08:03X}#3000000000000000")
                t_us += 5_000
    return "\n".join(lines) + "\n", b"".join(blocks)


@case
def transfer_data_save_writes_the_payload(binary, sim, artifacts):
    text, payload = uds_download_log()
    with Program(binary) as app:
        app.wait_shown()
        folder = private_folder(app, "qv-transfer-")
        log = folder / "flash.log"
        log.write_text(text)
        wait_until(lambda: views(app), 20, "the root view")
        out = open_by_path(app, log)
        assert out == {"loaded": True, "error": None}, out
        if not app.execute("return document.querySelector('[data-field=transport-decode]').checked;"):
            app.click("[data-field=transport-decode]")
        rows = wait_until(lambda: (lambda r: r if len(r) == 12 else None)(views(app)["tables"]["messages"]), 20,
                          "the reassembled messages")
        # Any block of the transfer selects the whole of it; the first one is picked here.
        number = next(r[0] for r in rows if r[-1].startswith("36 01 "))
        app.execute("window.__quorvaneIpc.emitPackedList([['menu-event', 'goto_message']]);")
        wait_until(lambda: app.execute("return !!document.querySelector('[data-dialog=goto] input');"), 20,
                   "the Go To dialog")
        app.type_text("[data-dialog=goto] input", number)
        click_button(app, "Go")
        wait_until(lambda: views(app)["selection"]["message"] == int(number) - 1, 20, "the selection")
        saved = folder / "payload.bin"
        assert save_through_dialog(app, None, saved, lambda: click_button(app, "⬇ Save Transfer Data")) == \
            "Save Transfer Data"
        assert written(saved, Path.read_bytes) == payload


def logger_record(timestamp_us, can_id, data, flags=0):
    """One record of the logger stream: time, id, flags and length big-endian, then the data."""
    return (timestamp_us.to_bytes(8, "big") + can_id.to_bytes(4, "big") + bytes([flags, len(data)]) + bytes(data))


def test_frame(seq, sender_ms, test_id, good=True):
    head = [0xCA, 0xFE, (seq >> 8) & 0xFF, seq & 0xFF, (sender_ms >> 8) & 0xFF, sender_ms & 0xFF, test_id]
    xor = 0
    for b in head:
        xor ^= b
    return head + [xor if good else xor ^ 0x5A]


# A run of 20 test frames every 10 ms whose numbers and sender times both pass 65,535, as the
# logger received them: three lost, one arriving twice, one late, one with a bad checksum.
QT_FIRST_SEQ = 65_530
QT_FIRST_SENDER_MS = 65_500
QT_TEST_ID = 0x2A
QT_LOST = {4, 5, 12}
QT_TWICE = 7
QT_LATE = 14        # arrives after 15
QT_BAD_SUM = 17


def quality_test_arrivals():
    """(index, received µs, test id, checksum good) in arrival order; the test frame of index i has
    number 65,530 + i and sender time 65,500 + 10 i ms, both modulo 65,536 on the wire."""
    arrivals = []
    for i in range(20):
        if i in QT_LOST or i == QT_LATE:
            continue
        received = 3_000_000 + i * 10_000 + 300 + (i * 7 % 5) * 100
        arrivals.append((i, received, QT_TEST_ID, i != QT_BAD_SUM))
        if i == QT_TWICE:
            arrivals.append((i, received + 150, QT_TEST_ID, True))
        if i == QT_LATE + 1:
            arrivals.append((QT_LATE, received + 2_000, QT_TEST_ID, True))
    return arrivals


def quality_test_records(arrivals, target):
    out = []
    for n, (i, received, test_id, good) in enumerate(arrivals):
        seq = (QT_FIRST_SEQ + i) % 65_536
        sender = (QT_FIRST_SENDER_MS + 10 * i) % 65_536
        out.append(logger_record(received, target, test_frame(seq, sender, test_id, good)))
        if n == 2:
            # Not part of the test: another id's test frame, the target's other traffic and a
            # stray test frame of another test id, all after the first packets.
            out.append(logger_record(received + 10, target + 1, test_frame(1, 1, QT_TEST_ID)))
            out.append(logger_record(received + 20, target, [0x02, 0x10, 0x03, 0, 0, 0, 0, 0]))
            out.append(logger_record(received + 30, target, test_frame(900, 900, 0x01)))
    return b"".join(out)


def nearest_rank(sorted_values, percent):
    return sorted_values[min(len(sorted_values) - 1, max(0, math.ceil(percent / 100 * len(sorted_values)) - 1))]


def expected_quality_json(arrivals, target):
    """The export's content worked out from the frames as sent (start time aside)."""
    own = [a for a in arrivals if a[2] == QT_TEST_ID]
    seen, highest, duplicates, late = set(), -1, 0, 0
    first_arrival = {}
    for i, received, _, _ in own:
        seq = QT_FIRST_SEQ + i
        duplicates += seq in seen
        late += seq < highest
        seen.add(seq)
        highest = max(highest, seq)
        first_arrival[seq] = min(received, first_arrival.get(seq, received))
    lo, hi = min(seen), max(seen)
    missing = [s for s in range(lo, hi + 1) if s not in seen]
    offsets = {s: first_arrival[s] / 1000 - (QT_FIRST_SENDER_MS + 10 * (s - QT_FIRST_SEQ)) for s in seen}
    base = min(offsets.values())
    latencies = sorted(o - base for o in offsets.values())
    times = sorted(first_arrival.values())
    intervals = [(b - a) / 1000 for a, b in zip(times, times[1:])]
    mean_interval = sum(intervals) / len(intervals)
    deviations = sorted(abs(x - mean_interval) for x in intervals)
    bursts = []
    for s in missing:
        if bursts and bursts[-1]["endSeq"] == s - 1:
            bursts[-1]["endSeq"] = s
            bursts[-1]["count"] += 1
        else:
            bursts.append({"startSeq": s, "endSeq": s, "count": 1})
    received_times = [a[1] for a in own]
    return {
        "metadata": {"testId": QT_TEST_ID, "startTime": None, "targetArbId": f"0x{target:X}"},
        "summary": {
            "totalReceived": len(seen),
            "duplicates": duplicates,
            "outOfOrder": late,
            "checksumErrors": sum(1 for a in own if not a[3]),
            "missingCount": len(missing),
            "lossPercent": len(missing) / (hi - lo + 1) * 100,
            "durationMs": (max(received_times) - min(received_times)) / 1000,
            "latency": {"min": latencies[0], "max": latencies[-1], "avg": sum(latencies) / len(latencies),
                        "p50": nearest_rank(latencies, 50), "p95": nearest_rank(latencies, 95),
                        "p99": nearest_rank(latencies, 99)},
            "jitter": {"min": deviations[0], "max": deviations[-1], "avg": sum(deviations) / len(deviations)},
            "burstLosses": bursts,
        },
        "missingSequences": missing,
        "packets": [{"sequenceNumber": (QT_FIRST_SEQ + i) % 65_536, "receivedTimestampUs": received,
                     "senderTimestampOffsetMs": (QT_FIRST_SENDER_MS + 10 * i) % 65_536, "checksumValid": good}
                    for i, received, _, good in own],
    }


def expected_quality_csv(arrivals):
    """The CSV export worked out from the frames as sent: the test's packets by sequence number
    (a number received twice in arrival order), each with its latency against the lowest offset."""
    own = [(n, a) for n, a in enumerate(arrivals) if a[2] == QT_TEST_ID]
    first_arrival = {}
    for _, (i, received, _, _) in own:
        first_arrival[i] = min(received, first_arrival.get(i, received))
    base = min(received / 1000 - (QT_FIRST_SENDER_MS + 10 * i) for i, received in first_arrival.items())
    lines = ["Sequence,ReceivedTimestamp,SenderOffset,TestId,ChecksumValid,Latency"]
    for _, (i, received, test_id, good) in sorted(own, key=lambda x: (x[1][0], x[0])):
        latency = received / 1000 - (QT_FIRST_SENDER_MS + 10 * i) - base
        lines.append(f"{(QT_FIRST_SEQ + i) % 65_536},{received},{(QT_FIRST_SENDER_MS + 10 * i) % 65_536},{test_id},"
                     f"{'true' if good else 'false'},{latency:.3f}")
    return "\n".join(lines)


def assert_same_json(got, want, where="$"):
    """Equal values and key order; numbers that are not whole compared to 1e-9."""
    if isinstance(want, dict):
        assert isinstance(got, dict) and list(got) == list(want), f"{where}: keys {list(got)} != {list(want)}"
        for k in want:
            assert_same_json(got[k], want[k], f"{where}.{k}")
    elif isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), f"{where}: {got} != {want}"
        for n, (g, w) in enumerate(zip(got, want)):
            assert_same_json(g, w, f"{where}[{n}]")
    elif isinstance(want, float) and not isinstance(got, bool):
        assert isinstance(got, (int, float)) and math.isclose(got, want, rel_tol=1e-9, abs_tol=1e-9), \
            f"{where}: {got} != {want}"
    else:
        assert got == want and type(got) is type(want), f"{where}: {got!r} != {want!r}"


def quality_figures(app):
    return app.execute(
        "const f = {}; for (const e of document.querySelectorAll('[data-stat]')) {"
        "  const v = e.querySelector('[data-value]'); if (v) f[e.getAttribute('data-stat')] = v.textContent; }"
        "const c = document.querySelector('[data-checksum-errors]'); f.checksum = c ? c.textContent : null;"
        "return f;")


@case
def quality_test_measures_a_lossy_link(binary, sim, artifacts):
    target = 0x7E0
    arrivals = quality_test_arrivals()
    want = expected_quality_json(arrivals, target)
    with Program(binary) as app:
        app.wait_shown()
        folder = app.home / "quality"
        folder.mkdir()
        records = folder / "test-frames.bin"
        records.write_bytes(quality_test_records(arrivals, target))
        wait_until(lambda: views(app), 20, "the root view")
        app.wait_listening("menu-event")  # the views subscribe after they are drawn
        app.execute("window.__quorvaneIpc.emitPackedList([['menu-event', 'quality_test']]);")
        # The test is started on a running link, then the logger carrying the test frames is joined.
        with LoggerSim(sim, 50) as idle:
            app.invoke("connect", {"host": "127.0.0.1", "port": idle.port})
            wait_until(lambda: app.execute("return !!document.querySelector('[data-target]');"), 30,
                       "the quality test panel")
            assert app.execute("return document.querySelector('[data-target]').value;") == "7E0"
            click_button(app, "Start")
            wait_until(lambda: app.execute("const r = document.querySelector('[data-recording]');"
                                           "return r ? r.textContent : null;"), 20, "the test to record")
            app.invoke("disconnect")
            wait_until(lambda: views(app)["header"]["status"] == "", 20, "the recording indicator to go")
        with LoggerSim(sim, file=records) as logger:
            app.invoke("connect", {"host": "127.0.0.1", "port": logger.port})
            wait_until(lambda: stat(app, "state") == "Streaming", 20, "the stream of the test frames' logger")
            logger.send_file()
            summary = want["summary"]
            wanted = {"Received": str(summary["totalReceived"]), "Duplicates": str(summary["duplicates"]),
                      "Reordered": str(summary["outOfOrder"]), "Missing": str(summary["missingCount"])}
            last = [None]

            def arrived():
                last[0] = quality_figures(app)
                return all(last[0].get(k) == v for k, v in wanted.items()) and last[0]["checksum"]
            try:
                wait_until(arrived, 30, "the test frames in the panel")
            except Exception:
                print(f"panel figures: {last[0]}; wanted {wanted}; counts {views(app)['counts']}; "
                      f"panel: {app.execute('const e = document.querySelector(`[data-sidebar]`); return e ? e.innerText : null;')}",
                      file=sys.stderr)
                raise
            assert last[0]["checksum"] == "1 checksum error(s)", last[0]
            assert app.execute("return document.querySelector('[data-qt-status]').getAttribute('data-qt-status');") \
                == "error"
            app.screenshot(Path(artifacts) / "window-quality-test.png")
            out = folder / "quality.json"
            assert save_through_dialog(app, None, out, lambda: click_button(app, "JSON")) == "Quality Test (JSON)"
            got = json.loads(written(out))
            csv = folder / "quality.csv"
            save_through_dialog(app, None, csv, lambda: click_button(app, "CSV"))
            assert written(csv) == expected_quality_csv(arrivals)
        assert isinstance(got["metadata"]["startTime"], str) and re.fullmatch(
            r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", got["metadata"]["startTime"]), got["metadata"]
        got["metadata"]["startTime"] = None
        assert_same_json(got, want)


EEC1_ID = 0x0CF00400   # priority 3, PGN 61444, from address 0x00
CCVS1_ID = 0x18FEF117  # priority 6, PGN 65265, from address 0x17


def j1939_records():
    """Engine speed and vehicle speed rising over 12 frames each, 100 ms apart; the engine's torque
    byte stays put. Returns the records and the last values, decoded here from the bytes sent:
    engine speed 0.125 rpm per bit in bytes 3-4, vehicle speed 1/256 km/h per bit in bytes 1-2,
    both least significant byte first."""
    out, last = [], {}
    for k in range(12):
        t = 4_000_000 + k * 100_000
        rpm_raw = 6_400 + k * 1_203
        eec1 = [0xFF, 0xFF, 125 + 30, rpm_raw & 0xFF, rpm_raw >> 8, 0xFF, 0xFF, 0xFF]
        kmh_raw = 5_000 + k * 777
        ccvs = [0xFF, kmh_raw & 0xFF, kmh_raw >> 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF]
        out.append(logger_record(t, EEC1_ID, eec1, flags=1))
        out.append(logger_record(t + 500, CCVS1_ID, ccvs, flags=1))
        last = {"0:61444:Engine Speed": (eec1[3] | eec1[4] << 8) * 0.125,
                "23:65265:Wheel-Based Vehicle Speed": (ccvs[1] | ccvs[2] << 8) / 256}
    return b"".join(out), last


def shown_value(value):
    """As the dashboard writes a number: fewer decimals the larger it is."""
    digits = 0 if abs(value) >= 100_000 else 1 if abs(value) >= 100 else 2 if abs(value) >= 10 else 3
    return f"{value:.{digits}f}"


def dashboard_cards(app):
    return app.execute("const out = {}; for (const c of document.querySelectorAll('[data-main=dashboard] [data-card]'))"
                       "  out[c.getAttribute('data-card')] = c.querySelector('[data-value]').textContent;"
                       "return out;")


@case
def j1939_dashboard_shows_changing_values(binary, sim, artifacts):
    data, last = j1939_records()
    want = {k: shown_value(v) for k, v in last.items()}
    with Program(binary) as app:
        app.wait_shown()
        folder = app.home / "j1939"
        folder.mkdir()
        records = folder / "j1939.bin"
        records.write_bytes(data)
        wait_until(lambda: views(app), 20, "the root view")
        with LoggerSim(sim, file=records) as logger:
            app.invoke("connect", {"host": "127.0.0.1", "port": logger.port})
            wait_until(lambda: stat(app, "state") == "Streaming", 20, "the stream of the J1939 logger")
            if not app.execute("return document.querySelector('[data-field=transport-decode]').checked;"):
                app.click("[data-field=transport-decode]")
            app.click("#transport-protocol option[value=j1939]")
            wait_until(lambda: app.execute("const b = document.querySelector('[data-control=j1939]');"
                                           "return b && !b.disabled;"), 20, "the dashboard control")
            app.click("[data-control=j1939]")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-main=dashboard]');"), 20,
                       "the dashboard")
            logger.send_file()
            seen = [None]

            def shown():
                seen[0] = dashboard_cards(app)
                return seen[0] == want
            try:
                wait_until(shown, 30, "the dashboard to show the last values")
            except Exception:
                print(f"dashboard cards: {seen[0]}; wanted {want}", file=sys.stderr)
                raise
            app.screenshot(Path(artifacts) / "window-j1939-dashboard.png")


if __name__ == "__main__":
    sys.exit(run_cases(CASES, "logger-sim"))
