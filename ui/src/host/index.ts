// The host interface: the one channel to the native side (commands and
// events), the shell's file, window and dialog operations, the native
// modules' commands as typed functions, and an in-memory host for tests.
// No command name is spelled outside this folder.

export {
  invokeCommand,
  listenEvent,
  deliverEvent,
  listenerCount,
  setHost,
  createHostEventChannel,
  eventDeliveries,
  releasePackedPayload,
  receivePool,
  WebKitHost,
} from "./ipc";
export type { IpcEvent, IpcHost, EventCallback, UnlistenFn, HostEventChannel } from "./ipc";
export {
  resolveDirectory,
  homeDir,
  appConfigDir,
  joinPath,
  exists,
  mkdir,
  readDir,
  readTextFile,
  writeTextFile,
  writeFile,
  statFile,
  readFileBytes,
  readFileStream,
  base64Bytes,
  hostFiles,
} from "./fs";
export type { DirEntry, BaseDirectory, FileStatus, FileStream, WriteOptions } from "./fs";
export { parsePcapng, PCAPNG_EVENTS } from "./pcapng";
export { MemoryFsHost, NOT_FOUND, eventHost } from "./memoryHost";
export type { CommandHandler, MemoryFsHostOptions } from "./memoryHost";
export {
  getPlatformInfo,
  featurePlatforms,
  platformSupports,
  connectionTabFor,
  isWindowsStylePath,
  normalizeAdapterPath,
  normalizeDllPath,
  rememberedAdapter,
} from "./platform";
export type { PlatformInfo, PlatformFeature } from "./platform";
export { restoreWindowState, showWindow, ALL_WINDOW_STATE, WINDOW_EVENTS } from "./window";
export { askDialog, openFileDialog, saveFileDialog } from "./dialog";
export type { AskOptions, FileFilter } from "./dialog";
export { appVersion, openUrl, openManual, revealInFileManager, destroyWindow, sendNativeTestEvent } from "./app";
export { fetchUpdateManifest, applyUpdate, lastUpdateFailure } from "./updater";
export {
  CAPTURE_EVENTS,
  getStatus,
  getCanBusHealth,
  connect,
  disconnect,
  connectSocketcan,
  listSocketcanInterfaces,
  getSocketcanInterfaceInfo,
  startMdnsDiscovery,
  stopMdnsDiscovery,
  getDiscoveredServices,
} from "./capture";
export type {
  ConnectionType,
  ConnectionStatus,
  BusHealth,
  DiscoveredService,
  ReconnectStatus,
  SocketCanInterfaceInfo,
  SocketCanConnectRequest,
} from "./capture";
export {
  PACKED_FRAMES_FORMAT,
  DecodeArena,
  ReceivePool,
  isPackedPayload,
  decodePackedFrames,
  decodeBase64,
  decodeBase64Into,
  decodeBase64Fallback,
  base64DecodedLength,
} from "./packedFrames";
export type { PackedFrames } from "./packedFrames";
export {
  J2534_EVENTS,
  enumerateJ2534Devices,
  checkJ2534Bridge,
  connectJ2534,
  disconnectJ2534,
  sendCanFrame,
} from "./j2534";
export type { J2534DeviceInfo, J2534Config, J2534Progress, SentFrame } from "./j2534";
export {
  setMenuLabels,
  setCheckMenuItem,
  setMenuItemEnabled,
  updateRecentFilesMenu,
  updatePluginsMenu,
  updateConnectionsMenu,
} from "./menu";
export type { MenuPluginEntry, MenuServiceEntry } from "./menu";
