// Texts of the root view, in the shape of the translation tables. The
// export and J1939-dashboard labels belong to those features; the header
// shows them too, so they are listed here as well (merging keeps one copy).

export const appTexts = {
  en: {
    app: {
      loading: { title: "Loading..." },
      drop: {
        title: "Drop log file to open",
        subtitle: "Supports .txt, .log (CL1000) and .pcapng files",
      },
      header: {
        recording: "🔴 Recording",
        show_log_metadata: "Show log metadata",
        pause_auto_scroll: "Pause auto-scroll",
        resume_auto_scroll: "Resume auto-scroll",
        search_hex: "Search hex data",
        open_log: "Open Log",
        save_log: "Save Log (CL1000)",
        clear: "Clear",
      },
    },
    menu: { export_pdf: "Export as PDF…" },
    j1939_dashboard: { toggle: "J1939 Dashboard" },
  },
  de: {
    app: {
      loading: { title: "Laden..." },
      drop: {
        title: "Protokolldatei zum Öffnen ablegen",
        subtitle: "Unterstützt .txt, .log (CL1000) und .pcapng-Dateien",
      },
      header: {
        recording: "🔴 Aufnahme",
        show_log_metadata: "Protokoll-Metadaten anzeigen",
        pause_auto_scroll: "Auto-Scroll pausieren",
        resume_auto_scroll: "Auto-Scroll fortsetzen",
        search_hex: "Hex-Daten suchen",
        open_log: "Protokoll öffnen",
        save_log: "Protokoll speichern (CL1000)",
        clear: "Leeren",
      },
    },
    menu: { export_pdf: "Als PDF exportieren …" },
    j1939_dashboard: { toggle: "J1939-Dashboard" },
  },
} as const;
