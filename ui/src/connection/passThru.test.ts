import { describe, expect, it } from "vitest";
import type { J2534DeviceInfo } from "../host";
import {
  adapterCard,
  buildJ2534Config,
  canConnectPassThru,
  inferChannelKind,
  mapJ2534Error,
  mergeProgress,
  normalizeRecentIds,
  protocolBadgeKind,
  pushRecentId,
  reconcileOptions,
  reselectDevice,
  splitRecentAdapters,
  summarizeProgress,
  supportsCan,
  supportsKline,
  type PassThruOptions,
} from "./passThru";
import { bitrateLabel } from "./bitrates";

const lib = (over: Partial<J2534DeviceInfo> = {}): J2534DeviceInfo => ({
  name: "Acme Link",
  vendor: "Acme",
  dllPath: "/opt/acme/libpt.so",
  compatible: true,
  available: true,
  supportsCan: true,
  supportsCanFd: false,
  supportsListenOnly: false,
  supportsKline: true,
  supportsTermination: false,
  bitness: 64,
  apiVersion: "04.04",
  supportedProtocols: ["CAN", "ISO-TP", "ISO 9141", "ISO 14230"],
  baudRates: [],
  ...over,
});
const usb = lib({
  name: "candleLight (A1)",
  vendor: "gs_usb",
  dllPath: "gs_usb:1d50:606f:A1",
  supportsKline: false,
  supportsListenOnly: true,
  supportsCanFd: true,
  apiVersion: "native gs_usb",
  supportedProtocols: ["CAN", "CAN-FD"],
});
const defaults: PassThruOptions = {
  protocol: "can",
  baudRate: 500000,
  canMode: "classic",
  dataBaudRate: 2000000,
  termination: false,
  accessMode: "listen_only",
  klineKeepalive: false,
};
const t = (key: string, v?: Record<string, unknown>) => (v ? `${key}|${String(v.message)}` : key);

describe("recent adapters", () => {
  it("normalises a stored list and pushes new ids in front", () => {
    const stored = normalizeRecentIds(["a", "", "a", "b", 7, "c", "d"]);
    expect(stored).toEqual(["a", "b", "c"]);
    const afterC = pushRecentId(stored, "c");
    expect(afterC).toEqual(["c", "a", "b"]);
    expect(pushRecentId(afterC, "d")).toEqual(["d", "c", "a"]);
    expect(normalizeRecentIds({ a: 1 })).toEqual([]);
  });

  it("puts enabled recent adapters first and sorts the rest by name, then id; a disabled recent one goes to other", () => {
    const cards = [
      adapterCard(lib({ name: "Zeta", dllPath: "/z.so" })),
      adapterCard(lib({ name: "Alpha", dllPath: "/b.so" })),
      adapterCard(lib({ name: "Alpha", dllPath: "/a.so" })),
      adapterCard(lib({ name: "Gone", dllPath: "/gone.so", available: false, unavailableReason: "DLL not found" })),
    ];
    const { recent, other } = splitRecentAdapters(cards, ["/gone.so", "/z.so", "/missing.so"]);
    expect(recent.map((c) => c.id)).toEqual(["/z.so"]);
    expect(other.map((c) => c.id)).toEqual(["/a.so", "/b.so", "/gone.so"]);
    expect(other[2]).toMatchObject({ disabled: true, unavailableReason: "DLL not found" });
  });

  it.each([
    ["CAN", "can"],
    ["CAN-FD", "can"],
    ["SW-CAN", "can"],
    ["ISO-TP", "isotp"],
    ["ISO-TP FD", "isotp"],
    ["ISO 9141", "kline"],
    ["ISO 14230", "kline"],
    ["TP 2.0", "tp20"],
    ["J1850 PWM", "other"],
    ["CAN-FD (GMW)", "other"],
  ])("badge kind of %s is %s", (label, kind) => {
    expect(protocolBadgeKind(label)).toBe(kind);
  });
});

describe("capabilities", () => {
  it.each([
    ["a USB adapter", usb, "can"],
    ["a library with CAN and K-Line", lib(), null],
    ["protocol labels only, K-Line", { supportedProtocols: ["ISO9141", "ISO-TP"] }, "kline"],
    ["protocol labels only, both", { supportedProtocols: ["can", "iso 14230"] }, null],
    ["no record", null, null],
  ] as const)("channel kind of %s", (_name, d, kind) => {
    expect(inferChannelKind(d as J2534DeviceInfo | null)).toBe(kind);
  });

  it("reads flags first and the protocol labels (without blanks, dashes, case) only without them", () => {
    expect(supportsKline({ supportedProtocols: ["iso_9141"] })).toBe(true);
    expect(supportsKline({ supportsKline: false, supportedProtocols: ["ISO 9141"] })).toBe(false);
    expect(supportsCan({ canIso11898: true })).toBe(true);
    expect(supportsCan(null)).toBe(false);
  });

  it.each([
    [1000000, "1 Mbps"],
    [10400, "10400 bps"],
    [33333, "33333 bps"],
  ])("bit-rate label of %d", (v, label) => expect(bitrateLabel(v)).toBe(label));
});

describe("options and the connect request", () => {
  it.each([
    [
      "a USB adapter forces CAN at 500 kbit/s",
      { ...defaults, protocol: "kline", baudRate: 10400 },
      usb,
      { protocol: "can", baudRate: 500000 },
    ],
    [
      "a K-Line-only library forces K-Line at its first rate",
      defaults,
      lib({ supportsCan: false, baudRates: [9600, 10400] }),
      { protocol: "kline", baudRate: 9600 },
    ],
    ["a library with both keeps the protocol", defaults, lib(), {}],
    [
      "FD without FD support goes back to classic",
      { ...defaults, canMode: "fd" },
      lib({ supportsKline: false }),
      { canMode: "classic" },
    ],
    ["termination off without support", { ...defaults, termination: true }, lib(), { termination: false }],
    [
      "a K-Line rate the adapter does not list",
      { ...defaults, protocol: "kline", baudRate: 10400 },
      lib({ baudRates: [9600] }),
      { baudRate: 9600 },
    ],
  ] as const)("%s", (_name, o, d, changes) => {
    expect(reconcileOptions(o as PassThruOptions, d)).toEqual(changes);
  });

  it("sends normal access to a library that cannot listen only, and only the keys that apply", () => {
    expect(buildJ2534Config(defaults, "/opt/acme/libpt.so", lib())).toEqual({
      deviceName: "Acme Link",
      baudRate: 500000,
      canMode: "classic",
      channel: 0,
      protocol: "can",
      accessMode: "normal",
      dllPath: "/opt/acme/libpt.so",
    });
    expect(
      buildJ2534Config({ ...defaults, canMode: "fd", termination: true }, usb.dllPath, {
        ...usb,
        supportsTermination: true,
      }),
    ).toMatchObject({
      accessMode: "listen_only",
      canMode: "fd",
      dataBaudRate: 2000000,
      termination: true,
    });
    const kline = buildJ2534Config(
      { ...defaults, protocol: "kline", baudRate: 10400, klineKeepalive: true },
      "/x.so",
      null,
    );
    expect(kline).toEqual({
      deviceName: "/x.so",
      baudRate: 10400,
      channel: 0,
      protocol: "kline",
      accessMode: "listen_only",
      dllPath: "/x.so",
      klineKeepalive: true,
    });
  });

  it("enables Connect only for a usable choice, availability aside", () => {
    const gone = lib({ available: false });
    expect(canConnectPassThru(defaults, gone.dllPath, gone, false, false)).toBe(true);
    expect(canConnectPassThru(defaults, gone.dllPath, gone, false, true)).toBe(false);
    expect(canConnectPassThru(defaults, "", null, false, false)).toBe(false);
    expect(canConnectPassThru(defaults, usb.dllPath, { ...usb, compatible: false }, false, false)).toBe(false);
    expect(canConnectPassThru({ ...defaults, canMode: "fd", dataBaudRate: 0 }, usb.dllPath, usb, false, false)).toBe(
      false,
    );
    expect(canConnectPassThru({ ...defaults, canMode: "fd" }, usb.dllPath, usb, false, false)).toBe(true);
    expect(canConnectPassThru({ ...defaults, protocol: "kline" }, usb.dllPath, usb, false, false)).toBe(false);
  });

  it("finds the selection again by path, remembered path, then remembered name", () => {
    const list = [lib({ dllPath: "/new/libpt.so" }), usb];
    const same = (p: string) => p.trim();
    expect(reselectDevice(list, " gs_usb:1d50:606f:A1 ", null, "", same)?.dllPath).toBe(usb.dllPath);
    expect(reselectDevice(list, "", "/old/libpt.so", "Acme Link", same)?.dllPath).toBe("/new/libpt.so");
    expect(reselectDevice(list, "", "/old/libpt.so", "Other", same)).toBeNull();
  });
});

describe("connect errors and progress", () => {
  it.each([
    ["ERR_J2534_ALREADY_CONNECTED", "errors.connection.already_connected"],
    ["x ERR_J2534_NOT_SUPPORTED", "j2534.errors.not_supported"],
    ["ERR_J2534_DEVICE_NOT_FOUND: /a.so", "j2534.errors.device_not_found"],
    ["ERR_PASSRELAY_NOT_FOUND", "j2534.errors.bridge_not_found"],
    ["ERR_J2534_DLL_LOAD:  no such file ", "j2534.errors.dll_load|no such file"],
    ["ERR_J2534_OPEN: busy", "j2534.errors.open|busy"],
    [
      "ERR_J2534_CONNECT: CAN-FD mode requires data bitrate > 0",
      "j2534.errors.connect|CAN-FD mode requires data bitrate > 0",
    ],
    ["ERR_J2534_FILTER: full", "j2534.errors.filter|full"],
    ["boom ERR_J2534_THREAD_START", "errors.connection.thread_failed"],
    ["ERR_J2534_BITRATE: 33 is not offered", "ERR_J2534_BITRATE: 33 is not offered"],
  ])("%s", (err, text) => {
    expect(mapJ2534Error(new Error(err), t)).toBe(text);
  });

  it("replaces a step's entry, appends new ones, and summarises the flags", () => {
    let steps = mergeProgress([], { step: "load_dll", status: "in_progress" });
    steps = mergeProgress(steps, { step: "load_dll", status: "error", message: "missing" });
    steps = mergeProgress(steps, { step: "cancelled", status: "error" });
    expect(steps.map((s) => s.step)).toEqual(["load_dll", "cancelled"]);
    expect(summarizeProgress(steps)).toEqual({ failed: true, done: false, cancelled: true, firstError: steps[0] });
    expect(summarizeProgress([{ step: "complete", status: "success" }])).toMatchObject({
      done: true,
      failed: false,
      firstError: null,
    });
  });
});
