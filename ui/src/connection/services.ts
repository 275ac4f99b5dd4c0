// The discovered-logger list: stable order, change detection, the address a
// logger is connected through and what the Connect button does with it.

import type { DiscoveredService } from "../host";
import { hostKey, isIpv4Shaped, isValidHost, isValidPort } from "./hosts";

export const LOGGER_SERVICE_TYPE = "_vorlix-log._tcp.local.";

const compare = (a: string, b: string) => a.localeCompare(b);

/** A new list ordered by instance name, then host (language-aware), then port. */
export function sortServices(services: readonly DiscoveredService[]): DiscoveredService[] {
  return [...services].sort(
    (a, b) => compare(a.instanceName, b.instanceName) || compare(a.host, b.host) || a.port - b.port,
  );
}

function canonicalText(s: DiscoveredService): string {
  const addresses = [...(s.addresses ?? [])].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const props = Object.entries(s.properties ?? {}).sort(([a], [b]) => compare(a, b));
  return JSON.stringify({
    instanceName: s.instanceName,
    host: s.host,
    port: s.port,
    addresses,
    properties: Object.fromEntries(props),
  });
}

/** True when both lists hold the same loggers, whatever the order of loggers, addresses and properties. */
export function servicesEqual(a: readonly DiscoveredService[], b: readonly DiscoveredService[]): boolean {
  if (a.length !== b.length) return false;
  const sa = sortServices(a);
  const sb = sortServices(b);
  return sa.every((s, i) => canonicalText(s) === canonicalText(sb[i]));
}

/** The address a logger is connected through: its first IPv4-shaped address, else its first address, else its host. */
export function serviceAddress(service: DiscoveredService): string {
  const addresses = service.addresses ?? [];
  return addresses.find(isIpv4Shaped) ?? addresses[0] ?? service.host;
}

/** The instance name without the logger service type at its end. */
export function serviceDisplayName(instanceName: string): string {
  const suffix = "." + LOGGER_SERVICE_TYPE;
  if (instanceName.endsWith(suffix)) {
    const name = instanceName.slice(0, -suffix.length);
    if (name !== "") return name;
  }
  return instanceName;
}

/** Addresses for display: IPv4-shaped ones first, each group in language-aware order. */
export function displayAddresses(addresses: readonly string[]): string[] {
  const v4 = addresses.filter(isIpv4Shaped).sort(compare);
  const other = addresses.filter((a) => !isIpv4Shaped(a)).sort(compare);
  return [...v4, ...other];
}

/** Properties for display, by key in descending order. */
export function displayProperties(properties: Record<string, string> | undefined): Array<[string, string]> {
  return Object.entries(properties ?? {}).sort(([a], [b]) => compare(b, a));
}

export type ConnectChoice =
  { kind: "service"; service: DiscoveredService } | { kind: "dialog" } | { kind: "tcp" } | { kind: "none" };

function isThatLogger(service: DiscoveredService, host: string, port: number): boolean {
  const key = hostKey(host);
  const names = [service.host, ...(service.addresses ?? [])].map(hostKey);
  return names.includes(key) && (port === 0 || port === service.port);
}

/**
 * What the TCP Connect button does. With one logger known it connects to it
 * only when the host field is empty or names that logger; a different valid
 * host and port typed by the user are connected as typed.
 */
export function connectChoice(services: readonly DiscoveredService[], host: string, port: number): ConnectChoice {
  const typedValid = isValidHost(host) && isValidPort(port);
  if (services.length > 1) return { kind: "dialog" };
  if (services.length === 1 && (host.trim() === "" || isThatLogger(services[0], host, port))) {
    return { kind: "service", service: services[0] };
  }
  return typedValid ? { kind: "tcp" } : { kind: "none" };
}
