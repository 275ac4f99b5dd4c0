// The update site. Its origin is a build setting (QUORVANE_UPDATE_ORIGIN,
// "https://host[:port]"); empty turns every check off. The native side
// fetches only from the same origin.

/** The update origin this build was made with; "" when updates are off. */
export const UPDATE_ORIGIN: string = __QUORVANE_UPDATE_ORIGIN__;

/** Time between automatic checks: 24 hours. */
export const UPDATE_CHECK_INTERVAL_MS = 24 * 60 * 60 * 1000;

/** What a manual check says in a build without an update origin (the native side's wording). */
export const UPDATES_OFF = "Updates are turned off in this build.";

export interface UpdateAddresses {
  manifest: string;
  downloadPage: string;
  versionHistory: string;
  /** The page of the companion live-scanning utilities (Help > Utilities). */
  utilities: string;
}

/** The site's addresses on `origin`, or null when the origin is empty. */
export function updateAddresses(origin: string = UPDATE_ORIGIN): UpdateAddresses | null {
  const base = origin.trim().replace(/\/+$/, "");
  if (base === "") return null;
  return {
    manifest: `${base}/downloads/Quorvane/manifest.json`,
    downloadPage: `${base}/downloads/Quorvane/`,
    versionHistory: `${base}/apps/quorvane/version-history/`,
    utilities: `${base}/apps/quorvane/utilities/`,
  };
}
