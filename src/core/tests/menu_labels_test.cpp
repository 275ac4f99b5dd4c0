// MenuLabels: English defaults and the reading rules.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/menu_labels.hpp"

using namespace qv::core;
using nlohmann::json;

namespace {

// Pairs the default label texts with their JSON keys purely by position: the entry at index i of
// the text list goes under the field name at index i. A new label must therefore be added at the
// same place in both lists.
json defaults_object() {
    json o = json::object();
    auto l = default_menu_labels();
    json arr = json::array();
    // Build from the field list so the test follows the record order.
    const std::string values[] = {l.appMenu,         l.file,           l.edit,           l.connection,
                                  l.plugins,         l.settings,       l.help,           l.window,
                                  l.recent,          l.openLog,        l.saveLog,        l.exportFriendlyLog,
                                  l.exportPdf,       l.clear,          l.exit,           l.connect,
                                  l.disconnect,      l.showPlugins,    l.themeMenu,      l.themeDark,
                                  l.themeLight,      l.themeSystem,    l.languageMenu,   l.languageSystem,
                                  l.languageEnglish, l.languageGerman, l.documentation,  l.utilities,
                                  l.exampleLog,      l.checkUpdates,   l.versionHistory, l.feedback,
                                  l.about,           l.noRecentFiles,  l.clearRecent,    l.noPluginsInstalled,
                                  l.qualityTest,     l.gotoFrame,      l.gotoMessage};
    // The bound comes from the field list, so the text array must hold at least as many entries.
    // Two swapped texts would still build an object here, and only the comparison with the literal
    // table below would show it.
    for (std::size_t i = 0; i < kMenuLabelFields.size(); ++i) o[kMenuLabelFields[i]] = values[i];
    return o;
}

// Turns the object form into the array form. It walks the field list because a plain json object
// iterates its keys in sorted order, which is not the record order. A key missing from the object
// makes at() throw.
json as_array(const json& obj) {
    json a = json::array();
    for (const char* f : kMenuLabelFields) a.push_back(obj.at(f));
    return a;
}

// Folds the result into one string, "ok" or the error text, so a table row can state either
// outcome in the same column.
std::string read_text(const json& v) {
    auto r = read_menu_labels(v);
    return r ? "ok" : r.error();
}

}  // namespace

TEST(MenuLabels, EnglishDefaultsInRecordOrder) {
    // Names and texts are spelled out as literals, independent of the field list, so a renamed,
    // moved or reworded label fails here.
    const char* const expected[39][2] = {
        {"appMenu", "Quorvane"},
        {"file", "File"},
        {"edit", "Edit"},
        {"connection", "Connection"},
        {"plugins", "Plugins"},
        {"settings", "Settings"},
        {"help", "Help"},
        {"window", "Window"},
        {"recent", "Recent"},
        {"openLog", "Open Log\u2026"},
        {"saveLog", "Save Log\u2026"},
        {"exportFriendlyLog", "Export Friendly Log\u2026"},
        {"exportPdf", "Export as PDF\u2026"},
        {"clear", "Clear"},
        {"exit", "Exit"},
        {"connect", "Connect\u2026"},
        {"disconnect", "Disconnect"},
        {"showPlugins", "Show Installed Plugins\u2026"},
        {"themeMenu", "Theme"},
        {"themeDark", "Dark"},
        {"themeLight", "Light"},
        {"themeSystem", "System"},
        {"languageMenu", "Language"},
        {"languageSystem", "System"},
        {"languageEnglish", "English"},
        {"languageGerman", "German"},
        {"documentation", "Documentation"},
        {"utilities", "Utilities"},
        {"exampleLog", "Load Example Log"},
        {"checkUpdates", "Check for Updates\u2026"},
        {"versionHistory", "Version History"},
        {"feedback", "Send Feedback\u2026"},
        {"about", "About Quorvane"},
        {"noRecentFiles", "No Recent Files"},
        {"clearRecent", "Clear Recent"},
        {"noPluginsInstalled", "No Plugins Installed"},
        {"qualityTest", "Quality Test Panel"},
        {"gotoFrame", "Go to Frame\u2026"},
        {"gotoMessage", "Go to Message\u2026"},
    };
    json o = defaults_object();
    // The size is asserted first because the loop below indexes the field list up to 38; a shorter
    // list must stop the test before that.
    ASSERT_EQ(kMenuLabelFields.size(), 39u);
    for (std::size_t i = 0; i < 39; ++i) {
        EXPECT_STREQ(kMenuLabelFields[i], expected[i][0]);
        EXPECT_EQ(o[expected[i][0]], expected[i][1]) << expected[i][0];
    }
    // The ellipsis is the one character U+2026, never three full stops.
    for (const auto& [k, v] : o.items()) EXPECT_EQ(v.get<std::string>().find("..."), std::string::npos) << k;
    EXPECT_EQ(default_menu_labels().openLog, "Open Log\xE2\x80\xA6");
}

TEST(MenuLabels, ObjectFormRoundTrips) {
    // Reading the defaults back must give an equal record. The assertion comes first because the
    // result may only be dereferenced when it holds a value.
    auto r = read_menu_labels(defaults_object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, default_menu_labels());
}

TEST(MenuLabels, ReadingTable) {
    json base = defaults_object();
    // Each row changes its own copy of the defaults, so an erased or retyped key in one row cannot
    // leak into the next.
    auto with = [&](auto change) {
        json o = base;
        change(o);
        return o;
    };
    struct Row {
        const char* what;
        json input;
        const char* expected;
    };
    std::vector<Row> rows{
        {"extra keys with number and null values", with([](json& o) {
             // Unknown keys are ignored whatever their type; none of these four values is a
             // string, and the reading still succeeds.
             o["extraNumber"] = 5;
             o["extraNull"] = nullptr;
             o["extraObject"] = json{{"a", 1}};
             o["File"] = 7;  // case-sensitive: not the field `file`
         }),
         "ok"},
        {"empty texts are texts", with([](json& o) { o["exit"] = ""; }), "ok"},
        {"missing window", with([](json& o) { o.erase("window"); }), "missing field `window`"},
        {"missing window and about", with([](json& o) {
             // The error names the first missing field in record order. `window` has index 7 and
             // `about` index 32, so `window` is reported, although `about` was erased first and
             // sorts first.
             o.erase("about");
             o.erase("window");
         }),
         "missing field `window`"},
        {"missing the first and the last", with([](json& o) {
             // The same rule at both ends of the record: index 0 is reported ahead of index 38.
             o.erase("gotoMessage");
             o.erase("appMenu");
         }),
         "missing field `appMenu`"},
        {"exit as a number", with([](json& o) { o["exit"] = 5; }), "invalid type: integer `5`, expected a string"},
        {"exit as null", with([](json& o) { o["exit"] = nullptr; }), "invalid type: null, expected a string"},
        {"wrong type wins over a missing field", with([](json& o) {
             // `window` comes before `exit` in the record, yet the type error is the one expected.
             // A reader that stopped at the first bad field in record order would fail this row.
             o.erase("window");
             o["exit"] = true;
         }),
         "invalid type: boolean `true`, expected a string"},
        {"array of 39", as_array(base), "ok"},
        {"array of 38",
         [&] {
             // One element short: the text gives the length found and the full count of 39.
             json a = as_array(base);
             a.erase(a.end() - 1);
             return a;
         }(),
         "invalid length 38, expected struct MenuLabels with 39 elements"},
        {"array of 40",
         [&] {
             // One element too many has a text of its own, so too short and too long must stay
             // separate cases in the reader.
             json a = as_array(base);
             a.push_back("extra");
             return a;
         }(),
         "invalid length 40, expected fewer elements in array"},
        {"empty array", json::array(), "invalid length 0, expected struct MenuLabels with 39 elements"},
        {"array with a number",
         [&] {
             json a = as_array(base);
             // Index 14 is `exit`. The expected text has the same form as for a wrong type in the
             // object, with neither index nor field name.
             a[14] = 3;
             return a;
         }(),
         "invalid type: integer `3`, expected a string"},
        {"a string", json("labels"), "invalid type: string \"labels\", expected struct MenuLabels"},
        {"null", json(nullptr), "invalid type: null, expected struct MenuLabels"},
        {"a number", json(39), "invalid type: integer `39`, expected struct MenuLabels"},
        {"a boolean", json(false), "invalid type: boolean `false`, expected struct MenuLabels"},
    };
    for (const auto& r : rows) {
        // Puts the row's description into a failure message, since all rows share the one
        // comparison below.
        SCOPED_TRACE(r.what);
        EXPECT_EQ(read_text(r.input), r.expected);
    }
}

TEST(MenuLabels, ArrayFormEqualsObjectForm) {
    json o = defaults_object();
    // The loop variable refers to the element inside the object, so this rewrites every label in
    // place. With the suffix, a reader that merely returned the defaults could not pass.
    for (auto& [k, v] : o.items()) v = v.get<std::string>() + " (de)";
    auto from_object = read_menu_labels(o);
    auto from_array = read_menu_labels(as_array(o));
    ASSERT_TRUE(from_object && from_array);
    EXPECT_EQ(*from_object, *from_array);
    // Equality alone would also hold if both forms lost the suffix. Checking the last field, index
    // 38, shows that the changed texts arrived.
    EXPECT_EQ(from_array->gotoMessage, "Go to Message\u2026 (de)");
}
