// Bringing a log into the capture: the open dialog, a drop and the recent
// list end in `loadLogFile`, which reads the file with the reader `loadLog`
// chooses (or has the native side analyse a network capture), checks it did
// not change meanwhile and replaces the capture in one step; the example log
// takes the same last steps. Every load takes a token; a newer load, the example log or a
// cleared capture make an older load stale, and a stale load commits nothing
// and reports nothing.

import i18next from "i18next";
import { looksLikeTp20, type FilterState, type TransportMessage } from "../../engine";
import type { AnalysisMessage, CapturePart, FrameLog, LinkTypeCount, LogMetadata, ProgressCallback } from "../../logs";
import { LogRefusedError, MAX_LOG_BYTES, analysisMessages, loadLog, loadLogText, megabytes } from "../../logs";
import type { CaptureContent, CaptureCore } from "../../capture";
import type { FileFilter, FileStatus, FileStream, IpcEvent, UnlistenFn } from "../../host";
import type { TableSelection } from "../../views";
import { exampleLog, EXAMPLE_LOG_NAME } from "./exampleLog";
import type { LoadStateStore } from "./loadState";
import { fileVersionKey } from "./poller";
import { readerTextKeys } from "./texts";

export interface LoadOptions {
  /** A reload started by the poller. */
  automatic?: boolean;
  /** The version key the poller observed. */
  version?: string;
  signal?: AbortSignal;
}

/** What the native pcapng analysis returns. */
export interface PcapngResult {
  isotpMessages: AnalysisMessage[];
  metadata: Record<string, unknown> & { messageCount?: number; packetCount?: number };
  /** The packets of each link type the capture's interfaces have. */
  linkTypes?: LinkTypeCount[];
  /** Set when the capture ends inside a block: where that block starts and how much of it the file holds. */
  truncated?: { offset: number; bytes: number } | null;
}

/** The analysis' result with its messages as the interface holds them. */
export type ImportedPcapng = Omit<PcapngResult, "isotpMessages"> & { isotpMessages: TransportMessage[] };

export type TranslateFn = (key: string, values?: Record<string, unknown>) => string;

/** What the flows use of the root view and the host; tests pass fakes. */
export interface LoadEnvironment {
  core: Pick<CaptureCore, "store" | "replaceCapture">;
  loadState: LoadStateStore;
  editFilter: (changes: Partial<FilterState>) => void;
  updateSelection: (change: (s: TableSelection) => TableSelection) => void;
  /** Whether a live source is active. */
  liveActive: () => boolean;
  /** Ends whatever is live and marks the status inactive. */
  endLiveSource: () => Promise<void>;
  addRecentFile: (path: string) => void;
  recentFiles: () => readonly string[];
  statFile: (path: string) => Promise<FileStatus>;
  /** The file's bytes, piece by piece (read no further than the reader needs). */
  readFileStream: (path: string) => Promise<FileStream>;
  parsePcapng: (path: string) => Promise<PcapngResult>;
  listenEvent: (name: string, handler: (event: IpcEvent<unknown>) => void) => Promise<UnlistenFn>;
  /** The open-file dialog, titled with the action that opened it. */
  openFileDialog: (filters: FileFilter[], title: string) => Promise<string | null>;
  confirm: (message: string, title: string) => Promise<boolean>;
  alert: (message: string) => void;
  t?: TranslateFn;
  /** Waits (the overlay paints meanwhile). */
  sleep?: (ms: number) => Promise<void>;
  /** Resolves after the next animation frame. */
  nextFrame?: () => Promise<void>;
}

export const PCAPNG_PROGRESS_EVENT = "pcapng-progress";
const PAINT_WAIT_MS = 50;
const PCAPNG_WAIT_MS = 25;
const MB = 1_048_576;

class SupersededError extends Error {
  constructor() {
    super("File load superseded");
    this.name = "AbortError";
  }
}

/** Last component of the path, split at "/" and "\"; the whole path when that is empty. */
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/);
  const last = parts[parts.length - 1];
  return last === "" ? path : last;
}

/** A count grouped in the web view's default locale. */
function grouped(n: number): string {
  return new Intl.NumberFormat().format(n);
}

function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === "string" ? err : String(err);
}

/** The malformed-line notice for a loaded file. */
export function malformedLinesAlert(
  file: string,
  count: number,
  sample: readonly number[] | undefined,
  t: TranslateFn = defaultT,
): string {
  const formattedCount = grouped(count);
  if (!sample || sample.length === 0) return t("app.alert.malformed_lines_no_sample", { file, formattedCount });
  return t("app.alert.malformed_lines_sample", { file, formattedCount, sample: sample.join(", ") });
}

function defaultT(key: string, values?: Record<string, unknown>): string {
  return i18next.t(key, { ...values, interpolation: { escapeValue: false } }) as string;
}

/**
 * Longest wait for an animation frame. A busy or hidden web view may give
 * none for seconds (WebKitGTK on a loaded machine gave the first one 3-4 s
 * after a large log was committed); the overlay then closes without it.
 */
const FRAME_WAIT_MS = 100;

function defaultNextFrame(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, FRAME_WAIT_MS);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

function defaultSleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export class LoadFlows {
  private readonly t: TranslateFn;
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly nextFrame: () => Promise<void>;

  constructor(private readonly env: LoadEnvironment) {
    this.t = env.t ?? defaultT;
    this.sleep = env.sleep ?? defaultSleep;
    this.nextFrame = env.nextFrame ?? defaultNextFrame;
  }

  private setText(loadingText: string): void {
    this.env.loadState.update({ loadingText });
  }

  // -------------------------------------------------------------------------
  // Commits

  /** Replaces the capture with a loaded log and records it as the loaded source. */
  private commit(content: CaptureContent, name: string, path: string | null, metadata: LogMetadata): void {
    this.env.core.replaceCapture(content);
    this.env.loadState.update({
      sourceName: name,
      ...(path !== null ? { sourcePath: path } : {}),
      messageOnly: content.kind === "messages",
      metadata,
    });
  }

  /**
   * Commits a log's frames once `verify` (the file did not change) passes;
   * a manual load then turns TP 2.0 decoding on for a CL1000 log that looks
   * like TP 2.0 traffic and tells of malformed lines.
   */
  private async commitFrameLog(
    log: FrameLog,
    name: string,
    path: string | null,
    automatic: boolean,
    verify?: (warnings: number, warningLines: number[]) => Promise<void>,
  ): Promise<void> {
    this.setText(this.t("app.loading.loading_frames", { formattedCount: grouped(log.columns.length) }));
    await this.sleep(PAINT_WAIT_MS);
    await verify?.(log.warnings, log.warningLines);
    this.commit(log, name, path, log.metadata);
    if (automatic) return;
    if (log.format === "cl1000") {
      const head = log.columns.appendFramesTo([], 0, Math.min(2000, log.columns.length));
      if (looksLikeTp20(head)) this.env.editFilter({ showIsoTp: true, showHints: true, isotpAddressing: "tp20" });
    }
    if (log.warnings > 0) this.env.alert(malformedLinesAlert(name, log.warnings, log.warningLines, this.t));
  }

  // -------------------------------------------------------------------------
  // Readers

  /** Runs the native pcapng analysis, passing its progress on. */
  async importPcapng(path: string, onProgress?: ProgressCallback): Promise<ImportedPcapng> {
    let unlisten: UnlistenFn | null = null;
    if (onProgress) {
      unlisten = await this.env.listenEvent(PCAPNG_PROGRESS_EVENT, (e) => {
        const p = e.payload as { percent?: number; count?: number } | null;
        if (p && typeof p.percent === "number" && typeof p.count === "number") onProgress(p.percent, p.count);
      });
    }
    try {
      onProgress?.(0, 0);
      const result = await this.env.parsePcapng(path);
      onProgress?.(100, result.metadata?.messageCount ?? 0);
      return { ...result, isotpMessages: analysisMessages(result.isotpMessages) };
    } finally {
      unlisten?.();
    }
  }

  /** Reads the example log (CL1000 text) and commits it; rejects on failure. */
  private async loadExampleText(): Promise<void> {
    const label = this.t("app.example_log_label");
    const keys = readerTextKeys("cl1000");
    this.setText(this.t(keys.size, { label, size: (exampleLog.length / MB).toFixed(1) }));
    await this.sleep(PAINT_WAIT_MS);
    const log = await loadLogText(
      exampleLog,
      (percent, count) => this.setText(this.t(keys.progress, { label, percent, formattedCount: grouped(count) })),
      "cl1000",
    );
    if (log.kind !== "frames") throw new Error("Failed to load file");
    await this.commitFrameLog(log, this.t("app.example_log_name", { defaultValue: EXAMPLE_LOG_NAME }), null, false);
  }

  /** Why a file did not open, in the interface language. */
  private refusalText(err: LogRefusedError): string {
    const file = err.fileName;
    if (err.reason === "too-large")
      return this.t("app.alert.too_large", { file, size: megabytes(err.size), limit: megabytes(MAX_LOG_BYTES) });
    const formats = this.t("app.alert.formats_read");
    if (err.reason === "no-messages")
      return this.t("app.alert.no_messages", { file, formats, contents: this.captureContents(err.parts) });
    if (err.skipped === 0) return this.t("app.alert.no_frames", { file, formats });
    return this.t("app.alert.no_frames_skipped", { file, formats, formattedCount: grouped(err.skipped) });
  }

  /** What a refused capture holds: its packets by link type. */
  private captureContents(parts: readonly CapturePart[]): string {
    if (parts.length === 0) return this.t("app.alert.capture_no_packets");
    return parts
      .map(({ linkType, packets }) => {
        const values = { count: packets, formattedCount: grouped(packets) };
        return linkType === undefined
          ? this.t("app.alert.capture_undescribed_packets", values)
          : this.t("app.alert.capture_link_type_packets", { ...values, linkType });
      })
      .join(", ");
  }

  // -------------------------------------------------------------------------
  // Loading a file

  /** Loads the file into the capture; true when its content was committed. Never rejects. */
  async loadLogFile(path: string, options: LoadOptions = {}): Promise<boolean> {
    const automatic = options.automatic === true;
    const ls = this.env.loadState;
    const token = ls.nextToken();
    ls.update({ loadInProgress: true });
    const superseded = () => ls.state.loadToken !== token || options.signal?.aborted === true;
    const check = () => {
      if (superseded()) throw new SupersededError();
    };
    const fileName = fileNameOf(path);
    try {
      const version = fileVersionKey(await this.env.statFile(path));
      check();
      if (options.version !== undefined && options.version !== version) return false;
      if (!automatic) ls.update({ isLoading: true });
      this.setText(this.t("app.loading.reading_file"));
      if (!automatic)
        this.env.updateSelection(() => ({
          selectedFrameIndex: null,
          measureFrameIndex: null,
          selectedMessageIndex: null,
        }));
      await this.sleep(PAINT_WAIT_MS);

      const verifyUnchanged = async (warnings = 0, warningLines: number[] = []) => {
        check();
        const now = fileVersionKey(await this.env.statFile(path));
        check();
        if (now !== version) throw new Error(this.t("app.file_reload.changed_during_read"));
        if (automatic && warnings > 0) throw new Error(malformedLinesAlert(fileName, warnings, warningLines, this.t));
      };

      // The reader's progress texts, once `loadLog` has chosen it.
      let keys = readerTextKeys("candump");
      let label: string | undefined;
      const log = await loadLog(
        fileName,
        async () => {
          const stream = await this.env.readFileStream(path);
          if (superseded()) stream.close();
          check();
          return stream;
        },
        {
          onReader: async (format, bytes) => {
            keys = readerTextKeys(format);
            label = keys.label === undefined ? undefined : this.t(keys.label);
            this.setText(this.t(keys.size, { label, size: (bytes / MB).toFixed(1) }));
            await this.sleep(PAINT_WAIT_MS);
          },
          onProgress: (percent, count) =>
            this.setText(this.t(keys.progress, { label, percent, formattedCount: grouped(count) })),
        },
      );

      if (log.kind === "pcapng") {
        this.setText(this.t("app.loading.parsing_pcapng"));
        await this.sleep(PCAPNG_WAIT_MS);
        const result = await this.importPcapng(path, (percent, count) =>
          this.setText(this.t("app.loading.processing_pcapng", { percent, formattedCount: grouped(count) })),
        );
        const packets = result.metadata.packetCount ?? 0;
        // Nothing to show: refused like a text log without frames, the log shown before stays.
        if (result.isotpMessages.length === 0)
          throw new LogRefusedError("no-messages", fileName, packets, result.linkTypes ?? []);
        // A capture cut short inside its last block: what came before it is
        // shown, with a notice (as malformed lines are; an automatic reload
        // keeps the log shown before and puts the notice in the banner).
        const cutNotice = result.truncated
          ? this.t("app.alert.capture_cut", { file: fileName, count: packets, formattedCount: grouped(packets) })
          : null;
        await verifyUnchanged();
        if (automatic && cutNotice !== null) throw new Error(cutNotice);
        this.commit({ kind: "messages", messages: result.isotpMessages }, fileName, path, {
          ...result.metadata,
          type: "pcapng",
        } as LogMetadata);
        if (!automatic) this.env.editFilter({ showIsoTp: true, showHints: true });
        if (!automatic && cutNotice !== null) this.env.alert(cutNotice);
      } else if (log.kind === "messages") {
        await verifyUnchanged(log.warnings, log.warningLines);
        this.commit(log, fileName, path, log.metadata);
        if (!automatic) {
          this.env.editFilter({
            showIsoTp: true,
            showHints: true,
            isotpAddressing: log.metadata.isotpAddressing ?? "normal",
          });
          if (log.warnings > 0) this.env.alert(malformedLinesAlert(fileName, log.warnings, log.warningLines, this.t));
        }
      } else {
        await this.commitFrameLog(log, fileName, path, automatic, verifyUnchanged);
      }

      check();
      ls.update({ fileVersion: version, reloadError: null });
      if (!automatic) {
        this.env.addRecentFile(path);
      } else {
        const count = ls.state.messageOnly ? 0 : this.env.core.store.frames.length;
        this.env.updateSelection((s) => ({
          selectedFrameIndex:
            s.selectedFrameIndex !== null && s.selectedFrameIndex < count ? s.selectedFrameIndex : null,
          measureFrameIndex: s.measureFrameIndex !== null && s.measureFrameIndex < count ? s.measureFrameIndex : null,
          selectedMessageIndex: null,
        }));
      }
      return true;
    } catch (err) {
      if (!superseded()) {
        console.error("Error loading file:", err);
        const message = err instanceof LogRefusedError ? this.refusalText(err) : errorMessage(err);
        if (automatic) ls.update({ reloadError: message });
        else this.env.alert(message || this.t("app.alert.failed_load_file"));
      }
      return false;
    } finally {
      if (ls.state.loadToken === token) {
        ls.update({ loadInProgress: false });
        if (!automatic) {
          await this.nextFrame();
          await this.nextFrame();
          if (ls.state.loadToken === token) ls.update({ isLoading: false, loadingText: "" });
        }
      }
    }
  }

  // -------------------------------------------------------------------------
  // Entry points

  /**
   * Before a file replaces the capture: a live source is ended, after the
   * user agreed. Returns false when the user declined.
   */
  private async endLiveFirst(question: string): Promise<boolean> {
    if (!this.env.liveActive()) return true;
    const ok = await this.env.confirm(this.t(question), this.t("app.confirm.disconnect_title"));
    if (!ok) return false;
    await this.env.endLiveSource();
    return true;
  }

  async openLogDialog(): Promise<void> {
    let path: string | null;
    try {
      if (!(await this.endLiveFirst("app.confirm.disconnect_load_file"))) return;
      path = await this.env.openFileDialog(
        [
          { name: this.t("app.file_filters.all_logs"), extensions: ["txt", "log", "pcapng", "csv"] },
          { name: this.t("app.file_filters.cl1000_log"), extensions: ["txt", "log"] },
          { name: this.t("app.file_filters.pcapng_capture"), extensions: ["pcapng"] },
          { name: this.t("app.file_filters.all_files", { defaultValue: "All Files" }), extensions: ["*"] },
        ],
        this.t("app.header.open_log"),
      );
    } catch (err) {
      console.error("Error in file dialog:", err);
      return;
    }
    if (typeof path === "string") await this.loadLogFile(path);
  }

  /** The recent-file entry at `index` (menu id "recent_<index>"); resolves with the load's outcome, or null when nothing was loaded. */
  async openRecentFile(index: string): Promise<boolean | null> {
    if (!/^\d+$/.test(index)) return null;
    const list = this.env.recentFiles();
    const i = Number(index);
    if (i >= list.length) return null;
    return this.openPath(list[i]);
  }

  /** Loads a path after a live source was ended with the user's consent. */
  async openPath(path: string): Promise<boolean | null> {
    try {
      if (!(await this.endLiveFirst("app.confirm.disconnect_load_file"))) return null;
    } catch (err) {
      console.error("Error ending the live source:", err);
      return null;
    }
    return this.loadLogFile(path);
  }

  /** The window's drag-and-drop events. */
  async handleFileDrop(event: { type: "enter" | "over" | "leave" | "drop"; paths?: readonly string[] }): Promise<void> {
    const paths = event.paths ?? [];
    const ls = this.env.loadState;
    switch (event.type) {
      case "enter":
        if (paths.length > 0) ls.update({ dropActive: true });
        return;
      case "leave":
        ls.update({ dropActive: false });
        return;
      case "drop":
        ls.update({ dropActive: false });
        if (paths.length > 0) await this.openPath(paths[0]);
        return;
      default:
        return;
    }
  }

  async loadExampleLog(): Promise<void> {
    const ls = this.env.loadState;
    try {
      if (!(await this.endLiveFirst("app.confirm.disconnect_load_example"))) return;
    } catch (err) {
      console.error("Error in file dialog:", err);
      return;
    }
    ls.nextToken();
    ls.update({ loadInProgress: false, sourcePath: null, fileVersion: null, reloadError: null });
    try {
      ls.update({ isLoading: true, loadingText: this.t("app.loading.loading_example") });
      this.env.updateSelection((s) => ({ ...s, selectedFrameIndex: null, selectedMessageIndex: null }));
      await this.sleep(PAINT_WAIT_MS);
      await this.loadExampleText();
      this.env.editFilter({ showIsoTp: true, showHints: true });
      await this.nextFrame();
      await this.nextFrame();
      ls.update({ isLoading: false, loadingText: "" });
    } catch (err) {
      console.error("Error loading example log:", err);
      this.env.alert(err instanceof Error ? err.message : this.t("app.alert.failed_load_example"));
      ls.update({ isLoading: false, loadingText: "" });
    }
  }
}
