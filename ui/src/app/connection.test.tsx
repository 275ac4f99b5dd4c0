// @vitest-environment jsdom
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { deliverEvent, eventHost, setHost, type DiscoveredService } from "../host";
import { setUpAppDom } from "../testing/appDom";

let calls: Array<[string, Record<string, unknown>]> = [];
let connectResult: () => unknown = () => null;
const record =
  (name: string, answer: (args: Record<string, unknown>) => unknown) => (args: Record<string, unknown>) => {
    calls.push([name, args]);
    return answer(args);
  };
const dom = setUpAppDom(() => {
  calls = [];
  connectResult = () => null;
  return {
    connect: record("connect", () => connectResult()),
    disconnect: record("disconnect", () => null),
    start_mdns_discovery: () => null,
    stop_mdns_discovery: () => null,
    get_discovered_services: () => [],
    get_can_bus_health: () => ({ supported: true, state: "error-active", tx_error_counter: 0 }),
    list_socketcan_interfaces: () => ["can0", "vcan0"],
    get_socketcan_interface_info: () => ({ bitrate: 250000, fd_enabled: false, listen_only: false }),
    connect_socketcan: record("connect_socketcan", () => null),
  };
});
const settle = dom.settle;
const mount = () => dom.mount();

const q = <T extends Element = HTMLElement>(sel: string) => dom.container.querySelector<T>(sel);

async function type(sel: string, value: string) {
  const input = q<HTMLInputElement>(sel)!;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function click(sel: string) {
  await act(async () => {
    q<HTMLElement>(sel)!.click();
  });
  await settle();
}

async function event(name: string, payload: unknown) {
  await act(async () => {
    deliverEvent(name, payload);
  });
  await settle(0);
}

const tcpStatus = (connected: boolean, host = "10.0.0.5") => ({
  active: true,
  connected,
  host,
  port: 2518,
  frames_received: connected ? 1234 : 1000,
  bytes_received: 16000,
  connection_type: "tcp",
});

const logger = (over: Partial<DiscoveredService> = {}): DiscoveredService => ({
  instanceName: "bench._vorlix-log._tcp.local.",
  host: "bench.local.",
  port: 2518,
  addresses: ["fe80::2", "10.0.0.7"],
  properties: { version: "2", bitrate: "500000" },
  ...over,
});

const connectCalls = () => calls.filter(([n]) => n === "connect").map(([, a]) => a);

describe("connection panel in the root view", () => {
  it("connects by typed host and port, trimmed, and shows the connection and statistics", async () => {
    await mount();
    const button = q<HTMLButtonElement>("[data-action=connect]")!;
    expect(button.disabled).toBe(true);
    await type("[data-field=host]", "  10.0.0.5 ");
    await type("[data-field=port]", "2518x");
    expect(q<HTMLInputElement>("[data-field=port]")!.value).toBe("2518");
    expect(button.disabled).toBe(false);
    await click("[data-action=connect]");
    expect(connectCalls()).toEqual([{ host: "10.0.0.5", port: 2518 }]);
    expect(q("[data-connected-to]")!.textContent).toBe("Connected to 10.0.0.5:2518");
    await event("connection-status", tcpStatus(true));
    expect(q("[data-stat=total-frames]")!.textContent).toBe("1,234");
    expect(q("[data-stat=state]")!.textContent).toBe("Streaming");
    expect(q("[data-health-heading]")!.textContent).toBe("CAN controller · error-active");
    expect(q("[data-health-reception]")!.textContent).toBe("CAN reception · 1234 frames received");
    expect(q<HTMLButtonElement>("[data-tab=socketcan]")!.disabled).toBe(true);
    expect(q<HTMLInputElement>("[data-field=host]")!.disabled).toBe(true);
  });

  it.each([
    ["ERR_CONNECT_FAILED: connection refused", "Failed to connect: connection refused"],
    ["ERR_CONNECT_FAILED:", "Failed to connect"],
    ["resolver gave up", "resolver gave up"],
  ])("a failed connect (%j) shows %j and leaves the panel idle", async (error, shown) => {
    connectResult = () => {
      throw new Error(error);
    };
    await mount();
    await type("[data-field=host]", "10.0.0.5");
    await type("[data-field=port]", "2518");
    await click("[data-action=connect]");
    expect(q("[data-connect-error]")!.textContent).toBe(shown);
    expect(q("[data-action=connect]")).not.toBeNull();
  });

  const firstReport = { ...tcpStatus(true), frames_received: 0, bytes_received: 0 };
  it.each([
    ["the connection's first report", [["connection-status", firstReport]], "Streaming", "0", null],
    [
      "a logger that sent everything and closed at once",
      [
        ["connection-status", firstReport],
        [
          "can-frame-batch",
          [1, 2, 3].map((i) => ({ timestamp_us: i, id: 0x100, extended: false, is_fd: false, dlc: 1, data: [i] })),
        ],
        ["connection-status", { ...tcpStatus(false), frames_received: 3 }],
        ["tcp-reconnect-status", { state: "scheduled", attempt: 1, maxRetries: null, delayMs: 1000, error: null }],
      ],
      "Disconnected",
      "3",
      "Connection lost. Retry (1)...",
    ],
    [
      "only the end of an earlier connection",
      [["connection-status", { ...tcpStatus(false), active: false, host: "", port: 0 }]],
      "Streaming",
      "1,000",
      null,
    ],
  ])("reports that came before the connect was answered: %s", async (_, reports, state, total, banner) => {
    connectResult = () => {
      for (const [name, payload] of reports as [string, unknown][]) deliverEvent(name, payload);
      return null;
    };
    await mount();
    await type("[data-field=host]", "10.0.0.5");
    await type("[data-field=port]", "2518");
    await click("[data-action=connect]");
    expect(q("[data-stat=state]")!.textContent).toBe(state);
    expect(q("[data-stat=total-frames]")!.textContent).toBe(total);
    expect(q("[data-connected-to]")!.textContent).toBe("Connected to 10.0.0.5:2518");
    expect(q("[data-reconnect-banner]")?.firstElementChild?.textContent ?? null).toBe(banner);
  });

  it("reconnect banner: countdown bar from full to empty, no bar without a delay, the restored line gone after 3 s", async () => {
    await mount();
    await event("connection-status", tcpStatus(true));
    await event("connection-status", tcpStatus(false));
    await event("tcp-reconnect-status", { state: "scheduled", attempt: 1, delayMs: 4000, error: null });
    const banner = () => q("[data-reconnect-banner]");
    const bar = () => q("[data-reconnect-progress]");
    expect(banner()!.textContent).toBe("Connection lost. Retry (1)...");
    expect(banner()!.getAttribute("data-reconnect-banner")).toBe("warning");
    expect(bar()!.getAttribute("data-reconnect-progress")).toBe("1");
    expect(q("[data-health-heading]")!.textContent).toBe("CAN controller · Disconnected");
    expect(q("button.bg-amber-600")!.textContent).toBe("Stop Reconnecting");
    await settle(2000);
    expect(Number(bar()!.getAttribute("data-reconnect-progress"))).toBeCloseTo(0.5, 1);
    await settle(2500);
    expect(bar()!.getAttribute("data-reconnect-progress")).toBe("0");

    await event("tcp-reconnect-status", { state: "failed", attempt: 1, delayMs: null, error: "refused" });
    expect(banner()!.textContent).toBe("Reconnect attempt 1 failed: refused");
    expect(banner()!.getAttribute("data-reconnect-banner")).toBe("error");

    await event("tcp-reconnect-status", { state: "scheduled", attempt: 2, delayMs: null, error: null });
    expect(banner()!.textContent).toBe("Connection lost. Retry (2)...");
    expect(bar()).toBeNull();

    await event("connection-status", tcpStatus(true));
    await event("tcp-reconnect-status", { state: "restored", attempt: 2, delayMs: null, error: null });
    expect(banner()!.textContent).toBe("Reconnected on attempt 2.");
    await settle(2900);
    expect(banner()).not.toBeNull();
    await settle(200);
    expect(banner()).toBeNull();
  });

  it("Stop Reconnecting ends the connection without asking", async () => {
    await mount();
    await event("connection-status", tcpStatus(false));
    await event("tcp-reconnect-status", { state: "scheduled", attempt: 3, delayMs: 1000, error: null });
    await click("button.bg-amber-600");
    expect(calls.filter(([n]) => n === "disconnect")).toHaveLength(1);
    expect(q("[data-reconnect-banner]")).toBeNull();
    expect(q("[data-action=connect]")).not.toBeNull();
  });

  it.each([
    ["empty host field: the logger through its IPv4 address", "", "", { host: "10.0.0.7", port: 2518 }, "10.0.0.7"],
    ["the logger's own host typed", "bench.local", "2518", { host: "10.0.0.7", port: 2518 }, "10.0.0.7"],
    ["another host typed: that host", "10.0.0.9", "3000", { host: "10.0.0.9", port: 3000 }, "10.0.0.9"],
  ])("one logger known, %s", async (_, host, port, sent, field) => {
    await mount();
    await event("mdns-services-changed", [logger()]);
    await type("[data-field=host]", host);
    await type("[data-field=port]", port);
    expect(q("[data-action=connect]")!.textContent).toBe("Connect");
    await click("[data-action=connect]");
    expect(connectCalls()).toEqual([sent]);
    expect(q<HTMLInputElement>("[data-field=host]")!.value).toBe(field);
  });

  it("a logger with only IPv6 addresses is connected and shown bracketed; its details show while connected", async () => {
    await mount();
    await event("mdns-services-changed", [logger({ addresses: ["fe80::2%eth0"] })]);
    await click("[data-action=connect]");
    expect(connectCalls()).toEqual([{ host: "[fe80::2%eth0]", port: 2518 }]);
    expect(q<HTMLInputElement>("[data-field=host]")!.value).toBe("[fe80::2%eth0]");
    const details = q("[data-connected-service]")!.textContent;
    expect(details).toBe("bench[fe80::2%eth0]:2518version: 2bitrate: 500000");
  });

  it("with two loggers Connect... opens the list; a pick connects and closes it", async () => {
    await mount();
    await event("mdns-services-changed", [
      logger({ instanceName: "b", addresses: ["10.0.0.8"] }),
      logger({ instanceName: "a" }),
    ]);
    expect(q("[data-action=connect]")!.textContent).toBe("Connect...");
    expect(q("[data-logger-pill=button]")!.getAttribute("title")).toBe("2 loggers found");
    await click("[data-action=connect]");
    const rows = [...dom.container.querySelectorAll("[data-service]")].map((r) => r.getAttribute("data-service"));
    expect(rows).toEqual(["a", "b"]);
    expect(q("[data-service-count]")!.textContent).toBe("2 loggers found");
    await click("[data-service=b]");
    expect(q("[data-dialog=service]")).toBeNull();
    expect(connectCalls()).toEqual([{ host: "10.0.0.8", port: 2518 }]);
  });

  it("SocketCAN: the list picks the first interface, pre-fills untouched fields, FD sets a data rate, connect sends the form", async () => {
    await mount();
    await click("[data-tab=socketcan]");
    expect(q<HTMLSelectElement>("[data-field=interface]")!.value).toBe("can0");
    expect(q<HTMLInputElement>("[data-field=bitrate]")!.value).toBe("250000");
    await type("[data-field=bitrate]", "500000");
    await act(async () => {
      const sel = q<HTMLSelectElement>("[data-field=mode]")!;
      sel.value = "fd";
      sel.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await settle();
    // The pre-fill does not undo the typed bit rate.
    expect(q<HTMLInputElement>("[data-field=bitrate]")!.value).toBe("500000");
    expect(q<HTMLInputElement>("[data-field=data-bitrate]")!.value).toBe("2000000");
    await click("[data-action=connect-socketcan]");
    expect(calls.filter(([n]) => n === "connect_socketcan").map(([, a]) => a)).toEqual([
      { interfaceName: "can0", bitrate: 500000, canMode: "fd", accessMode: "normal", dataBitrate: 2000000 },
    ]);
  });
});

describe("the Connection menu in the root view", () => {
  const menuPushes = () => calls.filter(([n]) => n === "update_connections_menu").map(([, a]) => a);
  const lastMenu = () =>
    menuPushes().at(-1) as { services: unknown[]; connected: boolean; canConnect: boolean; generation: number };
  const connectEnabled = () =>
    calls
      .filter(([n, a]) => n === "set_menu_item_enabled" && a.itemId === "connect")
      .map(([, a]) => a.enabled)
      .at(-1);

  beforeEach(() => {
    const host = eventHost({
      get_platform_info: () => ({ platform: "linux", arch: "x86_64" }),
      connect: (a) => (calls.push(["connect", a]), connectResult()),
      disconnect: (a) => (calls.push(["disconnect", a]), null),
      start_mdns_discovery: () => null,
      stop_mdns_discovery: () => null,
      get_discovered_services: () => [],
      get_can_bus_health: () => ({ supported: true, state: "error-active" }),
      list_socketcan_interfaces: () => ["can0"],
      get_socketcan_interface_info: () => ({ bitrate: 500000, fd_enabled: false, listen_only: false }),
      connect_socketcan: (a) => (calls.push(["connect_socketcan", a]), null),
      update_connections_menu: (a) => (calls.push(["update_connections_menu", a]), null),
      set_menu_item_enabled: (a) => (calls.push(["set_menu_item_enabled", a]), null),
    });
    setHost(host);
  });

  it("Connect follows the typed host and port; a click connects to them, Disconnect ends without asking", async () => {
    await mount();
    expect(connectEnabled()).toBe(false);
    expect(lastMenu().canConnect).toBe(false);
    await type("[data-field=host]", "10.0.0.5");
    await type("[data-field=port]", "2518");
    await settle();
    expect(connectEnabled()).toBe(true);
    expect(lastMenu().canConnect).toBe(true);
    await event("menu-event", "connect");
    await settle();
    expect(connectCalls()).toEqual([{ host: "10.0.0.5", port: 2518 }]);
    expect(lastMenu().connected).toBe(true);
    // Frames are stored, yet the menu's Disconnect does not ask.
    await event("connection-status", tcpStatus(true));
    await event("menu-event", "disconnect");
    await settle();
    expect(calls.filter(([n]) => n === "disconnect")).toHaveLength(1);
    expect(q("[data-action=connect]")).not.toBeNull();
    expect(lastMenu().connected).toBe(false);
  });

  it("an invalid host leaves Connect off, and a click reached anyway connects nowhere", async () => {
    await mount();
    await type("[data-field=host]", "host:2518");
    await type("[data-field=port]", "2518");
    await settle();
    expect(connectEnabled()).toBe(false);
    await event("menu-event", "connect");
    await settle();
    expect(connectCalls()).toEqual([]);
  });

  it("lists the discovered loggers; an entry connects to its logger, Connect opens the list even for one", async () => {
    await mount();
    await event("mdns-services-changed", [
      logger({ instanceName: "b", addresses: ["10.0.0.8"] }),
      logger({ instanceName: "a" }),
    ]);
    await settle();
    const pushed = lastMenu();
    expect(pushed.services).toEqual([
      { instanceName: "a", host: "bench.local.", port: 2518 },
      { instanceName: "b", host: "bench.local.", port: 2518 },
    ]);
    expect(pushed.canConnect).toBe(true);
    await event("menu-event", `service_1@${pushed.generation}`);
    await settle();
    expect(connectCalls()).toEqual([{ host: "10.0.0.8", port: 2518 }]);
    await event("menu-event", "disconnect");
    await settle();

    await event("mdns-services-changed", [logger({ instanceName: "a" })]);
    await settle();
    // An entry of the list replaced since does nothing.
    await event("menu-event", `service_0@${pushed.generation}`);
    await settle();
    expect(connectCalls()).toHaveLength(1);
    await event("menu-event", "connect");
    await settle();
    expect(q("[data-dialog=service]")).not.toBeNull();
    expect(connectCalls()).toHaveLength(1);
  });

  it("in the SocketCAN tab Connect connects the chosen interface", async () => {
    await mount();
    await click("[data-tab=socketcan]");
    await event("menu-event", "connect");
    await settle();
    expect(calls.filter(([n]) => n === "connect_socketcan").map(([, a]) => a)).toEqual([
      { interfaceName: "can0", bitrate: 500000, canMode: "classic", accessMode: "normal" },
    ]);
  });
});
