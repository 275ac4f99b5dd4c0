#!/usr/bin/python3
"""The PDF export of a large capture in the real window: how long the page's
main thread stalls, and where. Reports figures; never gates CI.

    bench/pdf/export_stall.py --binary build/src/app/quorvane [--records 100000] [--idle-seconds 20]
        [--gc-log gc.txt] [--keep report.pdf]

A seeded candump log (CAN, 20 % extended, 10 % CAN FD with up to 64 bytes) is
opened through the page's test hook, the export dialog is opened from the menu
and "Messages · Current filters" is exported; the native save dialog is
answered by xdotool. A probe in the page records every gap between two
animation frames longer than 50 ms and times the steps that run on the main
thread (the snapshot when the dialog opens, posting the record set to the
worker, each worker message, JSON text and number lists built for the shell,
the call that hands the file to the shell and its answer). Each long gap is
listed with the steps that overlap it. Before the export the loaded window
is watched for `--idle-seconds` as a baseline; `--gc-log` starts the page
with JSC_logGC=1 and sums the collections per heap.
"""

import argparse
import random
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
from harness import Program, skip_unless_available, wait_until  # noqa: E402
from test_window import open_by_path, private_folder, save_through_dialog, views  # noqa: E402

PAGE_PROBE = r"""
const P = window.__pdfProbe = { gaps: [], late: [], spans: [], phases: [], running: true };
let last = performance.now();
let due = performance.now() + 10;
const timer = setInterval(() => {
  const now = performance.now();
  if (now - due > 50) P.late.push([due, now - due]);
  due = now + 10;
  if (!P.running) clearInterval(timer);
}, 10);
const tick = (now) => {
  if (now - last > 50) P.gaps.push([last, now - last]);
  last = now;
  if (P.running) requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
const span = (name, start, extra) => {
  const ms = performance.now() - start;
  if (ms >= 5) P.spans.push(Object.assign({ name, start, ms }, extra || {}));
};
// Work that yields through zero-delay timers: each timer's task is timed from
// its callback to the end of the task (its promise continuations included),
// which a message posted at the callback's start marks.
const realSetTimeout = window.setTimeout;
const taskEnd = new MessageChannel();
let taskStart = null;
taskEnd.port1.onmessage = () => { if (taskStart !== null) span('task after a zero-delay yield', taskStart); taskStart = null; };
window.setTimeout = function (fn, delay, ...rest) {
  return realSetTimeout.call(window, typeof fn === 'function' && !delay
    ? (...a) => { taskStart = performance.now(); taskEnd.port2.postMessage(0); fn(...a); }
    : fn, delay, ...rest);
};
const RealWorker = window.Worker;
const onmessage = Object.getOwnPropertyDescriptor(RealWorker.prototype, 'onmessage');
window.Worker = function (url, options) {
  const w = new RealWorker(url, options);
  const post = w.postMessage.bind(w);
  w.postMessage = (m, t) => { const s = performance.now(); post(m, t); span('post the record set to the worker', s); };
  Object.defineProperty(w, 'onmessage', {
    configurable: true,
    get: () => onmessage.get.call(w),
    set: (h) => onmessage.set.call(w, h && ((e) => {
      const s = performance.now(); h(e); span('worker message "' + (e.data && e.data.type) + '"', s);
    })),
  });
  return w;
};
window.Worker.prototype = RealWorker.prototype;
const stringify = JSON.stringify;
JSON.stringify = function (...a) {
  const s = performance.now(); const r = stringify.apply(this, a);
  span('JSON.stringify', s, { chars: r ? r.length : 0 }); return r;
};
const from = Array.from;
Array.from = function (...a) {
  const s = performance.now(); const r = from.apply(this, a);
  span('Array.from', s, { length: r.length }); return r;
};
const bridge = window.webkit.messageHandlers.ipc;
const bpost = bridge.postMessage.bind(bridge);
bridge.postMessage = (text) => {
  const m = /"cmd":"([^"]+)"/.exec(text.slice(0, 200));
  const cmd = m ? m[1] : '?';
  const s = performance.now();
  const p = bpost(text);
  span('ipc post ' + cmd, s, { chars: text.length });
  const end = () => { if (cmd.endsWith('write_file')) P.spans.push({ name: 'ipc answer ' + cmd, start: s, ms: performance.now() - s }); };
  p.then(end, end);
  return p;
};
let phase = null;
new MutationObserver(() => {
  const d = document.querySelector('.pdf-export-dialog');
  const st = d && d.querySelector('.pdf-export-progress span');
  const text = d ? (st ? st.textContent.replace(/[0-9]+ ?%.*$/, '').trim() : 'idle') : 'closed';
  if (text !== phase) { phase = text; P.phases.push([performance.now(), text]); }
}).observe(document.body, { subtree: true, childList: true, characterData: true });
"""

FD_SIZES = [8, 12, 16, 20, 24, 32, 48, 64]


def capture(n, seed=0x2545F491):
    rnd = random.Random(seed)
    lines = []
    for i in range(n):
        t = 1_700_000_000_000_000 + i * 250
        stamp = f"({t // 1_000_000}.{t % 1_000_000:06d}) can0 "
        extended = rnd.random() < 0.2
        can_id = f"{rnd.randrange(0x20000000):08X}" if extended else f"{rnd.randrange(0x800):03X}"
        if rnd.random() < 0.1:
            data = rnd.randbytes(rnd.choice(FD_SIZES))
            lines.append(f"{stamp}{can_id}##{rnd.randrange(2)}{data.hex().upper()}")
        else:
            lines.append(f"{stamp}{can_id}#{rnd.randbytes(rnd.randrange(9)).hex().upper()}")
    return "\n".join(lines) + "\n"


def phase_at(phases, t):
    name = "before"
    for at, text in phases:
        if at > t:
            break
        name = text
    return name


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--records", type=int, default=100_000)
    p.add_argument("--keep", help="copy the written PDF here")
    p.add_argument("--idle-seconds", type=float, default=20,
                   help="with the capture loaded, measure this long before exporting (the machine's own noise)")
    p.add_argument("--gc-log", help="write the web process's garbage-collection log (JSC_logGC) here")
    a = p.parse_args()
    skip_unless_available()
    with Program(a.binary, extra_env={"JSC_logGC": "1"} if a.gc_log else None) as app:
        app.wait_shown()
        folder = private_folder(app, "qv-pdf-bench-")
        log = folder / "bench.log"
        log.write_text(capture(a.records))
        wait_until(lambda: views(app), 20, "the root view")
        out = open_by_path(app, log)
        assert out == {"loaded": True, "error": None}, out
        wait_until(lambda: views(app)["counts"]["storedFrames"] == a.records, 120, "the capture")
        app.execute(PAGE_PROBE)
        time.sleep(a.idle_seconds)
        idle = app.execute("const P = window.__pdfProbe; return {at: performance.now(),"
                           " gap: Math.max(0, ...P.gaps.map((g) => g[1])), late: Math.max(0, ...P.late.map((g) => g[1]))};")
        t0 = time.monotonic()
        app.execute("window.__pdfProbe.openAt = performance.now(); window.__quorvaneIpc.emitPackedList([['menu-event', 'export_pdf']]);")
        wait_until(lambda: app.execute("return !!document.querySelector('.pdf-export-dialog');"), 60, "the dialog")
        pdf = folder / "bench.pdf"
        t1 = time.monotonic()
        save_through_dialog(app, None, pdf, lambda: app.click(".pdf-export-actions button.primary"))
        t2 = time.monotonic()
        wait_until(lambda: not app.execute("return !!document.querySelector('.pdf-export-dialog');"), 3600,
                   "the export to finish", interval=1)
        t3 = time.monotonic()
        app.execute("window.__pdfProbe.running = false;")
        probe = app.execute("return window.__pdfProbe;")
        size = pdf.stat().st_size
        pages = None
        try:
            info = subprocess.run(["pdfinfo", str(pdf)], capture_output=True, text=True).stdout
            pages = int(next(line.split()[1] for line in info.splitlines() if line.startswith("Pages:")))
        except Exception:  # noqa: BLE001 - pages are a figure, not a check
            pass
        gc_text = app.log("webdriver.log") if a.gc_log else ""
        if a.gc_log:
            Path(a.gc_log).write_text(gc_text)
        if a.keep:
            Path(a.keep).write_bytes(pdf.read_bytes())
    phases = probe["phases"]
    render = [at for at, text in phases if text.startswith("Rendering")]
    closed = [at for at, text in phases if text == "closed"]
    print(f"records: {a.records:,}; file {size / 1e6:.1f} MB, {pages} pages")
    print(f"dialog open: {t1 - t0:.2f} s; export clicked to save dialog answered: {t2 - t1:.2f} s; "
          f"answered to written: {t3 - t2:.2f} s")
    if render and closed and pages:
        seconds = (closed[-1] - render[0]) / 1000
        print(f"typesetting and saving in the page: {seconds:.1f} s, {pages / seconds:.1f} pages/s")
    print(f"idle for {a.idle_seconds:.0f} s with the capture loaded: longest animation-frame gap {idle['gap']:.0f} ms, "
          f"longest timer lateness {idle['late']:.0f} ms")
    probe["gaps"] = [g for g in probe["gaps"] if g[0] >= idle["at"]]
    probe["late"] = [g for g in probe["late"] if g[0] >= idle["at"]]
    shown = next((at for at, text in phases if text == "idle"), None)
    if shown is not None:
        print(f"menu event to the dialog drawn (snapshot of the capture, first render): {shown - probe['openAt']:.0f} ms")
    print("phases (ms since the page started):")
    for at, text in phases:
        print(f"  {at:10.0f}  {text}")
    gaps = sorted(probe["gaps"], key=lambda g: -g[1])
    print(f"longest animation-frame gap: {gaps[0][1] if gaps else 0:.0f} ms; gaps over 50 ms: {len(gaps)}")
    for start, ms in gaps[:12]:
        inside = [s for s in probe["spans"] if s["start"] < start + ms and s["start"] + s["ms"] > start]
        what = "; ".join(f"{s['name']} {s['ms']:.0f} ms" + (f" ({s['chars']:,} chars)" if "chars" in s else "")
                         + (f" ({s['length']:,} items)" if "length" in s else "") for s in inside)
        print(f"  {ms:7.0f} ms at {start:9.0f} [{phase_at(phases, start)}]: {what or 'no timed step'}")
    late = sorted(probe["late"], key=lambda g: -g[1])
    print(f"longest 10 ms timer lateness: {late[0][1] if late else 0:.0f} ms; over 50 ms: {len(late)}")
    for start, ms in late[:12]:
        inside = [s for s in probe["spans"] if s["start"] < start + ms and s["start"] + s["ms"] > start]
        print(f"  {ms:7.0f} ms at {start:9.0f} [{phase_at(phases, start)}]: "
              + ("; ".join(f"{s['name']} {s['ms']:.0f} ms" for s in inside) or "no timed step"))
    if gc_text:
        # One line per collection: "[GC<heap>: START ... => <size>kb, p=<pause>ms (max ...), cycle ..."
        heaps = {}
        for heap, size, pause in re.findall(r"\[GC<(0x[0-9a-f]+)>: [^\n]*?=> (\d+)kb, p=([\d.]+)ms", gc_text):
            h = heaps.setdefault(heap, {"n": 0, "size": 0, "longest": 0.0, "total": 0.0})
            h["n"] += 1
            h["size"] = max(h["size"], int(size))
            h["longest"] = max(h["longest"], float(pause))
            h["total"] += float(pause)
        print("garbage collection (whole run; the largest heap is the page's main thread):")
        for heap, h in sorted(heaps.items(), key=lambda kv: -kv[1]["size"])[:4]:
            print(f"  heap up to {h['size'] / 1024:.0f} MB: {h['n']} collections, longest pause {h['longest']:.0f} ms, "
                  f"pauses {h['total'] / 1000:.2f} s in all")
    print("timed steps of 20 ms or more:")
    for s in sorted(probe["spans"], key=lambda s: s["start"]):
        if s["ms"] >= 20:
            print(f"  {s['start']:9.0f} {s['ms']:8.0f} ms  {s['name']}"
                  + (f" ({s['chars']:,} chars)" if "chars" in s else "")
                  + (f" ({s['length']:,} items)" if "length" in s else ""))


if __name__ == "__main__":
    main()
