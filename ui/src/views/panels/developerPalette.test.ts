import { createHash } from "node:crypto";
import { describe, expect, it, vi } from "vitest";
import {
  DeveloperPalette,
  matchPaletteCommands,
  sha256Hex,
  stepSelection,
  type PaletteCommand,
} from "./developerPalette";

const PHRASE = "open sesame";
const DIGEST = createHash("sha256").update(PHRASE, "utf8").digest("hex");

function commandTable(run: (id: string) => void | Promise<void> = () => {}): PaletteCommand[] {
  return [
    ["update:simulate-old", "Simulate older version (0.0.0) and check for updates"],
    ["update:clear-override", "Clear update version override"],
    ["crash:test-interface", "Send a test crash report from the interface"],
    ["crash:test-native", "Send a test crash report from the native side"],
  ].map(([id, label]) => ({ id, label, run: () => run(id) }));
}

/** A search bar stand-in that records what the palette did to it. */
function fakeBar(initial = "") {
  const bar = {
    query: initial,
    open: false,
    closed: 0,
    setQuery: (q: string) => void (bar.query = q),
    close: () => void ((bar.closed += 1), (bar.query = ""), (bar.open = false)),
    openBar: () => void (bar.open = true),
  };
  return bar;
}

async function unlocked(run?: (id: string) => void | Promise<void>) {
  const palette = new DeveloperPalette(() => commandTable(run), DIGEST);
  const bar = fakeBar();
  expect(await palette.submit(`> ${PHRASE} `, bar)).toBe("unlocked");
  return { palette, bar };
}

describe("sha256Hex", () => {
  it.each(["", "abc", PHRASE, "Grüße ✓"])(
    "digest of %j matches an independent SHA-256 of its UTF-8 bytes",
    async (text) => {
      expect(await sha256Hex(text)).toBe(createHash("sha256").update(text, "utf8").digest("hex"));
    },
  );
});

describe("matchPaletteCommands", () => {
  const ids = (q: string) => matchPaletteCommands(commandTable(), q).map((c) => c.id);
  it.each([
    [">", ["update:simulate-old", "update:clear-override", "crash:test-interface", "crash:test-native"]],
    ["  >   ", ["update:simulate-old", "update:clear-override", "crash:test-interface", "crash:test-native"]],
    [">clear", ["update:clear-override"]],
    ["> CLEAR ", ["update:clear-override"]],
    [">update:", ["update:simulate-old", "update:clear-override"]],
    [">0.0.0", ["update:simulate-old"]],
    [">native", ["crash:test-native"]],
    [">zzz", []],
    ["clear", []],
    ["", []],
  ])("%j lists %j", (query, expected) => {
    expect(ids(query)).toEqual(expected);
  });
});

describe("stepSelection", () => {
  it.each([
    [0, 1, 4, 1],
    [3, 1, 4, 0],
    [0, -1, 4, 3],
    [2, -1, 4, 1],
    [0, 1, 1, 0],
    [0, -1, 0, 0],
  ] as const)("from %i by %i among %i → %i", (from, delta, count, to) => {
    expect(stepSelection(from, delta, count)).toBe(to);
  });
});

describe("DeveloperPalette while locked", () => {
  it.each([
    ["the empty phrase (a lone >)", ">"],
    ["a wrong phrase", "> open sesame!"],
    ["the phrase in another case", "> OPEN SESAME"],
  ])("%s does not unlock and says nothing", async (_, query) => {
    const run = vi.fn();
    const palette = new DeveloperPalette(() => commandTable(run), DIGEST);
    const bar = fakeBar(query);
    expect(await palette.submit(query, bar)).toBe("refused");
    expect([palette.unlocked, palette.isActive(">"), palette.suggestions(">"), bar.query, bar.closed]).toEqual([
      false,
      false,
      [],
      query,
      0,
    ]);
    expect(run).not.toHaveBeenCalled();
  });

  it("a build without a digest has no palette: the key opens nothing and no phrase unlocks", async () => {
    const palette = new DeveloperPalette(() => commandTable(), "");
    const bar = fakeBar();
    palette.open({ ...bar, open: bar.openBar });
    expect(bar.open).toBe(false);
    // The digest of the empty phrase must not open an empty-digest build either.
    expect(await palette.submit(">", bar)).toBe("refused");
    expect(palette.unlocked).toBe(false);
  });

  it("a query without > belongs to the search", async () => {
    const palette = new DeveloperPalette(() => commandTable(), DIGEST);
    expect(await palette.submit(PHRASE, fakeBar())).toBe("search");
  });
});

describe("DeveloperPalette once unlocked", () => {
  it("the right phrase leaves > in the query and lists the four commands; clear narrows to one", async () => {
    const { palette, bar } = await unlocked();
    expect(bar.query).toBe(">");
    expect(palette.suggestions(">")).toEqual([
      "update:simulate-old - Simulate older version (0.0.0) and check for updates",
      "update:clear-override - Clear update version override",
      "crash:test-interface - Send a test crash report from the interface",
      "crash:test-native - Send a test crash report from the native side",
    ]);
    expect(palette.suggestions(">clear")).toEqual(["update:clear-override - Clear update version override"]);
    // A query that no longer begins with > is an ordinary search again.
    expect(palette.isActive("clear")).toBe(false);
  });

  it("selection wraps both ways and moves to the last entry when the list shrinks", async () => {
    const { palette } = await unlocked();
    palette.prev(">");
    expect(palette.selection(">")).toBe(3);
    palette.next(">");
    expect(palette.selection(">")).toBe(0);
    palette.next(">");
    palette.next(">");
    palette.next(">");
    expect(palette.selection(">")).toBe(3);
    expect(palette.selection(">update")).toBe(1);
    palette.next(">update");
    expect(palette.selection(">update")).toBe(0);
  });

  it("Enter runs the selected command, waits for it, then closes and clears the bar", async () => {
    const order: string[] = [];
    const { palette, bar } = await unlocked(async (id) => {
      await Promise.resolve();
      order.push(`ran ${id}`);
    });
    palette.next(">");
    bar.query = ">";
    const closing = bar.close;
    bar.close = () => (order.push("closed"), closing());
    expect(await palette.submit(">", bar)).toBe("ran");
    expect(order).toEqual(["ran update:clear-override", "closed"]);
    expect(bar.query).toBe("");
    // Closing the bar does not lock the palette; the selection starts over.
    expect([palette.unlocked, palette.selection(">")]).toEqual([true, 0]);
  });

  it("a selection beyond a shrunken list runs the last match", async () => {
    const run = vi.fn();
    const { palette, bar } = await unlocked(run);
    palette.prev(">");
    await palette.submit(">crash", bar);
    expect(run).toHaveBeenCalledExactlyOnceWith("crash:test-native");
  });

  it.each([
    ["no matching command does nothing", ">nothing-here", undefined, "nothing", 0],
    ["a failing command leaves the bar open with its query", ">clear", "boom", "failed", 0],
  ])("%s", async (_, query, failure, outcome, closed) => {
    const { palette, bar } = await unlocked(() => {
      if (failure) throw new Error(failure);
    });
    bar.query = query;
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await palette.submit(query, bar)).toBe(outcome);
    expect([bar.closed, bar.query]).toEqual([closed, query]);
    err.mockRestore();
  });

  it("the unlock belongs to one palette instance only (never stored)", async () => {
    await unlocked();
    expect(new DeveloperPalette(() => commandTable(), DIGEST).unlocked).toBe(false);
  });
});
