// Records of a protocol plug-in file and of the plug-in registry.
//
// Plug-in files are user data: nothing but the four required keys is
// validated, so every reader treats a value of the wrong type as absent.

export type PluginFieldFormat = "hex" | "decimal" | "ascii" | "version" | "address";

export interface PluginField {
  name: string;
  /** Byte index in the payload, service byte = 0 (shifted after a prefix match). */
  offset: number;
  /** Length in bytes. */
  length: number;
  /** Missing or unknown formats read as "hex". */
  format?: PluginFieldFormat | string;
  /** Read by "decimal" only; everything but false means big-endian. */
  bigEndian?: boolean;
}

export interface PluginSubfunction {
  name: string;
  requestFields?: PluginField[];
  responseFields?: PluginField[];
}

export interface PluginService {
  /** Not used in hint texts. */
  name: string;
  /** Sub-function id in decimal text → sub-function. */
  subfunctions: Record<string, PluginSubfunction>;
}

export interface PluginPrefix {
  /** Byte values as JSON numbers. */
  bytes: number[];
  description?: string;
}

export interface PluginNegativeResponseCode {
  name: string;
  description: string;
}

/** One plug-in file. Other keys (such as "$schema") are kept and ignored. */
export interface ProtocolPlugin {
  id: string;
  name: string;
  version: string;
  /** Service id in decimal text → service. */
  services: Record<string, PluginService>;
  title?: string;
  subtitle?: string;
  description?: string;
  /** Service whose requests carry the sub-function in byte 1; must be a JSON number. */
  carrierService?: number;
  prefixes?: PluginPrefix[];
  /** Kept for the dialog; negative responses always use the standard code names. */
  negativeResponseCodes?: Record<string, PluginNegativeResponseCode>;
  [key: string]: unknown;
}

/** A registered plug-in: the parsed file plus where it came from. */
export interface RegisteredPlugin extends ProtocolPlugin {
  filePath: string;
  /** Set on registration; decoding consults enabled plug-ins only. */
  enabled: boolean;
}

/** A plug-in file that could not be loaded. */
export interface PluginLoadFailure {
  fileName: string;
  filePath: string;
  error: string;
}

/** What `loadPlugins` reports. */
export interface PluginLoadResult {
  /** The whole registry after the load, each id once, in registry order. */
  loaded: RegisteredPlugin[];
  /** The files that failed in this load. */
  failed: PluginLoadFailure[];
}

/** What a plug-in made of a message. */
export interface PluginHintResult {
  hint: string;
  pluginId: string;
  details: import("../bytes").HintDetail[];
}
