// Texts of the update check.

import type { LanguageTexts } from "../i18n";

export const updateTexts: LanguageTexts = {
  en: {
    update: {
      available: "Version {{version}} is available (current {{current}}). Download and install now?",
      available_linux: "Version {{version}} is available (current {{current}}). Open the download page?",
      available_title: "Update Available",
      check_failed: "Failed to check for updates: {{message}}",
      check_failed_version: "Failed to determine current version.",
      downloading: "Downloading update...",
      download_failed: "Update failed: {{message}}",
      no_update: "Quorvane {{version}} is already the latest version.",
      ready_title: "Update Ready",
      ready_to_quit: "Update downloaded and ready to install. Quit now?",
      unsupported_platform: "No update available for this platform.",
    },
  },
  de: {
    update: {
      available: "Version {{version}} ist verfügbar (aktuell {{current}}). Jetzt herunterladen und installieren?",
      available_linux: "Version {{version}} ist verfügbar (aktuell {{current}}). Download-Seite öffnen?",
      available_title: "Update verfügbar",
      check_failed: "Fehler beim Suchen nach Updates: {{message}}",
      check_failed_version: "Aktuelle Version konnte nicht ermittelt werden.",
      downloading: "Update wird heruntergeladen...",
      download_failed: "Update fehlgeschlagen: {{message}}",
      no_update: "Quorvane {{version}} ist bereits aktuell.",
      ready_title: "Update bereit",
      ready_to_quit: "Update heruntergeladen und bereit zur Installation. Jetzt beenden?",
      unsupported_platform: "Für diese Plattform ist kein Update verfügbar.",
    },
  },
};
