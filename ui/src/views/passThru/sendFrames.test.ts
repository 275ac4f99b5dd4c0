import { describe, expect, it, vi } from "vitest";
import type { SentFrame } from "../../host";
import { createSendDialogStorage, type SendDialogStoreDeps } from "./sendDialogStore";
import {
  addToHistory,
  byteCounter,
  checkEditorFrame,
  checkSweep,
  defaultSendDialogState,
  formatDataField,
  listFrame,
  listSource,
  mergeSendDialogState,
  moveToFront,
  padFrameData,
  parseFrameList,
  parseHexBytes,
  parseHexId,
  rateNote,
  ratePauseMs,
  repeatSource,
  runSequence,
  serializeSendDialogState,
  sweepSource,
  wholeAtLeastOne,
} from "./sendFrames";

const frame = (id: number, data: number[] = [1]): SentFrame => ({ id, data, extended: false, isFd: false });

describe("reading the fields", () => {
  it.each([
    ["7DF", 0x7df],
    ["  0x7e0 junk", 0x7e0],
    ["+1F", 0x1f],
    ["-5", null],
    ["-0", 0],
    ["0x", 0],
    ["zz", null],
  ])("parseHexId(%j) = %j", (text, value) => expect(parseHexId(text)).toBe(value));

  it.each([
    ["02 01 00", [2, 1, 0]],
    [" 2  10 3 ", [2, 0x10, 3]],
    ["", []],
    ["123", null],
    ["0G", null],
  ])("parseHexBytes(%j) = %j", (text, bytes) => expect(parseHexBytes(text)).toEqual(bytes));

  it.each([
    ["0201", 4, "02 01", 5],
    ["02 0", 4, "02 0", 4],
    ["a b c", 3, "AB C", 3],
    ["020100", 3, "02 01 00", 4],
  ])("formats %j with the cursor at %d", (text, cursor, out, at) => {
    expect(formatDataField(text, cursor)).toEqual({ text: out, cursor: at });
  });

  it.each([
    ["12.7", 12],
    ["", 1],
    ["abc", 1],
    ["0", 1],
  ])("whole number field %j → %d", (text, n) => expect(wholeAtLeastOne(text)).toBe(n));
});

describe("padding, counter and rate", () => {
  it.each([
    [[1, 2, 3], true, 8, "", [1, 2, 3, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa]],
    [[1, 2, 3], true, 5, "0f", [1, 2, 3, 0x0f, 0x0f]],
    [[1, 2, 3, 4, 5, 6], true, 4, "AA", [1, 2, 3, 4, 5, 6]],
    [[1], false, 8, "AA", [1]],
    [[], true, 8, "AA", [0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa]],
  ])("pads %j (on %s, to %d, byte %j)", (data, on, len, byte, out) => {
    expect(padFrameData(data, on, len, byte)).toEqual(out);
  });

  it.each([
    ["01 02 03 04 05 06", true, 4, false, "6 → 4 bytes", true],
    ["01 02", true, 8, false, "2 → 8 bytes", false],
    ["01 02", false, 8, false, "2 / 8 bytes", false],
    ["01 02 03 04 05 06 07 08 09", false, 8, true, "9 / 64 bytes", false],
    ["xyz", false, 8, false, "? / 8 bytes", true],
  ])("counter of %j", (data, padding, len, fd, text, error) => {
    expect(byteCounter(data, padding, len, fd, "bytes")).toEqual({ text, error });
  });

  it("turns the rate into a pause and a note", () => {
    expect([ratePauseMs("fps", 10), rateNote("fps", 10)]).toEqual([100, "= 100.0 ms"]);
    expect([ratePauseMs("interval", 250), rateNote("interval", 250)]).toEqual([250, "= 4.0 fps"]);
    expect([ratePauseMs("fps", 0), ratePauseMs("interval", 0)]).toEqual([1000, 10]);
  });
});

describe("checks in the order the user reads them", () => {
  it.each([
    ["", "01", false, false, "invalid_id"],
    ["800", "01", false, false, "id_out_of_range"],
    ["800", "01", true, false, null],
    ["7DF", "0G", false, false, "invalid_data"],
    ["7DF", "", false, false, "data_too_long"],
    ["7DF", "01 02 03 04 05 06 07 08 09", false, false, "data_too_long"],
    ["7DF", "01 02 03 04 05 06 07 08 09", false, true, null],
  ])("editor %j %j ext=%s fd=%s → %s", (id, data, ext, fd, error) => {
    const r = checkEditorFrame(id, data, ext, fd);
    expect("error" in r ? r.error : null).toBe(error);
  });

  it.each([
    ["7E8", "7E0", "01", "sweep_range"],
    ["", "7E0", "01", "invalid_id"],
    ["7E0", "800", "01", "id_out_of_range"],
    ["7E0", "7E7", "", "invalid_data"],
  ])("sweep %s..%s data %j → %s", (a, b, data, error) => {
    const r = checkSweep(a, b, 1, data, false);
    expect("error" in r ? r.error : null).toBe(error);
  });

  it("reads a frame list line by line", () => {
    const r = parseFrameList("800 01\n\n 7FF 01 \n0x7E0 02 10 03\n7E0 2 10 3\n7DF");
    expect("frames" in r && r.frames).toEqual([
      { id: 0x800, data: [1] },
      { id: 0x7ff, data: [1] },
      { id: 0x7e0, data: [2, 0x10, 3] },
      { id: 0x7e0, data: [2, 0x10, 3] },
      { id: 0x7df, data: [] },
    ]);
    expect(parseFrameList("7E0 01\n  7E0 123 ")).toEqual({ invalidLine: "7E0 123" });
    expect(parseFrameList(" \n ")).toEqual({ error: "empty_list" });
    expect(listFrame({ id: 0x800, data: [1] }, false, 8, "AA")).toEqual({
      id: 0x800,
      data: [1],
      extended: true,
      isFd: false,
    });
    expect(listFrame({ id: 0x7df, data: [] }, true, 8, "AA").data).toEqual(new Array(8).fill(0xaa));
  });
});

describe("sequences", () => {
  it("sweeps by step and counts without building the list", () => {
    const small = checkSweep("7E0", "7E7", 2, "01", false);
    if (!("plan" in small)) throw new Error("plan expected");
    const ids = [...{ [Symbol.iterator]: () => sweepSource(small.plan, [1], false).frames() }].map((f) => f.id);
    expect(ids).toEqual([0x7e0, 0x7e2, 0x7e4, 0x7e6]);
    expect(small.plan.count).toBe(4);

    const whole = checkSweep("0", "1FFFFFFF", 1, "01", true);
    if (!("plan" in whole)) throw new Error("plan expected");
    const source = sweepSource(whole.plan, [1], true);
    expect(source.total).toBe(536870912);
    const it = source.frames();
    expect([it.next().value.id, it.next().value.id, it.next().value.id]).toEqual([0, 1, 2]);
  });

  const hooks = (failAt: number | null) => {
    const sent: SentFrame[] = [];
    const waits: number[] = [];
    let calls = 0;
    let stop = false;
    return {
      sent,
      waits,
      stopAfter: (n: number) => n,
      h: {
        send: vi.fn(async () => {
          calls += 1;
          if (calls === failAt) throw "ERR_J2534_CAN_FLAGS: FD frame on a classic channel";
        }),
        sent: (f: SentFrame) => sent.push(f),
        progress: (n: number) => {
          if (n === 4 && failAt === -1) stop = true;
        },
        stopped: () => stop,
        wait: async (ms: number) => {
          waits.push(ms);
        },
      },
    };
  };

  it("pauses between frames but not after the last", async () => {
    const x = hooks(null);
    expect(await runSequence(repeatSource(frame(1), 3), 100, x.h)).toBeNull();
    expect(x.sent).toHaveLength(3);
    expect(x.waits).toEqual([100, 100]);
  });

  it("ends the run at the first failed send and returns its text", async () => {
    const x = hooks(3);
    expect(await runSequence(repeatSource(frame(1), 10), 1, x.h)).toBe(
      "ERR_J2534_CAN_FLAGS: FD frame on a classic channel",
    );
    expect(x.sent).toHaveLength(2);
    expect(x.h.send).toHaveBeenCalledTimes(3);
  });

  it("loops a list until Stop, which is looked at before each frame", async () => {
    const x = hooks(-1);
    const source = listSource([frame(1), frame(2), frame(3)], true);
    expect(source.total).toBeNull();
    expect(await runSequence(source, 1, x.h)).toBeNull();
    expect(x.sent.map((f) => f.id)).toEqual([1, 2, 3, 1]);
  });
});

describe("history", () => {
  it("keeps one entry for a repeat, moves resent ones to the front and holds 20", () => {
    let h = addToHistory([], frame(0xa));
    h = addToHistory(h, frame(0xa));
    expect(h).toHaveLength(1);
    h = addToHistory(addToHistory(h, frame(0xb)), frame(0xa));
    expect(h.map((f) => f.id)).toEqual([0xa, 0xb, 0xa]);
    expect(moveToFront(h, 1).map((f) => f.id)).toEqual([0xb, 0xa, 0xa]);
    for (let i = 0; i < 25; i++) h = addToHistory(h, frame(0x100 + i));
    expect(h).toHaveLength(20);
    expect(h[0].id).toBe(0x118);
  });
});

describe("stored state", () => {
  it("falls back per key when a stored value has the wrong kind", () => {
    const s = mergeSendDialogState(defaultSendDialogState, {
      rateValue: "fast",
      repeatCount: 3,
      seqMode: "zigzag",
      tab: "sequence",
      history: [{ id: 1, data: [1], extended: false, isFd: false }, { id: "x" }],
      singlePadding: "yes",
    });
    expect(s).toMatchObject({ rateValue: 10, repeatCount: 3, seqMode: "repeat", tab: "sequence", singlePadding: true });
    expect(s.history).toEqual([{ id: 1, data: [1], extended: false, isFd: false }]);
    expect(mergeSendDialogState(defaultSendDialogState, [1, 2])).toEqual(defaultSendDialogState);
  });

  it("writes all 27 keys in their fixed order", () => {
    const keys = Object.keys(JSON.parse(serializeSendDialogState({ ...defaultSendDialogState })) as object);
    expect(keys).toHaveLength(27);
    expect(keys.slice(0, 3)).toEqual(["tab", "singleId", "singleData"]);
    expect(keys.at(-1)).toBe("history");
  });

  const deps = (files: Map<string, string>, browser: Map<string, string>, failWrite = false): SendDialogStoreDeps => ({
    browser: () => ({ getItem: (k) => browser.get(k) ?? null, setItem: (k, v) => void browser.set(k, v) }),
    folder: async () => "/cfg/quorvane",
    exists: async (p) => files.has(p),
    mkdir: async (p) => void files.set(p, ""),
    readTextFile: async (p) => files.get(p) ?? "",
    writeTextFile: async (p, text) => {
      if (failWrite) throw new Error("read-only");
      files.set(p, text);
    },
  });

  it("loads the browser copy, then lets the file win key by key", async () => {
    const files = new Map([["/cfg/quorvane/send-dialog.json", '{"rateValue":50}']]);
    const browser = new Map([["quorvane-send-dialog", '{"rateValue":20,"repeatCount":3}']]);
    const s = await createSendDialogStorage(deps(files, browser)).load();
    expect([s.rateValue, s.repeatCount]).toEqual([50, 3]);
  });

  it("saves to both stores, creating the folder, and logs a failed file write", async () => {
    const files = new Map<string, string>();
    const browser = new Map<string, string>();
    await createSendDialogStorage(deps(files, browser)).save({ ...defaultSendDialogState, repeatCount: 7 });
    expect(files.has("/cfg/quorvane")).toBe(true);
    expect(JSON.parse(files.get("/cfg/quorvane/send-dialog.json")!)).toMatchObject({ repeatCount: 7 });
    expect(browser.get("quorvane-send-dialog")).toBe(files.get("/cfg/quorvane/send-dialog.json"));

    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const other = new Map<string, string>();
    await createSendDialogStorage(deps(new Map(), other, true)).save({ ...defaultSendDialogState });
    expect(log).toHaveBeenCalledWith("Failed to save send dialog settings:", expect.any(Error));
    expect(other.has("quorvane-send-dialog")).toBe(true);
    log.mockRestore();
  });

  it("gives defaults for unreadable stores", async () => {
    const files = new Map([["/cfg/quorvane/send-dialog.json", "{not json"]]);
    const browser = new Map([["quorvane-send-dialog", "[]"]]);
    expect(await createSendDialogStorage(deps(files, browser)).load()).toEqual(defaultSendDialogState);
  });
});
