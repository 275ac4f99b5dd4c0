#!/usr/bin/python3
"""Memory of the PDF export of a large capture in the real window. Reports
figures; never gates CI.

    bench/pdf/export_memory.py --binary build/src/app/quorvane [--records 1000000] [--keep report.pdf]

The same seeded candump log as export_stall.py (CAN, 20 % extended, 10 % CAN FD
with up to 64 bytes) is opened through the page's test hook and exported with
the dialog's defaults; the native save dialog is answered by xdotool. The web
process's resident memory is read every 100 ms from its start to the end of
the export. Reported: the empty window, the window with the capture loaded,
the peak during the export and that peak above both; the time the export
took, the file's size and its page count (pdfinfo); the load average.
"""

import argparse
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
from harness import Program, skip_unless_available, wait_until  # noqa: E402
from test_window import open_by_path, private_folder, save_through_dialog, views, visible_windows  # noqa: E402

from export_stall import capture  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "live"))
from soak import web_process_rss_kib  # noqa: E402


class Sampler:
    """The web process's resident memory every 100 ms; `peak()` since the last `reset()`."""

    def __init__(self, app):
        self.app = app
        self.high = 0
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            rss = web_process_rss_kib(self.app)
            with self.lock:
                self.high = max(self.high, rss)
            time.sleep(0.1)

    def reset(self):
        with self.lock:
            self.high = 0

    def peak(self):
        with self.lock:
            return self.high

    def stop(self):
        self.running = False
        self.thread.join()


def mib(kib):
    return f"{kib / 1024:,.0f} MiB"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--records", type=int, default=1_000_000)
    p.add_argument("--keep", help="copy the written PDF here")
    a = p.parse_args()
    skip_unless_available()
    load_start = " ".join(f"{x:.1f}" for x in os.getloadavg())
    with Program(a.binary) as app:
        app.wait_shown()
        folder = private_folder(app, "qv-pdf-memory-")
        log = folder / "bench.log"
        log.write_text(capture(a.records))
        wait_until(lambda: views(app), 20, "the root view")
        time.sleep(2)  # let the page settle before the first reading
        sampler = Sampler(app)
        empty = web_process_rss_kib(app)
        out = open_by_path(app, log)
        assert out == {"loaded": True, "error": None}, out
        wait_until(lambda: views(app)["counts"]["storedFrames"] == a.records, 300, "the capture")
        time.sleep(2)
        loaded = web_process_rss_kib(app)
        load_peak = sampler.peak()
        sampler.reset()
        t0 = time.monotonic()
        app.execute("window.__quorvaneIpc.emitPackedList([['menu-event', 'export_pdf']]);")
        wait_until(lambda: app.execute("return !!document.querySelector('.pdf-export-dialog');"), 120, "the dialog")
        pdf = folder / "bench.pdf"
        def export():
            # Preparing the rows of a large capture comes before the save dialog.
            before = visible_windows(app)
            app.click(".pdf-export-actions button.primary")
            wait_until(lambda: visible_windows(app) - before, 1800, "the save dialog", interval=1)

        save_through_dialog(app, None, pdf, export)
        wait_until(lambda: not app.execute("return !!document.querySelector('.pdf-export-dialog');"), 7200,
                   "the export to finish", interval=1)
        t1 = time.monotonic()
        export_peak = sampler.peak()
        sampler.stop()
        after = web_process_rss_kib(app)
        still = views(app)["counts"]["storedFrames"]
        size = pdf.stat().st_size if pdf.exists() else 0
        pages = None
        if size:
            info = subprocess.run(["pdfinfo", str(pdf)], capture_output=True, text=True).stdout
            m = re.search(r"^Pages:\s+(\d+)", info, re.M)
            pages = int(m.group(1)) if m else None
        if a.keep and size:
            Path(a.keep).write_bytes(pdf.read_bytes())
    load_end = " ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"records: {a.records:,}; load average {load_start} at the start, {load_end} at the end")
    print(f"PDF: {size / 1e6:.1f} MB, {pages} pages, {t1 - t0:.0f} s from the menu to the dialog closed")
    print(f"frames in the window after the export: {still:,}")
    print(f"web process: empty window {mib(empty)}; capture loaded {mib(loaded)} (peak while loading {mib(load_peak)}); "
          f"after the export {mib(after)}")
    print(f"web process peak during the export: {mib(export_peak)}, {mib(export_peak - empty)} above the empty window, "
          f"{mib(export_peak - loaded)} above the window with the capture loaded")
    return 0 if size and still == a.records else 1


if __name__ == "__main__":
    sys.exit(main())
