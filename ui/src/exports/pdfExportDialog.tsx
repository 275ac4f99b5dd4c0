// The PDF export dialog: content and selection, the record count, progress
// and cancellation. Closing aborts a running export except while the file is
// being written.

import i18next from "i18next";
import { FileText, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { saveFileDialog, type FileFilter } from "../host";
import { formatNumber } from "../i18n";
import { exportLimits, writeFileParts } from "./exportLimits";
import {
  countPdfRows,
  isAbortError,
  pdfFileName,
  preparePdfExport,
  type PdfExportPlan,
  type PdfExportSource,
  type PdfScope,
  type PdfView,
} from "./pdfModel";
import type { PdfReportCopy } from "./pdfTexts";
import { runPdfWorker } from "./pdfWorkerClient";
import "./pdfExport.css";

/** The side effects of an export, replaceable in tests. */
export interface PdfExportDeps {
  prepare: typeof preparePdfExport;
  /** Typesets the plan; resolves to the file's bytes in parts. */
  typeset: (plan: PdfExportPlan, signal: AbortSignal, progress: (percent: number) => void) => Promise<Uint8Array[]>;
  chooseFile: (defaultPath: string, filters: FileFilter[], title: string) => Promise<string | null>;
  /** Writes the parts in order: the first replaces the file, the rest are appended. */
  writeParts: (path: string, parts: Uint8Array[]) => Promise<void>;
}

export const defaultPdfExportDeps: PdfExportDeps = {
  prepare: preparePdfExport,
  typeset: (plan, signal, progress) => runPdfWorker(plan, signal, progress, { partBytes: exportLimits.partBytes }),
  chooseFile: saveFileDialog,
  // Each written part is let go at once: the file is held only until it is out.
  writeParts: (path, parts) => writeFileParts(path, parts, undefined, (i) => (parts[i] = new Uint8Array(0))),
};

type Phase = "preparing" | "rendering" | "saving" | null;

/** Above this many records the dialog warns that the report may run long. */
const LARGE_LOG = 10_000;

/** The `pdf_report` table of `locale`, English where it lacks a text. */
export function reportCopy(locale: string): PdfReportCopy {
  const en = (i18next.getResource("en", "translation", "pdf_report") ?? {}) as PdfReportCopy;
  const own = (i18next.getResource(locale, "translation", "pdf_report") ?? {}) as Partial<PdfReportCopy>;
  return { ...en, ...own };
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export interface PdfExportDialogProps {
  source: PdfExportSource;
  onClose: () => void;
  deps?: PdfExportDeps;
}

export function PdfExportDialog({ source, onClose, deps = defaultPdfExportDeps }: PdfExportDialogProps) {
  const { t } = useTranslation();
  const [view, setView] = useState<PdfView>(source.frames.length > 0 ? "messages" : "transport");
  const [scope, setScope] = useState<PdfScope>("filtered");
  const [phase, setPhase] = useState<Phase>(null);
  const [percent, setPercent] = useState(0);
  const [error, setError] = useState<string | null>(null);
  // Set while the rows of a choice over the limit are counted, before any preparing.
  const [counting, setCounting] = useState(false);
  const controller = useRef<AbortController | null>(null);
  const saving = useRef(false);
  const dialog = useRef<HTMLDivElement>(null);

  // Focus moves into the dialog and returns to where it was on close.
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    dialog.current?.focus();
    return () => {
      controller.current?.abort();
      before?.focus?.();
    };
  }, []);

  const count = view === "messages" ? source.frames.length : source.messages.length;
  const reserveLargeNote = source.frames.length > LARGE_LOG || source.messages.length > LARGE_LOG;
  const busy = phase !== null;
  const locked = busy || counting;

  const close = () => {
    if (saving.current) return;
    controller.current?.abort();
    onClose();
  };

  const runExport = async () => {
    if (controller.current) return;
    const ctl = new AbortController();
    controller.current = ctl;
    const signal = ctl.signal;
    setError(null);
    const limit = exportLimits.pdfRows;
    const tooMany = (rows: number) =>
      setError(t("pdf_export.too_many", { count: formatNumber(rows), limit: formatNumber(limit) }));
    try {
      // A choice whose rows cannot fit is refused before anything is prepared:
      // the rows, the limit and how to narrow them. Only a choice with more
      // records than the limit is counted (its filter may leave fewer rows).
      if (count > limit) {
        setCounting(true);
        const rows = await countPdfRows(source, view, scope, signal);
        if (signal.aborted) return;
        setCounting(false);
        if (rows > limit) {
          tooMany(rows);
          return;
        }
      }
      setPercent(0);
      setPhase("preparing");
      const locale = i18next.resolvedLanguage ?? i18next.language ?? "en";
      const plan = await deps.prepare(source, view, scope, locale, reportCopy(locale), signal, setPercent);
      const rows = plan.header.rows.count;
      if (rows === 0) {
        setError(t("pdf_export.empty"));
        return;
      }
      if (rows > limit) {
        tooMany(rows);
        return;
      }
      const path = await deps.chooseFile(
        pdfFileName(source.sourceName, view),
        [{ name: "PDF", extensions: ["pdf"] }],
        t("pdf_export.title"),
      );
      if (signal.aborted || path === null) return;
      setPercent(0);
      setPhase("rendering");
      const parts = await deps.typeset(plan, signal, setPercent);
      if (signal.aborted) return;
      saving.current = true;
      setPhase("saving");
      await deps.writeParts(path, parts);
      saving.current = false;
      onClose();
    } catch (e) {
      if (!signal.aborted && !isAbortError(e)) setError(t("pdf_export.error", { message: errorText(e) }));
    } finally {
      saving.current = false;
      if (!signal.aborted) {
        controller.current = null;
        setCounting(false);
        setPhase(null);
      }
    }
  };

  const option = (
    name: string,
    value: string,
    selected: boolean,
    disabled: boolean,
    label: string,
    help: string | null,
    pick: () => void,
  ) => (
    <label className={`pdf-export-option${selected ? " selected" : ""}${disabled ? " disabled" : ""}`}>
      <input
        type="radio"
        name={name}
        value={value}
        checked={selected}
        disabled={disabled}
        onChange={() => {
          pick();
          setError(null);
        }}
      />
      <span>{label}</span>
      {help ? <span className="pdf-export-secondary">{help}</span> : null}
    </label>
  );

  const phaseText =
    phase === "preparing"
      ? t("pdf_export.preparing", { percent })
      : phase === "rendering"
        ? t("pdf_export.rendering", { percent })
        : phase === "saving"
          ? t("pdf_export.saving")
          : "";

  return (
    <div
      className="pdf-export-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div
        ref={dialog}
        className="pdf-export-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="pdf-export-title"
        tabIndex={-1}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            close();
          }
        }}
      >
        <div className="pdf-export-content">
          <div className="pdf-export-header">
            <FileText size={20} aria-hidden="true" />
            <h2 id="pdf-export-title">{t("pdf_export.title")}</h2>
            <button
              type="button"
              className="pdf-export-close"
              aria-label={t("pdf_export.close")}
              disabled={phase === "saving"}
              onClick={close}
            >
              <X size={18} aria-hidden="true" />
            </button>
          </div>
          <p className="pdf-export-secondary">{t("pdf_export.description")}</p>
          <p className="pdf-export-source" title={source.sourceName}>
            {source.sourceName}
          </p>
          <fieldset className="pdf-export-options" disabled={locked}>
            <legend>{t("pdf_export.content")}</legend>
            {option(
              "pdf-view",
              "messages",
              view === "messages",
              source.frames.length === 0,
              t("pdf_export.messages"),
              t("pdf_export.messages_help"),
              () => setView("messages"),
            )}
            {option(
              "pdf-view",
              "transport",
              view === "transport",
              source.messages.length === 0,
              t("pdf_export.transport"),
              t("pdf_export.transport_help"),
              () => setView("transport"),
            )}
          </fieldset>
          <fieldset className="pdf-export-options" disabled={locked}>
            <legend>{t("pdf_export.scope")}</legend>
            {option("pdf-scope", "filtered", scope === "filtered", false, t("pdf_export.filtered"), null, () =>
              setScope("filtered"),
            )}
            {option("pdf-scope", "all", scope === "all", false, t("pdf_export.all"), null, () => setScope("all"))}
          </fieldset>
          <p className="pdf-export-secondary">{t("pdf_export.scope_help")}</p>
          <p className="pdf-export-secondary">{t("pdf_export.snapshot")}</p>
          <p className="pdf-export-count">{t("pdf_export.available", { count: formatNumber(count) })}</p>
          {reserveLargeNote ? (
            // Kept in place, unseen, while the other content is the large one: the dialog keeps
            // its size when the content changes, and Export stays under the pointer.
            <p
              className="pdf-export-secondary"
              style={count > LARGE_LOG ? undefined : { visibility: "hidden" }}
              aria-hidden={count > LARGE_LOG ? undefined : true}
              data-large-note={count > LARGE_LOG ? "shown" : "reserved"}
            >
              {t("pdf_export.large")}
            </p>
          ) : null}
          {busy ? (
            <div className="pdf-export-progress" role="status" aria-live="polite">
              <span>{phaseText}</span>
              <progress max={100} value={phase === "saving" ? 100 : percent} />
            </div>
          ) : null}
          {error ? (
            <p className="pdf-export-error" role="alert">
              {error}
            </p>
          ) : null}
          <div className="pdf-export-actions">
            <button type="button" disabled={phase === "saving"} onClick={close}>
              {t("pdf_export.cancel")}
            </button>
            <button type="button" className="primary" disabled={locked || count === 0} onClick={() => void runExport()}>
              <FileText size={16} aria-hidden="true" />
              {t("pdf_export.export")}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
