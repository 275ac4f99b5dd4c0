// @vitest-environment jsdom
import i18next from "i18next";
import { act, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { parseQualityTestFrame, type QualityTestPacket } from "../../engine";
import { canFrame } from "../../testing";
import { setUpComponentDom } from "../../testing/componentDom";
import { QualityTestPanel, recordingTargetText, type QualityTestPanelProps } from "./qualityTestPanel";
import { setQualityTestEnabled } from "./qualityTestStart";
import { qualityTestTexts } from "./qualityTestTexts";

const dom = setUpComponentDom(qualityTestTexts);

function packet(seq: number, t: number, testId = 3): QualityTestPacket {
  const d = [0xca, 0xfe, seq >> 8, seq & 0xff, 0, (t / 1000) & 0xff, testId];
  d.push(d.reduce((a, b) => a ^ b, 0));
  return parseQualityTestFrame(canFrame(0x7e0, d, t))!;
}

/** The panel with its target held in state, as the root view holds it. */
function Harness(props: Partial<QualityTestPanelProps> & { initialTarget?: string }) {
  const [target, setTarget] = useState(props.initialTarget ?? "7E0");
  return (
    <QualityTestPanel
      connected
      enabled={false}
      onEnabledChange={() => {}}
      targetArbId={target}
      onTargetArbIdChange={setTarget}
      packets={[]}
      onClearPackets={() => {}}
      onExportCSV={() => {}}
      onExportJSON={() => {}}
      collapsed={false}
      onToggleCollapsed={() => {}}
      {...props}
    />
  );
}

const q = <T extends Element = HTMLElement>(sel: string) => dom.container.querySelector(sel) as T | null;
const button = (text: string) => [...dom.container.querySelectorAll("button")].find((b) => b.textContent === text);

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("QualityTestPanel", () => {
  it("is hidden without a connection", () => {
    dom.render(<Harness connected={false} />);
    expect(dom.container.innerHTML).toBe("");
  });

  it.each([
    ["digits kept, case kept", "18dAf110", "18dAf110", false, true],
    ["other characters removed from pasted text", "0x7E0 ", "07E0", false, true],
    ["above 29 bits", "20000000", "20000000", true, false],
    ["empty", "", "", false, false],
  ])("target field: %s", (_name, typed, shown, redBorder, canStart) => {
    const starts: boolean[] = [];
    dom.render(<Harness onEnabledChange={(on) => starts.push(on)} />);
    const input = q<HTMLInputElement>("[data-target]")!;
    type(input, typed);
    expect(input.value).toBe(shown);
    expect(input.className.includes("border-red-500")).toBe(redBorder);
    expect(button("Start")!.disabled).toBe(!canStart);
    act(() => input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(starts).toEqual(canStart ? [true] : []);
  });

  it.each([
    [0x7e0, "0x7E0"],
    [0x7ff, "0x7FF"],
    [0x5, "0x005"],
    [0x800, "0x00000800"],
    [0x18daf110, "0x18DAF110"],
  ])("recording line shows %i as %s", (id, text) => expect(recordingTargetText(id)).toBe(text));

  it("while running: Active badge, Stop, a locked field and the recording line", () => {
    const changes: boolean[] = [];
    dom.render(<Harness enabled initialTarget="18DAF110" onEnabledChange={(on) => changes.push(on)} />);
    expect(dom.container.textContent).toContain("Active");
    expect(q<HTMLInputElement>("[data-target]")!.disabled).toBe(true);
    expect(q("[data-recording]")!.textContent).toBe("Recording0x18DAF110");
    act(() => button("Stop")!.click());
    expect(changes).toEqual([false]);
  });

  it("shows the figures of a warning result and hands the exports over", () => {
    const packets = [packet(1, 10_000), packet(2, 20_000), packet(3, 30_000), packet(2, 40_000)];
    const exports: string[] = [];
    dom.render(
      <Harness packets={packets} onExportCSV={(t) => exports.push(t)} onExportJSON={(t) => exports.push(t)} />,
    );
    expect(q("[data-qt-status]")!.getAttribute("data-qt-status")).toBe("warning");
    expect(q("[data-qt-status]")!.textContent).toContain("Minor Issues");
    expect(q("[data-summary]")!.textContent).toBe("ID: 3 | 30 ms | 0.00% loss");
    const stat = (label: string) => q(`[data-stat=${label}]`)!;
    expect(stat("Duplicates").className).toContain("quality-test-card-warning");
    expect(stat("Reordered").className).toContain("quality-test-card-warning");
    expect(stat("Missing").className).toContain("quality-test-card-success");
    expect(q("[data-box='Jitter (ms)']")!.textContent).toBe("Jitter (ms)Min0.0Avg0.0Max0.0");
    expect(q("[data-checksum-errors]")).toBeNull();
    expect(q("[data-bursts]")).toBeNull();
    act(() => button("CSV")!.click());
    act(() => button("JSON")!.click());
    expect(exports[0].split("\n")[0]).toBe("Sequence,ReceivedTimestamp,SenderOffset,TestId,ChecksumValid,Latency");
    expect(JSON.parse(exports[1]).metadata.targetArbId).toBe("0x7E0");
  });

  it("hides the results while the target is invalid and lists at most three bursts of two or more", () => {
    const seqs = [1, 4, 5, 8, 9, 12, 13, 16, 17, 19];
    const packets = seqs.map((s) => packet(s, s * 10_000));
    dom.render(<Harness packets={packets} />);
    expect(q("[data-bursts]")!.textContent).toBe("Burst LossesSeq 2-3: 2 lostSeq 6-7: 2 lostSeq 10-11: 2 lost");
    expect(q("[data-qt-status]")!.textContent).toContain("Test Failed");
    type(q<HTMLInputElement>("[data-target]")!, "");
    expect(q("[data-qt-status]")).toBeNull();
  });
});

describe("setQualityTestEnabled", () => {
  it.each([
    ["start without packets: no question", true, false, undefined, [], ["clear", "on"]],
    ["start with packets, yes", true, true, true, ["Start New Quality Test"], ["clear", "on"]],
    ["start with packets, no", true, true, false, ["Start New Quality Test"], []],
    ["start with packets, dialog fails", true, true, "fail", ["Start New Quality Test"], []],
    ["stop keeps the packets", false, true, undefined, [], ["off"]],
  ] as const)("%s", async (_name, on, hasPackets, reply, questions, steps) => {
    const asked: string[] = [];
    const done: string[] = [];
    vi.spyOn(console, "error").mockImplementation(() => {});
    await setQualityTestEnabled(
      on,
      {
        hasPackets: () => hasPackets,
        clearPackets: () => done.push("clear"),
        setEnabled: (e) => done.push(e ? "on" : "off"),
      },
      async (_message, options) => {
        asked.push(options.title);
        if (reply === "fail") throw "dialog gone";
        return reply === true;
      },
    );
    expect(asked).toEqual(questions);
    expect(done).toEqual(steps);
  });

  it("asks in German when the interface speaks German", async () => {
    await i18next.changeLanguage("de");
    const asked: string[] = [];
    await setQualityTestEnabled(
      true,
      { hasPackets: () => true, clearPackets: () => {}, setEnabled: () => {} },
      async (message, options) => {
        asked.push(options.title, message);
        return false;
      },
    );
    expect(asked).toEqual([
      "Neuen Qualitätstest starten",
      "Beim Start eines neuen Qualitätstests werden die aktuellen Ergebnisse gelöscht. Fortfahren?",
    ]);
  });
});
