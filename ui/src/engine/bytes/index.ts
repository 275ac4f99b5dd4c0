// Byte helpers and hint records shared by the hint builders, the protocol
// plug-ins and the J1939 decoder, below all three.

export type { Bytes, Hint, HintContext, HintDetail, HintType } from "./types";
export {
  HEX2,
  hex2,
  hexBytes,
  hexBytesCompact,
  hexNoPad,
  hexPad,
  isMostlyPrintable,
  pgnHex,
  printableText,
  readUintBE,
  readUintLE,
  readUnsignedBE,
} from "./hex";
