// Deep merge of translation tables: later tables add keys to earlier ones and
// win where both hold a text.

export type TextTable = { readonly [key: string]: string | TextTable };

function isTable(v: unknown): v is TextTable {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function mergeTexts(...tables: TextTable[]): TextTable {
  const out: Record<string, string | TextTable> = {};
  for (const table of tables) {
    for (const [key, value] of Object.entries(table)) {
      const prev = out[key];
      out[key] = isTable(prev) && isTable(value) ? mergeTexts(prev, value) : isTable(value) ? mergeTexts(value) : value;
    }
  }
  return out;
}
