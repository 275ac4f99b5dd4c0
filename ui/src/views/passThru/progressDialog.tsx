// The steps of a pass-thru connect while it starts, with Cancel, or Close
// once it ended.

import { Ban, CheckCircle2, Circle, Loader2 } from "lucide-react";
import { useTranslation } from "react-i18next";
import { PROGRESS_ROWS, summarizeProgress, type ProgressStep } from "../../connection";
import { CloseButton, DialogButton, Modal } from "../chrome";

export interface J2534ProgressDialogProps {
  open: boolean;
  steps: readonly ProgressStep[];
  platform: string | null;
  onCancel: () => void;
  onClose: () => void;
}

function StepIcon({ status }: { status: string | undefined }) {
  switch (status) {
    case "in_progress":
      return <Loader2 size={16} aria-hidden="true" className="animate-spin text-blue-400" />;
    case "success":
      return <CheckCircle2 size={16} aria-hidden="true" className="text-green-400" />;
    case "error":
      return <Ban size={16} aria-hidden="true" className="text-red-400" />;
    default:
      return <Circle size={16} aria-hidden="true" className="text-slate-500" />;
  }
}

export function J2534ProgressDialog({ open, steps, platform, onCancel, onClose }: J2534ProgressDialogProps) {
  const { t } = useTranslation();
  if (!open) return null;
  const { failed, done, cancelled, firstError } = summarizeProgress(steps);
  const ended = failed || done || cancelled;
  const rows = PROGRESS_ROWS.filter((r) => r !== "complete" || !(failed || cancelled));
  return (
    <Modal
      backdrop="bg-black/50"
      overlay={{ "data-dialog": "passThruProgress" }}
      className="w-full max-w-[28rem] rounded-lg bg-slate-800 p-4 text-slate-100 shadow-xl"
    >
      <div className="mb-3 flex items-center justify-between">
        <h2 className="text-base font-semibold">
          {platform === "macos" ? t("j2534.progress.title_usb_can") : t("j2534.progress.title")}
        </h2>
        {ended && (
          <CloseButton
            label={t("j2534.progress.close")}
            size={16}
            onClick={onClose}
            className="rounded p-1 hover:bg-slate-700"
          />
        )}
      </div>
      <ul className="flex flex-col gap-2">
        {rows.map((name) => {
          const s = steps.find((x) => x.step === name);
          const error = s?.status === "error";
          return (
            <li
              key={name}
              className={`flex gap-2 text-sm ${error ? "text-red-400" : ""}`}
              data-step={name}
              data-status={s?.status ?? "pending"}
            >
              <StepIcon status={s?.status} />
              <div className="min-w-0 flex-1">
                <div>{t(`j2534.progress.${name}`)}</div>
                {s?.message && (
                  <div className="truncate text-xs opacity-80" title={s.message} data-step-message="">
                    {s.message}
                  </div>
                )}
              </div>
            </li>
          );
        })}
        {cancelled && (
          <li className="flex gap-2 text-sm text-amber-400" data-step="cancelled">
            <Ban size={16} aria-hidden="true" />
            {t("j2534.progress.cancelled")}
          </li>
        )}
      </ul>
      {firstError?.message && (
        <div className="mt-3 rounded bg-red-900/40 p-2 font-mono text-xs break-all text-red-300" data-progress-error="">
          {firstError.message}
        </div>
      )}
      <div className="mt-4 flex justify-end">
        {ended ? (
          <DialogButton onClick={onClose} data-action="progress-close">
            {t("j2534.progress.close")}
          </DialogButton>
        ) : (
          <DialogButton onClick={onCancel} data-action="progress-cancel">
            {t("j2534.progress.cancel")}
          </DialogButton>
        )}
      </div>
    </Modal>
  );
}
