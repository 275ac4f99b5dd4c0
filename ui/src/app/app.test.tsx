// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { canFrame } from "../testing";
import { type AppActions } from "./app";
import { currentViews } from "./automation";
import { deliverEvent, eventHost, readTextFile, setHost, type CommandHandler, type MemoryFsHost } from "../host";
import { LAST_CHECK_KEY, VERSION_OVERRIDE_KEY } from "../update";
import { setUpAppDom } from "../testing/appDom";
import { LIVE_ROWS_INTERVAL_MS } from "./useCapture";

const dom = setUpAppDom();
const settle = dom.settle;
const mount = (actions: AppActions = {}, paletteDigest?: string) => dom.mount(actions, paletteDigest);

function views() {
  const v = currentViews();
  if (!v) throw new Error("no views source");
  return v;
}

function enabled() {
  return Object.fromEntries(views().header.controls.map((c) => [c.id, c.enabled]));
}

function control(id: string): HTMLButtonElement {
  return dom.container.querySelector<HTMLButtonElement>(`[data-control=${id}]`)!;
}

function status(connected: boolean) {
  deliverEvent("connection-status", {
    active: connected,
    connected,
    host: "192.168.4.1",
    port: 2518,
    frames_received: 0,
    bytes_received: 0,
    connection_type: "tcp",
  });
}

const frames = (n: number, from = 0) =>
  Array.from({ length: n }, (_, i) =>
    canFrame(0x7e0 + ((from + i) % 2) * 8, [0x03, 0x22, 0xf1, 0x90, from + i], (from + i) * 1000),
  );

describe("App", () => {
  it("starts empty: only Open enabled, frames alone, the title drawn", async () => {
    await mount();
    const v = views();
    expect(v.header.title).toBe("Quorvane Desktop · 1.3.1291 · Linux · x86 · 64");
    expect(v.header.status).toBe("");
    expect(enabled()).toEqual({ search: false, open: true, save: false, export: false, clear: false });
    expect(v.mainArea).toBe("frames");
    expect(v.counts).toEqual({ storedFrames: 0, storedMessages: 0, filteredFrames: 0, filteredMessages: 0 });
    expect(v.splitPercent).toBe(50);
    expect(Object.values(v.dialogs).every((open) => !open)).toBe(true);
    await settle(3000);
    expect(dom.container.querySelector("[data-sidebar]")!.textContent).toContain("No ECUs detected");
  });

  it("fills from frame events and enables the data actions; the header calls the features' actions", async () => {
    const calls: string[] = [];
    await mount({
      openLog: () => calls.push("open"),
      saveLog: () => calls.push("save"),
      exportPdf: () => calls.push("export"),
    });
    await act(async () => {
      deliverEvent("can-frame-batch", frames(40));
      await vi.advanceTimersByTimeAsync(16);
    });
    await settle(3000);
    const v = views();
    expect(v.counts.storedFrames).toBe(40);
    expect(v.counts.filteredFrames).toBe(40);
    expect(enabled()).toEqual({ search: true, open: true, save: true, export: true, clear: true });
    for (const id of ["open", "save", "export"]) act(() => control(id).click());
    expect(calls).toEqual(["open", "save", "export"]);
    // The ECU list was published: the picker replaces the empty box.
    expect(dom.container.querySelector("[data-ecu-picker]")!.textContent).toContain("ECUs (2/2)");
  });

  it("saves every stored frame as a CL1000 log from the header without a supplied flow", async () => {
    const asked: unknown[] = [];
    const host = eventHost({
      get_platform_info: () => ({ platform: "linux", arch: "x86_64" }),
      "plugin:dialog|save": (args) => {
        asked.push(args);
        return "/home/tester/out.txt";
      },
    });
    setHost(host);
    await mount();
    await act(async () => {
      deliverEvent("can-frame-batch", frames(40));
      await vi.advanceTimersByTimeAsync(16);
    });
    await settle(100);
    await act(async () => {
      control("save").click();
      await vi.advanceTimersByTimeAsync(0);
    });
    await settle();
    expect(asked).toEqual([
      {
        defaultPath: expect.stringMatching(/^can_log_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.txt$/),
        filters: [{ name: "CL1000 Log", extensions: ["txt"] }],
        title: "Save Log (CL1000)",
      },
    ]);
    const written = (await readTextFile("/home/tester/out.txt"))
      .split("\n")
      .filter((l) => !l.startsWith("#") && !l.startsWith("Timestamp;"));
    expect(written).toHaveLength(40);
  });

  it("shows the pause button only while connected and keeps the pause across a disconnect", async () => {
    await mount();
    await act(async () => status(true));
    expect(views().header.status).toBe("🔴 Recording");
    expect(control("pause").title).toBe("Pause auto-scroll");
    act(() => control("pause").click());
    expect(views().paused).toBe(true);
    expect(control("pause").title).toBe("Resume auto-scroll");
    await act(async () => status(false));
    expect(control("pause")).toBeNull();
    expect(views().paused).toBe(true);
    await act(async () => status(true));
    expect(control("pause").getAttribute("aria-pressed")).toBe("true");
  });

  it("shows the drop overlay for a drag with paths, lets the pointer through and hands the drop over", async () => {
    const dropped: string[][] = [];
    await mount({ fileDropped: (p) => dropped.push(p) });
    await act(async () => deliverEvent("drag-enter", { paths: [], position: { x: 1, y: 1 } }));
    expect(views().overlays.drop).toBe(false);
    await act(async () => deliverEvent("drag-enter", { paths: ["/tmp/a.log"], position: { x: 1, y: 1 } }));
    expect(views().overlays.drop).toBe(true);
    const overlay = dom.container.querySelector<HTMLElement>("[data-overlay=drop]")!;
    expect(overlay.className).toContain("pointer-events-none");
    expect(overlay.textContent).toContain("Drop log file to open");
    await act(async () => deliverEvent("drag-leave", null));
    expect(views().overlays.drop).toBe(false);
    await act(async () => deliverEvent("drag-enter", { paths: ["/tmp/a.log"], position: { x: 1, y: 1 } }));
    await act(async () => deliverEvent("drag-drop", { paths: ["/tmp/a.log"], position: { x: 1, y: 1 } }));
    expect(views().overlays.drop).toBe(false);
    expect(dropped).toEqual([["/tmp/a.log"]]);
  });

  it("splits the main area under Transport Decode and clamps the divider drag", async () => {
    await mount();
    const decode = dom.container.querySelector<HTMLInputElement>("[data-field=transport-decode]")!;
    act(() => decode.click());
    expect(views().mainArea).toBe("split");
    const area = dom.container.querySelector<HTMLElement>("[data-split]")!;
    area.getBoundingClientRect = () => ({
      top: 100,
      height: 400,
      left: 0,
      width: 800,
      bottom: 500,
      right: 800,
      x: 0,
      y: 100,
      toJSON: () => ({}),
    });
    const divider = dom.container.querySelector<HTMLElement>("[data-divider]")!;
    const down = new MouseEvent("mousedown", { bubbles: true, cancelable: true, clientY: 300 });
    act(() => divider.dispatchEvent(down));
    expect(down.defaultPrevented).toBe(true);
    act(() => area.dispatchEvent(new MouseEvent("mousemove", { bubbles: true, clientY: 420 })));
    expect(views().splitPercent).toBeCloseTo(80);
    act(() => area.dispatchEvent(new MouseEvent("mousemove", { bubbles: true, clientY: 90 })));
    expect(views().splitPercent).toBe(15);
    // Leaving the area ends the drag: later moves change nothing.
    act(() => area.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: document.body })));
    act(() => area.dispatchEvent(new MouseEvent("mousemove", { bubbles: true, clientY: 300 })));
    expect(views().splitPercent).toBe(15);
  });

  it("opens the search with Ctrl+F only with data, and finds 22F190", async () => {
    await mount();
    const ctrlF = () => new KeyboardEvent("keydown", { key: "f", ctrlKey: true, bubbles: true, cancelable: true });
    await act(async () => void window.dispatchEvent(ctrlF()));
    expect(views().search.open).toBe(false);
    await act(async () => {
      deliverEvent("can-frame-batch", frames(10));
      await vi.advanceTimersByTimeAsync(16);
    });
    await act(async () => void window.dispatchEvent(ctrlF()));
    expect(views().search.open).toBe(true);
    const input = dom.container.querySelector<HTMLInputElement>("[data-search-bar] input")!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setter.call(input, "22 f1 90");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(views().search.query).toBe("22F190");
    await settle(800);
    expect(views().search.matches).toBe(10);
    expect(views().search.resultText).toBe("1 of 10");
    await act(async () => control("search").click());
    expect(views().search.open).toBe(false);
    expect(views().search.matches).toBe(0);
  });

  it("follows a stored German locale once the settings are read", async () => {
    localStorage.setItem("quorvane-settings", JSON.stringify({ locale: "de" }));
    await mount();
    expect(control("open").title).toBe("Protokoll öffnen");
    expect(control("export").title).toBe("Als PDF exportieren …");
    expect(dom.container.querySelector("[data-sidebar]")!.textContent).toContain("Transport dekodieren");
  });

  it("fills the frame table, selects a clicked row and goes to a frame from the menu", async () => {
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (t: string) => void copied.push(t) },
    });
    await mount();
    // Nothing stored: the go-to items open nothing.
    await act(async () => deliverEvent("menu-event", "goto_frame"));
    await act(async () => deliverEvent("menu-event", "goto_message"));
    expect(views().dialogs.goTo).toBe(false);
    await act(async () => {
      deliverEvent("can-frame-batch", frames(40));
      await vi.advanceTimersByTimeAsync(16);
    });
    await settle(100);
    const rows = views().tables.frames;
    expect(rows.length).toBeGreaterThan(5);
    // Live and not paused: the table follows the newest frame.
    expect(rows.at(-1)!.slice(0, 3)).toEqual(["40", "0.039", "7E8"]);
    // A click on the third drawn row selects that frame.
    const canvas = dom.container.querySelector<HTMLCanvasElement>("[data-table=frames] canvas, canvas")!;
    canvas.getBoundingClientRect = () => ({
      top: 0,
      left: 0,
      width: 1000,
      height: 320,
      bottom: 320,
      right: 1000,
      x: 0,
      y: 0,
      toJSON: () => ({}),
    });
    await act(async () => {
      canvas.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: 200, clientY: 2 * 32 + 10 }));
      await vi.advanceTimersByTimeAsync(16);
    });
    const i = Number(rows[2][0]) - 1;
    expect(views().selection.frame).toBe(i);
    expect(copied).toEqual([`03 22 F1 90 ${(i & 0xff).toString(16).toUpperCase().padStart(2, "0")}`]);
    await act(async () => deliverEvent("menu-event", "goto_frame"));
    expect(views().dialogs.goTo).toBe(true);
    const input = dom.container.querySelector<HTMLInputElement>("[data-dialog=goto] input")!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setter.call(input, "40");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
      await vi.advanceTimersByTimeAsync(16);
    });
    expect(views().dialogs.goTo).toBe(false);
    expect(views().selection.frame).toBe(39);
    expect(copied).toHaveLength(2);
  });

  it("live batches behind stored frames: the count, the newest row and the go-to limit follow each batch", async () => {
    await mount();
    await act(async () => {
      deliverEvent("can-frame-batch", frames(40));
      await vi.advanceTimersByTimeAsync(16);
    });
    await settle(50);
    await act(async () => deliverEvent("menu-event", "goto_frame"));
    const countText = () => dom.container.querySelector("[data-table=frames] [data-role=count]")!.textContent!;
    let total = 40;
    for (const n of [1, 7, 300]) {
      await act(async () => {
        deliverEvent("can-frame-batch", frames(n, total));
        await vi.advanceTimersByTimeAsync(16);
      });
      // Rows behind stored rows are drawn at most once per interval.
      await settle(LIVE_ROWS_INTERVAL_MS);
      total += n;
      expect(views().counts.storedFrames).toBe(total);
      expect(countText()).toContain(total.toLocaleString("en"));
      expect(views().tables.frames.at(-1)![0]).toBe(String(total));
    }
    // The dialog opened at 40 frames takes the newest frame's number.
    const input = dom.container.querySelector<HTMLInputElement>("[data-dialog=goto] input")!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setter.call(input, String(total));
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
      await vi.advanceTimersByTimeAsync(16);
    });
    expect(views().selection.frame).toBe(total - 1);
  });

  describe("opening logs", () => {
    const CANDUMP = "(1700000000.000000) can0 7E0#0322F190\n(1700000000.010000) can0 7E8#0662F19057\n";

    function fileHost() {
      const host = eventHost({ get_platform_info: () => ({ platform: "linux", arch: "x86_64" }) });
      setHost(host);
      return host;
    }

    it("the example log from the menu fills the tables under its name", async () => {
      fileHost();
      await mount();
      await act(async () => deliverEvent("menu-event", "example_log"));
      await settle(3000);
      const v = views();
      expect(v.counts.storedFrames).toBe(22);
      expect(v.header.status).toContain("Quorvane Example Log");
      expect(v.overlays.loading).toBe(false);
    });

    it("the metadata button opens the Log Metadata dialog through the load state; its close button closes it", async () => {
      fileHost();
      await mount();
      await act(async () => deliverEvent("menu-event", "example_log"));
      await settle(3000);
      const button = dom.container.querySelector<HTMLButtonElement>("[aria-label='Show log metadata']")!;
      await act(async () => button.click());
      expect(views().dialogs.logMetadata).toBe(true);
      const dialog = dom.container.querySelector("[data-overlay=logMetadata]")!;
      expect(dialog.textContent).toContain("CL1000 Logger");
      await act(async () => dialog.querySelector<HTMLButtonElement>("[aria-label=Close]")!.click());
      expect(views().dialogs.logMetadata).toBe(false);
      expect(dom.container.querySelector("[data-overlay=logMetadata]")).toBeNull();
    });

    it("a dropped file loads, a deleted file shows the banner, its return clears it, a rewrite reloads once", async () => {
      const host = fileHost();
      host.writeFile("/logs/bus.log", CANDUMP);
      await mount();
      await act(async () => deliverEvent("drag-enter", { paths: ["/logs/bus.log"], position: { x: 1, y: 1 } }));
      expect(views().overlays.drop).toBe(true);
      await act(async () =>
        deliverEvent("drag-drop", { paths: ["/logs/bus.log", "/logs/other.log"], position: { x: 1, y: 1 } }),
      );
      await settle(500);
      expect(views().overlays.drop).toBe(false);
      expect(views().counts.storedFrames).toBe(2);
      expect(views().header.status).toContain("bus.log");
      const banner = () => dom.container.querySelector(".log-file-reload-status");
      expect(banner()).toBeNull();

      host.removeFile("/logs/bus.log");
      await settle(2_000);
      expect(banner()?.getAttribute("role")).toBe("status");
      expect(banner()?.textContent).toBe(
        "Automatic reload paused; the last loaded log is still displayed. No such file or directory (os error 2)",
      );
      expect(views().counts.storedFrames).toBe(2);

      host.writeFile("/logs/bus.log", CANDUMP + "(1700000000.020000) can0 7E0#0210\n");
      await settle(1_000);
      expect(banner()).toBeNull();
      const reads = () => host.calls.filter((c) => c[0] === "plugin:fs|read_file").length;
      const before = reads();
      await settle(5_000);
      expect(views().counts.storedFrames).toBe(3);
      expect(reads() - before).toBe(1);
      expect(views().overlays.loading).toBe(false);
    });
  });
});

describe("App: about, feedback, exit, updates and the palette", () => {
  /** A host that answers the shell's dialogs with `answer` and records what was asked, opened and closed. */
  function shellHost(answer: boolean, extra: Record<string, CommandHandler> = {}) {
    const asked: unknown[] = [];
    const host: MemoryFsHost = eventHost({
      get_platform_info: () => ({ platform: "linux", arch: "x86_64" }),
      "plugin:app|version": () => "1.3.1291.5",
      "plugin:dialog|ask": (args) => (asked.push(args), answer),
      "plugin:window|destroy": () => null,
      "plugin:opener|open_url": () => null,
      reveal_in_file_manager: () => null,
      set_menu_item_enabled: () => null,
      ...extra,
    });
    setHost(host);
    return { host, asked, count: (name: string) => host.count(name) };
  }
  const typeInSearch = (text: string) => {
    const input = dom.container.querySelector<HTMLInputElement>("[data-search-bar] input")!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setter.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const enter = async () => {
    const input = dom.container.querySelector<HTMLInputElement>("[data-search-bar] input")!;
    await act(async () => {
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
      await vi.advanceTimersByTimeAsync(16);
    });
  };

  it("shows the shell's version as the label, and the about dialog from the Help menu", async () => {
    shellHost(true);
    await mount();
    expect(views().header.title).toBe("Quorvane Desktop · 1.3.1291 [5] · Linux · x86 · 64");
    await act(async () => deliverEvent("menu-event", "about"));
    expect(views().dialogs.about).toBe(true);
    expect(dom.container.querySelector("[data-overlay=about]")!.textContent).toContain("Desktop Edition");
    act(() => dom.container.querySelector<HTMLElement>("[data-overlay=about]")!.click());
    expect(views().dialogs.about).toBe(false);
  });

  it.each([
    [
      "a live recording, answered no: the window stays",
      "close-requested",
      true,
      false,
      "You have unsaved recorded data. Are you sure you want to exit?",
      0,
    ],
    [
      "a live recording, answered yes: the window goes",
      "close-requested",
      true,
      true,
      "You have unsaved recorded data. Are you sure you want to exit?",
      1,
    ],
    ["nothing recorded: the Exit entry closes at once", "exit", false, false, null, 1],
    [
      "a recording from the Exit entry asks the same",
      "exit",
      true,
      false,
      "You have unsaved recorded data. Are you sure you want to exit?",
      0,
    ],
  ])("exit: %s", async (_, how, withFrames, answer, question, destroyed) => {
    const shell = shellHost(answer);
    await mount();
    if (withFrames) {
      await act(async () => {
        deliverEvent("can-frame-batch", frames(3));
        await vi.advanceTimersByTimeAsync(16);
      });
    }
    await act(async () => {
      if (how === "exit") deliverEvent("menu-event", "exit");
      else deliverEvent("close-requested", null);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(shell.asked).toEqual(question ? [{ message: question, title: "Exit Quorvane", kind: "warning" }] : []);
    expect(shell.count("plugin:window|destroy")).toBe(destroyed);
  });

  it("while connected, a close request asks the connected question even without frames", async () => {
    const shell = shellHost(false);
    await mount();
    await act(async () => status(true));
    await act(async () => {
      deliverEvent("close-requested", null);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect((shell.asked[0] as { message: string }).message).toBe(
      "You are currently connected to a logger. Are you sure you want to exit?",
    );
    expect(shell.count("plugin:window|destroy")).toBe(0);
  });

  it("Send Feedback with nothing loaded opens the mail after 300 ms and reveals nothing", async () => {
    const shell = shellHost(true);
    await mount();
    await act(async () => deliverEvent("menu-event", "feedback"));
    expect(shell.count("plugin:opener|open_url")).toBe(0);
    await settle(300);
    const opened = shell.host.calls.filter((c) => c[0] === "plugin:opener|open_url").map((c) => c[1].url as string);
    expect(opened).toHaveLength(1);
    expect(opened[0]).toMatch(/^mailto:\?subject=Quorvane%20Feedback&body=.*App%20Version%3A%201.3.1291.5%0A/);
    expect(shell.count("reveal_in_file_manager")).toBe(0);
  });

  it("a build without an update origin checks nothing by itself and says so when asked", async () => {
    const shell = shellHost(true);
    const alert = vi.fn();
    vi.stubGlobal("alert", alert);
    await mount();
    expect(shell.count("fetch_update_manifest")).toBe(0);
    await act(async () => deliverEvent("menu-event", "check_updates"));
    expect(alert).toHaveBeenCalledExactlyOnceWith("Failed to check for updates: Updates are turned off in this build.");
    expect(localStorage.getItem(LAST_CHECK_KEY)).toBeNull();
    // Nothing to open either: the site's pages are offered disabled.
    const lastState = new Map<unknown, unknown>();
    for (const [name, args] of shell.host.calls) {
      if (name === "set_menu_item_enabled") lastState.set(args.itemId, args.enabled);
    }
    expect([lastState.get("utilities"), lastState.get("version_history"), lastState.get("documentation")]).toEqual([
      false,
      false,
      true,
    ]);
    vi.unstubAllGlobals();
  });

  it("an update whose install failed is told once at the next start", async () => {
    const shell = shellHost(true, { last_update_failure: () => "copy from /tmp/new to /opt/quorvane failed" });
    const alert = vi.fn();
    vi.stubGlobal("alert", alert);
    await mount();
    await settle();
    expect(alert).toHaveBeenCalledExactlyOnceWith("Update failed: copy from /tmp/new to /opt/quorvane failed");
    expect(shell.count("last_update_failure")).toBe(1);
    vi.unstubAllGlobals();
  });

  it("Ctrl+Shift+P opens the palette, the pass phrase unlocks it, and a command runs and closes the bar", async () => {
    shellHost(true);
    localStorage.setItem(VERSION_OVERRIDE_KEY, "0.0.0");
    await mount({}, await digestOf("let me in"));
    const ctrlShiftP = new KeyboardEvent("keydown", {
      key: "P",
      ctrlKey: true,
      shiftKey: true,
      bubbles: true,
      cancelable: true,
    });
    await act(async () => void window.dispatchEvent(ctrlShiftP));
    expect(ctrlShiftP.defaultPrevented).toBe(true);
    expect(views().search).toMatchObject({ open: true, query: ">" });
    // Locked: a wrong phrase does nothing and lists nothing.
    act(() =>
      dom.container.querySelector<HTMLButtonElement>("[data-search-bar] [role=group] button:last-child")!.click(),
    );
    typeInSearch(">let me out");
    await enter();
    expect(dom.container.querySelector("[data-suggestions]")).toBeNull();
    typeInSearch("> let me in ");
    await enter();
    // The phrase is hashed through Web Crypto, which answers on the real clock.
    await dom.until(() => views().search.query === ">", "the pass phrase to unlock the palette");
    expect(
      [...dom.container.querySelectorAll("[data-suggestions] li")].map((li) => li.textContent!.split(" - ")[0]),
    ).toEqual(["update:simulate-old", "update:clear-override", "crash:test-interface", "crash:test-native"]);
    typeInSearch(">clear");
    await enter();
    await dom.until(() => !views().search.open, "the command to run and close the bar");
    expect(localStorage.getItem(VERSION_OVERRIDE_KEY)).toBeNull();
    expect(views().search).toMatchObject({ open: false, query: "" });
  });
});

async function digestOf(text: string): Promise<string> {
  const d = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, "0")).join("");
}
