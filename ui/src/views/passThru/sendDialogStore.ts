// Where the Send Frames dialog keeps its inputs: browser storage and a JSON
// file in the program's configuration folder. The file wins key by key.

import { appConfigDir, exists, joinPath, mkdir, readTextFile, writeTextFile } from "../../host";
import {
  SEND_DIALOG_FILE,
  SEND_DIALOG_STORAGE_KEY,
  defaultSendDialogState,
  mergeSendDialogState,
  parseStoredState,
  serializeSendDialogState,
  type SendDialogState,
} from "./sendFrames";

export interface SendDialogStorage {
  load(): Promise<SendDialogState>;
  save(state: SendDialogState): Promise<void>;
}

export interface SendDialogStoreDeps {
  browser: () => Pick<Storage, "getItem" | "setItem"> | null;
  folder: () => Promise<string>;
  exists: (path: string) => Promise<boolean>;
  mkdir: (path: string) => Promise<void>;
  readTextFile: (path: string) => Promise<string>;
  writeTextFile: (path: string, text: string) => Promise<void>;
}

const hostDeps: SendDialogStoreDeps = {
  browser: () => (typeof localStorage === "undefined" ? null : localStorage),
  folder: async () => joinPath(await appConfigDir(), "quorvane"),
  exists,
  mkdir: (p) => mkdir(p, true),
  readTextFile,
  writeTextFile,
};

export function createSendDialogStorage(deps: SendDialogStoreDeps = hostDeps): SendDialogStorage {
  let chain: Promise<void> = Promise.resolve();
  const filePath = async () => {
    const folder = await deps.folder();
    return { folder, file: `${folder}/${SEND_DIALOG_FILE}` };
  };
  return {
    async load() {
      let state = { ...defaultSendDialogState };
      try {
        state = mergeSendDialogState(state, parseStoredState(deps.browser()?.getItem(SEND_DIALOG_STORAGE_KEY) ?? null));
      } catch {
        // Unreadable storage: the defaults stand.
      }
      try {
        const { file } = await filePath();
        if (await deps.exists(file))
          state = mergeSendDialogState(state, parseStoredState(await deps.readTextFile(file)));
      } catch {
        // A missing or unreadable file leaves the browser copy.
      }
      return state;
    },
    save(state) {
      const text = serializeSendDialogState(state);
      // Writes go one after another, so the file ends with the newest state.
      chain = chain.then(async () => {
        try {
          deps.browser()?.setItem(SEND_DIALOG_STORAGE_KEY, text);
        } catch {
          // The file copy still follows.
        }
        try {
          const { folder, file } = await filePath();
          if (!(await deps.exists(folder))) await deps.mkdir(folder);
          await deps.writeTextFile(file, text);
        } catch (err) {
          console.error("Failed to save send dialog settings:", err);
        }
      });
      return chain;
    },
  };
}
