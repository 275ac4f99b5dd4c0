// The small modal that asks for a frame or message number and jumps there.

import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { formatNumber } from "../../i18n";
import { CloseButton, Modal } from "../chrome";

export interface GoToDialogProps {
  mode: "frame" | "message";
  /** Highest valid number (≥ 1). */
  max: number;
  /** Called with the zero-based index. */
  onGo: (index: number) => void;
  onClose: () => void;
}

/**
 * The number typed, read as a decimal integer (digits after a decimal point
 * are ignored), or null unless it lies in 1..max.
 */
export function parseGoToNumber(text: string, max: number): number | null {
  const n = Number.parseInt(text, 10);
  return Number.isInteger(n) && n >= 1 && n <= max ? n : null;
}

export function GoToDialog({ mode, max, onGo, onClose }: GoToDialogProps) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const value = parseGoToNumber(text, max);

  const go = () => {
    if (value === null) return;
    onGo(value - 1);
    onClose();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      go();
    } else if (e.key === "Escape") {
      e.preventDefault();
      onClose();
    }
  };

  return (
    <Modal
      onClose={onClose}
      backdrop="bg-black/60"
      overlay={{ "data-dialog": "goto" }}
      aria-labelledby="goto-title"
      className="w-80 rounded-lg bg-slate-800 p-4 shadow-xl"
    >
      <div className="mb-3 flex items-center justify-between">
        <h2 id="goto-title" className="text-base font-semibold text-white">
          {t(mode === "frame" ? "goto.frame_title" : "goto.message_title")}
        </h2>
        <CloseButton label="Close" size={16} onClick={onClose} />
      </div>
      <div className="flex gap-2">
        <input
          ref={input}
          type="number"
          min={1}
          max={max}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
          placeholder={t(mode === "frame" ? "goto.placeholder_frame" : "goto.placeholder_message", {
            max: formatNumber(max),
          })}
          className="min-w-0 [appearance:textfield] [&::-webkit-inner-spin-button]:appearance-none [&::-webkit-outer-spin-button]:appearance-none flex-1 rounded border border-slate-600 bg-slate-700 px-2 py-1 text-sm text-white focus:border-blue-500 focus:outline-none"
        />
        <button
          type="button"
          onClick={go}
          disabled={value === null}
          className="rounded bg-blue-600 px-3 py-1 text-sm text-white disabled:cursor-not-allowed disabled:opacity-50"
        >
          {t("goto.go")}
        </button>
      </div>
    </Modal>
  );
}
