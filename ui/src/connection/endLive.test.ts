import { afterEach, describe, expect, it } from "vitest";
import { MemoryFsHost, setHost, type ConnectionType } from "../host";
import { endLiveSource } from "./endLive";

afterEach(() => setHost(null));

describe("endLiveSource", () => {
  it.each<[ConnectionType, string]>([
    ["tcp", "disconnect"],
    ["socketcan", "disconnect"],
    ["j2534", "j2534_disconnect"],
  ])("%s ends through the native command %s", async (type, command) => {
    const called: string[] = [];
    const answer = (name: string) => () => {
      called.push(name);
      return null;
    };
    setHost(
      new MemoryFsHost({
        commands: { disconnect: answer("disconnect"), j2534_disconnect: answer("j2534_disconnect") },
      }),
    );
    await endLiveSource(type, () => called.push("inactive"));
    expect(called).toEqual([command, "inactive"]);
  });

  it.each<ConnectionType>(["tcp", "socketcan", "j2534"])(
    "%s: its own stop runs, then the status is marked inactive",
    async (type) => {
      const calls: string[] = [];
      const stop = (name: string) => async () => void calls.push(name);
      await endLiveSource(type, () => calls.push("inactive"), {
        tcp: stop("tcp"),
        socketcan: stop("socketcan"),
        j2534: stop("j2534"),
      });
      expect(calls).toEqual([type, "inactive"]);
    },
  );

  it("a failing stop rejects with its text and leaves the status alone", async () => {
    const calls: string[] = [];
    const fail = async () => {
      throw "ERR_BRIDGE: gone";
    };
    await expect(
      endLiveSource("j2534", () => calls.push("inactive"), { tcp: fail, socketcan: fail, j2534: fail }),
    ).rejects.toBe("ERR_BRIDGE: gone");
    expect(calls).toEqual([]);
  });
});
