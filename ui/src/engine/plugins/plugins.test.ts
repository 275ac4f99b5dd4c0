import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryFsHost, hostFiles, setHost } from "../../host";
import { computeHint } from "../hints/computeHint";
import { hex } from "../../testing";
import type { HintContext } from "../bytes";
import { formatPluginField, pluginHint, prefixMatches } from "./decode";
import { examplePluginText, INVALID_PLUGIN_ERROR, loadPlugins, parsePlugin } from "./loader";
import { pluginMenuEntries, pluginSelectionForMenuItem } from "./menu";
import {
  clearPluginRegistry,
  listPlugins,
  lookupPluginConversation,
  pluginConversations,
  registerPlugin,
} from "./registry";
import type { PluginField, ProtocolPlugin } from "./types";

const FOLDER = "/home/tester/.config/quorvane/plugins";

// The example plug-in as its description reads, built independently of the file.
const f = (name: string, offset: number, length: number, format: string) => ({ name, offset, length, format });
const EXPECTED_EXAMPLE = {
  $schema: "./plugin-schema.json",
  id: "pulsetorq-example",
  name: "Pulsetorq",
  version: "1.0",
  title: "Pulsetorq Example Protocol",
  subtitle: "Hypothetical calibration services",
  description: "Example protocol for demonstrating custom hint decoding in Quorvane.",
  carrierService: 178,
  services: {
    "178": {
      name: "Pulsetorq Services",
      subfunctions: {
        "1": {
          name: "GetInfo",
          requestFields: [],
          responseFields: [f("Version", 2, 2, "version"), f("Build", 4, 1, "hex"), f("ECU Code", 5, 2, "ascii")],
        },
        "2": {
          name: "ReadParameter",
          requestFields: [f("Parameter ID", 2, 2, "hex")],
          responseFields: [f("Parameter ID", 2, 2, "hex"), f("Value", 4, 2, "decimal")],
        },
        "3": {
          name: "WriteParameter",
          requestFields: [f("Parameter ID", 2, 2, "hex"), f("Value", 4, 2, "decimal")],
          responseFields: [f("Status", 2, 1, "hex")],
        },
        "4": {
          name: "StartSweep",
          requestFields: [f("Start RPM", 2, 2, "decimal"), f("End RPM", 4, 2, "decimal"), f("Step", 6, 1, "decimal")],
          responseFields: [f("Ticket", 2, 2, "hex")],
        },
        "5": {
          name: "StopSweep",
          requestFields: [f("Ticket", 2, 2, "hex")],
          responseFields: [f("Result", 2, 1, "hex")],
        },
        "6": {
          name: "ReadSnapshot",
          requestFields: [f("Snapshot ID", 2, 1, "hex")],
          responseFields: [
            f("Snapshot ID", 2, 1, "hex"),
            f("Lambda", 3, 1, "decimal"),
            f("Boost", 4, 1, "decimal"),
            f("IAT", 5, 1, "decimal"),
          ],
        },
      },
    },
  },
  negativeResponseCodes: {
    "49": { name: "rangeError", description: "Parameter out of range for the current calibration." },
    "51": { name: "sessionLocked", description: "Tuning session is locked; unlock to modify parameters." },
    "120": { name: "busy", description: "ECU busy; retry the request." },
  },
};

let host: MemoryFsHost;

beforeEach(() => {
  clearPluginRegistry();
  host = new MemoryFsHost();
  setHost(host);
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  setHost(null);
  vi.restoreAllMocks();
});

async function registerExample(): Promise<void> {
  parsePlugin(await examplePluginText(), `${FOLDER}/example.json`);
}

describe("the example plug-in", () => {
  it("is the described object, in CRLF lines with two-space indentation and one line per field", async () => {
    const text = await examplePluginText();
    expect(JSON.parse(text)).toEqual(EXPECTED_EXAMPLE);
    expect(text.endsWith("}\r\n")).toBe(true);
    const lines = text.split("\r\n");
    expect(lines.every((l) => !l.includes("\n") && !l.includes("\r"))).toBe(true);
    expect(lines.every((l) => /^( {2})*\S/.test(l) || l === "")).toBe(true);
    const fieldLines = lines.filter((l) => l.includes('"offset"'));
    expect(fieldLines).toHaveLength(20);
    for (const l of fieldLines)
      expect(l).toMatch(/^ {12}\{ "name": "[^"]+", "offset": \d, "length": \d, "format": "[a-z]+" \},?$/);
    expect(lines[0]).toBe("{");
    expect(lines[1]).toBe('  "$schema": "./plugin-schema.json",');
    // The asset served to the program is this very file.
    const onDisk = readFileSync(fileURLToPath(new URL("./example.json", import.meta.url)), "latin1");
    expect(text).toBe(onDisk);
  });

  it("is written byte for byte into an empty folder and loaded back", async () => {
    const result = await loadPlugins(hostFiles);
    expect(host.readFile(`${FOLDER}/example.json`)).toBe(await examplePluginText());
    expect(result.failed).toEqual([]);
    expect(result.loaded).toHaveLength(1);
    expect(result.loaded[0]).toMatchObject({
      id: "pulsetorq-example",
      filePath: `${FOLDER}/example.json`,
      enabled: true,
      title: "Pulsetorq Example Protocol",
    });
    expect(console.log).toHaveBeenCalledWith(`Created plugin directory: ${FOLDER}`);
    expect(console.log).toHaveBeenCalledWith(`Wrote example plugin to ${FOLDER}/example.json`);
    expect(console.log).toHaveBeenCalledWith("Loaded plugin: Pulsetorq (pulsetorq-example) from example.json");
  });

  it("is not written into a folder holding any .json file, whatever its case, and A.JSON is not loaded", async () => {
    host.writeFile(`${FOLDER}/A.JSON`, JSON.stringify({ id: "a", name: "A", version: "1", services: {} }));
    const result = await loadPlugins(hostFiles);
    expect(host.list(FOLDER)).toEqual(["A.JSON"]);
    expect(result).toEqual({ loaded: [], failed: [] });
  });

  it("is not written when the folder cannot be listed", async () => {
    host.makeDir(FOLDER).fail("read_dir", FOLDER, "denied");
    const result = await loadPlugins(hostFiles);
    expect(host.readFile(`${FOLDER}/example.json`)).toBeUndefined();
    expect(console.warn).toHaveBeenCalledWith("Could not read plugin directory for example plugin:", "denied");
    expect(console.warn).toHaveBeenCalledWith("Could not read plugin directory:", "denied");
    expect(result).toEqual({ loaded: [], failed: [] });
  });

  it("reports a failed write and goes on", async () => {
    host.fail("write_text_file", null, "disk full");
    const result = await loadPlugins(hostFiles);
    expect(console.warn).toHaveBeenCalledWith("Failed to write example plugin:", "disk full");
    expect(result).toEqual({ loaded: [], failed: [] });
  });
});

describe("loading plug-in files", () => {
  /** The JSON parser's own message for `text`. */
  const syntaxError = (text: string): string => {
    try {
      JSON.parse(text);
    } catch (err) {
      return (err as Error).message;
    }
    throw new Error("valid JSON");
  };
  const plugin = (id: string, extra: Record<string, unknown> = {}) =>
    JSON.stringify({ id, name: `N-${id}`, version: "1", services: { "1": { name: "s", subfunctions: {} } }, ...extra });

  it("records failures and keeps loading the other files", async () => {
    host.writeFile(`${FOLDER}/a.json`, plugin("a"));
    host.writeFile(`${FOLDER}/broken.json`, "{ nope");
    host.writeFile(`${FOLDER}/empty-version.json`, plugin("v", { version: "" }));
    host.writeFile(`${FOLDER}/zero-version.json`, plugin("z", { version: 0 }));
    host.writeFile(`${FOLDER}/array.json`, "[1,2]");
    host.writeFile(`${FOLDER}/locked.json`, plugin("l"));
    host.writeFile(`${FOLDER}/notes.txt`, "ignored");
    host.fail("read_text_file", `${FOLDER}/locked.json`, "Permission denied (os error 13)");
    const result = await loadPlugins(hostFiles);
    expect(result.loaded.map((p) => p.id)).toEqual(["a"]);
    expect(result.failed).toEqual([
      {
        fileName: "broken.json",
        filePath: `${FOLDER}/broken.json`,
        error: `Invalid plugin JSON: ${syntaxError("{ nope")}`,
      },
      { fileName: "empty-version.json", filePath: `${FOLDER}/empty-version.json`, error: INVALID_PLUGIN_ERROR },
      { fileName: "zero-version.json", filePath: `${FOLDER}/zero-version.json`, error: INVALID_PLUGIN_ERROR },
      { fileName: "array.json", filePath: `${FOLDER}/array.json`, error: INVALID_PLUGIN_ERROR },
      { fileName: "locked.json", filePath: `${FOLDER}/locked.json`, error: "Permission denied (os error 13)" },
    ]);
    expect(console.warn).toHaveBeenCalledWith("Failed to parse plugin JSON:", expect.any(SyntaxError));
    expect(console.warn).toHaveBeenCalledWith("Invalid plugin: missing required fields");
    expect(console.warn).toHaveBeenCalledWith("Failed to load plugin locked.json:", "Permission denied (os error 13)");
    expect(host.readFile(`${FOLDER}/example.json`)).toBeUndefined();
  });

  it("replaces a duplicate id in place, keeping the later file's path", async () => {
    host.writeFile(`${FOLDER}/1.json`, plugin("x", { title: "first" }));
    host.writeFile(`${FOLDER}/2.json`, plugin("y"));
    host.writeFile(`${FOLDER}/3.json`, plugin("x", { title: "second" }));
    const { loaded } = await loadPlugins(hostFiles);
    expect(loaded.map((p) => [p.id, p.title, p.filePath])).toEqual([
      ["x", "second", `${FOLDER}/3.json`],
      ["y", undefined, `${FOLDER}/2.json`],
    ]);
    expect(pluginMenuEntries(loaded, [{ fileName: "bad.json", filePath: "/p/bad.json", error: "e" }])).toEqual([
      { id: "x", name: "N-x", title: "second" },
      { id: "y", name: "N-y" },
      { id: "failed_bad.json", name: "bad.json", title: "\u26A0\uFE0F bad.json" },
    ]);
  });

  it("finds the dialog selection of a menu entry", () => {
    const entry = registerPlugin(JSON.parse(plugin("x")) as ProtocolPlugin, "/p/x.json");
    const failure = { fileName: "bad.json", filePath: "/p/bad.json", error: "e" };
    expect(pluginSelectionForMenuItem("plugin_x", [entry], [failure])).toEqual({ kind: "loaded", plugin: entry });
    expect(pluginSelectionForMenuItem("plugin_failed_bad.json", [entry], [failure])).toEqual({
      kind: "failed",
      failure,
    });
    expect(pluginSelectionForMenuItem("plugin_gone", [entry], [failure])).toBeUndefined();
    expect(pluginSelectionForMenuItem("plugin_failed_gone.json", [entry], [failure])).toBeUndefined();
  });

  it("returns a copy of the registry", () => {
    registerPlugin(JSON.parse(plugin("x")) as ProtocolPlugin, "/p/x.json");
    listPlugins().pop();
    expect(listPlugins()).toHaveLength(1);
  });
});

describe("plug-in hints", () => {
  const pair = (txId: number, rxId: number): HintContext => ({ transportProtocol: "isotp", txId, rxId, dlc: 8 });

  it.each([
    ["B2 02 00 10", "request", {}, "Pulsetorq Request: ReadParameter | Parameter ID: 0010"],
    ["F2 02 00 10 01 F4", "response", {}, "Pulsetorq Response: ReadParameter | Parameter ID: 0010 | Value: 500"],
    [
      "B2 02 00 10",
      "request",
      { transportProtocol: "tp20" },
      "SAE TP2.0 | Pulsetorq Request: ReadParameter | Parameter ID: 0010",
    ],
    [
      "F2 02 00 10 01 F4",
      "response",
      { transportProtocol: "tp20" },
      "SAE TP2.0 | Pulsetorq Response: ReadParameter | Parameter ID: 0010 | Value: 500",
    ],
    ["F2 01 02 05 1A 51 33", "response", {}, "Pulsetorq Response: GetInfo | Version: 2.5 | Build: 1A | ECU Code: Q3"],
    ["F2 01 02", "response", {}, "Pulsetorq Response: GetInfo | Version: 2"],
    ["B2 01", "request", {}, "Pulsetorq Request: GetInfo"],
    [
      "B2 04 03 E8 1B 58 64",
      "request",
      {},
      "Pulsetorq Request: StartSweep | Start RPM: 1000 | End RPM: 7000 | Step: 100",
    ],
    ["B2", "request", {}, "Non-standard Request: Service B2"],
    ["B2 09", "request", {}, "Non-standard Request: Service B2"],
    ["F2 09", "response", {}, "Non-standard Response: Service F2"],
    ["7F B2 31", "response", {}, "Negative Response: Service B2 - Request out of range"],
    ["7F B2 31", "response", pair(0x7e8, 0x7e0), "Negative Response: Service B2 - Request out of range"],
  ] as const)("%s (%s) %j", async (data, direction, context, summary) => {
    await registerExample();
    expect(computeHint(hex(data), direction, context).summary).toBe(summary);
  });

  it("gives each read field a detail with its offset and length", async () => {
    await registerExample();
    expect(computeHint(hex("F2 02 00 10 01 F4"), "response").details).toEqual([
      { name: "Parameter ID", value: "0010", rawBytes: "00 10", offset: 2, length: 2 },
      { name: "Value", value: "500", rawBytes: "01 F4", offset: 4, length: 2 },
    ]);
    expect(computeHint(hex("B2 01"), "request").details).toBeUndefined();
  });

  it("reads a response by the plug-in of its request, until a standard request ends the conversation", async () => {
    await registerExample();
    expect(computeHint(hex("B2 02 00 10"), "request", pair(0x7e0, 0x7e8)).summary).toBe(
      "Pulsetorq Request: ReadParameter | Parameter ID: 0010",
    );
    expect(lookupPluginConversation(0x7e0, 0x7e8)).toBe("pulsetorq-example");
    expect(pluginConversations.get(`${0x7e0}-${0x7e8}`)).toBe("pulsetorq-example");
    expect(computeHint(hex("F2 09"), "response", pair(0x7e8, 0x7e0)).summary).toBe("Pulsetorq Response: Subfunction 9");
    // The other direction of the pair, or another pair, is no conversation.
    expect(computeHint(hex("F2 09"), "response", pair(0x7e0, 0x7e8)).summary).toBe("Non-standard Response: Service F2");
    expect(computeHint(hex("F2 09"), "response", pair(0x7e9, 0x7e1)).summary).toBe("Non-standard Response: Service F2");
    expect(computeHint(hex("22 F1 90"), "request", pair(0x7e0, 0x7e8)).summary).toBe(
      "UDS Request: Read Data By Identifier | DID F190 (VIN)",
    );
    expect(lookupPluginConversation(0x7e0, 0x7e8)).toBeUndefined();
    expect(computeHint(hex("F2 09"), "response", pair(0x7e8, 0x7e0)).summary).toBe("Non-standard Response: Service F2");
  });

  it("reads by prefix with the +0x40 response match and shifted offsets", () => {
    registerPlugin(
      {
        id: "pre",
        name: "Pre",
        version: "1",
        services: {
          zz: { name: "late", subfunctions: {} },
          "40": {
            name: "first",
            subfunctions: {
              "1": {
                name: "Sub",
                requestFields: [{ name: "F", offset: 2, length: 2 }],
                responseFields: [{ name: "R", offset: 2, length: 1, format: "decimal" }],
              },
            },
          },
          "300": { name: "second", subfunctions: {} },
        },
        prefixes: [{ bytes: [34, 255, 255], description: "x" }],
      },
      "/p/pre.json",
    );
    const req = computeHint(hex("22 FF FF 01 AB CD"), "request");
    expect(req.summary).toBe("Pre Request: Sub | F: ABCD");
    expect(req.details).toEqual([{ name: "F", value: "ABCD", rawBytes: "AB CD", offset: 4, length: 2 }]);
    expect(computeHint(hex("62 FF FF 01 07"), "response").summary).toBe("Pre Response: Sub | R: 7");
    // Byte 1 may not be shifted; a request may not carry +0x40.
    expect(computeHint(hex("62 FF FF 01 07"), "request").summary).not.toMatch(/^Pre/);
    expect(computeHint(hex("22 FF FF"), "request").summary).toBe("UDS Request: Read Data By Identifier | DID FFFF");
    expect(prefixMatches([0x22, 0xff], hex("62 FF"), true)).toBe(true);
    expect(prefixMatches([0x22, 0xff], hex("22 BF"), true)).toBe(false);
    expect(prefixMatches([0x22, 0xff], hex("62 FF"), false)).toBe(false);
    expect(prefixMatches([0x22, 0xff], hex("22"), false)).toBe(false);
  });

  it("uses the carrier service for a prefix match when it has one", () => {
    registerPlugin(
      {
        id: "both",
        name: "Both",
        version: "1",
        carrierService: 0xb2,
        services: {
          "1": { name: "low", subfunctions: {} },
          "178": { name: "carrier", subfunctions: { "5": { name: "Five" } } },
        },
        prefixes: [{ bytes: [0x31, 0x01] }],
      } as ProtocolPlugin,
      "/p/both.json",
    );
    expect(pluginHint(hex("31 01 05"), "request")).toEqual({
      hint: "Both Request: Five",
      pluginId: "both",
      details: [],
    });
    expect(pluginHint(hex("31 01 06"), "request")).toBeUndefined();
  });

  it("does not match a carrier given as text", () => {
    registerPlugin(
      {
        id: "t",
        name: "T",
        version: "1",
        carrierService: "178",
        services: { "178": { name: "s", subfunctions: { "1": { name: "One" } } } },
      } as unknown as ProtocolPlugin,
      "/p/t.json",
    );
    expect(pluginHint(hex("B2 01"), "request")).toBeUndefined();
  });

  it("skips disabled plug-ins", async () => {
    await registerExample();
    const entry = registerPlugin({ ...(JSON.parse(await examplePluginText()) as ProtocolPlugin) }, "/p/e.json");
    entry.enabled = false;
    expect(pluginHint(hex("B2 02 00 10"), "request")).toBeUndefined();
  });
});

describe("formatPluginField", () => {
  const field = (
    format: string | undefined,
    offset: number,
    length: number,
    extra: Partial<PluginField> = {},
  ): PluginField => ({ name: "F", offset, length, format, ...extra });

  it.each([
    ["decimal FF FF FF FF", field("decimal", 0, 4), "FF FF FF FF", "4294967295", "FF FF FF FF"],
    ["decimal little-endian", field("decimal", 0, 2, { bigEndian: false }), "F4 01", "500", "F4 01"],
    [
      "decimal bigEndian null counts as big",
      field("decimal", 0, 2, { bigEndian: null as unknown as boolean }),
      "01 F4",
      "500",
      "01 F4",
    ],
    [
      "decimal of 9 bytes",
      field("decimal", 0, 9),
      "FF FF FF FF FF FF FF FF FF",
      (2n ** 72n - 1n).toString(),
      "FF FF FF FF FF FF FF FF FF",
    ],
    ["address", field("address", 0, 4), "80 00 12 34", "0x80001234", "80 00 12 34"],
    ["address cut keeps its width", field("address", 0, 4), "80 00", "0x00008000", "80 00"],
    ["version", field("version", 0, 3), "02 05 07", "2.5", "02 05 07"],
    ["version of one byte", field("version", 0, 2), "02", "2", "02"],
    ["hex", field("hex", 0, 2), "4F 0A", "4F0A", "4F 0A"],
    ["unknown format reads as hex", field("binary", 0, 2), "4F 0A", "4F0A", "4F 0A"],
    ["missing format reads as hex", field(undefined, 1, 1), "4F 0A", "0A", "0A"],
    ["ascii", field("ascii", 0, 4), "41 00 42 7F", "A.B.", "41 00 42 7F"],
    ["partly available", field("hex", 1, 4), "01 02 03", "0203", "02 03"],
  ] as const)("%s", (_label, fieldDef, data, value, raw) => {
    expect(formatPluginField(fieldDef, hex(data))).toEqual({
      value,
      rawBytes: raw,
      offset: fieldDef.offset,
      length: fieldDef.length,
    });
  });

  it.each([
    ["offset at the end", field("hex", 2, 1)],
    ["offset beyond", field("hex", 9, 1)],
    ["negative offset", field("hex", -1, 2)],
    ["zero length", field("hex", 0, 0)],
    ["text offset", { name: "F", offset: "1", length: 1 } as unknown as PluginField],
    ["no length", { name: "F", offset: 0 } as unknown as PluginField],
  ] as const)("leaves out a field with %s", (_label, fieldDef) => {
    expect(formatPluginField(fieldDef, hex("01 02"))).toBeUndefined();
  });

  it("bounds the padding of an absurd declared address width", () => {
    const v = formatPluginField(field("address", 0, 1e9), hex("01"));
    expect(v?.value.length).toBe(2 + 2 * 4096);
  });
});
