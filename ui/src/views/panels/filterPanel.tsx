import { Filter } from "lucide-react";
import { memo } from "react";
import { useTranslation } from "react-i18next";
import { editFilter, type EcuCount, type FilterFields, type FilterState } from "../../engine";
import { ClearableInput } from "./clearableInput";
import { CollapsiblePanel } from "./collapsiblePanel";
import { EcuPicker } from "./ecuPicker";
import { parseDlcField } from "./format";

export interface FilterPanelProps {
  filter: FilterState;
  onFilterChange: (next: FilterState) => void;
  detectedEcus: readonly EcuCount[];
  /** 29-bit identifiers past the list's limit came too (the list holds the first ones). */
  moreEcus?: boolean;
  ecusLoading: boolean;
  collapsed: boolean;
  onToggleCollapsed: () => void;
}

const inputClass =
  "w-full rounded border border-slate-600 bg-slate-700 px-3 py-2 text-sm text-white placeholder-slate-500";

/** The display filter: ECU ids, identifier patterns, frame kinds and the DLC range. */
function FilterPanelView({
  filter,
  onFilterChange,
  detectedEcus,
  moreEcus = false,
  ecusLoading,
  collapsed,
  onToggleCollapsed,
}: FilterPanelProps) {
  const { t } = useTranslation();
  const edit = (changes: Partial<FilterFields>) => onFilterChange(editFilter(filter, changes));
  const toggleEcu = (id: number) =>
    edit({
      hiddenEcus: filter.hiddenEcus.includes(id)
        ? filter.hiddenEcus.filter((e) => e !== id)
        : [...filter.hiddenEcus, id],
    });

  let ecuBox;
  if (ecusLoading) {
    ecuBox = (
      <div
        className="flex items-center gap-2 rounded bg-slate-700 px-3 py-2 text-sm text-slate-400"
        data-ecu-state="loading"
      >
        <span className="inline-block h-4 w-4 animate-spin rounded-full border-2 border-slate-500 border-t-transparent" />
        {t("filter.loading_ecus")}
      </div>
    );
  } else if (detectedEcus.length > 0) {
    ecuBox = (
      <EcuPicker
        ecus={detectedEcus}
        more={moreEcus}
        hiddenEcus={filter.hiddenEcus}
        onToggle={toggleEcu}
        onShowAll={() => edit({ hiddenEcus: [] })}
        onHideAll={() => edit({ hiddenEcus: detectedEcus.map((e) => e.id) })}
      />
    );
  } else {
    ecuBox = (
      <div
        aria-disabled="true"
        className="rounded bg-slate-700 px-3 py-2 text-sm text-slate-500 opacity-50"
        data-ecu-state="empty"
      >
        {t("filter.no_ecus")}
      </div>
    );
  }

  return (
    <CollapsiblePanel
      title={t("filter.title")}
      icon={<Filter size={20} className="text-blue-400" aria-hidden="true" />}
      collapsed={collapsed}
      onToggleCollapse={onToggleCollapsed}
      bodyClassName="space-y-4"
    >
      <div>
        <label className="mb-1 block text-sm text-slate-400">{t("filter.ecu_ids")}</label>
        {ecuBox}
      </div>
      <div>
        <label className="mb-1 block text-sm text-slate-400" htmlFor="filter-id">
          {t("filter.id_filter_label")}
        </label>
        <ClearableInput
          id="filter-id"
          type="text"
          value={filter.idFilter}
          onChange={(e) => edit({ idFilter: e.target.value })}
          placeholder={t("filter.id_filter_placeholder")}
          className={`${inputClass} font-mono`}
        />
      </div>
      <div className="flex gap-4 text-sm text-slate-300">
        <label className="flex items-center gap-2">
          <input
            type="checkbox"
            checked={filter.showStandard}
            onChange={(e) => edit({ showStandard: e.target.checked })}
          />
          {t("filter.standard")}
        </label>
        <label className="flex items-center gap-2">
          <input
            type="checkbox"
            checked={filter.showExtended}
            onChange={(e) => edit({ showExtended: e.target.checked })}
          />
          {t("filter.extended")}
        </label>
      </div>
      <div className="flex gap-4">
        <label className="flex-1 text-sm text-slate-400">
          {t("filter.min_dlc")}
          <input
            type="number"
            min={0}
            max={64}
            value={filter.minDlc}
            onChange={(e) => edit({ minDlc: parseDlcField(e.target.value, 0) })}
            className={`${inputClass} mt-1`}
            data-field="min-dlc"
          />
        </label>
        <label className="flex-1 text-sm text-slate-400">
          {t("filter.max_dlc")}
          <input
            type="number"
            min={0}
            max={64}
            value={filter.maxDlc}
            onChange={(e) => edit({ maxDlc: parseDlcField(e.target.value, 64) })}
            className={`${inputClass} mt-1`}
            data-field="max-dlc"
          />
        </label>
      </div>
    </CollapsiblePanel>
  );
}

/**
 * Drawn again only when its properties change: the root view is drawn
 * several times a second while a live capture comes in (counters, status),
 * which this panel does not show.
 */
export const FilterPanel = memo(FilterPanelView);
