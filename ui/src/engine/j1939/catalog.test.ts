import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryFsHost, hostFiles, setHost } from "../../host";
import { decodeJ1939Fields } from "./decode";
import {
  convertJ1939Db,
  getJ1939Catalog,
  j1939CatalogRevision,
  loadJ1939Catalog,
  logJ1939CatalogLoad,
  mergeIntoCatalog,
  pgnCatalogText,
  resetJ1939Catalog,
  sourceAddressName,
} from "./catalog";

// A catalogue file in the layout of the open-source J1939db.json: "0x" and
// decimal address keys, nested and flat start bits, records without names.
const CRAFTED_DB = {
  J1939SATabledb: {
    "0x5A": "Experimental Node",
    "23": "Dashboard Display",
    "0x00": "Engine Main",
    "0x5B": "   ",
    "not a number": "Ignored",
  },
  J1939PGNdb: {
    "61444": {
      Label: "EEC1",
      Name: "Engine Controller One",
      SPNs: [190, "513", "abc", 999, 77],
      SPNStartBits: [[24], [16, 99], [0], [0], [-1, 40]],
    },
    "65262": { Acronym: " ET1x ", Name: "Engine Temperature One", SPNs: [] },
    "65226": { Label: "", Name: "Diagnostic One" },
    "65280": { Label: "PROP", SPNs: [1] },
    "65281": { Label: "VIN2", Name: "Text group", SPNs: [2001, 2002, 2003], SPNStartBits: [[0], "bad", [null, 8]] },
    "0xFEE0": { Name: "Distance (hex key)" },
    junk: "not an object",
  },
  J1939SPNdb: {
    "190": { Name: "Speed", StartBit: 0, SPNLength: 16, Resolution: 0.125, Offset: 0, Units: "rpm" },
    "513": { Name: "Torque", SPNLength: 8, Resolution: "x", Offset: -125, Units: "%" },
    "999": { SPNLength: 8 },
    "77": { Name: "Needs start", SPNLength: 8 },
    "2001": { Name: "Code", SPNLength: 32, Units: "ASCII" },
    "2002": { Name: "No length", StartBit: 32, SPNLength: 0 },
    "2003": { Name: "Flags", StartBit: 99, SPNLength: 4, Units: "  " },
  },
  Extra: { ignored: true },
};

let host: MemoryFsHost;

beforeEach(() => {
  resetJ1939Catalog();
  host = new MemoryFsHost();
  setHost(host);
});
afterEach(() => {
  setHost(null);
  vi.restoreAllMocks();
});

describe("convertJ1939Db", () => {
  it("reads the documented layout and skips what is incomplete", () => {
    const c = convertJ1939Db(CRAFTED_DB);
    expect([...c.addresses]).toEqual([
      [23, "Dashboard Display"],
      [0x5a, "Experimental Node"],
      [0, "Engine Main"],
    ]);
    expect(c.pgns.get(61444)).toEqual({
      name: "Engine Controller One",
      label: "EEC1",
      fields: [
        {
          spn: 190,
          name: "Speed",
          startBit: 24,
          length: 16,
          resolution: 0.125,
          offset: 0,
          type: "number",
          units: "rpm",
        },
        { spn: 513, name: "Torque", startBit: 16, length: 8, resolution: 1, offset: -125, type: "number", units: "%" },
        { spn: 77, name: "Needs start", startBit: -1, length: 8, resolution: 1, offset: 0, type: "number" },
      ],
    });
    expect(c.pgns.get(65262)).toEqual({ name: "Engine Temperature One", label: "ET1x", fields: [] });
    expect(c.pgns.get(65226)).toEqual({ name: "Diagnostic One", fields: [] });
    expect(c.pgns.has(65280)).toBe(false);
    expect(c.pgns.get(65281)?.fields).toEqual([
      { spn: 2001, name: "Code", startBit: 0, length: 32, resolution: 1, offset: 0, type: "ascii", units: "ASCII" },
      { spn: 2003, name: "Flags", startBit: 8, length: 4, resolution: 1, offset: 0, type: "number" },
    ]);
    expect(c.pgns.get(0xfee0)?.name).toBe("Distance (hex key)");
  });

  it.each([null, 3, "text", [], { J1939PGNdb: [], J1939SATabledb: "x", J1939SPNdb: 5 }])(
    "takes %j as an empty catalogue",
    (db) => {
      const c = convertJ1939Db(db);
      expect(c.addresses.size + c.pgns.size).toBe(0);
    },
  );
});

describe("mergeIntoCatalog", () => {
  it("keeps built-in fields unless the file brings some, and the label only when the file has one", () => {
    mergeIntoCatalog(convertJ1939Db({ J1939PGNdb: { "61444": { Name: "Renamed EEC1" } } }));
    const entry = getJ1939Catalog().pgns.get(0xf004)!;
    expect(entry.name).toBe("Renamed EEC1");
    expect(entry.label).toBeUndefined();
    expect(entry.fields?.map((f) => f.name)).toEqual(["Engine Speed", "Actual Engine - Percent Torque"]);
    expect(pgnCatalogText(0xf004)).toBe("Renamed EEC1 (0x0F004)");

    mergeIntoCatalog(convertJ1939Db({ J1939PGNdb: { "61444": { Name: "EEC1 again", Acronym: "E1" } } }));
    expect(pgnCatalogText(0xf004)).toBe("EEC1 again [E1] (0x0F004)");
  });

  it("replaces fields with a non-empty list and keeps a text layout", () => {
    mergeIntoCatalog(convertJ1939Db(CRAFTED_DB));
    expect(decodeJ1939Fields(0xf004, [0, 0, 0x7d, 0x40, 0x1f, 0, 0, 0]).map((d) => `${d.name}: ${d.value}`)).toEqual([
      "Speed: 1000 rpm",
      "Torque: 0 %",
    ]);
    mergeIntoCatalog(convertJ1939Db({ J1939PGNdb: { "65260": { Name: "VI from file", Label: "VI", SPNs: [] } } }));
    expect(getJ1939Catalog().pgns.get(0xfeec)?.text).toEqual({ fieldName: "VIN", split: "null" });
    expect(sourceAddressName(0)).toBe("Engine Main");
    expect(sourceAddressName(0x5a)).toBe("Experimental Node");
  });

  it("writes the label only when it differs from the name", () => {
    getJ1939Catalog().pgns.set(0x1000, { name: "Same", label: "Same" });
    expect(pgnCatalogText(0x1000)).toBe("Same (0x01000)");
    expect(pgnCatalogText(0x2000)).toBeUndefined();
  });
});

describe("loadJ1939Catalog", () => {
  const quorvanePath = "/home/tester/.config/quorvane/J1939db.json";
  const prettyPath = "/home/tester/.config/pretty_j1939/J1939db.json";

  it("merges the places in order, later files winning, and loads only once", async () => {
    host.writeFile(
      quorvanePath,
      JSON.stringify({
        J1939PGNdb: { "61444": { Name: "From quorvane", Label: "Q" } },
        J1939SATabledb: { "0x01": "Q engine" },
      }),
    );
    host.writeFile(prettyPath, JSON.stringify({ J1939PGNdb: { "61444": { Name: "From pretty", Label: "P" } } }));
    host.writeFile(`${host.appConfig}/j1939/J1939db.json`, JSON.stringify({ J1939SATabledb: { "2": "App turbo" } }));
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const [a, b] = await Promise.all([loadJ1939Catalog(hostFiles), loadJ1939Catalog(hostFiles)]);
    expect(a).toEqual({ revision: 1, sources: [quorvanePath, prettyPath, "AppConfig/j1939/J1939db.json"] });
    expect(b).toEqual(a);
    expect(host.count("plugin:fs|read_text_file")).toBe(3);
    expect(pgnCatalogText(0xf004)).toBe("From pretty [P] (0x0F004)");
    expect(sourceAddressName(1)).toBe("Q engine");
    expect(sourceAddressName(2)).toBe("App turbo");
    logJ1939CatalogLoad(a);
    expect(log).toHaveBeenCalledWith("Loaded J1939 catalog data from 3 external source(s)");

    expect(await loadJ1939Catalog(hostFiles)).toEqual({ revision: 1, sources: [] });
    expect(host.count("plugin:fs|read_text_file")).toBe(3);
    expect(j1939CatalogRevision()).toBe(1);
  });

  it("labels the application configuration places", async () => {
    host.writeFile(`${host.appConfig}/J1939db.json`, "{}");
    expect((await loadJ1939Catalog(hostFiles)).sources).toEqual(["AppConfig/J1939db.json"]);
  });

  it("stops at the first file that is not JSON, keeping what was merged", async () => {
    host.writeFile(quorvanePath, "{ not json");
    host.writeFile(prettyPath, JSON.stringify({ J1939PGNdb: { "61444": { Name: "Never read" } } }));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const result = await loadJ1939Catalog(hostFiles);
    expect(result).toEqual({ revision: 1, sources: [] });
    expect(
      host.calls.filter(([name, args]) => name === "plugin:fs|read_text_file" && args.path === prettyPath),
    ).toHaveLength(0);
    expect(warn).toHaveBeenCalledWith("Failed to initialize external J1939 catalog", expect.anything());
    expect(pgnCatalogText(0xf004)).toBe("Electronic Engine Controller 1 [EEC1] (0x0F004)");
  });

  it("keeps an earlier file when a later read fails", async () => {
    host.writeFile(quorvanePath, JSON.stringify({ J1939SATabledb: { "1": "Kept" } }));
    host.writeFile(prettyPath, "{}");
    host.fail("read_text_file", prettyPath, "Permission denied (os error 13)");
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await loadJ1939Catalog(hostFiles)).toEqual({ revision: 1, sources: [quorvanePath] });
    expect(sourceAddressName(1)).toBe("Kept");
  });

  it("completes with built-in data when the home folder cannot be resolved", async () => {
    host.fail("resolve_directory", null, "no home");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await loadJ1939Catalog(hostFiles)).toEqual({ revision: 1, sources: [] });
    expect(warn).toHaveBeenCalledWith("Failed to initialize external J1939 catalog", "no home");
    expect(await loadJ1939Catalog(hostFiles)).toEqual({ revision: 1, sources: [] });
  });

  it("starts the load from a fresh built-in copy", async () => {
    getJ1939Catalog().addresses.set(0, "Scribbled");
    await loadJ1939Catalog(hostFiles);
    expect(sourceAddressName(0)).toBe("Engine #1");
  });
});
