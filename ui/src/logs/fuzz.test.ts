// Truncated and corrupted files through every reader: each must finish with
// frames it could read and a count of what it skipped, never throw, and never
// hand out a frame the rest of the program cannot hold.

import { describe, expect, it } from "vitest";
import { readCandumpLog } from "./candump";
import { readCl1000Log, readCl1000Metadata, writeCl1000Log } from "./cl1000";
import { readColumnarCanCsv } from "./columnar";
import { readCanCsv } from "./csv";
import { decodeLogText, detectLogFormat } from "./detect";
import { computeFrameStats } from "./stats";
import type { CanFrame, ParseResult } from "./textLog";
import { seededRandom } from "../testing";
import { fixtureBytes } from "../testing/logFiles";
import { detectVin } from "./vin";
import { readVorlixLog } from "./vorlix";

const enc = new TextEncoder();

function samples(): Uint8Array[] {
  const frames: CanFrame[] = Array.from({ length: 40 }, (_, i) => ({
    timestamp_us: 1_700_000_000_000_000 + i * 12_345,
    id: i % 3 ? 0x7e8 : 0x18db33f1,
    extended: i % 3 === 0,
    dlc: 8,
    data: [i, 1, 2, 3, 4, 5, 6, 0xff],
  }));
  const candump = frames.map(
    (f, i) =>
      `(${(f.timestamp_us / 1e6).toFixed(6)}) can${i % 2} ${f.id.toString(16)}#${i % 5 ? "" : "#3"}${f.data.map((b) => b.toString(16).padStart(2, "0")).join("")}`,
  );
  return [
    fixtureBytes("example.cl1000.log"),
    fixtureBytes("session.vorlix.log"),
    enc.encode(writeCl1000Log(frames)),
    enc.encode(candump.join("\n")),
    enc.encode(["id,data", ...frames.map((f) => `${f.id.toString(16)},${f.data.join(" ")}`)].join("\r\n")),
    enc.encode(
      [
        "CAN ID;Ext;RTR;DLC;Msg;ASCII;Time",
        ...frames.map(
          (f) => `${f.id.toString(16)};${f.extended ? 1 : 0};0;8;${f.data.map((b) => b.toString(16)).join(" ")};x;1`,
        ),
      ].join("\n"),
    ),
    enc.encode(
      [
        "Time,ID,Ext,DLC,D0,D1,D2,D3",
        ...frames.map(
          (f) => `${f.timestamp_us / 1e6},${f.id.toString(16)},${f.extended},4,${f.data.slice(0, 4).join(",")}`,
        ),
      ].join("\n"),
    ),
  ];
}

const NOISE = [
  0x00, 0x0a, 0x0d, 0x20, 0x23, 0x28, 0x29, 0x2c, 0x2e, 0x30, 0x3a, 0x3b, 0x46, 0x78, 0xc3, 0xef, 0xfe, 0xff,
];

function mutate(src: Uint8Array, rnd: () => number): Uint8Array {
  let b = Array.from(src);
  const edits = 1 + Math.floor(rnd() * 8);
  for (let e = 0; e < edits; e++) {
    const at = Math.floor(rnd() * (b.length + 1));
    const noise = () => (rnd() < 0.5 ? NOISE[Math.floor(rnd() * NOISE.length)] : Math.floor(rnd() * 256));
    switch (Math.floor(rnd() * 7)) {
      case 0: // truncate
        b = b.slice(0, at);
        break;
      case 1: // overwrite
        for (let k = 0; k < 1 + rnd() * 6 && at + k < b.length; k++) b[at + k] = noise();
        break;
      case 2: // insert
        b.splice(at, 0, ...Array.from({ length: 1 + Math.floor(rnd() * 12) }, noise));
        break;
      case 3: // delete
        b.splice(at, Math.floor(rnd() * 40));
        break;
      case 4: // duplicate a piece elsewhere
        b.splice(Math.floor(rnd() * b.length), 0, ...b.slice(at, at + Math.floor(rnd() * 80)));
        break;
      case 5: // a byte-order mark in front (UTF-16 decoding of UTF-8 bytes)
        b = [...(rnd() < 0.5 ? [0xff, 0xfe] : [0xfe, 0xff]), ...b];
        break;
      case 6: // a run of digits too long for any number
        b.splice(at, 0, ...Array.from({ length: 330 + Math.floor(rnd() * 100) }, () => 0x39));
        break;
    }
  }
  return new Uint8Array(b);
}

function checkFrames(r: ParseResult, lines: number): void {
  for (const f of r.frames) {
    expect(Number.isFinite(f.timestamp_us)).toBe(true);
    expect(Number.isInteger(f.id) && f.id >= 0 && f.id <= 0xffffffff).toBe(true);
    expect(typeof f.extended).toBe("boolean");
    expect(f.dlc).toBe(f.data.length);
    for (const byte of f.data) expect(Number.isInteger(byte) && byte >= 0 && byte <= 255).toBe(true);
  }
  expect(r.warningLines.length).toBeLessThanOrEqual(Math.min(5, r.warnings));
  r.warningLines.forEach((n, i) => {
    expect(n >= 1 && n <= lines).toBe(true);
    if (i > 0) expect(n).toBeGreaterThan(r.warningLines[i - 1]);
  });
  if (r.metadata?.frameCount !== undefined) expect(r.metadata.frameCount).toBe(r.frames.length);
}

describe("corrupted and truncated files", () => {
  it("every reader finishes with what it could read and counts the rest", async () => {
    const rnd = seededRandom(0xc0ffee);
    const sources = samples();
    for (let round = 0; round < 400; round++) {
      const bytes = mutate(sources[round % sources.length], rnd);
      const text = decodeLogText(bytes);
      const lines = text.split("\n").length;
      detectLogFormat(text);
      for (const read of [readCl1000Log, readCandumpLog, readCanCsv, readColumnarCanCsv]) {
        const r = await read(text);
        checkFrames(r, lines);
        computeFrameStats(r.frames);
        detectVin(r.frames);
      }
      readCl1000Metadata(text, 0);
      const v = readVorlixLog(text);
      expect(v.metadata.messageCount).toBe(v.isotpMessages.length);
      expect(v.metadata.malformedLineNumbers?.length ?? 0).toBeLessThanOrEqual(
        Math.min(5, v.metadata.malformedLineCount ?? 0),
      );
      for (const m of v.isotpMessages) {
        expect(Number.isFinite(m.timestamp_us)).toBe(true);
        expect(m.data.length).toBeGreaterThan(0);
        for (const byte of m.data) expect(Number.isInteger(byte) && byte >= 0 && byte <= 255).toBe(true);
      }
    }
  });
});
