import { ChevronDown } from "lucide-react";
import type { ReactNode } from "react";

export interface CollapsiblePanelProps {
  title: string;
  icon?: ReactNode;
  collapsed: boolean;
  onToggleCollapse: () => void;
  headerActions?: ReactNode;
  children?: ReactNode;
  className?: string;
  bodyClassName?: string;
}

/**
 * The card that frames every sidebar panel: a header with icon, title, the
 * caller's actions and a collapse button; the body exists only while expanded.
 */
export function CollapsiblePanel({
  title,
  icon,
  collapsed,
  onToggleCollapse,
  headerActions,
  children,
  className,
  bodyClassName,
}: CollapsiblePanelProps) {
  // The tooltip stays English in every interface language.
  const toggleLabel = `${collapsed ? "Expand" : "Collapse"} ${title}`;
  return (
    <section className={["rounded-lg bg-slate-800 shadow-lg", className].filter(Boolean).join(" ")}>
      <div className="flex items-center gap-2 p-4">
        <div className="flex min-w-0 flex-1 items-center gap-2">
          {icon}
          <h2 className="truncate text-lg font-semibold text-white">{title}</h2>
        </div>
        {headerActions}
        <button
          type="button"
          title={toggleLabel}
          aria-label={toggleLabel}
          aria-expanded={!collapsed}
          onClick={onToggleCollapse}
          className="text-slate-400 hover:text-white"
        >
          <ChevronDown
            size={16}
            aria-hidden="true"
            className={collapsed ? "-rotate-90 transition-transform" : "transition-transform"}
          />
        </button>
      </div>
      {!collapsed && <div className={["px-4 pb-4", bodyClassName].filter(Boolean).join(" ")}>{children}</div>}
    </section>
  );
}
