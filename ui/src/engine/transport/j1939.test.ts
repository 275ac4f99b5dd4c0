import { describe, expect, it } from "vitest";
import { buildJ1939Id, J1939TpDecoder, j1939TransferKey, parseJ1939Id, readUint24Le } from "./j1939";
import { feed, frame, bytes, hex, seededRandom } from "../../testing";

const S = 1_000_000;

describe("J1939 identifiers", () => {
  it.each([
    [
      0x18fef100,
      {
        canId: 0x18fef100,
        priority: 6,
        dataPage: 0,
        pduFormat: 0xfe,
        pduSpecific: 0xf1,
        sourceAddress: 0,
        pgn: 0xfef1,
      },
    ],
    [
      0x18ea00f9,
      {
        canId: 0x18ea00f9,
        priority: 6,
        dataPage: 0,
        pduFormat: 0xea,
        pduSpecific: 0,
        sourceAddress: 0xf9,
        pgn: 0xea00,
        destinationAddress: 0,
      },
    ],
    [
      0x0d001234,
      {
        canId: 0x0d001234,
        priority: 3,
        dataPage: 1,
        pduFormat: 0x00,
        pduSpecific: 0x12,
        sourceAddress: 0x34,
        pgn: 0x10000,
        destinationAddress: 0x12,
      },
    ],
    [0x18daf100, undefined],
    [0x18db33f1, undefined],
    [0x123, undefined],
    [0x7ff, undefined],
    [0x1afef100, undefined], // extended data page
  ])("parseJ1939Id(0x%s)", (id, want) => {
    expect(parseJ1939Id(id)).toEqual(want);
  });

  it("builds identifiers that parse back to their fields", () => {
    const rnd = seededRandom(3);
    for (let i = 0; i < 5000; i++) {
      const priority = Math.floor(rnd() * 8);
      const pgn = Math.floor(rnd() * 0x20000);
      const sa = Math.floor(rnd() * 256);
      const da = Math.floor(rnd() * 256);
      const id = buildJ1939Id(priority, pgn, sa, da);
      const parsed = parseJ1939Id(id);
      const pf = (pgn >> 8) & 0xff;
      if (pf === 0xda || pf === 0xdb || id <= 0x7ff) {
        expect(parsed).toBeUndefined();
        continue;
      }
      expect(parsed?.priority).toBe(priority);
      expect(parsed?.sourceAddress).toBe(sa);
      expect(parsed?.pgn).toBe(pf < 0xf0 ? pgn & 0x1ff00 : pgn);
      expect(parsed?.destinationAddress).toBe(pf < 0xf0 ? da : undefined);
    }
    expect(buildJ1939Id(7, 0xfeca, 0)).toBe(0x1cfeca00);
    expect(buildJ1939Id(6, 0xea00, 0xf9)).toBe(0x18eafff9);
  });

  it("reads 24-bit values with missing bytes as zero", () => {
    expect(readUint24Le(hex("CA FE 00"), 0)).toBe(0xfeca);
    expect(readUint24Le(hex("20 0E 00 02 FF CA FE"), 5)).toBe(0xfeca);
    expect(readUint24Le([], 0)).toBe(0);
    expect(j1939TransferKey(0, undefined, 0xfeca)).toBe("0-255-feca");
  });
});

const bam = frame(0x1cecff00, "20 0E 00 02 FF CA FE 00", 0);
const dt1 = frame(0x1cebff00, "01 01 02 03 04 05 06 07", 50_000);
const dt2 = frame(0x1cebff00, "02 08 09 0A 0B 0C 0D 0E", 100_000);

describe("J1939TpDecoder", () => {
  it("emits single frames with their parameter group", () => {
    const [broadcast, request] = feed(new J1939TpDecoder(), [
      frame(0x18fef100, "01 02 03 04 05 06 07 08", 0),
      frame(0x18ea00f9, "E5 FE 00", 1),
    ]);
    expect(broadcast).toEqual({
      timestamp_us: 0,
      txId: 0x18fef100,
      direction: "response",
      data: bytes("01 02 03 04 05 06 07 08"),
      frameCount: 1,
      complete: true,
      frameIndices: [0],
      dlc: 8,
      transportProtocol: "j1939",
      messageKind: "payload",
      j1939Meta: { pgn: 65265, priority: 6, sourceAddress: 0 },
    });
    expect("rxId" in broadcast!).toBe(false);
    expect(request?.direction).toBe("request");
    expect(request?.j1939Meta).toEqual({ pgn: 0xea00, priority: 6, sourceAddress: 0xf9, destinationAddress: 0 });
  });

  it("shares one frozen metadata record per identifier and stays right past the cache limit", () => {
    const d = new J1939TpDecoder();
    const a = d.processFrame(frame(0x18fef100, "01"), 0)!;
    const b = d.processFrame(frame(0x18fef100, "02"), 1)!;
    expect(b.j1939Meta).toBe(a.j1939Meta);
    expect(Object.isFrozen(a.j1939Meta)).toBe(true);
    for (let i = 0; i < 10000; i++) {
      const id = 0x18000000 + i * 97;
      const meta = d.processFrame(frame(id, "00"), i)?.j1939Meta;
      const parsed = parseJ1939Id(id);
      if (parsed === undefined || parsed.pgn === 0xec00 || parsed.pgn === 0xeb00) continue;
      const { pgn, priority, sourceAddress, destinationAddress } = parsed;
      expect(meta).toEqual(
        destinationAddress === undefined
          ? { pgn, priority, sourceAddress }
          : { pgn, priority, sourceAddress, destinationAddress },
      );
    }
  });

  it.each([0x18daf100, 0x18db33f1, 0x123, 0x1afef100])("ignores 0x%s", (id) => {
    expect(new J1939TpDecoder().processFrame(frame(id, "01 02"), 0)).toBeUndefined();
  });

  it("reassembles a BAM transfer", () => {
    const results = feed(new J1939TpDecoder(), [bam, dt1, dt2]);
    expect(results[0]).toMatchObject({
      direction: "response",
      messageKind: "transport",
      j1939Meta: {
        pgn: 0xec00,
        priority: 7,
        sourceAddress: 0,
        destinationAddress: 255,
        tpKind: "cm_bam",
        totalBytes: 14,
        totalPackets: 2,
        targetPgn: 0xfeca,
      },
    });
    expect(results[1]).toBeUndefined();
    expect(results[2]).toEqual({
      timestamp_us: 100_000,
      txId: 0x1cfeca00,
      direction: "response",
      data: bytes("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E"),
      frameCount: 2,
      complete: true,
      frameIndices: [0, 1, 2],
      dlc: 8,
      transportProtocol: "j1939",
      messageKind: "payload",
      j1939Meta: {
        pgn: 0xfeca,
        priority: 7,
        sourceAddress: 0,
        tpKind: "payload",
        totalBytes: 14,
        totalPackets: 2,
        targetPgn: 0xfeca,
        viaTransport: "bam",
        sequenceNumber: 2,
      },
    });
    expect(Object.keys(results[2]!.j1939Meta!)).toEqual([
      "pgn",
      "priority",
      "sourceAddress",
      "tpKind",
      "totalBytes",
      "totalPackets",
      "targetPgn",
      "viaTransport",
      "sequenceNumber",
    ]);
  });

  it("cuts the payload to the announced size", () => {
    const results = feed(new J1939TpDecoder(), [frame(0x1cecff00, "20 09 00 02 FF CA FE 00"), dt1, dt2]);
    expect(results[2]?.data).toEqual(bytes("01 02 03 04 05 06 07 08 09"));
  });

  it("takes no data from an out-of-sequence packet and drops the transfer after 5 s idle", () => {
    const d = new J1939TpDecoder();
    const dt3 = frame(0x1cebff00, "03 08 09 0A 0B 0C 0D 0E", 100_000);
    expect(feed(d, [bam, dt1, dt3])).toEqual([expect.anything(), undefined, undefined]);
    const [transfer] = d.transfers.values();
    expect(transfer.frameIndices).toEqual([0, 1, 2]);
    expect(transfer.received).toBe(7);
    expect(transfer.lastActivityUs).toBe(100_000);
    d.processFrame(frame(0x18fef100, "00", 100_000 + 5 * S - 1), 3);
    expect(d.transfers.size).toBe(1);
    d.processFrame(frame(0x18fef100, "00", 100_000 + 5 * S), 4);
    expect(d.transfers.size).toBe(0);
    expect(d.processFrame(frame(0x1cebff00, "02 08 09 0A 0B 0C 0D 0E", 100_000 + 5 * S), 5)).toBeUndefined();
  });

  it("does not run the idle check on frames that are not J1939", () => {
    const d = new J1939TpDecoder();
    feed(d, [bam, frame(0x18daf100, "02 10 03", 10 * S)]);
    expect(d.transfers.size).toBe(1);
  });

  it.each([
    ["10 0E 00 02 FF CA FE 00", "request", "cm_rts"],
    ["11 02 01 FF FF CA FE 00", "response", "cm_cts"],
    ["13 0E 00 02 FF CA FE 00", "response", "cm_eom_ack"],
    ["FF 01 FF FF FF CA FE 00", "response", "cm_abort"],
    ["15 00 00 00 00 00 00 00", "response", undefined],
    ["", "response", undefined],
  ])("TP.CM %s is a %s transport message (%s)", (bytes, direction, tpKind) => {
    const m = new J1939TpDecoder().processFrame(frame(0x1cec0017, bytes), 0);
    expect(m?.direction).toBe(direction);
    expect(m?.messageKind).toBe("transport");
    expect(m?.j1939Meta?.tpKind).toBe(tpKind);
    expect(m?.j1939Meta && "tpKind" in m.j1939Meta).toBe(tpKind !== undefined);
  });

  it("reassembles an RTS/CTS transfer and ignores CTS and EOM_ACK for the transfer", () => {
    const results = feed(new J1939TpDecoder(), [
      frame(0x1cec1700, "10 0A 00 02 FF 00 EA 00", 0), // RTS: 10 bytes of the Request PGN to 0x17
      frame(0x1cec0017, "11 02 01 FF FF 00 EA 00", 1), // CTS from the receiver
      frame(0x1ceb1700, "01 E5 FE 00 11 22 33 44", 2),
      frame(0x1ceb1700, "02 55 66 77 FF FF FF FF", 3),
      frame(0x1cec0017, "13 0A 00 02 FF 00 EA 00", 4),
    ]);
    const m = results[3]!;
    expect(m.direction).toBe("request");
    expect(m.txId).toBe(0x1cea1700);
    expect(m.data).toEqual(bytes("E5 FE 00 11 22 33 44 55 66 77"));
    expect(m.frameIndices).toEqual([0, 2, 3]);
    expect(m.j1939Meta).toMatchObject({ pgn: 0xea00, destinationAddress: 0x17, viaTransport: "rts_cts" });
  });

  it("feeds the most recently started of two transfers from the same source", () => {
    const d = new J1939TpDecoder();
    const results = feed(d, [
      bam,
      frame(0x1cecff00, "20 05 00 01 FF C5 FD 00", 10),
      frame(0x1cebff00, "01 AA BB CC DD EE FF FF", 20),
    ]);
    expect(results[2]?.j1939Meta?.targetPgn).toBe(0xfdc5);
    expect(results[2]?.data).toEqual(bytes("AA BB CC DD EE"));
    expect(d.transfers.size).toBe(1);
  });

  it("replaces a transfer under the same key with a new announcement", () => {
    const results = feed(new J1939TpDecoder(), [bam, dt1, { ...bam, timestamp_us: 60_000 }, dt1, dt2]);
    expect(results[4]?.frameIndices).toEqual([2, 3, 4]);
  });

  // A transfer whose rebuilt identifier does not parse as J1939 still gets
  // complete metadata, taken from the transfer itself.
  it.each([
    [
      "a target PGN in PDU format 0xDA",
      "20 09 00 02 FF 00 DA 00",
      0x1cdaff00,
      { pgn: 0xda00, priority: 7, sourceAddress: 0, destinationAddress: 255 },
    ],
    [
      "priority 0, PDU format 0, destination 5",
      "20 09 00 02 05 00 00 00",
      0x00000500,
      { pgn: 0, priority: 0, sourceAddress: 0, destinationAddress: 5 },
    ],
  ])("completes %s with metadata from the transfer", (_n, cm, txId, meta) => {
    const prio = txId === 0x00000500 ? 0x00ec0500 : 0x1cecff00;
    const dtId = txId === 0x00000500 ? 0x00eb0500 : 0x1cebff00;
    const d = new J1939TpDecoder();
    const results = feed(d, [
      frame(prio, cm, 0),
      frame(dtId, "01 01 02 03 04 05 06 07", 1),
      frame(dtId, "02 08 09 0A 0B 0C 0D 0E", 2),
    ]);
    const m = results[2]!;
    expect(parseJ1939Id(m.txId)).toBeUndefined();
    expect(m.txId).toBe(txId);
    expect(m.direction).toBe("response");
    expect(m.j1939Meta).toEqual({
      ...meta,
      tpKind: "payload",
      totalBytes: 9,
      totalPackets: 2,
      targetPgn: readUint24Le(hex(cm), 5),
      viaTransport: "bam",
      sequenceNumber: 2,
    });
    // Processing goes on normally afterwards.
    expect(d.processFrame(frame(0x18fef100, "01"), 3)?.j1939Meta?.pgn).toBe(0xfef1);
  });

  it("describes a completed transfer exactly as parsing its built identifier would", () => {
    const rnd = seededRandom(11);
    for (let i = 0; i < 2000; i++) {
      const targetPgn = Math.floor(rnd() * 0x40000);
      const sa = Math.floor(rnd() * 256);
      const da = Math.floor(rnd() * 256);
      const prio = Math.floor(rnd() * 8);
      const cm = [0x10, 3, 0, 1, 0xff, targetPgn & 0xff, (targetPgn >> 8) & 0xff, targetPgn >> 16];
      const d = new J1939TpDecoder();
      d.processFrame(frame(buildJ1939Id(prio, 0xec00, sa, da), cm), 0);
      const m = d.processFrame(frame(buildJ1939Id(prio, 0xeb00, sa, da), [1, 1, 2, 3]), 1)!;
      const parsed = parseJ1939Id(m.txId);
      if (parsed === undefined) continue;
      expect(m.j1939Meta).toMatchObject({
        pgn: parsed.pgn,
        priority: parsed.priority,
        sourceAddress: parsed.sourceAddress,
      });
      expect(m.j1939Meta?.destinationAddress).toBe(parsed.destinationAddress);
      expect(m.direction).toBe(parsed.pgn === 0xea00 ? "request" : "response");
    }
  });
});
