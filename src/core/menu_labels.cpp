/*
 * Turns a JSON value into a complete set of menu texts or a refusal text, and builds the English
 * set. Two parallel tables link a JSON key to a struct member through a shared index. In the
 * object form the key is looked up to get that index; in the array form the element's position is
 * the index. Reading starts from empty strings and not from the English set, so a partial record
 * is refused as a whole and is not topped up with defaults.
 */
#include "menu_labels.hpp"

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace qv::core {

// The position of a name here must match its member in kMembers. Since the members are all
// std::string, a swapped pair would still compile and put texts under the wrong menu entry. A new
// field changes both tables, the struct, the count 39 in the header and in `seen`, and the "39
// elements" refusal text. A count raised without a new name would leave a null pointer that
// field_index then compares against.
const std::array<const char*, 39> kMenuLabelFields{
    "appMenu",         "file",           "edit",           "connection",
    "plugins",         "settings",       "help",           "window",
    "recent",          "openLog",        "saveLog",        "exportFriendlyLog",
    "exportPdf",       "clear",          "exit",           "connect",
    "disconnect",      "showPlugins",    "themeMenu",      "themeDark",
    "themeLight",      "themeSystem",    "languageMenu",   "languageSystem",
    "languageEnglish", "languageGerman", "documentation",  "utilities",
    "exampleLog",      "checkUpdates",   "versionHistory", "feedback",
    "about",           "noRecentFiles",  "clearRecent",    "noPluginsInstalled",
    "qualityTest",     "gotoFrame",      "gotoMessage"};

namespace {

// The fields as members, in record order (same order as kMenuLabelFields).
constexpr std::array<std::string MenuLabels::*, 39> kMembers{&MenuLabels::appMenu,
                                                             &MenuLabels::file,
                                                             &MenuLabels::edit,
                                                             &MenuLabels::connection,
                                                             &MenuLabels::plugins,
                                                             &MenuLabels::settings,
                                                             &MenuLabels::help,
                                                             &MenuLabels::window,
                                                             &MenuLabels::recent,
                                                             &MenuLabels::openLog,
                                                             &MenuLabels::saveLog,
                                                             &MenuLabels::exportFriendlyLog,
                                                             &MenuLabels::exportPdf,
                                                             &MenuLabels::clear,
                                                             &MenuLabels::exit,
                                                             &MenuLabels::connect,
                                                             &MenuLabels::disconnect,
                                                             &MenuLabels::showPlugins,
                                                             &MenuLabels::themeMenu,
                                                             &MenuLabels::themeDark,
                                                             &MenuLabels::themeLight,
                                                             &MenuLabels::themeSystem,
                                                             &MenuLabels::languageMenu,
                                                             &MenuLabels::languageSystem,
                                                             &MenuLabels::languageEnglish,
                                                             &MenuLabels::languageGerman,
                                                             &MenuLabels::documentation,
                                                             &MenuLabels::utilities,
                                                             &MenuLabels::exampleLog,
                                                             &MenuLabels::checkUpdates,
                                                             &MenuLabels::versionHistory,
                                                             &MenuLabels::feedback,
                                                             &MenuLabels::about,
                                                             &MenuLabels::noRecentFiles,
                                                             &MenuLabels::clearRecent,
                                                             &MenuLabels::noPluginsInstalled,
                                                             &MenuLabels::qualityTest,
                                                             &MenuLabels::gotoFrame,
                                                             &MenuLabels::gotoMessage};

// Linear search by content, case-sensitive: "file" gives 1, "File" gives -1. The result indexes
// both tables, so callers must test for -1 before the cast to size_t.
int field_index(std::string_view key) {
    for (std::size_t i = 0; i < kMenuLabelFields.size(); ++i)
        if (key == kMenuLabelFields[i]) return static_cast<int>(i);
    return -1;
}

}  // namespace

// All 39 members get a text here. One added to the struct but forgotten here would still compile
// and come out as an empty string.
MenuLabels default_menu_labels() {
    MenuLabels l;
    l.appMenu = "Quorvane";
    l.file = "File";
    l.edit = "Edit";
    l.connection = "Connection";
    l.plugins = "Plugins";
    l.settings = "Settings";
    l.help = "Help";
    l.window = "Window";
    l.recent = "Recent";
    l.openLog = "Open Log\u2026";
    l.saveLog = "Save Log\u2026";
    l.exportFriendlyLog = "Export Friendly Log\u2026";
    l.exportPdf = "Export as PDF\u2026";
    l.clear = "Clear";
    l.exit = "Exit";
    l.connect = "Connect\u2026";
    l.disconnect = "Disconnect";
    l.showPlugins = "Show Installed Plugins\u2026";
    l.themeMenu = "Theme";
    l.themeDark = "Dark";
    l.themeLight = "Light";
    l.themeSystem = "System";
    l.languageMenu = "Language";
    l.languageSystem = "System";
    l.languageEnglish = "English";
    l.languageGerman = "German";
    l.documentation = "Documentation";
    l.utilities = "Utilities";
    l.exampleLog = "Load Example Log";
    l.checkUpdates = "Check for Updates\u2026";
    l.versionHistory = "Version History";
    l.feedback = "Send Feedback\u2026";
    l.about = "About Quorvane";
    l.noRecentFiles = "No Recent Files";
    l.clearRecent = "Clear Recent";
    l.noPluginsInstalled = "No Plugins Installed";
    l.qualityTest = "Quality Test Panel";
    l.gotoFrame = "Go to Frame\u2026";
    l.gotoMessage = "Go to Message\u2026";
    return l;
}

std::expected<MenuLabels, std::string> read_menu_labels(const nlohmann::json& v) {
    MenuLabels out;
    if (v.is_object()) {
        std::array<bool, 39> seen{};
        // The library's default object type is a sorted map, so keys arrive in alphabetical order,
        // not record order. With both "file" and "about" holding numbers, the refusal is about the
        // value of "about". This loop runs to its end before missing fields are looked for, so a
        // wrong type wins over an absent key.
        for (auto it = v.begin(); it != v.end(); ++it) {
            int i = field_index(it.key());
            if (i < 0) continue;  // unknown key: skipped with its value
            if (!it.value().is_string()) return std::unexpected(invalid_type_text(it.value(), "a string"));
            out.*kMembers[static_cast<std::size_t>(i)] = it.value().get<std::string>();
            seen[static_cast<std::size_t>(i)] = true;
        }
        // A second pass in record order makes the reported field independent of the key order
        // above: an empty object is refused for `appMenu`, index 0.
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (!seen[i]) return std::unexpected(missing_field_text(kMenuLabelFields[i]));
        return out;
    }
    if (v.is_array()) {
        for (std::size_t i = 0; i < kMembers.size(); ++i) {
            // Tested per element and not up front, so [5] is refused for its type and ["a"] for
            // its length. At this point i equals v.size(), which makes it the actual length to
            // report. The test must precede v[i], because indexing a const array past its end is
            // undefined.
            if (i >= v.size()) return std::unexpected(invalid_length_text(i, "struct MenuLabels with 39 elements"));
            const auto& e = v[i];
            if (!e.is_string()) return std::unexpected(invalid_type_text(e, "a string"));
            out.*kMembers[i] = e.get<std::string>();
        }
        // Reached after the first 39 elements proved to be strings, so a bad element among those
        // is reported before the excess length.
        if (v.size() > kMembers.size())
            return std::unexpected(invalid_length_text(v.size(), "fewer elements in array"));
        return out;
    }
    // Null ends up here as well; it does not stand for the default texts.
    return std::unexpected(invalid_type_text(v, "struct MenuLabels"));
}

}  // namespace qv::core
