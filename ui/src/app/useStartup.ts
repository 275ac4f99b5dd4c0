// What the root view reads once at start: the platform, the J1939 catalogue
// and the protocol plug-ins.

import { useEffect, useState } from "react";
import { loadJ1939Catalog, loadPlugins, logJ1939CatalogLoad, logPluginLoad } from "../engine";
import { getPlatformInfo, hostFiles, type PlatformInfo } from "../host";
import type { PluginList } from "./useAppMenu";

export function useStartup(): { platform: PlatformInfo | null; plugins: PluginList } {
  const [platform, setPlatform] = useState<PlatformInfo | null>(null);
  const [plugins, setPlugins] = useState<PluginList>({ loaded: [], failed: [] });
  useEffect(() => {
    let live = true;
    getPlatformInfo().then(
      (p) => live && setPlatform(p),
      (err) => console.error("Failed to get platform info:", err),
    );
    loadJ1939Catalog(hostFiles).then(logJ1939CatalogLoad, (err) =>
      console.error("Failed to load the J1939 catalogue:", err),
    );
    loadPlugins(hostFiles).then(
      (result) => {
        logPluginLoad(result);
        if (live) setPlugins({ loaded: [...result.loaded], failed: [...result.failed] });
      },
      (err) => console.error("Failed to load plugins:", err),
    );
    return () => {
      live = false;
    };
  }, []);
  return { platform, plugins };
}
