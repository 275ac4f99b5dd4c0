// The quality-test panel: target identifier, start/stop, and the figures of
// the collected test packets. Its texts are English in every language.

import {
  Activity,
  CircleCheck,
  CircleX,
  Copy,
  FlaskConical,
  Inbox,
  Shuffle,
  Trash,
  TriangleExclamationPoint,
  Zap,
} from "lucide-react";
import { useMemo, type ReactNode } from "react";
import {
  analyzeQualityTest,
  formatTestDuration,
  parseTargetArbId,
  qualityTestCsv,
  qualityTestJson,
  qualityTestStatus,
  type QualityTestPacket,
  type QualityTestStatus,
} from "../../engine";
import { formatNumber } from "../../i18n";
import { CollapsiblePanel } from "./collapsiblePanel";

export interface QualityTestPanelProps {
  connected: boolean;
  enabled: boolean;
  onEnabledChange: (enabled: boolean) => void;
  targetArbId: string;
  onTargetArbIdChange: (text: string) => void;
  packets: readonly QualityTestPacket[];
  onClearPackets: () => void;
  onExportCSV: (text: string) => void;
  onExportJSON: (text: string) => void;
  collapsed: boolean;
  onToggleCollapsed: () => void;
}

/** Card tint of a status. */
type Tint = "default" | "success" | "warning" | "error";

const STATUS_HEAD: Record<Exclude<QualityTestStatus, "idle">, { text: string; icon: ReactNode }> = {
  success: { text: "Test Passed", icon: <CircleCheck className="h-5 w-5 text-green-400" /> },
  warning: { text: "Minor Issues", icon: <TriangleExclamationPoint className="h-5 w-5 text-yellow-400" /> },
  error: { text: "Test Failed", icon: <CircleX className="h-5 w-5 text-red-400" /> },
};

/** The target as the recording line shows it: 8 digits above 0x7FF, else 3. */
export function recordingTargetText(id: number): string {
  return (
    "0x" +
    id
      .toString(16)
      .toUpperCase()
      .padStart(id > 0x7ff ? 8 : 3, "0")
  );
}

function StatCard({
  icon,
  label,
  value,
  tint,
  extra,
}: {
  icon: ReactNode;
  label: string;
  value: string;
  tint: Tint;
  extra?: string;
}) {
  return (
    <div className={`rounded-md p-2 quality-test-card-${tint}`} data-stat={label}>
      <div className="flex items-center gap-1 text-xs text-slate-400">
        {icon}
        <span>{label}</span>
      </div>
      <div className="flex items-baseline justify-between">
        <span className="text-xl font-semibold tabular-nums text-white" data-value="">
          {value}
        </span>
        {extra && <span className="text-xs text-slate-400">{extra}</span>}
      </div>
    </div>
  );
}

function MinAvgMax({ title, min, avg, max }: { title: string; min: number; avg: number; max: number }) {
  return (
    <div className="flex-1 rounded-md p-2 quality-test-surface-default" data-box={title}>
      <div className="mb-1 text-xs text-slate-400">{title}</div>
      {(
        [
          ["Min", min],
          ["Avg", avg],
          ["Max", max],
        ] as const
      ).map(([label, v]) => (
        <div key={label} className="flex justify-between text-xs">
          <span className="text-slate-500">{label}</span>
          <span className="tabular-nums text-slate-200">{v.toFixed(1)}</span>
        </div>
      ))}
    </div>
  );
}

export function QualityTestPanel(props: QualityTestPanelProps) {
  const { connected, enabled, targetArbId, packets } = props;
  const target = parseTargetArbId(targetArbId);
  const valid = target !== undefined;
  const result = useMemo(
    () => (packets.length > 0 && target !== undefined ? analyzeQualityTest(packets, target) : undefined),
    [packets, target],
  );
  if (!connected) return null;

  const status = qualityTestStatus(result);
  const start = () => {
    if (!enabled && valid) props.onEnabledChange(true);
  };
  const missing = result?.missingSequences.length ?? 0;
  const bursts = result?.burstLosses.filter((b) => b.count >= 2).slice(0, 3) ?? [];

  return (
    <CollapsiblePanel
      title="Quality Test"
      icon={<FlaskConical className="h-5 w-5 text-blue-400" />}
      collapsed={props.collapsed}
      onToggleCollapse={props.onToggleCollapsed}
      headerActions={
        enabled ? <span className="rounded bg-green-500/20 px-2 py-0.5 text-xs text-green-400">Active</span> : undefined
      }
      bodyClassName="flex flex-col gap-3"
    >
      <div className="flex items-center gap-2">
        <input
          type="text"
          className={`min-w-0 flex-1 rounded border bg-slate-700 px-2 py-1 font-mono text-sm text-white ${
            targetArbId !== "" && !valid ? "border-red-500" : "border-slate-600"
          }`}
          placeholder="7E0"
          value={targetArbId}
          disabled={enabled}
          data-target=""
          onChange={(e) => props.onTargetArbIdChange(e.target.value.replace(/[^0-9A-Fa-f]/g, ""))}
          onKeyDown={(e) => {
            if (e.key === "Enter") start();
          }}
        />
        {enabled ? (
          <button
            type="button"
            className="rounded bg-red-600 px-3 py-1 text-sm text-white"
            onClick={() => props.onEnabledChange(false)}
          >
            Stop
          </button>
        ) : (
          <button
            type="button"
            className="rounded bg-blue-600 px-3 py-1 text-sm text-white disabled:opacity-50"
            disabled={!valid}
            onClick={start}
          >
            Start
          </button>
        )}
        <button
          type="button"
          className="rounded bg-slate-700 p-1.5 text-slate-300 disabled:opacity-50"
          title="Clear collected packets"
          disabled={packets.length === 0}
          onClick={props.onClearPackets}
        >
          <Trash className="h-4 w-4" />
        </button>
      </div>

      {enabled && valid && (
        <div className="flex items-center gap-2 text-xs text-slate-300" data-recording="">
          <span className="h-2 w-2 animate-pulse rounded-full bg-red-500" />
          <span>Recording</span>
          <span className="ml-auto font-mono">{recordingTargetText(target)}</span>
        </div>
      )}

      {result && target !== undefined && status !== "idle" && (
        <>
          <div className={`rounded-md p-2 quality-test-surface-${status}`} data-qt-status={status}>
            <div className="flex items-center gap-2 font-semibold text-white">
              {STATUS_HEAD[status].icon}
              <span>{STATUS_HEAD[status].text}</span>
            </div>
            <div className="text-xs text-slate-400" data-summary="">
              ID: {result.testId} | {formatTestDuration(result.durationMs)} | {result.lossPercent.toFixed(2)}% loss
            </div>
          </div>
          <div className="grid grid-cols-2 gap-2">
            <StatCard
              icon={<Inbox className="h-3 w-3" />}
              label="Received"
              value={formatNumber(result.totalReceived)}
              tint={result.totalReceived > 0 ? "success" : "default"}
            />
            <StatCard
              icon={<Zap className="h-3 w-3" />}
              label="Missing"
              value={formatNumber(missing)}
              extra={`${result.lossPercent.toFixed(2)}%`}
              tint={missing === 0 ? "success" : result.lossPercent > 5 ? "error" : "warning"}
            />
            <StatCard
              icon={<Copy className="h-3 w-3" />}
              label="Duplicates"
              value={formatNumber(result.duplicates)}
              tint={result.duplicates === 0 ? "success" : "warning"}
            />
            <StatCard
              icon={<Shuffle className="h-3 w-3" />}
              label="Reordered"
              value={formatNumber(result.outOfOrder)}
              tint={result.outOfOrder === 0 ? "success" : "warning"}
            />
          </div>
          <div className="flex gap-2">
            <MinAvgMax
              title="Latency (ms)"
              min={result.latency.min}
              avg={result.latency.avg}
              max={result.latency.max}
            />
            <MinAvgMax title="Jitter (ms)" min={result.jitter.min} avg={result.jitter.avg} max={result.jitter.max} />
          </div>
          {result.checksumErrors > 0 && (
            <div className="text-xs text-red-400" data-checksum-errors="">
              {result.checksumErrors} checksum error(s)
            </div>
          )}
          {bursts.length > 0 && (
            <div className="rounded-md p-2 text-xs quality-test-surface-warning" data-bursts="">
              <div className="mb-1 flex items-center gap-1 font-semibold text-yellow-400">
                <Activity className="h-3 w-3" />
                Burst Losses
              </div>
              {bursts.map((b) => (
                <div key={b.startSeq} className="text-slate-300">
                  Seq {b.startSeq}-{b.endSeq}: {b.count} lost
                </div>
              ))}
            </div>
          )}
          <div className="flex gap-2">
            <button
              type="button"
              className="flex-1 rounded bg-slate-700 px-2 py-1 text-sm text-white"
              onClick={() => props.onExportCSV(qualityTestCsv(packets, result))}
            >
              CSV
            </button>
            <button
              type="button"
              className="flex-1 rounded bg-slate-700 px-2 py-1 text-sm text-white"
              onClick={() => props.onExportJSON(qualityTestJson(packets, result, target))}
            >
              JSON
            </button>
          </div>
        </>
      )}
    </CollapsiblePanel>
  );
}
