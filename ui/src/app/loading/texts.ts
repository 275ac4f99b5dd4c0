// Texts of the load flows, in the shape of the translation tables, and which
// of them each log reader shows while it reads.

import type { TextLogFormat } from "../../logs";

/**
 * The keys of a reader's progress texts: before it reads (with the file's
 * size) and as it reads; `label` names the format where the texts take one.
 * Both CSV layouts read as candump logs.
 */
export function readerTextKeys(format: TextLogFormat): { size: string; progress: string; label?: string } {
  switch (format) {
    case "vorlix":
      return { size: "app.loading.parsing_vorlix_size", progress: "app.loading.parsing_vorlix_progress" };
    case "cl1000":
      return {
        size: "app.loading.parsing_label_size",
        progress: "app.loading.parsing_label_progress",
        label: "app.file_formats.cl1000_log",
      };
    default:
      return { size: "app.loading.parsing_candump_size", progress: "app.loading.parsing_candump_progress" };
  }
}

export const loadingTexts = {
  en: {
    app: {
      loading: {
        reading_file: "Reading file...",
        parsing_pcapng: "Parsing PCAPNG...",
        processing_pcapng: "Processing PCAPNG... {{percent}}% ({{formattedCount}} messages)",
        parsing_vorlix_size: "Parsing Vorlix log {{size}} MB...",
        parsing_vorlix_progress: "Parsing Vorlix log... {{percent}}% ({{formattedCount}} messages)",
        parsing_candump_size: "Parsing candump log {{size}} MB...",
        parsing_candump_progress: "Parsing candump log... {{percent}}% ({{formattedCount}} frames)",
        parsing_label_size: "Parsing {{label}} {{size}} MB...",
        parsing_label_progress: "Parsing {{label}}... {{percent}}% ({{formattedCount}} frames)",
        loading_frames: "Loading {{formattedCount}} frames...",
        loading_example: "Loading example log...",
      },
      file_formats: { cl1000_log: "CL1000 log" },
      file_filters: {
        all_logs: "All Log Files",
        cl1000_log: "CL1000 Log",
        pcapng_capture: "PCAPNG Capture",
      },
      file_reload: {
        changed_during_read: "The file changed while it was being read. Retrying after the save finishes.",
        error: "Automatic reload paused; the last loaded log is still displayed. {{message}}",
      },
      confirm: {
        disconnect_title: "Disconnect and Load",
        disconnect_load_file: "Loading a file will disconnect from the logger. Continue?",
        disconnect_load_example: "Loading the example log will disconnect from the logger. Continue?",
      },
      alert: {
        failed_load_file: "Failed to load file",
        failed_load_example: "Failed to load example log",
        malformed_lines_no_sample:
          "{{file}} loaded with {{formattedCount}} malformed line(s). Parsed data may be incomplete.",
        malformed_lines_sample:
          "{{file}} loaded with {{formattedCount}} malformed line(s). Sample line(s): {{sample}}. Parsed data may be incomplete.",
        no_frames: "{{file}}: no CAN frames found. {{formats}}",
        no_frames_skipped: "{{file}}: no CAN frames found ({{formattedCount}} lines could not be read). {{formats}}",
        too_large: "{{file}} is too large to open ({{size}} MB; the limit is {{limit}} MB).",
        no_messages: "{{file}}: no DoIP or HSFZ diagnostic messages found; the capture holds {{contents}}. {{formats}}",
        capture_no_packets: "no packets",
        capture_link_type_packets_one: "{{formattedCount}} packet of link type {{linkType}}",
        capture_link_type_packets_other: "{{formattedCount}} packets of link type {{linkType}}",
        capture_undescribed_packets_one: "{{formattedCount}} packet of an undescribed interface",
        capture_undescribed_packets_other: "{{formattedCount}} packets of undescribed interfaces",
        capture_cut_one:
          "{{file}} ends inside a block, as a capture cut short by a crash or a full disk does. The {{formattedCount}} complete packet before it was read; the cut block at the end was not.",
        capture_cut_other:
          "{{file}} ends inside a block, as a capture cut short by a crash or a full disk does. The {{formattedCount}} complete packets before it were read; the cut block at the end was not.",
        formats_read:
          "Logs read: CL1000, candump -L, CAN CSV (minimal, semicolon, columnar), Vorlix and PCAPNG (DoIP, HSFZ).",
      },
      example_log_name: "Quorvane Example Log",
      example_log_label: "example log",
    },
  },
  de: {
    app: {
      loading: {
        reading_file: "Datei wird gelesen...",
        parsing_pcapng: "PCAPNG wird analysiert...",
        processing_pcapng: "PCAPNG wird verarbeitet... {{percent}}% ({{formattedCount}} Nachrichten)",
        parsing_vorlix_size: "Vorlix-Protokoll {{size}} MB wird gelesen...",
        parsing_vorlix_progress: "Vorlix-Protokoll wird gelesen... {{percent}}% ({{formattedCount}} Nachrichten)",
        parsing_candump_size: "candump-Protokoll {{size}} MB wird gelesen...",
        parsing_candump_progress: "candump-Protokoll wird gelesen... {{percent}}% ({{formattedCount}} Frames)",
        parsing_label_size: "{{label}} {{size}} MB wird gelesen...",
        parsing_label_progress: "{{label}} wird gelesen... {{percent}}% ({{formattedCount}} Frames)",
        loading_frames: "{{formattedCount}} Frames werden geladen...",
        loading_example: "Beispielprotokoll wird geladen...",
      },
      file_formats: { cl1000_log: "CL1000-Protokoll" },
      file_filters: {
        all_logs: "Alle Protokolldateien",
        cl1000_log: "CL1000-Protokoll",
        pcapng_capture: "PCAPNG-Mitschnitt",
      },
      file_reload: {
        changed_during_read: "Die Datei hat sich beim Lesen geändert. Neuer Versuch, sobald das Speichern beendet ist.",
        error: "Automatisches Neuladen angehalten; das zuletzt geladene Protokoll wird weiter angezeigt. {{message}}",
      },
      confirm: {
        disconnect_title: "Trennen und laden",
        disconnect_load_file: "Beim Laden einer Datei wird die Verbindung zum Logger getrennt. Fortfahren?",
        disconnect_load_example:
          "Beim Laden des Beispielprotokolls wird die Verbindung zum Logger getrennt. Fortfahren?",
      },
      alert: {
        failed_load_file: "Datei konnte nicht geladen werden",
        failed_load_example: "Beispielprotokoll konnte nicht geladen werden",
        malformed_lines_no_sample:
          "{{file}} mit {{formattedCount}} fehlerhaften Zeile(n) geladen. Die gelesenen Daten sind möglicherweise unvollständig.",
        malformed_lines_sample:
          "{{file}} mit {{formattedCount}} fehlerhaften Zeile(n) geladen. Beispielzeile(n): {{sample}}. Die gelesenen Daten sind möglicherweise unvollständig.",
        no_frames: "{{file}}: keine CAN-Frames gefunden. {{formats}}",
        no_frames_skipped:
          "{{file}}: keine CAN-Frames gefunden ({{formattedCount}} Zeilen waren nicht lesbar). {{formats}}",
        too_large: "{{file}} ist zu groß zum Öffnen ({{size}} MB; die Grenze liegt bei {{limit}} MB).",
        no_messages:
          "{{file}}: keine DoIP- oder HSFZ-Diagnosenachrichten gefunden; der Mitschnitt enthält {{contents}}. {{formats}}",
        capture_no_packets: "keine Pakete",
        capture_link_type_packets_one: "{{formattedCount}} Paket des Linktyps {{linkType}}",
        capture_link_type_packets_other: "{{formattedCount}} Pakete des Linktyps {{linkType}}",
        capture_undescribed_packets_one: "{{formattedCount}} Paket einer nicht beschriebenen Schnittstelle",
        capture_undescribed_packets_other: "{{formattedCount}} Pakete nicht beschriebener Schnittstellen",
        capture_cut_one:
          "{{file}} endet mitten in einem Block, wie ein durch einen Absturz oder eine volle Platte abgebrochener Mitschnitt. Das {{formattedCount}} vollständige Paket davor wurde gelesen, der abgeschnittene Block am Ende nicht.",
        capture_cut_other:
          "{{file}} endet mitten in einem Block, wie ein durch einen Absturz oder eine volle Platte abgebrochener Mitschnitt. Die {{formattedCount}} vollständigen Pakete davor wurden gelesen, der abgeschnittene Block am Ende nicht.",
        formats_read:
          "Gelesen werden: CL1000, candump -L, CAN-CSV (minimal, Semikolon, spaltenweise), Vorlix und PCAPNG (DoIP, HSFZ).",
      },
      example_log_name: "Quorvane Example Log",
      example_log_label: "Beispielprotokoll",
    },
  },
} as const;
