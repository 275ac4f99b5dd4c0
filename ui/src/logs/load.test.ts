import { describe, expect, it } from "vitest";
import { readCl1000Log } from "./cl1000";
import { decodeLogText } from "./detect";
import { isPcapngFileName, loadLog, type LoadedLog } from "./load";
import { computeFrameStats } from "./stats";
import { ENCODINGS, ICONV, encodeWithIconv, fixtureBytes } from "../testing/logFiles";

const text = (s: string) => new TextEncoder().encode(s);

const CANDUMP = "(1700000000.000000) can0 7E0#0322F190\n(1700000000.250000) can0 18DAF110#1122\n";
const COLUMNAR = "Time,ID,DLC,D0,D1\n1700000000.0,7E8,2,01,02\n1700000000.5,7E8,2,03,04\n";
const MINIMAL_CSV = "id,data\n7DF,02 01 0C\n7E8,06 41 0C\n";
const SEMICOLON_CSV = "CAN ID;Ext;RTR;DLC;Msg;ASCII;Time\n7E8;0;0;3;06 41 0C;.A.;12:00:01\n";

describe("the reader a file goes to", () => {
  it.each([
    ["trace.pcapng", true],
    ["TRACE.PCAPNG", true],
    ["Drive.PcapNg", true],
    ["/home/u/logs.pcapng/trace.txt", false],
    ["trace.pcapng.txt", false],
    ["trace.pcap", false],
    ["pcapng", false],
  ])("%s → pcapng analysis: %s", async (name, pcapng) => {
    expect(isPcapngFileName(name)).toBe(pcapng);
    let asked = false;
    const read = () => {
      asked = true;
      return text(CANDUMP);
    };
    const loaded = await loadLog(name, read);
    expect(loaded.kind).toBe(pcapng ? "pcapng" : "frames");
    // A capture for the native analysis is not read here.
    expect(asked).toBe(!pcapng);
  });

  it.each([
    ["candump -L", "a.log", text(CANDUMP), "candump", 2],
    ["columnar CSV", "a.csv", text(COLUMNAR), "columnar-csv", 2],
    ["minimal CAN CSV", "a.csv", text(MINIMAL_CSV), "can-csv", 2],
    ["semicolon CAN CSV", "a.csv", text(SEMICOLON_CSV), "can-csv", 1],
    ["CL1000, whatever the name says", "a.CSV", fixtureBytes("example.cl1000.log"), "cl1000", 22],
    ["a legacy .pcap file, read as text", "old.pcap", fixtureBytes("example.cl1000.log"), "cl1000", 22],
    ["candump in a .TXT file", "A.TXT", text(CANDUMP), "candump", 2],
    ["text no reader claims", "notes.txt", text("hello\nworld\n"), "cl1000", 0],
    ["an empty file", "empty.log", new Uint8Array(0), "cl1000", 0],
  ] as const)("%s (%s)", async (_, name, bytes, format, frames) => {
    const loaded = await loadLog(name, () => bytes);
    if (loaded.kind !== "frames") throw new Error(`read as ${loaded.kind}`);
    expect(loaded.format).toBe(format);
    expect(loaded.columns.length).toBe(frames);
    expect(loaded.metadata.type).toBe(format === "cl1000" ? "cl1000" : "candump");
    expect(loaded.metadata.stats?.uniqueIds).toBe(new Set(Array.from(loaded.columns.ids.subarray(0, frames))).size);
  });

  it("a Vorlix log gives its messages", async () => {
    const loaded = await loadLog("session.vorlix.log", () => fixtureBytes("session.vorlix.log"));
    if (loaded.kind !== "messages") throw new Error(`read as ${loaded.kind}`);
    expect(loaded.format).toBe("vorlix");
    expect(loaded.metadata.type).toBe("vorlix");
    expect(loaded.messages.length).toBeGreaterThan(0);
    expect(loaded.warnings).toBe(loaded.metadata.malformedLineCount ?? 0);
  });

  it.skipIf(!ICONV).each(ENCODINGS)("content is sniffed after decoding %s", async (encoding) => {
    const loaded = await loadLog("capture.log", () => encodeWithIconv(CANDUMP, encoding));
    expect(loaded).toMatchObject({ kind: "frames", format: "candump" });
  });
});

describe("metadata beside the frames", () => {
  it("a CL1000 log: header, duration, VIN and statistics as the record list gives them", async () => {
    const bytes = fixtureBytes("example.cl1000.log");
    const loaded = (await loadLog("example.log", () => bytes)) as Extract<LoadedLog, { kind: "frames" }>;
    const { frames } = await readCl1000Log(decodeLogText(bytes));
    expect(loaded.columns.length).toBe(frames.length);
    expect(loaded.metadata).toMatchObject({
      type: "cl1000",
      loggerId: "demo0001",
      vin: "WBADP5555E1234567",
      duration: "1.05 s",
    });
    expect(loaded.metadata.stats).toEqual(computeFrameStats(frames));
  });

  it.each([
    ["candump times give a duration", CANDUMP, "250 ms"],
    ["synthetic CSV times give none", MINIMAL_CSV, undefined],
  ])("%s", async (_, content, duration) => {
    const loaded = (await loadLog("a.log", () => text(content))) as Extract<LoadedLog, { kind: "frames" }>;
    expect(loaded.metadata.duration).toBe(duration);
  });

  it("malformed lines are counted and located", async () => {
    const loaded = await loadLog("a.log", () => text(CANDUMP + "(1700000000.5) can0 7E0#ZZ\n"));
    expect(loaded).toMatchObject({ kind: "frames", warnings: 1, warningLines: [3] });
  });
});
