// The live J1939 catalogue: lookups, conversion of `J1939db.json` files, the
// merge into the live catalogue and the one load at start-up.

import type { FileAccess } from "../files";
import { pgnHex as hexOfPgn } from "../bytes";
import { builtinJ1939Catalog } from "./builtin";
import type { J1939Catalog, J1939CatalogLoadResult, J1939FieldDef, J1939PgnEntry } from "./types";

// Starts as a copy of the built-in catalogue; the load rebuilds it.
let live: J1939Catalog = builtinJ1939Catalog();
let revision = 0;
let loadCompleted = false;
let pendingLoad: Promise<J1939CatalogLoadResult> | null = null;

/** The live catalogue (read-only for callers). */
export function getJ1939Catalog(): J1939Catalog {
  return live;
}

/** Revision of the live catalogue: 0 at start, +1 with every completed load. */
export function j1939CatalogRevision(): number {
  return revision;
}

/**
 * Returns the catalogue to its state at start (built-in data, revision 0, no
 * load done). For tests and for hosts that restart the interface in place.
 */
export function resetJ1939Catalog(): void {
  live = builtinJ1939Catalog();
  revision = 0;
  loadCompleted = false;
  pendingLoad = null;
}

/** "0x" and the PGN as 5 hex digits. */
export function pgnHex(pgn: number): string {
  return hexOfPgn(pgn);
}

/**
 * "<name> [<label>] (0x…)" when the entry has a label that differs from its
 * name, else "<name> (0x…)"; undefined for a PGN the catalogue does not know.
 */
export function pgnCatalogText(pgn: number): string | undefined {
  const entry = live.pgns.get(pgn);
  if (!entry) return undefined;
  const p = pgnHex(pgn);
  return entry.label && entry.label !== entry.name ? `${entry.name} [${entry.label}] (${p})` : `${entry.name} (${p})`;
}

/** Name of a source address, or undefined. */
export function sourceAddressName(address: number): string | undefined {
  return live.addresses.get(address);
}

// --- J1939db.json -------------------------------------------------------------

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function trimmedText(v: unknown): string | undefined {
  if (typeof v !== "string") return undefined;
  const t = v.trim();
  return t.length > 0 ? t : undefined;
}

/** A number written as text ("61444", "0xF004") or a JSON number; NaN otherwise. */
function numberOf(v: unknown): number {
  if (typeof v === "number") return v;
  if (typeof v === "string" && v.trim().length > 0) return Number(v.trim());
  return NaN;
}

function finiteNumber(v: unknown): number | undefined {
  return typeof v === "number" && Number.isFinite(v) ? v : undefined;
}

/** An `SPNStartBits` element: a number, or a list whose first finite number counts. */
function startBitOf(v: unknown): number | undefined {
  if (Array.isArray(v)) {
    for (const x of v) {
      const n = finiteNumber(x);
      if (n !== undefined) return n;
    }
    return undefined;
  }
  return finiteNumber(v);
}

function convertSpn(spn: number, record: unknown, startBitOverride: number | undefined): J1939FieldDef | undefined {
  if (!isObject(record)) return undefined;
  const name = trimmedText(record.Name);
  if (name === undefined) return undefined;
  const startBit = startBitOverride ?? finiteNumber(record.StartBit);
  if (startBit === undefined) return undefined;
  const length = finiteNumber(record.SPNLength);
  if (length === undefined || length <= 0) return undefined;
  const units = trimmedText(record.Units);
  const field: J1939FieldDef = {
    spn,
    name,
    startBit,
    length,
    resolution: finiteNumber(record.Resolution) ?? 1,
    offset: finiteNumber(record.Offset) ?? 0,
    // Catalogue files write the text marker in either case.
    type: units !== undefined && units.toLowerCase() === "ascii" ? "ascii" : "number",
  };
  if (units !== undefined) field.units = units;
  return field;
}

/**
 * Reads a `J1939db.json` object (keys `J1939SATabledb`, `J1939PGNdb`,
 * `J1939SPNdb`) into catalogue form. Records with missing or wrongly typed
 * values are skipped one by one; anything else in the file is ignored.
 */
export function convertJ1939Db(db: unknown): J1939Catalog {
  const result: J1939Catalog = { addresses: new Map(), pgns: new Map() };
  if (!isObject(db)) return result;

  const sa = isObject(db.J1939SATabledb) ? db.J1939SATabledb : {};
  for (const key of Object.keys(sa)) {
    const address = numberOf(key);
    const name = trimmedText(sa[key]);
    if (Number.isFinite(address) && name !== undefined) result.addresses.set(address, name);
  }

  const pgnDb = isObject(db.J1939PGNdb) ? db.J1939PGNdb : {};
  const spnDb = isObject(db.J1939SPNdb) ? db.J1939SPNdb : {};
  for (const key of Object.keys(pgnDb)) {
    const pgn = numberOf(key);
    const record = pgnDb[key];
    if (!Number.isFinite(pgn) || !isObject(record)) continue;
    const name = trimmedText(record.Name);
    if (name === undefined) continue;
    const entry: J1939PgnEntry = { name, fields: [] };
    const label = trimmedText(record.Label) ?? trimmedText(record.Acronym);
    if (label !== undefined) entry.label = label;
    const spns = Array.isArray(record.SPNs) ? record.SPNs : [];
    const startBits = Array.isArray(record.SPNStartBits) ? record.SPNStartBits : [];
    for (let i = 0; i < spns.length; i++) {
      const spn = numberOf(spns[i]);
      if (!Number.isFinite(spn)) continue;
      const spnKey = String(spn);
      const spnRecord = Object.hasOwn(spnDb, spnKey) ? spnDb[spnKey] : undefined;
      const field = convertSpn(spn, spnRecord, startBitOf(startBits[i]));
      if (field) entry.fields!.push(field);
    }
    result.pgns.set(pgn, entry);
  }
  return result;
}

/**
 * Merges a converted file into a catalogue (the live one by default): names
 * overwrite; a PGN entry takes the new name and label (no label in the file
 * leaves the group without one), keeps its old fields unless the file brings a
 * non-empty list, and keeps an old text unless the file brings one.
 */
export function mergeIntoCatalog(source: J1939Catalog, target: J1939Catalog = live): void {
  for (const [address, name] of source.addresses) {
    if (Number.isFinite(address) && name) target.addresses.set(address, name);
  }
  for (const [pgn, entry] of source.pgns) {
    if (!Number.isFinite(pgn) || !entry.name) continue;
    const old = target.pgns.get(pgn);
    const merged: J1939PgnEntry = { name: entry.name };
    if (entry.label !== undefined) merged.label = entry.label;
    const newFields = entry.fields && entry.fields.length > 0 ? entry.fields.map((f) => ({ ...f })) : undefined;
    const fields = newFields ?? old?.fields ?? entry.fields?.slice();
    if (fields) merged.fields = fields;
    const text = entry.text ?? old?.text;
    if (text) merged.text = text;
    target.pgns.set(pgn, merged);
  }
}

// --- loading ------------------------------------------------------------------

async function runLoad(files: FileAccess): Promise<J1939CatalogLoadResult> {
  live = builtinJ1939Catalog();
  const sources: string[] = [];
  try {
    const home = await files.homeDir();
    let appConfig: string | undefined;
    const places: Array<() => Promise<[string, string]>> = [
      async () => {
        const p = await files.joinPath(home, ".config", "quorvane", "J1939db.json");
        return [p, p];
      },
      async () => {
        const p = await files.joinPath(home, ".config", "pretty_j1939", "J1939db.json");
        return [p, p];
      },
      async () => {
        appConfig ??= await files.appConfigDir();
        return [await files.joinPath(appConfig, "J1939db.json"), "AppConfig/J1939db.json"];
      },
      async () => {
        appConfig ??= await files.appConfigDir();
        return [await files.joinPath(appConfig, "j1939", "J1939db.json"), "AppConfig/j1939/J1939db.json"];
      },
    ];
    for (const place of places) {
      const [path, label] = await place();
      if (!(await files.exists(path))) continue;
      const text = await files.readTextFile(path);
      const db: unknown = JSON.parse(text);
      mergeIntoCatalog(convertJ1939Db(db));
      sources.push(label);
    }
  } catch (err) {
    console.warn("Failed to initialize external J1939 catalog", err);
  }
  revision += 1;
  loadCompleted = true;
  return { revision, sources };
}

/**
 * Loads the catalogue files once: the built-in data plus, in this order,
 * ~/.config/quorvane/J1939db.json, ~/.config/pretty_j1939/J1939db.json and
 * "J1939db.json" and "j1939/J1939db.json" in the application configuration
 * folder; later files win. The first failure ends the search, keeping what was
 * merged. Concurrent callers share one load; later calls return the current
 * revision and no sources without reading anything.
 */
export function loadJ1939Catalog(files: FileAccess): Promise<J1939CatalogLoadResult> {
  if (loadCompleted) return Promise.resolve({ revision, sources: [] });
  if (pendingLoad) return pendingLoad;
  pendingLoad = runLoad(files).finally(() => {
    pendingLoad = null;
  });
  return pendingLoad;
}

/** The console line the interface writes after the load. */
export function logJ1939CatalogLoad(result: J1939CatalogLoadResult): void {
  if (result.sources.length > 0) {
    console.log(`Loaded J1939 catalog data from ${result.sources.length} external source(s)`);
  }
}
