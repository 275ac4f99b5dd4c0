// The shell's native dialogs, as typed functions.

import { invokeCommand } from "./ipc";

export interface AskOptions {
  title: string;
  kind: "info" | "warning" | "error";
}

/** A yes/no question in a native dialog; resolves with true for yes. */
export async function askDialog(message: string, options: AskOptions): Promise<boolean> {
  return (
    (await invokeCommand<boolean>("plugin:dialog|ask", { message, title: options.title, kind: options.kind })) === true
  );
}

/** One entry of a file dialog's type list; `extensions` without dots ("*" for every file). */
export interface FileFilter {
  name: string;
  extensions: string[];
}

/**
 * The open-file dialog with single selection, titled `title` when given (else
 * the toolkit's own title); resolves with the chosen path, or null when cancelled.
 */
export async function openFileDialog(filters: FileFilter[], title?: string): Promise<string | null> {
  const args = { filters, multiple: false, directory: false };
  const picked = await invokeCommand<unknown>("plugin:dialog|open", title === undefined ? args : { ...args, title });
  return typeof picked === "string" ? picked : null;
}

/**
 * The save-file dialog, titled `title` when given (else the toolkit's own
 * title); resolves with the chosen path, or null when cancelled.
 */
export async function saveFileDialog(
  defaultPath: string,
  filters: FileFilter[],
  title?: string,
): Promise<string | null> {
  const picked = await invokeCommand<unknown>(
    "plugin:dialog|save",
    title === undefined ? { defaultPath, filters } : { defaultPath, filters, title },
  );
  return typeof picked === "string" ? picked : null;
}
