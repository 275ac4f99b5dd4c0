// @vitest-environment jsdom
import i18next from "i18next";
import { act, createElement } from "react";
import { describe, expect, it, vi } from "vitest";
import { adapterCard, connectionTexts } from "../../connection";
import type { J2534DeviceInfo, SentFrame } from "../../host";
import { setUpComponentDom } from "../../testing/componentDom";
import { AdapterPicker } from "./adapterPicker";
import { J2534ProgressDialog } from "./progressDialog";
import { defaultSendDialogState, mapSendError, type SendDialogState } from "./sendFrames";
import { SendFramesDialog } from "./sendFramesDialog";
import { passThruTexts } from "./texts";

const dom = setUpComponentDom(passThruTexts, connectionTexts);
const q = <T extends Element = HTMLElement>(sel: string) => document.body.querySelector<T>(sel);
const all = (sel: string) => [...document.body.querySelectorAll<HTMLElement>(sel)];

const dev = (over: Partial<J2534DeviceInfo>): J2534DeviceInfo => ({
  name: "Lib",
  vendor: "",
  dllPath: "/lib.so",
  compatible: true,
  available: true,
  bitness: 64,
  apiVersion: "04.04",
  supportedProtocols: [],
  ...over,
});

describe("adapter picker", () => {
  const devices = [
    dev({
      name: "Acme 32",
      vendor: "Acme",
      dllPath: "/a32.so",
      bitness: 32,
      apiVersion: "05.00",
      supportedProtocols: ["CAN", "ISO 9141"],
    }),
    dev({ name: "candleLight", vendor: "gs_usb", dllPath: "gs_usb:1", apiVersion: "native gs_usb" }),
    dev({ name: "Gone", dllPath: "/gone.so", available: false, unavailableReason: "DLL not found" }),
  ].map(adapterCard);
  const picker = (over: Record<string, unknown> = {}) =>
    createElement(AdapterPicker, {
      devices,
      value: "",
      onChange: vi.fn(),
      disabled: false,
      label: "Device",
      title: "Select J2534 Device",
      placeholder: "Select a device...",
      empty: "No devices found",
      closeLabel: "Close",
      recentIds: [],
      recentLabel: "Recently used",
      otherLabel: "Other interfaces",
      ...over,
    });
  const open = () => act(() => q<HTMLButtonElement>(".dunmarra-adapter-trigger")!.click());

  it("names the selection or the placeholder, and shows badges, vendor line and disabled cards", () => {
    dom.render(picker({ value: "/a32.so" }));
    expect(q(".dunmarra-adapter-trigger")!.textContent).toBe("Acme 32");
    open();
    expect(q(".dunmarra-adapter-dialog")!.parentElement).toBe(document.body);
    const acme = q(`[data-adapter-id="/a32.so"]`)!;
    expect(
      [...acme.querySelectorAll(".dunmarra-adapter-badge")].map((b) => [b.getAttribute("data-kind"), b.textContent]),
    ).toEqual([
      ["bits", "32-bit"],
      ["api5", "v05.00"],
      ["can", "CAN"],
      ["kline", "ISO 9141"],
    ]);
    expect(q(`[data-adapter-id="gs_usb:1"] [data-kind="other"]`)!.textContent).toBe("native gs_usb");
    expect(q(`[data-adapter-id="gs_usb:1"] .dunmarra-adapter-vendor`)!.textContent).toBe("gs_usb");
    const gone = q<HTMLButtonElement>(`[data-adapter-id="/gone.so"]`)!;
    expect(gone.disabled).toBe(true);
    expect(gone.querySelector("[data-unavailable]")!.textContent).toBe("DLL not found");
    expect(document.activeElement).toBe(acme);
    expect(all(".dunmarra-adapter-group")).toHaveLength(0);
  });

  it("shows headings only with a recent adapter, picks a card and closes; Escape closes without a change", () => {
    const onChange = vi.fn();
    dom.render(picker({ onChange, recentIds: ["gs_usb:1"] }));
    open();
    expect(all(".dunmarra-adapter-group").map((g) => g.textContent)).toEqual(["Recently used", "Other interfaces"]);
    expect(document.activeElement).toBe(q(`[data-adapter-id="gs_usb:1"]`));
    act(() => q<HTMLButtonElement>(`[data-adapter-id="/a32.so"]`)!.click());
    expect(onChange).toHaveBeenCalledWith("/a32.so");
    expect(q(".dunmarra-adapter-dialog")).toBeNull();
    open();
    act(() => {
      q(".dunmarra-adapter-dialog")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(q(".dunmarra-adapter-dialog")).toBeNull();
    expect(document.activeElement).toBe(q(".dunmarra-adapter-trigger"));
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it("shows only the empty text without devices", () => {
    dom.render(picker({ devices: [] }));
    open();
    expect(q(".dunmarra-adapter-list")!.textContent).toBe("No devices found");
  });
});

describe("connect progress dialog", () => {
  const dialog = (
    steps: { step: string; status: string; message?: string }[],
    on = { onCancel: vi.fn(), onClose: vi.fn() },
  ) => {
    dom.render(createElement(J2534ProgressDialog, { open: true, steps, platform: "linux", ...on }));
    return on;
  };

  it("shows the five rows and Cancel while steps run", () => {
    const on = dialog([
      { step: "load_dll", status: "success" },
      { step: "open_device", status: "in_progress" },
    ]);
    expect(all("[data-step]").map((r) => `${r.dataset.step}:${r.dataset.status}`)).toEqual([
      "load_dll:success",
      "open_device:in_progress",
      "connect_channel:pending",
      "set_filter:pending",
      "complete:pending",
    ]);
    expect(q("h2")!.textContent).toBe("Connecting to J2534 Device");
    act(() => q<HTMLButtonElement>("[data-action=progress-cancel]")!.click());
    expect(on.onCancel).toHaveBeenCalled();
  });

  it("a failed step turns red with its message in the box, drops the complete row and offers Close", () => {
    const on = dialog([{ step: "load_dll", status: "error", message: "ERR_J2534_DLL_LOAD: missing" }]);
    expect(q("[data-step=load_dll]")!.className).toContain("text-red-400");
    expect(q("[data-step=load_dll] [data-step-message]")!.textContent).toBe("ERR_J2534_DLL_LOAD: missing");
    expect(q("[data-progress-error]")!.textContent).toBe("ERR_J2534_DLL_LOAD: missing");
    expect(q("[data-step=complete]")).toBeNull();
    act(() => q<HTMLButtonElement>("[data-action=progress-close]")!.click());
    expect(on.onClose).toHaveBeenCalled();
    expect(on.onCancel).not.toHaveBeenCalled();
  });

  it("a cancel shows the amber row and no error box", () => {
    dialog([
      { step: "load_dll", status: "in_progress" },
      { step: "cancelled", status: "error", message: "cancelled" },
    ]);
    expect(q("[data-step=cancelled]")!.textContent).toBe("Connection cancelled");
    expect(q("[data-progress-error]")).toBeNull();
  });
});

describe("Send Frames dialog", () => {
  const storage = (state: Partial<SendDialogState> = {}) => ({
    load: vi.fn(async () => ({ ...defaultSendDialogState, ...state })),
    save: vi.fn(async () => {}),
  });
  const flush = () => act(async () => {});
  const input = (sel: string, value: string) =>
    act(() => {
      const el = q<HTMLInputElement>(sel)!;
      const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value")!.set!;
      setter.call(el, value);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });

  it("sends a padded frame, reports it, keeps one history entry for a repeat, and shows a refusal unchanged", async () => {
    const sent: SentFrame[] = [];
    const send = vi.fn(async (_f: SentFrame) => {});
    const store = storage({ singleId: "7DF", singleData: "02 01 00", singlePadByte: "" });
    dom.render(
      createElement(SendFramesDialog, {
        open: true,
        onClose: vi.fn(),
        onFrameSent: (f: SentFrame) => sent.push(f),
        storage: store,
        send,
      }),
    );
    await flush();
    expect(q("[data-byte-counter]")!.textContent).toBe("3 → 8 bytes");
    await act(async () => q<HTMLButtonElement>("[data-action=send-single]")!.click());
    await act(async () => q<HTMLButtonElement>("[data-action=send-single]")!.click());
    expect(send).toHaveBeenCalledWith({
      id: 0x7df,
      data: [2, 1, 0, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa],
      extended: false,
      isFd: false,
    });
    expect(sent).toHaveLength(2);
    expect(all("[data-history-entry]").map((e) => e.textContent)).toEqual(["7DFSTD02 01 00 AA AA AA AA AA"]);
    expect(store.save).toHaveBeenLastCalledWith(expect.objectContaining({ history: [sent[0]] }));

    send.mockRejectedValueOnce("No active connection");
    await act(async () => q<HTMLButtonElement>("[data-action=send-single]")!.click());
    expect(q("[data-send-error=single]")!.textContent).toBe("No active connection");
  });

  it("a frame the adapter did not send is told in the user's language and kept out of history and capture", async () => {
    const sent: SentFrame[] = [];
    const send = vi.fn(async (_f: SentFrame) => {
      throw "ERR_J2534_WRITE_FAILED: error code 7 (ERR_FAILED) - Bus off; accepted=0/1";
    });
    const store = storage({ singleId: "7DF", singleData: "02 01 00" });
    dom.render(
      createElement(SendFramesDialog, {
        open: true,
        onClose: vi.fn(),
        onFrameSent: (f: SentFrame) => sent.push(f),
        storage: store,
        send,
      }),
    );
    await flush();
    await act(async () => q<HTMLButtonElement>("[data-action=send-single]")!.click());
    expect(q("[data-send-error=single]")!.textContent).toBe(
      "The adapter did not send the frame: error code 7 (ERR_FAILED) - Bus off",
    );
    expect(sent).toEqual([]);
    expect(all("[data-history-entry]")).toHaveLength(0);
    await act(async () => i18next.changeLanguage("de"));
    await act(async () => q<HTMLButtonElement>("[data-action=send-single]")!.click());
    expect(q("[data-send-error=single]")!.textContent).toBe(
      "Der Adapter hat den Frame nicht gesendet: error code 7 (ERR_FAILED) - Bus off",
    );
    expect(sent).toEqual([]);
  });

  it("a sequence ends at the first frame not sent, with only the frames before it reported", async () => {
    vi.useFakeTimers();
    try {
      const sent: SentFrame[] = [];
      const send = vi
        .fn(async (_f: SentFrame) => {})
        .mockResolvedValueOnce(undefined)
        .mockRejectedValueOnce(
          "ERR_PASSRELAY_NO_ANSWER: The pass-thru adapter stopped answering (no answer to SendCanFrames within 5 s).",
        );
      const store = storage({ tab: "sequence", seqMode: "repeat", seqId: "7E0", seqData: "01", repeatCount: 5 });
      dom.render(
        createElement(SendFramesDialog, {
          open: true,
          onClose: vi.fn(),
          onFrameSent: (f: SentFrame) => sent.push(f),
          storage: store,
          send,
        }),
      );
      await flush();
      await act(async () => q<HTMLButtonElement>("[data-action=start]")!.click());
      await act(async () => vi.runAllTimersAsync());
      expect(send).toHaveBeenCalledTimes(2);
      expect(sent).toHaveLength(1);
      expect(q("[data-send-error=sequence]")!.textContent).toBe(
        "The pass-thru adapter stopped answering (no answer to SendCanFrames within 5 s).",
      );
      expect(q("[data-action=start]")).not.toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("disables Send for an out-of-range identifier and groups typed data bytes", async () => {
    dom.render(
      createElement(SendFramesDialog, {
        open: true,
        onClose: vi.fn(),
        onFrameSent: vi.fn(),
        storage: storage(),
        send: vi.fn(),
      }),
    );
    await flush();
    input("[data-field=id]", "8zz00");
    expect(q<HTMLInputElement>("[data-field=id]")!.value).toBe("800");
    input("[data-field=data]", "0201");
    expect(q<HTMLInputElement>("[data-field=data]")!.value).toBe("02 01");
    expect(q<HTMLButtonElement>("[data-action=send-single]")!.disabled).toBe(true);
    act(() => q<HTMLButtonElement>("[data-id-type=ext]")!.click());
    expect(q<HTMLButtonElement>("[data-action=send-single]")!.disabled).toBe(false);
  });

  it("runs a sweep to its end with progress, and a backdrop click closes while the box does not", async () => {
    vi.useFakeTimers();
    try {
      const send = vi.fn(async (_f: SentFrame) => {});
      const onClose = vi.fn();
      const store = storage({
        tab: "sequence",
        seqMode: "sweep",
        sweepStartId: "7E0",
        sweepEndId: "7E7",
        sweepStep: 2,
        sweepData: "01",
        seqPadding: false,
      });
      dom.render(createElement(SendFramesDialog, { open: true, onClose, onFrameSent: vi.fn(), storage: store, send }));
      await flush();
      await act(async () => q<HTMLButtonElement>("[data-action=start]")!.click());
      expect(q("[data-run-count]")!.textContent).toMatch(/ \/ 4$/);
      await act(async () => vi.runAllTimersAsync());
      expect(send.mock.calls.map((c) => c[0].id)).toEqual([0x7e0, 0x7e2, 0x7e4, 0x7e6]);
      expect(q("[data-action=start]")).not.toBeNull();
      act(() => q<HTMLElement>("[role=dialog]")!.click());
      expect(onClose).not.toHaveBeenCalled();
      act(() => q<HTMLElement>("[data-dialog=sendFrames]")!.click());
      expect(onClose).toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("texts of a failed send or an ended connection", () => {
  const cases: Array<[string, string, string]> = [
    [
      "ERR_J2534_WRITE_FAILED: error code 7 (ERR_FAILED) - Bus off; accepted=0/1",
      "The adapter did not send the frame: error code 7 (ERR_FAILED) - Bus off",
      "Der Adapter hat den Frame nicht gesendet: error code 7 (ERR_FAILED) - Bus off",
    ],
    [
      "ERR_J2534_WRITE_FAILED: the library reported 0 of 1 frames written",
      "The adapter did not send the frame: the library reported 0 of 1 frames written",
      "Der Adapter hat den Frame nicht gesendet: the library reported 0 of 1 frames written",
    ],
    [
      "ERR_J2534_SEND_CANCELLED: The connection ended before the frame was sent.",
      "The connection ended before the frame was sent.",
      "Die Verbindung wurde beendet, bevor der Frame gesendet wurde.",
    ],
    [
      "ERR_PASSRELAY_NO_ANSWER: The pass-thru adapter stopped answering (no answer to ReadMessages within 5 s).",
      "The pass-thru adapter stopped answering (no answer to ReadMessages within 5 s).",
      "Der Pass-Thru-Adapter antwortet nicht mehr (keine Antwort auf ReadMessages innerhalb von 5 s).",
    ],
    [
      "ERR_PASSRELAY_CRASHED: The pass-thru library crashed during ReadMessages (the bridge ended with signal 6, SIGABRT).",
      "The pass-thru library crashed during ReadMessages (the bridge ended with signal 6, SIGABRT).",
      "Die Pass-Thru-Bibliothek ist während ReadMessages abgestürzt (die Bridge endete mit Signal 6, SIGABRT).",
    ],
    [
      "ERR_PASSRELAY_ENDED: The bridge ended during SendCanFrames (signal 9, SIGKILL).",
      "The bridge ended during SendCanFrames (signal 9, SIGKILL).",
      "Die Bridge endete während SendCanFrames (Signal 9, SIGKILL).",
    ],
    [
      "ERR_PASSRELAY_ENDED: The bridge ended during ReadMessages (exit code 3).",
      "The bridge ended during ReadMessages (exit code 3).",
      "Die Bridge endete während ReadMessages (Exit-Code 3).",
    ],
    // Told as they are: texts without a translation, and the rare bridge states.
    ["No active connection", "No active connection", "No active connection"],
    [
      "ERR_PASSRELAY_ENDED: The bridge closed its connection during ReadMessages but still runs.",
      "ERR_PASSRELAY_ENDED: The bridge closed its connection during ReadMessages but still runs.",
      "ERR_PASSRELAY_ENDED: The bridge closed its connection during ReadMessages but still runs.",
    ],
  ];
  it.each(cases)("%s", async (native, en, de) => {
    const t = (key: string, values?: Record<string, unknown>) => i18next.t(key, values);
    expect(mapSendError(native, t)).toBe(en);
    expect(mapSendError(new Error(native), t)).toBe(en);
    await i18next.changeLanguage("de");
    expect(mapSendError(native, t)).toBe(de);
  });
});
