// Watching a loaded file for changes: a version key from the file's status,
// and a poller that reloads once a new key has stayed the same for a second.

import type { FileStatus } from "../../host";

/** A new key must read the same on two polls at least this far apart. */
export const SETTLE_MS = 1_000;
/** After a reload that returned false, the next try waits this long. */
export const RETRY_MS = 3_000;
/** How often the root view polls a loaded file. */
export const POLL_INTERVAL_MS = 1_000;

function part(v: number | null): string {
  return v === null ? "" : String(v);
}

/**
 * Size, modification time, creation time, device and inode joined with ":";
 * a part the file system does not supply is empty. Keys compare as texts.
 */
export function fileVersionKey(status: FileStatus): string {
  return [status.size, part(status.mtime), part(status.birthtime), part(status.dev), part(status.ino)].join(":");
}

export interface FileChangePollerConfig {
  /** The key of the file as it was last loaded. */
  version: string;
  readVersion: () => Promise<string>;
  /** Evaluated at each poll and again right before a reload. */
  canReload: () => boolean;
  /** Loads the file; true when its content was committed. */
  reload: (version: string, signal: AbortSignal) => Promise<boolean>;
  onError: (error: unknown) => void;
  onRecovered?: () => void;
  /** Clock in milliseconds. */
  now?: () => number;
}

export class FileChangePoller {
  private accepted: string;
  private candidate: string | null = null;
  private candidateSince = 0;
  private retryAt = 0;
  private busy = false;
  private failed = false;
  private readonly controller = new AbortController();
  private readonly now: () => number;

  constructor(private readonly config: FileChangePollerConfig) {
    this.accepted = config.version;
    this.now = config.now ?? Date.now;
  }

  get stopped(): boolean {
    return this.controller.signal.aborted;
  }

  /** Ends the watch; a reload in progress sees its signal aborted. */
  stop(): void {
    this.controller.abort();
  }

  async poll(): Promise<void> {
    const c = this.config;
    if (this.busy || this.stopped || !c.canReload()) return;
    this.busy = true;
    try {
      const current = await c.readVersion();
      if (this.stopped) return;
      if (this.failed) {
        this.failed = false;
        c.onRecovered?.();
      }
      if (current === this.accepted) {
        this.candidate = null;
        return;
      }
      if (current !== this.candidate) {
        this.candidate = current;
        this.candidateSince = this.now();
        this.retryAt = 0;
        return;
      }
      const now = this.now();
      if (now - this.candidateSince < SETTLE_MS || now < this.retryAt || !c.canReload()) return;
      const ok = await c.reload(current, this.controller.signal);
      if (ok) {
        this.accepted = current;
        this.candidate = null;
      } else {
        this.retryAt = this.now() + RETRY_MS;
      }
    } catch (error) {
      this.candidate = null;
      this.failed = true;
      if (!this.stopped) c.onError(error);
    } finally {
      this.busy = false;
    }
  }
}
