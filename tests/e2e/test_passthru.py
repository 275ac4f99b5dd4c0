#!/usr/bin/python3
"""End-to-end tests of the pass-thru side of the window: the real program under
Xvfb with its real bridge (passrelay-64 beside it), which loads the simulated
PassThru library through a registry folder the test writes. Driven as a user:
the adapter picker, Connect, the progress dialog, Send Frames, Disconnect.

    test_passthru.py --binary build/quorvane --sim-library build/tools/sim-passthru/libsimpassthru04.so
                     [--artifacts DIR] CASE

Exit status 0 passed, 1 failed, 77 skipped (Xvfb or WebKitWebDriver missing).
"""

import contextlib
import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import answer_question, case_table, Program, RECORD_BATCHES_JS, run_cases, wait_until  # noqa: E402

CASES, case = case_table()


def views(app):
    return app.execute("return window.__quorvaneTest.views();")


class SimAdapter:
    """A registry folder naming the simulated library, its scenario and its call trace."""

    def __init__(self, library, script):
        self.dir = Path(tempfile.mkdtemp(prefix="qv-e2e-passthru-"))
        self.library = str(Path(library).resolve())
        self.trace = self.dir / "trace.jsonl"
        system, user = self.dir / "system", self.dir / "user"
        system.mkdir()
        user.mkdir()
        (system / "Sim 04.ini").write_text(
            "[SOFTWARE\\PassThruSupport.04.04\\Sim 04]\n"
            'Name="Simulated Adapter"\nVendor="Quorvane Test"\n'
            f'FunctionLibrary="{self.library}"\nCAN=1\nISO15765=1\n')
        self.env = {
            "QUORVANE_PASSTHRU_SYSTEM_DIR": str(system),
            "QUORVANE_PASSTHRU_USER_DIR": str(user),
            "SIM_PASSTHRU_TRACE": str(self.trace),
            "SIM_PASSTHRU_SCRIPT": script,
        }

    def calls(self, fn=None):
        if not self.trace.exists():
            return []
        out = []
        for line in self.trace.read_text().splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue  # a line still being written
            if fn is None or rec.get("fn") == fn:
                out.append(rec)
        return out


# Records each state of the progress dialog (its steps and their status) as the
# page draws it, so that a dialog open for a moment only is still seen.
PROGRESS_RECORDER = """
window.__progress = [];
const record = () => {
  const d = document.querySelector('[data-dialog=passThruProgress]');
  const state = d ? [...d.querySelectorAll('[data-step]')].map((s) => s.dataset.step + '/' + (s.dataset.status || ''))
                  : null;
  const last = window.__progress[window.__progress.length - 1];
  if (JSON.stringify(last) !== JSON.stringify(state)) window.__progress.push(state);
};
record();
new MutationObserver(record).observe(document.body,
  { subtree: true, childList: true, attributes: true, characterData: true });
"""


def progress_states(app):
    return app.execute("return window.__progress;")


def click_text(app, scope, text):
    """Clicks the button in `scope` that reads `text`, through WebDriver as a user's click."""
    found = app._request("POST", f"/session/{app.session}/element",
                         {"using": "xpath",
                          "value": f"//*[@data-passthru='{scope}']//button[normalize-space(.)='{text}']"})
    eid = next(iter(found.values()))
    app._request("POST", f"/session/{app.session}/element/{eid}/click", {})


def bridges(app):
    """The bridge processes the program started and that still run."""
    out = []
    for pid in app.program_processes():
        try:
            if Path(f"/proc/{pid}/comm").read_text().strip() == "passrelay-64":
                out.append(pid)
        except OSError:
            pass
    return out


def pick_adapter(app, sim):
    # The tab is offered once the platform has answered, which can be after the root view is up.
    wait_until(lambda: (views(app) or {}).get("passThru", {}).get("offered"), 20, "the pass-thru tab to be offered")
    app.click("[data-tab=j2534]")
    wait_until(lambda: sim.library in views(app)["passThru"]["devices"], 30, "the simulated adapter in the list")
    app.click(".dunmarra-adapter-trigger")
    app.click(f'[data-adapter-id="{sim.library}"]')
    wait_until(lambda: views(app)["passThru"]["selected"] == sim.library, 20, "the adapter to be chosen")
    wait_until(lambda: app.execute("return !document.querySelector('.dunmarra-adapter-dialog');"), 20,
               "the picker to close")
    wait_until(lambda: app.execute("const b = document.querySelector('[data-action=connect-j2534]');"
                                   "return b && !b.disabled;"), 20, "Connect to be offered")


@contextlib.contextmanager
def window_with_adapter(binary, sim):
    """The program started against the simulated adapter, with the adapter chosen in the picker."""
    with Program(binary, extra_env=sim.env) as app:
        app.wait_shown()
        pick_adapter(app, sim)
        yield app


def row_with(app, ident, data):
    return next((r for r in views(app)["tables"]["frames"] if r[2] == ident and r[6] == data), None)


@case
def adapter_connects_receives_sends_and_disconnects(binary, sim_library, artifacts):
    sim = SimAdapter(sim_library, "rx 123#0102 at=0;rx 7E8#0641 at=20;rx 18DAF110#A1B2C3 at=40")
    with window_with_adapter(binary, sim) as app:
        app.execute(PROGRESS_RECORDER)
        app.execute(RECORD_BATCHES_JS)
        wait_until(lambda: app.execute("return window.__seenBatches.ready;"), 10, "the recording listener")
        app.click("[data-action=connect-j2534]")
        wait_until(lambda: views(app)["header"]["status"] == "🔴 Recording", 30, "the recording indicator")
        wait_until(lambda: app.execute("return !!document.querySelector('[data-passthru=connected]');"), 30,
                   "the connected pass-thru panel")
        # The progress dialog was shown, reached its last step and went by itself.
        wait_until(lambda: progress_states(app)[-1] is None, 30, "the progress dialog to close")
        shown = [s for s in progress_states(app) if s]
        assert shown, progress_states(app)
        assert "complete/success" in shown[-1], shown
        assert views(app)["passThru"]["steps"][-1] == {"step": "complete", "status": "success"}, views(app)["passThru"]
        # The adapter's frames fill the table.
        wait_until(lambda: views(app)["counts"]["storedFrames"] >= 3, 30, "the simulated frames in the store")
        wait_until(lambda: row_with(app, "123", "01 02"), 20, "the standard frame in the table")
        wait_until(lambda: row_with(app, "18DAF110", "A1 B2 C3"), 20, "the extended frame in the table")
        assert row_with(app, "18DAF110", "A1 B2 C3")[3] == "E"
        # They came as every live source's frames come: packed columns as bytes through the web-process
        # extension, never as text; [timestamp_us, id, flags (1 = extended), length, data].
        seen = app.execute("return window.__seenBatches;")
        assert seen["bytes"] > 0 and seen["text"] == 0 and seen["other"] == 0, \
            {k: seen[k] for k in ("bytes", "text", "other")}
        assert [f[1:] for f in seen["frames"]] == [[0x123, 0, 2, [1, 2]], [0x7E8, 0, 2, [6, 0x41]],
                                                   [0x18DAF110, 1, 3, [0xA1, 0xB2, 0xC3]]], seen["frames"]
        stamps = [f[0] for f in seen["frames"]]
        assert stamps == sorted(stamps) and stamps[0] > 1.6e15, stamps  # wall-clock microseconds, in order
        [opened] = sim.calls("PassThruOpen")
        assert opened["ret"] == 0, opened

        # Send Frames: one frame typed in by hand.
        app.click("[data-action=send-frames]")
        wait_until(lambda: app.execute("return !!document.querySelector('[data-dialog=sendFrames] [data-field=id]');"),
                   20, "the Send Frames dialog")
        app.type_text("[data-dialog=sendFrames] [data-field=id]", "7DF")
        app.type_text("[data-dialog=sendFrames] [data-field=data]", "02010D")
        wait_until(lambda: app.execute("const b = document.querySelector('[data-action=send-single]');"
                                       "return b && !b.disabled;"), 20, "Send to be offered")
        app.click("[data-action=send-single]")

        def written():
            return next((m for c in sim.calls("PassThruWriteMsgs") if c.get("ret") == 0
                         for m in c.get("msgs", []) if m.get("data", "").upper().startswith("000007DF02010D")), None)
        msg = wait_until(written, 30, "the frame in the simulator's trace")
        # Short frames go out padded to eight bytes unless the dialog says otherwise.
        payload = bytes.fromhex(msg["data"][8:])
        assert payload == bytes.fromhex("02010DAAAAAAAAAA"), msg
        wait_until(lambda: app.execute("return !!document.querySelector('[data-history-entry]');"), 20,
                   "the frame in the dialog's history")
        assert not app.execute("return !!document.querySelector('[data-send-error]');")
        # The frame as sent lands in the table.
        wait_until(lambda: row_with(app, "7DF", " ".join(f"{b:02X}" for b in payload)), 30,
                   "the sent frame in the table")
        app.click("[data-dialog=sendFrames] button[aria-label]")
        wait_until(lambda: app.execute("return !document.querySelector('[data-dialog=sendFrames]');"), 20,
                   "the Send Frames dialog to close")

        # With frames shown, Disconnect asks first; the question is answered yes.
        click_text(app, "connected", "Disconnect")
        answer_question(app, "Confirm Disconnect", "Return")
        wait_until(lambda: views(app)["header"]["status"] == "", 20, "the recording indicator to go")
        wait_until(lambda: app.execute("return !!document.querySelector('[data-passthru=idle]');"), 20,
                   "the idle pass-thru panel")
        wait_until(lambda: not bridges(app), 20, "the bridge to end")
        # The bridge was asked to end, not killed: the library closed the channel and the device.
        assert library_end(sim) == ["PassThruDisconnect", "PassThruClose"], sim.calls()


def library_end(sim):
    """The library's disconnect and close calls, in order."""
    return [c["fn"] for c in sim.calls() if c.get("fn") in ("PassThruDisconnect", "PassThruClose")]


def error_box(app):
    return app.execute("const e = document.querySelector('[data-connect-error]'); return e && e.textContent;")


@case
def device_that_goes_away_shows_the_error_and_ends(binary, sim_library, artifacts):
    sim = SimAdapter(sim_library, "rx 123#0102 at=0;rx 124#03 at=100;unplug at=2000;lasterror Device\\sunplugged")
    with window_with_adapter(binary, sim) as app:
        app.click("[data-action=connect-j2534]")
        wait_until(lambda: app.execute("return !!document.querySelector('[data-passthru=connected]');"), 30,
                   "the connected pass-thru panel")
        wait_until(lambda: views(app)["counts"]["storedFrames"] >= 2, 30, "the frames received before the unplug")
        # The connection ends by itself and says why, in the library's words.
        wait_until(lambda: app.execute("return !!document.querySelector('[data-passthru=idle]');"), 30,
                   "the connection to end")
        text = wait_until(lambda: error_box(app), 20, "the error in the panel")
        assert text == "ERR_J2534_READ_FAILED: error code 8 (ERR_DEVICE_NOT_CONNECTED) - Device unplugged", text
        assert views(app)["header"]["status"] == "", views(app)["header"]
        assert views(app)["counts"]["storedFrames"] == 2, views(app)["counts"]
        wait_until(lambda: not bridges(app), 20, "the bridge to end")
        # Asked again now and then, not hundreds of times a second.
        failed = [c for c in sim.calls("PassThruReadMsgs") if c.get("ret") == 8]
        assert 1 <= len(failed) < 100, len(failed)


def connect_and_wait(app):
    app.click("[data-action=connect-j2534]")
    wait_until(lambda: app.execute("return !!document.querySelector('[data-passthru=connected]');"), 30,
               "the connected pass-thru panel")
    wait_until(lambda: views(app)["header"]["status"] == "🔴 Recording", 30, "the recording indicator")


def send_error(app):
    return app.execute("const e = document.querySelector('[data-send-error=single]'); return e && e.textContent;")


@case
def frame_the_adapter_refuses_is_not_shown_as_sent(binary, sim_library, artifacts):
    sim = SimAdapter(sim_library, "rx 123#0102 at=0;fail PassThruWriteMsgs 7;lasterror Bus\\soff")
    with window_with_adapter(binary, sim) as app:
        connect_and_wait(app)
        wait_until(lambda: row_with(app, "123", "01 02"), 30, "the received frame in the table")
        app.click("[data-action=send-frames]")
        wait_until(lambda: app.execute("return !!document.querySelector('[data-dialog=sendFrames] [data-field=id]');"),
                   20, "the Send Frames dialog")
        app.type_text("[data-dialog=sendFrames] [data-field=id]", "7DF")
        app.type_text("[data-dialog=sendFrames] [data-field=data]", "02010D")
        wait_until(lambda: app.execute("const b = document.querySelector('[data-action=send-single]');"
                                       "return b && !b.disabled;"), 20, "Send to be offered")
        app.click("[data-action=send-single]")
        # The dialog says the adapter did not send it, in the library's words.
        text = wait_until(lambda: send_error(app), 30, "the send error in the dialog")
        assert text == "The adapter did not send the frame: error code 7 (ERR_FAILED) - Bus off", text
        [write] = [c for c in sim.calls("PassThruWriteMsgs")]
        assert write["ret"] == 7 and write["num_out"] == 0, write
        # Neither the history nor the table shows it as sent, and the connection goes on.
        assert not app.execute("return !!document.querySelector('[data-history-entry]');")
        assert not any(r[2] == "7DF" for r in views(app)["tables"]["frames"]), views(app)["tables"]["frames"]
        assert views(app)["counts"]["storedFrames"] == 1, views(app)["counts"]
        assert app.execute("return !!document.querySelector('[data-passthru=connected]');")


@case
def hung_adapter_is_reported_and_the_connection_ends(binary, sim_library, artifacts):
    # The library's read stops returning some time after the connect (its 500th call, about a second
    # of the bridge's polling), after the frame was delivered.
    sim = SimAdapter(sim_library, "rx 123#0102 at=0;hang PassThruReadMsgs 600000 call=500")
    with window_with_adapter(binary, sim) as app:
        connect_and_wait(app)
        wait_until(lambda: sim.calls("fault"), 60, "the library's read to hang")
        # Ended by itself, the way a failing adapter ends: frames kept, Connect offered, the reason shown.
        wait_until(lambda: app.execute("return !!document.querySelector('[data-passthru=idle]');"), 120,
                   "the hung connection to be reported")
        text = wait_until(lambda: error_box(app), 20, "the error in the panel")
        assert text == "The pass-thru adapter stopped answering (no answer to ReadMessages within 5 s).", text
        assert views(app)["header"]["status"] == "", views(app)["header"]
        assert views(app)["counts"]["storedFrames"] == 1, views(app)["counts"]
        wait_until(lambda: not bridges(app), 20, "the hung bridge to be ended")
        wait_until(lambda: app.execute("const b = document.querySelector('[data-action=connect-j2534]');"
                                       "return b && !b.disabled;"), 20, "Connect to be offered again")


@case
def crashing_library_is_reported_by_call_and_signal(binary, sim_library, artifacts):
    sim = SimAdapter(sim_library, "rx 123#0102 at=0;abort PassThruReadMsgs call=500")
    with window_with_adapter(binary, sim) as app:
        connect_and_wait(app)
        wait_until(lambda: app.execute("return !!document.querySelector('[data-passthru=idle]');"), 120,
                   "the crashed connection to be reported")
        text = wait_until(lambda: error_box(app), 20, "the error in the panel")
        assert text == ("The pass-thru library crashed during ReadMessages (the bridge ended with signal 6, "
                        "SIGABRT)."), text
        assert views(app)["counts"]["storedFrames"] == 1, views(app)["counts"]


@case
def exit_closes_the_adapter_in_order(binary, sim_library, artifacts):
    sim = SimAdapter(sim_library, "rx 123#0102 at=0")
    with window_with_adapter(binary, sim) as app:
        app.click("[data-action=connect-j2534]")
        wait_until(lambda: app.execute("return !!document.querySelector('[data-passthru=connected]');"), 30,
                   "the connected pass-thru panel")
        assert bridges(app)
        try:
            app.execute_async("const done = arguments[0];"
                              "window.__quorvaneTest.invokeCommand('plugin:window|destroy', {}).then(done, done);")
        except RuntimeError:
            pass  # the page may go away before the driver reads the answer
        app.wait_program_exit(30)
        assert library_end(sim) == ["PassThruDisconnect", "PassThruClose"], sim.calls()


@case
def hanging_open_is_ended_by_cancel(binary, sim_library, artifacts):
    sim = SimAdapter(sim_library, "hang PassThruOpen 120000;rx 123#0102 at=0")
    with window_with_adapter(binary, sim) as app:
        app.click("[data-action=connect-j2534]")
        wait_until(lambda: app.execute("return !!document.querySelector('[data-action=progress-cancel]');"), 30,
                   "the progress dialog with Cancel")
        wait_until(lambda: bridges(app), 30, "the bridge to start")
        assert views(app)["passThru"]["connecting"] is True
        app.click("[data-action=progress-cancel]")
        wait_until(lambda: app.execute("return !document.querySelector('[data-dialog=passThruProgress]');"), 20,
                   "the progress dialog to close")
        wait_until(lambda: not bridges(app), 30, "the hanging bridge to be ended")
        v = views(app)
        assert v["passThru"]["connecting"] is False, v["passThru"]
        assert v["header"]["status"] == "", v["header"]
        assert v["counts"]["storedFrames"] == 0, v["counts"]
        # Nothing was connected, and the panel offers Connect again.
        assert not sim.calls("PassThruConnect"), sim.calls()
        wait_until(lambda: app.execute("const b = document.querySelector('[data-action=connect-j2534]');"
                                       "return b && !b.disabled;"), 20, "Connect to be offered again")


if __name__ == "__main__":
    sys.exit(run_cases(CASES, "sim-library"))
