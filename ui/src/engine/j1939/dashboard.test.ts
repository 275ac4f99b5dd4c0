import { beforeEach, describe, expect, it } from "vitest";
import type { TransportMessage } from "../transport/types";
import { resetJ1939Catalog } from "./catalog";
import {
  DashboardState,
  buildDashboardModel,
  buildSparkline,
  formatDashboardValue,
  unitStyle,
  type DashboardModel,
} from "./dashboard";

const EEC1 = 0xf004;
const CCVS1 = 0xfef1;

/** EEC1 payload with the engine speed in rpm (0.125 rpm per bit) and 0 % torque. */
function eec1(rpm: number): number[] {
  const raw = Math.round(rpm / 0.125);
  return [0xf0, 0x7d, 0x7d, raw & 0xff, raw >> 8, 0xff, 0xff, 0xff];
}

function msg(
  t: number,
  pgn: number,
  sa: number,
  data: number[],
  kind?: TransportMessage["messageKind"],
): TransportMessage {
  return {
    timestamp_us: t,
    txId: (0x18 << 24) | (pgn << 8) | sa,
    direction: "unknown" as TransportMessage["direction"],
    data: Uint8Array.from(data),
    frameCount: 1,
    complete: true,
    frameIndices: [0],
    dlc: data.length,
    transportProtocol: "j1939",
    messageKind: kind,
    j1939Meta: { pgn, priority: 6, sourceAddress: sa },
  };
}

const fieldsOf = (m: DashboardModel) => [...m.ecuGroups.values()].flatMap((g) => g.fields);
const engineSpeed = (m: DashboardModel) => fieldsOf(m).find((f) => f.fieldName === "Engine Speed");

beforeEach(() => resetJ1939Catalog());

describe("buildDashboardModel", () => {
  it("hides a field until its value changes, then shows the samples taken since the start", () => {
    const s = new DashboardState();
    const list = [0, 1, 2].map((i) => msg(100_000 * (i + 1), EEC1, 0, eec1(1200)));
    expect(fieldsOf(buildDashboardModel(s, list, list.length, true, true))).toEqual([]);
    list.push(msg(400_000, EEC1, 0, eec1(1250)));
    const f = engineSpeed(buildDashboardModel(s, list, list.length, true, true))!;
    expect(f).toMatchObject({
      key: "0:61444:Engine Speed",
      numericValue: 1250,
      units: "rpm",
      lastUpdated: 400_000,
      hasVaried: true,
    });
    expect(f.history.map((h) => h.v)).toEqual([1200, 1200, 1200, 1250]);
    // The torque never changed: it stays hidden.
    expect(fieldsOf(buildDashboardModel(s, list, list.length, true, true)).map((x) => x.fieldName)).toEqual([
      "Engine Speed",
    ]);
  });

  it.each([
    ["30 ms apart: one sample", [100_000, 130_000], 1],
    ["60 ms apart: two samples", [100_000, 160_000], 2],
    ["first message below 50 ms: no sample until 50 ms", [10_000, 40_000, 50_000], 1],
    ["exactly 50 ms apart: both sampled", [50_000, 100_000], 2],
  ])("samples %s", (_name, times, samples) => {
    const s = new DashboardState();
    const list = times.map((t, i) => msg(t, EEC1, 0, eec1(1000 + i)));
    const f = engineSpeed(buildDashboardModel(s, list, list.length, true, true))!;
    expect(f.history.length).toBe(samples);
  });

  it("keeps the last 120 samples and stays varied after the value returns", () => {
    const s = new DashboardState();
    const list = Array.from({ length: 150 }, (_, i) => msg(50_000 * (i + 1), EEC1, 0, eec1(i === 1 ? 900 : 800)));
    const f = engineSpeed(buildDashboardModel(s, list, list.length, true, true))!;
    expect(f.history.length).toBe(120);
    expect(f.history[0].t).toBe(50_000 * 31);
    expect(f.hasVaried).toBe(true);
    expect(f.numericValue).toBe(800);
  });

  it("consumes nothing while hidden or not J1939, and catches up when shown", () => {
    const s = new DashboardState();
    const list = [msg(100_000, EEC1, 0, eec1(1000)), msg(200_000, EEC1, 0, eec1(1100))];
    expect(buildDashboardModel(s, list, 2, false, true).ecuGroups.size).toBe(0);
    expect(buildDashboardModel(s, list, 2, true, false).ecuGroups.size).toBe(0);
    expect(s.consumed).toBe(0);
    expect(engineSpeed(buildDashboardModel(s, list, 2, true, true))!.numericValue).toBe(1100);
    expect(s.consumed).toBe(2);
  });

  it("drops every state when the count shrinks (cleared or replaced list)", () => {
    const s = new DashboardState();
    const list = [msg(100_000, EEC1, 0, eec1(1000)), msg(200_000, EEC1, 0, eec1(1100))];
    expect(fieldsOf(buildDashboardModel(s, list, 2, true, true)).length).toBe(1);
    expect(fieldsOf(buildDashboardModel(s, [], 0, true, true))).toEqual([]);
    const replaced = [msg(100_000, EEC1, 0, eec1(1100))];
    expect(fieldsOf(buildDashboardModel(s, replaced, 1, true, true))).toEqual([]);
    expect(s.fields.get("0:61444:Engine Speed")!.initialValue).toBe(1100);
  });

  it("reads only payload messages with J1939 meta and skips values that are not available", () => {
    const s = new DashboardState();
    const notAvailable = [0xf0, 0x7d, 0x7d, 0xff, 0xff, 0xff, 0xff, 0xff];
    const list = [
      msg(100_000, EEC1, 0, eec1(1000)),
      msg(200_000, EEC1, 0, eec1(2000), "flow_control" as TransportMessage["messageKind"]),
      { ...msg(300_000, EEC1, 0, eec1(3000)), j1939Meta: undefined },
      msg(400_000, EEC1, 0, notAvailable),
      msg(500_000, EEC1, 0, eec1(1500)),
    ];
    const f = engineSpeed(buildDashboardModel(s, list, list.length, true, true))!;
    expect(f.history.map((h) => h.v)).toEqual([1000, 1500]);
  });

  it("groups by source address in order of first appearance, fields by PGN then name; unknown addresses get SA 0x..", () => {
    const s = new DashboardState();
    const speed = (kmh: number) => {
      const raw = Math.round(kmh * 256);
      return [0xff, raw & 0xff, raw >> 8, 0xff, 0xff, 0xff, 0xff, 0xff];
    };
    const list = [
      msg(100_000, CCVS1, 0x5a, speed(50)),
      msg(100_000, CCVS1, 0x00, speed(10)),
      msg(100_000, EEC1, 0x00, [0xf0, 0x7d, 100, 0x40, 0x1f, 0xff, 0xff, 0xff]),
      msg(200_000, CCVS1, 0x5a, speed(51)),
      msg(200_000, CCVS1, 0x00, speed(11)),
      msg(200_000, EEC1, 0x00, [0xf0, 0x7d, 110, 0x48, 0x1f, 0xff, 0xff, 0xff]),
    ];
    const m = buildDashboardModel(s, list, list.length, true, true);
    expect([...m.ecuGroups.keys()]).toEqual([0x5a, 0x00]);
    expect(m.ecuGroups.get(0x5a)!.name).toBe("SA 0x5A");
    expect(m.ecuGroups.get(0x00)!.name).toBe("Engine #1");
    expect(m.ecuGroups.get(0x00)!.fields.map((f) => f.fieldName)).toEqual([
      "Actual Engine - Percent Torque",
      "Engine Speed",
      "Wheel-Based Vehicle Speed",
    ]);
    expect(m.ecuGroups.get(0x00)!.fields[2]).toMatchObject({
      numericValue: 11,
      units: "km/h",
      pgnLabel: expect.stringContaining("CCVS1"),
    });
  });
});

describe("buildSparkline", () => {
  const samples = (...v: number[]) => v.map((x, i) => ({ t: i, v: x }));
  it.each([
    ["no samples", samples(), undefined],
    ["one sample", samples(5), undefined],
    [
      "rising line",
      samples(0, 10, 5),
      {
        linePath: "M2.0,34.0L70.0,2.0L138.0,18.0",
        fillPath: "M2.0,34.0L70.0,2.0L138.0,18.0L138.0,34.0L2.0,34.0Z",
        lo: 0,
        hi: 10,
      },
    ],
    [
      "flat line at the bottom margin, hi = lo + 1",
      samples(7, 7),
      { linePath: "M2.0,34.0L138.0,34.0", fillPath: "M2.0,34.0L138.0,34.0L138.0,34.0L2.0,34.0Z", lo: 7, hi: 8 },
    ],
  ])("%s", (_name, input, expected) => {
    expect(buildSparkline(input)).toEqual(expected);
  });
});

describe("formatDashboardValue and unit colours", () => {
  it.each([
    [123456.7, "123457"],
    [1234.5, "1234.5"],
    [12.3456, "12.35"],
    [1.23456, "1.235"],
    [-250.25, "-250.3"],
    [0, "0.000"],
  ])("%d → %s", (v, text) => expect(formatDashboardValue(v)).toBe(text));

  it.each([
    ["rpm", "#fb923c", "j1939-val-rpm"],
    ["km/h", "#4ade80", "j1939-val-speed"],
    ["deg C", "#22d3ee", "j1939-val-temp"],
    ["°C", "#22d3ee", "j1939-val-temp"],
    ["%", "#facc15", "j1939-val-percent"],
    ["V", "#c084fc", "j1939-val-voltage"],
    ["kPa", "#fb7185", "j1939-val-pressure"],
    ["km", "#34d399", "j1939-val-distance"],
    ["bar", "#60a5fa", "j1939-val-default"],
    ["toString", "#60a5fa", "j1939-val-default"],
  ])("%s", (units, stroke, valueClass) => expect(unitStyle(units)).toEqual({ stroke, valueClass }));
});
