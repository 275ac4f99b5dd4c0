import i18next from "i18next";
import { beforeAll, describe, expect, it } from "vitest";
import type { DiscoveredService } from "../host";
import { buildTranslations } from "../i18n";
import { bitrateLabel, defaultDataBitrate } from "./bitrates";
import { mapConnectError } from "./errors";
import { classifyBusHealth, classifyReception } from "./health";
import { hostFieldText, isValidHost, isValidPort, parseIntField } from "./hosts";
import { bannerFor, reconnectProgress, retryRemaining } from "./reconnect";
import {
  connectChoice,
  displayAddresses,
  displayProperties,
  serviceAddress,
  serviceDisplayName,
  servicesEqual,
  sortServices,
} from "./services";
import { connectionTexts } from "./texts";

const t = (key: string, values?: Record<string, unknown>) => i18next.t(key, values);

beforeAll(async () => {
  await i18next.init({
    resources: buildTranslations(connectionTexts),
    lng: "en",
    fallbackLng: "en",
    interpolation: { escapeValue: false },
  });
});

const label = (n: number) => "a".repeat(n);

describe("host and port fields", () => {
  it.each([
    ["10.0.0.1", true],
    ["  logger.local  ", true],
    ["010.000.000.001", true],
    ["999.1.1.1", true], // all-digit labels are host-name labels
    ["my_logger-01", true],
    ["[fe80::1%eth0]", true],
    ["[::1]", true],
    ["fe80::1%eth0", true],
    ["2001:db8::1", true],
    ["::ffff:192.0.2.1", true],
    ["1:2:3:4:5:6:7:8", true],
    ["logger:2518", false],
    ["10.0.0.1:2518", false],
    ["[fe80::1%eth0]:2518", false],
    ["[not-ipv6]", false],
    ["[10.0.0.1]", false],
    ["[fe80::1", false],
    ["fe80::1]", false],
    ["[]", false],
    ["1::2::3", false],
    ["1:2:3:4:5:6:7:8:9", false],
    ["fe80::1%", false],
    ["", false],
    ["   ", false],
    ["a b", false],
    ["a/b", false],
    ["-logger", false],
    ["logger-", false],
    ["a..b", false],
    [".a", false],
    ["a.", false],
    [`${label(63)}.${label(63)}.${label(63)}.${label(61)}`, true], // 253 characters
    [`${label(63)}.${label(63)}.${label(63)}.${label(62)}`, false], // 254 characters
    [label(64), false],
  ])("isValidHost(%j) → %s", (host, ok) => {
    expect(isValidHost(host)).toBe(ok);
  });

  it.each([
    [1, true],
    [65535, true],
    [0, false],
    [65536, false],
    [-1, false],
    [1.5, false],
    [NaN, false],
  ])("isValidPort(%s) → %s", (port, ok) => {
    expect(isValidPort(port)).toBe(ok);
  });

  it.each([
    ["12ab", 12],
    ["abc", 0],
    ["", 0],
    ["-3", -3],
    ["+80", 80],
    ["2518", 2518],
  ])("typed %j reads as %i", (text, n) => {
    expect(parseIntField(text)).toBe(n);
  });

  it.each([
    ["fe80::1%eth0", "[fe80::1%eth0]"],
    ["[::1]", "[::1]"],
    ["10.0.0.1", "10.0.0.1"],
    ["logger.local", "logger.local"],
  ])("host field shows %j as %j", (address, shown) => {
    expect(hostFieldText(address)).toBe(shown);
    expect(isValidHost(shown)).toBe(true);
  });
});

describe("connect errors", () => {
  it.each([
    ["ERR_ALREADY_CONNECTED: busy", "Already connected"],
    ["x ERR_CONNECTION_TIMEOUT", "Connection timed out"],
    ["ERR_CONNECT_FAILED: refused ", "Failed to connect: refused"],
    ["ERR_CONNECT_FAILED:", "Failed to connect"],
    ["ERR_CONNECT_FAILED:   ", "Failed to connect"],
    ["ERR_CONNECT_FAILED: ERR_CONNECT_FAILED: twice", "Failed to connect: ERR_CONNECT_FAILED: twice"],
    ["ERR_CONNECT_THREAD_START: no memory", "Failed to start connection thread: no memory"],
    ["ERR_CONNECT_THREAD_START:", "Failed to start connection thread"],
    ["ERR_CONNECT_THREAD_RESPONSE", "Connection thread failed to start"],
    ["something odd", "something odd"],
  ])("%j → %j", (error, shown) => {
    expect(mapConnectError(error, t)).toBe(shown);
  });

  it("takes the message of an Error and the language in force", async () => {
    expect(mapConnectError(new Error("ERR_CONNECT_FAILED: refused"), t)).toBe("Failed to connect: refused");
    await i18next.changeLanguage("de");
    try {
      expect(mapConnectError("ERR_CONNECT_FAILED: refused", t)).toBe("Verbindung fehlgeschlagen: refused");
    } finally {
      await i18next.changeLanguage("en");
    }
  });
});

const svc = (over: Partial<DiscoveredService>): DiscoveredService => ({
  instanceName: "logger._vorlix-log._tcp.local.",
  host: "logger.local.",
  port: 2518,
  addresses: [],
  properties: {},
  ...over,
});

describe("discovered loggers", () => {
  it("sorts by name, then host, then port, without touching the input", () => {
    const input = [
      svc({ instanceName: "b", host: "h", port: 2 }),
      svc({ instanceName: "a", host: "z", port: 1 }),
      svc({ instanceName: "b", host: "h", port: 10 }),
      svc({ instanceName: "b", host: "a", port: 99 }),
    ];
    const copy = [...input];
    expect(sortServices(input).map((s) => `${s.instanceName}/${s.host}/${s.port}`)).toEqual([
      "a/z/1",
      "b/a/99",
      "b/h/2",
      "b/h/10",
    ]);
    expect(input).toEqual(copy);
  });

  const one = svc({ addresses: ["10.0.0.2", "fe80::1"], properties: { version: "2", bitrate: "500000" } });
  it.each([
    [
      "same loggers, addresses and properties in another order",
      [svc({ instanceName: "z" }), one],
      [
        svc({ addresses: ["fe80::1", "10.0.0.2"], properties: { bitrate: "500000", version: "2" } }),
        svc({ instanceName: "z" }),
      ],
      true,
    ],
    [
      "a property value differs",
      [one],
      [svc({ addresses: ["10.0.0.2", "fe80::1"], properties: { version: "3", bitrate: "500000" } })],
      false,
    ],
    [
      "an address differs",
      [one],
      [svc({ addresses: ["10.0.0.3", "fe80::1"], properties: { version: "2", bitrate: "500000" } })],
      false,
    ],
    ["different length", [one], [one, svc({ instanceName: "z" })], false],
    ["both empty", [], [], true],
  ])("servicesEqual: %s → %s", (_, a, b, equal) => {
    expect(servicesEqual(a, b)).toBe(equal);
  });

  it.each([
    ["first IPv4-shaped address in the record's order", ["fe80::1", "10.0.0.9", "10.0.0.1"], "10.0.0.9"],
    ["no IPv4: first address", ["fe80::1%eth0", "2001:db8::2"], "fe80::1%eth0"],
    ["no addresses: host", [], "logger.local."],
  ])("connect address: %s", (_, addresses, chosen) => {
    expect(serviceAddress(svc({ addresses }))).toBe(chosen);
  });

  it.each([
    ["logger._vorlix-log._tcp.local.", "logger"],
    ["._vorlix-log._tcp.local.", "._vorlix-log._tcp.local."],
    ["other._http._tcp.local.", "other._http._tcp.local."],
  ])("display name of %j is %j", (name, shown) => {
    expect(serviceDisplayName(name)).toBe(shown);
  });

  it("lists IPv4-shaped addresses first and properties by key descending", () => {
    expect(displayAddresses(["fe80::1", "10.0.0.2", "10.0.0.10"])).toEqual(["10.0.0.10", "10.0.0.2", "fe80::1"]);
    expect(displayProperties({ bitrate: "500000", version: "2" }).map(([k]) => k)).toEqual(["version", "bitrate"]);
  });

  const logger = svc({ host: "logger.local.", addresses: ["10.0.0.7"], port: 2518 });
  it.each([
    ["one logger, empty host", [logger], "", 0, "service"],
    ["one logger, its host typed", [logger], "logger.local", 2518, "service"],
    ["one logger, its address typed, no port", [logger], " 10.0.0.7 ", 0, "service"],
    ["one logger, another valid host typed", [logger], "10.0.0.8", 2518, "tcp"],
    ["one logger, its address with another port", [logger], "10.0.0.7", 3000, "tcp"],
    ["one logger, an invalid host typed", [logger], "bad host", 2518, "none"],
    ["two loggers", [logger, svc({ instanceName: "z" })], "10.0.0.8", 2518, "dialog"],
    ["no logger, valid host and port", [], "10.0.0.8", 2518, "tcp"],
    ["no logger, port missing", [], "10.0.0.8", 0, "none"],
  ] as const)("Connect with %s → %s", (_, services, host, port, kind) => {
    const choice = connectChoice(services, host, port);
    expect(choice.kind).toBe(kind);
    if (choice.kind === "service") expect(choice.service).toBe(logger);
  });
});

describe("CAN health", () => {
  it.each([
    [
      "unsupported while connected",
      { supported: false, state: "unknown", stale: false },
      true,
      "unsupported",
      "neutral",
      0,
    ],
    ["absent record", undefined, true, "unsupported", "neutral", 0],
    ["not an object", "bus-off", true, "unsupported", "neutral", 0],
    [
      "error-active with TEC 5",
      { supported: true, state: "error-active", tx_error_counter: 5 },
      true,
      "error-active",
      "warning",
      1,
    ],
    [
      "error-active, counters 0",
      { supported: true, state: "error-active", tx_error_counter: 0, rx_error_counter: 0 },
      true,
      "error-active",
      "neutral",
      2,
    ],
    ["unknown state with a counter", { supported: true, state: "weird", rx_dropped: 1 }, true, "unknown", "warning", 1],
    ["stale with bus-off", { supported: true, stale: true, state: "bus-off" }, true, "stale", "warning", 0],
    ["bus-off", { supported: true, state: "bus-off" }, true, "bus-off", "error", 0],
    ["error-passive", { supported: true, state: "error-passive" }, true, "error-passive", "warning", 0],
    ["error-warning", { supported: true, state: "error-warning" }, true, "error-warning", "warning", 0],
    ["stopped with counters", { supported: true, state: "stopped", error_frames: 9 }, true, "stopped", "neutral", 1],
    ["sleeping", { supported: true, state: "sleeping" }, true, "sleeping", "neutral", 0],
    ["not connected", { supported: true, state: "bus-off", ack_errors: 3 }, false, "disconnected", "neutral", 1],
  ])("%s → %s, %s", (_, health, connected, kind, severity, counters) => {
    const s = classifyBusHealth(health, connected);
    expect(s.kind).toBe(kind);
    expect(s.severity).toBe(severity);
    expect(s.counters).toHaveLength(counters);
  });

  it("keeps only non-negative safe integer counters, in display order, and the status error", () => {
    const s = classifyBusHealth({
      supported: true,
      state: "bus-off",
      tx_overruns: 4,
      tx_error_counter: -1,
      rx_error_counter: 1.5,
      error_frames: 2 ** 53,
      ack_errors: "5",
      rx_dropped: 7,
      bus_off_events: 0,
      status_error: "link down",
    });
    expect(s.state).toBe("bus-off");
    expect(s.counters).toEqual([
      { key: "bus_off_events", value: 0 },
      { key: "rx_dropped", value: 7 },
      { key: "tx_overruns", value: 4 },
    ]);
    expect(s.error).toBe("link down");
    expect(classifyBusHealth({ status_error: 5 }).error).toBe("");
  });

  it.each([
    [0, true, "unconfirmed", 0],
    [12, true, "confirmed", 12],
    [2 ** 53, true, "unavailable", null],
    [-1, true, "unavailable", null],
    ["12", true, "unavailable", null],
    [12, false, "disconnected", 12],
  ])("reception of %s (connected %s) → %s", (count, connected, kind, n) => {
    expect(classifyReception(count, connected)).toEqual({ kind, count: n });
  });
});

describe("bit rates", () => {
  it.each([
    [500000, "500 kbps"],
    [1000000, "1 Mbps"],
    [10400, "10400 bps"],
    [8000000, "8 Mbps"],
    [33333, "33333 bps"],
  ])("bitrateLabel(%i) → %j", (value, text) => {
    expect(bitrateLabel(value)).toBe(text);
  });

  it.each([
    [500000, 2000000],
    [5000000, 5000000],
  ])("choosing FD at %i sets the data rate to %i", (bitrate, data) => {
    expect(defaultDataBitrate(bitrate)).toBe(data);
  });
});

describe("reconnect banner", () => {
  it.each([
    [
      "scheduled with delay",
      { state: "scheduled", attempt: 1, delayMs: 4000 },
      "Connection lost. Retry (1)...",
      "warning",
      4000,
      1000,
    ],
    [
      "scheduled without delay",
      { state: "scheduled", attempt: 2 },
      "Connection lost. Retry (2)...",
      "warning",
      null,
      null,
    ],
    [
      "scheduled with delay 0",
      { state: "scheduled", attempt: 2, delayMs: 0 },
      "Connection lost. Retry (2)...",
      "warning",
      0,
      null,
    ],
    [
      "failed with error",
      { state: "failed", attempt: 3, error: "refused" },
      "Reconnect attempt 3 failed: refused",
      "error",
      null,
      null,
    ],
    ["failed", { state: "failed", attempt: 3, error: null }, "Reconnect attempt 3 failed.", "error", null, null],
    ["restored", { state: "restored", attempt: 4 }, "Reconnected on attempt 4.", "success", null, null],
  ])("%s", (_, status, text, tone, delay, start) => {
    const b = bannerFor(status, 1000, t);
    expect(b).toMatchObject({ text, tone, retryDelayMs: delay, retryStartMs: start });
  });

  it("ignores unknown steps", () => {
    expect(bannerFor({ state: "paused", attempt: 1 }, 0, t)).toBeNull();
  });

  it("counts down to 0 and never below; the progress follows", () => {
    const b = bannerFor({ state: "scheduled", attempt: 1, delayMs: 4000 }, 1000, t)!;
    expect(reconnectProgress(b, 1000)).toBe(1);
    expect(retryRemaining(b, 2000)).toBe(3000);
    expect(reconnectProgress(b, 2000)).toBe(0.75);
    expect(retryRemaining(b, 9000)).toBe(0);
    expect(reconnectProgress(b, 9000)).toBe(0);
    const noDelay = bannerFor({ state: "scheduled", attempt: 1 }, 1000, t)!;
    expect(retryRemaining(noDelay, 2000)).toBeNull();
    expect(reconnectProgress(noDelay, 2000)).toBeNull();
  });
});
