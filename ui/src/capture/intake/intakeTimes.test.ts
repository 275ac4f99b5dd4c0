import { afterEach, describe, expect, it } from "vitest";
import { intakeTimes, recordIntakeTimes, timedIntake } from "./intakeTimes";

afterEach(() => recordIntakeTimes(false));

describe("intake times", () => {
  it("runs the work untimed while off, and counts batches and drains apart while on", () => {
    let runs = 0;
    timedIntake("batch", () => runs++);
    expect(runs).toBe(1);
    expect(intakeTimes()).toEqual({ batches: 0, batchMs: 0, drains: 0, drainMs: 0 });

    recordIntakeTimes(true);
    timedIntake("batch", () => runs++);
    timedIntake("batch", () => runs++);
    timedIntake("drain", () => runs++);
    const t = intakeTimes();
    expect(runs).toBe(4);
    expect([t.batches, t.drains]).toEqual([2, 1]);
    expect(t.batchMs).toBeGreaterThanOrEqual(0);
    expect(t.drainMs).toBeGreaterThanOrEqual(0);

    recordIntakeTimes(true);
    expect(intakeTimes().batches).toBe(0);
  });

  it("counts work that throws and lets the error through", () => {
    recordIntakeTimes(true);
    expect(() =>
      timedIntake("drain", () => {
        throw new Error("broken batch");
      }),
    ).toThrow("broken batch");
    expect(intakeTimes().drains).toBe(1);
  });
});
