// The GTK menu on real widgets under Xvfb: clicks through
// gtk_menu_item_activate and accelerators, marks set from code, the standard
// Edit entries, rebuilds, and calls from another thread.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "gtk_test_support.hpp"
#include "menu/gtk_menu.hpp"
#include "menu/menu_commands.hpp"
#include "recording.hpp"

using namespace qv::menu;
using qv::test::marks;
using qv::test::RecordingSink;

namespace {

// Gives each test a fresh window with the default menu installed. Menu events end up in sink and
// the standard entries' actions in standard, so a test can tell which of the two paths a click
// took.
class GtkMenuTest : public qv::test::GtkWindowTest {
protected:
    void SetUp() override {
        GtkWindowTest::SetUp();
        // A skip in the base class returns only from the base SetUp, so this one has to stop as
        // well before it uses the window.
        if (IsSkipped()) return;
        content = gtk_label_new("web view stand-in");
        // Packed before the facility exists, so the bar has to be placed ahead of a child that is
        // already in the box.
        gtk_box_pack_start(GTK_BOX(box), content, TRUE, TRUE, 0);
        facility = std::make_unique<GtkMenuFacility>(main, box, GTK_WINDOW(window));
        // The handlers are connected once, before the first install; RebuildKeepsNothing relies on
        // them still working after a second one.
        connect_menu_events(*facility, sink);
        facility->set_standard_handler([this](StandardKind k) { standard.push_back(to_string(k)); });
        // The result of build_menu is dereferenced unchecked, which holds because the accelerators
        // in its fixed table all parse.
        auto r = facility->install(*build_menu(qv::core::default_menu_labels()));
        ASSERT_TRUE(r) << r.error();
        gtk_widget_show_all(window);
    }
    void TearDown() override {
        // Destroys the facility before the base class takes down what it set up. After a skipped
        // SetUp the pointer is null and the reset does nothing.
        facility.reset();
        GtkWindowTest::TearDown();
    }

    // Looks the widget up anew on each call, because an install or a replaced submenu brings new
    // widgets. An unknown id gives nullptr.
    GtkWidget* widget(const std::string& id) {
        auto f = find_menu_item(*facility, id);
        return f ? facility->widget_of(f.entry) : nullptr;
    }
    void activate(const std::string& id) {
        GtkWidget* w = widget(id);
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_NE(w, nullptr) << id;
        gtk_menu_item_activate(GTK_MENU_ITEM(w));
    }
    // Asks the window's accelerator groups directly, without a key event, so focus plays no part.
    // False means that no group handled the key.
    bool accel(guint key, GdkModifierType mods) {
        return gtk_accel_groups_activate(G_OBJECT(window), key, mods) != FALSE;
    }
    // Edit is the second menu. The index counts separators: 0 undo, 1 redo, 2 separator, 3 cut, 4
    // copy, 5 paste, 6 select all. Reading the id from the snapshot avoids fixing its generated
    // number in the tests.
    std::string generated_edit_id(int index) { return facility->snapshot()->menus[1].items[index].id; }

    GtkWidget* content = nullptr;
    std::unique_ptr<GtkMenuFacility> facility;
    RecordingSink sink;
    // The standard handler writes here through this. Members are destroyed in reverse order, so
    // this vector would go before facility if TearDown did not reset facility first.
    std::vector<std::string> standard;
};

// Returns the raw label, with the underscore that marks a mnemonic. The null check is needed
// because a std::string must not be built from a null pointer.
std::string label_of(GtkWidget* w) {
    const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    return l ? l : "";
}

}  // namespace

TEST_F(GtkMenuTest, WidgetTreeMatchesTheModel) {
    auto model = *build_menu(qv::core::default_menu_labels());
    auto snap = facility->snapshot();
    ASSERT_TRUE(snap);
    // Ids are numbered per build, so a second build from the same labels gives the same text.
    // Comparing JSON also makes a mismatch readable.
    EXPECT_EQ(menu_tree_json(*snap, 1), menu_tree_json(model, 1));

    // The bar sits at the top of the box, above the content.
    GtkWidget* bar = facility->menu_bar_widget();
    ASSERT_TRUE(GTK_IS_MENU_BAR(bar));
    GList* box_children = gtk_container_get_children(GTK_CONTAINER(box));
    EXPECT_EQ(box_children->data, bar);
    // The list returned by GTK belongs to the caller, but the widgets in it do not, so only the
    // list itself is freed.
    g_list_free(box_children);
    // Six top-level menus with their labels.
    GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
    std::vector<std::string> names;
    for (GList* l = tops; l; l = l->next) names.push_back(label_of(GTK_WIDGET(l->data)));
    g_list_free(tops);
    EXPECT_EQ(names, (std::vector<std::string>{"File", "Edit", "Connection", "Plugins", "Settings", "Help"}));
    // The File menu's widgets in order: separators where the table has them.
    GtkWidget* file_menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget("File")));
    GList* items = gtk_container_get_children(GTK_CONTAINER(file_menu));
    std::vector<std::string> file;
    for (GList* l = items; l; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        // Turns each widget into one string, so that order, separators and sensitivity are checked
        // in a single comparison; a disabled Clear reads "Clear (off)".
        file.push_back(GTK_IS_SEPARATOR_MENU_ITEM(w) ? "---"
                                                     : label_of(w) + (gtk_widget_get_sensitive(w) ? "" : " (off)"));
    }
    g_list_free(items);
    EXPECT_EQ(file, (std::vector<std::string>{"Open Log\u2026", "Recent", "---", "Save Log\u2026 (off)",
                                              "Export as PDF\u2026 (off)", "Export Friendly Log\u2026 (off)", "---",
                                              "Clear (off)", "---", "Exit"}));
    // Check items drawn as radio items; System checked in both groups.
    for (const char* id : {"theme_system", "theme_light", "theme_dark", "lang_system", "lang_en", "lang_de"}) {
        ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(widget(id))) << id;
        EXPECT_TRUE(gtk_check_menu_item_get_draw_as_radio(GTK_CHECK_MENU_ITEM(widget(id)))) << id;
        // Real radio items would make GTK keep the group exclusive by itself, and marks set from
        // code could then change their neighbours.
        EXPECT_FALSE(GTK_IS_RADIO_MENU_ITEM(widget(id))) << id;  // independent marks
    }
    EXPECT_FALSE(gtk_check_menu_item_get_draw_as_radio(GTK_CHECK_MENU_ITEM(widget("quality_test"))));
    // The helper lists the ids of the checked entries in tree order, so an unwanted mark fails as
    // clearly as a missing one.
    EXPECT_EQ(marks(*facility), "theme_system lang_system");
    // Accelerators bound through the window's group and shown on the items.
    auto bound = [&](guint key, GdkModifierType mods) -> std::string {
        guint n = 0;
        // The returned array belongs to the accelerator group and must not be freed. Without a
        // match n stays 0, and the next line returns before the array is read.
        GtkAccelGroupEntry* e = gtk_accel_group_query(facility->accel_group(), key, mods, &n);
        if (n != 1) return "bound " + std::to_string(n) + " times";
        return (e[0].key.accel_flags & GTK_ACCEL_VISIBLE) ? "visible" : "hidden";
    };
    // The parser stores the letter as "O", yet the binding is found under the lower-case key
    // value.
    EXPECT_EQ(bound(GDK_KEY_o, GDK_CONTROL_MASK), "visible");
    // Save is disabled at this point and still bound: sensitivity decides whether a shortcut acts,
    // not whether it exists.
    EXPECT_EQ(bound(GDK_KEY_s, GDK_CONTROL_MASK), "visible");
    EXPECT_EQ(bound(GDK_KEY_e, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK)), "visible");
    EXPECT_EQ(bound(GDK_KEY_e, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)), "visible");
    EXPECT_EQ(bound(GDK_KEY_k, GDK_CONTROL_MASK), "visible");
    EXPECT_EQ(bound(GDK_KEY_F4, GDK_MOD1_MASK), "visible");
    EXPECT_EQ(bound(GDK_KEY_F1, GdkModifierType(0)), "visible");
    EXPECT_EQ(bound(GDK_KEY_g, GDK_CONTROL_MASK), "visible");
    EXPECT_EQ(bound(GDK_KEY_g, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)), "visible");
    EXPECT_EQ(bound(GDK_KEY_c, GDK_CONTROL_MASK), "bound 0 times");  // the standard Copy: shown only
    guint key = 0;
    GdkModifierType mods{};
    // Standard entries carry GTK's usual texts.
    EXPECT_EQ(label_of(widget(generated_edit_id(4))), "_Copy");
    // Reads the shortcut stored on the item's label, which can be shown without any binding in a
    // group. Index 4 is Copy.
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget(generated_edit_id(4))))), &key, &mods);
    EXPECT_EQ(key, GDK_KEY_c);
    EXPECT_EQ(mods, GDK_CONTROL_MASK);
}

TEST_F(GtkMenuTest, DarkWhileSystemLeavesOnlyDark) {
    activate("theme_dark");
    // Taking the events also empties the sink, so each later check sees only what came after it.
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"theme_dark\""}));
    EXPECT_EQ(marks(*facility), "theme_dark lang_system");
}

TEST_F(GtkMenuTest, DarkAgainStaysDarkAndIsSentAgain) {
    activate("theme_dark");
    // GTK flips a check item on every activation, so the second click would clear the mark unless
    // the handler set it again.
    activate("theme_dark");
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"theme_dark\"", "menu-event \"theme_dark\""}));
    EXPECT_EQ(marks(*facility), "theme_dark lang_system");
}

TEST_F(GtkMenuTest, GermanLeavesTheThemeAlone) {
    activate("theme_light");
    // Drops the theme event, so the next check sees the language click alone.
    sink.take();
    activate("lang_de");
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"lang_de\""}));
    EXPECT_EQ(marks(*facility), "theme_light lang_de");
}

TEST_F(GtkMenuTest, QualityTestFlipsWithoutOtherChanges) {
    // This entry belongs to no group, so nothing restores its mark: the first click sets it and
    // the second clears it.
    activate("quality_test");
    EXPECT_EQ(marks(*facility), "theme_system lang_system quality_test");
    activate("quality_test");
    EXPECT_EQ(marks(*facility), "theme_system lang_system");
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"quality_test\"", "menu-event \"quality_test\""}));
}

TEST_F(GtkMenuTest, StandardEditEntriesEmitNothing) {
    // Index 2 is left out because it is the separator, which has no action to report.
    for (int i : {0, 1, 3, 4, 5, 6}) activate(generated_edit_id(i));
    EXPECT_TRUE(sink.take().empty());
    EXPECT_EQ(standard, (std::vector<std::string>{"undo", "redo", "cut", "copy", "paste", "select_all"}));
    // Their shortcuts are shown but not bound: Ctrl+C stays with the web view.
    standard.clear();
    // False shows that the window has no binding to consume the key.
    EXPECT_FALSE(accel(GDK_KEY_c, GDK_CONTROL_MASK));
    EXPECT_TRUE(standard.empty());
    EXPECT_TRUE(sink.take().empty());
}

TEST_F(GtkMenuTest, MarksSetFromCodeEmitNothing) {
    // For a moment both Dark and System are marked, which is allowed because only the click
    // handler keeps a group exclusive.
    set_menu_item_checked(*facility, "theme_dark", true);
    set_menu_item_checked(*facility, "theme_system", false);
    set_menu_item_checked(*facility, "quality_test", true);
    set_menu_item_checked(*facility, "quality_test", true);  // no change
    set_menu_item_checked(*facility, "open", true);          // not a check item
    EXPECT_TRUE(sink.take().empty());
    EXPECT_EQ(marks(*facility), "theme_dark lang_system quality_test");
    // Independent marks: a mark set from code does not clear its neighbours.
    set_menu_item_checked(*facility, "lang_en", true);
    EXPECT_EQ(marks(*facility), "theme_dark lang_system lang_en quality_test");
    EXPECT_TRUE(sink.take().empty());
    // The click handler's own marks are set from code too: one event per click.
    activate("lang_de");
    // The click has to clear both lang_system and lang_en. A single event shows that clearing them
    // from code does not come back as further clicks.
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"lang_de\""}));
    EXPECT_EQ(marks(*facility), "theme_dark lang_de quality_test");
}

TEST_F(GtkMenuTest, RecentEntryPassesItsId) {
    std::vector<MenuItem> entries;
    for (int i = 0; i < 4; ++i)
        entries.push_back(MenuItem::item("recent_" + std::to_string(i), "log" + std::to_string(i) + ".txt"));
    // The ending is not a number, so it cannot match the "qv:standard:" ids that build_menu counts
    // up.
    entries.push_back(MenuItem::std_item("qv:standard:recent-sep", StandardKind::separator));
    entries.push_back(MenuItem::item("clear_recent", "Clear Recent"));
    // The new entries replace the old ones and are not appended, which is why the placeholder is
    // gone afterwards.
    ASSERT_TRUE(facility->replace_submenu_entries(find_menu_item(*facility, "Recent").entry, entries));
    EXPECT_EQ(widget("recent_placeholder"), nullptr);
    EXPECT_EQ(label_of(widget("recent_3")), "log3.txt");
    activate("recent_3");
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"recent_3\""}));
    GtkWidget* recent_menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget("Recent")));
    GList* items = gtk_container_get_children(GTK_CONTAINER(recent_menu));
    // Four files, the separator and the clear entry make six.
    EXPECT_EQ(g_list_length(items), 6u);
    g_list_free(items);
}

// A click on a recent file grants exactly the file the entry was built from,
// before the page hears of the click; filling the list grants nothing.
TEST_F(GtkMenuTest, RecentEntryClickGrantsItsFile) {
    // Records the path together with the number of events seen at that moment, which makes the
    // order of grant and event testable.
    struct Grant {
        std::string path;
        std::size_t events_before;  // menu events already sent when granted
    };
    std::vector<Grant> grants;
    facility->set_grant_handler([&](const std::filesystem::path& p) {
        // The sink's event list is read directly here, so its mutex has to be held.
        std::lock_guard lock(sink.mutex);
        grants.push_back({p.string(), sink.events.size()});
    });
    qv::core::Cell<qv::core::MenuLabels> labels(qv::core::default_menu_labels());
    // The third path keeps its ".." part on purpose: the grant must carry the text as pushed, not
    // a normalized form.
    const std::vector<std::string> first{"/srv/logs/a.log", "/media/usb/run 2.blf", "/srv/logs/a.log/../b.asc"};
    const std::vector<std::string> second{"/opt/other/z.log"};

    struct Case {
        const char* name;
        const std::vector<std::string>* files;
        std::optional<std::uint64_t> generation;
        std::string click;  // "" = push only
        std::vector<std::string> granted;
    };
    // With a generation the ids carry it as a suffix: index 1 under generation 4 is "recent_1@4"
    // and grants the second path. Clicks on the clear entry or on Open must grant nothing.
    const Case cases[] = {
        {"push alone", &first, std::nullopt, "", {}},
        {"first entry", &first, std::nullopt, "recent_0", {"/srv/logs/a.log"}},
        {"path kept as pushed", &first, std::nullopt, "recent_2", {"/srv/logs/a.log/../b.asc"}},
        {"generation ids", &first, 4, "recent_1@4", {"/media/usb/run 2.blf"}},
        {"clear entry", &first, 4, "clear_recent", {}},
        {"replaced list", &second, 5, "recent_0@5", {"/opt/other/z.log"}},
        {"other entries", &second, std::nullopt, "open", {}},
    };
    // All cases share one facility, so each push also replaces the list left by the case before
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(update_recent_files_menu(*facility, labels, *c.files, c.generation));
        // Emptied before the click, so a grant that comes ahead of the click's own event counts 0
        // events.
        sink.take();
        if (!c.click.empty()) activate(c.click);
        std::vector<std::string> got;
        for (const auto& g : grants) {
            got.push_back(g.path);
            EXPECT_EQ(g.events_before, 0u);
        }
        // Compares the whole list, so one grant too many fails just as a wrong path does.
        EXPECT_EQ(got, c.granted);
        if (!c.click.empty()) {
            EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"" + c.click + "\""}));
        }
        // The handler holds a reference to this vector, so it is cleared for the next case and not
        // replaced.
        grants.clear();
    }
    // An emptied list leaves nothing behind to grant, even for an id it once had.
    ASSERT_TRUE(update_recent_files_menu(*facility, labels, first));
    ASSERT_TRUE(update_recent_files_menu(*facility, labels, {}));
    // Called directly, because the emptied list has no widget left to click for this id.
    facility->grant_clicked_file("recent_0");
    EXPECT_TRUE(grants.empty());
}

TEST_F(GtkMenuTest, FindMenuItemOutcomes) {
    EXPECT_EQ(find_menu_item(*facility, "Plugins").outcome, FindOutcome::submenu);
    EXPECT_EQ(find_menu_item(*facility, "show_plugins").outcome, FindOutcome::normal);
    EXPECT_EQ(find_menu_item(*facility, "lang_en").outcome, FindOutcome::check);
    EXPECT_EQ(find_menu_item(*facility, generated_edit_id(2)).outcome, FindOutcome::standard);
    EXPECT_EQ(find_menu_item(*facility, "unknown").outcome, FindOutcome::not_found);
    // This facility never gets an install, so there is no tree to search.
    GtkMenuFacility empty(main, nullptr);
    EXPECT_EQ(find_menu_item(empty, "Plugins").outcome, FindOutcome::not_found);  // no menu installed
    EXPECT_EQ(find_menu_item(empty, "show_plugins").outcome, FindOutcome::not_found);
}

TEST_F(GtkMenuTest, AcceleratorsActivateEnabledItems) {
    EXPECT_TRUE(accel(GDK_KEY_o, GDK_CONTROL_MASK));
    EXPECT_TRUE(accel(GDK_KEY_F1, GdkModifierType(0)));
    EXPECT_TRUE(accel(GDK_KEY_F4, GDK_MOD1_MASK));
    // Exit only sends its event here, so the test can go on after pressing its shortcut.
    EXPECT_EQ(sink.take(),
              (std::vector<std::string>{"menu-event \"open\"", "menu-event \"documentation\"", "menu-event \"exit\""}));
    // Disabled items do not answer their accelerators.
    accel(GDK_KEY_s, GDK_CONTROL_MASK);
    // The results of these presses are not checked; what counts is that no event arrives.
    accel(GDK_KEY_e, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    accel(GDK_KEY_e, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK));
    accel(GDK_KEY_k, GDK_CONTROL_MASK);
    accel(GDK_KEY_g, GDK_CONTROL_MASK);
    EXPECT_TRUE(sink.take().empty());
    // Looks each entry up by id and enables it in place, without a rebuild, so the bindings made
    // at install must start to answer.
    for (const char* id : {"save", "export_friendly_log", "export_pdf", "clear", "goto_frame", "goto_message"})
        ASSERT_TRUE(facility->set_enabled(find_menu_item(*facility, id).entry, true)) << id;
    EXPECT_TRUE(accel(GDK_KEY_s, GDK_CONTROL_MASK));
    EXPECT_TRUE(accel(GDK_KEY_e, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
    EXPECT_TRUE(accel(GDK_KEY_e, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK)));
    EXPECT_TRUE(accel(GDK_KEY_k, GDK_CONTROL_MASK));
    EXPECT_TRUE(accel(GDK_KEY_g, GDK_CONTROL_MASK));
    EXPECT_TRUE(accel(GDK_KEY_g, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
    // The events come in the order of the key presses above, so the friendly log precedes the PDF
    // although the menu lists them the other way round.
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"save\"", "menu-event \"export_friendly_log\"",
                                                     "menu-event \"export_pdf\"", "menu-event \"clear\"",
                                                     "menu-event \"goto_frame\"", "menu-event \"goto_message\""}));
}

TEST_F(GtkMenuTest, DisabledSubmenuStaysVisible) {
    ASSERT_TRUE(facility->set_enabled(find_menu_item(*facility, "Plugins").entry, false));
    GtkWidget* w = widget("Plugins");
    // Disabling greys the entry out and must not hide it, so sensitivity and visibility are
    // checked apart.
    EXPECT_FALSE(gtk_widget_get_sensitive(w));
    EXPECT_TRUE(gtk_widget_get_visible(w));
    EXPECT_FALSE(*facility->is_enabled(find_menu_item(*facility, "Plugins").entry));
}

TEST_F(GtkMenuTest, RebuildKeepsNothing) {
    // The handle is taken before the rebuild and used again after it, to show that it no longer
    // reaches any entry.
    auto old_dark = find_menu_item(*facility, "theme_dark").entry;
    activate("theme_dark");
    ASSERT_TRUE(facility->set_enabled(find_menu_item(*facility, "save").entry, true));
    std::vector<MenuItem> plugins{MenuItem::item("plugin_uds", "UDS")};
    // Third change after a moved mark and an enabled Save: the Plugins entries are swapped. The
    // rebuild has to undo all three.
    ASSERT_TRUE(facility->replace_submenu_entries(find_menu_item(*facility, "Plugins").entry, plugins));
    sink.take();

    auto german = qv::core::default_menu_labels();
    german.file = "Datei";
    german.edit = "Bearbeiten";
    german.openLog = "Log \u00f6ffnen\u2026";
    ASSERT_TRUE(facility->install(*build_menu(german)));
    // Equality with a fresh build covers the marks, the enabled states and the entries at once,
    // including Save being disabled again.
    EXPECT_EQ(menu_tree_json(*facility->snapshot()), menu_tree_json(*build_menu(german)));
    EXPECT_EQ(marks(*facility), "theme_system lang_system");
    EXPECT_EQ(widget("plugin_uds"), nullptr);
    EXPECT_NE(widget("show_plugins"), nullptr);
    EXPECT_EQ(label_of(widget("open")), "Log \u00f6ffnen\u2026");
    EXPECT_EQ(label_of(widget(generated_edit_id(4))), "_Copy");  // the shell's own text
    // The old entries are inert now.
    EXPECT_EQ(facility->widget_of(old_dark), nullptr);
    EXPECT_FALSE(facility->set_checked(old_dark, true));
    // One bar in the box, one accelerator group on the window.
    GList* box_children = gtk_container_get_children(GTK_CONTAINER(box));
    // The content and one bar make two; a bar left over from the first install would make three.
    EXPECT_EQ(g_list_length(box_children), 2u);
    g_list_free(box_children);
    // This list is owned by the window's object and is not freed here.
    EXPECT_EQ(g_slist_length(gtk_accel_groups_from_object(G_OBJECT(window))), 1u);
    EXPECT_TRUE(accel(GDK_KEY_o, GDK_CONTROL_MASK));
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"open\""}));
}

TEST_F(GtkMenuTest, FailedBuildKeepsTheInstalledMenu) {
    auto bar = *build_menu(qv::core::default_menu_labels());
    // Written into the finished tree, after build_menu has done its own check, so install has to
    // refuse it itself. "CmdOrCtrl" passes, "Hyper" is not a modifier, and "Q" is never looked at.
    bar.menus[0].items[0].accelerator = "CmdOrCtrl+Hyper+Q";
    auto r = facility->install(bar);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid accelerator `CmdOrCtrl+Hyper+Q`: unknown modifier `Hyper`");
    EXPECT_EQ(menu_tree_json(*facility->snapshot()), menu_tree_json(*build_menu(qv::core::default_menu_labels())));
    // The widgets must still work too: a matching snapshot alone would not show that the old menu
    // still answers clicks.
    activate("open");
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"open\""}));
}

TEST_F(GtkMenuTest, CallsFromAnotherThreadRunOnTheLoop) {
    // Atomic because the main thread polls it while the worker writes it. The plain variables
    // below are read only after the join.
    std::atomic<bool> done{false};
    std::string seen_marks;
    FindOutcome outcome{};
    std::thread worker([&] {
        set_menu_item_checked(*facility, "theme_dark", true);
        set_menu_item_checked(*facility, "theme_system", false);
        ASSERT_TRUE(facility->set_enabled(find_menu_item(*facility, "goto_frame").entry, true));
        outcome = find_menu_item(*facility, "Connection").outcome;
        seen_marks = marks(*facility);
        auto bar = build_menu(qv::core::default_menu_labels());
        ASSERT_TRUE(facility->install(*bar));  // a label change from a command task
        done = true;
    });
    // The loop has to run while the worker is busy, since its calls are carried out there. Joining
    // first would leave the worker waiting for a loop that no longer turns.
    ASSERT_TRUE(qv::test::iterate_until([&] { return done.load(); }));
    worker.join();
    // Read on the worker before its install, so it shows the marks as set; the last check shows
    // them reset.
    EXPECT_EQ(seen_marks, "theme_dark lang_system");
    EXPECT_EQ(outcome, FindOutcome::submenu);
    EXPECT_TRUE(sink.take().empty());
    EXPECT_EQ(marks(*facility), "theme_system lang_system");  // the rebuild reset them
}
