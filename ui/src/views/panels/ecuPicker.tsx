import { ChevronDown } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ECU_EXTENDED_LIMIT, type EcuCount } from "../../engine";
import { formatNumber } from "../../i18n";
import { formatEcuCount, formatEcuId } from "./format";

export type EcuSortOrder = "count" | "id";

export interface EcuPickerProps {
  ecus: readonly EcuCount[];
  /** 29-bit identifiers past the list's limit came too: a note closes the list. */
  more?: boolean;
  hiddenEcus: readonly number[];
  onToggle: (id: number) => void;
  onShowAll: () => void;
  onHideAll: () => void;
}

/** The ECUs in the picker's order: by count descending then id, or by id. */
export function sortEcus(ecus: readonly EcuCount[], order: EcuSortOrder): EcuCount[] {
  const list = [...ecus];
  if (order === "id") list.sort((a, b) => a.id - b.id);
  else list.sort((a, b) => b.count - a.count || a.id - b.id);
  return list;
}

/**
 * The drop-down list of detected ECUs with a checkbox each. Its open state and
 * sort order live as long as the picker is shown.
 */
export function EcuPicker({ ecus, more = false, hiddenEcus, onToggle, onShowAll, onHideAll }: EcuPickerProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [order, setOrder] = useState<EcuSortOrder>("count");
  const rootRef = useRef<HTMLDivElement | null>(null);
  const hidden = useMemo(() => new Set(hiddenEcus), [hiddenEcus]);
  const sorted = useMemo(() => sortEcus(ecus, order), [ecus, order]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (rootRef.current && !rootRef.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  const visible = ecus.length - hiddenEcus.length;
  const sortButton = (value: EcuSortOrder, key: string) => (
    <button
      type="button"
      aria-pressed={order === value}
      onClick={() => setOrder(value)}
      className={`rounded px-2 py-0.5 ${order === value ? "bg-blue-600 text-white" : "bg-slate-700 text-slate-300 hover:bg-slate-600"}`}
    >
      {t(key)}
    </button>
  );
  return (
    <div ref={rootRef} className="relative" data-ecu-picker="">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center justify-between rounded bg-slate-700 px-3 py-2 text-sm text-white hover:bg-slate-600"
      >
        <span>{t("filter.ecus_button", { visible, total: ecus.length })}</span>
        <ChevronDown size={16} aria-hidden="true" />
      </button>
      {open && (
        <div
          role="listbox"
          className="absolute z-20 mt-1 max-h-[300px] min-w-[220px] overflow-y-auto rounded border border-slate-600 bg-slate-800 p-2 text-sm shadow-lg"
        >
          <div className="mb-2 flex items-center gap-2 text-xs text-slate-400">
            <span>{t("filter.sort_by")}</span>
            {sortButton("count", "filter.sort_by_count")}
            {sortButton("id", "filter.sort_by_id")}
          </div>
          <div className="mb-2 flex gap-3 text-xs">
            <button type="button" className="text-blue-400 hover:underline" onClick={onShowAll}>
              {t("filter.show_all")}
            </button>
            <button type="button" className="text-blue-400 hover:underline" onClick={onHideAll}>
              {t("filter.hide_all")}
            </button>
          </div>
          {sorted.map((e) => (
            <label key={e.id} className="flex cursor-pointer items-center gap-2 py-0.5 text-slate-200" data-ecu={e.id}>
              <input type="checkbox" checked={!hidden.has(e.id)} onChange={() => onToggle(e.id)} />
              <span className="font-mono">{formatEcuId(e.id)}</span>
              <span className="ml-auto text-xs text-slate-400">{formatEcuCount(e.count)}</span>
            </label>
          ))}
          {more ? (
            <p className="mt-2 max-w-[260px] text-xs text-slate-400" data-ecu-more="">
              {t("filter.ecus_more", { limit: formatNumber(ECU_EXTENDED_LIMIT) })}
            </p>
          ) : null}
        </div>
      )}
    </div>
  );
}
