"""The README's run command as a user types it: `./run.sh` (set-up and build
are already done, so both are quick) must start the program and show its
window with the page drawn. The program is started by WebKitWebDriver through
run.sh itself, so the automation arguments travel through run.sh's "$@".

    test_run_command.py --binary <repo>/run.sh --build-dir <build> [--artifacts DIR] CASE
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

from harness import Program, case_table, run_cases, wait_until

cases, case = case_table()


@case
def run_sh_opens_the_window(run_sh, build_dir, artifacts):
    # The harness's environment carries no CI=true, so set-up only checks what
    # is installed and refreshes nothing; the build is the one this test runs in.
    with Program(run_sh, extra_env={"QUORVANE_BUILD_DIR": build_dir},
                 start_timeout=600) as app:
        wid = app.wait_shown(timeout=60)
        assert wid, "no window"
        title = wait_until(lambda: app.execute(
            "const v = window.__quorvaneTest.views && window.__quorvaneTest.views();"
            "return v ? v.header.title : null;"), 60, "the root view")
        assert title.startswith("Quorvane"), title
        app.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        time.sleep(1.0)
        shot = app.screenshot(Path(artifacts) / "run-sh-window.png")
        assert shot.stat().st_size > 10_000, "screenshot looks empty"


if __name__ == "__main__":
    sys.exit(run_cases(cases, "build-dir"))
