import { AlertTriangle, ArrowRight, CheckCircle2, Clock } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { HintType } from "../../engine";

// Colours per hint type: a translucent tint of the colour as background and a
// light shade as text while shown; grey and struck through while hidden.
const shownClass: Record<HintType, string> = {
  request: "bg-blue-500/20 text-blue-300",
  positive: "bg-green-500/20 text-green-300",
  negative: "bg-red-500/20 text-red-300",
  busy: "bg-orange-500/20 text-orange-300",
};

const icons = {
  request: ArrowRight,
  positive: CheckCircle2,
  negative: AlertTriangle,
  busy: Clock,
} as const;

export interface HintTypeChipProps {
  type: HintType;
  hidden: boolean;
  disabled: boolean;
  onToggle: (type: HintType) => void;
}

/** One hint-type chip of the transport panel; clicking hides or shows that type. */
export function HintTypeChip({ type, hidden, disabled, onToggle }: HintTypeChipProps) {
  const { t } = useTranslation();
  const Icon = icons[type];
  return (
    <button
      type="button"
      data-hint-type={type}
      aria-pressed={!hidden}
      disabled={disabled}
      onClick={() => onToggle(type)}
      className={[
        "flex items-center gap-1 rounded px-2 py-0.5 text-xs",
        hidden ? "bg-slate-700 text-slate-500 line-through" : shownClass[type],
        disabled ? "cursor-not-allowed" : "cursor-pointer",
      ].join(" ")}
    >
      <Icon size={12} aria-hidden="true" />
      {t(`filter.hint_type.${type}`)}
    </button>
  );
}
