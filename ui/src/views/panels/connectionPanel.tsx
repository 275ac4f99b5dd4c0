import { Radio, RefreshCw, Unplug, Usb, Wifi, WifiOff } from "lucide-react";
import { useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import {
  SOCKETCAN_BITRATES,
  SOCKETCAN_DATA_BITRATES,
  displayProperties,
  isValidHost,
  isValidPort,
  parseIntField,
  serviceDisplayName,
  type BannerTone,
  type DiscoveredService,
  type ReconnectCountdown,
  type StatusRecord,
} from "../../connection";
import { formatBytes, formatFixed, formatNumber } from "../../i18n";
import { Choice, ConnectButton, IconButton } from "../chrome";
import { ClearableInput } from "./clearableInput";
import { CanHealthStatus } from "./canHealthStatus";
import { CollapsiblePanel } from "./collapsiblePanel";
import { PassThruTab, type PassThruInputs } from "../passThru/passThruTab";

export type ConnectionTab = "tcp" | "socketcan" | "j2534";

export interface SocketcanInputs {
  interfaceName: string;
  interfaces: readonly string[];
  mode: "classic" | "fd";
  accessMode: "normal" | "listen_only";
  bitrate: number;
  dataBitrate: number;
  onInterfaceChange: (name: string) => void;
  onModeChange: (mode: "classic" | "fd") => void;
  onAccessModeChange: (mode: "normal" | "listen_only") => void;
  onBitrateChange: (bitrate: number) => void;
  onDataBitrateChange: (bitrate: number) => void;
  onConnect: () => void;
  onRefreshInterfaces: () => void;
}

export interface ConnectionPanelProps {
  status: StatusRecord;
  hasData: boolean;
  recordingIdFilter: string;
  onRecordingIdFilterChange: (text: string) => void;
  recordingFilterEditable: boolean;
  host: string;
  port: number;
  onHostChange: (host: string) => void;
  onPortChange: (port: number) => void;
  connecting: boolean;
  error: string | null;
  reconnectStatus: string | null;
  reconnectStatusTone: BannerTone;
  showReconnectCancel: boolean;
  onCancelReconnect: () => void;
  /** The countdown bar's share of the wait still left. */
  reconnectCountdown: ReconnectCountdown;
  discoveredServices: readonly DiscoveredService[];
  connectedService: DiscoveredService | null;
  /** Whether the TCP Connect button may be pressed (besides a connect in progress). */
  connectEnabled?: boolean;
  onConnect: () => void;
  onDisconnect: () => void;
  onShowServiceDialog: () => void;
  showStats: boolean;
  frameRate: number;
  busload: number | null;
  busloadReference: number;
  showBusload: boolean;
  connectionMode: ConnectionTab;
  onConnectionModeChange: (mode: ConnectionTab) => void;
  socketcan?: SocketcanInputs;
  /** Present where pass-thru adapters are offered. */
  passThru?: PassThruInputs;
  onSendFrames?: () => void;
  collapsed: boolean;
  onToggleCollapsed: () => void;
}

const TONE: Record<BannerTone, string> = {
  success: "bg-green-900/40 text-green-300",
  error: "bg-red-900/40 text-red-300",
  warning: "bg-amber-900/40 text-amber-300",
};

export interface ReconnectBannerProps {
  text: string;
  tone: BannerTone;
  countdown: ReconnectCountdown;
  showProgress: boolean;
}

/** The reconnect status line, with a bar that runs down to the next retry. */
export function ReconnectBanner({ text, tone, countdown, showProgress }: ReconnectBannerProps) {
  return (
    <div className={`mt-3 rounded p-2 text-xs ${TONE[tone]}`} data-reconnect-banner={tone}>
      <div>{text}</div>
      {showProgress && <CountdownBar countdown={countdown} />}
    </div>
  );
}

/** The bar alone follows the countdown's ticks. */
function CountdownBar({ countdown }: { countdown: ReconnectCountdown }) {
  const progress = useSyncExternalStore(countdown.subscribe, countdown.get);
  if (progress === null) return null;
  return (
    <div className="mt-1 h-1 overflow-hidden rounded bg-black/30">
      <div
        className="h-full bg-current transition-[width] duration-100 ease-linear"
        data-reconnect-progress={progress}
        style={{ width: `${progress * 100}%` }}
      />
    </div>
  );
}

/** A bit-rate field with its presets offered as suggestions; an empty field is 0. */
function BitrateField(p: {
  value: number;
  presets: readonly number[];
  listId: string;
  placeholder: string;
  disabled: boolean;
  onChange: (rate: number) => void;
  field: string;
}) {
  const { t } = useTranslation();
  return (
    <label className="flex items-center gap-2 text-xs">
      <input
        className="min-w-0 flex-1 rounded bg-slate-700 px-2 py-1 text-sm"
        list={p.listId}
        placeholder={p.placeholder}
        value={p.value === 0 ? "" : String(p.value)}
        disabled={p.disabled}
        onChange={(e) => p.onChange(parseIntField(e.target.value))}
        data-field={p.field}
      />
      {t("connection.socketcan.bitrate_unit")}
      <datalist id={p.listId}>
        {p.presets.map((v) => (
          <option key={v} value={v} />
        ))}
      </datalist>
    </label>
  );
}

function busloadClass(load: number | null): string {
  if (load === null) return "text-slate-500";
  if (load > 80) return "text-red-400";
  if (load > 50) return "text-yellow-400";
  return "text-white";
}

/** The live source: tabs, forms, connect and disconnect, reconnect banner, errors, statistics and CAN health. */
export function ConnectionPanel(p: ConnectionPanelProps) {
  const { t } = useTranslation();
  const { status } = p;
  const active = status.active;
  const tcp = p.connectionMode === "tcp";
  const loggers = p.discoveredServices.length;
  const tabs: ConnectionTab[] = [
    "tcp",
    ...(p.socketcan ? (["socketcan"] as const) : []),
    ...(p.passThru ? (["j2534"] as const) : []),
  ];
  const fieldsDisabled = active || p.connecting;
  const connectEnabled =
    !p.connecting && (p.connectEnabled ?? (loggers > 0 || (isValidHost(p.host) && isValidPort(p.port))));

  const passThruTab = p.connectionMode === "j2534" && p.passThru !== undefined;
  const klinePassThru = passThruTab && p.passThru?.options.protocol === "kline";
  // In the pass-thru tab a fault of the transport stands in the error box when
  // nothing else does, and only there: the health view then leaves it out.
  const transportError =
    passThruTab && !p.connecting && !p.error && status.transport_error ? status.transport_error : null;
  const health =
    transportError !== null && status.bus_health ? { ...status.bus_health, status_error: "" } : status.bus_health;
  const shownError = p.error || transportError;

  const icon =
    p.connectionMode === "socketcan" ? (
      <Radio size={18} aria-hidden="true" className={status.connected ? "text-green-400" : "text-slate-500"} />
    ) : passThruTab ? (
      status.connected ? (
        <Usb size={18} aria-hidden="true" className="text-green-400" data-icon="usb" />
      ) : (
        <Unplug size={18} aria-hidden="true" className="text-slate-500" data-icon="unplugged" />
      )
    ) : status.connected ? (
      <Wifi size={18} aria-hidden="true" className="text-green-400" />
    ) : (
      <WifiOff size={18} aria-hidden="true" className="text-slate-500" />
    );

  const loggerPill = tcp ? (
    !active && loggers > 0 ? (
      <button
        type="button"
        onClick={p.onShowServiceDialog}
        title={t("connection.tooltip.loggers_found", { count: loggers })}
        className="flex items-center gap-1 rounded-full bg-green-700 px-2 py-0.5 text-xs text-white hover:bg-green-600"
        data-logger-pill="button"
      >
        <Radio size={12} aria-hidden="true" />
        {loggers}
      </button>
    ) : (
      <span
        title={
          loggers > 0 ? t("connection.tooltip.loggers_found", { count: loggers }) : t("connection.tooltip.scanning")
        }
        className={`flex items-center gap-1 rounded-full px-2 py-0.5 text-xs ${loggers > 0 ? "bg-green-800 text-green-200" : "bg-slate-700 text-slate-400"}`}
        data-logger-pill="plain"
      >
        <Radio size={12} aria-hidden="true" />
        {loggers}
      </span>
    )
  ) : null;

  const disconnectButton = (
    <button
      type="button"
      onClick={p.onDisconnect}
      className="w-full rounded bg-red-600 py-2 text-sm font-medium text-white hover:bg-red-500"
    >
      {t("connection.button.disconnect")}
    </button>
  );

  let body;
  if (tcp) {
    const s = p.connectedService;
    body = (
      <div className="flex flex-col gap-2">
        <div className="flex gap-2">
          <input
            className="min-w-0 flex-[3] rounded bg-slate-700 px-2 py-1 text-sm"
            placeholder={t("connection.placeholder.host")}
            value={p.host}
            disabled={fieldsDisabled}
            onChange={(e) => p.onHostChange(e.target.value)}
            data-field="host"
          />
          <input
            className="min-w-0 flex-1 rounded bg-slate-700 px-2 py-1 text-sm"
            placeholder={t("connection.placeholder.port")}
            value={p.port === 0 ? "" : String(p.port)}
            disabled={fieldsDisabled}
            onChange={(e) => p.onPortChange(parseIntField(e.target.value))}
            data-field="port"
          />
        </div>
        {active ? (
          p.showReconnectCancel ? (
            <button
              type="button"
              onClick={p.onCancelReconnect}
              className="w-full rounded bg-amber-600 py-2 text-sm font-medium text-white hover:bg-amber-500"
            >
              {t("connection.button.stop_reconnect")}
            </button>
          ) : (
            disconnectButton
          )
        ) : (
          <ConnectButton
            connecting={p.connecting}
            idleLabel={loggers > 1 ? t("connection.button.connect_select") : undefined}
            disabled={!connectEnabled}
            onClick={p.onConnect}
            data-action="connect"
          />
        )}
        {active &&
          (s ? (
            <div className="text-xs text-slate-300" data-connected-service="">
              <div className="font-medium">{serviceDisplayName(s.instanceName)}</div>
              <div>
                {status.host}:{status.port}
              </div>
              {displayProperties(s.properties).map(([k, v]) => (
                <div key={k}>
                  {k}: {v}
                </div>
              ))}
            </div>
          ) : (
            <div className="text-xs text-slate-300" data-connected-to="">
              {t("connection.status.connected_to", { host: status.host, port: status.port })}
            </div>
          ))}
      </div>
    );
  } else if (p.connectionMode === "j2534" && p.passThru) {
    body = (
      <PassThruTab
        {...p.passThru}
        active={active}
        connected={status.connected}
        host={status.host}
        connecting={p.connecting}
        disconnectButton={disconnectButton}
        onSendFrames={p.onSendFrames}
      />
    );
  } else if (p.socketcan) {
    const sc = p.socketcan;
    const name = sc.interfaceName.trim();
    const fd = sc.mode === "fd";
    const listenOnly = sc.accessMode === "listen_only";
    if (active) {
      body = (
        <div className="flex flex-col gap-2 text-sm">
          <div className="font-medium">{status.host || sc.interfaceName}</div>
          <div className="text-xs text-slate-300">
            SocketCAN · {fd ? "CAN-FD" : "CAN"} · {formatNumber(sc.bitrate)} bps
            {listenOnly && (
              <span className="text-amber-400"> ({t("connection.socketcan.access_mode_listen_only")})</span>
            )}
          </div>
          {!listenOnly && p.onSendFrames && (
            <button
              type="button"
              onClick={p.onSendFrames}
              className="w-full rounded bg-slate-700 py-2 text-sm hover:bg-slate-600"
            >
              {t("send.button")}
            </button>
          )}
          {disconnectButton}
        </div>
      );
    } else {
      const canConnect = !p.connecting && name !== "" && sc.bitrate > 0 && (!fd || sc.dataBitrate > 0);
      const inList = sc.interfaces.includes(sc.interfaceName);
      body = (
        <div className="flex flex-col gap-2 text-sm">
          <div className="flex gap-2">
            <div className="relative flex-1">
              <select
                className="w-full appearance-none rounded bg-slate-700 px-2 py-1"
                value={inList ? sc.interfaceName : ""}
                disabled={p.connecting}
                onChange={(e) => sc.onInterfaceChange(e.target.value)}
                data-field="interface"
              >
                {!inList && (
                  <option value="" disabled>
                    {t("connection.socketcan.interface_select")}
                  </option>
                )}
                {sc.interfaces.map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
              <span className="pointer-events-none absolute right-2 top-1">▾</span>
            </div>
            <button
              type="button"
              title={t("connection.socketcan.refresh_title")}
              disabled={p.connecting}
              onClick={sc.onRefreshInterfaces}
              className="rounded bg-slate-700 px-2 hover:bg-slate-600"
            >
              <RefreshCw size={14} aria-hidden="true" />
            </button>
          </div>
          {sc.interfaces.length === 0 && (
            <div className="text-xs text-slate-400">{t("connection.socketcan.no_interfaces")}</div>
          )}
          {name !== "" && (
            <>
              <Choice
                label={t("connection.socketcan.mode_label")}
                value={sc.mode}
                options={[
                  ["classic", t("connection.socketcan.mode_classic")],
                  ["fd", t("connection.socketcan.mode_fd")],
                ]}
                disabled={p.connecting}
                field="mode"
                onChange={sc.onModeChange}
              />
              <Choice
                label={t("connection.socketcan.access_mode_label")}
                value={sc.accessMode}
                options={[
                  ["normal", t("connection.socketcan.access_mode_normal")],
                  ["listen_only", t("connection.socketcan.access_mode_listen_only")],
                ]}
                disabled={p.connecting}
                field="access-mode"
                onChange={sc.onAccessModeChange}
              />
              <BitrateField
                value={sc.bitrate}
                presets={SOCKETCAN_BITRATES}
                listId="socketcan-bitrates"
                placeholder="500000"
                disabled={p.connecting}
                onChange={sc.onBitrateChange}
                field="bitrate"
              />
              {fd && (
                <BitrateField
                  value={sc.dataBitrate}
                  presets={SOCKETCAN_DATA_BITRATES}
                  listId="socketcan-data-bitrates"
                  placeholder="2000000"
                  disabled={p.connecting}
                  onChange={sc.onDataBitrateChange}
                  field="data-bitrate"
                />
              )}
              <div className="text-xs text-slate-400">
                {fd
                  ? t("connection.socketcan.hint_fd")
                  : listenOnly
                    ? t("connection.socketcan.hint_listen_only")
                    : t("connection.socketcan.hint")}
              </div>
            </>
          )}
          <ConnectButton
            connecting={p.connecting}
            disabled={!canConnect}
            onClick={sc.onConnect}
            data-action="connect-socketcan"
          />
        </div>
      );
    }
  }

  return (
    <CollapsiblePanel
      title={t("connection.title")}
      icon={icon}
      headerActions={
        p.connectionMode === "j2534" && p.passThru ? (
          active ? null : (
            <IconButton
              icon={RefreshCw}
              size={14}
              label={t("j2534.rescan")}
              tooltip
              disabled={p.connecting}
              onClick={p.passThru.onRescan}
              className="rounded p-1 hover:bg-slate-700 disabled:opacity-50"
              data-action="rescan-j2534"
            />
          )
        ) : (
          loggerPill
        )
      }
      collapsed={p.collapsed}
      onToggleCollapse={p.onToggleCollapsed}
    >
      <div data-panel="connection">
        {tabs.length > 1 && (
          <div className="mb-3 flex gap-1" role="tablist">
            {tabs.map((tab) => (
              <button
                key={tab}
                type="button"
                role="tab"
                aria-selected={p.connectionMode === tab}
                disabled={active}
                onClick={() => !active && p.onConnectionModeChange(tab)}
                className={`flex flex-1 items-center justify-center gap-1 rounded py-1 text-xs ${p.connectionMode === tab ? "bg-blue-600 text-white" : "bg-slate-700 text-slate-300"} disabled:cursor-not-allowed`}
                data-tab={tab}
              >
                {tab === "tcp" ? <Wifi size={12} aria-hidden="true" /> : <Radio size={12} aria-hidden="true" />}
                {tab === "tcp"
                  ? t("connection.mode.vorlix")
                  : tab === "socketcan"
                    ? t("connection.mode.socketcan")
                    : p.passThru?.platform === "macos"
                      ? "USB CAN"
                      : t("j2534.mode_j2534")}
              </button>
            ))}
          </div>
        )}
        {body}
        <label className="mt-3 flex flex-col gap-1 text-xs text-slate-400">
          {t("connection.recording_id_filter_label")}
          <ClearableInput
            className={`w-full rounded bg-slate-700 px-2 py-1 font-mono text-sm ${p.recordingFilterEditable ? "" : "cursor-not-allowed"}`}
            placeholder={t("filter.id_filter_placeholder")}
            value={p.recordingIdFilter}
            disabled={!p.recordingFilterEditable}
            onChange={(e) => p.onRecordingIdFilterChange(e.target.value)}
          />
        </label>
        {p.reconnectStatus && (
          <ReconnectBanner
            text={p.reconnectStatus}
            tone={p.reconnectStatusTone}
            countdown={p.reconnectCountdown}
            showProgress={p.showReconnectCancel}
          />
        )}
        {shownError && (
          <div role="alert" className="mt-3 rounded bg-red-900/40 p-2 text-xs text-red-300" data-connect-error="">
            {shownError}
          </div>
        )}
        {p.showStats && (
          <div className="mt-3 text-sm" data-stats="">
            <h3 className="mb-1 font-semibold text-slate-200">{t("stats.title")}</h3>
            <div className="flex justify-between">
              <span>{t("stats.frame_rate")}</span>
              <span data-stat="frame-rate">{t("stats.frame_rate_value", { rate: formatFixed(p.frameRate, 1) })}</span>
            </div>
            {p.showBusload && (
              <div className="flex justify-between">
                <span>{t("stats.busload")}</span>
                <span data-stat="busload" className={busloadClass(p.busload)}>
                  {p.busloadReference === 0 ? "-" : p.busload === null ? "-" : `${formatFixed(p.busload, 1)}%`}
                </span>
              </div>
            )}
            <div className="flex justify-between">
              <span>{t("stats.total_frames")}</span>
              <span data-stat="total-frames">{formatNumber(status.frames_received)}</span>
            </div>
            <div className="flex justify-between">
              <span>{t("stats.data_received")}</span>
              <span data-stat="data-received">{formatBytes(status.bytes_received)}</span>
            </div>
            <div className="mt-1 flex items-center gap-2 text-xs" data-stat="state">
              <span
                className={`inline-block h-2 w-2 rounded-full ${status.connected ? "animate-pulse bg-green-400" : "bg-slate-500"}`}
              />
              {status.connected ? t("stats.status.streaming") : t("stats.status.disconnected")}
            </div>
          </div>
        )}
        {active && !klinePassThru && (
          <CanHealthStatus health={health} connected={status.connected} receivedFrames={status.frames_received} />
        )}
      </div>
    </CollapsiblePanel>
  );
}
