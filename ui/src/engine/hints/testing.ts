export { seededRandom as seeded } from "../../testing/random";
// Helpers for the hint tests.

/** "22 F1 90" → [0x22, 0xF1, 0x90]; blanks optional. */
export function bytes(text: string): number[] {
  const clean = text.replace(/\s+/g, "");
  const out: number[] = [];
  for (let i = 0; i < clean.length; i += 2) out.push(parseInt(clean.slice(i, i + 2), 16));
  return out;
}

/** Bytes of an ASCII text. */
export function ascii(text: string): number[] {
  return Array.from(text, (c) => c.charCodeAt(0));
}

