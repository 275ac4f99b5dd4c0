// Texts of the dialogs: the plug-in information dialog, the about dialog and
// the questions before the capture is cleared and before the program exits.

import type { LanguageTexts } from "../../i18n";

// The same line in every language.
const COPYRIGHT = "© 2024–2026 The Quorvane developers";

export const dialogTexts: LanguageTexts = {
  en: {
    app: {
      dialog: {
        log_metadata: {
          title: "Log Metadata",
          cl1000: "CL1000 Logger",
          vorlix: "Vorlix Log",
          candump: "candump Log",
          pcapng: "PCAPNG Capture",
          vin: "VIN",
          logger_id: "Logger ID",
          hardware: "Hardware",
          firmware: "Firmware",
          captured: "Captured",
          bit_rate: "Bit Rate",
          session: "Session",
          split: "Split",
          frames: "frames",
          ecu: "ECU",
          task: "Task",
          messages: "Messages",
          errors: "Errors",
          oob: "OOB",
          unsol: "UNSOL",
          start: "Start",
          end: "End",
          packets: "Packets",
          duration: "Duration",
          silent: "Silent: {{value}}",
          cyclic: "Cyclic: {{value}}",
          adapter: "Adapter",
          tester_address: "Tester Address",
          ecu_addresses: "ECU Addresses",
          ip_addresses: "IP Addresses",
          interfaces: "Interfaces",
        },
        plugin_info: {
          title: "Plugin Info",
          id_label: "ID:",
          version_label: "Version:",
          path_label: "Path:",
          failed_title: "Failed to Load",
        },
        about: {
          title: "About",
          edition: "Desktop Edition",
          tagline: "A CAN bus and K-Line logger and analyzer for automotive diagnostics.",
          description1:
            "Connect via TCP, J2534 PassThru on Windows, SocketCAN on Linux, or USB adapters on macOS (OpenPort 2.0, TouCAN, gs_usb-compatible devices). Supports CAN and K-Line protocols.",
          description2:
            "Record and analyze CAN and K-Line frames, decode ISO-TP and K-Line TP messages, interpret UDS/KWP/OBD-II, and import CL1000, candump, Vorlix, and PCAPNG (HSFZ/DoIP) logs.",
          copyright: COPYRIGHT,
        },
      },
      confirm: {
        exit_title: "Exit Quorvane",
        exit_connected: "You are currently connected to a logger. Are you sure you want to exit?",
        exit_unsaved: "You have unsaved recorded data. Are you sure you want to exit?",
        clear_title: "Clear Data Buffer?",
        clear_buffer:
          "This will permanently remove all captured frames and decoded messages from the current buffer. This cannot be undone.",
        clear_buffer_connected:
          "This will permanently remove all captured frames and decoded messages currently in the buffer. The connection will stay active and new data may continue to arrive. This cannot be undone.",
      },
    },
  },
  de: {
    app: {
      dialog: {
        log_metadata: {
          title: "Protokoll-Metadaten",
          cl1000: "CL1000-Logger",
          vorlix: "Vorlix-Protokoll",
          candump: "candump-Protokoll",
          pcapng: "PCAPNG-Mitschnitt",
          vin: "FIN",
          logger_id: "Logger-ID",
          hardware: "Hardware",
          firmware: "Firmware",
          captured: "Aufgezeichnet",
          bit_rate: "Bitrate",
          session: "Sitzung",
          split: "Teil",
          frames: "Frames",
          ecu: "Steuergerät",
          task: "Aufgabe",
          messages: "Nachrichten",
          errors: "Fehler",
          oob: "OOB",
          unsol: "UNSOL",
          start: "Beginn",
          end: "Ende",
          packets: "Pakete",
          duration: "Dauer",
          silent: "Still: {{value}}",
          cyclic: "Zyklisch: {{value}}",
          adapter: "Adapter",
          tester_address: "Testeradresse",
          ecu_addresses: "Steuergeräteadressen",
          ip_addresses: "IP-Adressen",
          interfaces: "Schnittstellen",
        },
        plugin_info: {
          title: "Plugin-Info",
          id_label: "ID:",
          version_label: "Version:",
          path_label: "Pfad:",
          failed_title: "Laden fehlgeschlagen",
        },
        about: {
          title: "Info",
          edition: "Desktop-Edition",
          tagline: "CAN-Bus- und K-Line-Logger und Analyzer für die Fahrzeugdiagnose.",
          description1:
            "Verbindung per TCP, J2534 PassThru unter Windows, SocketCAN unter Linux oder USB-Adapter unter macOS (OpenPort 2.0, TouCAN, gs_usb-kompatible Geräte). Unterstützt CAN- und K-Line-Protokolle.",
          description2:
            "CAN- und K-Line-Frames aufzeichnen und analysieren, ISO-TP und K-Line-TP decodieren, UDS/KWP/OBD-II interpretieren sowie CL1000-, candump-, Vorlix- und PCAPNG-(HSFZ/DoIP)-Logs importieren.",
          copyright: COPYRIGHT,
        },
      },
      confirm: {
        exit_title: "Quorvane beenden",
        exit_connected: "Sie sind aktuell mit einem Logger verbunden. App wirklich schließen?",
        exit_unsaved: "Es gibt ungespeicherte aufgezeichnete Daten. App wirklich schließen?",
        clear_title: "Datenpuffer leeren?",
        clear_buffer:
          "Alle aufgezeichneten Frames und decodierten Nachrichten werden dauerhaft aus dem aktuellen Puffer entfernt. Dies kann nicht rückgängig gemacht werden.",
        clear_buffer_connected:
          "Alle aktuell im Puffer befindlichen aufgezeichneten Frames und decodierten Nachrichten werden dauerhaft entfernt. Die Verbindung bleibt aktiv und neue Daten können weiter eintreffen. Dies kann nicht rückgängig gemacht werden.",
      },
    },
  },
};
