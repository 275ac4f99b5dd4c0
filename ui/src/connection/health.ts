// The CAN controller's health and the reception state as one-glance
// summaries.

export const CONTROLLER_STATES = [
  "unknown",
  "error-active",
  "error-warning",
  "error-passive",
  "bus-off",
  "stopped",
  "sleeping",
] as const;
export type ControllerState = (typeof CONTROLLER_STATES)[number];

export const HEALTH_COUNTER_KEYS = [
  "tx_error_counter",
  "rx_error_counter",
  "error_frames",
  "ack_errors",
  "protocol_errors",
  "bus_off_events",
  "rx_overruns",
  "rx_dropped",
  "tx_overruns",
] as const;
export type HealthCounterKey = (typeof HEALTH_COUNTER_KEYS)[number];

export type Severity = "error" | "warning" | "neutral";

export interface HealthSummary {
  kind: "disconnected" | "stale" | "unsupported" | ControllerState;
  state: ControllerState;
  severity: Severity;
  counters: Array<{ key: HealthCounterKey; value: number }>;
  error: string;
}

export interface ReceptionSummary {
  kind: "disconnected" | "unavailable" | "unconfirmed" | "confirmed";
  count: number | null;
}

function isCount(v: unknown): v is number {
  return typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
}

/** Summarises a health record; anything that is not a well-formed record counts as an empty one. */
export function classifyBusHealth(health: unknown, connected = true): HealthSummary {
  const record = typeof health === "object" && health !== null ? (health as Record<string, unknown>) : {};
  const state = (CONTROLLER_STATES as readonly unknown[]).includes(record.state)
    ? (record.state as ControllerState)
    : "unknown";
  const counters = HEALTH_COUNTER_KEYS.flatMap((key) =>
    isCount(record[key]) ? [{ key, value: record[key] as number }] : [],
  );
  const kind: HealthSummary["kind"] = !connected
    ? "disconnected"
    : record.stale === true
      ? "stale"
      : record.supported === true
        ? state
        : "unsupported";
  let severity: Severity = "neutral";
  if (kind === "bus-off") severity = "error";
  else if (kind === "stale" || kind === "error-passive" || kind === "error-warning") severity = "warning";
  else if ((kind === "error-active" || kind === "unknown") && counters.some((c) => c.value > 0)) severity = "warning";
  return { kind, state, severity, counters, error: typeof record.status_error === "string" ? record.status_error : "" };
}

/** Whether frames have been seen on the connected bus. */
export function classifyReception(count: unknown, connected = true): ReceptionSummary {
  const n = isCount(count) ? count : null;
  if (!connected) return { kind: "disconnected", count: n };
  if (n === null) return { kind: "unavailable", count: null };
  return { kind: n === 0 ? "unconfirmed" : "confirmed", count: n };
}
