// The 39 menu texts the interface pushes, with the English defaults.
#pragma once

#include <array>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qv::core {

// Field order is the record's order (array form, first missing field).
struct MenuLabels {
    std::string appMenu, file, edit, connection, plugins, settings, help, window, recent, openLog, saveLog,
        exportFriendlyLog, exportPdf, clear, exit, connect, disconnect, showPlugins, themeMenu, themeDark, themeLight,
        themeSystem, languageMenu, languageSystem, languageEnglish, languageGerman, documentation, utilities,
        exampleLog, checkUpdates, versionHistory, feedback, about, noRecentFiles, clearRecent, noPluginsInstalled,
        qualityTest, gotoFrame, gotoMessage;
    bool operator==(const MenuLabels&) const = default;
};

MenuLabels default_menu_labels();

// The record's 39 field names in record order.
extern const std::array<const char*, 39> kMenuLabelFields;

// Reading rules, with the JSON reader's texts:
//  - object: keys compared exactly; unknown keys skipped whatever their value;
//    a known key whose value is not a string refuses the record
//    ("invalid type: integer `5`, expected a string"); then the first field
//    in record order that did not occur ("missing field `window`");
//  - array: exactly 39 strings in record order; shorter: "invalid length 38,
//    expected struct MenuLabels with 39 elements"; longer: "invalid length
//    40, expected fewer elements in array"; a non-string element:
//    "invalid type: ..., expected a string";
//  - anything else: "invalid type: <what>, expected struct MenuLabels".
std::expected<MenuLabels, std::string> read_menu_labels(const nlohmann::json& v);

}  // namespace qv::core
