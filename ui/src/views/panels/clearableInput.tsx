import { X } from "lucide-react";
import { useCallback, useRef, useState, type ChangeEvent, type InputHTMLAttributes, type Ref } from "react";
import { useTranslation } from "react-i18next";

export type ClearableInputProps = InputHTMLAttributes<HTMLInputElement> & { ref?: Ref<HTMLInputElement> };

function assignRef<T>(ref: Ref<T> | undefined, value: T | null): void {
  if (typeof ref === "function") ref(value);
  else if (ref && typeof ref === "object") (ref as { current: T | null }).current = value;
}

/**
 * A one-line text input with a clear button inside its right edge. The button
 * exists while the input is enabled and not empty, shows only while the focus
 * is inside the field, never takes the focus, and empties the field the way a
 * keystroke would, so the caller's change handler runs as usual.
 */
export function ClearableInput({ ref, className, disabled, onChange, ...rest }: ClearableInputProps) {
  const { t } = useTranslation();
  const inputRef = useRef<HTMLInputElement | null>(null);
  const controlled = rest.value !== undefined;
  const [uncontrolledValue, setUncontrolledValue] = useState(() =>
    rest.defaultValue === undefined ? "" : String(rest.defaultValue),
  );
  const value = controlled ? String(rest.value ?? "") : uncontrolledValue;
  const showClear = !disabled && value.length > 0;

  const setRefs = useCallback(
    (node: HTMLInputElement | null) => {
      inputRef.current = node;
      assignRef(ref, node);
    },
    [ref],
  );

  const handleChange = (e: ChangeEvent<HTMLInputElement>) => {
    if (!controlled) setUncontrolledValue(e.target.value);
    onChange?.(e);
  };

  const clear = () => {
    const input = inputRef.current;
    if (!input) return;
    // React ignores a plain `value =` assignment; the prototype's setter plus a
    // bubbling input event is what a keystroke looks like to it.
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set;
    if (setter) setter.call(input, "");
    else input.value = "";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.focus();
  };

  const label = t("common.clear", { defaultValue: "Clear" });
  return (
    <div className="group relative">
      <input
        {...rest}
        ref={setRefs}
        disabled={disabled}
        onChange={handleChange}
        className={[className, showClear ? "pr-8" : undefined].filter(Boolean).join(" ")}
      />
      {showClear && (
        <button
          type="button"
          title={label}
          aria-label={label}
          data-clear-button=""
          onMouseDown={(e) => e.preventDefault()}
          onClick={clear}
          className="pointer-events-none absolute right-2 top-1/2 -translate-y-1/2 text-slate-400 opacity-0 transition-opacity hover:text-white group-focus-within:pointer-events-auto group-focus-within:opacity-100"
        >
          <X size={16} aria-hidden="true" />
        </button>
      )}
    </div>
  );
}
