// Text pieces of the diagnostic hints.

import { HEX2, hexPad } from "../bytes";
import { didNames, kwpIdentificationNames } from "./tables";

/** "DID F190 (VIN)"; without the name when the table has none. */
export function didText(did: number): string {
  const name = didNames.get(did);
  const base = "DID " + hexPad(did, 4);
  return name === undefined ? base : `${base} (${name})`;
}

/** "Identifier 90 (Vehicle Identification Number (VIN))"; without the name when unnamed. */
export function kwpIdentifierText(id: number): string {
  const name = kwpIdentificationNames[id & 0xff];
  const base = "Identifier " + HEX2[id & 0xff];
  return name === undefined ? base : `${base} (${name})`;
}
