import { afterEach, describe, expect, it } from "vitest";
import {
  createHostEventChannel,
  deliverEvent,
  eventDeliveries,
  invokeCommand,
  listenEvent,
  listenerCount,
  receivePool,
  releasePackedPayload,
  setHost,
  type IpcHost,
} from "./ipc";

class MemoryHost implements IpcHost {
  calls: Array<[string, Record<string, unknown>]> = [];
  constructor(private readonly commands: Record<string, (args: Record<string, unknown>) => unknown>) {}
  async call(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push([name, args]);
    const fn = this.commands[name];
    if (!fn) throw `Command ${name} not found`;
    return fn(args);
  }
}

afterEach(() => setHost(null));

describe("invokeCommand", () => {
  it("resolves with the result and passes an empty object when args are omitted", async () => {
    const host = new MemoryHost({ get_platform_info: () => ({ platform: "linux", arch: "x86_64" }) });
    setHost(host);
    await expect(invokeCommand("get_platform_info")).resolves.toEqual({ platform: "linux", arch: "x86_64" });
    expect(host.calls).toEqual([["get_platform_info", {}]]);
  });

  it("rejects with the bare error text, also when the host throws an Error", async () => {
    setHost(
      new MemoryHost({
        boom: () => {
          throw new Error("ERR_X: detail");
        },
      }),
    );
    await expect(invokeCommand("foo")).rejects.toBe("Command foo not found");
    await expect(invokeCommand("boom")).rejects.toBe("ERR_X: detail");
  });

  it("rejects with a text when no host exists", async () => {
    await expect(invokeCommand("get_status")).rejects.toMatch(/No host available/);
  });
});

describe("listenEvent", () => {
  it("registers with the shell before resolving, delivers in order, and stops after unsubscribe", async () => {
    const host = new MemoryHost({ "plugin:event|listen": () => null, "plugin:event|unlisten": () => null });
    setHost(host);
    const seen: Array<[string, unknown]> = [];
    const unA = await listenEvent<number[]>("can-frame-batch", (e) => seen.push(["a", e.payload]));
    const unB = await listenEvent<number[]>("can-frame-batch", (e) => seen.push(["b", e.payload]));
    expect(host.calls.map((c) => c[0])).toEqual(["plugin:event|listen", "plugin:event|listen"]);
    deliverEvent("can-frame-batch", [1]);
    deliverEvent("connection-status", { active: true }); // nobody listens: dropped
    unA();
    unA(); // a second call is harmless
    deliverEvent("can-frame-batch", [2]);
    unB();
    deliverEvent("can-frame-batch", [3]);
    expect(seen).toEqual([
      ["a", [1]],
      ["b", [1]],
      ["b", [2]],
    ]);
    expect(listenerCount("can-frame-batch")).toBe(0);
    expect(host.calls.filter((c) => c[0] === "plugin:event|unlisten")).toHaveLength(2);
  });

  it("keeps delivering to the others when one listener throws, and carries name and id", async () => {
    setHost(new MemoryHost({ "plugin:event|listen": () => null }));
    const ids: number[] = [];
    await listenEvent("menu-event", () => {
      throw new Error("bad listener");
    });
    await listenEvent<string>("menu-event", (e) => {
      expect(e.event).toBe("menu-event");
      ids.push(e.id);
    });
    const errors = console.error;
    console.error = () => {};
    try {
      deliverEvent("menu-event", "open");
    } finally {
      console.error = errors;
    }
    expect(ids).toHaveLength(1);
  });

  it("fails when the shell refuses the subscription", async () => {
    setHost(
      new MemoryHost({
        "plugin:event|listen": () => {
          throw "event.listen not allowed";
        },
      }),
    );
    await expect(listenEvent("x", () => {})).rejects.toBe("event.listen not allowed");
    expect(listenerCount("x")).toBe(0);
  });
});

describe("host event channel", () => {
  it("delivers fetched and inline events in the order the shell sent them", async () => {
    setHost(new MemoryHost({ "plugin:event|listen": () => null }));
    const seen: unknown[] = [];
    await listenEvent("can-frame-batch", (e) => seen.push(e.payload));
    await listenEvent("connection-status", (e) => seen.push(e.payload));
    // The first fetch answers last.
    const pending = new Map<string, (v: unknown) => void>();
    const channel = createHostEventChannel((url) => new Promise((resolve) => pending.set(url, resolve)));
    channel.fetchEvent("can-frame-batch", "q://1");
    channel.fetchEvent("can-frame-batch", "q://2");
    channel.emit("connection-status", "status-after-2");
    channel.emitPacked(["connection-status", "packed"]);
    channel.emitJson("can-frame-batch", '["json"]');
    pending.get("q://2")!(["batch-2"]);
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual([]); // batch 1 still outstanding
    pending.get("q://1")!(["batch-1"]);
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual([["batch-1"], ["batch-2"], "status-after-2", "packed", ["json"]]);
    // With nothing outstanding, inline events are delivered at once.
    channel.emit("connection-status", "now");
    expect(seen.at(-1)).toBe("now");
  });

  it("delivers a list of events in order, behind outstanding fetches, as single events are", async () => {
    setHost(new MemoryHost({ "plugin:event|listen": () => null }));
    const seen: [string, unknown][] = [];
    await listenEvent("can-frame-batch", (e) => seen.push([e.event, e.payload]));
    await listenEvent("connection-status", (e) => seen.push([e.event, e.payload]));
    let answer: (v: unknown) => void = () => {};
    const channel = createHostEventChannel(() => new Promise((resolve) => (answer = resolve)));

    // Nothing outstanding: every event of the list reaches its listeners
    // within the call, in list order; names without listeners are skipped.
    channel.emitPackedList([
      ["can-frame-batch", 1],
      ["connection-status", "up"],
      ["nobody-listens", "x"],
      ["can-frame-batch", 2],
    ]);
    expect(seen).toEqual([
      ["can-frame-batch", 1],
      ["connection-status", "up"],
      ["can-frame-batch", 2],
    ]);

    // A fetch still outstanding: the list waits behind it, then a single
    // packed event behind the list.
    seen.length = 0;
    channel.fetchEvent("can-frame-batch", "q://3");
    channel.emitPackedList([
      ["can-frame-batch", 4],
      ["connection-status", "down"],
    ]);
    channel.emitPacked(["can-frame-batch", 5]);
    channel.emitPackedList([]);
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual([]);
    answer(3);
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual([
      ["can-frame-batch", 3],
      ["can-frame-batch", 4],
      ["connection-status", "down"],
      ["can-frame-batch", 5],
    ]);
  });

  it("delivers a binary list in order, frame batches as packed bytes, behind outstanding fetches", async () => {
    setHost(new MemoryHost({ "plugin:event|listen": () => null }));
    const seen: [string, unknown][] = [];
    await listenEvent("can-frame-batch", (e) => seen.push([e.event, e.payload]));
    await listenEvent("connection-status", (e) => seen.push([e.event, e.payload]));
    let answer: (v: unknown) => void = () => {};
    const channel = createHostEventChannel(() => new Promise((resolve) => (answer = resolve)));
    const before = eventDeliveries();
    const block = new ArrayBuffer(14);

    channel.fetchEvent("can-frame-batch", "q://1");
    channel.emitBinaryList([
      ["can-frame-batch", block, 1],
      ["connection-status", { connected: true }],
      ["can-frame-batch", [{ id: 2 }]],
    ]);
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual([]);
    answer("fetched");
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual([
      ["can-frame-batch", "fetched"],
      ["can-frame-batch", { packed: "columns-v1", count: 1, bytes: block }],
      ["connection-status", { connected: true }],
      ["can-frame-batch", [{ id: 2 }]],
    ]);
    expect((seen[1][1] as { bytes: ArrayBuffer }).bytes).toBe(block);
    expect(eventDeliveries().emitBinaryList).toBe((before.emitBinaryList ?? 0) + 1);
    expect(eventDeliveries().emitPackedList ?? 0).toBe(before.emitPackedList ?? 0);
  });

  it("keeps delivering a list when one listener throws", async () => {
    setHost(new MemoryHost({ "plugin:event|listen": () => null, "plugin:event|unlisten": () => null }));
    const seen: unknown[] = [];
    const unlisten = await listenEvent("can-frame-batch", (e) => {
      if (e.payload === "bad") throw new Error("listener failed");
      seen.push(e.payload);
    });
    const channel = createHostEventChannel(() => Promise.resolve(null));
    const errors = console.error;
    console.error = () => {};
    try {
      channel.emitPackedList([
        ["can-frame-batch", "a"],
        ["can-frame-batch", "bad"],
        ["can-frame-batch", "b"],
      ]);
    } finally {
      console.error = errors;
      unlisten();
    }
    expect(seen).toEqual(["a", "b"]);
  });

  it("skips a failed fetch without stalling later events", async () => {
    setHost(new MemoryHost({ "plugin:event|listen": () => null }));
    const seen: unknown[] = [];
    await listenEvent("can-frame-batch", (e) => seen.push(e.payload));
    const channel = createHostEventChannel((url) =>
      url === "bad" ? Promise.reject("HTTP 404") : Promise.resolve([url]),
    );
    const errors = console.error;
    console.error = () => {};
    try {
      channel.fetchEvent("can-frame-batch", "bad");
      channel.fetchEvent("can-frame-batch", "good");
      channel.emit("can-frame-batch", ["inline"]);
      await new Promise((r) => setTimeout(r, 0));
    } finally {
      console.error = errors;
    }
    expect(seen).toEqual([["good"], ["inline"]]);
  });
});

describe("pooled receive room", () => {
  type Payload = { bytes: ArrayBuffer; length: number; count: number };
  const emptyPool = () => {
    while (receivePool.freeBuffers > 0) receivePool.take(0);
  };
  /** Room from the channel holding `bytes`, as the extension fills it, delivered as event `name`. */
  function arrive(channel: ReturnType<typeof createHostEventChannel>, name: string, bytes: number[]): ArrayBuffer {
    const room = channel.receiveRoom(bytes.length)!;
    new Uint8Array(room).set(bytes);
    channel.emitBinaryList([[name, room, 0, bytes.length]]);
    return room;
  }
  const channelWith = async (name: string, listeners: number, release: boolean) => {
    setHost(new MemoryHost({ "plugin:event|listen": () => null, "plugin:event|unlisten": () => null }));
    emptyPool();
    const seen: Payload[][] = [];
    const unlisten: (() => void)[] = [];
    for (let i = 0; i < listeners; i++) {
      const mine: Payload[] = [];
      seen.push(mine);
      unlisten.push(
        await listenEvent<Payload>(name, (e) => {
          mine.push(e.payload);
          if (release) releasePackedPayload(e.payload);
        }),
      );
    }
    return {
      channel: createHostEventChannel(() => Promise.resolve(null)),
      seen,
      done: () => unlisten.forEach((u) => u()),
    };
  };

  it.each([
    // listeners, each releases, room used again
    ["the only listener releases it (yes)", 1, true, true],
    ["no listener received it (yes)", 0, false, true],
    ["the only listener keeps it (no)", 1, false, false],
    ["two listeners received it and both release it (no)", 2, true, false],
  ])("room comes back only when %s", async (_, listeners, release, reused) => {
    const name = `pooled-${listeners}-${release}`;
    const { channel, seen, done } = await channelWith(name, listeners as number, release as boolean);
    const first = arrive(channel, name, [1, 2, 3]);
    const second = arrive(channel, name, [9, 9, 9, 9]);
    expect(second === first).toBe(reused);
    // Whatever was not handed back still reads as it arrived.
    for (const mine of seen) {
      expect(mine.map((p) => p.length)).toEqual([3, 4]);
      if (!reused) expect(Array.from(new Uint8Array(mine[0].bytes, 0, mine[0].length))).toEqual([1, 2, 3]);
    }
    done();
  });

  it("a release of the same batch twice, or of bytes outside the pool, gives nothing back", async () => {
    const name = "pooled-twice";
    const { channel, seen, done } = await channelWith(name, 1, true);
    arrive(channel, name, [1]);
    releasePackedPayload(seen[0][0]);
    expect(receivePool.freeBuffers).toBe(1);
    channel.emitBinaryList([[name, new ArrayBuffer(14), 1]]);
    releasePackedPayload(seen[0][1]);
    releasePackedPayload({ bytes: new ArrayBuffer(64) });
    expect(receivePool.freeBuffers).toBe(1);
    done();
  });

  it("a batch queued behind a fetch is settled when it is delivered, to the listeners then", async () => {
    const name = "pooled-queued";
    const { channel, seen, done } = await channelWith(name, 1, false);
    let answer: (v: unknown) => void = () => {};
    const queued = createHostEventChannel(() => new Promise((resolve) => (answer = resolve)));
    queued.fetchEvent(name, "q://1");
    const room = arrive(queued, name, [5, 6]);
    // A second listener arrives before the batch does: both get it, so it is never reused.
    const other: Payload[] = [];
    const unlisten = await listenEvent<Payload>(name, (e) => {
      if (!e.payload) return; // the fetched event
      other.push(e.payload);
      releasePackedPayload(e.payload);
    });
    answer(null);
    await new Promise((r) => setTimeout(r, 0));
    expect(other.map((p) => p.bytes)).toEqual([room]);
    expect(seen[0].map((p) => p?.bytes ?? null)).toEqual([null, room]);
    expect(channel.receiveRoom(2)).not.toBe(room);
    unlisten();
    done();
  });
});
