// The pass-thru tab of the connection panel: adapter, options and Connect
// while idle; the connected adapter, Send Frames and Disconnect while a
// connection is active.

import { useTranslation } from "react-i18next";
import {
  adapterCard,
  canBitratePresets,
  canConnectPassThru,
  supportsCan,
  supportsCanFd,
  supportsKline,
  type PassThruOptions,
} from "../../connection";
import { platformSupports, type J2534DeviceInfo } from "../../host";
import { Choice, ConnectButton } from "../chrome";
import { AdapterPicker } from "./adapterPicker";

export interface PassThruInputs {
  platform: string | null;
  bridgeProblem: boolean;
  devices: readonly J2534DeviceInfo[];
  selectedId: string;
  recentIds: readonly string[];
  /** The options as the tab shows them (the access mode already the one the connect would use). */
  options: PassThruOptions;
  onSelectDevice: (id: string) => void;
  onProtocolChange: (p: "can" | "kline") => void;
  onCanModeChange: (m: "classic" | "fd") => void;
  onBaudRateChange: (v: number) => void;
  onDataBaudRateChange: (v: number) => void;
  onTerminationChange: (on: boolean) => void;
  onAccessModeChange: (m: "normal" | "listen_only") => void;
  onKlineKeepaliveChange: (on: boolean) => void;
  onConnect: () => void;
  onRescan: () => void;
}

export interface PassThruTabProps extends PassThruInputs {
  active: boolean;
  connected: boolean;
  host: string;
  connecting: boolean;
  disconnectButton: React.ReactNode;
  onSendFrames?: () => void;
}

/** A CAN preset's label, else the rate in bit/s. */
const canPresetLabel = (rate: number) => canBitratePresets.can.find((x) => x.value === rate)?.label ?? `${rate} bps`;

const selectClass = "w-full rounded bg-slate-700 px-2 py-1 text-sm";

export function PassThruTab(p: PassThruTabProps) {
  const { t } = useTranslation();
  const d = p.connecting;
  const o = p.options;
  const record = p.devices.find((x) => x.dllPath === p.selectedId) ?? null;

  if (p.active) {
    const listenOnly = o.accessMode === "listen_only";
    return (
      <div className="flex flex-col gap-2 text-sm" data-passthru="connected">
        <div className="font-medium" data-passthru-host="">
          {p.host}
        </div>
        <div className="text-xs text-slate-300" data-passthru-state="">
          {p.connected
            ? o.protocol === "kline"
              ? t("j2534.connected_kline")
              : t("j2534.connected_at", { baudRate: canPresetLabel(o.baudRate) })
            : t("j2534.reconnecting")}
          {p.connected && listenOnly && <span className="text-amber-400"> ({t("j2534.access_mode_listen_only")})</span>}
        </div>
        {p.connected && o.protocol === "can" && !listenOnly && p.onSendFrames && (
          <button
            type="button"
            onClick={p.onSendFrames}
            className="w-full rounded bg-slate-700 py-2 text-sm hover:bg-slate-600"
            data-action="send-frames"
          >
            {t("send.button")}
          </button>
        )}
        {p.disconnectButton}
      </div>
    );
  }

  const picker = platformSupports("adapterPicker", p.platform);
  const onDropdown = (id: string) => {
    const dev = p.devices.find((x) => x.dllPath === id);
    if (dev && !dev.compatible) return;
    p.onSelectDevice(id);
  };
  const blank = p.selectedId.trim() === "";
  const both = supportsCan(record) && supportsKline(record);
  const can = o.protocol === "can";
  const fdOffered = platformSupports("passThru", p.platform) && supportsCanFd(record);
  const klineRates =
    record?.baudRates && record.baudRates.length > 0
      ? record.baudRates.map((v) => ({ value: v, label: `${v} bps` }))
      : canBitratePresets.kline;
  const enabled = canConnectPassThru(o, p.selectedId, record, d, p.bridgeProblem);
  const int = (v: string) => parseInt(v, 10);

  return (
    <div className="flex flex-col gap-2 text-sm" data-passthru="idle">
      {p.bridgeProblem && (
        <div className="rounded bg-amber-900/40 p-2 text-xs text-amber-300" data-bridge-notice="">
          {t("j2534.errors.bridge_not_found")}
        </div>
      )}
      <div className="flex flex-col gap-1 text-xs">
        <span>{t("j2534.device")}</span>
        {picker ? (
          <AdapterPicker
            devices={p.devices.map(adapterCard)}
            value={p.selectedId}
            onChange={p.onSelectDevice}
            disabled={d}
            label={t("j2534.device")}
            title={t("j2534.select_device_title")}
            placeholder={t("j2534.select_device")}
            empty={t("j2534.no_devices")}
            closeLabel={t("j2534.progress.close")}
            recentIds={p.recentIds}
            recentLabel={t("j2534.recent_devices")}
            otherLabel={t("j2534.other_devices")}
          />
        ) : (
          <select
            className={selectClass}
            aria-label={t("j2534.device")}
            value={p.selectedId}
            disabled={d}
            onChange={(e) => onDropdown(e.target.value)}
            data-field="device"
          >
            {p.devices.length === 0 ? (
              <option value="">{t("j2534.no_devices")}</option>
            ) : (
              <>
                <option value="">{t("j2534.select_device")}</option>
                {p.devices.map((x) => (
                  <option key={x.dllPath} value={x.dllPath} disabled={!x.compatible || !x.available}>
                    {x.vendor ? `${x.name} (${x.vendor})` : x.name}
                  </option>
                ))}
              </>
            )}
          </select>
        )}
      </div>
      {blank ? (
        <div className="text-xs text-slate-400" data-passthru-hint="">
          {t("j2534.select_device_to_configure")}
        </div>
      ) : (
        <>
          {both && (
            <Choice
              label={t("j2534.protocol")}
              value={o.protocol}
              options={[
                ["can", t("j2534.protocol_can")],
                ["kline", t("j2534.protocol_kline")],
              ]}
              disabled={d}
              field="protocol"
              onChange={p.onProtocolChange}
            />
          )}
          {(!can || record?.supportsListenOnly !== false) && (
            <Choice
              label={t("j2534.access_mode")}
              value={o.accessMode}
              options={[
                ["normal", t("j2534.access_mode_normal")],
                ["listen_only", t("j2534.access_mode_listen_only")],
              ]}
              disabled={d}
              field="access-mode"
              onChange={p.onAccessModeChange}
            />
          )}
          {can ? (
            <>
              <div className="text-xs text-slate-400" data-timestamp-source="">
                {t("j2534.timestamp_source")}: {t("j2534.timestamp_unknown")}
              </div>
              {fdOffered && (
                <Choice
                  label={t("j2534.can_mode")}
                  value={o.canMode}
                  options={[
                    ["classic", t("j2534.mode_classic")],
                    ["fd", t("j2534.mode_fd")],
                  ]}
                  disabled={d}
                  field="can-mode"
                  onChange={p.onCanModeChange}
                />
              )}
              <Choice
                label={t("j2534.baud_rate")}
                value={String(o.baudRate)}
                options={canBitratePresets.can.map((x) => [String(x.value), x.label] as const)}
                disabled={d}
                field="baud-rate"
                onChange={(v) => p.onBaudRateChange(int(v))}
              />
              {record?.supportsTermination === true && (
                <label className="flex items-center gap-2 text-xs">
                  <input
                    type="checkbox"
                    checked={o.termination}
                    disabled={d}
                    onChange={(e) => p.onTerminationChange(e.target.checked)}
                    data-field="termination"
                  />
                  {t("j2534.termination")}
                </label>
              )}
              {o.canMode === "fd" && (
                <>
                  <Choice
                    label={t("j2534.data_baud_rate")}
                    value={String(o.dataBaudRate)}
                    options={canBitratePresets.canFdData.map((x) => [String(x.value), x.label] as const)}
                    disabled={d}
                    field="data-baud-rate"
                    onChange={(v) => p.onDataBaudRateChange(int(v))}
                  />
                  {!supportsCanFd(record) && (
                    <div className="text-xs text-amber-400">{t("j2534.fd_requires_gs_usb")}</div>
                  )}
                </>
              )}
            </>
          ) : (
            <>
              <Choice
                label={t("j2534.baud_rate")}
                value={String(o.baudRate)}
                options={klineRates.map((x) => [String(x.value), x.label] as const)}
                disabled={d}
                field="baud-rate"
                onChange={(v) => p.onBaudRateChange(int(v))}
              />
              {o.accessMode !== "listen_only" && (
                <label className="flex items-center gap-2 text-xs">
                  <input
                    type="checkbox"
                    checked={o.klineKeepalive}
                    disabled={d}
                    onChange={(e) => p.onKlineKeepaliveChange(e.target.checked)}
                    data-field="keepalive"
                  />
                  {t("j2534.kline_keepalive")}
                </label>
              )}
            </>
          )}
        </>
      )}
      <ConnectButton connecting={d} disabled={!enabled} onClick={p.onConnect} data-action="connect-j2534" />
    </div>
  );
}
