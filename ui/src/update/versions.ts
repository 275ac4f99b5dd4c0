// Version texts: comparison and the label shown to the user. A version is
// read as its maximal runs of decimal digits; everything else only separates
// them ("2.0-rc1" is 2, 0, 1).

function versionParts(text: string): number[] {
  return (text.match(/[0-9]+/g) ?? []).map((run) => Number(run));
}

/** 1 when `a` is newer than `b`, -1 when older, 0 when equal; a missing part counts as 0 ("1.3" equals "1.3.0"). */
export function compareVersions(a: string, b: string): 1 | 0 | -1 {
  const pa = versionParts(a);
  const pb = versionParts(b);
  const n = Math.max(pa.length, pb.length);
  for (let i = 0; i < n; i++) {
    const x = pa[i] ?? 0;
    const y = pb[i] ?? 0;
    if (x !== y) return x > y ? 1 : -1;
  }
  return 0;
}

/** "unknown" for no version; four runs or more read as "1.4.2 [77]"; anything else unchanged. */
export function formatVersionLabel(version: string | null | undefined): string {
  if (!version) return "unknown";
  const runs = version.match(/[0-9]+/g) ?? [];
  if (runs.length < 4) return version;
  return `${runs.slice(0, 3).join(".")} [${runs.slice(3).join(".")}]`;
}
