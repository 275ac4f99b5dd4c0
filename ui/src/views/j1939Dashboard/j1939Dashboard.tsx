// The J1939 dashboard: one card per changing parameter, grouped by the
// source address that sends it, with its value and a sparkline.

import { Cpu, Gauge } from "lucide-react";
import { useTranslation } from "react-i18next";
import {
  SPARKLINE_HEIGHT,
  SPARKLINE_WIDTH,
  buildSparkline,
  formatDashboardValue,
  unitStyle,
  type DashboardField,
  type DashboardModel,
} from "../../engine";

export interface J1939DashboardProps {
  data: DashboardModel;
}

function FieldCard({ field }: { field: DashboardField }) {
  const style = unitStyle(field.units);
  const spark = buildSparkline(field.history);
  return (
    <div className="flex min-w-0 flex-col gap-1 rounded-md bg-slate-900/60 p-3" data-card={field.key}>
      <div className="truncate text-xs text-slate-400" title={field.pgnLabel}>
        {field.pgnLabel}
      </div>
      <div className="truncate text-sm text-slate-200" title={field.fieldName}>
        {field.fieldName}
      </div>
      <div className="flex items-end justify-between gap-2">
        <div className="flex min-w-0 items-baseline gap-1">
          <span className={`text-2xl font-semibold tabular-nums ${style.valueClass}`} data-value="">
            {formatDashboardValue(field.numericValue)}
          </span>
          {field.units && <span className="text-xs text-slate-400">{field.units}</span>}
        </div>
        {spark && (
          <div className="flex shrink-0 flex-col">
            <svg
              width={SPARKLINE_WIDTH}
              height={SPARKLINE_HEIGHT}
              viewBox={`0 0 ${SPARKLINE_WIDTH} ${SPARKLINE_HEIGHT}`}
              data-sparkline=""
            >
              <path d={spark.fillPath} fill={style.stroke} fillOpacity={0.15} stroke="none" />
              <path d={spark.linePath} fill="none" stroke={style.stroke} strokeWidth={1.5} strokeLinejoin="round" />
            </svg>
            <div className="flex justify-between text-[10px] tabular-nums text-slate-500">
              <span data-lo="">{formatDashboardValue(spark.lo)}</span>
              <span data-hi="">{formatDashboardValue(spark.hi)}</span>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}

/** The dashboard in place of the tables; empty until a value changes. */
export function J1939Dashboard({ data }: J1939DashboardProps) {
  const { t } = useTranslation();
  const addresses = [...data.ecuGroups.keys()].sort((a, b) => a - b);
  if (addresses.length === 0) {
    return (
      <section
        className="flex min-h-0 flex-1 flex-col items-center justify-center gap-2 rounded-lg bg-slate-800 text-slate-400"
        data-main="dashboard"
      >
        <Gauge className="h-10 w-10" />
        <div>{t("j1939_dashboard.empty")}</div>
        <div className="text-xs text-slate-500">{t("j1939_dashboard.empty_hint")}</div>
      </section>
    );
  }
  return (
    <section
      className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto rounded-lg bg-slate-800 p-4"
      data-main="dashboard"
    >
      {addresses.map((sa) => {
        const group = data.ecuGroups.get(sa)!;
        const n = group.fields.length;
        return (
          <div key={sa} className="flex flex-col gap-2" data-group={sa}>
            <div className="flex items-center gap-2 text-sm text-slate-300">
              <Cpu className="h-4 w-4" />
              <span className="font-semibold text-white">{group.name}</span>
              <span className="font-mono text-slate-400">0x{sa.toString(16).toUpperCase().padStart(2, "0")}</span>
              <span className="text-slate-500">
                {n} {n === 1 ? "field" : "fields"}
              </span>
            </div>
            <div className="grid gap-2" style={{ gridTemplateColumns: "repeat(auto-fill, minmax(260px, 1fr))" }}>
              {group.fields.map((f) => (
                <FieldCard key={f.key} field={f} />
              ))}
            </div>
          </div>
        );
      })}
    </section>
  );
}
