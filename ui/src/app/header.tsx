import { FileText, FolderOpen, Info, LayoutDashboard, Pause, Play, Save, Search, Trash2 } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { PlatformInfo } from "../host";
import { IconButton, VersionBadge } from "../views";
import type { HeaderControl, HeaderControlId, StatusIndicator } from "./layout";

export interface HeaderProps {
  versionLabel: string;
  platform: PlatformInfo | null;
  controls: readonly HeaderControl[];
  status: StatusIndicator;
  onControl: (id: HeaderControlId) => void;
  onShowMetadata: () => void;
}

const icons: Record<HeaderControlId, ReactNode> = {
  pause: null,
  j1939: <LayoutDashboard size={16} aria-hidden="true" />,
  search: <Search size={16} aria-hidden="true" />,
  open: <FolderOpen size={16} aria-hidden="true" />,
  save: <Save size={16} aria-hidden="true" />,
  export: <FileText size={16} aria-hidden="true" />,
  clear: <Trash2 size={16} aria-hidden="true" />,
};

function controlClass(c: HeaderControl): string {
  const base = "rounded p-2 transition-colors disabled:cursor-not-allowed disabled:opacity-50";
  if (c.id === "pause")
    return `${base} ${c.active ? "bg-green-600 text-white hover:bg-green-500" : "bg-yellow-600 text-white hover:bg-yellow-500"}`;
  if ((c.id === "j1939" || c.id === "search") && c.active) return `${base} bg-blue-600 text-white`;
  return `${base} bg-slate-700 text-slate-300 hover:enabled:bg-slate-600`;
}

/** The title, the recording or source indicator and the main actions. */
export function Header({ versionLabel, platform, controls, status, onControl, onShowMetadata }: HeaderProps) {
  const { t } = useTranslation();
  return (
    <header
      className="grid grid-cols-[auto_1fr_auto] items-center border-b border-slate-700 bg-slate-800 px-4 py-3"
      data-header=""
    >
      <h1 className="flex items-baseline gap-2 font-bold text-white" data-title="">
        <span className="text-xl">
          <span className="text-blue-400">Quor</span>vane
        </span>{" "}
        <span className="inline-flex items-center gap-1.5 text-sm font-normal text-slate-400">
          Desktop · <VersionBadge label={versionLabel} platform={platform} />
        </span>
      </h1>
      <div />
      <div className="flex items-center gap-4">
        <div className="flex items-center gap-1 text-sm" data-status={status.kind}>
          {status.kind === "recording" && (
            <span className="animate-[qv-blink_2s_ease-in-out_infinite] text-red-400">{t("app.header.recording")}</span>
          )}
          {status.kind === "source" && (
            <>
              <span className="max-w-[24rem] truncate text-slate-300">{`\u{1F4C1} ${status.name}`}</span>
              {status.hasMetadata && (
                <IconButton
                  icon={Info}
                  size={14}
                  label={t("app.header.show_log_metadata")}
                  tooltip
                  onClick={onShowMetadata}
                  className="rounded p-1 text-slate-400 hover:text-white"
                />
              )}
            </>
          )}
        </div>
        <div className="flex items-center gap-1">
          {controls.map((c) => {
            const label = t(c.tooltipKey);
            return (
              <button
                key={c.id}
                type="button"
                title={label}
                aria-label={label}
                aria-pressed={c.id === "pause" || c.id === "j1939" || c.id === "search" ? c.active : undefined}
                disabled={!c.enabled}
                data-control={c.id}
                onClick={() => onControl(c.id)}
                className={controlClass(c)}
              >
                {c.id === "pause" ? (
                  c.active ? (
                    <Play size={16} aria-hidden="true" />
                  ) : (
                    <Pause size={16} aria-hidden="true" />
                  )
                ) : (
                  icons[c.id]
                )}
              </button>
            );
          })}
        </div>
      </div>
    </header>
  );
}
