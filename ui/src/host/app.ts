// The shell's application-level operations: the program's version, the
// system's URL opener, the file manager, the installed PDF handbook, closing
// the main window, and the native side's crash-report test.

import { invokeCommand } from "./ipc";

/** The program's version as the shell reports it. */
export async function appVersion(): Promise<string> {
  const v = await invokeCommand<unknown>("plugin:app|version");
  if (typeof v !== "string") throw "The program's version did not arrive as text";
  return v;
}

/** Opens a web page or a "mailto:" link with the system's default handler. */
export async function openUrl(url: string): Promise<void> {
  await invokeCommand("plugin:opener|open_url", { url });
}

/** Shows an existing file selected in the desktop's file manager. */
export async function revealInFileManager(path: string): Promise<void> {
  await invokeCommand("reveal_in_file_manager", { path });
}

/** Opens the installed PDF handbook of `language` ("en" or "de") in the desktop's PDF viewer. */
export async function openManual(language: "en" | "de"): Promise<void> {
  await invokeCommand("open_manual", { language });
}

/** Destroys the window at once, without a close request; the program ends with its only window. */
export async function destroyWindow(label = "main"): Promise<void> {
  await invokeCommand("plugin:window|destroy", { label });
}

/** Asks the native side to send its crash-report test event. */
export async function sendNativeTestEvent(): Promise<void> {
  await invokeCommand("sentry_test_event");
}
