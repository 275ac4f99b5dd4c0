import { useEffect, useMemo, useRef, useState, type ComponentType, type MouseEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import {
  BookOpen,
  FlaskConical,
  Filter,
  FolderOpen,
  LayoutDashboard,
  Layers,
  LifeBuoy,
  Lightbulb,
  Plug,
  Puzzle,
  Table,
  type LucideProps,
} from "lucide-react";
import { openManual, openUrl } from "../../host";
import {
  buildHelpChapters,
  chapterFor,
  chapterLinkTarget,
  helpImageSource,
  helpLanguage,
  isOutsideLink,
  type HelpImages,
  type HelpManifest,
  type HelpPages,
} from "./chapters";
import { helpManual } from "./manual";
import "./help.css";
import { CloseButton, Modal } from "../chrome";

const ICONS: Record<string, ComponentType<LucideProps>> = {
  BookOpen,
  Plug,
  FolderOpen,
  Table,
  Layers,
  Filter,
  Lightbulb,
  Puzzle,
  LayoutDashboard,
  FlaskConical,
  LifeBuoy,
};

/** The symbol of an icon key; a key without one gets the open book. */
export function helpIcon(key: string): ComponentType<LucideProps> {
  return Object.hasOwn(ICONS, key) ? ICONS[key] : BookOpen;
}

const BUILT_IN_VERSION: string = __QUORVANE_VERSION__;

export interface HelpViewerProps {
  onClose: () => void;
  /** The chapter shown first; "index" when not given. */
  initialPage?: string;
  /** The version text put into the pages; blank: the version built into the interface. */
  appVersion?: string | null;
  /** The manual shown; the built-in one unless a test hands in another. */
  manual?: { manifest: HelpManifest; pages: HelpPages; images?: HelpImages };
  /** How the handbook and outside links are opened; the native side unless a test hands in others. */
  openHandbook?: (language: "en" | "de") => Promise<void>;
  openLink?: (url: string) => Promise<void>;
}

function useLightTheme(): boolean {
  const read = () => typeof document !== "undefined" && document.documentElement.classList.contains("light");
  const [light, setLight] = useState(read);
  useEffect(() => {
    const root = document.documentElement;
    const observer = new MutationObserver(() => setLight(root.classList.contains("light")));
    observer.observe(root, { attributes: true, attributeFilter: ["class"] });
    setLight(root.classList.contains("light"));
    return () => observer.disconnect();
  }, []);
  return light;
}

function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

/** The manual in a window over the interface: chapter list on the left, the chapter on the right. */
export function HelpViewer({
  onClose,
  initialPage = "index",
  appVersion,
  manual = helpManual,
  openHandbook = openManual,
  openLink = openUrl,
}: HelpViewerProps) {
  const { t, i18n } = useTranslation();
  const language = helpLanguage(i18n.resolvedLanguage ?? i18n.language);
  const version = appVersion?.trim() || BUILT_IN_VERSION;
  const built = useMemo(
    () => buildHelpChapters(manual.manifest, manual.pages, language, version),
    [manual, language, version],
  );
  const chapters = built.ok ? built.chapters : [];
  // Later requests from the menu change the root view's page, not this one.
  const [page, setPage] = useState(initialPage);
  const [manualError, setManualError] = useState<string | null>(null);
  const light = useLightTheme();
  const contentRef = useRef<HTMLDivElement>(null);
  const current = chapterFor(chapters, page);

  useEffect(() => {
    contentRef.current?.scrollTo?.({ top: 0 });
    if (contentRef.current) contentRef.current.scrollTop = 0;
  }, [page]);

  const openPdf = () => {
    setManualError(null);
    openHandbook(language).catch((err: unknown) => setManualError(t("help.manual_error", { message: errorText(err) })));
  };

  const components: Components = {
    // Only the manual's own pictures are shown; any other address shows its description.
    img: ({ src, alt }: { src?: string; alt?: string }) => {
      const source = helpImageSource(
        manual.manifest,
        manual.images ?? {},
        language,
        typeof src === "string" ? src : undefined,
      );
      if (source === undefined) return <span className="help-missing-image">{alt ?? ""}</span>;
      return <img src={source} alt={alt ?? ""} className="help-image" data-help-image={src} />;
    },
    a: ({ href, children }: { href?: string; children?: ReactNode }) => {
      const target = chapterLinkTarget(chapters, href);
      if (target !== undefined) {
        return (
          <a
            href={href}
            className="help-chapter-link"
            data-chapter-link={target}
            onClick={(e: MouseEvent) => {
              e.preventDefault();
              setPage(target);
            }}
          >
            {children}
          </a>
        );
      }
      return (
        <a
          href={href}
          target="_blank"
          rel="noopener noreferrer"
          onClick={(e: MouseEvent) => {
            // The window itself never leaves the program: the desktop's opener shows the page.
            e.preventDefault();
            if (isOutsideLink(href))
              openLink(href).catch((err: unknown) => console.error("Failed to open help link:", err));
          }}
        >
          {children}
        </a>
      );
    },
  };

  return (
    <Modal
      onClose={onClose}
      overlay={{ "data-overlay": "help" }}
      aria-label={t("help.title")}
      className="flex h-[700px] max-h-[90%] w-[900px] max-w-[95%] flex-col overflow-hidden rounded-lg bg-slate-800 shadow-xl"
      data-help-page={current?.id ?? ""}
      data-help-language={language}
    >
      <div className="flex shrink-0 items-center gap-2 border-b border-slate-700 px-4 py-3">
        <BookOpen size={18} className="shrink-0 text-blue-400" aria-hidden="true" />
        <h2 className="min-w-0 flex-1 truncate text-base font-semibold text-white" data-help-heading="">
          {t("help.title")}
          {current ? ` – ${current.title}` : ""}
        </h2>
        <button
          type="button"
          onClick={openPdf}
          className="shrink-0 text-xs text-blue-400 hover:underline"
          data-open-manual=""
        >
          {t("help.open_manual")}
        </button>
        <CloseButton
          label={t("help.close")}
          tooltip
          onClick={onClose}
          className="shrink-0 text-slate-400 hover:text-white"
          data-close=""
        />
      </div>
      {manualError !== null && (
        <div role="alert" className="shrink-0 px-4 py-1 text-xs text-red-400" data-help-error="">
          {manualError}
        </div>
      )}
      {!built.ok && (
        <div role="alert" className="shrink-0 px-4 py-1 text-xs text-red-400">
          {built.message}
        </div>
      )}
      <div className="flex min-h-0 flex-1">
        <nav className="w-56 shrink-0 overflow-y-auto border-r border-slate-700 p-2" aria-label={t("help.title")}>
          {chapters.map((c) => {
            const Icon = helpIcon(c.icon);
            const selected = c.id === current?.id;
            return (
              <button
                key={c.id}
                type="button"
                onClick={() => setPage(c.id)}
                aria-current={selected ? "page" : undefined}
                data-chapter={c.id}
                className={`mb-0.5 flex w-full items-center gap-2 rounded px-2 py-1.5 text-left text-sm ${
                  selected ? "bg-blue-600 text-white" : "text-slate-300 hover:bg-slate-700"
                }`}
              >
                <Icon size={16} className="shrink-0" aria-hidden="true" />
                <span className="truncate">{c.title}</span>
              </button>
            );
          })}
        </nav>
        <div ref={contentRef} className="min-w-0 flex-1 overflow-y-auto px-6 py-4" data-help-content="">
          {current && (
            <div className={`help-prose ${light ? "help-dialog-prose" : "help-prose-dark"}`}>
              <Markdown remarkPlugins={[remarkGfm]} skipHtml components={components}>
                {current.content}
              </Markdown>
            </div>
          )}
        </div>
      </div>
    </Modal>
  );
}
