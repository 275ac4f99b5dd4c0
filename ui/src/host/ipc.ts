// The one module that talks to the host. Everything else in the interface calls
// `invokeCommand` and `listenEvent` from here.
//
// In the desktop program the host is the native shell: calls go through the
// WebKit script message handler "ipc" (whose promise resolves with the result's
// JSON text or rejects with the error text), and events arrive when the
// shell's web-process extension calls `window.__quorvaneIpc.emitBinaryList`
// (frame batches as ArrayBuffers), or, before it is there, when the shell runs
// `window.__quorvaneIpc.emitPackedList([[name, payload], ...])` in the page
// (see `HostEventChannel`). Tests install an in-memory host with `setHost`.

import { ReceivePool, packedBytesPayload } from "./packedFrames";

export interface IpcEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: IpcEvent<T>) => void;
export type UnlistenFn = () => void;

/** What a host must offer: answer calls, and push events through `deliverEvent`. */
export interface IpcHost {
  /** Resolves with the command's JSON result as a value, rejects with the error text. */
  call(name: string, args: Record<string, unknown>): Promise<unknown>;
}

interface WebKitBridge {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebKitBridge | undefined> };
    __quorvaneIpc?: HostEventChannel;
    /** Automation mode only: what end-to-end tests call and read. */
    __quorvaneTest?: {
      invokeCommand: typeof invokeCommand;
      listenEvent: typeof listenEvent;
      views?: () => unknown;
      open?: (path: string) => Promise<{ loaded: boolean; error: string | null }>;
      /** Main-thread time of the live intake so far. */
      intakeTimes?: () => unknown;
      /** Live subscriptions of an event: tests wait for the page's listeners before emitting. */
      listenerCount?: typeof listenerCount;
      /** Calls of each way events came in: which channel the shell used. */
      eventDeliveries?: typeof eventDeliveries;
      /**
       * Holds (true) or lets go (false) the views' drawings for the capture's
       * changes; frames are still stored, counted and decoded. Measures what
       * the intake alone costs the page.
       */
      holdCaptureDrawings?: (on: boolean) => void;
      /**
       * Lowers (or, with nothing given, restores) the export limits: the most
       * rows of a PDF report and the bytes written in one part, so a small
       * capture reaches the paths of a large one.
       */
      exportLimits?: (limits: { pdfRows?: number; partBytes?: number }) => void;
    };
  }
}

function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

/** The native shell's transport: a WebKit script message handler with reply. */
export class WebKitHost implements IpcHost {
  constructor(private readonly bridge: WebKitBridge) {}
  async call(name: string, args: Record<string, unknown>): Promise<unknown> {
    let reply: unknown;
    try {
      reply = await this.bridge.postMessage(JSON.stringify({ cmd: name, args }));
    } catch (err) {
      // WebKit wraps the reply's error message in an Error; callers expect the bare text.
      throw errorText(err);
    }
    // The shell answers with the result's JSON text ("null" for none).
    return typeof reply === "string" ? JSON.parse(reply) : (reply ?? null);
  }
}

let host: IpcHost | null = null;
let nextListenerId = 1;
const listeners = new Map<string, Map<number, EventCallback<unknown>>>();

function currentHost(): IpcHost {
  if (host) return host;
  const bridge = typeof window !== "undefined" ? window.webkit?.messageHandlers?.ipc : undefined;
  if (!bridge) throw "No host available: the interface runs outside the desktop program";
  host = new WebKitHost(bridge);
  return host;
}

/** Installs the host used by every later call (tests, in-memory hosts). */
export function setHost(next: IpcHost | null): void {
  host = next;
}

/**
 * Calls a native command (or a "plugin:…|…" operation of the shell).
 * Resolves with the decoded JSON result (null for none), rejects with the error text.
 */
export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  let h: IpcHost;
  try {
    h = currentHost();
  } catch (err) {
    return Promise.reject(errorText(err));
  }
  return h.call(name, args).then(
    (value) => value as T,
    (err) => Promise.reject(errorText(err)),
  );
}

/**
 * Delivers one event to every listener of `name`, in registration order.
 * A listener that throws does not keep the event from the others.
 */
export function deliverEvent(name: string, payload: unknown): void {
  const byId = listeners.get(name);
  if (!byId || byId.size === 0) return;
  for (const [id, handler] of [...byId]) {
    if (!byId.has(id)) continue; // unsubscribed by an earlier handler of this event
    try {
      handler({ event: name, id, payload });
    } catch (err) {
      console.error(`Listener of ${name} failed:`, err);
    }
  }
}

/**
 * Subscribes to a native event. Resolves, once the shell has registered the
 * subscription, with the function that ends it.
 */
export async function listenEvent<T = unknown>(name: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const id = nextListenerId++;
  await invokeCommand("plugin:event|listen", { event: name, handler: id });
  let byId = listeners.get(name);
  if (!byId) {
    byId = new Map();
    listeners.set(name, byId);
  }
  byId.set(id, handler as EventCallback<unknown>);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    const set = listeners.get(name);
    set?.delete(id);
    if (set && set.size === 0) listeners.delete(name);
    invokeCommand("plugin:event|unlisten", { event: name, eventId: id }).catch(() => {});
  };
}

/** Number of live subscriptions of an event (diagnostics and tests). */
export function listenerCount(name: string): number {
  return listeners.get(name)?.size ?? 0;
}

/**
 * Room for frame batches arriving as bytes. A batch's buffer goes back to it
 * only when the one listener that received the batch says it is done with it
 * (`releasePackedPayload`); a batch two listeners received is never written
 * over, so no listener sees its frames change.
 */
export const receivePool = new ReceivePool();

/** Payloads in pooled room that exactly one listener received and may release. */
const releasable = new WeakSet<object>();

/**
 * Says the receiver of a packed payload no longer reads its bytes (its frames
 * are copied elsewhere). The room goes back to the pool if that receiver was
 * the batch's only listener; any other payload is left alone.
 */
export function releasePackedPayload(payload: unknown): void {
  if (typeof payload !== "object" || payload === null || !releasable.has(payload)) return;
  releasable.delete(payload);
  receivePool.giveBack((payload as { bytes: ArrayBuffer }).bytes);
}

/** Delivers a batch in pooled room and settles who may give the room back. */
function deliverPooledBatch(name: string, payload: { bytes: ArrayBuffer }): void {
  const receivers = listeners.get(name)?.size ?? 0;
  // Marked before the call: a listener may be done with it at once.
  if (receivers === 1) releasable.add(payload);
  deliverEvent(name, payload);
  if (receivers === 0) receivePool.giveBack(payload.bytes);
}

/** Calls of the event channel's entries so far, by entry name. */
const deliveries: Record<string, number> = {};

function counted(entry: string): void {
  deliveries[entry] = (deliveries[entry] ?? 0) + 1;
}

/** How many calls each entry of the event channel has had (diagnostics and tests). */
export function eventDeliveries(): Record<string, number> {
  return { ...deliveries };
}

/**
 * The page end of the shell's event channel. The shell gathers the events
 * that arrived since its last call and hands them over in one call:
 * `emitBinaryList` from its web-process extension, where a frame batch is
 * `[name, bytes, count]` (the packed columns' buffer as an ArrayBuffer, handed
 * on as `{packed, count, bytes}`), or `[name, room, count, length]` when the
 * extension copied the batch into room from `receiveRoom` (handed on as
 * `{packed, count, bytes: room, length}`), and every other event `[name, payload]`;
 * or, while the extension is not there, `emitPackedList([[name, payload],
 * ...])`, whose single JSON argument the engine reads with its JSON parser.
 * Both give the listeners the same frames, every event within the call and in
 * the order the shell sent it.
 */
export interface HostEventChannel {
  /** Several events in one call, in list order. */
  emitPackedList(events: [string, unknown][]): void;
  /** Several events in one call, in list order; `[name, bytes, count]` is a packed frame batch as bytes. */
  emitBinaryList(
    events: ([string, unknown] | [string, ArrayBuffer, number] | [string, ArrayBuffer, number, number])[],
  ): void;
  /**
   * Room of at least `size` bytes for the extension to copy a batch into,
   * from the page's pool; null when the batch is too large for it.
   */
  receiveRoom(size: number): ArrayBuffer | null;
  /** Hands room back by a receiver that took a batch without delivering it (a page that only counts). */
  giveBackRoom(room: ArrayBuffer): void;
}

export function createHostEventChannel(): HostEventChannel {
  return {
    emitPackedList(events) {
      counted("emitPackedList");
      for (let i = 0; i < events.length; i++) deliverEvent(events[i][0], events[i][1]);
    },
    emitBinaryList(events) {
      counted("emitBinaryList");
      for (let i = 0; i < events.length; i++) {
        const e = events[i];
        if (e.length === 4) deliverPooledBatch(e[0], packedBytesPayload(e[2], e[1], e[3]));
        else if (e.length === 3) deliverEvent(e[0], packedBytesPayload(e[2], e[1]));
        else deliverEvent(e[0], e[1]);
      }
    },
    receiveRoom: (size) => receivePool.take(size),
    giveBackRoom: (room) => receivePool.giveBack(room),
  };
}

// The shell delivers events by calling into the page.
if (typeof window !== "undefined") window.__quorvaneIpc = createHostEventChannel();
