// What the TCP form accepts as a host and a port, and how an address is
// written into the host field.

const HOST_LABEL = /^[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?$/;
const IPV4 = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/;
const HEX_GROUP = /^[0-9A-Fa-f]{1,4}$/;
const ZONE = /^[A-Za-z0-9_.-]+$/;

/** Four dot-separated decimal numbers of 0 to 255 (leading zeros allowed). */
export function isIpv4Address(text: string): boolean {
  const m = IPV4.exec(text);
  return m !== null && m.slice(1).every((part) => Number(part) <= 255);
}

/** Four dot-separated groups of decimal digits, whatever their values. */
export function isIpv4Shaped(text: string): boolean {
  return IPV4.test(text);
}

function groupsValid(text: string, allowTailIpv4: boolean): number | null {
  if (text === "") return 0;
  const groups = text.split(":");
  let count = 0;
  for (let i = 0; i < groups.length; i++) {
    const g = groups[i];
    if (allowTailIpv4 && i === groups.length - 1 && g.includes(".")) {
      if (!isIpv4Address(g)) return null;
      count += 2;
    } else if (HEX_GROUP.test(g)) {
      count += 1;
    } else {
      return null;
    }
  }
  return count;
}

/** An IPv6 literal without brackets, optionally with a "%zone". */
export function isIpv6Literal(text: string): boolean {
  const pct = text.indexOf("%");
  const addr = pct < 0 ? text : text.slice(0, pct);
  if (pct >= 0 && !ZONE.test(text.slice(pct + 1))) return false;
  if (!addr.includes(":")) return false;
  const halves = addr.split("::");
  if (halves.length > 2) return false;
  if (halves.length === 1) return groupsValid(addr, true) === 8;
  const head = groupsValid(halves[0], false);
  const tail = groupsValid(halves[1], true);
  return head !== null && tail !== null && head + tail <= 7;
}

/**
 * Whether `text` (blanks at its ends ignored) can be typed as the logger's
 * host: an IPv4 address, a host name, or an IPv6 address with or without
 * brackets and zone. A host followed by ":port" is refused.
 */
export function isValidHost(text: string): boolean {
  const h = text.trim();
  if (h === "" || /\s/.test(h) || h.includes("/")) return false;
  if (h.startsWith("[") || h.endsWith("]")) {
    return h.length > 2 && h.startsWith("[") && h.endsWith("]") && isIpv6Literal(h.slice(1, -1));
  }
  if (h.includes(":")) return isIpv6Literal(h);
  if (isIpv4Address(h)) return true;
  if (h.length > 253) return false;
  // All-digit labels are host-name labels too, so "999.1.1.1" passes here.
  return h.split(".").every((label) => HOST_LABEL.test(label));
}

/** An integer from 1 to 65535. */
export function isValidPort(port: number): boolean {
  return Number.isInteger(port) && port > 0 && port <= 65535;
}

/** A typed number field: a base-10 integer from the leading digits (optional sign first), 0 when there are none. */
export function parseIntField(text: string): number {
  const n = parseInt(text, 10);
  return Number.isFinite(n) ? n : 0;
}

/** How an address is shown in the host field: an IPv6 literal in brackets, anything else as it is. */
export function hostFieldText(address: string): string {
  return address.includes(":") && !address.startsWith("[") ? `[${address}]` : address;
}

/** The host without IPv6 brackets, lower case, for comparing two spellings of one host. */
export function hostKey(host: string): string {
  const h = host.trim().toLowerCase();
  const bare = h.startsWith("[") && h.endsWith("]") ? h.slice(1, -1) : h;
  return bare.endsWith(".") ? bare.slice(0, -1) : bare;
}
