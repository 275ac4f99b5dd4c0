// The shell's native dialogs, as typed functions.

import { invokeCommand } from "./ipc";

export interface AskOptions {
  title: string;
  kind: "info" | "warning" | "error";
}

/** A yes/no question in a native dialog; resolves with true for yes. */
export async function askDialog(message: string, options: AskOptions): Promise<boolean> {
  return (await invokeCommand<boolean>("plugin:dialog|ask", { message, title: options.title, kind: options.kind })) === true;
}
