import { useRef, type ReactNode } from "react";
import { splitPercentAt } from "./layout";

export interface SplitViewProps {
  percent: number;
  dragging: boolean;
  onPercent: (percent: number) => void;
  onDragging: (dragging: boolean) => void;
  top: ReactNode;
  bottom: ReactNode;
}

/** Two panes over each other with a draggable divider (limited to 15-85 %). */
export function SplitView({ percent, dragging, onPercent, onDragging, top, bottom }: SplitViewProps) {
  const areaRef = useRef<HTMLDivElement | null>(null);
  const onMove = (e: React.MouseEvent) => {
    if (!dragging || !areaRef.current) return;
    const r = areaRef.current.getBoundingClientRect();
    onPercent(splitPercentAt(e.clientY, r.top, r.height));
  };
  const end = () => {
    if (dragging) onDragging(false);
  };
  return (
    <div
      ref={areaRef}
      className="flex min-h-0 flex-1 flex-col"
      data-split=""
      onMouseMove={onMove}
      onMouseUp={end}
      onMouseLeave={end}
    >
      <div className="flex min-h-0 flex-col" style={{ height: `${percent}%` }} data-pane="top">
        {top}
      </div>
      <div
        role="separator"
        aria-orientation="horizontal"
        aria-valuenow={Math.round(percent)}
        data-divider=""
        onMouseDown={(e) => {
          e.preventDefault();
          onDragging(true);
        }}
        className={`group flex h-2 shrink-0 cursor-row-resize items-center justify-center ${dragging ? "bg-blue-500/30" : "hover:bg-slate-700"}`}
      >
        <div className={`h-1 w-16 rounded-full ${dragging ? "bg-blue-500" : "bg-slate-600"}`} />
      </div>
      <div className="flex min-h-0 flex-1 flex-col" data-pane="bottom">
        {bottom}
      </div>
    </div>
  );
}
