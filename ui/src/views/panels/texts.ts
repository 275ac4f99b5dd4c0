// Texts of the filter, transport and search panels and of the shared panel
// helpers, in the shape of the translation tables. "filter.loading_ecus" and "filter.no_ecus" have no
// German text on purpose: both languages show the English one.

/** The transport protocols' names, the same in every language. */
const protocolNames = {
  normal: "ISO-TP",
  extended: "ISO-TP (CEA)",
  tp20: "SAE TP2.0",
  ccp: "CCP",
  xcp: "XCP",
  kline: "K-Line TP",
  j1939: "J1939",
} as const;

export const panelTexts = {
  en: {
    common: {
      cancel: "Cancel",
      clear: "Clear",
      close: "Close",
    },
    filter: {
      title: "Filters",
      ecu_ids: "ECU IDs",
      loading_ecus: "Loading ECUs...",
      no_ecus: "No ECUs detected",
      ecus_button: "ECUs ({{visible}}/{{total}})",
      sort_by: "Sort",
      sort_by_count: "Messages",
      sort_by_id: "ID",
      show_all: "Show all",
      hide_all: "Hide all",
      ecus_more: "Only the first {{limit}} extended (29-bit) identifiers are listed; the capture holds more.",
      id_filter_label: "Display ID Filter (hex)",
      id_filter_placeholder: "e.g., 7E0,7E8 or 18DA*",
      standard: "Standard",
      extended: "Extended",
      min_dlc: "Min DLC",
      max_dlc: "Max DLC",
      isotp_decode: "Transport Decode",
      addressing: {
        label: "Protocol",
        ...protocolNames,
      },
      hints: "Hints",
      hide_tp20_connection_checks: "Hide TP2.0 checks",
      hide_tp20_connection_checks_tooltip:
        "Hide periodic SAE TP2.0 Channel Setup and Connection Test transport messages.",
      hide_kline_keepalive: "Hide keepalive",
      hide_kline_keepalive_tooltip: "Hide Tester Present keepalive requests and acknowledgements on K-Line.",
      smart_capture: "Smart Capture",
      smart_capture_auto_badge: "Auto",
      smart_capture_tooltip_available:
        "Smart Capture prefers validated request/response conversations and suppresses ambiguous traffic.",
      smart_capture_tooltip_automatic:
        "Smart Capture is always on for CCP/XCP because command/response pairing is protocol-specific and reliable.",
      smart_capture_tooltip_unavailable:
        "Smart Capture is not needed for ISO-TP-only inputs such as PCAPNG or Vorlix imports.",
      smart_capture_tooltip_unavailable_j1939:
        "Smart Capture is not enabled for J1939 yet because its relevance rules are not request/response-based.",
      hint_type: {
        request: "Request",
        positive: "Positive",
        negative: "NRC",
        busy: "Busy",
      },
    },
    transport: {
      title: "Transport",
    },
    search: {
      mode_label: "Search mode",
      hex_mode: "HEX",
      hex_mode_title: "Search hex bytes",
      ascii_mode: "ASCII",
      ascii_mode_title: "Search text bytes",
      placeholder_hex: "Hex sequence (e.g., 22F190)",
      placeholder_ascii: "Text (e.g., TESTVIN)",
      prev_title: "Previous match (Shift+Enter)",
      next_title: "Next match (Enter)",
      updating: "Updating search results",
      no_results: "No results",
      result_count: "{{current}} of {{total}}",
      result_count_filtered: "{{current}} of {{total}} ({{visible}} visible with filters)",
      close_title: "Close search (Escape)",
    },
  },
  de: {
    common: {
      cancel: "Abbrechen",
      clear: "Leeren",
      close: "Schließen",
    },
    filter: {
      title: "Filter",
      ecu_ids: "ECU-IDs",
      ecus_button: "ECUs ({{visible}}/{{total}})",
      sort_by: "Sortierung",
      sort_by_count: "Nachrichten",
      sort_by_id: "ID",
      show_all: "Alle anzeigen",
      hide_all: "Alle ausblenden",
      ecus_more:
        "Nur die ersten {{limit}} erweiterten (29-Bit) Kennungen sind aufgeführt; die Aufzeichnung enthält weitere.",
      id_filter_label: "Display ID-Filter (hex)",
      id_filter_placeholder: "z. B. 7E0,7E8 oder 18DA*",
      standard: "Standard",
      extended: "Erweitert",
      min_dlc: "Min. DLC",
      max_dlc: "Max. DLC",
      isotp_decode: "Transport dekodieren",
      addressing: {
        label: "Protokoll",
        ...protocolNames,
      },
      hints: "Hinweise",
      hide_tp20_connection_checks: "TP2.0-Checks ausblenden",
      hide_tp20_connection_checks_tooltip:
        "Blendet periodische SAE-TP2.0-Channel-Setup- und Connection-Test-Transportnachrichten aus.",
      hide_kline_keepalive: "Keepalive ausblenden",
      hide_kline_keepalive_tooltip: "Blendet Tester-Present-Keepalive-Anfragen und -Antworten auf K-Line aus.",
      smart_capture: "Smart Capture",
      smart_capture_auto_badge: "Auto",
      smart_capture_tooltip_available:
        "Smart Capture bevorzugt validierte Request/Response-Konversationen und blendet mehrdeutigen Verkehr aus.",
      smart_capture_tooltip_automatic:
        "Smart Capture ist für CCP/XCP immer aktiv, weil Command/Response-Paare dort protokollspezifisch und zuverlässig erkennbar sind.",
      smart_capture_tooltip_unavailable:
        "Smart Capture ist für reine ISO-TP-Eingaben wie PCAPNG- oder Vorlix-Importe nicht erforderlich.",
      smart_capture_tooltip_unavailable_j1939:
        "Smart Capture ist für J1939 noch nicht aktiv, weil die Relevanzregeln dort nicht request/response-basiert sind.",
      hint_type: {
        request: "Request",
        positive: "Positiv",
        negative: "NRC",
        busy: "Busy",
      },
    },
    transport: {
      title: "Transport",
    },
    search: {
      mode_label: "Suchmodus",
      hex_mode: "HEX",
      hex_mode_title: "Hex-Bytes suchen",
      ascii_mode: "ASCII",
      ascii_mode_title: "Text-Bytes suchen",
      placeholder_hex: "Hex-Sequenz (z. B. 22F190)",
      placeholder_ascii: "Text (z. B. TESTVIN)",
      prev_title: "Vorheriger Treffer (Shift+Enter)",
      next_title: "Nächster Treffer (Enter)",
      updating: "Suchergebnisse werden aktualisiert",
      no_results: "Keine Treffer",
      result_count: "{{current}} von {{total}}",
      result_count_filtered: "{{current}} von {{total}} ({{visible}} mit Filtern sichtbar)",
      close_title: "Suche schließen (Escape)",
    },
  },
} as const;
