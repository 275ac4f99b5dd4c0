// Records of the J1939 catalogue.

/** How a field's bits are read: a scaled number (default), ASCII text, or a 64-bit NAME. */
export type J1939FieldType = "number" | "ascii" | "name64";

/** One parameter (SPN) of a parameter group. */
export interface J1939FieldDef {
  spn: number;
  name: string;
  /** Bit position in the payload, from bit 0 of byte 0, least significant bit first. */
  startBit?: number;
  /** Length in bits. */
  length?: number;
  /** Scale factor (default 1). */
  resolution?: number;
  /** Added after scaling (default 0). */
  offset?: number;
  units?: string;
  type?: J1939FieldType;
}

/** A group decoded as one text value. */
export interface J1939TextLayout {
  fieldName: string;
  /** "asterisk": parts separated by NUL or "*"; "null": parts separated by NUL. */
  split: "asterisk" | "null";
}

/** A parameter group of the catalogue. */
export interface J1939PgnEntry {
  /** The acronym. */
  label?: string;
  name: string;
  fields?: J1939FieldDef[];
  /** When set, the group is one text value and its fields are ignored. */
  text?: J1939TextLayout;
}

export interface J1939Catalog {
  /** Source address (0-255) → name. */
  addresses: Map<number, string>;
  /** PGN → entry. */
  pgns: Map<number, J1939PgnEntry>;
}

export interface J1939CatalogLoadResult {
  /** Grows by one with every completed load. */
  revision: number;
  /** Catalogue files merged, in order. */
  sources: string[];
}
