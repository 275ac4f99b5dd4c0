// The 39 menu texts the interface pushes, with the English defaults.
#pragma once

#include <array>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qv::menu {

// Field order is the record's order (array form, first missing field).
struct MenuLabels {
    std::string appMenu, file, edit, connection, plugins, settings, help, window, recent, openLog, saveLog,
        exportFriendlyLog, exportPdf, clear, exit, connect, disconnect, showPlugins, themeMenu, themeDark,
        themeLight, themeSystem, languageMenu, languageSystem, languageEnglish, languageGerman, documentation,
        utilities, exampleLog, checkUpdates, versionHistory, feedback, about, noRecentFiles, clearRecent,
        noPluginsInstalled, qualityTest, gotoFrame, gotoMessage;
    bool operator==(const MenuLabels&) const = default;
};

MenuLabels default_menu_labels();

// Reading rules: object (unknown keys skipped, first missing field reported),
// array of exactly 39 strings, anything else refused.
std::expected<MenuLabels, std::string> read_menu_labels(const nlohmann::json& v);

}  // namespace qv::menu
