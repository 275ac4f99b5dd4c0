// @vitest-environment jsdom
import i18next from "i18next";
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setUpCanvasDom } from "../../testing/canvasDom";
import type { HelpManifest } from "./chapters";
import { HelpViewer } from "./helpViewer";
import { helpTexts } from "./texts";

const dom = setUpCanvasDom(helpTexts, { width: 800, height: 600 });
const q = (sel: string) => dom.container.querySelector<HTMLElement>(sel);
const qa = (sel: string) => [...dom.container.querySelectorAll<HTMLElement>(sel)];

// A small manual whose pages link to each other and outside.
const manual: { manifest: HelpManifest; pages: Record<string, string>; images: Record<string, string> } = {
  manifest: {
    locales: { en: { directory: "." }, de: { directory: "de" } },
    chapters: [
      { id: "introduction", icon: "BookOpen" },
      { id: "index", icon: "BookOpen" },
      { id: "plugins", icon: "Puzzle" },
    ],
  },
  pages: {
    "introduction.md": "# Intro\r\n\r\nVersion {{APP_VERSION}}\r\n",
    "index.md":
      "# Home\r\n\r\nSee [plugins](plugins.md), [site](https://example.org/a), [mail](mailto:a@example.org), [bad](http://example.org/) and <b>raw</b>.\r\n\r\n| a | b |\r\n|---|---|\r\n| 1 | ~~2~~ |\r\n",
    "plugins.md":
      "# Plug-ins\r\n\r\nBack to [home](index.md).\r\n\r\n![The list](images/list.png) ![Elsewhere](https://example.org/x.png) ![Unknown](images/none.png)\r\n",
    "de/introduction.md": "# Einführung\r\n",
    "de/index.md": "# Start\r\n",
    "de/plugins.md": "# Erweiterungen\r\n\r\n![Die Liste](images/list.png)\r\n",
  },
  images: { "images/list.png": "/assets/list-en.png", "de/images/list.png": "/assets/list-de.png" },
};

function show(props: Partial<Parameters<typeof HelpViewer>[0]> = {}) {
  const onClose = vi.fn();
  const openHandbook = vi.fn<(l: "en" | "de") => Promise<void>>(() => Promise.resolve());
  const openLink = vi.fn<(u: string) => Promise<void>>(() => Promise.resolve());
  dom.render(
    <HelpViewer onClose={onClose} manual={manual} openHandbook={openHandbook} openLink={openLink} {...props} />,
  );
  return { onClose, openHandbook, openLink };
}

const click = async (el: Element | null) => {
  await act(async () => {
    el?.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  });
};

afterEach(async () => {
  await act(async () => {
    await i18next.changeLanguage("en");
    document.documentElement.classList.remove("light");
    await new Promise((r) => setTimeout(r, 0));
  });
});

describe("HelpViewer", () => {
  it.each([
    [undefined, "index", "Home"],
    ["plugins", "plugins", "Plug-ins"],
    ["unknown", "introduction", "Intro"],
  ])("initial page %s shows %s highlighted", (initialPage, id, title) => {
    show(initialPage === undefined ? {} : { initialPage });
    expect(q("[role=dialog]")?.dataset.helpPage).toBe(id);
    expect(q("[data-help-heading]")?.textContent).toBe(`Help – ${title}`);
    expect(qa("[aria-current=page]").map((b) => b.dataset.chapter)).toEqual([id]);
  });

  it("renders tables and strikethrough, never raw HTML", () => {
    show();
    expect(q("[data-help-content] table")).not.toBeNull();
    expect(q("[data-help-content] del")?.textContent).toBe("2");
    expect(q("[data-help-content] b")).toBeNull();
  });

  it("a chapter link switches inside the window and scrolls to the top", async () => {
    const { openLink } = show();
    const content = q("[data-help-content]")!;
    content.scrollTop = 300;
    await click(q("[data-chapter-link=plugins]"));
    expect(q("[role=dialog]")?.dataset.helpPage).toBe("plugins");
    expect(content.scrollTop).toBe(0);
    expect(openLink).not.toHaveBeenCalled();
  });

  it("outside links go to the opener (https and mailto only) and leave the window as it is", async () => {
    const { openLink } = show();
    const links = qa("[data-help-content] a:not([data-chapter-link])");
    for (const a of links) {
      expect(a.getAttribute("target")).toBe("_blank");
      expect(a.getAttribute("rel")).toBe("noopener noreferrer");
    }
    for (const a of links) await click(a);
    expect(openLink.mock.calls.map((c) => c[0])).toEqual(["https://example.org/a", "mailto:a@example.org"]);
    expect(q("[role=dialog]")?.dataset.helpPage).toBe("index");
  });

  it("shows the manual's own pictures of the page's language and only the description of any other", async () => {
    show({ initialPage: "plugins" });
    const pictures = () => qa("[data-help-content] img").map((i) => [i.getAttribute("src"), i.getAttribute("alt")]);
    expect(pictures()).toEqual([["/assets/list-en.png", "The list"]]);
    expect(qa("[data-help-content] .help-missing-image").map((s) => s.textContent)).toEqual(["Elsewhere", "Unknown"]);
    await act(async () => {
      await i18next.changeLanguage("de");
    });
    expect(pictures()).toEqual([["/assets/list-de.png", "Die Liste"]]);
  });

  it("closes from the backdrop and the close button, not from inside", async () => {
    const { onClose } = show();
    await click(q("[data-help-content]"));
    expect(onClose).not.toHaveBeenCalled();
    await click(q("[data-close]"));
    await click(q("[data-overlay=help]"));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("a later initialPage does not change the chapter shown", () => {
    show({ initialPage: "index" });
    show({ initialPage: "plugins" });
    expect(q("[role=dialog]")?.dataset.helpPage).toBe("index");
  });

  it("German interface: German titles, same chapter, German handbook", async () => {
    const { openHandbook } = show({ initialPage: "plugins" });
    await act(async () => {
      await i18next.changeLanguage("de");
    });
    expect(q("[role=dialog]")?.dataset.helpPage).toBe("plugins");
    expect(q("[data-help-heading]")?.textContent).toBe("Hilfe – Erweiterungen");
    expect(qa("[data-chapter]").map((b) => b.textContent)).toEqual(["Einführung", "Start", "Erweiterungen"]);
    await click(q("[data-open-manual]"));
    expect(openHandbook).toHaveBeenCalledWith("de");
  });

  it("each failed handbook request replaces the error line; a success clears it", async () => {
    const openHandbook = vi
      .fn<(l: "en" | "de") => Promise<void>>()
      .mockRejectedValueOnce("The PDF manual is missing. Reinstall.")
      .mockRejectedValueOnce(new Error("no viewer"))
      .mockResolvedValueOnce(undefined);
    show({ openHandbook });
    await click(q("[data-open-manual]"));
    expect(q("[role=alert]")?.textContent).toBe("Could not open the PDF manual: The PDF manual is missing. Reinstall.");
    await click(q("[data-open-manual]"));
    expect(qa("[role=alert]").map((e) => e.textContent)).toEqual(["Could not open the PDF manual: no viewer"]);
    await click(q("[data-open-manual]"));
    expect(q("[role=alert]")).toBeNull();
    expect(openHandbook.mock.calls).toEqual([["en"], ["en"], ["en"]]);
  });

  it.each([
    ["2.0.1 [5]", "Version 2.0.1 [5]"],
    ["  ", `Version ${__QUORVANE_VERSION__}`],
    [null, `Version ${__QUORVANE_VERSION__}`],
  ])("version %j fills the placeholder", (appVersion, text) => {
    show({ initialPage: "introduction", appVersion });
    expect(q("[data-help-content] p")?.textContent).toBe(text);
  });

  it("follows the theme class of the root element while open", async () => {
    show();
    expect(q(".help-dialog-prose")).toBeNull();
    await act(async () => {
      document.documentElement.classList.add("light");
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(q(".help-dialog-prose")).not.toBeNull();
  });
});
