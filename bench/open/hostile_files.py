#!/usr/bin/python3
"""Files that are not logs, opened in the real window (WebKitGTK under Xvfb) as
a pick from the recent list opens them: 1 GB of zero bytes, 512 MB and 400 MB
of random bytes and a single line of 100 MB. Each is answered (refused, or read) with
the window's text; reported per file: the time from the call until the answer,
whether the page answered a script at once afterwards, and the peak resident
memory of the native program and of the web process above the empty window.

    bench/open/hostile_files.py --binary build/src/app/quorvane

Each file opens in a fresh program. The files are written into the program's
private temporary folder first (the zero file is sparse and takes no disk).
"""

import argparse
import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Program, skip_unless_available, wait_until  # noqa: E402
from open_bench import status_kib, web_process  # noqa: E402


def zeros(path: Path) -> None:
    with open(path, "wb") as f:
        f.truncate(1 << 30)


def random_bytes(megabytes: int):
    def make(path: Path) -> None:
        with open(path, "wb") as f:
            for _ in range(megabytes):
                f.write(os.urandom(1 << 20))
    return make


def one_line(path: Path) -> None:
    with open(path, "wb") as f:
        f.write(b"(1700000000.000000) can0 7DF#")
        for _ in range(100):
            f.write(b"A" * (1 << 20))
        f.write(b"\n")


# 400 MB of random bytes is under the size limit: refused by what its start holds.
FILES = [("zeros.log", "1 GB of zero bytes", zeros), ("random.log", "512 MB of random bytes", random_bytes(512)),
         ("random.log", "400 MB of random bytes", random_bytes(400)), ("line.log", "one line of 100 MB", one_line)]

OPEN = """
const [path, done] = arguments;
const t0 = performance.now();
window.__quorvaneTest.open(path).then(
  (o) => { window.__hostile = { ...o, seconds: (performance.now() - t0) / 1000 }; },
  (e) => { window.__hostile = { loaded: false, error: String(e), seconds: (performance.now() - t0) / 1000 }; });
done(null);
"""


def native_process(app) -> int | None:
    """The program itself among the session's processes."""
    for pid in app.program_processes():
        try:
            if Path(f"/proc/{pid}/exe").resolve() == Path(app.binary).resolve():
                return pid
        except OSError:
            continue
    return None


def run_once(binary: str, name: str, make) -> dict:
    with Program(binary) as app:
        app.wait_shown()
        private_tmp = Path(app.env["TMPDIR"]) / f"quorvane-{os.getuid()}"
        wait_until(private_tmp.is_dir, 20, "the private temporary folder")
        path = private_tmp / name
        make(path)
        try:
            web = wait_until(lambda: web_process(app), 20, "the web process")
            native = native_process(app)
            wait_until(lambda: app.execute("return !!window.__quorvaneTest.views()"), 20, "the page's views")
            time.sleep(2)
            pids = {"web": web, **({"native": native} if native else {})}
            base = {k: status_kib(p, "VmRSS") for k, p in pids.items()}
            peak = dict(base)
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    for k, p in pids.items():
                        try:
                            peak[k] = max(peak[k], status_kib(p, "VmRSS"))
                        except OSError:
                            pass
                    time.sleep(0.01)

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            app.execute_async(OPEN, str(path))

            def answered():
                try:
                    app._request("POST", f"/session/{app.session}/alert/accept", {})
                except RuntimeError:
                    pass
                try:
                    return app.execute("return window.__hostile;")
                except RuntimeError:
                    return None
            out = wait_until(answered, 600, f"the answer for {name}", 0.1)
            t = time.monotonic()
            app.execute("return 1;")
            after = time.monotonic() - t
            stop.set()
            sampler.join()
            return {**out, "script": after, **{f"{k}_above": (peak[k] - base[k]) / 1024 for k in pids}}
        finally:
            path.unlink(missing_ok=True)


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    a = p.parse_args()
    skip_unless_available()
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print("| file | answer | answered after | a script afterwards | native peak above the empty window "
          "| web process peak above the empty window |")
    print("|---|---|---|---|---|---|")
    for name, label, make in FILES:
        r = run_once(a.binary, name, make)
        answer = "read" if r["loaded"] else (r.get("error") or "refused")
        native = f"{r['native_above']:.0f} MB" if "native_above" in r else "n/a"
        print(f"| {label} | {answer} | {r['seconds']:.2f} s | {r['script'] * 1000:.0f} ms | {native} "
              f"| {r['web_above']:.0f} MB |", flush=True)
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
