import { Info } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { FrameStats, LogMetadata, TopId } from "../../logs";
import { CloseButton, Modal } from "../chrome";

export interface LogMetadataDialogProps {
  metadata: LogMetadata;
  onClose: () => void;
}

const KEY = "app.dialog.log_metadata.";

const kinds: Record<string, { label: string; fallback: string; badge: keyof LogMetadata; tone: string }> = {
  cl1000: { label: "cl1000", fallback: "CL1000 Logger", badge: "loggerType", tone: "bg-orange-600" },
  vorlix: { label: "vorlix", fallback: "Vorlix Log", badge: "vendor", tone: "bg-green-600" },
  candump: { label: "candump", fallback: "candump Log", badge: "interface", tone: "bg-purple-600" },
  pcapng: { label: "pcapng", fallback: "PCAPNG Capture", badge: "protocol", tone: "bg-blue-600" },
};

function present(v: unknown): v is string | number {
  return (typeof v === "string" && v.length > 0) || typeof v === "number";
}

/** A top ID as upper-case hex: 8 digits for extended IDs, 3 for standard ones. */
export function topIdLabel(top: TopId): string {
  return `${top.id
    .toString(16)
    .toUpperCase()
    .padStart(top.extended ? 8 : 3, "0")} (${top.count})`;
}

/** The distinct source then destination addresses, in first-seen order. */
export function ipAddresses(meta: Pick<LogMetadata, "sourceIps" | "destIps">): string[] {
  return [...new Set([...(meta.sourceIps ?? []), ...(meta.destIps ?? [])])];
}

function Chips({ items }: { items: string[] }) {
  return (
    <div className="flex flex-wrap gap-1">
      {items.map((item) => (
        <span key={item} data-chip className="rounded bg-slate-700 px-2 py-0.5 font-mono text-xs text-slate-200">
          {item}
        </span>
      ))}
    </div>
  );
}

/** The metadata of the loaded log, as a modal overlay closed by its button or a click outside. */
export function LogMetadataDialog({ metadata: m, onClose }: LogMetadataDialogProps) {
  const { t } = useTranslation();
  const label = (key: string, fallback: string) => t(KEY + key, { defaultValue: fallback });
  const num = (v: number) => v.toLocaleString();
  const kind = kinds[m.type] ?? kinds.pcapng;
  const badge = m[kind.badge];
  const rows: [string, ReactNode, string?][] = [];
  const row = (key: string, fallback: string, value: unknown, className?: string) => {
    if (present(value)) rows.push([label(key, fallback), typeof value === "number" ? num(value) : value, className]);
  };
  const statsRows = (s: FrameStats | undefined) => {
    if (!s) return;
    row("unique_ids", "Unique IDs", s.uniqueIds);
    row("standard_frames", "Standard (11-bit)", s.standardFrames);
    row("extended_frames", "Extended (29-bit)", s.extendedFrames);
    if (typeof s.avgFramesPerSec === "number") {
      row("avg_rate", "Avg. Rate", `${num(s.avgFramesPerSec)} ${label("frames_per_sec", "frames/s")}`);
    }
  };
  if (m.type === "cl1000") {
    row("logger_id", "Logger ID", m.loggerId);
    row("hardware", "Hardware", m.hwRevision);
    row("firmware", "Firmware", m.fwRevision);
    row("captured", "Captured", m.captureTime);
    row("bit_rate", "Bit Rate", m.bitRate);
    row("session", "Session", m.sessionNumber);
    row("split", "Split", m.splitNumber);
    row("frames", "frames", m.frameCount ?? 0);
    statsRows(m.stats);
  } else if (m.type === "vorlix") {
    row("ecu", "ECU", m.ecu);
    row("captured", "Captured", m.timestamp);
    row("task", "Task", m.task);
    row("messages", "Messages", m.messageCount ?? 0);
    row("errors", "Errors", m.errorCount ?? 0, (m.errorCount ?? 0) > 0 ? "text-red-400" : undefined);
    if (m.oobCount) row("oob", "OOB", m.oobCount);
    if (m.unsolCount) row("unsol", "UNSOL", m.unsolCount);
  } else if (m.type === "candump") {
    row("frames", "frames", m.frameCount ?? 0);
    row("start", "Start", m.captureStart);
    row("end", "End", m.captureEnd);
    statsRows(m.stats);
  } else {
    row("packets", "Packets", m.packetCount ?? 0);
    row("messages", "Messages", m.messageCount ?? 0);
    row("start", "Start", m.captureStart);
    row("end", "End", m.captureEnd);
  }
  row("duration", "Duration", m.duration);

  const sections: [string, ReactNode][] = [];
  if (m.type === "vorlix") {
    if (present(m.adapterInfo)) {
      sections.push([
        label("adapter", "Adapter"),
        <p className="break-all font-mono text-xs text-slate-300">{m.adapterInfo}</p>,
      ]);
    }
    if (present(m.testerAddress)) {
      sections.push([
        label("tester_address", "Tester Address"),
        <span data-tester className="rounded bg-amber-600 px-2 py-0.5 font-mono text-xs text-white">
          {m.testerAddress}
        </span>,
      ]);
    }
    const ecus = (m.ecuAddresses ?? []).filter((a) => a !== m.testerAddress);
    if (ecus.length > 0) sections.push([label("ecu_addresses", "ECU Addresses"), <Chips items={ecus} />]);
  }
  if (m.type === "pcapng") {
    if ((m.sourceIps ?? []).length > 0)
      sections.push([label("ip_addresses", "IP Addresses"), <Chips items={ipAddresses(m)} />]);
    if ((m.ecuAddresses ?? []).length > 0)
      sections.push([label("ecu_addresses", "ECU Addresses"), <Chips items={m.ecuAddresses!} />]);
    if ((m.interfaces ?? []).length > 0) {
      sections.push([
        label("interfaces", "Interfaces"),
        <Chips items={m.interfaces!.map((i) => (typeof i === "string" ? i : JSON.stringify(i)))} />,
      ]);
    }
  }
  if ((m.type === "cl1000" || m.type === "candump") && (m.stats?.topIds.length ?? 0) > 0) {
    sections.push([label("top_ids", "Most Active IDs"), <Chips items={m.stats!.topIds.map(topIdLabel)} />]);
  }
  const modes: string[] = [];
  if (m.type === "cl1000") {
    if (present(m.silentMode))
      modes.push(t(KEY + "silent", { value: m.silentMode, defaultValue: "Silent: {{value}}" }));
    if (present(m.cyclicMode))
      modes.push(t(KEY + "cyclic", { value: m.cyclicMode, defaultValue: "Cyclic: {{value}}" }));
  }

  return (
    <Modal
      onClose={onClose}
      overlay={{ "data-testid": "log-metadata-overlay", "data-overlay": "logMetadata" }}
      className="max-h-[85vh] w-full max-w-[32rem] overflow-y-auto rounded-lg bg-slate-800 p-5 shadow-xl"
    >
      <div className="mb-4 flex items-center gap-2">
        <Info size={20} className="text-blue-400" aria-hidden="true" />
        <h2 className="flex-1 text-lg font-semibold text-white">{label("title", "Log Metadata")}</h2>
        <CloseButton label={t("common.close")} onClick={onClose} />
      </div>
      <div className="mb-3 flex items-center gap-2">
        <span data-kind className="font-semibold text-white">
          {label(kind.label, kind.fallback)}
        </span>
        {present(badge) && (
          <span data-badge className={`rounded px-2 py-0.5 text-xs uppercase text-white ${kind.tone}`}>
            {String(badge)}
          </span>
        )}
      </div>
      {m.type === "vorlix" && present(m.appInfo) && <p className="mb-3 text-xs text-slate-400">{m.appInfo}</p>}
      {present(m.vin) && (
        <div className="mb-3 text-center">
          <div className="text-xs uppercase tracking-wide text-slate-400">{label("vin", "VIN")}</div>
          <div data-vin className="font-mono text-lg text-white">
            {m.vin}
          </div>
        </div>
      )}
      <dl className="grid grid-cols-2 gap-x-4 gap-y-1 text-sm">
        {rows.map(([name, value, className]) => (
          <div key={name} className="contents" data-row>
            <dt className="text-slate-400">{name}</dt>
            <dd className={className ?? "text-slate-200"}>{value}</dd>
          </div>
        ))}
      </dl>
      {modes.length > 0 && (
        <div className="mt-3">
          <Chips items={modes} />
        </div>
      )}
      {sections.map(([name, body]) => (
        <section key={name} className="mt-3" data-section={name}>
          <h3 className="mb-1 text-xs uppercase text-slate-400">{name}</h3>
          {body}
        </section>
      ))}
    </Modal>
  );
}
