// expect(actual).toEqual(expected) for large plain data compared many times
// over (replays, decoders checked against a second run). The matcher's deep
// walk can cost more than the code under test; a plain walk settles the
// common case (equal), and the matcher judges, and shows, any other. Kept
// apart from the other helpers, which do not need Vitest.

import { expect } from "vitest";

export function expectEqual(actual: unknown, expected: unknown, message?: string): void {
  if (plainlyEqual(actual, expected)) return;
  expect(actual, message).toEqual(expected);
}

/**
 * True only where toEqual would hold too: the same primitives, and arrays,
 * typed arrays and plain objects equal member by member. Anything else (maps,
 * sets, class instances, different shapes) is left to the matcher.
 */
export function plainlyEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!plainlyEqual(a[i], b[i])) return false;
    return true;
  }
  if (ArrayBuffer.isView(a)) {
    if (!ArrayBuffer.isView(b) || a.constructor !== b.constructor) return false;
    const x = a as unknown as ArrayLike<unknown>;
    const y = b as unknown as ArrayLike<unknown>;
    if (x.length !== y.length) return false;
    for (let i = 0; i < x.length; i++) if (!Object.is(x[i], y[i])) return false;
    return true;
  }
  if (Object.getOwnPropertySymbols(a).length > 0 || Object.getOwnPropertySymbols(b).length > 0) return false;
  const proto = Object.getPrototypeOf(a);
  if ((proto !== Object.prototype && proto !== null) || Object.getPrototypeOf(b) !== proto) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const k of keys) {
    if (!Object.prototype.hasOwnProperty.call(b, k)) return false;
    if (!plainlyEqual((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  }
  return true;
}
