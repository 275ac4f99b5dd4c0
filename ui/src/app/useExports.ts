// Saving and exporting inside the root view: the capture as a log, transfer
// payloads, the friendly log and the PDF report. Each is the root view's own
// unless a caller supplies its own flow.

import { useRef, useState } from "react";
import { isSmartCaptureActive, type CanFrame, type FilterState, type TransferSession } from "../engine";
import { exportFriendlyLog, saveCl1000Log, saveTransferData, takePdfSnapshot, type PdfExportSource } from "../exports";
import { frameListSnapshot, type CaptureCore } from "../capture";
import type { LogMetadata } from "../logs";
import type { AppActions } from "./app";

/**
 * The stored frames as an export reads them: a view of the store's columns
 * with the length fixed now, making a frame object only when one is read (the
 * store only appends; replacing the capture makes a new list).
 */
function storedFramesView(store: { frames: { get(i: number): CanFrame }; storedFrameCount: number }) {
  const list = store.frames;
  return { length: store.storedFrameCount, get: (i: number) => list.get(i) };
}

export interface ExportInputs<P> {
  core: CaptureCore<P>;
  source: { name: string | null; messageOnly: boolean; metadata: LogMetadata | null };
  filter: FilterState;
  appVersion: string;
  actions: AppActions;
}

export interface Exports {
  saveLog: () => void;
  saveTransfer: (payload: Uint8Array, session: TransferSession) => void;
  exportPdf: () => void;
  exportFriendlyLog: () => Promise<unknown>;
  /** What the open PDF export dialog reports on; null while it is closed. */
  pdfSource: PdfExportSource | null;
  closePdf: () => void;
}

export function useExports<P>({ core, source, filter, appVersion, actions }: ExportInputs<P>): Exports {
  const store = core.store;
  const sourceRef = useRef(source);
  sourceRef.current = source;
  const saveLog =
    actions.saveLog ??
    (() => {
      void saveCl1000Log(storedFramesView(core.store));
    });
  const saveTransfer =
    actions.saveTransferData ??
    ((payload: Uint8Array, session: TransferSession) => {
      const { name, metadata } = sourceRef.current;
      void saveTransferData(payload, session, { sourceName: name, metadata });
    });
  // The PDF export works on a snapshot that lives exactly as long as its dialog.
  const [pdfSource, setPdfSource] = useState<PdfExportSource | null>(null);
  const pdfOpen = useRef(false);
  pdfOpen.current = pdfSource !== null;
  const exportPdf =
    actions.exportPdf ??
    (() => {
      if (pdfOpen.current || (store.storedFrameCount === 0 && store.messages.length === 0)) return;
      pdfOpen.current = true;
      setPdfSource(
        takePdfSnapshot({
          frames: frameListSnapshot(store.frames, store.storedFrameCount),
          messages: store.messages,
          filter,
          smartCaptureEnabled: isSmartCaptureActive(filter.isotpAddressing, filter.smartHints, source.messageOnly),
          sourceName: source.name,
          appVersion,
          syntheticTimestamps: source.metadata?.syntheticTimestamps === true,
        }),
      );
    });
  const friendlyLog = () =>
    exportFriendlyLog({
      frames: storedFramesView(core.store),
      messages: core.store.messages,
      sourceName: sourceRef.current.name,
      appVersion,
    });
  return {
    saveLog,
    saveTransfer,
    exportPdf,
    exportFriendlyLog: friendlyLog,
    pdfSource,
    closePdf: () => setPdfSource(null),
  };
}
