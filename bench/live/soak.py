#!/usr/bin/python3
"""Soak run of a live capture in the real window: the logger simulator streams
empty classic frames (or a diagnostic trace, `--trace diagnostic`) over
loopback and drops the connection at a fixed interval; the window reconnects
each time. Reports figures; never gates CI.

    bench/live/soak.py --binary build/quorvane --logger-sim build/tools/logger-sim/logger-sim \
        [--minutes 10] [--rate 85000] [--mix empty=1 | --ids random29 | --trace diagnostic [--transfer-blocks 6]]
        [--drop-every 30] [--down 2] [--warm-up 30] [--hold-drawings] [--env NAME=VALUE ...]

Figures reported: frames the simulator sent against frames in the window's
store (nothing may be lost across the drops), reconnects seen, the web
process's resident memory at start and end and its growth per stored frame
(from the start, and from `--warm-up` seconds into the stream on), the
highest reading of the run against the frames at the end (the top of the
saw-tooth the engine's collections make), the
least-squares line of the resident memory against stored frames over the
readings of the run (its slope: the growth per frame; its intercept above the
start: the fixed cost, such as the first drawing), the longest gap between two
animation frames of the page, and the longest time its main thread was busy
(the lateness of a 20 ms timer). The two differ: animation frames come only
as the renderer hands them out, which says nothing about the page's own work.
Also the time the script calls into the page took (median and longest: how
long a call waits behind the page's work).
`--env` passes environment variables to the program (to compare renderers).
`--ids random29` streams the simulator's extended frames alone (a random
29-bit identifier and 0-8 random bytes each, `--mix extended=1`): nearly every
frame a new identifier, as a faulty node or a fuzzer sends them.
`--trace diagnostic` streams the ISO-TP/UDS session of `diag_trace.py` over
and over instead of generated frames (`--transfer-blocks` Transfer Data blocks
of 4,095 bytes per pass) and also reports the transport messages stored.
"""

import argparse
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
from harness import Program, free_port, skip_unless_available, wait_until  # noqa: E402
from diag_trace import diagnostic_trace  # noqa: E402

# Longest gap between animation frames, and reconnect lines seen, kept by the page itself.
PAGE_PROBE = """
window.__soak = { longestGapMs: 0, longestBusyMs: 0, restored: 0 };
let last = performance.now();
const TIMER_MS = 20;
let lastTimer = performance.now();
setInterval(() => {
  const now = performance.now();
  window.__soak.longestBusyMs = Math.max(window.__soak.longestBusyMs, now - lastTimer - TIMER_MS);
  lastTimer = now;
}, TIMER_MS);
const tick = (now) => {
  window.__soak.longestGapMs = Math.max(window.__soak.longestGapMs, now - last);
  last = now;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
let shown = null;
new MutationObserver(() => {
  const b = document.querySelector('[data-reconnect-banner]');
  const text = b ? b.firstElementChild.textContent : null;
  if (text !== shown && text && text.startsWith('Reconnected')) window.__soak.restored += 1;
  shown = text;
}).observe(document.body, { subtree: true, childList: true, characterData: true });
"""


def web_process_rss_kib(app):
    best = 0
    for pid in app.program_processes():
        try:
            cmd = Path(f"/proc/{pid}/cmdline").read_bytes()
            status = Path(f"/proc/{pid}/status").read_text()
        except OSError:
            continue
        if b"WebKitWebProcess" not in cmd:
            continue
        m = re.search(r"^VmRSS:\s+(\d+) kB", status, re.M)
        if m:
            best = max(best, int(m.group(1)))
    return best


def settled_rss(app, hold_s=5, within_kib=2048, bound_s=90):
    """The empty window's resident memory once the page's start-up is over: the
    web process keeps growing for several seconds after the root view answers
    (compiling, first layout, fonts), and a reading taken then would count that
    as the capture's. Read every second until the last `hold_s` readings lie
    within `within_kib`; the bound only a page that never settles reaches."""
    readings = []
    started = time.monotonic()
    while time.monotonic() - started < bound_s:
        time.sleep(1)
        readings.append(web_process_rss_kib(app))
        last = readings[-hold_s:]
        if len(last) == hold_s and max(last) - min(last) <= within_kib:
            break
    return readings[-1], time.monotonic() - started


def least_squares(points):
    """Slope and intercept of the least-squares line through (x, y) points; None for fewer than two distinct x."""
    n = len(points)
    if n < 2:
        return None
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return None
    slope = sum((x - mx) * (y - my) for x, y in points) / sxx
    return slope, my - slope * mx


CALL_TIMES = []  # seconds each call of `stored` took


def stored(app):
    started = time.monotonic()
    n = app.execute("return window.__quorvaneTest.views().counts.storedFrames;")
    CALL_TIMES.append(time.monotonic() - started)
    return n


def stored_messages(app):
    return app.execute("return window.__quorvaneTest.views().counts.storedMessages;")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--logger-sim", required=True)
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--rate", type=int, default=85000)
    p.add_argument("--mix", default="empty=1", help="the simulator's frame kinds (logger-sim --mix)")
    p.add_argument("--ids", choices=["random29"],
                   help="random29: random 29-bit identifiers in every frame (replaces --mix with extended=1)")
    p.add_argument("--trace", choices=["diagnostic"],
                   help="stream a diagnostic trace (ISO-TP/UDS, see diag_trace.py) instead of the mix")
    p.add_argument("--transfer-blocks", type=int, default=6,
                   help="Transfer Data blocks of 4,095 bytes in each pass of the trace (0: the reads only)")
    p.add_argument("--drop-every", type=int, default=30, help="seconds of streaming between drops")
    p.add_argument("--down", type=int, default=2, help="seconds the logger refuses connections after a drop")
    p.add_argument("--warm-up", type=float, default=30,
                   help="seconds of streaming after which growth is also measured (the window's fixed cost of drawing)")
    p.add_argument("--hold-drawings", action="store_true",
                   help="the tables are not drawn for arriving frames (to tell the page's data from its drawing)")
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE", help="environment of the program")
    a = p.parse_args()
    if any("=" not in item for item in a.env):
        p.error("--env takes NAME=VALUE")
    env = dict(item.split("=", 1) for item in a.env)
    if a.ids == "random29":
        a.mix = "extended=1"
    skip_unless_available()

    cycles = max(1, round(a.minutes * 60 / (a.drop_every + a.down)))
    script = ",".join([f"up:{a.drop_every}s,down:{a.down}s"] * cycles)
    port = free_port()
    workdir = tempfile.TemporaryDirectory(prefix="quorvane-soak-")
    source = ["--mix", a.mix]
    trace_text = f"mix {a.mix}"
    if a.trace:
        data, count = diagnostic_trace(blocks=a.transfer_blocks)
        path = Path(workdir.name) / "diagnostic.rec"
        path.write_bytes(data)
        source = ["--trace", str(path)]
        trace_text = f"diagnostic trace of {count:,} frames ({a.transfer_blocks} transfer blocks a pass), repeated"
    sim = subprocess.Popen([a.logger_sim, "--listen", f"127.0.0.1:{port}", "--rate", str(a.rate),
                            *source, "--script", script],
                           stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        with Program(a.binary, extra_env=env) as app:
            app.wait_shown()
            wait_until(lambda: app.execute("return window.__quorvaneTest.views();"), 30, "the root view")
            app.execute(PAGE_PROBE)
            rss_start, settled_after = settled_rss(app)
            app.type_text("[data-field=host]", "127.0.0.1")
            app.type_text("[data-field=port]", str(port))
            app.click("[data-action=connect]")
            if a.hold_drawings:
                app.execute("window.__quorvaneTest.holdCaptureDrawings(true);")
            started = time.monotonic()
            warm = None  # (frames, RSS) once the window has drawn the capture for a while
            readings = []  # (frames, RSS in bytes) every 5 s while frames arrive
            while sim.poll() is None:
                time.sleep(5)
                n = stored(app)
                rss = web_process_rss_kib(app)
                if n:
                    readings.append((n, rss * 1024))
                if warm is None and time.monotonic() - started >= a.warm_up:
                    warm = (n, rss)
                per = (rss - rss_start) * 1024 / n if n else 0
                print(f"{time.monotonic() - started:6.0f} s  {n:>12,} frames stored  RSS {rss / 1024:7.0f} MiB"
                      f"  {per:6.1f} B/frame", flush=True)
            sent_lines = [ln for ln in sim.stdout.read().splitlines() if ln.endswith("records sent")]
            sent = int(sent_lines[-1].split()[1]) if sent_lines else 0
            # Batches on their way still land: wait until the store holds still.
            def still():
                before = stored(app)
                time.sleep(2)
                return stored(app) == before
            wait_until(still, 120, "the store to hold still")
            got = stored(app)
            messages = stored_messages(app)
            probe = app.execute("return window.__soak;")
            rss_end = web_process_rss_kib(app)
            readings.append((got, rss_end * 1024))
    finally:
        if sim.poll() is None:
            sim.send_signal(signal.SIGTERM)
            sim.wait(10)
        workdir.cleanup()

    print(f"duration            {cycles * (a.drop_every + a.down)} s, {cycles - 1} drops, rate {a.rate:,} frames/s")
    print(f"frames              {trace_text}")
    print(f"frames sent         {sent:,}")
    print(f"frames stored       {got:,}  (lost {sent - got:,})")
    print(f"messages stored     {messages:,}")
    print(f"reconnects seen     {probe['restored']}")
    print(f"web process RSS     {rss_start / 1024:.0f} MiB at start (the empty window, steady after "
          f"{settled_after:.0f} s), {rss_end / 1024:.0f} MiB at end")
    if got:
        print(f"growth per frame    {(rss_end - rss_start) * 1024 / got:.1f} bytes per stored frame from the start")
        peak_kib = max(rss for _, rss in readings) / 1024
        print(f"highest reading     {peak_kib / 1024:.0f} MiB: {(peak_kib - rss_start) * 1024 / got:.1f} bytes per "
              f"stored frame of the end (the top of the collections' saw-tooth)")
    if warm and got > warm[0]:
        print(f"                    {(rss_end - warm[1]) * 1024 / (got - warm[0]):.1f} bytes per stored frame after "
              f"the first {a.warm_up:.0f} s ({warm[0]:,} frames, {warm[1] / 1024:.0f} MiB)")
    fit = least_squares(readings)
    if fit:
        slope, intercept = fit
        print(f"least squares       {slope:.1f} bytes per stored frame over {len(readings)} readings, intercept "
              f"{intercept / 2**20:.0f} MiB ({(intercept / 1024 - rss_start) / 1024:+.0f} MiB on the start: "
              f"the fixed cost)")
    print(f"longest page stall  {probe['longestGapMs']:.0f} ms between animation frames")
    print(f"longest busy spell  {probe['longestBusyMs']:.0f} ms of the page's main thread")
    if CALL_TIMES:
        calls = sorted(CALL_TIMES)
        print(f"script calls        {len(calls)}: median {calls[len(calls) // 2] * 1000:.0f} ms, "
              f"longest {calls[-1] * 1000:.0f} ms")
    return 0 if sent == got else 1


if __name__ == "__main__":
    sys.exit(main())
