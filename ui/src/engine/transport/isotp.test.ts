import { describe, expect, it } from "vitest";
import {
  addressDirection,
  couldAnswer,
  getRequestSid,
  inferRxId,
  IsoTpDecoder,
  MAX_PENDING_MESSAGES,
  PendingMessages,
  resolveDirection,
} from "./isotp";
import type { IsoTpPendingMessage, PendingRequest } from "./isotp";
import { bytes, feed, frame, hex, seededRandom } from "../../testing";
import { isRequestSid, isResponsePendingNrc, isResponseSid } from "./types";
import type { CanFrame, TransportMessage } from "./types";

const S = 1_000_000;

describe("service identifier tests", () => {
  it.each([
    [0x00, false, false],
    [0x01, true, false],
    [0x0a, true, false],
    [0x0b, false, false],
    [0x10, true, false],
    [0x3e, true, false],
    [0x3f, false, false],
    [0x40, false, false],
    [0x41, false, true],
    [0x7f, false, true],
    [0x80, false, false],
    [0x83, true, false],
    [0x87, true, false],
    [0x88, false, false],
    [0xbf, false, false],
    [0xc0, false, true],
    [0xff, false, true],
  ])("0x%s: request %s, response %s", (sid, req, resp) => {
    expect(isRequestSid(sid)).toBe(req);
    expect(isResponseSid(sid)).toBe(resp);
  });

  it.each([
    ["7F 22 78", true],
    ["7F 22 31", false],
    ["7F 22", false],
    ["62 F1 78", false],
  ])("isResponsePendingNrc(%s) = %s", (bytes, want) => {
    expect(isResponsePendingNrc(hex(bytes))).toBe(want);
  });

  it.each([
    ["request", "10 03", 0x10],
    ["response", "50 03", 0x10],
    ["response", "7F 22 78", 0x22],
    ["response", "7F", undefined],
    ["response", "40 00", 0x00],
    ["response", "3F 00", undefined],
    ["request", "", undefined],
  ] as const)("getRequestSid(%s, %s) = %s", (dir, bytes, want) => {
    expect(getRequestSid(dir, hex(bytes))).toBe(want);
  });
});

describe("direction and peer identifier", () => {
  it.each([
    [0x7df, "request", 0x7e8],
    [0x7e0, "request", 0x7e8],
    [0x7e7, "request", 0x7ef],
    [0x7e8, "response", 0x7e0],
    [0x7ef, "response", 0x7e7],
    [0x7f0, undefined, undefined],
    [0x18db33f1, "request", undefined],
    [0x18daf110, "response", 0x18da10f1],
    [0x18da10f1, "request", 0x18daf110],
    [0x18daf1f2, "response", 0x18daf2f1], // target address row wins
    [0x18da1011, undefined, 0x18da1110],
    [0x123, undefined, undefined],
  ] as const)("0x%s → %s, peer %s", (id, dir, peer) => {
    expect(addressDirection(id)).toBe(dir);
    expect(inferRxId(id)).toBe(peer);
  });

  it("falls back from identifier to payload to the previous direction to request", () => {
    expect(resolveDirection(0x7e0, hex("62"))).toBe("request");
    expect(resolveDirection(0x123, hex("62"))).toBe("response");
    expect(resolveDirection(0x123, hex("40"), "response")).toBe("response");
    expect(resolveDirection(0x123, [], undefined)).toBe("request");
  });

  it.each([
    [0x7df, 0x7e9, true],
    [0x7df, 0x7f0, false],
    [0x7e0, 0x7e8, true],
    [0x7e0, 0x7e9, false],
    [0x6f1, 0x612, true],
  ])("couldAnswer(0x%s, 0x%s) = %s", (req, resp, want) => {
    expect(couldAnswer(req, resp)).toBe(want);
  });
});

function decoder(mode: "normal" | "extended" = "normal"): IsoTpDecoder {
  const d = new IsoTpDecoder();
  d.setAddressingMode(mode);
  return d;
}

describe("IsoTpDecoder single frames", () => {
  it("decodes a normal-addressed single frame with inferred peer", () => {
    const [m] = feed(decoder(), [frame(0x7e0, "02 10 03")]);
    expect(m).toEqual({
      timestamp_us: 0,
      txId: 0x7e0,
      rxId: 0x7e8,
      direction: "request",
      data: Uint8Array.of(0x10, 0x03),
      frameCount: 1,
      complete: true,
      frameIndices: [0],
      dlc: 3,
      transportProtocol: "isotp",
      messageKind: "payload",
    });
    expect(Object.keys(JSON.parse(JSON.stringify(m)))).toEqual([
      "timestamp_us",
      "txId",
      "rxId",
      "direction",
      "data",
      "frameCount",
      "complete",
      "frameIndices",
      "dlc",
      "transportProtocol",
      "messageKind",
    ]);
  });

  it("decodes an extended-addressed single frame", () => {
    const [m] = feed(decoder("extended"), [frame(0x6f1, "12 02 10 03")]);
    expect(m?.extendedAddr).toBe(0x12);
    expect(m?.data).toEqual(Uint8Array.of(0x10, 0x03));
    expect(m?.transportProtocol).toBe("isotp-cea");
    expect(m?.rxId).toBeUndefined();
    expect(m?.direction).toBe("request");
    // No peer yet: the key exists so pairing keeps the order, but JSON leaves it out.
    expect(Object.keys(JSON.parse(JSON.stringify(m)))).toEqual([
      "timestamp_us",
      "txId",
      "direction",
      "data",
      "frameCount",
      "complete",
      "frameIndices",
      "extendedAddr",
      "dlc",
      "transportProtocol",
      "messageKind",
    ]);
  });

  it.each([
    ["normal", "00 10 03"],
    ["normal", "08 01 02 03 04 05 06 07 08"],
    ["normal", "03 10 03"],
    ["normal", ""],
    ["extended", "12 07 01 02 03 04 05 06 07"],
    ["extended", "12"],
    ["extended", "12 00"],
    ["normal", "40 01 02"],
    ["normal", "F0 01 02"],
  ] as const)("%s mode ignores %s", (mode, bytes) => {
    expect(feed(decoder(mode), [frame(0x7e0, bytes)])).toEqual([undefined]);
  });

  it.each([
    [0x123, "03 62 F1 90", "response"],
    [0x123, "02 40 00", "request"],
    [0x18daf1f2, "02 10 03", "response"],
  ] as const)("0x%s %s is a %s", (id, bytes, dir) => {
    expect(feed(decoder(), [frame(id, bytes)])[0]?.direction).toBe(dir);
  });
});

describe("IsoTpDecoder multi-frame messages", () => {
  it("leaves a finished message alone when its sender's next First Frames reuse the record", () => {
    const d = decoder();
    const out = feed(d, [
      frame(0x7e0, "10 0A 2E F1 90 01 02 03", 0),
      frame(0x7e0, "21 04 05 06 07", 1),
      frame(0x7e0, "10 09 2E F1 91 11 12 13", 2),
      frame(0x7e0, "22 00 00 00 00", 3), // out of sequence: the message is dropped
      frame(0x7e0, "10 08 2E F1 92 21 22 23", 4),
      frame(0x7e0, "21 24 25", 5),
    ]);
    const [first, later] = [out[1], out[5]];
    expect(first).toMatchObject({
      data: bytes("2E F1 90 01 02 03 04 05 06 07"),
      frameIndices: [0, 1],
      frameCount: 2,
      timestamp_us: 0,
    });
    expect(later).toMatchObject({
      data: bytes("2E F1 92 21 22 23 24 25"),
      frameIndices: [4, 5],
      frameCount: 2,
      timestamp_us: 4,
    });
    expect(d.pendingMessages.size).toBe(0);
  });

  it("keeps no long lists of a finished transfer for the sender's next First Frame", () => {
    const d = decoder();
    // 512 bytes: the First Frame's 6 and 73 Consecutive Frames of 7 (the last one short).
    const frames = [frame(0x7e8, "12 00 76 01 00 00 00 00", 0)];
    for (let n = 1; frames.length < 74; n++) frames.push(frame(0x7e8, [0x20 + (n % 16), 0, 0, 0, 0, 0, 0, 0], n));
    const out = feed(d, frames);
    expect(out[73]).toMatchObject({ frameCount: 74 });
    expect(out[73]!.data).toHaveLength(512);
    expect(out[73]!.frameIndices).toHaveLength(74);
    const spare = d.pendingMessages.spare(0x7e8)!;
    expect(spare.data).toHaveLength(0);
    expect(spare.frameIndices).toHaveLength(0);
  });

  it("joins First and Consecutive Frames and drops filler", () => {
    const results = feed(decoder(), [
      frame(0x7e8, "10 13 62 F1 90 57 30 4C", 0),
      frame(0x7e8, "21 01 02 03 04 05 06 07", 10),
      frame(0x7e8, "22 08 09 0A 0B 0C 0D AA", 20),
    ]);
    expect(results.slice(0, 2)).toEqual([undefined, undefined]);
    const m = results[2]!;
    expect(m.data).toEqual(bytes("62 F1 90 57 30 4C 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D"));
    expect(m).toMatchObject({ direction: "response", txId: 0x7e8, rxId: 0x7e0, frameCount: 3, timestamp_us: 0 });
    expect(m.frameIndices).toEqual([0, 1, 2]);
    expect(m.dlc).toBe(8);
  });

  it("wraps the sequence number from 0x2F to 0x20", () => {
    const len = 6 + 7 * 17; // First Frame plus 17 Consecutive Frames: 1..15, 0, 1
    const frames = [frame(0x7e8, [0x10, len, 0x62, 1, 2, 3, 4, 5])];
    for (let i = 1; i <= 17; i++) frames.push(frame(0x7e8, [0x20 | (i % 16), i, i, i, i, i, i, i], i));
    const results = feed(decoder(), frames);
    expect(results.filter(Boolean)).toHaveLength(1);
    expect(results[17]?.data).toHaveLength(len);
    expect(results[17]?.frameCount).toBe(18);
  });

  it("discards the pending message on a sequence error", () => {
    const results = feed(decoder(), [
      frame(0x7e8, "10 14 62 F1 90 57 30 4C", 0),
      frame(0x7e8, "21 01 02 03 04 05 06 07", 1),
      frame(0x7e8, "23 08 09 0A 0B 0C 0D 0E", 2),
      frame(0x7e8, "23 08 09 0A 0B 0C 0D 0E", 3),
      frame(0x7e8, "22 08 09 0A 0B 0C 0D 0E", 4),
    ]);
    expect(results).toEqual([undefined, undefined, undefined, undefined, undefined]);
  });

  it("replaces a pending message with a new First Frame", () => {
    const results = feed(decoder(), [
      frame(0x7e8, "10 09 62 F1 90 57 30 4C", 0),
      frame(0x7e8, "10 09 62 AA BB CC DD EE", 1),
      frame(0x7e8, "21 01 02 03 04 05 06 07", 2),
    ]);
    expect(results[2]?.data).toEqual(bytes("62 AA BB CC DD EE 01 02 03"));
    expect(results[2]?.frameIndices).toEqual([1, 2]);
  });

  it("never completes on the First Frame alone, even when it holds every byte", () => {
    const results = feed(decoder(), [frame(0x7e8, "10 03 62 F1 90 00 00 00", 0), frame(0x7e8, "21 AA", 1)]);
    expect(results[0]).toBeUndefined();
    expect(results[1]?.data).toEqual(bytes("62 F1 90"));
    expect(results[1]?.frameCount).toBe(2);
  });

  it("ignores the First Frame length escape and Consecutive Frames without a pending message", () => {
    expect(feed(decoder(), [frame(0x7e8, "10 00 00 00 01 00 62 F1"), frame(0x7e8, "21 01 02")])).toEqual([
      undefined,
      undefined,
    ]);
  });

  it("keys extended-mode messages by identifier and address byte", () => {
    const results = feed(decoder("extended"), [
      frame(0x6f1, "12 10 08 22 F1 90 00 01", 0),
      frame(0x6f1, "13 10 08 22 F1 91 00 02", 1),
      frame(0x6f1, "13 21 03 04 05", 2),
      frame(0x6f1, "12 21 03 04 05", 3),
    ]);
    expect(results[2]?.data).toEqual(bytes("22 F1 91 00 02 03 04 05"));
    expect(results[2]?.extendedAddr).toBe(0x13);
    expect(results[3]?.data).toEqual(bytes("22 F1 90 00 01 03 04 05"));
    expect(results[3]?.frameIndices).toEqual([0, 3]);
  });

  it("keeps pending messages across a mode change", () => {
    const d = decoder();
    d.processFrame(frame(0x7e8, "10 09 62 F1 90 57 30 4C"), 0);
    d.setAddressingMode("extended");
    d.setAddressingMode("normal");
    expect(d.processFrame(frame(0x7e8, "21 01 02 03"), 1)?.data).toHaveLength(9);
  });
});

describe("IsoTpDecoder unfinished messages, in every addressing form", () => {
  // Each form reads the same protocol bytes: behind an address byte in
  // extended mode, from an 11-bit or a 29-bit sender. The frames are short
  // enough that every form carries the same payload bytes per frame.
  const FORMS = [
    ["normal, 11-bit", "normal", 0x7e8, undefined],
    ["normal, 29-bit", "normal", 0x18daf110, undefined],
    ["extended, 11-bit", "extended", 0x6f1, 0x12],
    ["extended, 29-bit", "extended", 0x18daf110, 0x12],
  ] as const;
  const H = 3_600 * S;
  const FF = "10 07 01 02 03 04 05";
  // [case, frames as [time, protocol bytes], messages as [frame, payload], messages still pending]
  const CASES: [string, [number, string][], [number, string][], number][] = [
    [
      "a Consecutive Frame completes the message",
      [
        [0, FF],
        [1, "21 06 07"],
      ],
      [[1, "01 02 03 04 05 06 07"]],
      0,
    ],
    [
      "a new First Frame replaces the pending message",
      [
        [0, FF],
        [1, "10 07 11 12 13 14 15"],
        [2, "21 16 17"],
        [3, "21 06 07"],
      ],
      [[2, "11 12 13 14 15 16 17"]],
      0,
    ],
    [
      "a sequence error discards it, and a later frame 1 joins nothing",
      [
        [0, FF],
        [1, "22 06 07"],
        [2, "21 06 07"],
      ],
      [],
      0,
    ],
    [
      "a Single Frame of the sender leaves it pending",
      [
        [0, FF],
        [1, "02 3E 00"],
        [2, "21 06 07"],
      ],
      [
        [1, "3E 00"],
        [2, "01 02 03 04 05 06 07"],
      ],
      0,
    ],
    [
      "it has no time-out",
      [
        [0, FF],
        [H, "21 06 07"],
      ],
      [[1, "01 02 03 04 05 06 07"]],
      0,
    ],
    [
      "a finished message takes no further frames",
      [
        [0, FF],
        [1, "21 06 07"],
        [2, "22 08 09"],
      ],
      [[1, "01 02 03 04 05 06 07"]],
      0,
    ],
    ["a Consecutive Frame without a First Frame is ignored", [[0, "21 06 07"]], [], 0],
    [
      "aborted messages of one sender leave one pending",
      Array.from({ length: 50 }, (_, i): [number, string] => [i, FF]),
      [],
      1,
    ],
  ];

  it.each(FORMS.flatMap(([form, mode, id, addr]) => CASES.map((c) => [form, ...c, mode, id, addr] as const)))(
    "%s: %s",
    (_form, _name, script, want, pending, mode, id, addr) => {
      const d = decoder(mode);
      const frames = script.map(([t, bytes]) => frame(id, addr === undefined ? hex(bytes) : [addr, ...hex(bytes)], t));
      const out = feed(d, frames);
      expect(out.flatMap((m, i) => (m === undefined ? [] : [[i, m.data]]))).toEqual(
        want.map(([i, text]) => [i, bytes(text)]),
      );
      for (const m of out) if (m !== undefined) expect([m.txId, m.extendedAddr]).toEqual([id, addr]);
      expect(d.pendingMessages.size).toBe(pending);
    },
  );
});

describe("IsoTpDecoder flow control", () => {
  const ff = frame(0x6f1, "10 0A 22 F1 90 F1 91 F1", 0);
  const cf = frame(0x6f1, "21 92 F1 93 00 00 00 00", 0.5 * S);

  it.each([
    ["a peer's flow control within 1 s", frame(0x612, "30 00 00", 0.2 * S), 0x612],
    ["flow control from the sender itself", frame(0x6f1, "30 00 00", 0.2 * S), undefined],
    ["flow control after more than 1 s", frame(0x612, "30 00 00", 1 * S + 1), undefined],
    ["flow control exactly 1 s later", frame(0x612, "30 00 00", 1 * S), 0x612],
    ["flow control before the First Frame", frame(0x612, "30 00 00", -1), undefined],
  ])("%s", (_name, fc, want) => {
    const d = decoder();
    const first = fc.timestamp_us < 0 ? [fc, ff] : [ff, fc];
    const results = feed(d, [...first, cf]);
    expect(results[2]?.rxId).toBe(want);
  });

  it("prefers the same address byte, then an unknown peer, then no Consecutive Frame, then the later one", () => {
    const d = decoder("extended");
    feed(d, [
      frame(0x600, "F1 10 20 01 02 03 04 05", 0), // A: address F1, no peer
      frame(0x601, "F2 10 20 01 02 03 04 05", 1), // B: address F2, no peer
      frame(0x602, "F1 10 20 01 02 03 04 05", 2), // C: address F1, no peer, later
    ]);
    const pending = [...d.pendingMessages.values()];
    d.processFrame(frame(0x700, "F1 30 00 00", 3), 3);
    expect(pending.map((p) => p.rxId)).toEqual([undefined, undefined, 0x700]);
    // C now has a peer 0x700; a flow control from 0x701 goes to A (same address, no peer).
    d.processFrame(frame(0x701, "F1 30 00 00", 4), 4);
    expect(pending.map((p) => p.rxId)).toEqual([0x701, undefined, 0x700]);
    // Address F2 beats everything else for an F2 flow control.
    d.processFrame(frame(0x702, "F2 30 00 00", 5), 5);
    expect(pending.map((p) => p.rxId)).toEqual([0x701, 0x702, 0x700]);
  });

  it("keeps the first of two candidates with equal score and time", () => {
    const d = decoder();
    feed(d, [frame(0x600, "10 20 01 02 03 04 05 06", 0), frame(0x601, "10 20 01 02 03 04 05 06", 0)]);
    d.processFrame(frame(0x700, "30 00 00", 1), 2);
    expect([...d.pendingMessages.values()].map((p) => p.rxId)).toEqual([0x700, undefined]);
  });
});

describe("IsoTpDecoder request/response pairing", () => {
  it("follows a response-pending chain for 60 s from the latest 0x78", () => {
    const results = feed(decoder(), [
      frame(0x6f1, "03 22 F1 90", 0),
      frame(0x612, "03 7F 22 78", 1 * S),
      frame(0x612, "06 62 F1 90 01 02 03", 40 * S),
    ]);
    const [req, pending, final] = results;
    expect(pending?.rxId).toBe(0x6f1);
    expect(final?.rxId).toBe(0x6f1);
    expect(req?.rxId).toBe(0x612);
  });

  it("leaves a late response unpaired without 0x78", () => {
    const results = feed(decoder(), [frame(0x6f1, "03 22 F1 90", 0), frame(0x612, "06 62 F1 90 01 02 03", 40 * S)]);
    expect(results[1]?.rxId).toBeUndefined();
    expect(results[0]?.rxId).toBeUndefined();
  });

  it.each([
    ["at exactly 5 s", 5 * S, 0x612],
    ["just after 5 s", 5 * S + 1, undefined],
    ["before the request (clock skew)", -1 * S, 0x612],
  ])("pairs a response %s", (_n, t, want) => {
    const d = decoder();
    const req = d.processFrame(frame(0x6f1, "03 22 F1 90", 0), 0);
    const resp = d.processFrame(frame(0x612, "03 62 F1 90", t), 1);
    expect(resp?.rxId).toBe(want === undefined ? undefined : 0x6f1);
    expect(req?.rxId).toBe(want);
  });

  it("answers a functional 0x7DF request from any 0x7E8-0x7EF responder", () => {
    const [req, resp] = feed(decoder(), [frame(0x7df, "02 01 00", 0), frame(0x7e9, "06 41 00 BE 3E B8 11", 10)]);
    expect(resp?.rxId).toBe(0x7df);
    expect(req?.rxId).toBe(0x7e9);
  });

  it("does not pair 0x7E0 with 0x7E9", () => {
    const [req, resp] = feed(decoder(), [frame(0x7e0, "02 10 03", 0), frame(0x7e9, "02 50 03", 10)]);
    expect(resp?.rxId).toBe(0x7e1);
    expect(req?.rxId).toBe(0x7e8);
  });

  it("matches the newest request of the service and keeps it for later responses", () => {
    const d = decoder();
    const r1 = d.processFrame(frame(0x6f1, "02 10 03", 0), 0)!;
    const r2 = d.processFrame(frame(0x6f2, "02 10 03", 1), 1)!;
    d.processFrame(frame(0x612, "02 50 03", 2), 2);
    expect(r2.rxId).toBe(0x612);
    expect(r1.rxId).toBeUndefined();
    d.processFrame(frame(0x613, "02 50 03", 3), 3);
    expect(r2.rxId).toBe(0x613);
    expect(d.pendingRequests).toHaveLength(2);
  });

  it("drops the oldest of 201 open requests", () => {
    const d = decoder();
    for (let i = 0; i < 201; i++) d.processFrame(frame(0x600, [0x02, 0x10, i & 0xff], i), i);
    expect(d.pendingRequests).toHaveLength(200);
    expect(d.pendingRequests[0].timestamp_us).toBe(1);
  });

  it("keeps requests awaiting a chain when over the limit", () => {
    const d = decoder();
    d.processFrame(frame(0x6f1, "03 22 F1 90", 0), 0);
    d.processFrame(frame(0x612, "03 7F 22 78", 1), 1);
    for (let i = 0; i < 201; i++) d.processFrame(frame(0x600, [0x02, 0x10, 0x01], 10 + i), 2 + i);
    expect(d.pendingRequests).toHaveLength(200);
    expect(d.pendingRequests[0].awaitingPendingChain).toBe(true);
    expect(d.pendingRequests[1].timestamp_us).toBe(12);
  });

  it("prunes expired requests only when a request arrives, keeping those exactly at the time-out", () => {
    const d = decoder();
    d.processFrame(frame(0x600, "02 10 01", 0), 0);
    d.processFrame(frame(0x601, "02 10 01", 1), 1);
    d.processFrame(frame(0x612, "02 50 01", 100 * S), 2);
    expect(d.pendingRequests).toHaveLength(2);
    d.processFrame(frame(0x602, "02 10 01", 5 * S + 1), 3);
    expect(d.pendingRequests.map((r) => r.txId)).toEqual([0x601, 0x602]);
  });

  it("prunes by time when requests arrived out of order", () => {
    const d = decoder();
    const open = () => d.pendingRequests.map((r) => r.txId);
    d.processFrame(frame(0x600, "02 10 01", 2 * S), 0);
    d.processFrame(frame(0x601, "02 10 01", 1 * S), 1);
    d.processFrame(frame(0x602, "02 10 01", 6 * S + 1), 2); // 0x601 is 5 s + 1 us old
    expect(open()).toEqual([0x600, 0x602]);
    d.processFrame(frame(0x603, "02 10 01", 2.5 * S), 3); // out of order again
    d.processFrame(frame(0x604, "02 10 01", 7 * S), 4); // 0x600 is exactly 5 s old and stays
    expect(open()).toEqual([0x600, 0x602, 0x603, 0x604]);
    d.processFrame(frame(0x605, "02 10 01", 7 * S + 1), 5);
    expect(open()).toEqual([0x602, 0x603, 0x604, 0x605]);
  });

  it("prunes by each request's latest time after a response-pending chain has ended", () => {
    const d = decoder();
    feed(d, [
      frame(0x6f1, "03 22 F1 90", 0),
      frame(0x6f1, "02 10 03", 1 * S),
      frame(0x612, "03 7F 22 78", 3 * S), // moves the 0x22 request to 3 s
      frame(0x612, "04 62 F1 90 01", 4 * S), // ends the chain
      frame(0x6f1, "02 3E 00", 7 * S), // the 0x10 request (1 s) has expired, the 0x22 one (3 s) has not
    ]);
    expect(d.pendingRequests.map((r) => r.sid)).toEqual([0x22, 0x3e]);
  });

  it("reset empties the state but keeps the mode", () => {
    const d = decoder("extended");
    feed(d, [frame(0x6f1, "12 10 20 01 02 03 04 05"), frame(0x6f1, "12 02 10 03")]);
    d.reset();
    expect(d.pendingMessages.size).toBe(0);
    expect(d.pendingRequests).toEqual([]);
    expect(d.addressingMode).toBe("extended");
  });
});

// The decoder keeps indexes to avoid scanning everything on every frame. This
// reference walks the plain lists the obvious way; both must agree always.
class ReferenceIsoTp extends IsoTpDecoder {
  override findFlowControlTarget(fcId: number, fcTime: number, fcAddr: number | undefined, extended: boolean) {
    let best: IsoTpPendingMessage | undefined;
    let bestScore = -1;
    for (const p of this.pendingMessages.values()) {
      if (p.timestamp_us > fcTime || fcTime - p.timestamp_us > IsoTpDecoder.flowControlTimeoutUs) continue;
      if (!extended && p.txId === fcId) continue;
      const score =
        (p.extendedAddr === fcAddr ? 2 : 0) +
        (p.rxId === undefined || p.rxId === fcId ? 1 : 0) +
        (p.frameCount === 1 ? 1 : 0);
      if (score > bestScore || (score === bestScore && best && p.timestamp_us > best.timestamp_us)) {
        best = p;
        bestScore = score;
      }
    }
    return best;
  }

  override findMatchingRequest(sid: number, response: TransportMessage) {
    const timeout = (r: PendingRequest) => (r.awaitingPendingChain ? 60 * S : 5 * S);
    return [...this.pendingRequests]
      .reverse()
      .find(
        (r) =>
          r.sid === sid && response.timestamp_us - r.timestamp_us <= timeout(r) && couldAnswer(r.txId, response.txId),
      );
  }

  override prunePendingRequests(now: number): void {
    const timeout = (r: PendingRequest) => (r.awaitingPendingChain ? 60 * S : 5 * S);
    let list = this.pendingRequests.filter((r) => !(now - r.timestamp_us > timeout(r)));
    if (list.length > 200) {
      const awaiting = list.filter((r) => r.awaitingPendingChain).length;
      const others = list.filter((r) => !r.awaitingPendingChain);
      const keep = new Set(others.slice(others.length - Math.max(0, 200 - awaiting)));
      list = list.filter((r) => r.awaitingPendingChain || keep.has(r));
    }
    this.pendingRequests = list;
  }
}

describe("IsoTpDecoder indexes", () => {
  // The dense rows keep more than 200 requests open with times that often go
  // back, so the request limit and the time-outs meet unordered lists.
  it.each([
    ["normal", 1, 150_000, 0.01],
    ["normal", 2, 150_000, 0.01],
    ["extended", 3, 150_000, 0.01],
    ["extended", 4, 150_000, 0.01],
    ["normal", 5, 2_000, 0.0002],
    ["extended", 6, 2_000, 0.0002],
  ] as const)(
    "agree with plain list walks on random traffic (%s, seed %i, steps up to %i us)",
    (mode, seed, step, jump) => {
      const rnd = seededRandom(seed);
      const int = (n: number) => Math.floor(rnd() * n);
      const ids = [0x7df, 0x7e0, 0x7e8, 0x7e9, 0x6f1, 0x612, 0x613, 0x18da10f1, 0x18daf110, 0x600, 0x601];
      const sids = [0x10, 0x22, 0x31, 0x3e, 0x50, 0x62, 0x71, 0x7e];
      const frames: CanFrame[] = [];
      let t = 0;
      for (let i = 0; i < 20000; i++) {
        const r = rnd();
        t += r < jump ? 6 * S : r < 0.05 ? -int(10 * step) : int(step);
        const prefix = mode === "extended" ? [0xf0 + int(3)] : [];
        const kind = int(10);
        let body: number[];
        if (kind < 4) body = [2, sids[int(sids.length)], int(256)];
        else if (kind < 5)
          body = [3, 0x7f, sids[int(sids.length)] - (rnd() < 0.5 ? 0 : 0x40), rnd() < 0.6 ? 0x78 : 0x31];
        else if (kind < 7) body = [0x10, 8 + int(20), sids[int(sids.length)], 1, 2, 3];
        else if (kind < 8) body = [0x30, 0, 0];
        else body = [0x21 + int(3), 1, 2, 3, 4, 5, 6];
        frames.push(frame(ids[int(ids.length)], [...prefix, ...body].slice(0, 8), t));
      }
      const fast = new IsoTpDecoder();
      const reference = new ReferenceIsoTp();
      fast.setAddressingMode(mode);
      reference.setAddressingMode(mode);
      const a: (TransportMessage | undefined)[] = [];
      let mostOpen = 0;
      for (let i = 0; i < frames.length; i++) {
        a.push(fast.processFrame(frames[i], i));
        mostOpen = Math.max(mostOpen, fast.pendingRequests.length);
      }
      // The dense rows must reach the limit, or they test nothing more than the others.
      expect(mostOpen === IsoTpDecoder.maxPendingRequests).toBe(step < 10_000);
      const b = feed(reference, frames);
      expect(a).toEqual(b);
      expect(a.filter((m) => m?.rxId !== undefined).length).toBeGreaterThan(1000);
      expect(fast.pendingRequests).toEqual(reference.pendingRequests);
    },
  );
});

describe("PendingMessages", () => {
  const pending = (timestamp_us: number): IsoTpPendingMessage => ({
    txId: 0,
    direction: "request",
    timestamp_us,
    expectedLength: 10,
    data: new Uint8Array(0),
    received: 0,
    first: new Uint8Array(62),
    nextSeqNum: 1,
    frameCount: 1,
    frameIndices: [],
    dlc: 8,
  });

  // A few keys replaced and ended over and over (what live traffic does), and
  // thousands of keys in turn, most of them ended, so that empty keys are swept
  // out meanwhile: keys are drawn from `width` keys from `step / stride` on.
  it.each([
    ["few keys, times rising", 7, 16, Infinity, 0, 0.55],
    ["few keys, times going back", 8, 16, Infinity, 0.05, 0.55],
    ["keys in turn, most of them ended", 9, 8, 8, 0.01, 0.2],
  ] as const)(
    "keeps the order, size and lookups of a map that deletes and re-adds (%s)",
    (_name, seed, width, stride, back, adds) => {
      const rnd = seededRandom(seed);
      const table = new PendingMessages();
      const map = new Map<number, IsoTpPendingMessage>();
      let t = 0;
      // Tens of thousands of steps: the matcher is called only when a step differs.
      const same = (actual: unknown, wanted: unknown, what: string) => {
        if (actual !== wanted) expect(actual, what).toBe(wanted);
      };
      for (let step = 0; step < 40_000; step++) {
        const key = Math.floor(step / stride) + Math.floor(rnd() * width) - (rnd() < 0.3 ? 1_000_000 : 0);
        if (rnd() < adds) {
          t += rnd() < back ? -5_000 : Math.floor(rnd() * 100);
          // Half the time the key's last record is refilled, as the decoder does.
          const spare = rnd() < 0.5 ? table.spare(key) : undefined;
          if (spare !== undefined) spare.timestamp_us = t;
          const p = spare ?? pending(t);
          map.delete(key);
          map.set(key, p);
          table.set(key, p);
        } else {
          same(table.delete(key), map.delete(key), `step ${step}: delete(${key})`);
        }
        same(table.get(key), map.get(key), `step ${step}: get(${key})`);
        same(table.size, map.size, `step ${step}: size`);
        if (step % 4_000 === 3_999 || step < 50) {
          expect([...table]).toEqual([...map]);
          const times = [...table.values()].map((p) => p.timestamp_us);
          if (table.sorted) expect(times).toEqual([...times].sort((a, b) => a - b));
        }
      }
      table.clear();
      expect([...table]).toEqual([]);
      expect(table.size).toBe(0);
      expect(table.get(0)).toBeUndefined();
    },
  );

  it("at its limit drops the message whose First Frame is the oldest, as a map dropping its first key would", () => {
    const rnd = seededRandom(11);
    const table = new PendingMessages(50);
    const map = new Map<number, IsoTpPendingMessage>();
    for (let step = 0; step < 20_000; step++) {
      // Mostly new keys (a fuzzer), some of the recent ones again, some ended.
      const key = rnd() < 0.7 ? step : step - Math.floor(rnd() * 80);
      if (rnd() < 0.8) {
        const p = pending(step);
        map.delete(key);
        map.set(key, p);
        if (map.size > 50) map.delete(map.keys().next().value!);
        table.set(key, p);
      } else {
        expect(table.delete(key)).toBe(map.delete(key));
      }
      if (table.size !== map.size || step % 1_000 === 0) expect([...table]).toEqual([...map]);
    }
    expect([...table]).toEqual([...map]);
  });
});

describe("many senders", () => {
  it("First Frames from more identifiers than a decoder keeps leave the newest pending; ordinary messages still complete", () => {
    const d = new IsoTpDecoder();
    const n = MAX_PENDING_MESSAGES + 1000;
    const first = (id: number, t: number) => frame(id, "100A22F19001020304", t);
    const next = (id: number, t: number) => frame(id, "2105060708", t);
    for (let i = 0; i < n; i++) d.processFrame(first(0x10000000 + i, i), i);
    expect(d.pendingMessages.size).toBe(MAX_PENDING_MESSAGES);
    // The oldest were dropped: their Consecutive Frames complete nothing; the newest complete.
    expect(d.processFrame(next(0x10000000, n), n)).toBeUndefined();
    expect(d.processFrame(next(0x10000000 + n - 1, n + 1), n + 1)).toMatchObject({
      txId: 0x10000000 + n - 1,
      data: bytes("22F1900102030405060708").slice(0, 10),
    });
    expect(d.pendingMessages.size).toBe(MAX_PENDING_MESSAGES - 1);
  });
});
