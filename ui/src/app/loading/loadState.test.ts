import { describe, expect, it } from "vitest";
import { LoadStateStore } from "./loadState";

describe("the layout snapshot", () => {
  it.each([
    ["a progress text", { loadingText: "Parsing 50%" }, false],
    ["the overlay shown", { isLoading: true }, true],
    ["a text with the overlay", { isLoading: true, loadingText: "Reading file..." }, true],
    ["a new token", { loadToken: 7 }, true],
  ])("%s: new snapshot %s", (_name, patch, changes) => {
    const store = new LoadStateStore();
    const seen: string[] = [];
    store.subscribe(() => seen.push(store.state.loadingText));
    const before = store.getLayoutSnapshot();
    store.update(patch);
    expect(store.getLayoutSnapshot() !== before).toBe(changes);
    expect(store.getSnapshot()).toMatchObject(patch);
    // Listeners hear every change, the text included.
    expect(seen).toEqual([store.state.loadingText]);
  });
});
