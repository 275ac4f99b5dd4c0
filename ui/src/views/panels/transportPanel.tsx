import { Layers } from "lucide-react";
import { memo } from "react";
import { useTranslation } from "react-i18next";
import {
  editFilter,
  type AddressingMode,
  type FilterFields,
  type FilterState,
  type HintType,
  type SmartCaptureAvailability,
} from "../../engine";
import { CollapsiblePanel } from "./collapsiblePanel";
import { addressingOptionsFor, hintTypeOrder } from "./format";
import { HintTypeChip } from "./hintTypeChip";

export interface TransportPanelProps {
  filter: FilterState;
  onFilterChange: (next: FilterState) => void;
  smartCaptureState: SmartCaptureAvailability;
  smartCaptureEnabled: boolean;
  lockIsotpAddressing: boolean;
  isKline: boolean;
  collapsed: boolean;
  onToggleCollapsed: () => void;
}

/** The tooltip key of the Smart Capture checkbox for an availability and protocol. */
export function smartCaptureTooltipKey(state: SmartCaptureAvailability, protocol: AddressingMode): string {
  if (state === "automatic") return "filter.smart_capture_tooltip_automatic";
  if (state === "available") return "filter.smart_capture_tooltip_available";
  return protocol === "j1939"
    ? "filter.smart_capture_tooltip_unavailable_j1939"
    : "filter.smart_capture_tooltip_unavailable";
}

/** Transport decoding: the switch, the protocol, hints, the hide switches or Smart Capture, and the hint-type chips. */
function TransportPanelView({
  filter,
  onFilterChange,
  smartCaptureState,
  smartCaptureEnabled,
  lockIsotpAddressing,
  isKline,
  collapsed,
  onToggleCollapsed,
}: TransportPanelProps) {
  const { t } = useTranslation();
  const edit = (changes: Partial<FilterFields>) => onFilterChange(editFilter(filter, changes));
  const decode = filter.showIsoTp;
  const chipsActive = decode && filter.showHints;
  const options = addressingOptionsFor(isKline);
  const toggleHintType = (type: HintType) =>
    edit({
      hiddenHintTypes: filter.hiddenHintTypes.includes(type)
        ? filter.hiddenHintTypes.filter((h) => h !== type)
        : [...filter.hiddenHintTypes, type],
    });

  let sideSwitch;
  if (filter.isotpAddressing === "tp20" || isKline) {
    const kline = isKline;
    const tooltip = t(kline ? "filter.hide_kline_keepalive_tooltip" : "filter.hide_tp20_connection_checks_tooltip");
    sideSwitch = (
      <label
        className="flex items-center gap-2"
        title={tooltip}
        data-switch={kline ? "kline-keepalive" : "tp20-checks"}
      >
        <input
          type="checkbox"
          disabled={!decode}
          checked={kline ? filter.hideKlineKeepalive : filter.hideTp20ConnectionChecks}
          onChange={(e) =>
            edit(kline ? { hideKlineKeepalive: e.target.checked } : { hideTp20ConnectionChecks: e.target.checked })
          }
        />
        {t(kline ? "filter.hide_kline_keepalive" : "filter.hide_tp20_connection_checks")}
      </label>
    );
  } else {
    const enabled = decode && filter.showHints && smartCaptureState === "available";
    sideSwitch = (
      <label
        className="flex items-center gap-2"
        title={t(smartCaptureTooltipKey(smartCaptureState, filter.isotpAddressing))}
        data-switch="smart-capture"
      >
        <input
          type="checkbox"
          disabled={!enabled}
          checked={smartCaptureEnabled}
          onChange={(e) => edit({ smartHints: e.target.checked })}
        />
        {t("filter.smart_capture")}
        {smartCaptureState === "automatic" && (
          <span className="rounded bg-blue-500/20 px-1 text-[10px] uppercase text-blue-300" data-badge="auto">
            {t("filter.smart_capture_auto_badge")}
          </span>
        )}
      </label>
    );
  }

  return (
    <CollapsiblePanel
      title={t("transport.title")}
      icon={<Layers size={20} className="text-blue-400" aria-hidden="true" />}
      collapsed={collapsed}
      onToggleCollapse={onToggleCollapsed}
      bodyClassName="space-y-4"
    >
      <label className="flex items-center gap-2 text-sm text-slate-300">
        <input
          type="checkbox"
          checked={decode}
          onChange={(e) => edit({ showIsoTp: e.target.checked })}
          data-field="transport-decode"
        />
        {t("filter.isotp_decode")}
      </label>
      <div>
        <label className="mb-1 block text-sm text-slate-400" htmlFor="transport-protocol">
          {t("filter.addressing.label")}
        </label>
        <select
          id="transport-protocol"
          value={filter.isotpAddressing}
          disabled={!decode || lockIsotpAddressing || isKline}
          onChange={(e) => edit({ isotpAddressing: e.target.value as AddressingMode })}
          className="w-full rounded border border-slate-600 bg-slate-700 px-3 py-2 text-sm text-white disabled:opacity-50"
        >
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {t(o.labelKey)}
            </option>
          ))}
        </select>
      </div>
      <div
        className={`flex flex-wrap items-center gap-4 text-sm text-slate-300 ${decode ? "" : "pointer-events-none opacity-50"}`}
        aria-disabled={!decode}
        data-row="hints"
      >
        <label className="flex items-center gap-2">
          <input
            type="checkbox"
            disabled={!decode}
            checked={filter.showHints}
            onChange={(e) => edit({ showHints: e.target.checked })}
          />
          {t("filter.hints")}
        </label>
        {sideSwitch}
      </div>
      <div
        className={`flex flex-wrap gap-2 ${chipsActive ? "" : "pointer-events-none opacity-50"}`}
        aria-disabled={!chipsActive}
        data-row="hint-types"
      >
        {hintTypeOrder.map((type) => (
          <HintTypeChip
            key={type}
            type={type}
            hidden={filter.hiddenHintTypes.includes(type)}
            disabled={!chipsActive}
            onToggle={toggleHintType}
          />
        ))}
      </div>
    </CollapsiblePanel>
  );
}

/**
 * Drawn again only when its properties change: the root view is drawn
 * several times a second while a live capture comes in (counters, status),
 * which this panel does not show.
 */
export const TransportPanel = memo(TransportPanelView);
