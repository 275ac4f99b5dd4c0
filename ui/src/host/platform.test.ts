import { describe, expect, it } from "vitest";
import {
  connectionTabFor,
  normalizeAdapterPath,
  normalizeDllPath,
  platformSupports,
  rememberedAdapter,
} from "./platform";

describe("connection restore helpers", () => {
  it.each([
    ["socketcan", "windows", "tcp"],
    ["socketcan", "linux", "socketcan"],
    ["socketcan", "macos", "tcp"],
    ["j2534", "windows", "j2534"],
    ["j2534", "macos", "j2534"],
    ["j2534", "linux", "j2534"],
    ["j2534", "freebsd", "tcp"],
    ["tcp", "linux", "tcp"],
  ] as const)("connectionMode %s on %s → %s tab", (mode, platform, tab) => {
    expect(connectionTabFor(mode, platform)).toBe(tab);
  });

  it.each([
    [" C:/Program Files/Vendor/PT32.DLL ", "c:\\program files\\vendor\\pt32.dll"],
    ["\\\\server\\share\\PT.dll", "\\\\server\\share\\pt.dll"],
    ["/usr/lib/libPassThru.so ", "/usr/lib/libPassThru.so"],
    ["gs_usb:1d50:606f:A1", "gs_usb:1d50:606f:A1"],
  ])("normalises %j to %j", (path, normal) => {
    expect(normalizeAdapterPath(path)).toBe(normal);
  });

  it("remembers the adapter whose path equals the selection after normalisation", () => {
    const devices = [
      { dllPath: "C:\\Program Files\\Vendor\\PT32.dll", name: "Vendor PT" },
      { dllPath: "/opt/pt/libPT.so", name: "Upper" },
      { dllPath: "/opt/pt/libpt.so", name: "Lower" },
    ];
    expect(rememberedAdapter("c:/program files/vendor/pt32.DLL", devices)?.name).toBe("Vendor PT");
    expect(rememberedAdapter("/opt/pt/libpt.so", devices)?.name).toBe("Lower");
    expect(rememberedAdapter("/opt/pt/LIBPT.so", devices)).toBeNull();
    expect(rememberedAdapter(null, devices)).toBeNull();
  });
});

describe("pass-thru per platform", () => {
  it.each([
    ["linux", true, true],
    ["windows", true, true],
    ["macos", true, false],
    ["freebsd", false, false],
    [null, false, false],
  ] as const)("%s: tab %s, picker %s", (platform, tab, picker) => {
    expect(platformSupports("passThru", platform)).toBe(tab);
    expect(platformSupports("adapterPicker", platform)).toBe(picker);
  });

  it.each([
    ["linux", " /opt/Acme/libPT.so ", "/opt/Acme/libPT.so"],
    ["linux", "gs_usb:1d50:606f:A1", "gs_usb:1d50:606f:A1"],
    ["windows", " C:/Program Files/Acme/PT.DLL ", "c:\\program files\\acme\\pt.dll"],
    ["macos", "/Library/Acme/PT.dylib", "\\library\\acme\\pt.dylib"],
    ["linux", null, ""],
  ] as const)("on %s %j compares as %j", (platform, path, normal) => {
    expect(normalizeDllPath(path, platform)).toBe(normal);
  });
});
