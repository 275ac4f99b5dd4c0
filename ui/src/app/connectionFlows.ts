// The root view's connection flows: the discovered-logger list, TCP and
// SocketCAN connects, disconnect, the tab switch, the SocketCAN interface
// list with its pre-fill, and the reconnect banner with its countdown.

import i18next from "i18next";
import { useCallback, useEffect, useRef, useState } from "react";
import type { CaptureCore } from "../capture";
import {
  COUNTDOWN_TICK_MS,
  RESTORED_LINE_MS,
  bannerFor,
  connectChoice,
  defaultDataBitrate,
  emptyBanner,
  hostFieldText,
  isValidHost,
  isValidPort,
  mapConnectError,
  reconnectProgress,
  ReconnectCountdown,
  serviceAddress,
  servicesEqual,
  sortServices,
  type BannerState,
  type DiscoveredService,
  type ReconnectStatus,
} from "../connection";
import { editFilter, type FilterState } from "../engine";
import {
  CAPTURE_EVENTS,
  askDialog,
  connect,
  connectSocketcan as connectSocketcanCommand,
  disconnect,
  getDiscoveredServices,
  getSocketcanInterfaceInfo,
  listenEvent,
  listSocketcanInterfaces,
  startMdnsDiscovery,
  stopMdnsDiscovery,
} from "../host";
import type { UseSettingsResult } from "../settings";
import type { ConnectionPanelProps, ConnectionTab } from "../views";
import { usePassThruFlows, type PassThruFlows } from "./passThruFlows";
import type { MenuActions } from "./menuBridge";

const t = (key: string, values?: Record<string, unknown>) => i18next.t(key, values);

export const SOCKETCAN_REFRESH_MS = 5000;

interface Touched {
  bitrate: boolean;
  mode: boolean;
  accessMode: boolean;
  dataBitrate: boolean;
}
const untouched: Touched = { bitrate: false, mode: false, accessMode: false, dataBitrate: false };

export interface ConnectionFlowInputs<P = unknown> {
  core: CaptureCore<P>;
  settingsApi: UseSettingsResult;
  filter: FilterState;
  setFilter: (update: (f: FilterState) => FilterState) => void;
  linux: boolean;
  /** The platform the native side reports, null until known. */
  platform: string | null;
  hasData: boolean;
  recordingIdFilter: string;
  setRecordingIdFilter: (text: string) => void;
  collapsed: boolean;
  onToggleCollapsed: () => void;
}

export interface ConnectionFlows {
  panel: ConnectionPanelProps;
  serviceDialogOpen: boolean;
  closeServiceDialog: () => void;
  connectService: (service: DiscoveredService) => void;
  discoveredServices: readonly DiscoveredService[];
  passThru: PassThruFlows;
  /** Whether the Send Frames dialog may send CAN FD frames. */
  sendFdCapable: boolean;
  sendFramesOpen: boolean;
  closeSendFrames: () => void;
  /** The TCP form's host and port are both valid. */
  hostPortValid: boolean;
  /** What the Connection menu's entries do. */
  menuActions: Pick<
    MenuActions,
    "connectTcp" | "connectSocketcan" | "connectService" | "openServiceDialog" | "disconnectSession"
  >;
}

type SettingsApi = ConnectionFlowInputs["settingsApi"];

/** Operations that always call the latest settings API. */
function useStableApi(ref: { current: SettingsApi }) {
  const [api] = useState(() => ({
    setConnectionMode: (m: ConnectionTab) => ref.current.setConnectionMode(m),
    setConnectionHost: (h: string) => ref.current.setConnectionHost(h),
    setConnectionPort: (p: number) => ref.current.setConnectionPort(p),
    setSocketcanInterface: (n: string) => ref.current.setSocketcanInterface(n),
    setSocketcanBitrate: (v: number) => ref.current.setSocketcanBitrate(v),
    setSocketcanDataBitrate: (v: number) => ref.current.setSocketcanDataBitrate(v),
    setSocketcanMode: (m: "classic" | "fd") => ref.current.setSocketcanMode(m),
    setSocketcanAccessMode: (m: "normal" | "listen_only") => ref.current.setSocketcanAccessMode(m),
  }));
  return api;
}

/** The connection panel's state and flows, owned by the root view. */
export function useConnectionFlows<P>(inp: ConnectionFlowInputs<P>): ConnectionFlows {
  const { core } = inp;
  const { settings } = inp.settingsApi;
  // The settings operations read through a mirror so that the flows stay the same functions between drawings.
  const apiRef = useRef(inp.settingsApi);
  apiRef.current = inp.settingsApi;
  const settingsApi = useStableApi(apiRef);
  const status = core.status;

  const [connecting, setConnecting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [banner, setBanner] = useState<BannerState>(emptyBanner);
  const [services, setServices] = useState<DiscoveredService[]>([]);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [connectedService, setConnectedServiceState] = useState<DiscoveredService | null>(null);
  const [interfaces, setInterfaces] = useState<string[]>([]);
  const [touched, setTouched] = useState<Touched>(untouched);
  const [sendFramesOpen, setSendFramesOpen] = useState(false);

  // Latest-value mirrors for the flows, which run across awaits.
  const latest = useRef({ settings, filter: inp.filter, services, status });
  latest.current = { settings, filter: inp.filter, services, status };

  const setConnectedService = useCallback(
    (s: DiscoveredService | null) => {
      setConnectedServiceState(s);
      core.setConnectedService(s);
    },
    [core],
  );

  const passThru = usePassThruFlows({
    core,
    settingsApi: inp.settingsApi,
    filter: inp.filter,
    setFilter: inp.setFilter,
    platform: inp.platform,
    setConnecting,
    setError,
    clearSessionExtras: () => {
      setBanner(emptyBanner);
      setConnectedService(null);
    },
  });

  // The status serial when the running connect began.
  const statusAtConnect = useRef(0);

  const preamble = useCallback(() => {
    statusAtConnect.current = core.statusSerial;
    core.clearCapture();
    const mode = latest.current.filter.isotpAddressing;
    // A live source of CAN frames is never decoded as K-Line.
    if (mode === "kline") {
      inp.setFilter((f) => editFilter(f, { isotpAddressing: "normal" }));
      core.manager.setAddressingMode("normal");
    } else {
      core.manager.setAddressingMode(mode);
    }
    setConnecting(true);
    setError(null);
    setBanner(emptyBanner);
  }, [core, inp]);

  const markConnected = useCallback(
    (host: string, port: number, type: "tcp" | "socketcan") => {
      // The native side reports a connection before it answers the connect, and
      // may already have reported it lost (a logger that sends what it has and
      // closes at once): a report of a running source that came meanwhile is
      // newer than this answer and stays.
      const reported = core.statusSerial !== statusAtConnect.current && core.status.active;
      if (!reported) {
        core.onConnectionStatus({ ...core.status, active: true, connected: true, host, port, connection_type: type });
      }
      settingsApi.setConnectionMode(type);
    },
    [core, settingsApi],
  );

  const connectTcp = useCallback(async () => {
    const { connectionHost, connectionPort } = latest.current.settings;
    if (!isValidHost(connectionHost) || !isValidPort(connectionPort)) return;
    setConnectedService(null);
    preamble();
    const host = connectionHost.trim();
    try {
      await connect(host, connectionPort);
      markConnected(host, connectionPort, "tcp");
    } catch (err) {
      setError(mapConnectError(err, t));
    } finally {
      setConnecting(false);
    }
  }, [preamble, markConnected, setConnectedService]);

  const connectService = useCallback(
    (service: DiscoveredService) => {
      setDialogOpen(false);
      const address = serviceAddress(service);
      const field = hostFieldText(address);
      settingsApi.setConnectionHost(field);
      settingsApi.setConnectionPort(service.port);
      setTimeout(() => {
        preamble();
        connect(field, service.port)
          .then(
            () => {
              markConnected(field, service.port, "tcp");
              setConnectedService(service);
            },
            (err) => {
              setError(mapConnectError(err, t));
              setConnectedService(null);
            },
          )
          .finally(() => setConnecting(false));
      }, 0);
    },
    [settingsApi, preamble, markConnected, setConnectedService],
  );

  const connectButtonAction = useCallback(() => {
    const { settings: s, services: list } = latest.current;
    const choice = connectChoice(list, s.connectionHost, s.connectionPort);
    if (choice.kind === "service") connectService(choice.service);
    else if (choice.kind === "dialog") setDialogOpen(true);
    else if (choice.kind === "tcp") void connectTcp();
  }, [connectService, connectTcp]);

  const connectSocketcan = useCallback(async () => {
    const s = latest.current.settings;
    const name = s.socketcanInterface.trim();
    const fd = s.socketcanMode === "fd";
    if (name === "" || !(s.socketcanBitrate > 0) || (fd && !(s.socketcanDataBitrate > 0))) return;
    preamble();
    setConnectedService(null);
    try {
      await connectSocketcanCommand({
        interfaceName: name,
        bitrate: s.socketcanBitrate,
        canMode: s.socketcanMode,
        accessMode: s.socketcanAccessMode,
        ...(fd ? { dataBitrate: s.socketcanDataBitrate } : {}),
      });
      markConnected(name, 0, "socketcan");
    } catch (err) {
      // SocketCAN errors are already sentences for the user.
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setConnecting(false);
    }
  }, [preamble, markConnected, setConnectedService]);

  const endSession = useCallback(
    async (prefix: string) => {
      try {
        await disconnect();
      } catch (err) {
        console.error(prefix, err);
        return;
      }
      core.onConnectionStatus({ ...core.status, active: false, connected: false });
      setConnectedService(null);
      setBanner(emptyBanner);
    },
    [core, setConnectedService],
  );
  const disconnectSession = useCallback(() => endSession("Disconnect failed:"), [endSession]);
  const cancelReconnect = useCallback(() => void endSession("Reconnect cancel failed:"), [endSession]);

  const onDisconnect = useCallback(async () => {
    if (inp.hasData) {
      const yes = await askDialog(t("connection.confirm.disconnect_body"), {
        title: t("connection.confirm.disconnect_title"),
        kind: "warning",
      });
      if (!yes) return;
    }
    if (latest.current.settings.connectionMode === "j2534") await passThru.disconnect();
    else await disconnectSession();
  }, [inp.hasData, disconnectSession, passThru]);

  const changeConnectionMode = useCallback(
    (mode: ConnectionTab) => {
      settingsApi.setConnectionMode(mode);
      setError(null);
      setBanner(emptyBanner);
    },
    [settingsApi],
  );

  // The tab follows the active connection's type.
  useEffect(() => {
    if (status.active && settings.connectionMode !== status.connection_type)
      settingsApi.setConnectionMode(status.connection_type);
  }, [status.active, status.connection_type]); // eslint-disable-line react-hooks/exhaustive-deps

  // Discovered loggers.
  useEffect(() => {
    let live = true;
    const apply = (payload: unknown) => {
      if (!live || !Array.isArray(payload)) return;
      const next = sortServices(payload as DiscoveredService[]);
      setServices((cur) => (servicesEqual(cur, next) ? cur : next));
    };
    const registration = listenEvent(CAPTURE_EVENTS.servicesChanged, (e) => apply(e.payload));
    registration.then(
      async () => {
        if (!live) return;
        try {
          await startMdnsDiscovery();
          const list = await getDiscoveredServices();
          apply(list);
        } catch (err) {
          console.error("mDNS discovery failed:", err);
        }
      },
      (err) => console.error("Failed to listen for discovered loggers:", err),
    );
    return () => {
      live = false;
      void registration.then(
        (unlisten) => unlisten(),
        () => {},
      );
      stopMdnsDiscovery().catch((err) => console.error("Failed to stop mDNS discovery:", err));
    };
  }, []);

  // Reconnect steps.
  useEffect(() => {
    let live = true;
    const registration = listenEvent(CAPTURE_EVENTS.reconnectStatus, (e) => {
      if (!live) return;
      const next = bannerFor(e.payload as ReconnectStatus, Date.now(), t);
      if (next) setBanner(next);
    });
    registration.catch((err) => console.error("Failed to listen for reconnect status:", err));
    return () => {
      live = false;
      void registration.then(
        (unlisten) => unlisten(),
        () => {},
      );
    };
  }, []);

  // Countdown to the next retry: only the banner's bar reads it.
  const [countdown] = useState(() => new ReconnectCountdown());
  const counting = status.active && !status.connected && !!banner.retryDelayMs && banner.retryStartMs !== null;
  useEffect(() => {
    const update = () => countdown.set(reconnectProgress(banner, Date.now()));
    update();
    if (!counting) return;
    const timer = setInterval(update, COUNTDOWN_TICK_MS);
    return () => clearInterval(timer);
  }, [countdown, counting, banner]);

  // The success line goes away by itself.
  useEffect(() => {
    if (!status.connected || banner.tone !== "success" || banner.text === null) return;
    const timer = setTimeout(() => setBanner(emptyBanner), RESTORED_LINE_MS);
    return () => clearTimeout(timer);
  }, [status.connected, banner.tone, banner.text]);

  // SocketCAN interface list and pre-fill.
  const refreshSocketcanInterfaces = useCallback(async () => {
    let list: string[];
    try {
      list = await listSocketcanInterfaces();
    } catch (err) {
      console.error("Failed to list SocketCAN interfaces:", err);
      return;
    }
    setInterfaces((cur) => (cur.length === list.length && cur.every((n, i) => n === list[i]) ? cur : list));
    if (list.length === 0) return;
    const field = latest.current.settings.socketcanInterface;
    const trimmed = field.trim();
    const pick = list.includes(trimmed) ? trimmed : list[0];
    if (pick !== field) {
      settingsApi.setSocketcanInterface(pick);
      setTouched(untouched);
    }
  }, [settingsApi]);

  useEffect(() => {
    if (inp.linux) void refreshSocketcanInterfaces();
  }, [inp.linux, settings.socketcanInterface, refreshSocketcanInterfaces]);

  useEffect(() => {
    if (!inp.linux || settings.connectionMode !== "socketcan" || status.active) return;
    const timer = setInterval(() => void refreshSocketcanInterfaces(), SOCKETCAN_REFRESH_MS);
    return () => clearInterval(timer);
  }, [inp.linux, settings.connectionMode, status.active, refreshSocketcanInterfaces]);

  const touchedRef = useRef(touched);
  touchedRef.current = touched;
  useEffect(() => {
    const name = settings.socketcanInterface.trim();
    const all = touched.bitrate && touched.mode && touched.accessMode && touched.dataBitrate;
    if (!inp.linux || name === "" || status.active || all) return;
    if (interfaces.length > 0 && !interfaces.includes(name)) return;
    let live = true;
    getSocketcanInterfaceInfo(name).then(
      (info) => {
        if (!live) return;
        const tch = touchedRef.current;
        if (!tch.bitrate && typeof info.bitrate === "number" && info.bitrate > 0)
          settingsApi.setSocketcanBitrate(info.bitrate);
        if (!tch.mode && typeof info.fd_enabled === "boolean")
          settingsApi.setSocketcanMode(info.fd_enabled ? "fd" : "classic");
        if (!tch.accessMode && typeof info.listen_only === "boolean")
          settingsApi.setSocketcanAccessMode(info.listen_only ? "listen_only" : "normal");
        if (!tch.dataBitrate && typeof info.data_bitrate === "number" && info.data_bitrate > 0)
          settingsApi.setSocketcanDataBitrate(info.data_bitrate);
      },
      (err) => console.error("Failed to read SocketCAN interface info:", err),
    );
    return () => {
      live = false;
    };
  }, [inp.linux, settings.socketcanInterface, interfaces, touched, status.active, settingsApi]);

  // Busload inputs follow the source settings.
  useEffect(() => {
    core.setBusloadInputs({
      socketcanBitrate: settings.socketcanBitrate,
      socketcanMode: settings.socketcanMode,
      socketcanDataBitrate: settings.socketcanDataBitrate,
      j2534BaudRate: settings.j2534BaudRate,
      j2534Protocol: settings.j2534Protocol,
      j2534CanMode: settings.j2534CanMode,
      j2534DataBaudRate: settings.j2534DataBaudRate,
    });
  }, [core, settings]);

  const mode = settings.connectionMode as ConnectionTab;
  const tab: ConnectionTab =
    (mode === "socketcan" && !inp.linux) || (mode === "j2534" && !passThru.offered) ? "tcp" : mode;
  const choice = connectChoice(services, settings.connectionHost, settings.connectionPort);
  const showReconnectCancel = status.connection_type === "tcp" && status.active && !status.connected;

  const panel: ConnectionPanelProps = {
    status,
    hasData: inp.hasData,
    recordingIdFilter: inp.recordingIdFilter,
    onRecordingIdFilterChange: inp.setRecordingIdFilter,
    recordingFilterEditable: !status.active,
    host: settings.connectionHost,
    port: settings.connectionPort,
    onHostChange: settingsApi.setConnectionHost,
    onPortChange: settingsApi.setConnectionPort,
    connecting,
    error,
    reconnectStatus: banner.text,
    reconnectStatusTone: banner.tone,
    showReconnectCancel,
    onCancelReconnect: cancelReconnect,
    reconnectCountdown: countdown,
    discoveredServices: services,
    connectedService: status.active ? connectedService : null,
    connectEnabled: choice.kind !== "none",
    onConnect: connectButtonAction,
    onDisconnect: () => void onDisconnect(),
    onShowServiceDialog: () => setDialogOpen(true),
    showStats: core.hasConnected,
    frameRate: core.live.frameRate,
    busload: core.live.busload,
    busloadReference: core.live.counters.busloadReferenceBps,
    // A K-Line link has no busload: the row stays away in the K-Line pass-thru tab, connected or not.
    showBusload: !(tab === "j2534" && settings.j2534Protocol === "kline"),
    connectionMode: tab,
    onConnectionModeChange: changeConnectionMode,
    socketcan: inp.linux
      ? {
          interfaceName: settings.socketcanInterface,
          interfaces,
          mode: settings.socketcanMode,
          accessMode: settings.socketcanAccessMode,
          bitrate: settings.socketcanBitrate,
          dataBitrate: settings.socketcanDataBitrate,
          onInterfaceChange: (name) => {
            settingsApi.setSocketcanInterface(name);
            setTouched(untouched);
          },
          onModeChange: (mode) => {
            settingsApi.setSocketcanMode(mode);
            setTouched((x) => ({ ...x, mode: true }));
            if (mode === "fd" && !(latest.current.settings.socketcanDataBitrate > 0)) {
              settingsApi.setSocketcanDataBitrate(defaultDataBitrate(latest.current.settings.socketcanBitrate));
            }
          },
          onAccessModeChange: (mode) => {
            settingsApi.setSocketcanAccessMode(mode);
            setTouched((x) => ({ ...x, accessMode: true }));
          },
          onBitrateChange: (v) => {
            settingsApi.setSocketcanBitrate(v);
            setTouched((x) => ({ ...x, bitrate: true }));
          },
          onDataBitrateChange: (v) => {
            settingsApi.setSocketcanDataBitrate(v);
            setTouched((x) => ({ ...x, dataBitrate: true }));
          },
          onConnect: () => void connectSocketcan(),
          onRefreshInterfaces: () => void refreshSocketcanInterfaces(),
        }
      : undefined,
    passThru: passThru.inputs,
    onSendFrames: () => setSendFramesOpen(true),
    collapsed: inp.collapsed,
    onToggleCollapsed: inp.onToggleCollapsed,
  };

  return {
    panel,
    serviceDialogOpen: dialogOpen,
    closeServiceDialog: () => setDialogOpen(false),
    connectService,
    discoveredServices: services,
    passThru,
    sendFdCapable:
      (settings.connectionMode === "j2534" && settings.j2534CanMode === "fd") ||
      (settings.connectionMode === "socketcan" && settings.socketcanMode === "fd"),
    sendFramesOpen,
    closeSendFrames: () => setSendFramesOpen(false),
    hostPortValid: isValidHost(settings.connectionHost) && isValidPort(settings.connectionPort),
    menuActions: {
      connectTcp,
      connectSocketcan,
      openServiceDialog: () => setDialogOpen(true),
      disconnectSession,
      // The menu's entry names a discovered logger; one lost meanwhile is not connected.
      connectService: (logger) => {
        const found = latest.current.services.find(
          (s) => s.instanceName === logger.instanceName && s.host === logger.host && s.port === logger.port,
        );
        if (found) connectService(found);
      },
    },
  };
}
