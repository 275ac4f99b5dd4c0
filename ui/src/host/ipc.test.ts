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
  it("delivers a list of events within the call, in list order, skipping names nobody listens to", async () => {
    setHost(new MemoryHost({ "plugin:event|listen": () => null }));
    const seen: [string, unknown][] = [];
    await listenEvent("can-frame-batch", (e) => seen.push([e.event, e.payload]));
    await listenEvent("connection-status", (e) => seen.push([e.event, e.payload]));
    const channel = createHostEventChannel();
    channel.emitPackedList([
      ["can-frame-batch", 1],
      ["connection-status", "up"],
      ["nobody-listens", "x"],
      ["can-frame-batch", 2],
    ]);
    channel.emitPackedList([]);
    expect(seen).toEqual([
      ["can-frame-batch", 1],
      ["connection-status", "up"],
      ["can-frame-batch", 2],
    ]);
  });

  it("delivers a binary list in order, frame batches as packed bytes", async () => {
    setHost(new MemoryHost({ "plugin:event|listen": () => null }));
    const seen: [string, unknown][] = [];
    await listenEvent("can-frame-batch", (e) => seen.push([e.event, e.payload]));
    await listenEvent("connection-status", (e) => seen.push([e.event, e.payload]));
    const channel = createHostEventChannel();
    const before = eventDeliveries();
    const block = new ArrayBuffer(14);

    channel.emitBinaryList([
      ["can-frame-batch", block, 1],
      ["connection-status", { connected: true }],
      ["can-frame-batch", [{ id: 2 }]],
    ]);
    expect(seen).toEqual([
      ["can-frame-batch", { packed: "columns-v1", count: 1, bytes: block }],
      ["connection-status", { connected: true }],
      ["can-frame-batch", [{ id: 2 }]],
    ]);
    expect((seen[0][1] as { bytes: ArrayBuffer }).bytes).toBe(block);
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
    const channel = createHostEventChannel();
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
      channel: createHostEventChannel(),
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
});
