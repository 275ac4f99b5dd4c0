// The chrome every dialog and panel shares: the backdrop with its box, the
// icon-only button, the dialogs' plain text button, the connection tabs'
// Connect button and the labelled choice among a few values. Each dialog keeps
// its own sizes, colours and data attributes; these only hold the wiring that
// must be the same everywhere (a click on the backdrop closes, one inside the
// box does not; an icon button is named for assistive technology).

import { Loader2, X, type LucideIcon } from "lucide-react";
import type { ButtonHTMLAttributes, HTMLAttributes, ReactNode } from "react";
import { useTranslation } from "react-i18next";

type DataAttributes = { [name: `data-${string}`]: string | undefined };

export type ModalProps = HTMLAttributes<HTMLDivElement> &
  DataAttributes & {
    /** Closes the dialog on a click on the backdrop; a dialog without it stays until its own buttons close it. */
    onClose?: () => void;
    /** The backdrop's shade (a Tailwind background class). */
    backdrop?: string;
    /** Attributes of the backdrop, where tests and the window's test interface find the dialog. */
    overlay?: DataAttributes;
    children: ReactNode;
  };

/** A modal dialog box over a shaded backdrop; the remaining props go to the box (role `dialog`). */
export function Modal({ onClose, backdrop = "bg-black/70", overlay, children, ...box }: ModalProps) {
  return (
    <div className={`fixed inset-0 z-50 flex items-center justify-center ${backdrop}`} onClick={onClose} {...overlay}>
      <div role="dialog" aria-modal="true" {...box} onClick={(e) => e.stopPropagation()}>
        {children}
      </div>
    </div>
  );
}

export type IconButtonProps = ButtonHTMLAttributes<HTMLButtonElement> &
  DataAttributes & {
    icon: LucideIcon;
    /** The button's name for assistive technology. */
    label: string;
    /** Also show the name as the tooltip. */
    tooltip?: boolean;
    size?: number;
  };

/** A button that shows only an icon, named by `label`. */
export function IconButton({ icon: Icon, label, tooltip = false, size = 16, ...button }: IconButtonProps) {
  return (
    <button type="button" aria-label={label} title={tooltip ? label : undefined} {...button}>
      <Icon size={size} aria-hidden="true" />
    </button>
  );
}

/** A dialog header's close button (an X). */
export function CloseButton(p: Omit<IconButtonProps, "icon">) {
  return <IconButton icon={X} size={18} className="text-slate-400 hover:text-white" {...p} />;
}

/** The plain (secondary) text button of a dialog's footer. */
export function DialogButton({ children, ...button }: ButtonHTMLAttributes<HTMLButtonElement> & DataAttributes) {
  return (
    <button type="button" className="rounded bg-slate-600 px-4 py-1.5 text-sm hover:bg-slate-500" {...button}>
      {children}
    </button>
  );
}

/** A connection tab's Connect button: a spinner and "connecting" while a connect runs, `idleLabel` otherwise. */
export function ConnectButton({
  connecting,
  idleLabel,
  ...button
}: ButtonHTMLAttributes<HTMLButtonElement> & DataAttributes & { connecting: boolean; idleLabel?: string }) {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      className="flex w-full items-center justify-center gap-2 rounded bg-blue-600 py-2 text-sm font-medium text-white hover:bg-blue-500 disabled:opacity-50"
      {...button}
    >
      {connecting && <Loader2 size={14} aria-hidden="true" className="animate-spin" />}
      {connecting ? t("connection.button.connecting") : (idleLabel ?? t("connection.button.connect"))}
    </button>
  );
}

/** A labelled choice among a few values, each with its text. */
export function Choice<V extends string>(p: {
  label: string;
  value: V;
  options: ReadonlyArray<readonly [V, string]>;
  disabled: boolean;
  field: string;
  onChange: (value: V) => void;
}) {
  return (
    <label className="flex flex-col gap-1 text-xs">
      {p.label}
      <select
        className="w-full rounded bg-slate-700 px-2 py-1 text-sm"
        value={p.value}
        disabled={p.disabled}
        onChange={(e) => p.onChange(e.target.value as V)}
        data-field={p.field}
      >
        {p.options.map(([value, text]) => (
          <option key={value} value={value}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}
