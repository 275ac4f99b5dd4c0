// @vitest-environment jsdom
import i18next from "i18next";
import { act, useState, type ReactNode } from "react";
import { describe, expect, it } from "vitest";
import {
  defaultFilterState,
  editFilter,
  smartCaptureAvailability,
  isSmartCaptureActive,
  type AddressingMode,
  type EcuCount,
  type FilterState,
} from "../../engine";
import { FilterPanel } from "./filterPanel";
import {
  addressingOptionsFor,
  formatEcuCount,
  formatEcuId,
  hexDigitsOnly,
  parseDlcField,
  searchResultText,
  spliceText,
} from "./format";
import { SearchBar, type SearchBarProps } from "./searchBar";
import { panelTexts } from "./texts";
import { TransportPanel } from "./transportPanel";
import { setUpComponentDom } from "../../testing/componentDom";

const dom = setUpComponentDom(panelTexts);
const render = (node: ReactNode) => dom.render(node);

function buttonByText(text: string): HTMLButtonElement {
  const b = [...dom.container.querySelectorAll("button")].find((e) => e.textContent?.trim() === text);
  if (!b) throw new Error(`no button "${text}" in ${dom.container.innerHTML}`);
  return b as HTMLButtonElement;
}

function click(el: Element) {
  act(() => (el as HTMLElement).click());
}

/** Sets an input's value the way typing does, so React's change handler runs. */
function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("pure readings", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1.0k"],
    [15_432, "15.4k"],
    [1_234_567, "1234.6k"],
  ])("ECU count %d reads %s", (n, text) => expect(formatEcuCount(n)).toBe(text));

  it.each([
    [0x7e0, "7E0"],
    [0x7ff, "7FF"],
    [0x800, "00000800"],
    [0x18daf110, "18DAF110"],
    [0x5, "005"],
  ])("ECU id %i reads %s", (id, text) => expect(formatEcuId(id)).toBe(text));

  it.each([
    ["", 0, 0],
    ["", 64, 64],
    ["abc", 64, 64],
    ["3.7", 0, 3],
    ["0", 64, 0],
    ["70", 64, 70],
    ["-2", 0, -2],
  ])("DLC entry %j with fallback %d gives %d", (text, fallback, value) =>
    expect(parseDlcField(text, fallback)).toBe(value),
  );

  it("reduces hex text to upper-case digits and splices at the selection", () => {
    expect(hexDigitsOnly("7e0 8")).toBe("7E08");
    expect(hexDigitsOnly("22:F1:90")).toBe("22F190");
    expect(spliceText("7E08", 2, 2, "22F190")).toEqual({ text: "7E22F19008", caret: 8 });
    expect(spliceText("7E08", 1, 3, "AA")).toEqual({ text: "7AA8", caret: 3 });
  });

  it.each([
    ["", 0, 0, 0, { tone: "none" }],
    ["  ", 3, 3, 0, { tone: "none" }],
    ["22F1", 0, 0, 0, { tone: "red", key: "search.no_results" }],
    ["22F1", 12, 12, 2, { tone: "normal", key: "search.result_count", values: { current: 3, total: 12 } }],
    [
      "22F1",
      12,
      5,
      2,
      { tone: "amber", key: "search.result_count_filtered", values: { current: 3, total: 12, visible: 5 } },
    ],
  ])("result text for %j (%d matches, %d visible, index %d)", (q, total, visible, index, expected) =>
    expect(searchResultText(q, total, visible, index)).toEqual(expected),
  );

  it("offers K-Line TP alone under K-Line and every other protocol otherwise", () => {
    expect(addressingOptionsFor(true).map((o) => o.value)).toEqual(["kline"]);
    expect(addressingOptionsFor(false).map((o) => o.value)).toEqual([
      "normal",
      "extended",
      "tp20",
      "ccp",
      "xcp",
      "j1939",
    ]);
  });

  it("German texts fall back to English only where none exist", () => {
    const missing = (en: object, de: object, prefix = ""): string[] =>
      Object.entries(en).flatMap(([k, v]) =>
        typeof v === "string"
          ? k in de
            ? []
            : [prefix + k]
          : missing(v, (de as Record<string, object>)[k] ?? {}, `${prefix}${k}.`),
      );
    expect(missing(panelTexts.en, panelTexts.de)).toEqual(["filter.loading_ecus", "filter.no_ecus"]);
  });
});

function FilterHarness({
  ecus,
  more = false,
  loading = false,
  onFilter,
}: {
  ecus: EcuCount[];
  more?: boolean;
  loading?: boolean;
  onFilter?: (f: FilterState) => void;
}) {
  const [filter, setFilter] = useState<FilterState>(defaultFilterState);
  return (
    <FilterPanel
      filter={filter}
      onFilterChange={(f) => {
        setFilter(f);
        onFilter?.(f);
      }}
      detectedEcus={ecus}
      moreEcus={more}
      ecusLoading={loading}
      collapsed={false}
      onToggleCollapsed={() => {}}
    />
  );
}

describe("FilterPanel and EcuPicker", () => {
  const five: EcuCount[] = [
    { id: 0x7e0, count: 999 },
    { id: 0x7e8, count: 1000 },
    { id: 0x18daf110, count: 15_432 },
    { id: 0x100, count: 5 },
    { id: 0x200, count: 5 },
  ];

  it("counts visible ECUs on the button; hide all then show all restores them", () => {
    const seen: FilterState[] = [];
    render(<FilterHarness ecus={five} onFilter={(f) => seen.push(f)} />);
    expect(dom.container.textContent).toContain("ECUs (5/5)");
    click(buttonByText("ECUs (5/5)"));
    const boxes = () => [...dom.container.querySelectorAll<HTMLInputElement>("[data-ecu] input")];
    click(boxes()[0]);
    click(boxes()[1]);
    expect(dom.container.textContent).toContain("ECUs (3/5)");
    expect(seen.at(-1)!.hiddenEcus).toHaveLength(2);
    // Ticking keeps the drop-down open.
    expect(dom.container.querySelector("[role=listbox]")).not.toBeNull();
    click(buttonByText("Hide all"));
    expect(dom.container.textContent).toContain("ECUs (0/5)");
    click(buttonByText("Show all"));
    expect(dom.container.textContent).toContain("ECUs (5/5)");
    expect(seen.at(-1)!.hiddenEcus).toEqual([]);
    // Every edit is a new filter value with its own edit number.
    expect(new Set(seen.map((f) => f.edit)).size).toBe(seen.length);
  });

  it("a list that left 29-bit identifiers out says so under its rows", async () => {
    render(<FilterHarness ecus={five} more />);
    click(buttonByText("ECUs (5/5)"));
    expect(dom.container.querySelector("[data-ecu-more]")?.textContent).toBe(
      "Only the first 4,096 extended (29-bit) identifiers are listed; the capture holds more.",
    );
    render(<FilterHarness key="whole" ecus={five} />);
    click(buttonByText("ECUs (5/5)"));
    expect(dom.container.querySelector("[data-ecu-more]")).toBeNull();
    await act(() => i18next.changeLanguage("de"));
    render(<FilterHarness key="german" ecus={five} more />);
    click(buttonByText("ECUs (5/5)"));
    expect(dom.container.querySelector("[data-ecu-more]")?.textContent).toBe(
      "Nur die ersten 4.096 erweiterten (29-Bit) Kennungen sind aufgeführt; die Aufzeichnung enthält weitere.",
    );
  });

  it("lists by count then id, or by id, with ids and counts formatted", () => {
    render(<FilterHarness ecus={five} />);
    click(buttonByText("ECUs (5/5)"));
    const rows = () => [...dom.container.querySelectorAll("[data-ecu]")].map((r) => r.textContent);
    expect(rows()).toEqual(["18DAF11015.4k", "7E81.0k", "7E0999", "1005", "2005"]);
    click(buttonByText("ID"));
    expect(rows()).toEqual(["1005", "2005", "7E0999", "7E81.0k", "18DAF11015.4k"]);
  });

  it("closes on a press outside and starts again closed, by count, after being replaced", () => {
    const Host = ({ loading }: { loading: boolean }) => <FilterHarness ecus={five} loading={loading} />;
    render(<Host loading={false} />);
    click(buttonByText("ECUs (5/5)"));
    click(buttonByText("ID"));
    act(() => document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(dom.container.querySelector("[role=listbox]")).toBeNull();
    click(buttonByText("ECUs (5/5)"));
    expect(buttonByText("ID").getAttribute("aria-pressed")).toBe("true");
    render(<Host loading={true} />);
    expect(dom.container.querySelector("[data-ecu-state=loading]")?.textContent).toBe("Loading ECUs...");
    render(<Host loading={false} />);
    expect(dom.container.querySelector("[role=listbox]")).toBeNull();
    click(buttonByText("ECUs (5/5)"));
    expect(buttonByText("Messages").getAttribute("aria-pressed")).toBe("true");
  });

  it("shows the empty box in English under German too", async () => {
    await act(() => i18next.changeLanguage("de"));
    render(<FilterHarness ecus={[]} />);
    expect(dom.container.querySelector("[data-ecu-state=empty]")?.textContent).toBe("No ECUs detected");
    expect(dom.container.textContent).toContain("Min. DLC");
  });

  it("reads DLC fields: empty gives 0/64, 3.7 gives 3, 0 is allowed in Max", () => {
    const seen: FilterState[] = [];
    render(<FilterHarness ecus={five} onFilter={(f) => seen.push(f)} />);
    const min = dom.container.querySelector<HTMLInputElement>("[data-field=min-dlc]")!;
    const max = dom.container.querySelector<HTMLInputElement>("[data-field=max-dlc]")!;
    type(max, "8");
    expect(seen.at(-1)!.maxDlc).toBe(8);
    type(max, "");
    expect(seen.at(-1)!.maxDlc).toBe(64);
    type(max, "0");
    expect(seen.at(-1)!.maxDlc).toBe(0);
    type(min, "3.7");
    expect(seen.at(-1)!.minDlc).toBe(3);
    type(min, "");
    expect(seen.at(-1)!.minDlc).toBe(0);
  });

  it("edits the ID filter on every keystroke and the frame kinds", () => {
    const seen: FilterState[] = [];
    render(<FilterHarness ecus={five} onFilter={(f) => seen.push(f)} />);
    type(dom.container.querySelector<HTMLInputElement>("#filter-id")!, "7E0,18DA*");
    expect(seen.at(-1)!.idFilter).toBe("7E0,18DA*");
    const [standard] = [...dom.container.querySelectorAll<HTMLInputElement>("input[type=checkbox]")];
    click(standard);
    expect(seen.at(-1)!.showStandard).toBe(false);
  });
});

interface TransportCase {
  name: string;
  protocol: AddressingMode;
  messageOnly?: boolean;
  isKline?: boolean;
  hints?: boolean;
  smartHints?: boolean;
  switchKind: string;
  checked: boolean;
  disabled: boolean;
  badge: boolean;
  tooltip: string;
}

function renderTransport(
  filter: FilterState,
  opts: { messageOnly?: boolean; isKline?: boolean; lock?: boolean } = {},
  onFilter?: (f: FilterState) => void,
) {
  const state = smartCaptureAvailability(filter.isotpAddressing, opts.messageOnly ?? false);
  render(
    <TransportPanel
      filter={filter}
      onFilterChange={(f) => onFilter?.(f)}
      smartCaptureState={state}
      smartCaptureEnabled={isSmartCaptureActive(filter.isotpAddressing, filter.smartHints, opts.messageOnly ?? false)}
      lockIsotpAddressing={opts.lock ?? false}
      isKline={opts.isKline ?? false}
      collapsed={false}
      onToggleCollapsed={() => {}}
    />,
  );
}

describe("TransportPanel", () => {
  const cases: TransportCase[] = [
    {
      name: "ISO-TP, Smart Capture on",
      protocol: "normal",
      switchKind: "smart-capture",
      checked: true,
      disabled: false,
      badge: false,
      tooltip: "Smart Capture prefers validated",
    },
    {
      name: "ISO-TP, hints off",
      protocol: "normal",
      hints: false,
      switchKind: "smart-capture",
      checked: true,
      disabled: true,
      badge: false,
      tooltip: "Smart Capture prefers validated",
    },
    {
      name: "ISO-TP, switched off",
      protocol: "normal",
      smartHints: false,
      switchKind: "smart-capture",
      checked: false,
      disabled: false,
      badge: false,
      tooltip: "Smart Capture prefers validated",
    },
    {
      name: "CCP is automatic",
      protocol: "ccp",
      switchKind: "smart-capture",
      checked: true,
      disabled: true,
      badge: true,
      tooltip: "always on for CCP/XCP",
    },
    {
      name: "XCP even when switched off",
      protocol: "xcp",
      smartHints: false,
      switchKind: "smart-capture",
      checked: true,
      disabled: true,
      badge: true,
      tooltip: "always on for CCP/XCP",
    },
    {
      name: "pcapng capture (message-only)",
      protocol: "normal",
      messageOnly: true,
      switchKind: "smart-capture",
      checked: false,
      disabled: true,
      badge: false,
      tooltip: "not needed for ISO-TP-only",
    },
    {
      name: "J1939",
      protocol: "j1939",
      switchKind: "smart-capture",
      checked: false,
      disabled: true,
      badge: false,
      tooltip: "not enabled for J1939 yet",
    },
    {
      name: "TP2.0 replaces Smart Capture",
      protocol: "tp20",
      switchKind: "tp20-checks",
      checked: false,
      disabled: false,
      badge: false,
      tooltip: "Hide periodic SAE TP2.0",
    },
    {
      name: "K-Line form replaces Smart Capture",
      protocol: "kline",
      isKline: true,
      switchKind: "kline-keepalive",
      checked: false,
      disabled: false,
      badge: false,
      tooltip: "Tester Present keepalive",
    },
  ];

  it.each(cases)("$name", (c) => {
    const filter = editFilter(defaultFilterState, {
      showIsoTp: true,
      showHints: c.hints ?? true,
      smartHints: c.smartHints ?? true,
      isotpAddressing: c.protocol,
    });
    renderTransport(filter, { messageOnly: c.messageOnly, isKline: c.isKline });
    const label = dom.container.querySelector<HTMLLabelElement>("[data-switch]")!;
    expect(label.dataset.switch).toBe(c.switchKind);
    const box = label.querySelector("input")!;
    expect({ checked: box.checked, disabled: box.disabled }).toEqual({ checked: c.checked, disabled: c.disabled });
    expect(label.querySelector("[data-badge=auto]") !== null).toBe(c.badge);
    expect(label.title).toContain(c.tooltip);
  });

  it("offers only K-Line TP under K-Line and locks the list", () => {
    renderTransport(editFilter(defaultFilterState, { showIsoTp: true, isotpAddressing: "kline" }), { isKline: true });
    const select = dom.container.querySelector("select")!;
    expect([...select.options].map((o) => o.textContent)).toEqual(["K-Line TP"]);
    expect(select.disabled).toBe(true);
  });

  it("keeps a Vorlix log's extended addressing: ISO-TP (CEA) shown, list locked", () => {
    renderTransport(editFilter(defaultFilterState, { showIsoTp: true, isotpAddressing: "extended" }), { lock: true });
    const select = dom.container.querySelector("select")!;
    expect(select.disabled).toBe(true);
    expect(select.selectedOptions[0].textContent).toBe("ISO-TP (CEA)");
  });

  it("changes the protocol as an edit while decoding", () => {
    const seen: FilterState[] = [];
    renderTransport(editFilter(defaultFilterState, { showIsoTp: true }), {}, (f) => seen.push(f));
    const select = dom.container.querySelector("select")!;
    expect(select.disabled).toBe(false);
    act(() => {
      select.value = "j1939";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(seen.at(-1)!.isotpAddressing).toBe("j1939");
  });

  it("makes the chips inert unless decoding and hints are both on, and toggles hidden types", () => {
    const seen: FilterState[] = [];
    const chip = (t: string) => dom.container.querySelector<HTMLButtonElement>(`[data-hint-type=${t}]`)!;
    renderTransport(editFilter(defaultFilterState, { showIsoTp: true, showHints: false }), {}, (f) => seen.push(f));
    expect(chip("negative").disabled).toBe(true);
    expect([...dom.container.querySelectorAll("[data-hint-type]")].map((c) => c.textContent)).toEqual([
      "Request",
      "Positive",
      "NRC",
      "Busy",
    ]);
    renderTransport(editFilter(defaultFilterState, { showIsoTp: false, showHints: true }), {}, (f) => seen.push(f));
    expect(chip("negative").disabled).toBe(true);
    expect(dom.container.querySelector<HTMLInputElement>("select")!.disabled).toBe(true);
    const on = editFilter(defaultFilterState, { showIsoTp: true, showHints: true, hiddenHintTypes: ["busy"] });
    renderTransport(on, {}, (f) => seen.push(f));
    expect(chip("busy").className).toContain("line-through");
    click(chip("negative"));
    expect(seen.at(-1)!.hiddenHintTypes).toEqual(["busy", "negative"]);
    click(chip("busy"));
    expect(seen.at(-1)!.hiddenHintTypes).toEqual([]);
  });
});

function SearchHarness(props: Partial<SearchBarProps> & { log: string[] }) {
  const [query, setQuery] = useState(props.query ?? "");
  const [mode, setMode] = useState(props.mode ?? "hex");
  const { log } = props;
  return (
    <SearchBar
      resultCount={0}
      visibleResultCount={0}
      currentIndex={0}
      updating={false}
      onPrev={() => log.push("prev")}
      onNext={() => log.push("next")}
      onSubmit={() => log.push("submit")}
      onClose={() => log.push("close")}
      {...props}
      query={query}
      mode={mode}
      onQueryChange={(q) => {
        log.push(`query:${q}`);
        setQuery(q);
      }}
      onModeChange={(m) => {
        log.push(`mode:${m}`);
        setMode(m);
      }}
    />
  );
}

function paste(input: HTMLInputElement, text: string, at: number) {
  input.setSelectionRange(at, at);
  const event = new Event("paste", { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
  event.clipboardData = { getData: () => text };
  act(() => input.dispatchEvent(event));
}

describe("SearchBar", () => {
  it("takes the focus; hex typing keeps digits only; a paste lands at the cursor", () => {
    const log: string[] = [];
    render(<SearchHarness log={log} />);
    const input = dom.container.querySelector("input")!;
    expect(document.activeElement).toBe(input);
    type(input, "7e0 8");
    expect(input.value).toBe("7E08");
    paste(input, "22:F1:90", 2);
    expect(input.value).toBe("7E22F19008");
    expect(input.selectionStart).toBe(8);
  });

  it("passes text and pastes unchanged in ASCII mode", () => {
    const log: string[] = [];
    render(<SearchHarness log={log} mode="ascii" />);
    const input = dom.container.querySelector("input")!;
    type(input, "7e0 8");
    expect(input.value).toBe("7e0 8");
    paste(input, "22:F1:90", 0);
    // Not intercepted: the browser's own paste applies (none in this test), the query stays.
    expect(log.filter((l) => l.startsWith("query:"))).toEqual(["query:7e0 8"]);
  });

  it.each([
    ["Escape", false, "close"],
    ["Enter", false, "submit"],
    ["Enter", true, "prev"],
    ["ArrowUp", false, "prev"],
    ["ArrowDown", false, "next"],
  ])("key %s (shift %s) calls %s without the default action", (key, shiftKey, action) => {
    const log: string[] = [];
    render(<SearchHarness log={log} />);
    const input = dom.container.querySelector("input")!;
    const event = new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true });
    act(() => input.dispatchEvent(event));
    expect(log).toEqual([action]);
    expect(event.defaultPrevented).toBe(true);
  });

  it("marks the active mode pressed and switches mode", () => {
    const log: string[] = [];
    render(<SearchHarness log={log} />);
    expect(buttonByText("HEX").getAttribute("aria-pressed")).toBe("true");
    click(buttonByText("ASCII"));
    expect(log).toEqual(["mode:ascii"]);
    expect(dom.container.querySelector("input")!.placeholder).toBe("Text (e.g., TESTVIN)");
  });

  it.each([
    {
      name: "no match",
      query: "22F1",
      count: 0,
      visible: 0,
      updating: false,
      text: "No results",
      tone: "red",
      nav: false,
      spinner: false,
    },
    {
      name: "filtered",
      query: "22F1",
      count: 12,
      visible: 5,
      updating: false,
      text: "3 of 12 (5 visible with filters)",
      tone: "amber",
      nav: true,
      spinner: false,
    },
    {
      name: "updating",
      query: "22F1",
      count: 12,
      visible: 12,
      updating: true,
      text: "3 of 12",
      tone: "normal",
      nav: false,
      spinner: true,
    },
    {
      name: "blank while updating",
      query: "",
      count: 0,
      visible: 0,
      updating: true,
      text: "",
      tone: "none",
      nav: false,
      spinner: false,
    },
  ])("result row: $name", (c) => {
    render(
      <SearchHarness
        log={[]}
        query={c.query}
        resultCount={c.count}
        visibleResultCount={c.visible}
        currentIndex={2}
        updating={c.updating}
      />,
    );
    const result = dom.container.querySelector<HTMLElement>("[data-result-tone]")!;
    expect(result.textContent).toBe(c.text);
    expect(result.dataset.resultTone).toBe(c.tone);
    const prev = dom.container.querySelector<HTMLButtonElement>('[title="Previous match (Shift+Enter)"]')!;
    const next = dom.container.querySelector<HTMLButtonElement>('[title="Next match (Enter)"]')!;
    expect([prev.disabled, next.disabled]).toEqual([!c.nav, !c.nav]);
    expect(dom.container.querySelector('[aria-label="Updating search results"]') !== null).toBe(c.spinner);
  });

  it("lists at most four suggestions with the active one highlighted", () => {
    render(<SearchHarness log={[]} suggestions={["> a", "> b", "> c", "> d", "> e"]} activeSuggestionIndex={1} />);
    const items = [...dom.container.querySelectorAll("[data-suggestions] li")];
    expect(items.map((i) => i.textContent)).toEqual(["> a", "> b", "> c", "> d"]);
    expect(items[1].className).toContain("bg-slate-700");
  });
});
