// The root view's pass-thru state and flows: the adapter list and the
// choice of one, the options kept in line with it, connect with its
// progress dialog, cancel, disconnect, and the Send Frames dialog's wiring.

import i18next from "i18next";
import { useCallback, useEffect, useRef, useState } from "react";
import type { CaptureCore } from "../capture";
import {
  buildJ2534Config,
  effectiveAccessMode,
  fdCapable,
  mapJ2534Error,
  mergeProgress,
  protocolChange,
  reconcileOptions,
  reselectDevice,
  type PassThruOptions,
  type ProgressStep,
} from "../connection";
import { editFilter, type FilterState } from "../engine";
import {
  J2534_EVENTS,
  checkJ2534Bridge,
  connectJ2534 as connectCommand,
  disconnectJ2534 as disconnectCommand,
  enumerateJ2534Devices,
  listenEvent,
  normalizeDllPath,
  platformSupports,
  type J2534DeviceInfo,
} from "../host";
import type { UseSettingsResult } from "../settings";
import { useRecentAdapters, type PassThruInputs } from "../views";

const t = (key: string, values?: Record<string, unknown>) => i18next.t(key, values);

/** How long a successful connect keeps its progress dialog open. */
export const PROGRESS_CLOSE_DELAY_MS = 500;

export interface PassThruFlowInputs<P> {
  core: CaptureCore<P>;
  settingsApi: UseSettingsResult;
  filter: FilterState;
  setFilter: (update: (f: FilterState) => FilterState) => void;
  platform: string | null;
  setConnecting: (on: boolean) => void;
  setError: (text: string | null) => void;
  /** Clears the reconnect notice and the connected logger of the other modes. */
  clearSessionExtras: () => void;
}

export interface PassThruFlows {
  offered: boolean;
  inputs: PassThruInputs | undefined;
  connect: () => Promise<void>;
  disconnect: () => Promise<void>;
  progress: { open: boolean; steps: readonly ProgressStep[]; onCancel: () => void; onClose: () => void };
  selectedRecord: J2534DeviceInfo | null;
}

export function usePassThruFlows<P>(inp: PassThruFlowInputs<P>): PassThruFlows {
  const { core } = inp;
  const { settings } = inp.settingsApi;
  const api = useRef(inp);
  api.current = inp;
  const offered = platformSupports("passThru", inp.platform);

  const [bridgeProblem, setBridgeProblem] = useState(false);
  const [devices, setDevices] = useState<J2534DeviceInfo[]>([]);
  const [selectedId, setSelectedId] = useState("");
  const [progressOpen, setProgressOpen] = useState(false);
  const [steps, setSteps] = useState<ProgressStep[]>([]);
  const remembered = useRef<{ path: string | null; name: string }>({ path: null, name: "" });

  const options: PassThruOptions = {
    protocol: settings.j2534Protocol,
    baudRate: settings.j2534BaudRate,
    canMode: settings.j2534CanMode,
    dataBaudRate: settings.j2534DataBaudRate,
    termination: settings.j2534Termination,
    accessMode: settings.j2534AccessMode,
    klineKeepalive: settings.j2534KlineKeepalive,
  };
  const normal = useCallback((path: string) => normalizeDllPath(path, api.current.platform), []);
  const record = devices.find((d) => d.dllPath === selectedId) ?? null;
  const latest = useRef({ options, selectedId, devices, record });
  latest.current = { options, selectedId, devices, record };

  const applyOptions = useCallback((changes: Partial<PassThruOptions>) => {
    const s = api.current.settingsApi;
    if (changes.protocol !== undefined) s.setJ2534Protocol(changes.protocol);
    if (changes.baudRate !== undefined) s.setJ2534BaudRate(changes.baudRate);
    if (changes.canMode !== undefined) s.setJ2534CanMode(changes.canMode);
    if (changes.dataBaudRate !== undefined) s.setJ2534DataBaudRate(changes.dataBaudRate);
    if (changes.termination !== undefined) s.setJ2534Termination(changes.termination);
    if (changes.accessMode !== undefined) s.setJ2534AccessMode(changes.accessMode);
    if (changes.klineKeepalive !== undefined) s.setJ2534KlineKeepalive(changes.klineKeepalive);
  }, []);

  const applyDevices = useCallback(
    (list: J2534DeviceInfo[]) => {
      setDevices(list);
      const r = remembered.current;
      const found = reselectDevice(list, latest.current.selectedId, r.path, r.name, normal);
      setSelectedId(found ? found.dllPath : "");
      if (found) remembered.current = { path: found.dllPath, name: found.name };
    },
    [normal],
  );

  const rescan = useCallback(() => {
    checkJ2534Bridge().then(
      () => setBridgeProblem(false),
      () => setBridgeProblem(true),
    );
    enumerateJ2534Devices().then(applyDevices, (err) => console.error("Failed to enumerate J2534 devices:", err));
  }, [applyDevices]);

  // Start-up, and again after a device choice or the settings file: the remembered adapter, then a rescan.
  useEffect(() => {
    remembered.current = { path: settings.lastJ2534DevicePath || null, name: settings.lastJ2534DeviceName };
    if (offered) rescan();
  }, [offered, settings.lastJ2534DevicePath, settings.lastJ2534DeviceName, rescan]);

  const selectDevice = useCallback(
    (id: string) => {
      setSelectedId(id);
      const found = latest.current.devices.find((d) => normal(d.dllPath) === normal(id)) ?? null;
      if (found) {
        remembered.current = { path: found.dllPath, name: found.name };
        api.current.settingsApi.setLastJ2534Device(found.dllPath, found.name);
      }
      if (found?.supportsTermination !== true) api.current.settingsApi.setJ2534Termination(false);
      if (!fdCapable(found)) api.current.settingsApi.setJ2534CanMode("classic");
    },
    [normal],
  );

  const changeProtocol = useCallback(
    (p: "can" | "kline") => applyOptions(protocolChange(p, latest.current.record)),
    [applyOptions],
  );

  const changeCanMode = useCallback((m: "classic" | "fd") => {
    const s = api.current.settingsApi;
    s.setJ2534CanMode(m);
    const o = latest.current.options;
    if (m === "fd" && !(o.dataBaudRate > 0)) s.setJ2534DataBaudRate(Math.max(o.baudRate, 2000000));
  }, []);

  // The options follow the chosen adapter.
  useEffect(() => {
    const changes = reconcileOptions(latest.current.options, record);
    if (Object.keys(changes).length > 0) applyOptions(changes);
  }, [devices, selectedId, options.protocol, options.baudRate, options.canMode, options.termination]); // eslint-disable-line react-hooks/exhaustive-deps

  // Start-up steps of a connect.
  useEffect(() => {
    let live = true;
    let closeTimer: ReturnType<typeof setTimeout> | undefined;
    const registration = listenEvent(J2534_EVENTS.progress, (e) => {
      if (!live) return;
      const p = e.payload as ProgressStep | null;
      if (!p || typeof p.step !== "string" || typeof p.status !== "string") return;
      setSteps((cur) => mergeProgress(cur, p));
      if (p.step === "complete" && p.status === "success") {
        clearTimeout(closeTimer);
        closeTimer = setTimeout(() => {
          setProgressOpen(false);
          api.current.setConnecting(false);
        }, PROGRESS_CLOSE_DELAY_MS);
      } else if (p.status === "error") {
        api.current.setConnecting(false);
        // A running connection that ended on a fault of its device (gone,
        // failing): the dialog has closed, so the panel's error box tells why.
        if (p.step === "read_messages" && typeof p.message === "string" && p.message !== "")
          api.current.setError(mapJ2534Error(p.message, t));
      }
    });
    registration.catch((err) => console.error("Failed to listen for J2534 progress:", err));
    return () => {
      live = false;
      clearTimeout(closeTimer);
      void registration.then(
        (unlisten) => unlisten(),
        () => {},
      );
    };
  }, []);

  const connect = useCallback(async () => {
    const { options: o, selectedId: id, record: r } = latest.current;
    const a = api.current;
    core.clearCapture();
    if (o.protocol === "kline") {
      a.setFilter((f) => editFilter(f, { isotpAddressing: "kline", showIsoTp: true, showHints: true }));
      core.manager.setAddressingMode("kline");
    } else if (a.filter.isotpAddressing === "kline") {
      a.setFilter((f) => editFilter(f, { isotpAddressing: "normal" }));
      core.manager.setAddressingMode("normal");
    } else {
      core.manager.setAddressingMode(a.filter.isotpAddressing);
    }
    a.setConnecting(true);
    a.setError(null);
    a.clearSessionExtras();
    setSteps([]);
    setProgressOpen(true);
    try {
      await connectCommand(buildJ2534Config(o, id, r));
    } catch (err) {
      a.setError(mapJ2534Error(err, t));
      setProgressOpen(false);
      a.setConnecting(false);
    }
  }, [core]);

  const disconnect = useCallback(async () => {
    try {
      await disconnectCommand();
    } catch (err) {
      console.error("J2534 disconnect failed:", err);
      return;
    }
    core.onConnectionStatus({ ...core.status, active: false, connected: false });
    api.current.clearSessionExtras();
  }, [core]);

  const cancel = useCallback(() => {
    setProgressOpen(false);
    api.current.setConnecting(false);
    void disconnect();
  }, [disconnect]);
  const closeProgress = useCallback(() => {
    setProgressOpen(false);
    api.current.setConnecting(false);
  }, []);

  const status = core.status;
  const connectedId = status.connection_type === "j2534" && status.connected && selectedId !== "" ? selectedId : null;
  const { recent: recentIds } = useRecentAdapters(connectedId);

  const inputs: PassThruInputs | undefined = offered
    ? {
        platform: inp.platform,
        bridgeProblem,
        devices,
        selectedId,
        recentIds,
        options: { ...options, accessMode: effectiveAccessMode(options, record) },
        onSelectDevice: selectDevice,
        onProtocolChange: changeProtocol,
        onCanModeChange: changeCanMode,
        onBaudRateChange: inp.settingsApi.setJ2534BaudRate,
        onDataBaudRateChange: inp.settingsApi.setJ2534DataBaudRate,
        onTerminationChange: inp.settingsApi.setJ2534Termination,
        onAccessModeChange: inp.settingsApi.setJ2534AccessMode,
        onKlineKeepaliveChange: inp.settingsApi.setJ2534KlineKeepalive,
        onConnect: () => void connect(),
        onRescan: rescan,
      }
    : undefined;

  return {
    offered,
    inputs,
    connect,
    disconnect,
    progress: { open: progressOpen, steps, onCancel: cancel, onClose: closeProgress },
    selectedRecord: record,
  };
}
