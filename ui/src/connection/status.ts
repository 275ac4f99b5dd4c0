// The connection status as the interface holds it: the native record, the
// bus health polled beside it while a connection is active, the logger the
// TCP connection was made to, and the busload reference that follows from
// them.

import { getCanBusHealth, getStatus, type BusHealth, type ConnectionStatus } from "../host";
import { busloadDataPhaseScale, busloadReference, type BusloadInputs, type ConnectedService } from "./busload";

export const BUS_HEALTH_POLL_MS = 1_000;

/** The interface's status record: the native one plus the bus health it polls. */
export interface StatusRecord extends ConnectionStatus {
  bus_health?: BusHealth;
  /**
   * A fault of the pass-thru transport that the pass-thru flows may record;
   * the pass-thru tab shows it in its error box.
   */
  transport_error?: string;
}

export const initialStatus: StatusRecord = Object.freeze({
  active: false,
  connected: false,
  host: "",
  port: 0,
  frames_received: 0,
  bytes_received: 0,
  connection_type: "tcp",
});

/** The timers the health poll uses. */
export interface IntervalTimers {
  setInterval(callback: () => void, ms: number): number;
  clearInterval(handle: number): void;
}

export interface ConnectionMonitorEvents {
  /** The status record was replaced (the busload reference may have changed with it). */
  onStatus(): void;
  /** A bus-health answer arrived. */
  onHealth(): void;
}

/**
 * Holds the status record. While started, a status of an active connection
 * is accompanied by a bus-health poll every second, restarted whenever the
 * connection type or host changes and stopped when the connection ends.
 */
export class ConnectionMonitor {
  status: StatusRecord = { ...initialStatus };
  hasConnected = false;
  /** Counts the records `onConnectionStatus` took, so a flow can tell whether one came while it waited. */
  statusSerial = 0;
  connectedService: ConnectedService | null = null;

  private started = false;
  private healthTimer: number | null = null;
  private healthKey: string | null = null;
  private healthGeneration = 0;
  private busloadInputs: BusloadInputs = { socketcanBitrate: 0, j2534BaudRate: 0, j2534Protocol: "can" };

  constructor(
    private readonly timers: IntervalTimers,
    private readonly events: ConnectionMonitorEvents,
  ) {}

  /** Starts following the connection: asks for the current status. */
  start(): void {
    if (this.started) return;
    this.started = true;
    getStatus().then(
      (status) => {
        if (!this.started || typeof status !== "object" || status === null) return;
        this.status = { ...status };
        if (status.connected) this.hasConnected = true;
        this.afterStatusChange();
      },
      (err) => console.error("Failed to get status:", err),
    );
  }

  /** Stops the health poll; answers still in flight are dropped. */
  stop(): void {
    this.started = false;
    this.stopHealthPoll();
  }

  /** A `connection-status` event: replaces the record, keeping the bus health for the same host and type. */
  onConnectionStatus(payload: ConnectionStatus): void {
    const prev = this.status;
    const next: StatusRecord = { ...payload };
    delete next.bus_health;
    if (prev.bus_health !== undefined && prev.host === next.host && prev.connection_type === next.connection_type) {
      next.bus_health = prev.bus_health;
    }
    this.status = next;
    this.statusSerial++;
    if (next.connected) this.hasConnected = true;
    this.afterStatusChange();
  }

  /** The mDNS logger the TCP connection was made to (none for a typed host). */
  setConnectedService(service: ConnectedService | null): void {
    this.connectedService = this.status.active ? service : null;
  }

  /** The connection panel's SocketCAN bit rate, pass-thru baud rate and protocol; false when nothing changed. */
  setBusloadInputs(inputs: BusloadInputs): boolean {
    const prev = this.busloadInputs as unknown as Record<string, unknown>;
    const next = inputs as unknown as Record<string, unknown>;
    const keys = new Set([...Object.keys(prev), ...Object.keys(next)]);
    if ([...keys].every((k) => prev[k] === next[k])) return false;
    this.busloadInputs = { ...inputs };
    return true;
  }

  /** The nominal bit rate the busload refers to; 0 when unknown. */
  busloadReference(): number {
    return busloadReference(this.status, this.busloadInputs, this.connectedService);
  }

  /** Nominal ÷ data-phase rate for CAN FD frames that switch bit rate; 1 when not known. */
  busloadDataPhaseScale(): number {
    return busloadDataPhaseScale(this.status, this.busloadInputs);
  }

  private afterStatusChange(): void {
    if (!this.status.active) this.connectedService = null;
    this.updateHealthPoll();
    this.events.onStatus();
  }

  private updateHealthPoll(): void {
    const s = this.status;
    const key = s.active ? `${s.connection_type}\u0000${s.host}` : null;
    if (key === this.healthKey) return;
    this.stopHealthPoll();
    this.healthKey = key;
    if (key === null || !this.started) return;
    const generation = this.healthGeneration;
    const poll = () => {
      getCanBusHealth().then(
        (health) => {
          if (generation !== this.healthGeneration || !this.started) return;
          this.status = { ...this.status, bus_health: health };
          this.events.onHealth();
        },
        () => {},
      );
    };
    poll();
    this.healthTimer = this.timers.setInterval(poll, BUS_HEALTH_POLL_MS);
  }

  private stopHealthPoll(): void {
    this.healthGeneration++;
    this.healthKey = null;
    if (this.healthTimer !== null) this.timers.clearInterval(this.healthTimer);
    this.healthTimer = null;
  }
}
