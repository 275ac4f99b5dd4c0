import { FolderOpen } from "lucide-react";
import { useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { LoadStateStore } from "./loading";

/** Progress display for long work: covers the window, blocks input. Draws the text of `store` as it changes. */
export function LoadingOverlay({ store }: { store: LoadStateStore }) {
  const { t } = useTranslation();
  const text = useSyncExternalStore(store.subscribe, () => store.state.loadingText);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/70" data-overlay="loading">
      <div className="flex flex-col items-center gap-3 rounded-lg bg-slate-800 px-8 py-6 shadow-xl">
        <div className="h-12 w-12 animate-spin rounded-full border-4 border-blue-500 border-t-transparent" />
        <div className="text-lg font-semibold text-white">{t("app.loading.title")}</div>
        <div className="text-sm text-slate-400" data-loading-text="">
          {text}
        </div>
      </div>
    </div>
  );
}

/** Shown while a file is dragged over the window; mouse events pass through it. */
export function DropOverlay() {
  const { t } = useTranslation();
  return (
    <div
      className="pointer-events-none fixed inset-0 z-50 flex items-center justify-center border-4 border-dashed border-blue-500 bg-blue-500/20"
      data-overlay="drop"
    >
      <div className="flex flex-col items-center gap-2 rounded-lg bg-slate-800 px-8 py-6 text-center shadow-xl">
        <FolderOpen size={64} className="text-blue-400" aria-hidden="true" />
        <div className="text-lg font-semibold text-white">{t("app.drop.title")}</div>
        <div className="text-sm text-slate-400">{t("app.drop.subtitle")}</div>
      </div>
    </div>
  );
}

/** Under the header while automatic reloading of the loaded file is paused by a failure. */
export function ReloadBanner({ message }: { message: string }) {
  const { t } = useTranslation();
  return (
    <div className="log-file-reload-status" role="status">
      {t("app.file_reload.error", { message, interpolation: { escapeValue: false } })}
    </div>
  );
}
