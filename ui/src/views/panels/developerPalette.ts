// The developer palette: a hidden command list inside the search bar. A
// query that begins with ">" is a pass phrase until the palette is unlocked
// (its SHA-256 must equal the build's digest), and a command filter after.
// The unlock lasts until the interface starts again and is never stored. A
// build without a digest has no palette.

/** The search bar's operations the palette uses. */
export interface PaletteBar {
  setQuery(query: string): void;
  /** Closes the bar and clears its query and search state. */
  close(): void;
}

export interface PaletteCommand {
  id: string;
  label: string;
  run: () => void | Promise<void>;
}

export const PALETTE_PREFIX = ">";

/** The build's pass-phrase digest; "" turns the palette off. */
export const PALETTE_DIGEST: string = __QUORVANE_PALETTE_DIGEST__;

/** Lower-case hexadecimal SHA-256 of a text's UTF-8 bytes. */
export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The text after the prefix, trimmed; null when the query is no palette query. */
function afterPrefix(query: string): string | null {
  const trimmed = query.trim();
  return trimmed.startsWith(PALETTE_PREFIX) ? trimmed.slice(PALETTE_PREFIX.length).trim() : null;
}

/** The commands whose id or label contains the filter (case ignored), in table order. */
export function matchPaletteCommands<C extends Pick<PaletteCommand, "id" | "label">>(
  commands: readonly C[],
  query: string,
): C[] {
  const filter = afterPrefix(query)?.toLowerCase();
  if (filter === undefined) return [];
  if (filter === "") return [...commands];
  return commands.filter((c) => c.id.toLowerCase().includes(filter) || c.label.toLowerCase().includes(filter));
}

/** One step through `count` entries, wrapping at both ends. */
export function stepSelection(index: number, delta: 1 | -1, count: number): number {
  if (count <= 0) return 0;
  return (((index + delta) % count) + count) % count;
}

export type PaletteSubmit = "unlocked" | "refused" | "ran" | "failed" | "nothing" | "search";

export class DeveloperPalette {
  private unlockedFlag = false;
  private selected = 0;

  constructor(
    private readonly commands: () => readonly PaletteCommand[],
    private readonly digest: string = PALETTE_DIGEST,
    private readonly onChange: () => void = () => {},
  ) {}

  /** False in a build without a digest: the palette's key does nothing there. */
  get enabled(): boolean {
    return this.digest !== "";
  }

  get unlocked(): boolean {
    return this.unlockedFlag;
  }

  /** Palette mode: unlocked and the query begins with ">". The bar then searches nothing. */
  isActive(query: string): boolean {
    return this.unlockedFlag && afterPrefix(query) !== null;
  }

  /** The matching commands while active; none otherwise. */
  matches(query: string): PaletteCommand[] {
    return this.isActive(query) ? matchPaletteCommands(this.commands(), query) : [];
  }

  /** The selected entry, moved to the last one when the list has shrunk below it. */
  selection(query: string): number {
    const n = this.matches(query).length;
    return n === 0 ? 0 : Math.min(this.selected, n - 1);
  }

  /** The suggestions the bar lists: the command, " - " and its label. */
  suggestions(query: string): string[] {
    return this.matches(query).map((c) => `${c.id} - ${c.label}`);
  }

  next(query: string): void {
    this.move(query, 1);
  }

  prev(query: string): void {
    this.move(query, -1);
  }

  /** Ctrl+Shift+P: the bar opens with ">" and the first entry selected. */
  open(bar: PaletteBar & { open(): void }): void {
    if (!this.enabled) return;
    bar.open();
    bar.setQuery(PALETTE_PREFIX);
    this.select(0);
  }

  /**
   * Enter in the search bar. Locked with a ">" query: the text after it is the
   * pass phrase (nothing is said when it is wrong). Active: runs the selected
   * command, then closes the bar; a failing command leaves the bar as it is.
   * Anything else ("search") belongs to the search.
   */
  async submit(query: string, bar: PaletteBar): Promise<PaletteSubmit> {
    const phrase = afterPrefix(query);
    if (!this.unlockedFlag && phrase !== null) {
      if (!this.enabled || (await sha256Hex(phrase)) !== this.digest) return "refused";
      this.unlockedFlag = true;
      bar.setQuery(PALETTE_PREFIX);
      this.select(0);
      return "unlocked";
    }
    if (!this.isActive(query)) return "search";
    const list = this.matches(query);
    if (list.length === 0) return "nothing";
    const command = list[Math.min(this.selected, list.length - 1)];
    try {
      await command.run();
    } catch (err) {
      console.error(`Palette command ${command.id} failed:`, err);
      return "failed";
    }
    bar.close();
    this.select(0);
    return "ran";
  }

  private move(query: string, delta: 1 | -1): void {
    const n = this.matches(query).length;
    if (n === 0) return;
    this.select(stepSelection(Math.min(this.selected, n - 1), delta, n));
  }

  private select(index: number): void {
    this.selected = index;
    this.onChange();
  }
}
