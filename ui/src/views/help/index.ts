// The help window and the built-in manual.

export { HelpViewer, helpIcon, type HelpViewerProps } from "./helpViewer";
export {
  buildHelpChapters,
  helpLanguage,
  chapterFor,
  chapterLinkTarget,
  isOutsideLink,
  type HelpChapter,
  type HelpManifest,
  type HelpPages,
  type HelpBuild,
} from "./chapters";
export { helpManual } from "./manual";
export { helpTexts } from "./texts";
