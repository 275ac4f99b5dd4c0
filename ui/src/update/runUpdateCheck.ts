// One update check, manual (Help menu, palette) or automatic (at most once a
// day). Automatic checks stay silent until they find something: an available
// update is always offered. On Linux the offer opens the download page;
// elsewhere the package is downloaded, verified and staged by the native
// side, which installs it once the program has ended.

import type { AskOptions } from "../host";
import { checkForUpdate, type UpdateCheckResult, type UpdatePlatformEntry } from "./manifest";
import { isUpdateCheckDue, markUpdateChecked, type UpdateStorage } from "./schedule";
import { UPDATES_OFF, type UpdateAddresses } from "./settings";

export type Translate = (key: string, values?: Record<string, string>) => string;

/** What a check reads and the operations it uses; the root view passes the real ones. */
export interface UpdateCheckEnv {
  /** The update site; null when this build has no update origin. */
  addresses: UpdateAddresses | null;
  /** The version the shell reported ("" before it answered or when it failed). */
  appVersion: string;
  /** The version compiled into the interface. */
  buildVersion: string;
  versionOverride: string | null;
  storage: UpdateStorage | null;
  now: () => number;
  t: Translate;
  alert: (message: string) => void;
  ask: (message: string, options: AskOptions) => Promise<boolean>;
  openUrl: (url: string) => Promise<void>;
  applyUpdate: (url: string, sha256: string, size?: number) => Promise<void>;
  overlay: { show: (text: string) => void; hide: () => void };
  /** Told when a package download and install starts (true) and when it has ended (false). */
  installing: (running: boolean) => void;
  /** Closes the main window through the exit confirmation. */
  requestClose: () => void | Promise<void>;
  /** Fetches and judges the manifest (the native command by default). */
  check?: (address: string, currentVersion: string) => Promise<UpdateCheckResult>;
}

export interface UpdateCheckRequest {
  manual: boolean;
  /** Checks as if this version ran (the palette's "0.0.0"). */
  version?: string;
}

/** The package size the manifest declares, when it is a whole number of bytes. */
export function declaredSize(entry: UpdatePlatformEntry): number | undefined {
  const size: unknown = entry.size;
  return typeof size === "number" && Number.isSafeInteger(size) && size >= 0 ? size : undefined;
}

/** The text of a failure: a refused command's error text, or an error's message. */
export function failureMessage(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

async function askOrDecline(env: UpdateCheckEnv, message: string, title: string): Promise<boolean> {
  try {
    return (await env.ask(message, { title, kind: "info" })) === true;
  } catch (err) {
    console.error("Failed to ask about the update:", err);
    return false;
  }
}

export async function runUpdateCheck(request: UpdateCheckRequest, env: UpdateCheckEnv): Promise<void> {
  const { manual } = request;
  const { t } = env;
  if (!manual && !isUpdateCheckDue(env.storage, env.now())) return;

  const current = request.version || env.versionOverride || env.appVersion || env.buildVersion;
  if (!current) {
    if (manual) env.alert(t("update.check_failed_version"));
    return;
  }
  if (!env.addresses) {
    if (manual) env.alert(t("update.check_failed", { message: UPDATES_OFF }));
    return;
  }
  const addresses = env.addresses;

  // Recorded before the fetch: a failed check also waits a day, a manual one restarts the period.
  markUpdateChecked(env.storage, env.now());
  let result: UpdateCheckResult;
  try {
    result = await (env.check ?? checkForUpdate)(addresses.manifest, current);
  } catch (err) {
    if (manual) env.alert(t("update.check_failed", { message: failureMessage(err) }));
    return;
  }
  if (result.status === "current") {
    if (manual) env.alert(t("update.no_update", { version: current }));
    return;
  }
  if (result.status === "unsupported") {
    if (manual) env.alert(t("update.unsupported_platform"));
    return;
  }

  // From here on both kinds of check speak: an available update is always offered.
  const notes =
    typeof result.manifest.notes === "string" && result.manifest.notes !== "" ? `\n\n${result.manifest.notes}` : "";
  const values = { version: result.manifest.version, current };
  const title = t("update.available_title");
  if (result.platformKey.startsWith("linux")) {
    if (!(await askOrDecline(env, t("update.available_linux", values) + notes, title))) return;
    try {
      await env.openUrl(addresses.downloadPage);
    } catch (err) {
      env.alert(t("update.check_failed", { message: failureMessage(err) }));
    }
    return;
  }

  if (!(await askOrDecline(env, t("update.available", values) + notes, title))) return;
  env.overlay.show(t("update.downloading"));
  env.installing(true);
  try {
    await env.applyUpdate(result.platform.url, result.platform.sha256 ?? "", declaredSize(result.platform));
  } catch (err) {
    env.installing(false);
    env.alert(t("update.download_failed", { message: failureMessage(err) }));
    env.overlay.hide();
    return;
  }
  env.installing(false);
  env.overlay.hide();
  if (await askOrDecline(env, t("update.ready_to_quit"), t("update.ready_title"))) await env.requestClose();
}
