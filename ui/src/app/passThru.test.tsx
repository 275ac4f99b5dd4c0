// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { deliverEvent, type J2534DeviceInfo } from "../host";
import { setUpAppDom } from "../testing/appDom";

const usb: J2534DeviceInfo = {
  name: "candleLight (A1)",
  vendor: "gs_usb",
  dllPath: "gs_usb:1d50:606f:A1",
  compatible: true,
  available: true,
  supportsCan: true,
  supportsCanFd: true,
  supportsListenOnly: true,
  supportsKline: false,
  supportsTermination: false,
  bitness: 64,
  apiVersion: "native gs_usb",
  supportedProtocols: ["CAN", "CAN-FD"],
  baudRates: [],
};
const kline: J2534DeviceInfo = {
  ...usb,
  name: "Acme K",
  vendor: "Acme",
  dllPath: "/opt/acme/libK.so",
  supportsCan: false,
  supportsCanFd: false,
  supportsListenOnly: false,
  supportsKline: true,
  apiVersion: "04.04",
  supportedProtocols: ["ISO 9141", "ISO 14230"],
  baudRates: [10400],
};

let calls: Array<[string, Record<string, unknown>]> = [];
let connectResult: () => unknown = () => null;
let bridge: () => unknown = () => null;
let platform = "linux";
let health: () => unknown = () => ({});
const record =
  (name: string, answer: (args: Record<string, unknown>) => unknown) => (args: Record<string, unknown>) => {
    calls.push([name, args]);
    return answer(args);
  };
const dom = setUpAppDom(() => {
  calls = [];
  connectResult = () => null;
  bridge = () => null;
  platform = "linux";
  health = () => ({});
  return {
    get_platform_info: () => ({ platform, arch: "x86_64" }),
    start_mdns_discovery: () => null,
    stop_mdns_discovery: () => null,
    get_discovered_services: () => [],
    list_socketcan_interfaces: () => [],
    j2534_check_bridge: () => bridge(),
    j2534_enumerate_devices: record("j2534_enumerate_devices", () => [usb, kline]),
    j2534_connect: record("j2534_connect", () => connectResult()),
    j2534_disconnect: record("j2534_disconnect", () => null),
    get_can_bus_health: () => health(),
  };
});
const settle = dom.settle;

const q = <T extends Element = HTMLElement>(sel: string) => document.body.querySelector<T>(sel);
async function click(sel: string) {
  await act(async () => q<HTMLElement>(sel)!.click());
  await settle();
}
async function mountOnTab() {
  await dom.mount();
  await click("[data-tab=j2534]");
}
async function pick(id: string) {
  await click(".dunmarra-adapter-trigger");
  await click(`[data-adapter-id="${id}"]`);
}
const progress = (step: string, status: string, message: string | null = null) =>
  act(async () => {
    deliverEvent("j2534-progress", { step, status, message });
    await vi.advanceTimersByTimeAsync(0);
  });

/** A pass-thru connection's status report. */
const passThruStatus = (up: boolean, extra: Record<string, unknown> = {}) =>
  act(async () => {
    deliverEvent("connection-status", {
      active: up,
      connected: up,
      host: up ? "Acme" : "",
      port: 0,
      frames_received: 12,
      bytes_received: 96,
      connection_type: "j2534",
      ...extra,
    });
    await vi.advanceTimersByTimeAsync(1100);
  });

describe("pass-thru tab in the root view", () => {
  it.each([
    ["CAN", usb, true],
    ["K-Line", kline, false],
  ] as const)(
    "%s: USB glyph while connected, unplugged plug otherwise; busload and CAN health only for CAN",
    async (_, device, canLink) => {
      health = () => ({ supported: true, state: "error-active" });
      await mountOnTab();
      await pick(device.dllPath);
      const panel = () => ({
        icon: q("[data-icon]")?.getAttribute("data-icon"),
        busload: q("[data-stat=busload]") !== null,
        health: q(".can-health-status") !== null,
      });
      expect(panel()).toEqual({ icon: "unplugged", busload: false, health: false });
      await passThruStatus(true);
      expect(panel()).toEqual({ icon: "usb", busload: canLink, health: canLink });
      // Disconnected: the statistics stay (they were shown once), the busload row of a K-Line tab does not come back.
      await passThruStatus(false);
      expect(q("[data-stats]")).not.toBeNull();
      expect(panel()).toEqual({ icon: "unplugged", busload: canLink, health: false });
    },
  );

  it("a transport fault stands in the error box and is left out of the health view; a connect error wins", async () => {
    health = () => ({ supported: true, state: "error-passive", status_error: "ERR_BUS: read failed" });
    await mountOnTab();
    await pick(usb.dllPath);
    await passThruStatus(true);
    expect(q("[data-health-error]")!.textContent).toBe("ERR_BUS: read failed");
    expect(q("[data-connect-error]")).toBeNull();
    await passThruStatus(true, { transport_error: "USB transfer failed" });
    expect(q("[data-connect-error]")!.textContent).toBe("USB transfer failed");
    expect(q("[data-health-error]")).toBeNull();
    expect(q(".can-health-status")!.getAttribute("data-severity")).toBe("warning");
    // In another tab the fault is not this panel's to show.
    await passThruStatus(false, { transport_error: "USB transfer failed" });
    await click("[data-tab=tcp]");
    expect(q("[data-connect-error]")).toBeNull();
    // A connect error of the pass-thru tab takes the box.
    connectResult = () => {
      throw "ERR_J2534_OPEN: device busy";
    };
    await click("[data-tab=j2534]");
    expect(q("[data-connect-error]")!.textContent).toBe("USB transfer failed");
    await click("[data-action=connect-j2534]");
    expect(q("[data-connect-error]")!.textContent).toBe("Failed to open device: device busy");
  });

  it("connects a USB adapter with CAN forced, follows the steps and closes the dialog after success", async () => {
    await mountOnTab();
    expect(q("[data-passthru-hint]")!.textContent).toBe(
      "Select a device to configure protocol and connection settings.",
    );
    await pick(usb.dllPath);
    expect(q<HTMLSelectElement>("[data-field=access-mode]")!.value).toBe("listen_only");
    expect(q("[data-field=protocol]")).toBeNull();
    await click("[data-action=connect-j2534]");
    expect(calls.find((c) => c[0] === "j2534_connect")![1]).toEqual({
      config: {
        deviceName: "candleLight (A1)",
        baudRate: 500000,
        canMode: "classic",
        channel: 0,
        protocol: "can",
        accessMode: "listen_only",
        dllPath: usb.dllPath,
      },
    });
    await progress("load_dll", "in_progress");
    expect(q("[data-step=load_dll]")!.dataset.status).toBe("in_progress");
    await progress("complete", "success");
    expect(q("[data-dialog=passThruProgress]")).not.toBeNull();
    await settle(600);
    expect(q("[data-dialog=passThruProgress]")).toBeNull();
    await progress("set_filter", "success");
    expect(q("[data-dialog=passThruProgress]")).toBeNull();
  });

  it("a connection whose device goes away shows the failure in the error box until the next connect", async () => {
    await mountOnTab();
    await pick(usb.dllPath);
    await click("[data-action=connect-j2534]");
    await progress("complete", "success");
    await passThruStatus(true);
    await settle(600);
    expect(q("[data-connect-error]")).toBeNull();
    await progress("read_messages", "error", "No such device (it may have been disconnected)");
    await passThruStatus(false);
    expect(q("[data-dialog=passThruProgress]")).toBeNull();
    expect(q("[data-connect-error]")!.textContent).toBe("No such device (it may have been disconnected)");
    await click("[data-action=connect-j2534]");
    expect(q("[data-connect-error]")).toBeNull();
  });

  it.each([
    [
      "ERR_PASSRELAY_NO_ANSWER: The pass-thru adapter stopped answering (no answer to ReadMessages within 5 s).",
      "The pass-thru adapter stopped answering (no answer to ReadMessages within 5 s).",
    ],
    [
      "ERR_PASSRELAY_CRASHED: The pass-thru library crashed during ReadMessages (the bridge ended with signal 6, SIGABRT).",
      "The pass-thru library crashed during ReadMessages (the bridge ended with signal 6, SIGABRT).",
    ],
  ])("a connection ended by a hung or crashed adapter says so in the error box: %s", async (message, shown) => {
    await mountOnTab();
    await pick(usb.dllPath);
    await click("[data-action=connect-j2534]");
    await progress("complete", "success");
    await passThruStatus(true);
    await settle(600);
    await progress("read_messages", "error", message);
    await passThruStatus(false);
    expect(q("[data-connect-error]")!.textContent).toBe(shown);
    expect(q("[data-action=connect-j2534]")).not.toBeNull();
  });

  it("a K-Line-only library switches the protocol, and a refusal is mapped into the error line", async () => {
    connectResult = () => {
      throw "ERR_J2534_OPEN: device busy";
    };
    await mountOnTab();
    await pick(kline.dllPath);
    expect(q<HTMLSelectElement>("[data-field=baud-rate]")!.value).toBe("10400");
    expect(q("[data-field=keepalive]")).toBeNull();
    await click("[data-action=connect-j2534]");
    expect(calls.find((c) => c[0] === "j2534_connect")![1].config).toMatchObject({
      protocol: "kline",
      baudRate: 10400,
      accessMode: "listen_only",
    });
    expect(q("[data-connect-error]")!.textContent).toBe("Failed to open device: device busy");
    expect(q("[data-dialog=passThruProgress]")).toBeNull();
  });

  it("Cancel closes the dialog and disconnects; Close after an error does not", async () => {
    await mountOnTab();
    await pick(usb.dllPath);
    await click("[data-action=connect-j2534]");
    await progress("load_dll", "in_progress");
    await click("[data-action=progress-cancel]");
    expect(q("[data-dialog=passThruProgress]")).toBeNull();
    expect(calls.filter((c) => c[0] === "j2534_disconnect")).toHaveLength(1);

    await click("[data-action=connect-j2534]");
    await progress("open_device", "error", "ERR_J2534_OPEN: gone");
    expect(q("[data-progress-error]")!.textContent).toBe("ERR_J2534_OPEN: gone");
    expect(q<HTMLButtonElement>("[data-action=connect-j2534]")!.disabled).toBe(false);
    await click("[data-action=progress-close]");
    expect(calls.filter((c) => c[0] === "j2534_disconnect")).toHaveLength(1);
  });

  it("a missing bridge shows the notice and keeps Connect disabled", async () => {
    bridge = () => {
      throw "ERR_PASSRELAY_NOT_FOUND";
    };
    await mountOnTab();
    await pick(usb.dllPath);
    expect(q("[data-bridge-notice]")!.textContent).toContain("passrelay not found");
    expect(q<HTMLButtonElement>("[data-action=connect-j2534]")!.disabled).toBe(true);
  });

  it.each([
    ["macos", "drop-down"],
    ["windows", "picker"],
  ])("on %s the device field is a %s", async (name, kind) => {
    platform = name;
    await mountOnTab();
    expect(q(".dunmarra-adapter-trigger") !== null).toBe(kind === "picker");
    expect(q("[data-field=device]") !== null).toBe(kind === "drop-down");
  });

  it("offers no pass-thru tab on other platforms", async () => {
    platform = "freebsd";
    await dom.mount();
    expect(q("[data-tab=j2534]")).toBeNull();
    expect(calls.some((c) => c[0].startsWith("j2534"))).toBe(false);
  });
});
