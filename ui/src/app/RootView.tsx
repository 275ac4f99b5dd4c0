import { useEffect, useState } from "react";
import { invokeCommand } from "./ipc";

export interface PlatformInfo {
  platform: string;
  arch: string;
}

/** First root view: product name and the platform the native side reports. */
export function RootView() {
  const [platform, setPlatform] = useState<PlatformInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    invokeCommand<PlatformInfo>("get_platform_info")
      .then(setPlatform)
      .catch((err: unknown) => {
        console.error("Failed to get platform info:", err);
        setError(String(err));
      });
  }, []);
  return (
    <main className="flex h-full flex-col items-center justify-center gap-3 bg-slate-900 text-slate-100">
      <h1 className="text-4xl font-semibold tracking-wide">Quorvane</h1>
      <p className="text-slate-400" data-testid="platform">
        {platform ? `${platform.platform} · ${platform.arch}` : error ?? "…"}
      </p>
    </main>
  );
}
