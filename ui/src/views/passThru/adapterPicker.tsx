// The adapter picker: a trigger that names the chosen adapter and a modal
// list of adapter cards, the recently connected ones first.

import { ChevronDown, X } from "lucide-react";
import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { apiBadgeText, protocolBadgeKind, splitRecentAdapters, type AdapterCard } from "../../connection";
import "./adapterPicker.css";

export interface AdapterPickerProps {
  devices: readonly AdapterCard[];
  value: string;
  onChange: (id: string) => void;
  disabled: boolean;
  label: string;
  title: string;
  placeholder: string;
  empty: string;
  closeLabel: string;
  recentIds: readonly string[];
  recentLabel: string;
  otherLabel: string;
  missingLabel?: string;
}

export function AdapterPicker(p: AdapterPickerProps) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const selected = p.devices.find((d) => d.id === p.value);
  const text = selected?.name ?? p.missingLabel ?? p.placeholder;
  const refocus = useRef(false);
  const close = () => {
    refocus.current = true;
    setOpen(false);
  };
  // Only once the modal dialog has left the page is the trigger focusable again.
  useEffect(() => {
    if (open || !refocus.current) return;
    refocus.current = false;
    trigger.current?.focus();
  }, [open]);
  return (
    <>
      <button
        ref={trigger}
        type="button"
        className="dunmarra-adapter-trigger"
        aria-label={p.label}
        aria-haspopup="dialog"
        aria-expanded={open}
        disabled={p.disabled}
        onClick={() => setOpen(true)}
      >
        <span className="dunmarra-adapter-trigger-text">{text}</span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open && (
        <AdapterPickerDialog
          devices={p.devices}
          value={p.value}
          title={p.title}
          empty={p.empty}
          closeLabel={p.closeLabel}
          recentIds={p.recentIds}
          recentLabel={p.recentLabel}
          otherLabel={p.otherLabel}
          onSelect={(id) => {
            p.onChange(id);
            close();
          }}
          onClose={close}
        />
      )}
    </>
  );
}

export interface AdapterPickerDialogProps {
  devices: readonly AdapterCard[];
  value: string;
  title: string;
  empty: string;
  closeLabel: string;
  recentIds: readonly string[];
  recentLabel: string;
  otherLabel: string;
  onSelect: (id: string) => void;
  onClose: () => void;
}

export function AdapterPickerDialog(p: AdapterPickerDialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  const onClose = useRef(p.onClose);
  onClose.current = p.onClose;

  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (typeof dialog.showModal === "function" && !dialog.open) dialog.showModal();
    else dialog.setAttribute("open", "");
    const cards = [...dialog.querySelectorAll<HTMLButtonElement>(".dunmarra-adapter-card:not(:disabled)")];
    const target = cards.find((c) => c.getAttribute("aria-pressed") === "true") ?? cards[0];
    target?.focus({ preventScroll: true });
  }, []);

  // The dialog's own cancel would close it behind React's back.
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const cancel = (e: Event) => {
      e.preventDefault();
      onClose.current();
    };
    dialog.addEventListener("cancel", cancel);
    return () => dialog.removeEventListener("cancel", cancel);
  }, []);

  const onKeyDown = (e: ReactKeyboardEvent) => {
    e.stopPropagation();
    e.nativeEvent.stopPropagation();
    if (e.key === "Escape") {
      e.preventDefault();
      p.onClose();
    }
  };

  const { recent, other } = splitRecentAdapters(p.devices, p.recentIds);
  const headings = recent.length > 0;
  const card = (c: AdapterCard) => (
    <button
      key={c.id}
      type="button"
      className="dunmarra-adapter-card"
      disabled={c.disabled}
      aria-pressed={c.id === p.value}
      title={c.detail}
      data-adapter-id={c.id}
      onClick={() => !c.disabled && p.onSelect(c.id)}
    >
      <div className="dunmarra-adapter-line">
        <span className="dunmarra-adapter-name">
          <b>{c.name}</b>
        </span>
        <span className="dunmarra-adapter-badges">
          {c.bitness ? (
            <span className="dunmarra-adapter-badge" data-kind="bits">
              {c.bitness}-bit
            </span>
          ) : null}
          {c.apiVersion ? (
            <span className="dunmarra-adapter-badge" data-kind={c.apiVersion === "05.00" ? "api5" : "other"}>
              {apiBadgeText(c.apiVersion)}
            </span>
          ) : null}
        </span>
      </div>
      <div className="dunmarra-adapter-vendor" {...(c.unavailableReason ? { "data-unavailable": "" } : {})}>
        {c.unavailableReason || c.vendor || "\u00a0"}
      </div>
      {c.protocols.length > 0 && (
        <div className="dunmarra-adapter-badges">
          {c.protocols.map((label, i) => (
            <span key={`${label}-${i}`} className="dunmarra-adapter-badge" data-kind={protocolBadgeKind(label)}>
              {label}
            </span>
          ))}
        </div>
      )}
    </button>
  );

  return createPortal(
    <dialog
      ref={ref}
      className="dunmarra-adapter-dialog"
      aria-labelledby={titleId}
      aria-modal="true"
      onKeyDown={onKeyDown}
      onClick={(e) => {
        if (e.target === ref.current) p.onClose();
      }}
    >
      <div className="dunmarra-adapter-header">
        <h2 id={titleId} className="dunmarra-adapter-title">
          {p.title}
        </h2>
        <button type="button" className="dunmarra-adapter-close" aria-label={p.closeLabel} onClick={p.onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <div className="dunmarra-adapter-list">
        {p.devices.length === 0 ? (
          <div className="dunmarra-adapter-empty">{p.empty}</div>
        ) : (
          <>
            {headings && <div className="dunmarra-adapter-group">{p.recentLabel}</div>}
            {recent.map(card)}
            {headings && other.length > 0 && <div className="dunmarra-adapter-group">{p.otherLabel}</div>}
            {other.map(card)}
          </>
        )}
      </div>
    </dialog>,
    document.body,
  );
}
