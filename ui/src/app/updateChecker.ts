// The root view's part of the update check: the program's version (the
// build's until the shell answers), the stored version override, the
// version label, and the automatic check, which runs on mount and again when
// the version, the override or the language changes (each run asks whether
// a day has passed).

import i18next from "i18next";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { appVersion as shellVersion, applyUpdate, askDialog, lastUpdateFailure, openUrl } from "../host";
import {
  formatVersionLabel,
  pageStorage,
  readVersionOverride,
  runUpdateCheck,
  storeVersionOverride,
  updateAddresses,
  type UpdateCheckEnv,
  type UpdateCheckRequest,
} from "../update";
import { APP_VERSION } from "./crashReporting";

export interface UpdateCheckerOptions {
  overlay: { show: (text: string) => void; hide: () => void };
  /** Closes the main window through the exit confirmation. */
  requestClose: () => void | Promise<void>;
}

export interface UpdateChecker {
  appVersion: string;
  versionLabel: string;
  versionOverride: string | null;
  runUpdateCheck: (request: UpdateCheckRequest) => Promise<void>;
  setUpdateVersionOverride: (value: string | null) => void;
  /** A package is being downloaded and installed (the menu's update check waits meanwhile). */
  installing: boolean;
}

export function useUpdateChecker(options: UpdateCheckerOptions): UpdateChecker {
  const { i18n } = useTranslation();
  const [appVersion, setAppVersion] = useState(APP_VERSION);
  const [versionOverride, setVersionOverride] = useState<string | null>(() => readVersionOverride());
  const [installing, setInstalling] = useState(false);
  const versionLabel = useMemo(() => formatVersionLabel(appVersion), [appVersion]);

  const env = useRef<() => UpdateCheckEnv>(null as never);
  env.current = () => ({
    addresses: updateAddresses(),
    appVersion,
    buildVersion: APP_VERSION,
    versionOverride,
    storage: pageStorage(),
    now: () => Date.now(),
    t: (key, values) => i18next.t(key, values),
    alert: (message) => window.alert(message),
    ask: askDialog,
    openUrl,
    applyUpdate,
    overlay: options.overlay,
    installing: setInstalling,
    requestClose: options.requestClose,
  });
  const run = useCallback((request: UpdateCheckRequest) => runUpdateCheck(request, env.current()), []);

  useEffect(() => {
    let live = true;
    shellVersion().then(
      (v) => live && setAppVersion(v),
      (err) => console.warn("Failed to read the application version; using the build's:", err),
    );
    return () => {
      live = false;
    };
  }, []);

  // An update whose install failed after the program had ended is told at the next start.
  useEffect(() => {
    let live = true;
    lastUpdateFailure().then(
      (note) => {
        if (live && note !== null) env.current().alert(i18next.t("update.download_failed", { message: note }));
      },
      (err) => console.warn("Failed to read the outcome of the last update:", err),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (appVersion === "") return;
    run({ manual: false }).catch((err) => console.error("Update check failed:", err));
  }, [run, appVersion, versionOverride, i18n.language]);

  const setUpdateVersionOverride = useCallback((value: string | null) => {
    storeVersionOverride(value);
    setVersionOverride(value !== null && value.trim() !== "" ? value : null);
  }, []);

  return { appVersion, versionLabel, versionOverride, runUpdateCheck: run, setUpdateVersionOverride, installing };
}
