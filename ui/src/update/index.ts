// The update check: version texts, the manifest and its judgement, the daily
// schedule and the stored version override, and one check's flow.

export { compareVersions, formatVersionLabel } from "./versions";
export {
  platformKeyFor,
  updatePlatformKey,
  resolvePackageUrl,
  parseUpdateManifest,
  loadUpdateManifest,
  evaluateUpdateManifest,
  checkForUpdate,
} from "./manifest";
export type { UpdateManifest, UpdatePlatformEntry, UpdateCheckResult, CheckSources } from "./manifest";
export {
  LAST_CHECK_KEY,
  VERSION_OVERRIDE_KEY,
  pageStorage,
  isUpdateCheckDue,
  markUpdateChecked,
  readVersionOverride,
  storeVersionOverride,
} from "./schedule";
export type { UpdateStorage } from "./schedule";
export { UPDATE_ORIGIN, UPDATE_CHECK_INTERVAL_MS, UPDATES_OFF, updateAddresses } from "./settings";
export type { UpdateAddresses } from "./settings";
export { runUpdateCheck, failureMessage } from "./runUpdateCheck";
export type { UpdateCheckEnv, UpdateCheckRequest, Translate } from "./runUpdateCheck";
export { updateTexts } from "./texts";
