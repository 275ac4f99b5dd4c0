// Set-up for component tests in jsdom: the translation library speaks the
// given texts (English first), and a React root renders into a fresh
// container per test. Registers its own Vitest hooks.

import i18next from "i18next";
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { initReactI18next } from "react-i18next";
import { afterEach, beforeAll, beforeEach } from "vitest";
import { buildTranslations, type LanguageTexts } from "../i18n";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface ComponentDom {
  readonly container: HTMLDivElement;
  render(node: ReactNode): void;
}

export function setUpComponentDom(...texts: LanguageTexts[]): ComponentDom {
  let container: HTMLDivElement;
  let root: Root;
  beforeAll(async () => {
    await i18next.use(initReactI18next).init({
      lng: "en",
      fallbackLng: "en",
      resources: buildTranslations(...texts),
      interpolation: { escapeValue: false },
    });
  });
  beforeEach(() => {
    container = document.createElement("div");
    document.body.appendChild(container);
    root = createRoot(container);
  });
  afterEach(async () => {
    act(() => root.unmount());
    container.remove();
    await i18next.changeLanguage("en");
  });
  return {
    get container() {
      return container;
    },
    render(node: ReactNode) {
      act(() => root.render(node));
    },
  };
}
