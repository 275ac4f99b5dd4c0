// The record of the loaded source, held outside React so that a running load
// reads the current token synchronously; the root view subscribes to it.

import type { LogMetadata } from "../../logs";

export interface LoadState {
  /** File name or the example log's name; null for a live capture. */
  sourceName: string | null;
  /** Full path of the loaded file; null for the example log and live captures. */
  sourcePath: string | null;
  /** Version key of the file as read at the start of the last successful load. */
  fileVersion: string | null;
  /** Message of the last failed automatic reload. */
  reloadError: string | null;
  loadToken: number;
  loadInProgress: boolean;
  isLoading: boolean;
  loadingText: string;
  messageOnly: boolean;
  metadata: LogMetadata | null;
  metadataDialogOpen: boolean;
  dropActive: boolean;
}

export const initialLoadState: LoadState = {
  sourceName: null,
  sourcePath: null,
  fileVersion: null,
  reloadError: null,
  loadToken: 0,
  loadInProgress: false,
  isLoading: false,
  loadingText: "",
  messageOnly: false,
  metadata: null,
  metadataDialogOpen: false,
  dropActive: false,
};

export class LoadStateStore {
  private current: LoadState = initialLoadState;
  private layout: LoadState = initialLoadState;
  private readonly listeners = new Set<() => void>();

  get state(): LoadState {
    return this.current;
  }

  update(patch: Partial<LoadState>): void {
    this.current = { ...this.current, ...patch };
    for (const key of Object.keys(patch)) {
      if (key !== "loadingText") {
        this.layout = this.current;
        break;
      }
    }
    for (const l of [...this.listeners]) l();
  }

  /** Starts a load: every earlier load becomes stale. Returns the new token. */
  nextToken(): number {
    const token = this.current.loadToken + 1;
    this.update({ loadToken: token });
    return token;
  }

  /** The load-state part of clearing the capture: supersedes any load and forgets the source. */
  clear(): void {
    this.update({
      loadToken: this.current.loadToken + 1,
      loadInProgress: false,
      reloadError: null,
      fileVersion: null,
      isLoading: false,
      loadingText: "",
      sourceName: null,
      sourcePath: null,
      messageOnly: false,
      metadata: null,
    });
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): LoadState => this.current;

  /**
   * The state as the root view lays it out: a new object only when something
   * other than `loadingText` changed (its `loadingText` may be behind). A
   * reader reports progress every few milliseconds; only the overlay's text
   * has to be drawn again for that, not the whole window.
   */
  getLayoutSnapshot = (): LoadState => this.layout;
}
