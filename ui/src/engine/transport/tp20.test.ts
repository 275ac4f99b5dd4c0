import { describe, expect, it } from "vitest";
import {
  isTp20Ack,
  isTp20FixedId,
  looksLikeTp20,
  Tp20Decoder,
  tp20FixedIdOf,
  tp20IdFromBytes,
  Tp20PendingMessages,
} from "./tp20";
import type { Tp20PendingMessage } from "./tp20";
import { bytes as hexBytes, feed, frame, hex } from "../../testing";
import type { CanFrame, TransportMessage } from "./types";

const MS = 1000;

// A KWP2000 session over TP2.0 as a tester and an engine controller run it:
// channel setup on 0x200, connection setup, a request and a two-packet answer
// with acknowledgements, a keep-alive, and a disconnect.
const session: CanFrame[] = [
  frame(0x200, "01 C0 00 10 00 03 01", 0), // 0 channel setup to address 01, tester receives on 0x300
  frame(0x201, "00 D0 00 03 40 07 01", 5 * MS), // 1 positive response: tester sends on 0x740
  frame(0x740, "A0 0F 8A FF 32 FF", 10 * MS), // 2 connection setup
  frame(0x300, "A1 0F 8A FF 4A FF", 15 * MS), // 3 connection acknowledge
  frame(0x740, "10 00 02 10 89", 20 * MS), // 4 request 10 89, last packet
  frame(0x300, "B1", 22 * MS), // 5 ACK
  frame(0x300, "20 00 08 5A 9B 01 02 03", 30 * MS), // 6 first packet of 8 bytes
  frame(0x740, "B1", 31 * MS), // 7 ACK in between
  frame(0x300, "11 04 05 06", 32 * MS), // 8 last packet
  frame(0x740, "B2", 33 * MS), // 9 ACK
  frame(0x740, "A3", 1000 * MS), // 10 keep-alive from the tester
  frame(0x300, "A1 0F 8A FF 4A FF", 1005 * MS), // 11 keep-alive answer
  frame(0x740, "A8", 2000 * MS), // 12 disconnect
  frame(0x300, "A8", 2005 * MS), // 13 the partner's disconnect: channel already gone
  frame(0x740, "10 00 02 10 89", 2010 * MS), // 14 data after the disconnect
];

function summary(m: TransportMessage | undefined): unknown {
  if (m === undefined) return undefined;
  return [m.tp20Meta?.kind ?? m.messageKind, m.direction, m.rxId, m.data.length];
}

describe("TP2.0 identifier helpers", () => {
  it.each([
    [0x1ff, false],
    [0x200, true],
    [0x2ef, true],
    [0x2f0, false],
  ])("isTp20FixedId(0x%s) = %s", (id, want) => expect(isTp20FixedId(id)).toBe(want));

  it("reads identifiers from byte pairs and ignores flag bits", () => {
    expect(tp20IdFromBytes(0x40, 0x07)).toBe(0x740);
    expect(tp20IdFromBytes(0x00, 0x13)).toBe(0x300);
    expect(tp20FixedIdOf(0x01)).toBe(0x201);
    expect([0x90, 0x9f, 0xb0, 0xbf, 0xa0, 0x10].map(isTp20Ack)).toEqual([true, true, true, true, false, false]);
  });
});

describe("Tp20Decoder session", () => {
  it("follows setup, connection, data, keep-alive and disconnect", () => {
    const d = new Tp20Decoder();
    const results = feed(d, session);
    expect(results.map(summary)).toEqual([
      ["channel_setup", "request", 0x201, 7],
      ["channel_ack", "response", 0x200, 7],
      ["connection_setup", "request", 0x300, 6],
      ["connection_ack", "response", 0x740, 6],
      ["payload", "request", 0x300, 2],
      undefined,
      undefined,
      undefined,
      ["payload", "response", 0x740, 8],
      undefined,
      ["connection_test", "request", 0x300, 1],
      ["connection_ack", "response", 0x740, 6],
      ["disconnect", "request", 0x300, 1],
      undefined,
      undefined,
    ]);
    expect(results[4]?.data).toEqual(hexBytes("10 89"));
    expect(results[8]).toMatchObject({
      data: hexBytes("5A 9B 01 02 03 04 05 06"),
      frameCount: 2,
      frameIndices: [6, 8],
      timestamp_us: 30 * MS,
      dlc: 8,
      transportProtocol: "tp20",
    });
    expect(results[0]?.tp20Meta).toEqual({ kind: "channel_setup" });
    expect(Object.keys(results[0]!)).toEqual([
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
      "tp20Meta",
    ]);
    expect(d.channelsByTxId.size).toBe(0);
  });

  it("enters the channel as a pair", () => {
    const d = new Tp20Decoder();
    feed(d, session.slice(0, 2));
    expect([...d.channelsByTxId]).toEqual([
      [0x740, { rxId: 0x300, role: "active", applicationType: 1 }],
      [0x300, { rxId: 0x740, role: "passive", applicationType: 1 }],
    ]);
    expect(d.pendingChannelRequests.size).toBe(0);
  });

  it("infers the channel from a connection setup when the positive response is missing", () => {
    const d = new Tp20Decoder();
    const results = feed(d, [session[0], session[2], session[3], session[4]]);
    expect(results.map(summary)).toEqual([
      ["channel_setup", "request", 0x201, 7],
      ["connection_setup", "request", 0x300, 6],
      ["connection_ack", "response", 0x740, 6],
      ["payload", "request", 0x300, 2],
    ]);
  });

  it("discards a message on a sequence error and reads the next packet as a new start", () => {
    const d = new Tp20Decoder();
    feed(d, session.slice(0, 4));
    const results = [
      d.processFrame(frame(0x300, "20 00 08 5A 9B 01 02 03"), 10),
      d.processFrame(frame(0x300, "22 04 05 06"), 11),
      d.processFrame(frame(0x300, "12 00 03 5A 9B 07"), 12),
    ];
    expect(results[0]).toBeUndefined();
    expect(results[1]).toBeUndefined();
    expect(results[2]?.data).toEqual(hexBytes("5A 9B 07"));
    expect(results[2]?.frameIndices).toEqual([12]);
  });

  it("wraps the packet sequence modulo 16 and ends early on a last packet", () => {
    const d = new Tp20Decoder();
    feed(d, session.slice(0, 4));
    const frames = [frame(0x300, [0x2e, 0x01, 0x00, 0x5a, 1, 2, 3, 4])];
    frames.push(frame(0x300, [0x2f, 5, 6, 7, 8, 9, 10, 11]));
    frames.push(frame(0x300, [0x10, 12, 13]));
    const results = frames.map((f, i) => d.processFrame(f, 20 + i));
    expect(results[2]?.data).toEqual(Uint8Array.of(0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13));
    expect(results[2]?.frameCount).toBe(3);
  });

  // Data packets of the engine controller (0x300) on an open channel: a
  // sequence number, the length in the first packet, bit 0x10 on the last.
  const packets = (payload: number[], declared = payload.length, first = 0): number[][] => {
    const body = [declared >> 8, declared & 0xff, ...payload];
    const out: number[][] = [];
    for (let pos = 0, n = first; pos < body.length; pos += 7, n++) {
      out.push([(pos + 7 >= body.length ? 0x10 : 0x20) | (n & 0x0f), ...body.slice(pos, pos + 7)]);
    }
    return out;
  };
  const bytes = (n: number, seed: number) => Array.from({ length: n }, (_, i) => (i * 31 + seed) & 0xff);
  it.each([
    ["one packet with filler after the declared bytes", [hex("10 00 02 5A 9B AA BB CC")], [hex("5A 9B")]],
    ["packets whose last one carries filler", packets([...bytes(10, 1), 0xaa, 0xbb], 10), [bytes(10, 1)]],
    ["a message of 2,000 bytes", packets(bytes(2000, 2)), [bytes(2000, 2)]],
    [
      "a message of exactly 1,024 bytes and one of 1,025",
      [...packets(bytes(1024, 3)), ...packets(bytes(1025, 4))],
      [bytes(1024, 3), bytes(1025, 4)],
    ],
    [
      "the sender's next messages after a complete and an abandoned one",
      // The stray packet is out of sequence: it ends the abandoned message and starts nothing.
      [
        ...packets(bytes(30, 5)),
        ...packets(bytes(20, 6)).slice(0, 2),
        [0x2f, 0],
        ...packets(bytes(9, 7)),
        ...packets([0x5a, 1]),
      ],
      [bytes(30, 5), bytes(9, 7), [0x5a, 1]],
    ],
  ])("reassembles %s", (_name, data, want) => {
    const d = new Tp20Decoder();
    feed(d, session.slice(0, 4));
    const got = feed(
      d,
      data.map((b, i) => frame(0x300, b, 100 * MS + i)),
    );
    expect(got.filter((m) => m !== undefined).map((m) => Array.from(m!.data))).toEqual(want);
    expect(d.pendingMessages.size).toBe(0);
  });

  it.each([
    ["logical address 0xF5", "F5 C0 00 10 00 03 01"],
    ["receive identifier 0x2xx", "01 C0 00 10 10 02 01"],
    ["receive identifier 0", "01 C0 00 10 00 00 01"],
    ["a short setup", "01 C0 00 10 00 03"],
  ])("ignores a setup with %s", (_n, bytes) => {
    const d = new Tp20Decoder();
    expect(d.processFrame(frame(0x200, bytes), 0)).toBeUndefined();
    expect(d.pendingChannelRequests.size).toBe(0);
  });

  it("drops a pending request when the response names the wrong identifier, silently", () => {
    const d = new Tp20Decoder();
    const results = feed(d, [session[0], frame(0x201, "00 D0 00 03 00 03 01")]);
    expect(results[1]).toBeUndefined();
    expect(d.pendingChannelRequests.size).toBe(0);
    expect(d.channelsByTxId.size).toBe(0);
  });

  it("reports a rejected channel once", () => {
    const d = new Tp20Decoder();
    const results = feed(d, [session[0], frame(0x201, "00 D6 00 03 40 07 01"), frame(0x201, "00 D6 00 03 40 07 01")]);
    expect(summary(results[1])).toEqual(["channel_reject", "response", 0x200, 7]);
    expect(results[2]).toBeUndefined();
  });

  it("pairs broadcasts and fills in the responder of a functional request", () => {
    const d = new Tp20Decoder();
    const [direct, functional, answer] = feed(d, [
      frame(0x200, "01 23 1A 9B 00 55 55", 0),
      frame(0x200, "FE 23 1A 9B 00 55 55", 10 * MS),
      frame(0x201, "00 24 5A 9B 01 02", 20 * MS),
    ]);
    expect(direct).toMatchObject({ direction: "request", rxId: 0x201, data: hexBytes("1A 9B 00 55 55") });
    expect(functional?.pairingType).toBe("functional");
    expect(answer).toMatchObject({ direction: "response", rxId: 0x200 });
    expect(functional?.rxId).toBe(0x201);
    // Only missing identifiers are filled: the direct request keeps its own.
    expect(direct?.rxId).toBe(0x201);
    expect(Object.keys(JSON.parse(JSON.stringify(functional)))).toEqual([
      "timestamp_us",
      "txId",
      "rxId",
      "pairingType",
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

  it("stops looking at the newest request of the service when it is too old", () => {
    const d = new Tp20Decoder();
    const [req] = feed(d, [frame(0x200, "FE 23 1A 9B", 0), frame(0x201, "00 24 5A 9B", 5 * 1000 * MS + 1)]);
    expect(req?.rxId).toBeUndefined();
  });
});

describe("looksLikeTp20", () => {
  const filler = (n: number): CanFrame[] => Array.from({ length: n }, (_, i) => frame(0x100 + (i % 50), "01 02 03", i));

  it.each([
    ["a setup answered by a positive response", [session[0], session[1]], true],
    ["a setup followed by connection setup and acknowledge", [session[0], session[2], session[3]], true],
    ["a setup without the invalid-receive marker", [frame(0x200, "01 C0 00 00 00 03 01"), session[1]], false],
    ["connection frames without a setup", [session[2], session[3]], false],
    ["no frames", [], false],
  ])("%s → %s", (_n, frames, want) => {
    expect(looksLikeTp20(frames as CanFrame[])).toBe(want);
  });

  it("looks only at the first 2000 frames", () => {
    expect(looksLikeTp20([...filler(1998), session[0], session[1]])).toBe(true);
    expect(looksLikeTp20([...filler(1999), session[0], session[1]])).toBe(false);
    expect(looksLikeTp20([...filler(1999), session[0], session[1]], 3000)).toBe(true);
  });
});

describe("Tp20Decoder open requests", () => {
  const S = 1000 * MS;
  const request = (timestamp_us: number): TransportMessage => ({
    timestamp_us,
    txId: 0x740,
    rxId: 0x300,
    direction: "request",
    data: Uint8Array.of(0x21, 0x01),
    frameCount: 1,
    complete: true,
    frameIndices: [0],
    dlc: 5,
    transportProtocol: "tp20",
    messageKind: "payload",
  });

  it.each([
    ["in time order", [0, 2 * S, 3 * S], 6 * S, [2 * S, 3 * S, 6 * S]],
    ["one exactly at the time-out", [1 * S, 2 * S], 6 * S, [1 * S, 2 * S, 6 * S]],
    ["out of time order", [3 * S, 0.5 * S, 2 * S], 5.6 * S, [3 * S, 2 * S, 5.6 * S]],
    ["out of order, nothing expired", [3 * S, 1 * S, 2 * S], 6 * S, [3 * S, 1 * S, 2 * S, 6 * S]],
    ["one without a time", [Number.NaN, 0], 6 * S, [Number.NaN, 6 * S]],
  ])("drops expired requests when one arrives (%s)", (_name, times, now, want) => {
    const d = new Tp20Decoder();
    for (const t of times) d.handleCompletedMessage(request(t));
    d.handleCompletedMessage(request(now));
    expect(d.pendingRequests.map((r) => r.timestamp_us)).toEqual(want);
  });

  it("keeps the newest 200, also when their times are out of order", () => {
    const d = new Tp20Decoder();
    for (let i = 0; i < 250; i++) d.handleCompletedMessage(request(i % 2 === 0 ? 1000 + i : 1000 - i));
    expect(d.pendingRequests).toHaveLength(200);
    expect(d.pendingRequests[0].timestamp_us).toBe(1000 + 50);
    // A request 5 s after the oldest kept one expires it and nothing else.
    d.handleCompletedMessage(request(1000 - 249 + 5 * S + 1));
    expect(d.pendingRequests).toHaveLength(200);
    expect(d.pendingRequests.map((r) => r.timestamp_us)).not.toContain(1000 - 249);
  });
});

describe("Tp20PendingMessages", () => {
  const record = (txId: number) => ({ txId }) as Tp20PendingMessage;

  it("answers as a map of the pending messages, keeping each sender's last record, also across sweeps", () => {
    const t = new Tp20PendingMessages();
    // Enough senders come and go that the empty slots are swept out more than once.
    for (let id = 0; id < 5000; id++) {
      t.set(id, record(id));
      if (id % 10 !== 0) expect(t.delete(id)).toBe(true);
    }
    expect(t.size).toBe(500);
    expect(t.delete(3)).toBe(false);
    for (const id of [0, 10, 4990]) expect(t.get(id)?.txId).toBe(id);
    for (const id of [3, 4999]) expect(t.get(id)).toBeUndefined();
    // A sender whose message ended keeps its record until a sweep.
    expect(t.spare(4999)?.txId).toBe(4999);
    t.set(4999, record(7));
    expect([t.size, t.get(4999)?.txId]).toEqual([501, 7]);
    t.clear();
    expect([t.size, t.get(0), t.spare(0)]).toEqual([0, undefined, undefined]);
  });
});
