import { ChevronDown, ChevronUp, Loader2, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, type ClipboardEvent, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import type { SearchMode } from "../../engine";
import { IconButton } from "../chrome";
import { hexDigitsOnly, searchResultText, spliceText } from "./format";

export interface SearchBarProps {
  query: string;
  onQueryChange: (query: string) => void;
  mode: SearchMode;
  onModeChange: (mode: SearchMode) => void;
  resultCount: number;
  visibleResultCount: number;
  currentIndex: number;
  onPrev: () => void;
  onNext: () => void;
  onSubmit: () => void;
  onClose: () => void;
  suggestions?: readonly string[];
  activeSuggestionIndex?: number;
  updating: boolean;
}

const toneClass = { none: "", red: "text-red-400", normal: "text-slate-300", amber: "text-amber-400" } as const;

/** The search row under the header: mode, field, navigation, activity and result text. */
export function SearchBar({
  query,
  onQueryChange,
  mode,
  onModeChange,
  resultCount,
  visibleResultCount,
  currentIndex,
  onPrev,
  onNext,
  onSubmit,
  onClose,
  suggestions,
  activeSuggestionIndex = 0,
  updating,
}: SearchBarProps) {
  const { t } = useTranslation();
  const inputRef = useRef<HTMLInputElement | null>(null);
  // Where the caret goes once a paste has been drawn.
  const pendingCaret = useRef<number | null>(null);
  useEffect(() => inputRef.current?.focus(), []);
  useLayoutEffect(() => {
    const caret = pendingCaret.current;
    if (caret === null) return;
    pendingCaret.current = null;
    inputRef.current?.setSelectionRange(caret, caret);
  });

  const busy = updating && query.trim() !== "";
  const navDisabled = resultCount === 0 || busy;
  const result = searchResultText(query, resultCount, visibleResultCount, currentIndex);
  const hex = mode === "hex";

  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    if (!hex) return;
    e.preventDefault();
    const input = e.currentTarget;
    const start = input.selectionStart ?? input.value.length;
    const end = input.selectionEnd ?? start;
    const { text, caret } = spliceText(input.value, start, end, hexDigitsOnly(e.clipboardData.getData("text")));
    pendingCaret.current = caret;
    onQueryChange(text);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    switch (e.key) {
      case "Escape":
        e.preventDefault();
        onClose();
        break;
      case "Enter":
        e.preventDefault();
        if (e.shiftKey) onPrev();
        else onSubmit();
        break;
      case "ArrowUp":
        e.preventDefault();
        onPrev();
        break;
      case "ArrowDown":
        e.preventDefault();
        onNext();
        break;
    }
  };

  const modeButton = (value: SearchMode, textKey: string, titleKey: string) => (
    <button
      type="button"
      aria-pressed={mode === value}
      title={t(titleKey)}
      onClick={() => onModeChange(value)}
      className={`px-2 py-1 text-xs font-semibold ${mode === value ? "bg-blue-600 text-white" : "bg-slate-700 text-slate-300 hover:bg-slate-600"}`}
    >
      {t(textKey)}
    </button>
  );

  const shown = suggestions?.slice(0, 4) ?? [];
  return (
    <div className="flex items-start gap-2 border-b border-slate-700 bg-slate-800 px-4 py-2" data-search-bar="">
      <div role="group" aria-label={t("search.mode_label")} className="flex overflow-hidden rounded">
        {modeButton("hex", "search.hex_mode", "search.hex_mode_title")}
        {modeButton("ascii", "search.ascii_mode", "search.ascii_mode_title")}
      </div>
      <div className="flex flex-col">
        <input
          ref={inputRef}
          type="text"
          value={query}
          onChange={(e) => onQueryChange(hex ? hexDigitsOnly(e.target.value) : e.target.value)}
          onPaste={onPaste}
          onKeyDown={onKeyDown}
          placeholder={t(hex ? "search.placeholder_hex" : "search.placeholder_ascii")}
          spellCheck={false}
          autoCorrect="off"
          autoComplete="off"
          autoCapitalize={hex ? "characters" : "off"}
          className="w-72 rounded border border-slate-600 bg-slate-700 px-3 py-1 font-mono text-sm text-white placeholder-slate-500"
        />
        {shown.length > 0 && (
          <ul className="mt-1 font-mono text-xs text-slate-400" data-suggestions="">
            {shown.map((s, i) => (
              <li key={`${i}:${s}`} className={i === activeSuggestionIndex ? "bg-slate-700 text-white" : undefined}>
                {s}
              </li>
            ))}
          </ul>
        )}
      </div>
      {(
        [
          [ChevronUp, t("search.prev_title"), onPrev],
          [ChevronDown, t("search.next_title"), onNext],
        ] as const
      ).map(([icon, label, onClick]) => (
        <IconButton
          key={label}
          icon={icon}
          label={label}
          tooltip
          disabled={navDisabled}
          onClick={onClick}
          className="p-1 text-slate-300 disabled:opacity-50"
        />
      ))}
      {busy && (
        <span
          title={t("search.updating")}
          aria-label={t("search.updating")}
          role="status"
          className="p-1 text-slate-400"
        >
          <Loader2 size={16} className="animate-spin" aria-hidden="true" />
        </span>
      )}
      <span className={`min-w-[180px] py-1 text-sm ${toneClass[result.tone]}`} data-result-tone={result.tone}>
        {result.key ? t(result.key, result.values) : ""}
      </span>
      <IconButton
        icon={X}
        label={t("search.close_title")}
        tooltip
        onClick={onClose}
        className="ml-auto p-1 text-slate-400 hover:text-white"
      />
    </div>
  );
}
