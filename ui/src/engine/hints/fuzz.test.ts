import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { examplePluginText } from "../plugins/loader";
import { clearPluginRegistry, registerPlugin } from "../plugins/registry";
import type { ProtocolPlugin } from "../plugins/types";
import type { Direction, J1939Meta, Tp20MetaKind, TransportProtocol } from "../transport/types";
import { classifyHintType } from "./classify";
import { computeHint } from "./computeHint";
import { seededRandom } from "../../testing";
import type { HintContext } from "../bytes";

const PROTOCOLS: Array<TransportProtocol | undefined> = [
  undefined,
  "isotp",
  "isotp-cea",
  "tp20",
  "kline",
  "j1939",
  "ccp",
  "xcp",
];
const KINDS: Tp20MetaKind[] = [
  "channel_setup",
  "channel_ack",
  "channel_reject",
  "connection_setup",
  "connection_ack",
  "connection_test",
  "break",
  "disconnect",
];
// Bytes that steer the readers into their interesting branches.
const TYPES = new Set(["request", "positive", "negative", "busy"]);
const INTERESTING = [
  0x00, 0x01, 0x09, 0x10, 0x19, 0x1a, 0x22, 0x27, 0x2c, 0x31, 0x34, 0x3e, 0x62, 0x7f, 0x78, 0xb2, 0xc0, 0xec, 0xea,
  0xeb, 0xf2, 0xfd, 0xfe, 0xff,
];

beforeAll(async () => {
  clearPluginRegistry();
  registerPlugin(JSON.parse(await examplePluginText()) as ProtocolPlugin, "/x/example.json");
  // A plug-in whose parts have the wrong types and hostile sizes.
  registerPlugin(
    {
      id: "hostile",
      name: "Hostile",
      version: "1",
      services: {
        "34": {
          name: "x",
          subfunctions: {
            "1": {
              name: "S",
              requestFields: [
                { name: "A", offset: -3, length: 2 },
                { name: "B", offset: 1, length: 1e9, format: "address" },
                { name: "C", offset: "2", length: 2 },
                null,
                7,
              ],
            },
          },
        },
      },
      prefixes: [{ bytes: [0x22, 0xff] }, { bytes: "nope" }, null, { bytes: [] }],
      carrierService: 0x22,
    } as unknown as ProtocolPlugin,
    "/x/hostile.json",
  );
});
afterAll(() => clearPluginRegistry());

describe("hint building never fails", () => {
  it("on 200,000 random messages", () => {
    let summaries = 0;
    const rnd = seededRandom(0x5eed1939);
    const int = (n: number) => Math.floor(rnd() * n);
    const byte = () => (rnd() < 0.35 ? INTERESTING[int(INTERESTING.length)] : int(256));
    for (let i = 0; i < 200_000; i++) {
      const len = rnd() < 0.02 ? int(300) : int(12);
      const data = Array.from({ length: len }, byte);
      const direction: Direction = rnd() < 0.5 ? "request" : "response";
      const context: HintContext = {};
      const tp = PROTOCOLS[int(PROTOCOLS.length)];
      if (tp !== undefined) context.transportProtocol = tp;
      if (rnd() < 0.5) context.messageKind = rnd() < 0.5 ? "transport" : "payload";
      if (rnd() < 0.3) context.tp20Meta = { kind: rnd() < 0.05 ? ("bogus" as Tp20MetaKind) : KINDS[int(KINDS.length)] };
      if (rnd() < 0.6) context.txId = rnd() < 0.5 ? int(0x800) : int(0x20000000);
      if (rnd() < 0.6) context.rxId = rnd() < 0.5 ? int(0x800) : int(0x20000000);
      if (rnd() < 0.7) context.dlc = rnd() < 0.5 ? 8 : int(65);
      if (rnd() < 0.3) {
        const meta: J1939Meta = {
          pgn: rnd() < 0.5 ? [0xea00, 0xec00, 0xeb00, 0xf004, 0xfeee, 0xee00, 0xfeec, 0xfeda][int(8)] : int(0x40000),
          priority: int(8),
          sourceAddress: int(256),
        };
        if (rnd() < 0.5) meta.destinationAddress = int(256);
        if (rnd() < 0.3) meta.targetPgn = int(0x40000);
        if (rnd() < 0.3)
          meta.tpKind = (["cm_rts", "cm_cts", "cm_eom_ack", "cm_bam", "cm_abort", "payload"] as const)[int(6)];
        if (rnd() < 0.2) meta.viaTransport = rnd() < 0.5 ? "bam" : "rts_cts";
        if (rnd() < 0.2) meta.totalBytes = int(1786);
        if (rnd() < 0.2) meta.totalPackets = int(256);
        context.j1939Meta = meta;
      }
      const where = () => JSON.stringify({ data, direction, context });
      const hint = computeHint(data, direction, context);
      if (typeof hint.summary !== "string") throw new Error(`summary is no text for ${where()}`);
      for (const d of hint.details ?? []) {
        if (typeof d.name !== "string" || typeof d.value !== "string") throw new Error(`bad detail for ${where()}`);
      }
      if (!TYPES.has(classifyHintType(data, direction, context))) throw new Error(`bad class for ${where()}`);
      if (hint.summary !== "") summaries++;
    }
    // The generator reaches the readers, not only the empty results.
    expect(summaries).toBeGreaterThan(100_000);
  });
});
