// @vitest-environment jsdom
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { captureCrashMessage, flushCrashReports, startCrashReporting } from "./crashReporting";

interface Received {
  url: string;
  auth: string;
  body: string;
}

// A loopback stand-in for the crash-report service: takes envelopes, answers 200.
let server: Server;
let port = 0;
const received: Received[] = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const auth = String(
        req.headers["x-sentry-auth"] ?? new URL(req.url ?? "", "http://x").searchParams.get("sentry_key") ?? "",
      );
      received.push({ url: req.url ?? "", auth, body });
      res.writeHead(200, { "content-type": "application/json", "access-control-allow-origin": "*" });
      res.end("{}");
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  port = (server.address() as AddressInfo).port;
});
afterAll(() => new Promise<void>((r) => server.close(() => r())));

function events(): Array<Record<string, unknown>> {
  return received.flatMap((r) => {
    const lines = r.body.split("\n").filter(Boolean);
    return lines
      .slice(1)
      .filter((_, i) => i % 2 === 1)
      .map((l) => JSON.parse(l) as Record<string, unknown>);
  });
}

describe("crash reporting", () => {
  it("stays off without an endpoint: nothing starts, nothing is sent", async () => {
    expect(startCrashReporting({ dsn: "" })).toBe(false);
    expect(startCrashReporting({ dsn: "   " })).toBe(false);
    expect(captureCrashMessage("not sent")).toBe("");
    await flushCrashReports(500);
    expect(received).toEqual([]);
  });

  it("sends messages and uncaught errors to the endpoint with release and environment", async () => {
    expect(startCrashReporting({ dsn: `http://abc123@127.0.0.1:${port}/42` })).toBe(true);
    expect(captureCrashMessage("Quorvane test event (interface)")).toMatch(/^[0-9a-f]{32}$/);
    window.dispatchEvent(
      new ErrorEvent("error", { error: new Error("boom in a handler"), message: "boom in a handler" }),
    );
    expect(await flushCrashReports(5000)).toBe(true);
    expect(received.length).toBeGreaterThanOrEqual(2);
    for (const r of received) {
      expect(r.url).toMatch(/^\/api\/42\/envelope\//);
      expect(r.auth).toContain("abc123");
    }
    const all = events();
    const message = all.find((e) => e.message === "Quorvane test event (interface)");
    expect(message).toMatchObject({ release: "quorvane@1.3.1291", environment: "production", level: "info" });
    const crash = all.find((e) => JSON.stringify(e.exception ?? "").includes("boom in a handler"));
    expect(crash).toMatchObject({ release: "quorvane@1.3.1291", environment: "production" });
  });
});
