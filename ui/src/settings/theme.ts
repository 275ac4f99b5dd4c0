// The colour theme: the class "dark" or "light" on the document root, from
// the `theme` setting or, for "system", from the system's colour-scheme
// preference, which is watched while "system" is chosen. The variables the
// classes switch are defined in theme.css.

import { useEffect } from "react";
import type { ThemeSetting } from "./settings";

export type EffectiveTheme = "dark" | "light";

export const DARK_SCHEME_QUERY = "(prefers-color-scheme: dark)";

/** The part of a MediaQueryList the theme watch uses. */
export interface SchemeQuery {
  readonly matches: boolean;
  addEventListener(type: "change", listener: () => void): void;
  removeEventListener(type: "change", listener: () => void): void;
}

export function effectiveTheme(theme: ThemeSetting, prefersDark: boolean): EffectiveTheme {
  if (theme === "dark" || theme === "light") return theme;
  return prefersDark ? "dark" : "light";
}

/** Sets exactly one of the classes "dark" and "light" on `root`. */
export function applyThemeClass(root: Element, theme: EffectiveTheme): void {
  root.classList.remove("dark", "light");
  root.classList.add(theme);
}

function systemSchemeQuery(): SchemeQuery | null {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return null;
  return window.matchMedia(DARK_SCHEME_QUERY);
}

/**
 * Applies the theme now and, for "system", again on every change of the
 * system preference; returns the function that ends the watch.
 */
export function followTheme(
  theme: ThemeSetting,
  root: Element = document.documentElement,
  query: SchemeQuery | null = systemSchemeQuery(),
): () => void {
  const apply = () => applyThemeClass(root, effectiveTheme(theme, query?.matches ?? false));
  apply();
  if (theme !== "system" || !query) return () => {};
  query.addEventListener("change", apply);
  return () => query.removeEventListener("change", apply);
}

/** Keeps the document root's theme class in step with the setting (and the system, for "system"). */
export function useTheme(theme: ThemeSetting): void {
  useEffect(() => followTheme(theme), [theme]);
}
