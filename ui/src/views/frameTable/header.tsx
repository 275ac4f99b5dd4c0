// The DOM column header above a canvas table: a grid with the canvas's
// column template, so that header and cells line up.

import type { CSSProperties } from "react";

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
