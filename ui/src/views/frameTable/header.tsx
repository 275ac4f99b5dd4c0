// The DOM column header above a canvas table: a grid with the canvas's
// column template, so that header and cells line up.

import type { CSSProperties, ReactNode } from "react";

export interface HeaderColumn {
  /** Text, or null for the indicator column. */
  label: string | null;
  align: "left" | "right" | "center";
}

export interface TableHeaderProps {
  template: string;
  columns: readonly HeaderColumn[];
}

const headerStyle = (template: string): CSSProperties => ({
  display: "grid",
  gridTemplateColumns: template,
  columnGap: 2,
  padding: "0 12px",
  background: "var(--table-header-bg)",
  color: "var(--table-header-text)",
  borderBottom: "1px solid var(--table-border)",
});

export function TableHeader({ template, columns }: TableHeaderProps) {
  return (
    <div role="row" style={headerStyle(template)} className="py-2 text-[10px] font-semibold uppercase tracking-wider">
      {columns.map((c, i) => (
        <div
          key={i}
          role="columnheader"
          className="truncate"
          style={{
            textAlign: c.align,
            paddingLeft: c.align === "left" ? 4 : 0,
            paddingRight: c.align === "right" ? 4 : 0,
          }}
        >
          {c.label ?? ""}
        </div>
      ))}
    </div>
  );
}

export interface TablePanelProps {
  /** "frames" or "messages": names the panel for tests and automation. */
  name: string;
  title: string;
  count: string;
  /** What the title bar shows on its right (the Δt chip, the save button). */
  actions?: ReactNode;
  children?: ReactNode;
}

/**
 * The rounded panel of a table with its title bar: title, counts, actions.
 *
 * The table's canvas is a layer of its own in the web view's compositor, and
 * clipping such a layer to rounded corners makes every composite of the window
 * draw it through an off-screen mask: with software rendering that cost most
 * cores of the machine while anything on the page moved. So the rounded box
 * only draws the border and background, the content is clipped by a square
 * box inside it, and the bottom padding (the inner corner radius) keeps the
 * canvas out of the corners.
 */
export function TablePanel({ name, title, count, actions, children }: TablePanelProps) {
  return (
    <div
      className="flex h-full min-h-0 flex-col rounded-lg pb-[7px]"
      style={{ border: "1px solid var(--border-primary)", background: "var(--table-panel-bg)" }}
      data-table={name}
    >
      <div className="flex min-h-0 flex-1 flex-col overflow-hidden">
        <div className="flex items-center gap-3 px-4 py-2">
          <h2 className="text-sm font-semibold text-white">{title}</h2>
          <span className="text-xs text-slate-400" data-role="count">
            {count}
          </span>
          {actions}
        </div>
        {children}
      </div>
    </div>
  );
}
