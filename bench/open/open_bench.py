#!/usr/bin/python3
"""Opening a large candump log in the real window (WebKitGTK under Xvfb): the
same flow as picking the file from the recent list (the dialog skipped), timed
in the page from the call until the frame table has drawn the last frame.

    bench/open/open_bench.py --binary build/quorvane [--lines 1000000 200000] [--runs 1] [--warm-lines 5000]

Each run starts a fresh program. Figures reported per size: the time until the
open has finished, the time until the last frame was drawn, python-can merely
iterating the same file with its CanutilsLogReader (/usr/bin/python3, Debian's
python3-can) right after, and how many times faster the last frame was drawn,
and the web process's peak resident memory above that of the empty window (its
peak is reset once the window has settled, then read from /proc after the
load; a sampler every 10 ms backs it up on kernels without the reset). The load
average is printed with the table: wall-clock figures of a busy machine are not
those of a quiet one.

With --warm-lines each window first opens a small log of that many lines and
draws it: the web view's first drawing of a table that scrolls is a cost of its
own (seconds on a loaded machine, whatever the log's size), which the timed
open then no longer carries.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
from harness import Program, skip_unless_available, wait_until  # noqa: E402

IDS = ["7E0", "7E8", "110", "1A0", "18FEF100"]

# Runs in the page: opens the file, waits until the store holds every frame
# and the overlay is gone, scrolls the frame table to its end and waits until
# the last row was drawn. Times are the page's own clock.
PAGE_RUN = """
const [path, lines] = arguments;
window.__openBench = null;
const t = window.__quorvaneTest;
const t0 = performance.now();
const frame = () => new Promise((r) => requestAnimationFrame(r));
// What the loading overlay says, sampled every animation frame: where the time goes.
const stages = [];
let watching = true;
const watch = () => {
  const v = t.views();
  const text = v ? (v.overlays.loading ? v.overlays.loadingText.replace(/[0-9.,]+/g, '#') : 'closed') : '';
  if (!stages.length || stages[stages.length - 1][0] !== text) stages.push([text, performance.now() - t0, 1]);
  else stages[stages.length - 1][2]++;
  if (watching) requestAnimationFrame(watch);
};
watch();
(async () => {
  const out = await t.open(path);
  const opened = performance.now() - t0;
  if (!out.loaded) return { error: out.error ?? 'not loaded' };
  for (;;) {
    const v = t.views();
    if (v.counts.storedFrames === lines && !v.overlays.loading) break;
    await frame();
  }
  const el = document.querySelector('[data-table=frames] [data-role=scroll]');
  for (;;) {
    if (el) el.scrollTop = el.scrollHeight;
    await frame();
    if (t.views().tables.frames.some((r) => Number(r[0]) === lines)) break;
  }
  watching = false;
  return { opened, shown: performance.now() - t0, stages };
})().then((r) => { window.__openBench = r; }, (e) => { window.__openBench = { error: String(e) }; });
"""


def candump_log(path: Path, lines: int) -> None:
    """The same log as the interface benchmark writes: five identifiers, 8 data bytes."""
    with open(path, "w") as f:
        chunk = []
        for i in range(lines):
            data = format((i * 2654435761) & 0xFFFFFFFF, "08X") + "0102030A"
            chunk.append(f"({1_700_000_000 + i / 4000:.6f}) can0 {IDS[i % len(IDS)]}#{data}\n")
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk.clear()
        f.write("".join(chunk))


PYTHON_CAN_ITERATE = """
import can, sys, time
t = time.perf_counter()
n = sum(1 for _ in can.CanutilsLogReader(sys.argv[1]))
print(n, time.perf_counter() - t)
"""


def python_can_seconds(log: Path) -> float | None:
    """python-can's bare iteration of the log, or None without python-can."""
    try:
        out = subprocess.run(["/usr/bin/python3", "-c", PYTHON_CAN_ITERATE, str(log)], check=True,
                             capture_output=True, text=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        return None
    return float(out[1])


def web_process(app) -> int:
    for pid in app.program_processes():
        try:
            if b"WebKitWebProcess" in Path(f"/proc/{pid}/cmdline").read_bytes():
                return pid
        except OSError:
            continue
    return 0


def status_kib(pid: int, field: str) -> int:
    m = re.search(rf"^{field}:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text(), re.M)
    return int(m.group(1)) if m else 0


def run_once(binary: str, log: Path, lines: int, warm: Path | None = None, warm_lines: int = 0) -> dict:
    with Program(binary) as app:
        app.wait_shown()
        # The page reaches the program's private temporary folder, not any path.
        private_tmp = Path(app.env["TMPDIR"]) / f"quorvane-{os.getuid()}"
        wait_until(private_tmp.is_dir, 20, "the private temporary folder")
        inside = private_tmp / log.name
        try:
            os.link(log, inside)
        except OSError:
            shutil.copyfile(log, inside)
        pid = wait_until(lambda: web_process(app), 20, "the web process")
        wait_until(lambda: app.execute("return !!window.__quorvaneTest.views && !!window.__quorvaneTest.views()"),
                   20, "the page's views")
        if warm is not None:
            # The web view's first drawing of a table that scrolls costs it
            # seconds on this machine whatever the log's size; a smaller log
            # opened first pays it, so the timed open shows the rest.
            small = private_tmp / warm.name
            os.link(warm, small)
            app.execute(PAGE_RUN, str(small), warm_lines)
            done = wait_until(lambda: app.execute("return window.__openBench"), 300, "the first open", 0.2)
            if "error" in done:
                raise RuntimeError(f"the first open failed: {done['error']}")
        time.sleep(2)  # settle: the empty window's memory
        base = status_kib(pid, "VmRSS")
        try:
            Path(f"/proc/{pid}/clear_refs").write_text("5")  # resets the peak (VmHWM)
        except OSError:
            pass
        sampled = [base]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                try:
                    sampled.append(status_kib(pid, "VmRSS"))
                except OSError:
                    return
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        app.execute(PAGE_RUN, str(inside), lines)
        result = wait_until(lambda: app.execute("return window.__openBench"), 300, "the open to finish", 0.2)
        stop.set()
        sampler.join()
        peak = max(status_kib(pid, "VmHWM"), max(sampled))
        stored = app.execute("return window.__quorvaneTest.views().counts.storedFrames")
        if "error" in result:
            raise RuntimeError(f"the open failed: {result['error']}")
        return {"stages": result["stages"], "opened": result["opened"] / 1000, "shown": result["shown"] / 1000,
                "above": (peak - base) / 1024, "base": base / 1024, "stored": stored}


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--lines", type=int, nargs="+", default=[1_000_000, 200_000])
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--warm-lines", type=int, default=0,
                   help="open a log of this many lines first in the same window (the window then has drawn a "
                   "table that scrolls), and time the large open after it")
    p.add_argument("--stages", action="store_true",
                   help="also print when the loading overlay's text changed, and how many frames each text saw")
    a = p.parse_args()
    skip_unless_available()
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    if a.warm_lines:
        print(f"each window opened a {a.warm_lines:,}-line log before the timed open")
    print("| lines | file | open finished | last frame drawn | python-can iterating the file | python-can / ours "
          "| web process peak RSS above the empty window |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="qv-open-bench-") as folder:
        warm = None
        if a.warm_lines:
            warm = Path(folder) / f"first-{a.warm_lines}.log"
            candump_log(warm, a.warm_lines)
        for lines in a.lines:
            log = Path(folder) / f"log-{lines}.log"
            candump_log(log, lines)
            for _ in range(a.runs):
                r = run_once(a.binary, log, lines, warm, a.warm_lines)
                if r["stored"] != lines:
                    raise RuntimeError(f"stored {r['stored']} of {lines} frames")
                peer = python_can_seconds(log)
                peer_text = f"{peer:.2f} s | {peer / r['shown']:.2f}" if peer else "not run | "
                print(f"| {lines:,} | {log.stat().st_size / 1048576:.0f} MB | {r['opened']:.2f} s | {r['shown']:.2f} s "
                      f"| {peer_text} | {r['above']:.0f} MB (empty window {r['base']:.0f} MB) |", flush=True)
                if a.stages:
                    for text, at, n in r["stages"]:
                        print(f"    {at / 1000:6.2f} s  {text}  ({n} frames drawn)", file=sys.stderr)
            log.unlink()
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
