// Byte lists written as text.

/** "02 10 03" → [2, 16, 3]. */
export function hex(text: string): number[] {
  const t = text.replace(/\s+/g, "");
  const out: number[] = [];
  for (let i = 0; i < t.length; i += 2) out.push(parseInt(t.slice(i, i + 2), 16));
  return out;
}

/** "02 10 03" as a byte array, as a message's payload is held. */
export function bytes(text: string): Uint8Array {
  return Uint8Array.from(hex(text));
}

/** Bytes of an ASCII text. */
export function ascii(text: string): number[] {
  return Array.from(text, (c) => c.charCodeAt(0));
}
