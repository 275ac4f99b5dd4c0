import { afterEach, describe, expect, it } from "vitest";
import { MemoryFsHost, setHost } from "../host";
import {
  checkForUpdate,
  evaluateUpdateManifest,
  platformKeyFor,
  resolvePackageUrl,
  type UpdateManifest,
} from "./manifest";

const MANIFEST = "https://www.updates.example.test/downloads/Quorvane/manifest.json";

afterEach(() => setHost(null));

describe("platformKeyFor", () => {
  it.each([
    ["macos", "aarch64", "macos-arm64"],
    ["macos", "arm64", "macos-arm64"],
    ["macos", "x86_64", "macos-x64"],
    ["windows", "x86_64", "windows-x64"],
    ["windows", "aarch64", null],
    ["windows", "x86", null],
    ["linux", "x86_64", "linux-x64-appimage"],
    ["linux", "aarch64", null],
    ["freebsd", "x86_64", null],
  ] as const)("%s/%s → %s", (platform, arch, key) => {
    expect(platformKeyFor({ platform, arch })).toBe(key);
  });
});

describe("resolvePackageUrl", () => {
  it.each([
    [
      "a bare file name lands in the manifest's folder",
      MANIFEST,
      "Quorvane-1.4.zip",
      "https://www.updates.example.test/downloads/Quorvane/Quorvane-1.4.zip",
    ],
    ["a rooted path stays on the site", MANIFEST, "/pkg/q.zip", "https://www.updates.example.test/pkg/q.zip"],
    [
      "the host without www. gets it back",
      MANIFEST,
      "https://updates.example.test/pkg/q.zip",
      "https://www.updates.example.test/pkg/q.zip",
    ],
    ["another host is left alone", MANIFEST, "https://cdn.example.test/q.zip", "https://cdn.example.test/q.zip"],
    [
      "a base without www. adds nothing",
      "https://updates.example.test/m.json",
      "https://www.updates.example.test/q.zip",
      "https://www.updates.example.test/q.zip",
    ],
    ["the query is kept", MANIFEST, "q.zip?x=1", "https://www.updates.example.test/downloads/Quorvane/q.zip?x=1"],
    ["an unparsable base returns the package address", "not a url", "q.zip", "q.zip"],
  ])("%s", (_, base, pkg, expected) => {
    expect(resolvePackageUrl(base, pkg)).toBe(expected);
  });
});

describe("evaluateUpdateManifest", () => {
  const manifest = (platforms: UpdateManifest["platforms"], version = "1.4.0"): UpdateManifest => ({
    version,
    notes: "n",
    platforms,
  });

  it.each([
    [
      "no key for the platform",
      manifest({ "windows-x64": { url: "w.zip" } }),
      null,
      { status: "unsupported", reason: "unsupported_platform" },
    ],
    ["no platforms at all", { version: "1.4.0" }, "windows-x64", { status: "unsupported", reason: "missing_platform" }],
    [
      "no entry for the key",
      manifest({ "macos-x64": { url: "m.zip" } }),
      "windows-x64",
      { status: "unsupported", reason: "missing_platform" },
    ],
    [
      "the universal entry serves only macOS keys",
      manifest({ "macos-universal": { url: "u.zip" } }),
      "linux-x64-appimage",
      { status: "unsupported", reason: "missing_platform" },
    ],
  ] as const)("%s", (_, m, key, expected) => {
    expect(evaluateUpdateManifest(m as UpdateManifest, MANIFEST, "1.3.0", key)).toEqual(expected);
  });

  it("a macOS arm64 machine takes the universal entry, filed under its own key", () => {
    const r = evaluateUpdateManifest(
      manifest({ "macos-universal": { url: "u.zip", sha256: "ab" } }),
      MANIFEST,
      "1.3.0",
      "macos-arm64",
    );
    expect(r).toEqual({
      status: "update",
      manifest: { version: "1.4.0", notes: "n", platforms: { "macos-universal": { url: "u.zip", sha256: "ab" } } },
      platformKey: "macos-arm64",
      platform: { url: "https://www.updates.example.test/downloads/Quorvane/u.zip", sha256: "ab" },
    });
  });

  it.each([
    ["the entry's newer version wins", { url: "w.zip", version: "1.5.0" }, "1.4.9", "update", "1.5.0"],
    ["the entry's older version wins too", { url: "w.zip", version: "1.3.0" }, "1.3.0", "current", "1.3.0"],
    ["a null entry version falls back", { url: "w.zip", version: null }, "1.3.0", "update", "1.4.0"],
    ["equal is current", { url: "w.zip" }, "1.4.0", "current", "1.4.0"],
    ["older is current (no downgrade)", { url: "w.zip" }, "1.4.1", "current", "1.4.0"],
  ] as const)("%s", (_, entry, current, status, version) => {
    const r = evaluateUpdateManifest(manifest({ "windows-x64": entry }), MANIFEST, current, "windows-x64");
    expect(r.status).toBe(status);
    expect(r.status !== "unsupported" && r.manifest.version).toBe(version);
  });

  it("an entry without a package address is a failure, not a download of nothing", () => {
    const m = { version: "2.0", platforms: { "windows-x64": { version: "2.0" } } } as unknown as UpdateManifest;
    expect(() => evaluateUpdateManifest(m, MANIFEST, "1.0", "windows-x64")).toThrow(
      "no package address for windows-x64",
    );
  });
});

describe("checkForUpdate through the host", () => {
  const serve = (manifestText: string | (() => never), platform = { platform: "linux", arch: "x86_64" }) => {
    const host = new MemoryFsHost({
      commands: {
        fetch_update_manifest: () => (typeof manifestText === "string" ? manifestText : manifestText()),
        get_platform_info: () => platform,
      },
    });
    setHost(host);
    return host;
  };

  it("fetches the given address and judges for this platform", async () => {
    const host = serve(
      JSON.stringify({ version: "1.3.1291.1", platforms: { "linux-x64-appimage": { url: "q.AppImage" } } }),
    );
    const r = await checkForUpdate(MANIFEST, "1.3.1291");
    expect(host.calls.find((c) => c[0] === "fetch_update_manifest")?.[1]).toEqual({ url: MANIFEST });
    expect(r.status === "update" && [r.platformKey, r.platform.url]).toEqual([
      "linux-x64-appimage",
      "https://www.updates.example.test/downloads/Quorvane/q.AppImage",
    ]);
  });

  it.each([
    [
      "a refused command",
      () => {
        throw "Update URL refused: x is not on the update origin.";
      },
      "Update URL refused: x is not on the update origin.",
    ],
    ["text that is not JSON", "<html>", /JSON/],
    ["JSON that is not an object", "[1]", "The update manifest is not a JSON object."],
    ["an object without a version", "{}", "The update manifest has no version."],
  ] as const)("%s fails the check", async (_, answer, message) => {
    serve(answer as string | (() => never));
    await expect(checkForUpdate(MANIFEST, "1.0")).rejects.toSatisfy((e: unknown) => {
      const text = typeof e === "string" ? e : (e as Error).message;
      return typeof message === "string" ? text === message : message.test(text);
    });
  });
});
