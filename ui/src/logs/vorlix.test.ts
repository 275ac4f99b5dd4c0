import { describe, expect, it } from "vitest";
import { type TransportMessage } from "../engine";
import { decodeLogText } from "./detect";
import { seededRandom } from "../testing";
import { fixtureBytes } from "../testing/logFiles";
import {
  ArbitrationIndex,
  arbitrationFromCommand,
  findArbitration,
  isVorlixLog,
  parseAdapterCommand,
  parseVorlixTime,
  readVorlixLog,
  readVorlixLogInSlices,
  type ArbitrationRecord,
} from "./vorlix";

const HEAD = "#META,appInfo,test\n";

/** A type 0x34 arbitration command as the app writes it. */
function arb(request: number, pattern: number, mask: number, requestExt = 0, replyExt = 0, type = 0x34): string {
  const u32 = (v: number) => (v >>> 0).toString(16).padStart(8, "0");
  const u8 = (v: number) => v.toString(16).padStart(2, "0");
  return (
    "1f" +
    u8(type) +
    "000f" +
    "00" +
    u32(request) +
    u8(requestExt) +
    u32(pattern) +
    u32(mask) +
    u8(replyExt)
  ).toUpperCase();
}

/** Seconds since midnight as the log writes a time of day. */
function at(seconds: number): string {
  const ms = Math.round(seconds * 1000);
  const h = Math.floor(ms / 3_600_000);
  const m = Math.floor(ms / 60_000) % 60;
  const s = Math.floor(ms / 1000) % 60;
  return `${h}:${String(m).padStart(2, "0")}:${String(s).padStart(2, "0")}.${String(ms % 1000).padStart(3, "0")}`;
}

function read(lines: string[]) {
  return readVorlixLog(HEAD + lines.join("\n"));
}

function summary(m: TransportMessage) {
  return { tx: m.txId, rx: m.rxId, pairing: m.pairingType, dir: m.direction };
}

describe("isVorlixLog", () => {
  it.each([
    ["#META,appInfo,x", true],
    ["#META,adapterInfo,x", true],
    ["#META,timestamp,x\n#META,vendor,y", false],
    ["appInfo without metadata lines", false],
    [`#META,timestamp,x\n${"#".repeat(500)}\n#META,appInfo,y`, false],
  ])("%j → %s", (text, expected) => {
    expect(isVorlixLog(text)).toBe(expected);
  });
});

describe("times", () => {
  it.each([
    ["12:00:00.5", 43_200_500_000],
    ["12:00:00.05", 43_200_050_000],
    ["0:0:0.123456", 123_000],
    [" 23:59:59.999 ", 86_399_999_000],
    ["12:00:00", Number.NaN],
    ["12:00.000", Number.NaN],
    ["12:00:00.", Number.NaN],
    ["a:00:00.0", Number.NaN],
    [`${"9".repeat(400)}:00:00.0`, Number.NaN],
  ])("%j is %d µs", (text, us) => {
    expect(parseVorlixTime(text)).toBe(us);
  });

  it("moves times after midnight one day on, so durations and pairing hold", () => {
    const r = read([`${at(86_399.9)},7E0,22F190`, `${at(0.1)},7E8,62F190`, `${at(3600)},7E0,3E00`]);
    expect(r.isotpMessages.map((m) => m.timestamp_us)).toEqual([86_399_900_000, 86_400_100_000, 90_000_000_000]);
    expect(r.isotpMessages[1].rxId).toBe(0x7e0);
    expect(r.metadata.duration).toBe("60m 0.1s");
  });

  it("takes a jump back of up to 12 hours as it stands", () => {
    const r = read([`${at(50_000)},7E0,3E00`, `${at(50_000 - 43_200)},7E0,3E00`]);
    expect(r.isotpMessages[1].timestamp_us).toBe((50_000 - 43_200) * 1e6);
  });
});

describe("arbitration commands", () => {
  it("reads the big-endian fields of a 0x34 or 0x35 command", () => {
    const cmd = parseAdapterCommand(arb(0x18da10f1, 0x18daf110, 0xffffffff, 0x12, 0x34, 0x35));
    expect(cmd?.type).toBe(0x35);
    expect(arbitrationFromCommand(cmd!, 7)).toEqual({
      request: 0x18da10f1,
      requestExtension: 0x12,
      replyPattern: 0x18daf110,
      replyMask: 0xffffffff,
      replyExtension: 0x34,
      timestamp_us: 7,
    });
  });

  it.each([
    ["another first byte", "1E" + arb(0x7e0, 0x7e8, 0x7ff).slice(2)],
    ["a payload shorter than its length", arb(0x7e0, 0x7e8, 0x7ff).slice(0, -2)],
    ["another type", arb(0x7e0, 0x7e8, 0x7ff, 0, 0, 0x33)],
    ["fewer than 15 payload bytes", "1F34000E" + arb(0x7e0, 0x7e8, 0x7ff).slice(8, -2)],
  ])("ignores %s", (_, hex) => {
    const r = read([`${at(0)},WRITE,${hex}`, `${at(0.1)},7E0,22F190`]);
    expect(r.isotpMessages[0].rxId).toBeUndefined();
  });
});

describe("pairing", () => {
  it.each<[string, string[], Array<ReturnType<typeof summary>>]>([
    [
      "a physical pair",
      [`${at(0)},7E0,22F190`, `${at(0.05)},7E8,62F19001`],
      [
        { tx: 0x7e0, rx: 0x7e8, pairing: undefined, dir: "request" },
        { tx: 0x7e8, rx: 0x7e0, pairing: undefined, dir: "response" },
      ],
    ],
    [
      "a negative response to service 0x22",
      [`${at(0)},7E0,22F190`, `${at(0.05)},7E8,7F2231`],
      [
        { tx: 0x7e0, rx: 0x7e8, pairing: undefined, dir: "request" },
        { tx: 0x7e8, rx: 0x7e0, pairing: undefined, dir: "response" },
      ],
    ],
    [
      "a request answered by two ECUs",
      [`${at(0)},7DF,0100`, `${at(0.05)},7E8,4100BE3EA813`, `${at(0.06)},7E9,410080000000`],
      [
        { tx: 0x7df, rx: 0x7df, pairing: "functional", dir: "request" },
        { tx: 0x7e8, rx: 0x7df, pairing: "functional", dir: "response" },
        { tx: 0x7e9, rx: 0x7df, pairing: "functional", dir: "response" },
      ],
    ],
    [
      "one ECU answering twice (response pending, then the answer)",
      [`${at(0)},7E0,3101FF00`, `${at(0.05)},7E8,7F3178`, `${at(2)},7E8,7101FF00`],
      [
        { tx: 0x7e0, rx: 0x7e8, pairing: undefined, dir: "request" },
        { tx: 0x7e8, rx: 0x7e0, pairing: undefined, dir: "response" },
        { tx: 0x7e8, rx: 0x7e0, pairing: undefined, dir: "response" },
      ],
    ],
    [
      "a response 6.2 s late, with an arbitration written before it",
      [`${at(0)},WRITE,${arb(0x7e0, 0x7e8, 0x7ff)}`, `${at(0.1)},7E0,22F190`, `${at(6.3)},7E8,62F190`],
      [
        { tx: 0x7e0, rx: 0x7e8, pairing: undefined, dir: "request" },
        { tx: 0x7e8, rx: 0x7e0, pairing: undefined, dir: "response" },
      ],
    ],
    [
      "a response 6.2 s late without arbitration",
      [`${at(0.1)},7E0,22F190`, `${at(6.3)},7E8,62F190`],
      [
        { tx: 0x7e0, rx: undefined, pairing: undefined, dir: "request" },
        { tx: 0x7e8, rx: undefined, pairing: undefined, dir: "response" },
      ],
    ],
    [
      "a functional arbitration",
      [`${at(0)},WROTE,${arb(0x7df, 0x7e8, 0x7f8)}`, `${at(0.1)},7DF,0100`, `${at(0.15)},7E8,4100`],
      [
        { tx: 0x7df, rx: 0x7df, pairing: "functional", dir: "request" },
        { tx: 0x7e8, rx: 0x7df, pairing: "functional", dir: "response" },
      ],
    ],
    [
      "an arbitration for another tester",
      [`${at(0)},WRITE,${arb(0x7e1, 0x7e9, 0x7ff)}`, `${at(0.1)},7E0,22F190`, `${at(0.15)},7E9,62F190`],
      [
        { tx: 0x7e0, rx: undefined, pairing: undefined, dir: "request" },
        { tx: 0x7e9, rx: 0x7e1, pairing: undefined, dir: "response" },
      ],
    ],
    [
      "a request no one answers, under a physical arbitration",
      [`${at(0)},WRITE,${arb(0x7e0, 0x7e8, 0x7ff)}`, `${at(0.1)},7E0,3E00`],
      [{ tx: 0x7e0, rx: 0x7e8, pairing: undefined, dir: "request" }],
    ],
    [
      "the next request from the same sender ending the responder search",
      [`${at(0)},7E0,22F190`, `${at(0.1)},7E0,22F187`, `${at(0.2)},7E8,62F187`],
      [
        { tx: 0x7e0, rx: undefined, pairing: undefined, dir: "request" },
        { tx: 0x7e0, rx: 0x7e8, pairing: undefined, dir: "request" },
        { tx: 0x7e8, rx: 0x7e0, pairing: undefined, dir: "response" },
      ],
    ],
  ])("%s", (_, lines, expected) => {
    expect(read(lines).isotpMessages.map(summary)).toEqual(expected);
  });

  it("applies an arbitration written 0.3 s after a message, not one written 0.7 s after", () => {
    const late = (delay: number) =>
      read([`${at(10)},7E8,62F190`, `${at(10 + delay)},WRITE,${arb(0x7e0, 0x7e8, 0x7ff)}`]).isotpMessages[0].rxId;
    expect(late(0.3)).toBe(0x7e0);
    expect(late(0.7)).toBeUndefined();
  });

  it("prefers the last arbitration at or before a message over a later one", () => {
    const r = read([
      `${at(1)},WRITE,${arb(0x7e0, 0x7e8, 0x7ff)}`,
      `${at(2)},WRITE,${arb(0x7e2, 0x7e8, 0x7ff)}`,
      `${at(10)},7E8,62F190`,
      `${at(10.2)},WRITE,${arb(0x7e4, 0x7e8, 0x7ff)}`,
    ]);
    expect(r.isotpMessages[0].rxId).toBe(0x7e2);
  });

  it("marks messages under an arbitration with an extension byte as extended addressing", () => {
    const normal = read([
      `${at(0)},WRITE,${arb(0x7e0, 0x7e8, 0x7ff)}`,
      `${at(0.1)},7E0,22F190`,
      `${at(0.2)},7E8,62F190`,
    ]);
    expect(normal.metadata.isotpAddressing).toBe("normal");
    for (const m of normal.isotpMessages) {
      expect(m.transportProtocol).toBe("isotp");
      expect(m).not.toHaveProperty("extendedAddr");
    }
    const ext = read([
      `${at(0)},WRITE,${arb(0x6f1, 0x612, 0x7ff, 0x12, 0xf1)}`,
      `${at(0.1)},6F1,22F190`,
      `${at(0.2)},612,62F190`,
    ]);
    expect(ext.metadata.isotpAddressing).toBe("extended");
    expect(ext.isotpMessages.map((m) => [m.extendedAddr, m.transportProtocol])).toEqual([
      [0x12, "isotp-cea"],
      [0xf1, "isotp-cea"],
    ]);
  });

  it("builds the message records the views read", () => {
    const [m] = read([`${at(1)},7E0,22F190`]).isotpMessages;
    expect(Object.keys(m)).toEqual([
      "timestamp_us",
      "txId",
      "direction",
      "data",
      "frameCount",
      "complete",
      "frameIndices",
      "dlc",
      "transportProtocol",
      "messageKind",
    ]);
    expect(m).toEqual({
      timestamp_us: 1_000_000,
      txId: 0x7e0,
      direction: "request",
      data: Uint8Array.of(0x22, 0xf1, 0x90),
      frameCount: 1,
      complete: true,
      frameIndices: [],
      dlc: 8,
      transportProtocol: "isotp",
      messageKind: "payload",
    });
  });
});

describe("metadata", () => {
  it.each<[string, string[], string | undefined]>([
    ["one requester", [`${at(0)},7E0,22F190`], "0x7E0"],
    ["one requester in F0-FF among others", [`${at(0)},7E0,22F190`, `${at(1)},F1,22F190`], "0xF1"],
    ["two in F0-FF", [`${at(0)},F1,22F190`, `${at(1)},F4,22F190`], undefined],
    ["none", [`${at(0)},7E8,62F190`], undefined],
    ["only non-diagnostic first bytes", [`${at(0)},7E0,0F`], undefined],
  ])("tester address with %s", (_, lines, tester) => {
    expect(read(lines).metadata.testerAddress).toBe(tester);
  });

  it("counts malformed lines once each, with their numbers", () => {
    const r = readVorlixLog(
      [
        HEAD.trim(),
        "",
        `${at(0)},7E8,0G`,
        `${at(1)},7E9,ZZ`,
        "nonsense",
        `${at(2)}`,
        `${at(3)},xyz,01`,
        `${at(4)},7EA`,
        `${at(5)},7EB,012`,
      ].join("\n"),
    );
    expect(r.isotpMessages.map((m) => [m.txId, Array.from(m.data)])).toEqual([
      [0x7e8, [0x00]],
      [0x7eb, [0x01, 0x02]],
    ]);
    expect(r.metadata.malformedLineCount).toBe(7);
    expect(r.metadata.malformedLineNumbers).toEqual([3, 4, 5, 6, 7]);
    // The two-field line never reaches the address.
    expect(r.metadata.ecuAddresses).toEqual(["0x7E8", "0x7E9", "0x7EB"]);
  });

  it.each<[string, string, string | undefined]>([
    ["keeps commas in the value", "#META,vin,WVW,ZZZ", "WVW,ZZZ"],
    ["ignores a key without value", "#META,vin", "WBADP5555E1234567"],
    ["leaves an empty VIN to the messages", "#META,vin,", "WBADP5555E1234567"],
  ])("#META %s", (_, line, vin) => {
    const r = readVorlixLog([HEAD.trim(), line, `${at(0)},7E8,62F1905742414450353535354531323334353637`].join("\n"));
    expect(r.metadata.vin).toBe(vin);
  });

  it("reads the fixture session", () => {
    const r = readVorlixLog(decodeLogText(fixtureBytes("session.vorlix.log")));
    expect(r.metadata).toEqual({
      type: "vorlix",
      messageCount: 4,
      errorCount: 1,
      ecuAddresses: ["0x7E0", "0x7E8"],
      timestamp: "2025-12-20T23:59:58",
      appInfo: "Vorlix iOS 2.4 (118)",
      adapterInfo: "VX-200 1.9.3",
      vendor: "Demo Motors",
      ecu: "Engine",
      task: "read,all DTCs",
      vin: "WBADP5555E1234567",
      testerAddress: "0x7E0",
      isotpAddressing: "normal",
      oobCount: 1,
      unsolCount: 1,
      malformedLineCount: 1,
      malformedLineNumbers: [18],
      duration: "2.30 s",
    });
    expect(r.isotpMessages.map(summary)).toEqual([
      { tx: 0x7e0, rx: 0x7e8, pairing: undefined, dir: "request" },
      { tx: 0x7e8, rx: 0x7e0, pairing: undefined, dir: "response" },
      { tx: 0x7e0, rx: 0x7e8, pairing: undefined, dir: "request" },
      { tx: 0x7e8, rx: 0x7e0, pairing: undefined, dir: "response" },
    ]);
  });

  it("reports 0-50 while reading lines and 50-100 while pairing", () => {
    const lines = Array.from({ length: 2500 }, (_, i) => `${at(i / 100)},${i % 2 ? "7E8,62F190" : "7E0,22F190"}`);
    const reports: Array<[number, number]> = [];
    const r = readVorlixLog(lines.join("\n"), (p, n) => reports.push([p, n]));
    expect(reports.slice(0, 3)).toEqual([
      [0, 1],
      [20, 1001],
      [40, 2001],
    ]);
    expect(reports.slice(3)).toEqual([
      [50, 1],
      [60, 501],
      [70, 1001],
      [80, 1501],
      [90, 2001],
      [100, 2500],
    ]);
    expect(r.metadata.malformedLineCount).toBe(0);
  });
});

describe("reading in slices", () => {
  /** Sessions with arbitrations, functional requests, a malformed line and a midnight crossing. */
  function sessionLog(n: number): string {
    const lines = ["#META,vin,", "#META,task,slices"];
    for (let i = 0; lines.length < n; i++) {
      const t = (86_390 + i * 0.01) % 86_400;
      if (i % 500 === 0)
        lines.push(`${at(t)},WRITE,${arb(i % 1000 === 0 ? 0x7e0 : 0x7df, 0x7e8, i % 1000 === 0 ? 0xffffffff : 0x7f0)}`);
      else if (i === 12_345) lines.push(`${at(t)},7E0,not hex`);
      else if (i % 3 === 0) lines.push(`${at(t)},7E0,22F1${(i % 256).toString(16).padStart(2, "0")}`);
      else lines.push(`${at(t)},${i % 3 === 1 ? "7E8" : "7E9"},62F190${(i % 256).toString(16).padStart(2, "0")}`);
    }
    return lines.join("\n");
  }

  it("gives what reading in one piece gives, whatever falls on a slice boundary", async () => {
    for (const n of [9_999, 10_000, 10_001, 25_003]) {
      const text = sessionLog(n);
      const whole: Array<[number, number]> = [];
      const sliced: Array<[number, number]> = [];
      const expected = readVorlixLog(text, (p, c) => whole.push([p, c]));
      const got = await readVorlixLogInSlices(text, (p, c) => sliced.push([p, c]));
      expect(got).toEqual(expected);
      expect(sliced).toEqual(whole);
      expect(got.metadata.malformedLineCount).toBe(n > 12_347 ? 1 : 0);
    }
  });

  it("lets the event loop run between slices of both passes, with the progress moving on", async () => {
    const text = sessionLog(40_000);
    const seenByTicks: number[] = [];
    let last = -1;
    let running = true;
    const tick = () => {
      seenByTicks.push(last);
      if (running) setImmediate(tick);
    };
    setImmediate(tick);
    await readVorlixLogInSlices(text, (p) => (last = p));
    running = false;
    const distinct = [...new Set(seenByTicks)];
    // Other callbacks ran while the line pass was under way and again while pairing.
    expect(distinct.some((p) => p > 0 && p < 50)).toBe(true);
    expect(distinct.some((p) => p >= 50 && p < 100)).toBe(true);
    expect(distinct).toEqual([...distinct].sort((a, b) => a - b));
  });
});

describe("randomised logs", () => {
  function randomRecords(rnd: () => number, n: number): ArbitrationRecord[] {
    const ids = [0x7e0, 0x7e8, 0x7df, 0x7e1, 0x7e9, 0x18da10f1, 0x18daf110];
    const masks = [0xffffffff, 0x7ff, 0x7f0, 0x1fffff00];
    const out: ArbitrationRecord[] = [];
    let t = 0;
    for (let i = 0; i < n; i++) {
      // Mostly rising, sometimes out of order, as hand-edited logs are.
      t += rnd() < 0.1 ? -Math.floor(rnd() * 2e6) : Math.floor(rnd() * 6e5);
      out.push({
        request: ids[Math.floor(rnd() * ids.length)],
        requestExtension: 0,
        replyPattern: ids[Math.floor(rnd() * ids.length)],
        replyMask: masks[Math.floor(rnd() * masks.length)],
        replyExtension: 0,
        timestamp_us: t,
      });
    }
    return out;
  }

  it("the arbitration index answers as the walk over the list does", () => {
    const rnd = seededRandom(0x5eed);
    for (let round = 0; round < 20; round++) {
      const records = randomRecords(rnd, 1 + Math.floor(rnd() * 60));
      const index = new ArbitrationIndex(records);
      const span = records.reduce((m, r) => Math.max(m, r.timestamp_us), 0) + 1e6;
      for (let q = 0; q < 200; q++) {
        const t = Math.floor(rnd() * span) - 5e5;
        const dir = rnd() < 0.5 ? "request" : "response";
        const addr = [0x7e0, 0x7e8, 0x7df, 0x7e9, 0x7ea, 0x18da10f1, 0x18daf110][Math.floor(rnd() * 7)];
        expect(index.find(t, dir, addr)).toBe(findArbitration(records, t, dir, addr));
      }
    }
  });

  it("pairs a response only with an earlier request of its service, at most 5 s before", () => {
    const rnd = seededRandom(42);
    for (let round = 0; round < 30; round++) {
      const lines: string[] = [];
      let t = 1000;
      for (let i = 0; i < 80; i++) {
        t += rnd() * 3;
        const tester = [0x7e0, 0x7df, 0xf1][Math.floor(rnd() * 3)];
        const ecu = [0x7e8, 0x7e9, 0x10][Math.floor(rnd() * 3)];
        const sid = [0x10, 0x22, 0x3e][Math.floor(rnd() * 3)];
        if (rnd() < 0.5) lines.push(`${at(t)},${tester.toString(16)},${sid.toString(16)}01`);
        else if (rnd() < 0.8) lines.push(`${at(t)},${ecu.toString(16)},${(sid + 0x40).toString(16)}01`);
        else lines.push(`${at(t)},${ecu.toString(16)},7F${sid.toString(16)}78`);
      }
      const messages = read(lines).isotpMessages;
      messages.forEach((m, i) => {
        if (m.direction !== "response" || m.rxId === undefined) return;
        const sid = m.data[0] === 0x7f ? m.data[1] : m.data[0] - 0x40;
        const earlier = messages
          .slice(0, i)
          .filter(
            (q) =>
              q.direction === "request" &&
              q.txId === m.rxId &&
              q.data[0] === sid &&
              m.timestamp_us - q.timestamp_us <= 5e6,
          );
        expect(earlier.length).toBeGreaterThan(0);
      });
    }
  });
});
