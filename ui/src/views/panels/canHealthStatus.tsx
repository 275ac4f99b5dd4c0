import { useTranslation } from "react-i18next";
import { classifyBusHealth, classifyReception, type HealthSummary } from "../../connection";

export interface CanHealthStatusProps {
  health: unknown;
  connected: boolean;
  receivedFrames: unknown;
}

const BORDER: Record<HealthSummary["severity"], string> = {
  error: "border-red-500",
  warning: "border-amber-400",
  neutral: "border-slate-500",
};

const LABELLED_KINDS = new Set(["unsupported", "unknown", "stale", "disconnected"]);

/** The CAN controller's state, the reception line, the error counters and the source's error text. */
export function CanHealthStatus({ health, connected, receivedFrames }: CanHealthStatusProps) {
  const { t } = useTranslation();
  const summary = classifyBusHealth(health, connected);
  const reception = classifyReception(receivedFrames, connected);
  const kindLabel = LABELLED_KINDS.has(summary.kind) ? t(`canHealth.${summary.kind}`) : summary.kind;
  return (
    <div
      className={`can-health-status mt-3 border-l-2 pl-2 text-xs ${BORDER[summary.severity]}`}
      data-severity={summary.severity}
      title={t("canHealth.scope")}
    >
      <div data-health-heading="">
        {t("canHealth.title")} · {kindLabel}
        {summary.kind === "stale" && summary.state !== "unknown" ? ` (${summary.state})` : ""}
      </div>
      {connected && reception.kind !== "unavailable" && (
        <div
          data-health-reception={reception.kind}
          className={reception.kind === "unconfirmed" ? "can-health-reception-unconfirmed" : undefined}
          title={reception.kind === "unconfirmed" ? t("canHealth.rxHint") : undefined}
        >
          {t("canHealth.rxTitle")} ·{" "}
          {reception.kind === "unconfirmed"
            ? t("canHealth.rxUnconfirmed")
            : t("canHealth.rxConfirmed", { count: reception.count })}
        </div>
      )}
      {summary.counters.length > 0 && (
        <dl className="mt-1 flex flex-wrap gap-x-3 gap-y-0.5">
          {summary.counters.map(({ key, value }) => (
            <div key={key} className="flex gap-1" data-counter={key}>
              <dt>{t(`canHealth.${key}`)}</dt>
              <dd className="font-mono">{value}</dd>
            </div>
          ))}
        </dl>
      )}
      {summary.error !== "" && (
        <div className="mt-1 break-all" data-health-error="">
          {summary.error}
        </div>
      )}
    </div>
  );
}
