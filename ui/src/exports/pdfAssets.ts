// Loading of the report's fonts and logo, shipped with the page under /report/.

import type { ReportAssets } from "./pdfLayout";

export const REPORT_ASSET_PATHS = {
  title: "/report/Barlow-SemiBold.ttf",
  body: "/report/BarlowCondensed-Regular.ttf",
  label: "/report/BarlowCondensed-SemiBold.ttf",
  mono: "/report/Iosevka-Regular.ttf",
  logo: "/report/quorvane-logo.png",
} as const;

/** Fetches one asset; a non-success answer fails with its HTTP status. */
export async function loadReportAsset(path: string, fetcher: typeof fetch = fetch): Promise<Uint8Array> {
  const response = await fetcher(path);
  if (!response.ok) throw new Error(`Report asset could not be loaded (${response.status})`);
  return new Uint8Array(await response.arrayBuffer());
}

/** All five assets, fetched in parallel (the monospace font is large). */
export async function loadReportAssets(fetcher: typeof fetch = fetch): Promise<ReportAssets> {
  const base = typeof location === "undefined" ? "http://localhost/" : location.href;
  const [title, body, label, mono, logo] = await Promise.all(
    Object.values(REPORT_ASSET_PATHS).map((p) => loadReportAsset(new URL(p, base).href, fetcher)),
  );
  return { title, body, label, mono, logo };
}
