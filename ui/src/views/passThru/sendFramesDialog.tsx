// The Send Frames dialog: one frame with a history, or a sequence (repeat,
// identifier sweep, typed list) at a chosen rate. It stays mounted while
// closed, so its inputs and a running sequence live on.

import { RotateCcw, Send } from "lucide-react";
import { useEffect, useRef, useState, type ChangeEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { sendCanFrame, type SentFrame } from "../../host";
import { createSendDialogStorage, type SendDialogStorage } from "./sendDialogStore";
import {
  CLASSIC_PAD_LENGTHS,
  FD_PAD_LENGTHS,
  addToHistory,
  byteCounter,
  checkEditorFrame,
  checkSweep,
  defaultSendDialogState,
  formatDataField,
  hexBytesText,
  hexDigitsOnly,
  historyIdText,
  idLimit,
  listFrame,
  listSource,
  mapSendError,
  moveToFront,
  padFrameData,
  parseFrameList,
  parseHexBytes,
  parseHexId,
  rateNote,
  ratePauseMs,
  repeatSource,
  runSequence,
  sweepSource,
  wholeAtLeastOne,
  type FrameSource,
  type SendDialogState,
} from "./sendFrames";
import { CloseButton, DialogButton, Modal } from "../chrome";

export interface SendFramesDialogProps {
  open: boolean;
  onClose: () => void;
  fdCapable?: boolean;
  onFrameSent: (frame: SentFrame) => void;
  /** Where the inputs are kept (browser storage and the configuration file by default). */
  storage?: SendDialogStorage;
  /** Sends one frame (the native command by default). */
  send?: (frame: SentFrame) => Promise<void>;
}

const field = "w-full rounded bg-slate-700 px-2 py-1 font-mono text-sm disabled:opacity-50";

/** A labelled text field; `clean` keeps what the field accepts of what was typed. */
function TextField<T extends string | number>(p: {
  label: string;
  value: T;
  clean: (text: string) => T;
  onChange: (v: T) => void;
  disabled?: boolean;
  name: string;
  placeholder?: string;
  className?: string;
}) {
  return (
    <label className={`flex flex-col gap-1 text-xs ${p.className ?? ""}`}>
      {p.label}
      <input
        className={field}
        placeholder={p.placeholder}
        value={p.value}
        disabled={p.disabled}
        onChange={(e) => p.onChange(p.clean(e.target.value))}
        data-field={p.name}
      />
    </label>
  );
}

/** The dialog's full-width action button: send and start, or stop (red) while a sequence runs. */
function ActionButton(p: {
  onClick: () => void;
  disabled?: boolean;
  stop?: boolean;
  action: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      disabled={p.disabled}
      onClick={p.onClick}
      className={`rounded py-1.5 text-sm font-medium text-white ${
        p.stop ? "bg-red-600" : "bg-blue-600 hover:bg-blue-500 disabled:opacity-50"
      }`}
      data-action={p.action}
    >
      {p.children}
    </button>
  );
}

/** A labelled check box. */
function CheckField(p: {
  label: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
  name: string;
  className?: string;
}) {
  return (
    <label className={`flex items-center gap-1 ${p.className ?? "text-xs"}`}>
      <input
        type="checkbox"
        checked={p.checked}
        disabled={p.disabled}
        onChange={(e) => p.onChange(e.target.checked)}
        data-field={p.name}
      />
      {p.label}
    </label>
  );
}

/** A data field that keeps hex digits in pairs and puts the cursor back after the same digits. */
function HexBytesInput(p: {
  value: string;
  onChange: (v: string) => void;
  disabled?: boolean;
  invalid?: boolean;
  name: string;
}) {
  const ref = useRef<HTMLInputElement>(null);
  const onChange = (e: ChangeEvent<HTMLInputElement>) => {
    const f = formatDataField(e.target.value, e.target.selectionStart ?? e.target.value.length);
    p.onChange(f.text);
    requestAnimationFrame(() => ref.current?.setSelectionRange(f.cursor, f.cursor));
  };
  return (
    <input
      ref={ref}
      className={`${field} ${p.invalid ? "border border-red-500" : ""}`}
      placeholder="02 01 00"
      value={p.value}
      disabled={p.disabled}
      onChange={onChange}
      data-field={p.name}
    />
  );
}

interface PaddingProps {
  padding: boolean;
  padDlc: number;
  padByte: string;
  lengths: readonly number[];
  disabled?: boolean;
  onPadding: (on: boolean) => void;
  onPadDlc: (n: number) => void;
  onPadByte: (text: string) => void;
}

function PaddingControl(p: PaddingProps) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center gap-2 text-xs" data-padding="">
      <CheckField
        label={t("send.pad_to_dlc")}
        checked={p.padding}
        onChange={p.onPadding}
        disabled={p.disabled}
        name="padding"
        className=""
      />
      {p.padding && (
        <>
          <select
            className="rounded bg-slate-700 px-1 py-0.5"
            value={p.padDlc}
            disabled={p.disabled}
            onChange={(e) => p.onPadDlc(parseInt(e.target.value, 10))}
            data-field="pad-dlc"
          >
            {p.lengths.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
          <span>0x</span>
          <input
            className="w-10 rounded bg-slate-700 px-1 py-0.5 font-mono"
            placeholder="AA"
            value={p.padByte}
            disabled={p.disabled}
            onChange={(e) => p.onPadByte(hexDigitsOnly(e.target.value, 2))}
            data-field="pad-byte"
          />
        </>
      )}
    </div>
  );
}

interface EditorProps {
  id: string;
  data: string;
  extended: boolean;
  fd: boolean;
  fdCapable: boolean;
  padding: PaddingProps;
  disabled?: boolean;
  onId: (v: string) => void;
  onData: (v: string) => void;
  onExtended: (v: boolean) => void;
  onFd: (v: boolean) => void;
}

function FrameEditor(p: EditorProps) {
  const { t } = useTranslation();
  const id = parseHexId(p.id);
  const idBad = p.id !== "" && (id === null || id > idLimit(p.extended));
  const counter = byteCounter(p.data, p.padding.padding, p.padding.padDlc, p.fd, t("send.bytes"));
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-end gap-2">
        <label className="flex flex-1 flex-col gap-1 text-xs">
          {t("send.can_id")}
          <input
            className={`${field} ${idBad ? "border border-red-500" : ""}`}
            placeholder={p.extended ? "1FFFFFFF" : "7DF"}
            value={p.id}
            disabled={p.disabled}
            onChange={(e) => p.onId(hexDigitsOnly(e.target.value, p.extended ? 8 : 3))}
            data-field="id"
          />
        </label>
        <div className="flex flex-col gap-1 text-xs" role="group" aria-label={t("send.id_type")}>
          {t("send.id_type")}
          <div className="flex">
            {[false, true].map((ext) => (
              <button
                key={String(ext)}
                type="button"
                disabled={p.disabled}
                aria-pressed={p.extended === ext}
                onClick={() => p.onExtended(ext)}
                className={`px-2 py-1 text-xs ${p.extended === ext ? "bg-blue-600 text-white" : "bg-slate-700"}`}
                data-id-type={ext ? "ext" : "std"}
              >
                {ext ? t("send.extended") : t("send.standard")}
              </button>
            ))}
          </div>
        </div>
      </div>
      <label className="flex flex-col gap-1 text-xs">
        <span className="flex justify-between">
          {t("send.data")}
          <span
            className={counter.error ? "text-red-400" : "text-slate-400"}
            data-byte-counter={counter.error ? "error" : "ok"}
          >
            {counter.text}
          </span>
        </span>
        <HexBytesInput
          value={p.data}
          onChange={p.onData}
          disabled={p.disabled}
          invalid={p.data !== "" && counter.error}
          name="data"
        />
      </label>
      <PaddingControl {...p.padding} lengths={p.fd ? FD_PAD_LENGTHS : CLASSIC_PAD_LENGTHS} disabled={p.disabled} />
      {p.fdCapable && (
        <CheckField label={t("send.fd_frame")} checked={p.fd} onChange={p.onFd} disabled={p.disabled} name="fd" />
      )}
    </div>
  );
}

interface RunState {
  running: boolean;
  sent: number;
  total: number | null;
}

const idle: RunState = { running: false, sent: 0, total: 0 };

export function SendFramesDialog({
  open,
  onClose,
  fdCapable = false,
  onFrameSent,
  storage,
  send = sendCanFrame,
}: SendFramesDialogProps) {
  const { t } = useTranslation();
  const [store] = useState(() => storage ?? createSendDialogStorage());
  const [s, setS] = useState<SendDialogState>(defaultSendDialogState);
  const [loaded, setLoaded] = useState(false);
  const [singleError, setSingleError] = useState<string | null>(null);
  const [seqError, setSeqError] = useState<string | null>(null);
  const [run, setRun] = useState<RunState>(idle);
  const stop = useRef(false);
  const latest = useRef({ onFrameSent, send });
  latest.current = { onFrameSent, send };

  useEffect(() => {
    let live = true;
    void store.load().then((state) => {
      if (!live) return;
      setS(state);
      setLoaded(true);
    });
    return () => {
      live = false;
    };
  }, [store]);

  useEffect(() => {
    if (loaded) void store.save(s);
  }, [loaded, s, store]);

  const set = <K extends keyof SendDialogState>(key: K, value: SendDialogState[K]) =>
    setS((cur) => ({ ...cur, [key]: value }));

  /** The frame the single or the repeated frame's editor describes, padded; or what is wrong with it. */
  const editorFrame = (p: "single" | "seq"): { frame: SentFrame } | { error: string } => {
    const extended = s[`${p}Extended`];
    const isFd = s[`${p}Fd`];
    const check = checkEditorFrame(s[`${p}Id`], s[`${p}Data`], extended, isFd);
    if ("error" in check) return { error: t(`send.error.${check.error}`) };
    const data = padFrameData(check.frame.data, s[`${p}Padding`], s[`${p}PadDlc`], s[`${p}PadByte`]);
    return { frame: { id: check.frame.id, data, extended, isFd } };
  };

  // --- Single ---
  const singleCheck = checkEditorFrame(s.singleId, s.singleData, s.singleExtended, s.singleFd);
  const sendSingle = async () => {
    setSingleError(null);
    const edited = editorFrame("single");
    if ("error" in edited) {
      setSingleError(edited.error);
      return;
    }
    const frame = edited.frame;
    try {
      await latest.current.send(frame);
    } catch (err) {
      setSingleError(mapSendError(err, t));
      return;
    }
    latest.current.onFrameSent(frame);
    setS((cur) => ({ ...cur, history: addToHistory(cur.history, frame) }));
  };
  const resend = async (index: number) => {
    setSingleError(null);
    const frame = s.history[index];
    if (!frame) return;
    try {
      await latest.current.send(frame);
    } catch (err) {
      setSingleError(mapSendError(err, t));
      return;
    }
    latest.current.onFrameSent(frame);
    setS((cur) => {
      const at = cur.history.indexOf(frame);
      return at < 0 ? cur : { ...cur, history: moveToFront(cur.history, at) };
    });
  };

  // --- Sequence ---
  const plan = (): { source: FrameSource } | { error: string } => {
    if (s.seqMode === "repeat") {
      const edited = editorFrame("seq");
      return "error" in edited ? edited : { source: repeatSource(edited.frame, s.repeatCount) };
    }
    if (s.seqMode === "sweep") {
      const check = checkSweep(s.sweepStartId, s.sweepEndId, s.sweepStep, s.sweepData, s.sweepExtended);
      if ("error" in check) return { error: t(`send.error.${check.error}`) };
      return {
        source: sweepSource(
          check.plan,
          padFrameData(check.plan.data, s.seqPadding, s.seqPadDlc, s.seqPadByte),
          s.sweepExtended,
        ),
      };
    }
    const list = parseFrameList(s.customText);
    if ("error" in list) return { error: t("send.error.empty_list") };
    if ("invalidLine" in list) return { error: t("send.error.invalid_line", { line: list.invalidLine }) };
    return {
      source: listSource(
        list.frames.map((f) => listFrame(f, s.seqPadding, s.seqPadDlc, s.seqPadByte)),
        s.customLoop,
      ),
    };
  };
  const seqPlan = plan();
  const startSequence = async () => {
    setSeqError(null);
    const p = plan();
    if ("error" in p) {
      setSeqError(p.error);
      return;
    }
    stop.current = false;
    setRun({ running: true, sent: 0, total: p.source.total });
    const failure = await runSequence(p.source, ratePauseMs(s.rateMode, s.rateValue), {
      send: (f) => latest.current.send(f),
      sent: (f) => latest.current.onFrameSent(f),
      progress: (sent) => setRun((r) => ({ ...r, sent })),
      stopped: () => stop.current,
      wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    });
    if (failure !== null) setSeqError(mapSendError(failure, t));
    setRun((r) => ({ ...r, running: false }));
  };

  if (!open) return null;
  const running = run.running;
  /** The editor of the single frame or of the repeated frame, each with its own inputs in the state. */
  const editorOf = (p: "single" | "seq"): EditorProps => ({
    id: s[`${p}Id`],
    data: s[`${p}Data`],
    extended: s[`${p}Extended`],
    fd: s[`${p}Fd`],
    fdCapable,
    padding: {
      padding: s[`${p}Padding`],
      padDlc: s[`${p}PadDlc`],
      padByte: s[`${p}PadByte`],
      lengths: CLASSIC_PAD_LENGTHS,
      onPadding: (v) => set(`${p}Padding`, v),
      onPadDlc: (v) => set(`${p}PadDlc`, v),
      onPadByte: (v) => set(`${p}PadByte`, v),
    },
    onId: (v) => set(`${p}Id`, v),
    onData: (v) => set(`${p}Data`, v),
    onExtended: (v) => set(`${p}Extended`, v),
    onFd: (v) => set(`${p}Fd`, v),
  });
  const seqEditor = editorOf("seq");
  const sweepDataBad = s.sweepData !== "" && (parseHexBytes(s.sweepData) ?? []).length === 0;

  return (
    <Modal
      onClose={onClose}
      backdrop="bg-black/60"
      overlay={{ "data-dialog": "sendFrames" }}
      aria-label={t("send.title")}
      className="flex max-h-[80%] w-[600px] flex-col rounded-lg bg-slate-800 text-slate-100 shadow-xl"
    >
      <div className="flex items-center justify-between border-b border-slate-700 px-4 py-3">
        <h2 className="flex items-center gap-2 text-base font-semibold">
          <Send size={16} aria-hidden="true" />
          {t("send.title")}
        </h2>
        <CloseButton label={t("send.close")} size={16} onClick={onClose} className="rounded p-1 hover:bg-slate-700" />
      </div>
      <div className="flex gap-1 px-4 pt-3" role="tablist">
        {(["single", "sequence"] as const).map((tab) => (
          <button
            key={tab}
            type="button"
            role="tab"
            aria-selected={s.tab === tab}
            onClick={() => set("tab", tab)}
            className={`flex-1 rounded py-1 text-xs ${s.tab === tab ? "bg-blue-600 text-white" : "bg-slate-700"}`}
            data-send-tab={tab}
          >
            {t(tab === "single" ? "send.tab_single" : "send.tab_sequence")}
          </button>
        ))}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        {s.tab === "single" ? (
          <div className="flex flex-col gap-3" data-send-single="">
            <FrameEditor {...editorOf("single")} />
            <ActionButton disabled={"error" in singleCheck} onClick={() => void sendSingle()} action="send-single">
              {t("send.send")}
            </ActionButton>
            {singleError && (
              <div role="alert" className="rounded bg-red-900/40 p-2 text-xs text-red-300" data-send-error="single">
                {singleError}
              </div>
            )}
            {s.history.length > 0 && (
              <div className="flex flex-col gap-1" data-send-history="">
                <div className="text-xs font-semibold text-slate-300">{t("send.history")}</div>
                <ul className="max-h-[200px] overflow-y-auto">
                  {s.history.map((f, i) => (
                    <li
                      key={i}
                      className="group flex items-center gap-2 rounded px-1 font-mono text-xs hover:bg-slate-700"
                      data-history-entry={i}
                    >
                      <span>{historyIdText(f)}</span>
                      <span className="text-slate-400">{f.extended ? t("send.ext") : t("send.std")}</span>
                      <span className="flex-1">{hexBytesText(f.data)}</span>
                      <button
                        type="button"
                        title={t("send.resend")}
                        aria-label={t("send.resend")}
                        onClick={() => void resend(i)}
                        className="invisible rounded p-0.5 group-hover:visible hover:bg-slate-600"
                        data-action="resend"
                      >
                        <RotateCcw size={12} aria-hidden="true" />
                      </button>
                    </li>
                  ))}
                </ul>
              </div>
            )}
          </div>
        ) : (
          <div className="flex flex-col gap-3" data-send-sequence="">
            <label className="flex flex-col gap-1 text-xs">
              {t("send.sequence_mode")}
              <select
                className={field}
                value={s.seqMode}
                disabled={running}
                onChange={(e) => set("seqMode", e.target.value as SendDialogState["seqMode"])}
                data-field="seq-mode"
              >
                <option value="repeat">{t("send.mode_repeat")}</option>
                <option value="sweep">{t("send.mode_sweep")}</option>
                <option value="custom">{t("send.mode_custom")}</option>
              </select>
            </label>
            {s.seqMode === "repeat" && (
              <>
                <FrameEditor {...seqEditor} disabled={running} />
                <TextField
                  label={t("send.count")}
                  value={s.repeatCount}
                  clean={wholeAtLeastOne}
                  onChange={(v) => set("repeatCount", v)}
                  disabled={running}
                  name="count"
                />
              </>
            )}
            {s.seqMode === "sweep" && (
              <>
                <div className="flex items-end gap-2">
                  <TextField
                    label={t("send.start_id")}
                    placeholder="000"
                    value={s.sweepStartId}
                    clean={hexDigitsOnly}
                    onChange={(v) => set("sweepStartId", v)}
                    disabled={running}
                    name="sweep-start"
                    className="flex-1"
                  />
                  <span className="pb-1">→</span>
                  <TextField
                    label={t("send.end_id")}
                    placeholder="7FF"
                    value={s.sweepEndId}
                    clean={hexDigitsOnly}
                    onChange={(v) => set("sweepEndId", v)}
                    disabled={running}
                    name="sweep-end"
                    className="flex-1"
                  />
                  <TextField
                    label={t("send.step")}
                    value={s.sweepStep}
                    clean={wholeAtLeastOne}
                    onChange={(v) => set("sweepStep", v)}
                    disabled={running}
                    name="sweep-step"
                    className="w-20"
                  />
                </div>
                <label className="flex flex-col gap-1 text-xs">
                  {t("send.data")}
                  <HexBytesInput
                    value={s.sweepData}
                    onChange={(v) => set("sweepData", v)}
                    disabled={running}
                    invalid={sweepDataBad}
                    name="sweep-data"
                  />
                </label>
                <CheckField
                  label={t("send.extended_ids")}
                  checked={s.sweepExtended}
                  onChange={(on) => set("sweepExtended", on)}
                  disabled={running}
                  name="sweep-extended"
                />
              </>
            )}
            {s.seqMode === "custom" && (
              <>
                <label className="flex flex-col gap-1 text-xs">
                  {t("send.frame_list")}
                  <textarea
                    className={field}
                    rows={6}
                    placeholder={"7DF 02 01 00\n7E0 03 22 F1 90"}
                    value={s.customText}
                    disabled={running}
                    onChange={(e) => set("customText", e.target.value)}
                    data-field="frame-list"
                  />
                </label>
                <PaddingControl {...seqEditor.padding} disabled={running} />
                <CheckField
                  label={t("send.loop_continuously")}
                  checked={s.customLoop}
                  onChange={(on) => set("customLoop", on)}
                  disabled={running}
                  name="loop"
                />
              </>
            )}
            <div className="flex items-center gap-2 text-xs" data-rate="">
              <span>{t("send.rate")}</span>
              <div className="flex">
                {(["fps", "interval"] as const).map((m) => (
                  <button
                    key={m}
                    type="button"
                    disabled={running}
                    aria-pressed={s.rateMode === m}
                    onClick={() => set("rateMode", m)}
                    className={`px-2 py-1 ${s.rateMode === m ? "bg-blue-600 text-white" : "bg-slate-700"}`}
                    data-rate-mode={m}
                  >
                    {m === "fps" ? t("send.fps") : "ms"}
                  </button>
                ))}
              </div>
              <input
                className="w-20 rounded bg-slate-700 px-2 py-1 font-mono"
                value={s.rateValue}
                disabled={running}
                onChange={(e) => set("rateValue", wholeAtLeastOne(e.target.value))}
                data-field="rate"
              />
              <span className="text-slate-400" data-rate-note="">
                {rateNote(s.rateMode, s.rateValue)}
              </span>
            </div>
            {running ? (
              <ActionButton stop onClick={() => (stop.current = true)} action="stop">
                {t("send.stop")}
              </ActionButton>
            ) : (
              <ActionButton disabled={"error" in seqPlan} onClick={() => void startSequence()} action="start">
                {t("send.start")}
              </ActionButton>
            )}
            {running && (
              <div className="flex flex-col gap-1 text-xs" data-run-progress="">
                <div className="flex justify-between">
                  <span>{t("send.progress")}</span>
                  <span data-run-count="">
                    {run.total === null ? `${run.sent} ${t("send.sent_frames")}` : `${run.sent} / ${run.total}`}
                  </span>
                </div>
                {run.total !== null && (
                  <div className="h-1.5 overflow-hidden rounded bg-slate-700">
                    <div
                      className="h-full bg-blue-500"
                      style={{ width: `${Math.min(100, run.total > 0 ? (run.sent / run.total) * 100 : 0)}%` }}
                    />
                  </div>
                )}
              </div>
            )}
            {seqError && (
              <div role="alert" className="rounded bg-red-900/40 p-2 text-xs text-red-300" data-send-error="sequence">
                {seqError}
              </div>
            )}
          </div>
        )}
      </div>
      <div className="flex justify-end border-t border-slate-700 px-4 py-3">
        <DialogButton onClick={onClose} data-action="send-close">
          {t("send.close")}
        </DialogButton>
      </div>
    </Modal>
  );
}
