import { describe, expect, it } from "vitest";
import {
  CcpXcpDecoder,
  ccpCommandNames,
  ccpErrorNames,
  xcpCommandHeaderLength,
  xcpCommandName,
  xcpCommandNames,
  xcpErrorNames,
  xcpLevel1CommandNames,
} from "./ccpxcp";
import { feed, frame, bytes, hex } from "../../testing";

const S = 1_000_000;

describe("name tables", () => {
  it.each([
    ["ccpCommandNames", ccpCommandNames, 28],
    ["ccpErrorNames", ccpErrorNames, 18],
    ["xcpCommandNames", xcpCommandNames, 59],
    ["xcpLevel1CommandNames", xcpLevel1CommandNames, 3],
    ["xcpErrorNames", xcpErrorNames, 20],
  ])("%s has %i entries", (_n, table, count) => {
    expect(Object.keys(table)).toHaveLength(count);
  });

  it("covers every XCP command code from 0xFF down to 0xC5", () => {
    for (let code = 0xc5; code <= 0xff; code++) expect(xcpCommandNames[code]).toBeTruthy();
    expect(xcpCommandNames[0xc4]).toBeUndefined();
    expect(ccpCommandNames[0x1b]).toBe("GET_CCP_VERSION");
    expect(xcpErrorNames[0x34]).toBe("Sub-Command Unknown");
  });

  it.each([
    ["C0 01", "SET_DAQ_PACKED_MODE", 2],
    ["C0", undefined, 2],
    ["C0 07", undefined, 2],
    ["C4", undefined, 1],
    ["FF 00", "CONNECT", 1],
    ["", undefined, 1],
    ["F6", "SET_MTA", 1],
  ])("xcpCommandName(%s) = %s, header %i", (bytes, name, headerLength) => {
    expect(xcpCommandName(hex(bytes))).toBe(name);
    expect(xcpCommandHeaderLength(hex(bytes))).toBe(headerLength);
  });

  it("does not resolve inherited object keys as names", () => {
    expect(xcpCommandName([0x100])).toBeUndefined();
  });
});

const brief = (m: { direction: string; rxId?: number } | undefined) => (m ? [m.direction, m.rxId] : undefined);

describe("CCP", () => {
  it("pairs CONNECT with its return message and maps data transfer to the command identifier", () => {
    const d = new CcpXcpDecoder("ccp");
    const results = feed(d, [
      frame(0x7e1, "01 23 00 02 00 00 00 00", 0),
      frame(0x7e2, "FF 00 23 00 00 00 00 00", 10),
      frame(0x7e2, "00 11 22 33 44 55 66 77", 20),
    ]);
    expect(results.map(brief)).toEqual([
      ["request", 0x7e2],
      ["response", 0x7e1],
      ["response", 0x7e1],
    ]);
    expect(results[1]).toMatchObject({
      transportProtocol: "ccp",
      messageKind: "payload",
      data: bytes("FF 00 23 00 00 00 00 00"),
    });
  });

  it("answers the older of two open commands with the same counter first", () => {
    const d = new CcpXcpDecoder("ccp");
    const results = feed(d, [
      frame(0x7e1, "02 05 00", 0),
      frame(0x7e3, "04 05 00", 1),
      frame(0x7e2, "FF 00 05", 2),
      frame(0x7e4, "FF 00 05", 3),
    ]);
    expect(results.map(brief)).toEqual([
      ["request", 0x7e2],
      ["request", 0x7e4],
      ["response", 0x7e1],
      ["response", 0x7e3],
    ]);
  });

  it.each([
    ["a non-command byte 0x0A is data transfer", "0A 01 02", ["response", undefined]],
    ["a 2-byte frame yields nothing", "01 23", undefined],
    ["an empty frame yields nothing", "", undefined],
  ])("%s", (_n, bytes, want) => {
    expect(brief(new CcpXcpDecoder("ccp").processFrame(frame(0x7e2, bytes), 0))).toEqual(want);
  });

  it.each([
    ["4.999999 s", 5 * S - 1, 0x7e1],
    ["5 s", 5 * S, undefined],
    ["6 s", 6 * S, undefined],
  ])("a return message %s after its command pairs: %s", (_n, t, want) => {
    const d = new CcpXcpDecoder("ccp");
    const [cmd, response] = feed(d, [frame(0x7e1, "01 23 00", 0), frame(0x7e2, "FF 00 23", t)]);
    expect(response?.rxId).toBe(want);
    expect(cmd?.rxId).toBe(want === undefined ? undefined : 0x7e2);
  });

  it("prunes commands 5 s or more older at the next command", () => {
    const d = new CcpXcpDecoder("ccp");
    feed(d, [frame(0x7e1, "01 01 00", 0), frame(0x7e1, "02 02 00", 1), frame(0x7e1, "03 03 00", 5 * S)]);
    expect(d.pendingCcpCommands.map((c) => c.ctr)).toEqual([2, 3]);
  });
});

describe("XCP", () => {
  it("learns the pair from a positive CONNECT and classifies by identifier afterwards", () => {
    const d = new CcpXcpDecoder("xcp");
    const results = feed(d, [
      frame(0x700, "FF 00", 0),
      frame(0x701, "FF 15 C0 08 08 00 01 01", 10),
      frame(0x700, "FC", 20),
      frame(0x701, "FE 20", 30),
      frame(0x701, "3A 01 02 03", 40),
      frame(0x700, "3A 01 02 03", 50),
    ]);
    expect(results.map(brief)).toEqual([
      ["request", 0x701],
      ["response", 0x700],
      ["request", 0x701],
      ["response", 0x700],
      ["response", 0x700],
      ["request", 0x701],
    ]);
    expect(d.xcpCommandToResponseId.get(0x700)).toBe(0x701);
    expect(d.xcpResponseToCommandId.get(0x701)).toBe(0x700);
  });

  it("pairs an error answer to CONNECT but learns nothing from it", () => {
    const d = new CcpXcpDecoder("xcp");
    const [cmd, err] = feed(d, [frame(0x700, "FF 00", 0), frame(0x701, "FE 10", 10)]);
    expect(err?.rxId).toBe(0x700);
    expect(cmd?.rxId).toBe(0x701);
    expect(d.xcpCommandToResponseId.size).toBe(0);
    expect(d.knownResponseIds.has(0x701)).toBe(false);
  });

  it("treats FF on a new identifier without an open CONNECT as a command", () => {
    expect(brief(new CcpXcpDecoder("xcp").processFrame(frame(0x702, "FF 00"), 0))).toEqual(["request", undefined]);
  });

  it("does not let the CONNECT sender answer itself", () => {
    const d = new CcpXcpDecoder("xcp");
    const results = feed(d, [frame(0x700, "FF 00", 0), frame(0x700, "FF 00", 1)]);
    expect(results.map(brief)).toEqual([
      ["request", undefined],
      ["request", undefined],
    ]);
  });

  it("makes an unknown identifier sending below 0xC0 a response identifier", () => {
    const d = new CcpXcpDecoder("xcp");
    const [dto, later] = feed(d, [frame(0x710, "10 01 02"), frame(0x710, "F5 04")]);
    expect(brief(dto)).toEqual(["response", undefined]);
    expect(d.knownResponseIds.has(0x710)).toBe(true);
    expect(brief(later)).toEqual(["response", undefined]);
  });

  it("closes the command window at 5 s", () => {
    const d = new CcpXcpDecoder("xcp");
    const results = feed(d, [frame(0x700, "FF 00", 0), frame(0x701, "FF 15", 5 * S)]);
    // No open CONNECT any more: the answer is taken for a command of a new master.
    expect(results.map(brief)).toEqual([
      ["request", undefined],
      ["request", undefined],
    ]);
  });

  it("reset forgets the learnt pairs", () => {
    const d = new CcpXcpDecoder("xcp");
    feed(d, [frame(0x700, "FF 00", 0), frame(0x701, "FF 15", 10)]);
    d.reset();
    expect(brief(d.processFrame(frame(0x701, "FF 15", 20), 2))).toEqual(["request", undefined]);
  });
});
