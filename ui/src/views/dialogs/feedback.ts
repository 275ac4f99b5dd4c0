// Send Feedback: a prepared mail with system information and, when a file
// from disk is loaded, that file shown in the file manager so that the user
// can attach it. Failures only reach the console: the user sees nothing, and
// a file that cannot be shown also means no mail.

import { openUrl, revealInFileManager } from "../../host";

/** The build's feedback recipient ("" leaves it to the user). */
export const FEEDBACK_ADDRESS: string = __QUORVANE_FEEDBACK_ADDRESS__;
export const FEEDBACK_SUBJECT = "Quorvane Feedback";

export interface FeedbackContext {
  version: string;
  /** The web view's platform text. */
  platform: string;
  userAgent: string;
  /** The loaded source's display name; null when nothing is loaded. */
  loadedFileName: string | null;
  /** The loaded file's path; null for nothing loaded and for the example log. */
  loadedFilePath: string | null;
}

export function feedbackBody(ctx: FeedbackContext): string {
  const lines = [
    "--- Please describe your feedback below ---",
    "",
    "",
    "",
    "--- System Information (auto-filled) ---",
    `App Version: ${ctx.version || "unknown"}`,
    `Platform: ${ctx.platform}`,
    `User Agent: ${ctx.userAgent}`,
  ];
  if (ctx.loadedFileName && ctx.loadedFilePath) {
    lines.push(
      "",
      "--- Loaded File ---",
      `File: ${ctx.loadedFileName}`,
      "",
      "The file has been revealed in Finder \u2013 drag it into this email to attach.",
    );
  } else if (ctx.loadedFileName) {
    lines.push("", `Loaded: ${ctx.loadedFileName} (example log)`);
  }
  return lines.join("\n");
}

export function feedbackMailto(ctx: FeedbackContext, address: string = FEEDBACK_ADDRESS): string {
  return `mailto:${address}?subject=${encodeURIComponent(FEEDBACK_SUBJECT)}&body=${encodeURIComponent(feedbackBody(ctx))}`;
}

export interface FeedbackOps {
  reveal: (path: string) => Promise<void>;
  open: (url: string) => Promise<void>;
  wait: (ms: number) => Promise<void>;
  address: string;
}

const defaultOps: FeedbackOps = {
  reveal: revealInFileManager,
  open: openUrl,
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  address: FEEDBACK_ADDRESS,
};

/** Shows the loaded file (and waits for that), pauses 300 ms, then opens the mail. */
export async function sendFeedback(ctx: FeedbackContext, ops: Partial<FeedbackOps> = {}): Promise<void> {
  const { reveal, open, wait, address } = { ...defaultOps, ...ops };
  try {
    const url = feedbackMailto(ctx, address);
    if (ctx.loadedFilePath) await reveal(ctx.loadedFilePath);
    await wait(300);
    await open(url);
  } catch (err) {
    console.error("Failed to open mail client:", err);
  }
}
