// The interface's menu commands on real GTK widgets under Xvfb: labels
// (rebuild and reset), check marks, enabled states, and the Recent, Plugins
// and Connection refills, through the command table as the interface calls
// them, also from a worker thread.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/command_table.hpp"
#include "gtk_test_support.hpp"
#include "menu/commands.hpp"
#include "menu/gtk_menu.hpp"
#include "menu/menu_commands.hpp"
#include "recording.hpp"

using namespace qv::menu;
using nlohmann::json;
using qv::test::marks;

namespace {

// The label record in its array form: a text's position alone decides which menu entry it names,
// so this list has to follow the field order of MenuLabels. The array size is fixed at 39, so an
// extra string does not compile, while a missing one leaves a null pointer at the end.
json german_labels_json() {
    const char* de[39] = {"Quorvane",
                          "Datei",
                          "Bearbeiten",
                          "Verbindung",
                          "Plugins",
                          "Einstellungen",
                          "Hilfe",
                          "Fenster",
                          "Zuletzt geöffnet",
                          "Log öffnen…",
                          "Log speichern…",
                          "Lesbares Log exportieren…",
                          "Als PDF exportieren…",
                          "Leeren",
                          "Beenden",
                          "Verbinden…",
                          "Trennen",
                          "Installierte Plugins anzeigen…",
                          "Design",
                          "Dunkel",
                          "Hell",
                          "System",
                          "Sprache",
                          "System",
                          "Englisch",
                          "Deutsch",
                          "Dokumentation",
                          "Werkzeuge",
                          "Beispiel-Log laden",
                          "Nach Updates suchen…",
                          "Versionsverlauf",
                          "Feedback senden…",
                          "Über Quorvane",
                          "Keine zuletzt geöffneten Dateien",
                          "Liste leeren",
                          "Keine Plugins installiert",
                          "Qualitätstest-Panel",
                          "Gehe zu Frame…",
                          "Gehe zu Nachricht…"};
    json arr = json::array();
    for (const char* s : de) arr.push_back(s);
    return arr;
}

// Dereferences the parse result without a check, so the table above has to stay a record that
// read_menu_labels accepts.
qv::core::MenuLabels german_labels() { return *qv::core::read_menu_labels(german_labels_json()); }

// Searches depth first, testing an entry before its children, so with equal ids the first in menu
// order wins. The result points into `items` and is good only while that vector lives; callers
// keep their snapshot in a local for this reason.
const MenuItem* find_in(const std::vector<MenuItem>& items, std::string_view id) {
    for (const auto& m : items) {
        if (m.id == id) return &m;
        if (auto* hit = find_in(m.items, id)) return hit;
    }
    return nullptr;
}

// One line per entry: "id|label|kind|on" ("off" when disabled; "---" for a
// separator); check items add "|checked" when marked.
std::vector<std::string> lines(const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& m : items) {
        // Separators carry generated ids, which the expected lists could not spell out, so they
        // shrink to a fixed mark.
        if (m.kind == ItemKind::standard && m.standard == StandardKind::separator) {
            out.push_back("---");
            continue;
        }
        // A default entry comes out as "open|Open Log…|normal|on". Tests compare these strings
        // whole, so a change of format here touches every expected list below.
        std::string l = m.id + "|" + m.text + "|" + to_string(m.kind) + "|" + (m.enabled ? "on" : "off");
        if (m.kind == ItemKind::check && m.checked) l += "|checked";
        out.push_back(l);
    }
    return out;
}

// Fixture giving each test its own window, menu facility, label store and command table, with the
// default menu already installed. Tests change the menu through call() and read it back through
// submenu() and item(), which take a fresh snapshot every time, so no test sees an outdated tree.
class MenuCommandsTest : public qv::test::GtkWindowTest {
protected:
    void SetUp() override {
        GtkWindowTest::SetUp();
        // GTEST_SKIP in the base SetUp returns from that function alone. Without this check the
        // code would go on with a null window and box.
        if (IsSkipped()) return;
        facility = std::make_unique<GtkMenuFacility>(main, box, GTK_WINDOW(window));
        auto r = facility->install(*build_menu(qv::core::default_menu_labels()));
        // A fatal failure here makes googletest leave out the test body, but TearDown still runs.
        ASSERT_TRUE(r) << r.error();
        gtk_widget_show_all(window);
        add_commands(table);
    }
    void TearDown() override {
        // The facility was given the box and the window, so it goes before the base class destroys
        // them. After a skipped SetUp the pointer is null and the reset does nothing.
        facility.reset();
        GtkWindowTest::TearDown();
    }

    // Runs a command as the dispatcher would, on this (the event-loop) thread.
    qv::core::CommandResult call(const std::string& name, const json& args) {
        const auto* spec = table.find(name);
        // ASSERT macros need a function returning void, so a missing command is recorded with
        // EXPECT and then returned as an error, which the caller's own check also reports.
        EXPECT_NE(spec, nullptr) << name;
        if (!spec) return std::unexpected(std::string("no command"));
        // The context is built anew for each call and takes the facility's current address, so a
        // test may replace `facility` between calls. `state` is shared, so labels stored by one
        // command are seen by the next.
        qv::core::CommandContext ctx{state, sink, main, facility.get()};
        qv::core::Args a(name, &args);
        return spec->fn(ctx, a);
    }
    std::vector<std::string> submenu(std::string_view id) {
        auto snap = facility->snapshot();
        const MenuItem* m = snap ? find_in(snap->menus, id) : nullptr;
        // A missing menu or id yields one line such as "<no Recent>", which keeps it apart from an
        // existing submenu with no entries, whose result is an empty list.
        return m ? lines(m->items) : std::vector<std::string>{"<no " + std::string(id) + ">"};
    }
    std::string item(std::string_view id) {
        auto snap = facility->snapshot();
        const MenuItem* m = snap ? find_in(snap->menus, id) : nullptr;
        // Wraps a copy of the entry in a one-element list to reuse the format of lines(); the
        // entry's children are not printed.
        return m ? lines({*m})[0] : "<none>";
    }

    std::unique_ptr<GtkMenuFacility> facility;
    qv::core::AppState state;
    qv::test::RecordingSink sink;
    qv::core::CommandTable table;
};

// The Recent submenu as an empty file list leaves it: one disabled placeholder, with no separator
// and no clear entry.
const std::vector<std::string> kDefaultRecent{"recent_placeholder|No Recent Files|normal|off"};
const std::vector<std::string> kDefaultConnection{"connect|Connect\u2026|normal|on",
                                                  "disconnect|Disconnect|normal|off"};

}  // namespace

// Moves marks, enabled states and the three refilled submenus away from their defaults, then
// changes the language. The menu must afterwards equal one freshly built from the German labels,
// so nothing from before the rebuild may survive.
TEST_F(MenuCommandsTest, LabelsRebuildTheWholeMenuAndResetEveryState) {
    // Change everything a rebuild must put back.
    ASSERT_TRUE(call("update_recent_files_menu", {{"files", {"/a/x.log"}}}));
    ASSERT_TRUE(call("update_plugins_menu", {{"plugins", json::array({{{"id", "p"}, {"name", "P"}}})}}));
    // The service is given in array form: name, host, port. Being connected turns `connect` off
    // and `disconnect` on, the reverse of the state expected after the rebuild.
    ASSERT_TRUE(call("update_connections_menu",
                     {{"services", json::array({{"L.x", "h", 1}})}, {"connected", true}, {"canConnect", true}}));
    ASSERT_TRUE(call("set_check_menu_item", {{"itemId", "quality_test"}, {"checked", true}}));
    ASSERT_TRUE(call("set_check_menu_item", {{"itemId", "lang_de"}, {"checked", true}}));
    // `save` starts disabled and `open` enabled, so these two calls flip one entry in each
    // direction.
    ASSERT_TRUE(call("set_menu_item_enabled", {{"itemId", "save"}, {"enabled", true}}));
    ASSERT_TRUE(call("set_menu_item_enabled", {{"itemId", "open"}, {"enabled", false}}));

    const auto de = german_labels();
    // Calls the library function directly with the fixture's label store; the command of the same
    // name is exercised by the label record and worker thread tests.
    ASSERT_TRUE(qv::menu::set_menu_labels(*facility, *state.menu_labels, de));
    EXPECT_EQ(state.menu_labels->get(), de);

    auto snap = facility->snapshot();
    ASSERT_TRUE(snap);
    // Compares the whole tree at once; the checks further down spell out single submenus so that a
    // failure shows which part was not reset.
    EXPECT_EQ(menu_tree_json(*snap, 1), menu_tree_json(*build_menu(de), 1));
    // Every label German except the standard Edit entries (the shell's own).
    auto english = *build_menu(qv::core::default_menu_labels());
    std::vector<std::string> unchanged;
    // Walks both trees in step by index and collects the ids whose text is equal. This relies on
    // both having the same shape, since they differ only in the labels they were built from. The
    // lambda receives itself as `self` because a lambda cannot name itself in its own body.
    auto walk = [&](auto& self, const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) -> void {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].kind != ItemKind::standard && a[i].text == b[i].text) unchanged.push_back(a[i].id);
            self(self, a[i].items, b[i].items);
        }
    };
    walk(walk, snap->menus, english.menus);
    EXPECT_EQ(unchanged, (std::vector<std::string>{"Plugins", "theme_system", "lang_system"}));  // same words

    EXPECT_EQ(submenu("Recent"),
              (std::vector<std::string>{"recent_placeholder|Keine zuletzt geöffneten Dateien|normal|off"}));
    EXPECT_EQ(submenu("Plugins"), (std::vector<std::string>{"show_plugins|Installierte Plugins anzeigen…|normal|on"}));
    EXPECT_EQ(submenu("Connection"),
              (std::vector<std::string>{"connect|Verbinden…|normal|on", "disconnect|Trennen|normal|off"}));
    // The marks set on quality_test and lang_de are gone and the two default marks are back.
    EXPECT_EQ(marks(*facility), "theme_system lang_system");
    EXPECT_EQ(item("save"), "save|Log speichern…|normal|off");
    EXPECT_EQ(item("open"), "open|Log öffnen…|normal|on");
    // The dynamic entries take their fixed texts from the stored labels.
    ASSERT_TRUE(call("update_recent_files_menu", {{"files", {"/a/x.log"}}}));
    EXPECT_EQ(submenu("Recent"),
              (std::vector<std::string>{"recent_0|x.log|normal|on", "---", "clear_recent|Liste leeren|normal|on"}));
}

TEST_F(MenuCommandsTest, LabelRecordsAreReadBeforeAnythingChanges) {
    json full = json::object();
    // Gives each field a text made from its own name, so a label that lands on the wrong entry is
    // visible: the field `exit` must show up as "T exit".
    for (const char* f : qv::core::kMenuLabelFields) full[f] = std::string("T ") + f;
    // An unknown key is accepted whatever its value, here null.
    full["unknownKey"] = nullptr;
    // A lambda called on the spot, so that the copy can lose one field and still be const.
    const json no_window = [&] {
        json j = full;
        j.erase("window");
        return j;
    }();
    // One string short of the 39 that the array form needs.
    json short_array = json::array();
    for (int i = 0; i < 38; ++i) short_array.push_back("x");
    struct Case {
        const char* name;
        json labels;
        std::string error;  // empty: accepted
    } cases[] = {
        {"object with an extra key", full, ""},
        {"without window", no_window, "invalid args `labels` for command `set_menu_labels`: missing field `window`"},
        {"38 strings", short_array,
         "invalid args `labels` for command `set_menu_labels`: invalid length 38, expected struct MenuLabels with 39 "
         "elements"},
    };
    // The accepted record comes first, so the two refusals are checked against its "T ..." labels
    // and not against the defaults. Both the visible menu and the stored labels must stay as they
    // were.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = facility->snapshot();
        auto stored = state.menu_labels->get();
        auto r = call("set_menu_labels", {{"labels", c.labels}});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, "null");
            EXPECT_EQ(item("exit"), "exit|T exit|normal|on");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(facility->snapshot(), before);
            EXPECT_EQ(state.menu_labels->get(), stored);
        }
    }
}

TEST_F(MenuCommandsTest, CheckMarksAndEnabledStates) {
    // `watched` names the entry to inspect after the call. It differs from `id` where the id
    // matches nothing, and then shows that an unrelated entry kept its state.
    struct Case {
        const char* command;
        const char* id;
        bool value;
        const char* watched;
        std::string after;
    } cases[] = {
        // Marks: check items only, groups not kept exclusive.
        {"set_check_menu_item", "theme_dark", true, "theme_dark", "theme_dark|Dark|check|on|checked"},
        {"set_check_menu_item", "quality_test", true, "quality_test",
         "quality_test|Quality Test Panel|check|on|checked"},
        {"set_check_menu_item", "open", true, "open", "open|Open Log\u2026|normal|on"},
        {"set_check_menu_item", "Plugins", false, "Plugins", "Plugins|Plugins|submenu|on"},
        {"set_check_menu_item", "no_such_item", true, "open", "open|Open Log\u2026|normal|on"},
        // States: normal, check and submenu entries.
        {"set_menu_item_enabled", "save", true, "save", "save|Save Log\u2026|normal|on"},
        {"set_menu_item_enabled", "lang_en", false, "lang_en", "lang_en|English|check|off"},
        {"set_menu_item_enabled", "Plugins", false, "Plugins", "Plugins|Plugins|submenu|off"},
        {"set_menu_item_enabled", "no_such_item", false, "open", "open|Open Log\u2026|normal|on"},
    };
    // The cases share one menu and their effects add up; the marks checked after the loop depend
    // on all of them.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.id);
        // The two commands name their boolean differently. The string_view makes this a comparison
        // of text; two plain char pointers would be compared by address.
        const char* key = std::string_view(c.command) == "set_check_menu_item" ? "checked" : "enabled";
        auto r = call(c.command, {{"itemId", c.id}, {key, c.value}});
        // Unknown ids and entries of the wrong kind are no error: the command succeeds with "null"
        // and changes nothing.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "null");
        EXPECT_EQ(item(c.watched), c.after);
    }
    // theme_dark was marked without clearing theme_system, so both appear. Whoever wants a single
    // choice in a group has to clear the other mark with a call of its own.
    EXPECT_EQ(marks(*facility), "theme_system theme_dark lang_system quality_test");
    // A disabled submenu cannot be opened: GTK's own sensitivity on the parent.
    auto found = find_menu_item(*facility, "Plugins");
    EXPECT_FALSE(gtk_widget_is_sensitive(facility->widget_of(found.entry)));

    // A separator's id (generated) changes nothing.
    std::string sep = facility->snapshot()->menus[0].items[2].id;
    ASSERT_TRUE(is_generated_id(sep));
    auto before = facility->snapshot();
    ASSERT_TRUE(call("set_menu_item_enabled", {{"itemId", sep}, {"enabled", false}}));
    EXPECT_EQ(facility->snapshot(), before);

    // Ill-typed arguments are refused before anything happens.
    auto bad = call("set_menu_item_enabled", {{"itemId", "open"}, {"enabled", 1}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "invalid args `enabled` for command `set_menu_item_enabled`: invalid type: integer `1`, expected a "
              "boolean");
}

TEST_F(MenuCommandsTest, OnlyTheFirstOfTwoEqualIdsChanges) {
    // Plugin ids get the prefix "plugin_" and are not made unique, so both entries end up as
    // "plugin_dup".
    ASSERT_TRUE(call("update_plugins_menu",
                     {{"plugins", json::array({{{"id", "dup"}, {"name", "One"}}, {{"id", "dup"}, {"name", "Two"}}})}}));
    ASSERT_TRUE(call("set_menu_item_enabled", {{"itemId", "plugin_dup"}, {"enabled", false}}));
    EXPECT_EQ(submenu("Plugins"), (std::vector<std::string>{"plugin_dup|One|normal|off", "plugin_dup|Two|normal|on"}));
}

TEST_F(MenuCommandsTest, RecentFilesEntries) {
    std::vector<std::string> twelve;
    // Two more than the submenu shows: run10 and run11 must be missing from the result, and the
    // separator and clear entry follow the tenth file.
    for (int i = 0; i < 12; ++i) twelve.push_back("/logs/run" + std::to_string(i) + ".log");
    std::vector<std::string> ten_shown;
    for (int i = 0; i < 10; ++i)
        ten_shown.push_back("recent_" + std::to_string(i) + "|run" + std::to_string(i) + ".log|normal|on");
    ten_shown.push_back("---");
    ten_shown.push_back("clear_recent|Clear Recent|normal|on");
    // The label is the last path component, ignoring a trailing slash and "." parts:
    // "/home/u/logs/" gives "logs" and "/a/./c/." gives "c". Paths without such a name, "/", "//"
    // and "/a/..", are shown whole. Equal paths keep an entry each, told apart by index. A
    // generation of 7 turns "recent_0" into "recent_0@7", while clear_recent keeps its plain id.
    struct Case {
        const char* name;
        json args;
        std::vector<std::string> recent;
    } cases[] = {
        {"empty", {{"files", json::array()}}, kDefaultRecent},
        {"twelve", {{"files", twelve}}, ten_shown},
        {"folder, root, equal paths, dots",
         {{"files", {"/home/u/logs/", "/", "/a/b.log", "/a/b.log", "/a/./c/.", "/a/..", "plain", "//"}}},
         {"recent_0|logs|normal|on", "recent_1|/|normal|on", "recent_2|b.log|normal|on", "recent_3|b.log|normal|on",
          "recent_4|c|normal|on", "recent_5|/a/..|normal|on", "recent_6|plain|normal|on", "recent_7|//|normal|on",
          "---", "clear_recent|Clear Recent|normal|on"}},
        {"with a generation",
         {{"files", {"/x/a.log", "/x/b.log"}}, {"generation", 7}},
         {"recent_0@7|a.log|normal|on", "recent_1@7|b.log|normal|on", "---", "clear_recent|Clear Recent|normal|on"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("update_recent_files_menu", c.args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(submenu("Recent"), c.recent);
    }
    // A refused argument leaves the submenu as it was.
    auto r = call("update_recent_files_menu", {{"files", {"/a", 5}}});
    ASSERT_FALSE(r);
    // Four lines remain from the last accepted case: two files, the separator and the clear entry.
    EXPECT_EQ(submenu("Recent").size(), 4u);
}

TEST_F(MenuCommandsTest, PluginEntries) {
    // A missing or null title falls back to the name, but an empty title is used as it is and
    // gives an empty label. Extra keys such as `version` are ignored. The array form is id, name,
    // title and needs all three, even if the title is null.
    struct Case {
        const char* name;
        json plugins;
        std::vector<std::string> entries;
    } cases[] = {
        {"title, null title, empty title, array form",
         json::array({{{"id", "a"}, {"name", "Alpha"}, {"title", "Alpha Hints"}},
                      {{"id", "b"}, {"name", "Beta"}, {"title", nullptr}, {"version", "1"}},
                      {{"id", "c"}, {"name", "Gamma"}, {"title", ""}},
                      {"d", "Delta", nullptr},
                      {{"id", "failed_x.json"}, {"name", "x.json"}, {"title", "\u26a0\ufe0f x.json"}}}),
         {"plugin_a|Alpha Hints|normal|on", "plugin_b|Beta|normal|on", "plugin_c||normal|on",
          "plugin_d|Delta|normal|on", "plugin_failed_x.json|\u26a0\ufe0f x.json|normal|on"}},
        {"empty", json::array(), {"no_plugins|No Plugins Installed|normal|on"}},
    };
    // This entry exists only until the first update, which replaces the whole content of the
    // submenu. An empty list then shows no_plugins, which is enabled, unlike the placeholder under
    // Recent.
    EXPECT_EQ(submenu("Plugins"), (std::vector<std::string>{"show_plugins|Show Installed Plugins\u2026|normal|on"}));
    // The empty list has to stay the last case, because the refusals below expect its no_plugins
    // entry to be still there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("update_plugins_menu", {{"plugins", c.plugins}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(submenu("Plugins"), c.entries);
    }
    struct Refusal {
        json plugins;
        std::string error;
    } refusals[] = {
        {json::array({{{"id", "a"}}}), "missing field `name`"},
        {json::array({{{"id", 1}, {"name", "n"}}}), "invalid type: integer `1`, expected a string"},
        {json::array({json::array({"a", "b"})}), "invalid length 2, expected struct PluginInfo with 3 elements"},
        {json::array({"a"}), "invalid type: string \"a\", expected struct PluginInfo"},
        {json::object(), "invalid type: map, expected a sequence"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.error);
        auto r = call("update_plugins_menu", {{"plugins", c.plugins}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid args `plugins` for command `update_plugins_menu`: " + c.error);
        EXPECT_EQ(submenu("Plugins"), (std::vector<std::string>{"no_plugins|No Plugins Installed|normal|on"}));
    }
}

TEST_F(MenuCommandsTest, ConnectionEntries) {
    // One service in object form and one in array form. The entry text is the name up to its first
    // dot, then host and port: "Logger A._vorlix-log._tcp.local." becomes "Logger A
    // (a.local:2518)". The addresses do not appear in it.
    const json two = json::array({{{"instanceName", "Logger A._vorlix-log._tcp.local."},
                                   {"host", "a.local"},
                                   {"port", 2518},
                                   {"addresses", {"10.0.0.2"}}},
                                  {"nodot", "10.0.0.3", 0}});
    // `connect` is on when canConnect is true and connected is false; `disconnect` follows
    // connected. Service entries depend on connected alone, so the last case shows one enabled
    // although canConnect is false. The separator appears only when there are services. A name
    // that begins with a dot leaves the part before the bracket empty.
    struct Case {
        const char* name;
        json args;
        std::vector<std::string> entries;
    } cases[] = {
        {"idle, can connect",
         {{"services", two}, {"connected", false}, {"canConnect", true}},
         {"connect|Connect\u2026|normal|on", "disconnect|Disconnect|normal|off", "---",
          "service_0|Logger A (a.local:2518)|normal|on", "service_1|nodot (10.0.0.3:0)|normal|on"}},
        {"connected",
         {{"services", two}, {"connected", true}, {"canConnect", true}},
         {"connect|Connect\u2026|normal|off", "disconnect|Disconnect|normal|on", "---",
          "service_0|Logger A (a.local:2518)|normal|off", "service_1|nodot (10.0.0.3:0)|normal|off"}},
        {"cannot connect, no loggers",
         {{"services", json::array()}, {"connected", false}, {"canConnect", false}},
         {"connect|Connect\u2026|normal|off", "disconnect|Disconnect|normal|off"}},
        {"name beginning with a dot, generation",
         {{"services", json::array({{".hidden", "h", 65535}})},
          {"connected", false},
          {"canConnect", false},
          {"generation", 3}},
         {"connect|Connect\u2026|normal|off", "disconnect|Disconnect|normal|off", "---",
          "service_0@3| (h:65535)|normal|on"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("update_connections_menu", c.args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(submenu("Connection"), c.entries);
    }
    // Ports must be whole numbers from 0 to 65535; both ends are accepted in the cases above. An
    // integer outside the range is an invalid value, while a fraction or a string is an invalid
    // type.
    struct Refusal {
        json port;
        std::string error;
    } refusals[] = {
        {70000, "invalid value: integer `70000`, expected u16"},
        {1.5, "invalid type: floating point `1.5`, expected u16"},
        {"x", "invalid type: string \"x\", expected u16"},
        {-1, "invalid value: integer `-1`, expected u16"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.error);
        auto r = call("update_connections_menu",
                      {{"services", json::array({{"n", "h", c.port}})}, {"connected", false}, {"canConnect", true}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid args `services` for command `update_connections_menu`: " + c.error);
        // The last accepted case left this entry, generation suffix included, so it proves that
        // the refused call did not touch the submenu.
        EXPECT_EQ(submenu("Connection").back(), "service_0@3| (h:65535)|normal|on");
    }
}

TEST_F(MenuCommandsTest, SubmenuLookupErrorsInOrder) {
    using M = MenuItem;
    // The lookup wants File, Plugins and Connection at the top level and Recent directly inside
    // File. Ids must match in full, so "Plugins2" does not count. If Recent is a plain item, the
    // update reports success yet changes nothing, which is why that expected text is empty.
    struct Case {
        const char* name;
        std::optional<MenuBar> bar;               // none: no menu installed
        std::string recent, plugins, connection;  // "" = success
    } cases[] = {
        {"no menu", std::nullopt, "No menu found", "No menu found", "No menu found"},
        {"no submenus", MenuBar{{M::submenu("X", "X", true, {M::item("Recent", "r")})}}, "File submenu not found",
         "Plugins submenu not found", "Connection submenu not found"},
        {"Recent not under File directly",
         MenuBar{
             {M::submenu("File", "File", true, {M::submenu("Deep", "D", true, {M::submenu("Recent", "R", true, {})})}),
              M::submenu("Other", "O", true, {M::submenu("Plugins", "P", true, {})})}},
         "Recent submenu not found", "Plugins submenu not found", "Connection submenu not found"},
        {"items that are no submenus",
         MenuBar{{M::submenu("File", "File", true, {M::item("Recent", "r")}), M::submenu("Sub", "S", true, {}),
                  M::submenu("Plugins2", "P", true, {})}},
         "", "Plugins submenu not found", "Connection submenu not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The new facility is built before the assignment destroys the old one, so for a moment
        // both exist for the same box.
        facility = std::make_unique<GtkMenuFacility>(main, box, GTK_WINDOW(window));
        if (c.bar) {
            ASSERT_TRUE(facility->install(*c.bar));
        }
        auto before = facility->snapshot();
        // Turns a result into its error text, or an empty string on success, so one comparison
        // covers both outcomes.
        auto text = [](const qv::core::CommandResult& r) { return r ? std::string() : r.error(); };
        EXPECT_EQ(text(call("update_recent_files_menu", {{"files", {"/a"}}})), c.recent);
        EXPECT_EQ(text(call("update_plugins_menu", {{"plugins", json::array()}})), c.plugins);
        EXPECT_EQ(text(call("update_connections_menu",
                            {{"services", json::array()}, {"connected", false}, {"canConnect", true}})),
                  c.connection);
        // Checked after all three calls, so neither an error nor the silent success may have
        // altered the tree.
        EXPECT_EQ(facility->snapshot(), before);
    }
}

TEST_F(MenuCommandsTest, CommandsFromAWorkerThreadRunOnTheEventLoop) {
    // Set as the worker's last step, after both results are written, so once it reads true no
    // command is still waiting for the main loop.
    std::atomic<bool> finished{false};
    qv::core::CommandResult r1, r2;
    std::thread worker([&] {
        r1 = call("update_recent_files_menu", {{"files", {"/var/log/a.log"}}, {"generation", 1}});
        r2 = call("set_menu_labels", {{"labels", german_labels_json()}});
        finished = true;
    });
    // The main thread has to keep running the GLib context here. GlibMainThread::run_sync on
    // another thread waits until its function has run in that context, so joining the worker first
    // could block both threads for good.
    ASSERT_TRUE(qv::test::iterate_until([&] { return finished.load(); }));
    worker.join();
    ASSERT_TRUE(r1) << r1.error();
    ASSERT_TRUE(r2) << r2.error();
    // The file added by the first command is gone because the second rebuilt the menu, and the
    // placeholder is German. This shows that both took effect, in the order the worker issued
    // them.
    EXPECT_EQ(submenu("Recent"),
              (std::vector<std::string>{"recent_placeholder|Keine zuletzt geöffneten Dateien|normal|off"}));
}
