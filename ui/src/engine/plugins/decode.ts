// Reading a message with the registered plug-ins.

import { hexBytes, hexBytesCompact, hexNoPad, hexPad, printableText, readUintBE, readUintLE } from "../bytes";
import type { Bytes, HintContext, HintDetail } from "../bytes";
import type { Direction } from "../transport/types";
import { findPlugin, lookupPluginConversation, registeredPlugins, rememberPluginConversation } from "./registry";
import type { PluginField, PluginHintResult, PluginService, PluginSubfunction, ProtocolPlugin } from "./types";

/** Widest "address" padding honoured, in bytes: a hostile declared length must not build a huge text. */
const MAX_ADDRESS_WIDTH = 4096;

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** An own property of a plug-in object (never one inherited from Object.prototype). */
function own(obj: unknown, key: string): unknown {
  return isObject(obj) && Object.hasOwn(obj, key) ? obj[key] : undefined;
}

function unsignedBE(bytes: number[]): bigint {
  let v = 0n;
  for (const b of bytes) v = (v << 8n) | BigInt(b & 0xff);
  return v;
}

function unsignedLE(bytes: number[]): bigint {
  let v = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) v = (v << 8n) | BigInt(bytes[i] & 0xff);
  return v;
}

/** A field value read from a payload. */
export interface PluginFieldValue {
  value: string;
  rawBytes: string;
  /** Offset the field was read at (declared offset plus any prefix shift). */
  offset: number;
  length: number;
}

/**
 * Reads one field: the bytes from the offset (shifted by `shift`) up to the
 * declared length, cut at the end of the payload. A field that starts at or
 * beyond the end, has no bytes, or lacks a numeric offset and length gives
 * undefined.
 */
export function formatPluginField(field: PluginField, data: Bytes, shift = 0): PluginFieldValue | undefined {
  if (!isObject(field)) return undefined;
  const declaredOffset = field.offset;
  const declaredLength = field.length;
  if (typeof declaredOffset !== "number" || typeof declaredLength !== "number") return undefined;
  if (!Number.isFinite(declaredOffset) || !Number.isFinite(declaredLength)) return undefined;
  const offset = Math.trunc(declaredOffset) + shift;
  const length = Math.trunc(declaredLength);
  // A negative offset would read from the wrong end of the payload.
  if (offset < 0 || length <= 0 || offset >= data.length) return undefined;
  const end = Math.min(data.length, offset + length);
  const bytes: number[] = [];
  for (let i = offset; i < end; i++) bytes.push(data[i] & 0xff);
  const rawBytes = hexBytes(bytes);
  let value: string;
  switch (field.format) {
    case "decimal": {
      const be = field.bigEndian !== false;
      value =
        bytes.length <= 6
          ? String(be ? readUintBE(bytes, 0, bytes.length) : readUintLE(bytes, 0, bytes.length))
          : (be ? unsignedBE(bytes) : unsignedLE(bytes)).toString();
      break;
    }
    case "version":
      value = bytes.length >= 2 ? `${bytes[0]}.${bytes[1]}` : String(bytes[0]);
      break;
    case "address": {
      const v = bytes.length <= 6 ? readUintBE(bytes, 0, bytes.length) : unsignedBE(bytes);
      // A cut field keeps its declared width.
      value = "0x" + hexPad(v, 2 * Math.min(length, MAX_ADDRESS_WIDTH));
      break;
    }
    case "ascii":
      value = printableText(bytes);
      break;
    default:
      value = hexBytesCompact(bytes);
  }
  return { value, rawBytes, offset, length };
}

/** Whether a payload starts with a prefix; a positive response may carry prefix byte 0 + 0x40. */
export function prefixMatches(prefix: ArrayLike<unknown>, data: Bytes, positive: boolean): boolean {
  const n = prefix.length;
  if (n === 0 || data.length < n) return false;
  for (let i = 0; i < n; i++) {
    const p = prefix[i];
    if (typeof p !== "number") return false;
    if (data[i] === p) continue;
    if (i === 0 && positive && data[0] === p + 0x40) continue;
    return false;
  }
  return true;
}

interface Decoded {
  hint: string;
  details: HintDetail[];
}

function readSubfunction(
  plugin: ProtocolPlugin,
  sub: PluginSubfunction,
  data: Bytes,
  positive: boolean,
  shift: number,
): Decoded {
  const label = `${plugin.name}${positive ? " Response" : " Request"}`;
  let hint = `${label}: ${sub.name}`;
  const details: HintDetail[] = [];
  const fields = positive ? sub.responseFields : sub.requestFields;
  if (Array.isArray(fields)) {
    for (const field of fields) {
      const v = formatPluginField(field, data, shift);
      if (!v) continue;
      const name = field.name;
      hint += ` | ${name}: ${v.value}`;
      details.push({ name: String(name), value: v.value, rawBytes: v.rawBytes, offset: v.offset, length: v.length });
    }
  }
  return { hint, details };
}

function readService(
  plugin: ProtocolPlugin,
  service: unknown,
  subId: number,
  data: Bytes,
  positive: boolean,
  shift: number,
  fallback: boolean,
): Decoded | undefined {
  const sub = own(own(service, "subfunctions"), String(subId));
  if (!isObject(sub)) {
    if (!fallback) return undefined;
    return {
      hint: `${plugin.name}${positive ? " Response" : " Request"}: Subfunction ${hexNoPad(subId)}`,
      details: [],
    };
  }
  return readSubfunction(plugin, sub as unknown as PluginSubfunction, data, positive, shift);
}

function carrierOf(plugin: ProtocolPlugin): number | undefined {
  const c = plugin.carrierService;
  return typeof c === "number" ? c : undefined;
}

/** Reads a message by the plug-in's carrier service: the sub-function is byte 1. */
export function decodeCarrier(
  plugin: ProtocolPlugin,
  data: Bytes,
  positive: boolean,
  fallback: boolean,
): Decoded | undefined {
  if (data.length < 2) return undefined;
  const carrier = carrierOf(plugin);
  if (carrier === undefined) return undefined;
  const service = own(plugin.services, String(carrier));
  if (!isObject(service)) return undefined;
  return readService(plugin, service, data[1], data, positive, 0, fallback);
}

/** The first service of a plug-in: the smallest decimal key, then other keys in file order. */
function firstService(plugin: ProtocolPlugin): PluginService | undefined {
  const services = plugin.services;
  if (!isObject(services)) return undefined;
  for (const k in services) {
    if (Object.hasOwn(services, k)) return services[k] as PluginService;
  }
  return undefined;
}

/**
 * Reads a message after a matched prefix of `n` bytes: the sub-function is
 * byte n and every field is read n − 1 bytes further on.
 */
export function decodePrefixed(
  plugin: ProtocolPlugin,
  data: Bytes,
  n: number,
  positive: boolean,
  fallback: boolean,
): Decoded | undefined {
  if (data.length <= n) return undefined;
  const carrier = carrierOf(plugin);
  const service = carrier !== undefined && carrier !== 0 ? own(plugin.services, String(carrier)) : firstService(plugin);
  if (!isObject(service)) return undefined;
  return readService(plugin, service, data[n], data, positive, n - 1, fallback);
}

function decodeWithPrefixes(
  plugin: ProtocolPlugin,
  data: Bytes,
  positive: boolean,
  fallback: boolean,
): Decoded | undefined {
  const prefixes = plugin.prefixes;
  if (!Array.isArray(prefixes)) return undefined;
  for (const prefix of prefixes) {
    const bytes = own(prefix, "bytes");
    if (!Array.isArray(bytes) || !prefixMatches(bytes, data, positive)) continue;
    const r = decodePrefixed(plugin, data, bytes.length, positive, fallback);
    if (r) return r;
  }
  return undefined;
}

function decodeWithPlugin(
  plugin: ProtocolPlugin,
  data: Bytes,
  sid: number,
  positive: boolean,
  fallback: boolean,
): Decoded | undefined {
  if (carrierOf(plugin) === sid) {
    if (fallback) {
      const r = decodeCarrier(plugin, data, positive, true);
      if (r) return r;
    } else if (data.length >= 2) {
      // Outside a conversation the carrier reads only sub-functions it names.
      const service = own(plugin.services, String(sid));
      if (isObject(own(own(service, "subfunctions"), String(data[1])))) {
        const r = decodeCarrier(plugin, data, positive, false);
        if (r) return r;
      }
    }
  }
  return decodeWithPrefixes(plugin, data, positive, fallback);
}

/**
 * The plug-in reading of a message, or undefined. A response of a pair whose
 * request a plug-in read goes to that plug-in first (which then also names
 * unknown sub-functions); otherwise every enabled plug-in is tried in registry
 * order. A plug-in that reads a request with both identifiers known is
 * remembered for the pair. Negative responses are never read by a plug-in.
 */
export function pluginHint(data: Bytes, direction: Direction, context: HintContext = {}): PluginHintResult | undefined {
  const n = data.length;
  if (n === 0) return undefined;
  const plugins = registeredPlugins();
  if (plugins.length === 0) return undefined;
  const f = data[0];
  const positive = direction === "response" && f >= 0x40 && f !== 0x7f;
  const sid = positive ? f - 0x40 : f;
  const { txId, rxId } = context;
  const haveIds = txId !== undefined && rxId !== undefined;

  if (direction === "response" && haveIds) {
    const id = lookupPluginConversation(rxId, txId);
    if (id !== undefined) {
      const plugin = findPlugin(id);
      if (plugin && plugin.enabled) {
        const r = decodeWithPlugin(plugin, data, sid, positive, true);
        if (r) return { hint: r.hint, pluginId: plugin.id, details: r.details };
      }
    }
  }

  for (const plugin of plugins) {
    if (!plugin.enabled) continue;
    const r = decodeWithPlugin(plugin, data, sid, positive, false);
    if (r) {
      if (direction === "request" && haveIds) rememberPluginConversation(txId, rxId, plugin.id);
      return { hint: r.hint, pluginId: plugin.id, details: r.details };
    }
  }
  return undefined;
}
