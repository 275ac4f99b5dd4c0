import { CircleX, Puzzle } from "lucide-react";
import { useTranslation } from "react-i18next";
import { type PluginLoadFailure, type RegisteredPlugin } from "../../engine";
import { CloseButton, Modal } from "../chrome";

export interface PluginInfoDialogProps {
  /** A loaded plug-in, or … */
  plugin?: RegisteredPlugin | null;
  /** … a plug-in file that failed to load. */
  failure?: PluginLoadFailure | null;
  onClose: () => void;
}

function text(v: unknown): string | undefined {
  return typeof v === "string" && v.length > 0 ? v : undefined;
}

/** Details of a loaded plug-in or of a failed plug-in file, as a modal overlay. */
export function PluginInfoDialog({ plugin, failure, onClose }: PluginInfoDialogProps) {
  const { t } = useTranslation();
  if (!plugin && !failure) return null;
  const path = plugin ? plugin.filePath : failure!.filePath;
  const pathLine = (
    <p className="truncate text-xs text-slate-400" title={path}>
      <span className="mr-1">{t("app.dialog.plugin_info.path_label", { defaultValue: "Path:" })}</span>
      <span className="font-mono">{path}</span>
    </p>
  );
  return (
    <Modal
      onClose={onClose}
      overlay={{ "data-testid": "plugin-info-overlay" }}
      className="w-full max-w-[28rem] rounded-lg bg-slate-800 p-5 shadow-xl"
    >
      <div className="mb-4 flex items-center gap-2">
        {plugin ? (
          <Puzzle size={20} className="text-green-400" aria-hidden="true" />
        ) : (
          <CircleX size={20} className="text-red-400" aria-hidden="true" />
        )}
        <h2 className="flex-1 text-lg font-semibold text-white">
          {t("app.dialog.plugin_info.title", { defaultValue: "Plugin Info" })}
        </h2>
        <CloseButton label="Close" onClick={onClose} />
      </div>
      {plugin ? (
        <div className="space-y-2">
          <h3 className="text-base font-semibold text-white">{text(plugin.title) ?? String(plugin.name)}</h3>
          {text(plugin.subtitle) && <p className="text-sm text-slate-300">{plugin.subtitle}</p>}
          {text(plugin.description) && <p className="text-sm text-slate-300">{plugin.description}</p>}
          <div className="space-y-1 pt-2">
            <p className="text-xs text-slate-400">
              <span className="mr-1">{t("app.dialog.plugin_info.id_label", { defaultValue: "ID:" })}</span>
              <span className="font-mono">{String(plugin.id)}</span>
            </p>
            <p className="text-xs text-slate-400">
              <span className="mr-1">{t("app.dialog.plugin_info.version_label", { defaultValue: "Version:" })}</span>
              <span className="font-mono">{String(plugin.version)}</span>
            </p>
            {pathLine}
          </div>
        </div>
      ) : (
        <div className="space-y-2">
          <h3 className="text-base font-semibold text-red-400">
            {t("app.dialog.plugin_info.failed_title", { defaultValue: "Failed to Load" })}
          </h3>
          <p className="text-sm text-slate-300">{failure!.fileName}</p>
          <pre className="whitespace-pre-wrap break-words rounded border border-red-800 bg-red-950/50 p-2 font-mono text-xs text-red-300">
            {failure!.error}
          </pre>
          {pathLine}
        </div>
      )}
    </Modal>
  );
}
