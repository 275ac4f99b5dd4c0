import { describe, expect, it } from "vitest";
import {
  assembleTransferPayload,
  conversationPairKey,
  createSmartCaptureState,
  extractTransferData,
  findTransferSession,
  isSmartCaptureActive,
  isSmartCaptureRelevant,
  rebuildSmartCapture,
  recordSmartCaptureMessage,
  resetSmartCapture,
  smartCaptureAvailability,
  smartCaptureServiceId,
  snapshotSmartCapture,
  type SmartCaptureState,
} from "./smartCapture";
import { TransportDecoderManager } from "./transport/manager";
import { isotpMessage, seededRandom } from "../testing";
import type { Direction, TransportMessage, TransportProtocol } from "./transport/types";

const msg = isotpMessage;

function record(state: SmartCaptureState, ...messages: TransportMessage[]): void {
  for (const m of messages) recordSmartCaptureMessage(m, state);
}

describe("keys", () => {
  it.each([
    [msg(0x7e0, 0x7e8, "request", "22F190"), "2016-2024"],
    [msg(0x7e8, 0x7e0, "response", "62F190"), "2016-2024"],
    [msg(0x6f1, 0x612, "request", "22F190", { extendedAddr: 0x1a }), "1554-1777-x1a"],
    [msg(0x7df, undefined, "request", "0100"), undefined],
  ])("pair key %#", (m, key) => {
    expect(conversationPairKey(m)).toBe(key);
  });

  it.each([
    ["request", "22F190", {}, 0x22],
    ["response", "62F190", {}, 0x22],
    ["response", "7F2231", {}, 0x22],
    ["response", "7F", {}, undefined],
    ["response", "3E00", {}, undefined],
    ["request", "", {}, undefined],
    ["request", "22F190", { messageKind: "transport" as const }, undefined],
  ])("service id of %s %s", (dir, data, extra, sid) => {
    expect(smartCaptureServiceId(msg(0x7e0, 0x7e8, dir as Direction, data, extra))).toBe(sid);
  });
});

describe("generic relevance", () => {
  it("a request and its answer on one pair confirm the service for the pair", () => {
    const s = createSmartCaptureState();
    const req = msg(0x7e0, 0x7e8, "request", "22F190");
    const res = msg(0x7e8, 0x7e0, "response", "62F190");
    record(s, req, res);
    expect(s.confirmed.has(`${0x22}|2016-2024`)).toBe(true);
    expect(isSmartCaptureRelevant(req, s)).toBe(true);
    expect(isSmartCaptureRelevant(res, s)).toBe(true);
  });

  it("a request becomes relevant once anybody answers its service (also negatively)", () => {
    const s = createSmartCaptureState();
    const req = msg(0x6f1, 0x6f2, "request", "22F190");
    record(s, req);
    expect(isSmartCaptureRelevant(req, s)).toBe(false);
    record(s, msg(0x655, undefined, "response", "7F2231"));
    expect(isSmartCaptureRelevant(req, s)).toBe(true);
  });

  it.each([
    ["functional from 0x7DF", msg(0x7df, undefined, "request", "0100"), true],
    ["29-bit functional 18DB33F1", msg(0x18db33f1, undefined, "request", "22F190"), true],
    ["tester 0x7E3", msg(0x7e3, undefined, "request", "1003"), true],
    ["functional pairing type", msg(0x123, undefined, "request", "1001", { pairingType: "functional" }), true],
    ["0x50 is no request service", msg(0x7e0, undefined, "request", "5001"), false],
    ["answer without any request", msg(0x7e8, 0x7e0, "response", "62F190"), false],
    [
      "transport message",
      msg(0x300, 0x740, "request", "A00F8AFF4AFF", { transportProtocol: "tp20", messageKind: "transport" }),
      false,
    ],
    ["K-Line", msg(0x10, 0xf1, "response", "7F", { transportProtocol: "kline" }), true],
  ])("%s", (_, m, relevant) => {
    expect(isSmartCaptureRelevant(m, createSmartCaptureState())).toBe(relevant);
  });

  it("several responders to one requester make the service a broadcast service", () => {
    const s = createSmartCaptureState();
    record(
      s,
      msg(0x700, 0x701, "request", "3E00"),
      msg(0x701, 0x700, "response", "7E00"),
      msg(0x702, 0x700, "response", "7E00"),
    );
    expect(s.broadcastSids.has(0x3e)).toBe(true);
  });

  it("a snapshot keeps its answers while recording goes on", () => {
    const s = createSmartCaptureState();
    const req = msg(0x6f1, 0x6f2, "request", "2EF190AA");
    record(s, req);
    const frozen = snapshotSmartCapture(s);
    record(s, msg(0x6f2, 0x6f1, "response", "6EF190"));
    expect(isSmartCaptureRelevant(req, s)).toBe(true);
    expect(frozen(req)).toBe(false);
  });

  it("reset empties every part; a rebuild equals recording live", () => {
    const s = createSmartCaptureState();
    const list = [msg(0x7e0, 0x7e8, "request", "1003"), msg(0x7e8, 0x7e0, "response", "5003")];
    record(s, ...list);
    resetSmartCapture(s);
    expect(Object.values(s).every((v) => (v as Set<unknown>).size === 0)).toBe(true);
    rebuildSmartCapture(list, s);
    expect(s.confirmed.size).toBe(1);
  });
});

describe("CCP", () => {
  const ccp = (tx: number, rx: number | undefined, dir: Direction, data: string, t: number) =>
    msg(tx, rx, dir, data, { transportProtocol: "ccp", timestamp_us: t });
  /** Commands with the given counters from 0x100, each answered positively by 0x101. */
  function exchange(s: SmartCaptureState, cmds: Array<[number, number]>, gapUs = 1000): void {
    let t = 0;
    for (const [code, ctr] of cmds) {
      const c = (n: number) => n.toString(16).padStart(2, "0");
      record(s, ccp(0x100, 0x101, "request", `${c(code)}${c(ctr)}0000`, t));
      record(s, ccp(0x101, 0x100, "response", `FF00${c(ctr)}`, t + 500));
      t += gapUs;
    }
  }

  it.each([
    [
      "CONNECT then one sequential command",
      [
        [0x01, 0],
        [0x0c, 1],
      ],
      true,
    ],
    [
      "three sequential commands without CONNECT",
      [
        [0x0c, 5],
        [0x0c, 6],
        [0x0c, 7],
      ],
      true,
    ],
    [
      "counters with gaps",
      [
        [0x0c, 5],
        [0x0c, 7],
        [0x0c, 9],
      ],
      false,
    ],
    [
      "counter wraps mod 256",
      [
        [0x0c, 254],
        [0x0c, 255],
        [0x0c, 0],
      ],
      true,
    ],
  ] as Array<[string, Array<[number, number]>, boolean]>)("%s", (_, cmds, confirmed) => {
    const s = createSmartCaptureState();
    exchange(s, cmds);
    expect(s.confirmedCcpPairs.has("256-257")).toBe(confirmed);
    const payload = ccp(0x101, 0x100, "response", "FF000312", 10_000);
    expect(isSmartCaptureRelevant(payload, s)).toBe(confirmed);
  });

  it("a reply 5 s or more after its command is not matched", () => {
    const s = createSmartCaptureState();
    exchange(s, [
      [0x0c, 5],
      [0x0c, 6],
    ]);
    record(s, ccp(0x100, 0x101, "request", "0C070000", 100_000));
    record(s, ccp(0x101, 0x100, "response", "FF0007", 100_000 + 5_000_000));
    expect(s.confirmedCcpPairs.size).toBe(0);
  });
});

describe("XCP", () => {
  const xcp = (tx: number, rx: number | undefined, dir: Direction, data: string, t = 0) =>
    msg(tx, rx, dir, data, { transportProtocol: "xcp", timestamp_us: t });

  it("CONNECT answered FF, then any command answered FE confirms the pair", () => {
    const s = createSmartCaptureState();
    record(s, xcp(0x200, 0x201, "request", "FF00"), xcp(0x201, 0x200, "response", "FF"));
    expect(s.confirmedXcpPairs.size).toBe(0);
    record(s, xcp(0x200, 0x201, "request", "F4"), xcp(0x201, 0x200, "response", "FE20"));
    expect(s.confirmedXcpPairs.has("512-513")).toBe(true);
    expect(isSmartCaptureRelevant(xcp(0x201, 0x200, "response", "0011"), s)).toBe(true);
  });

  it("an answer before any CONNECT answer does not count", () => {
    const s = createSmartCaptureState();
    record(s, xcp(0x200, 0x201, "request", "F4"), xcp(0x201, 0x200, "response", "FF"));
    record(s, xcp(0x200, 0x201, "request", "F4"), xcp(0x201, 0x200, "response", "FF"));
    expect(s.confirmedXcpPairs.size).toBe(0);
  });
});

describe("availability", () => {
  it.each([
    ["normal", false, true, "available", true],
    ["normal", false, false, "available", false],
    ["kline", false, true, "available", true],
    ["ccp", false, false, "automatic", true],
    ["xcp", false, false, "automatic", true],
    ["j1939", false, true, "unavailable", false],
    ["tp20", false, true, "unavailable", false],
    ["normal", true, true, "unavailable", false],
  ] as const)("%s (message-only %s, switch %s)", (mode, messageOnly, smartHints, availability, active) => {
    expect(smartCaptureAvailability(mode, messageOnly)).toBe(availability);
    expect(isSmartCaptureActive(mode, smartHints, messageOnly)).toBe(active);
  });
});

describe("transfer sessions", () => {
  const conv = (list: Array<[Direction, string]>, protocol: TransportProtocol = "isotp") =>
    list.map(([dir, data], i) =>
      msg(dir === "request" ? 0x7e0 : 0x7e8, dir === "request" ? 0x7e8 : 0x7e0, dir, data, {
        transportProtocol: protocol,
        timestamp_us: i,
      }),
    );
  const download = conv([
    ["request", "3400440001000000001000"],
    ["response", "74"],
    ["request", "3601AABB"],
    ["response", "7601"],
    ["request", "3602CC"],
    ["response", "7602"],
    ["request", "37"],
    ["response", "77"],
  ]);

  it.each([2, 4])("selecting the TransferData at %i finds the whole download", (index) => {
    const r = extractTransferData(download, index);
    expect(r.isTransferData).toBe(true);
    expect(r.session).toMatchObject({
      startIndex: 0,
      endIndex: 6,
      direction: "download",
      targetAddress: 0x00010000n,
      targetSize: 0x1000n,
      transferDataIndices: [2, 3, 4, 5],
    });
    expect([...r.payload]).toEqual([0xaa, 0xbb, 0xcc]);
  });

  it("an upload takes the responses, which carry more bytes", () => {
    const upload = conv([
      ["request", "3500440001000000001000"],
      ["response", "75"],
      ["request", "3601"],
      ["response", "7601DDEE"],
      ["request", "3602"],
      ["response", "7602FF"],
      ["request", "37"],
    ]);
    const r = extractTransferData(upload, 3);
    expect(r.session?.direction).toBe("upload");
    expect([...r.payload]).toEqual([0xdd, 0xee, 0xff]);
  });

  it("a 4-byte address above 2^31 stays unsigned", () => {
    const list = conv([
      ["request", "340044800000000000FF00"],
      ["request", "360112"],
    ]);
    expect(findTransferSession(list, 1)?.targetAddress).toBe(0x80000000n);
  });

  it("K-Line TransferData has a 1-byte header", () => {
    const list = conv([["request", "36AABB"]], "kline");
    expect([...extractTransferData(list, 0).payload]).toEqual([0xaa, 0xbb]);
  });

  it("a 37 between the 34 and the selected message starts the session at the selection", () => {
    const list = conv([
      ["request", "3400440001000000001000"],
      ["request", "360111"],
      ["request", "37"],
      ["request", "360222"],
    ]);
    const s = findTransferSession(list, 3)!;
    expect(s).toMatchObject({ startIndex: 3, endIndex: 3, direction: "download" });
    expect(s.targetAddress).toBeUndefined();
    expect(s.targetSize).toBeUndefined();
  });

  it("another conversation's messages are passed over", () => {
    const list = [...download];
    list.splice(3, 0, msg(0x7e1, 0x7e9, "request", "37"));
    expect(findTransferSession(list, 2)?.startIndex).toBe(0);
  });

  it.each([
    ["no selection", null],
    ["not TransferData", 1],
    ["out of range", 99],
  ])("%s gives nothing", (_, index) => {
    const r = extractTransferData(download, index);
    expect(r).toEqual({ isTransferData: false, session: undefined, payload: new Uint8Array(0) });
  });

  it("a tie in payload bytes goes to the responses", () => {
    const list = conv([
      ["request", "3601AA"],
      ["response", "7601BB"],
    ]);
    expect([...assembleTransferPayload(list, findTransferSession(list, 0)!)]).toEqual([0xbb]);
  });
});

describe("rebuild equals live recording", () => {
  function decodeRandomStream(pairs: number[][]): { messages: TransportMessage[]; live: SmartCaptureState } {
    const rnd = seededRandom(7);
    const manager = new TransportDecoderManager();
    const live = createSmartCaptureState();
    const messages: TransportMessage[] = [];
    const sids = [0x10, 0x22, 0x27, 0x3e, 0x19, 0x31];
    let t = 0;
    for (let i = 0; i < 3000; i++) {
      const [a, b] = pairs[Math.floor(rnd() * pairs.length)];
      const sid = sids[Math.floor(rnd() * sids.length)];
      const answer = rnd() < 0.7 ? sid + 0x40 : 0x7f;
      for (const [id, data] of [
        [a, [0x02, sid, 0x01, 0, 0, 0, 0, 0]],
        [b, answer === 0x7f ? [0x03, 0x7f, sid, 0x31, 0, 0, 0, 0] : [0x02, answer, 0x01, 0, 0, 0, 0, 0]],
      ] as Array<[number, number[]]>) {
        t += 100;
        const m = manager.processFrame({ timestamp_us: t, id, dlc: 8, data }, i);
        if (m) {
          recordSmartCaptureMessage(m, live);
          messages.push(m);
        }
      }
    }
    return { messages, live };
  }

  it("is the same state when the decoder knows each receiver at once", () => {
    const { messages, live } = decodeRandomStream([
      [0x7e0, 0x7e8],
      [0x7e1, 0x7e9],
    ]);
    const rebuilt = createSmartCaptureState();
    rebuildSmartCapture(messages, rebuilt);
    expect(rebuilt).toEqual(live);
    expect(live.confirmed.size).toBeGreaterThan(0);
  });

  it("gives the same relevance answers when receivers are paired later", () => {
    // The decoder fills in a request's rxId when the answer arrives, after the
    // request was recorded, so a rebuild confirms more pairs; the answers of
    // the relevance test do not change (a confirmed pair implies rule 7).
    const { messages, live } = decodeRandomStream([
      [0x7e0, 0x7e8],
      [0x6f1, 0x612],
    ]);
    const rebuilt = createSmartCaptureState();
    rebuildSmartCapture(messages, rebuilt);
    for (const m of messages) expect(isSmartCaptureRelevant(m, rebuilt)).toBe(isSmartCaptureRelevant(m, live));
  });
});
