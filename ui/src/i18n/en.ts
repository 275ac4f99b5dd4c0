// English texts. Each feature's keys live in its own block; the shared
// helpers' texts are merged in from their module.

import { frameTableTexts } from "../views/frameTable/texts";
import { helperTexts } from "../views/helperTexts";
import { messageTableTexts } from "../views/messageTable/texts";
import { panelTexts } from "../views/panels/texts";
import { mergeTexts, type TextTable } from "./merge";

const capture = {
  app: {
    confirm: {
      clear_title: "Clear Data Buffer?",
      clear_buffer:
        "This will permanently remove all captured frames and decoded messages from the current buffer. This cannot be undone.",
      clear_buffer_connected:
        "This will permanently remove all captured frames and decoded messages currently in the buffer. The connection will stay active and new data may continue to arrive. This cannot be undone.",
    },
    loading: {
      processing_isotp: "Processing transport messages...",
      processing_isotp_progress: "Processing transport messages... {{percent}}% ({{formattedCount}} messages)",
    },
  },
} as const;

export const en: TextTable = mergeTexts(helperTexts.en, capture, frameTableTexts.en, messageTableTexts.en, panelTexts.en);
