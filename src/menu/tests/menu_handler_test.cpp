// The click handler, find_menu_item and set_menu_item_checked
// on the toolkit-free facility.
#include <gtest/gtest.h>

#include "menu/menu_facility.hpp"
#include "recording.hpp"

using namespace qv::menu;
using qv::test::marks;
using qv::test::RecordingSink;

namespace {

// Forwards to a MemoryMenuFacility and logs set_checked calls in order.
class LoggingFacility : public MenuFacility {
public:
    std::expected<void, std::string> install(const MenuBar& bar) override { return inner.install(bar); }
    std::optional<std::vector<EntryRef>> menu_entries() override { return inner.menu_entries(); }
    std::optional<std::vector<EntryRef>> submenu_entries(const EntryRef& e) override {
        return inner.submenu_entries(e);
    }
    // The call is logged before it is forwarded, so one that the inner facility refuses would
    // still show up in the log. Checking English, for example, is recorded as "lang_en=1".
    std::expected<void, std::string> set_checked(const EntryRef& e, bool c) override {
        log.push_back(e->id() + "=" + (c ? "1" : "0"));
        return inner.set_checked(e, c);
    }
    std::expected<void, std::string> set_enabled(const EntryRef& e, bool v) override { return inner.set_enabled(e, v); }
    std::expected<void, std::string> set_text(const EntryRef& e, std::string_view t) override {
        return inner.set_text(e, t);
    }
    std::expected<bool, std::string> is_checked(const EntryRef& e) override { return inner.is_checked(e); }
    std::expected<bool, std::string> is_enabled(const EntryRef& e) override { return inner.is_enabled(e); }
    std::expected<void, std::string> replace_submenu_entries(const EntryRef& s, std::span<const MenuItem> i) override {
        return inner.replace_submenu_entries(s, i);
    }
    std::optional<MenuBar> snapshot() override { return inner.snapshot(); }
    void set_click_handler(ClickHandler h) override { inner.set_click_handler(std::move(h)); }
    void set_standard_handler(StandardHandler h) override { inner.set_standard_handler(std::move(h)); }
    MemoryMenuFacility inner;
    std::vector<std::string> log;
};

// gtest creates a new fixture object for each test, so marks, recorded events and standard kinds
// don't carry over from one test to the next.
class HandlerTest : public ::testing::Test {
protected:
    // A failed ASSERT here is fatal and gtest then skips the test body, so the tests can rely on
    // an installed menu. Ordinary clicks end up in sink, standard ones in the standard vector.
    void SetUp() override {
        ASSERT_TRUE(menu.install(*build_menu(qv::core::default_menu_labels())));
        connect_menu_events(menu, sink);
        menu.set_standard_handler([this](StandardKind k) { standard.push_back(to_string(k)); });
    }
    MemoryMenuFacility menu;
    RecordingSink sink;
    std::vector<std::string> standard;
};

// The returned entry is empty if the menu has no "Recent", so the default tree must be installed
// before this is called.
EntryRef recent_submenu(MenuFacility& m) { return find_menu_item(m, "Recent").entry; }

}  // namespace

// The rows run on one menu and build on each other, so moving or removing a row changes the marks
// expected after it. A second click on theme_dark leaves it on, because it belongs to a group,
// while the second click on quality_test turns it off again.
TEST_F(HandlerTest, ClickTable) {
    struct Step {
        const char* click;
        std::vector<std::string> events;
        const char* marks_after;
    };
    // marks() lists ids in its own fixed order, themes, then languages, then quality_test,
    // whatever the order of the clicks.
    const Step steps[] = {
        {"theme_dark", {"menu-event \"theme_dark\""}, "theme_dark lang_system"},
        {"theme_dark", {"menu-event \"theme_dark\""}, "theme_dark lang_system"},
        {"lang_de", {"menu-event \"lang_de\""}, "theme_dark lang_de"},
        {"quality_test", {"menu-event \"quality_test\""}, "theme_dark lang_de quality_test"},
        {"quality_test", {"menu-event \"quality_test\""}, "theme_dark lang_de"},
        {"theme_light", {"menu-event \"theme_light\""}, "theme_light lang_de"},
        {"lang_system", {"menu-event \"lang_system\""}, "theme_light lang_system"},
        {"theme_system", {"menu-event \"theme_system\""}, "theme_system lang_system"},
        {"open", {"menu-event \"open\""}, "theme_system lang_system"},
        {"about", {"menu-event \"about\""}, "theme_system lang_system"},
        {"save", {}, "theme_system lang_system"},  // disabled: no click
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.click);
        menu.click(s.click);
        // take() empties the sink, so each row is compared with its own events and not with those
        // of earlier rows.
        EXPECT_EQ(sink.take(), s.events);
        EXPECT_EQ(marks(menu), s.marks_after);
    }
}

TEST_F(HandlerTest, StandardEntriesNeverReachTheHandler) {
    // Index 1 is the Edit menu. Its id and those of its standard entries are generated, so they
    // are read from the snapshot instead of being written out here.
    auto edit = menu.snapshot()->menus[1];
    for (const auto& it : edit.items)
        if (it.kind == ItemKind::standard) menu.click(it.id);
    EXPECT_TRUE(sink.take().empty());
    // Edit holds eight standard entries, two of them separators. All eight are clicked but six
    // kinds arrive, so a separator click reaches neither handler.
    EXPECT_EQ(standard, (std::vector<std::string>{"undo", "redo", "cut", "copy", "paste", "select_all"}));
}

TEST_F(HandlerTest, DynamicEntriesPassTheirIds) {
    std::vector<MenuItem> entries;
    for (int i = 0; i < 4; ++i)
        entries.push_back(MenuItem::item("recent_" + std::to_string(i), "file" + std::to_string(i)));
    // This list is not made by build_menu, which would generate the id, so the separator is given
    // one by hand.
    entries.push_back(MenuItem::std_item("qv:standard:sep", StandardKind::separator));
    entries.push_back(MenuItem::item("clear_recent", "Clear Recent"));
    // The click handler was connected in SetUp, before these entries existed. The clicks below
    // prove that it also serves entries put in later.
    ASSERT_TRUE(menu.replace_submenu_entries(recent_submenu(menu), entries));
    menu.click("recent_3");
    menu.click("clear_recent");
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"recent_3\"", "menu-event \"clear_recent\""}));
}

TEST_F(HandlerTest, IdsAreSentAsJsonStrings) {
    std::vector<MenuItem> entries{MenuItem::item("plugin_a\"b\\c", "odd")};
    ASSERT_TRUE(menu.replace_submenu_entries(find_menu_item(menu, "Plugins").entry, entries));
    menu.click("plugin_a\"b\\c");
    // The id is plugin_a"b\c. As a JSON string it gains outer quotes and a backslash before both
    // the quote and the backslash.
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"plugin_a\\\"b\\\\c\""}));
}

TEST(MenuHandler, GroupMarksAreSetInThePartsOrder) {
    LoggingFacility f;
    ASSERT_TRUE(f.install(*build_menu(qv::core::default_menu_labels())));
    RecordingSink sink;
    // The handler is called directly, not through a click, so the log holds its own calls alone.
    // It writes the whole group, even lang_de=0, although German was already off.
    menu_event_handler(f, sink, "lang_en");
    EXPECT_EQ(f.log, (std::vector<std::string>{"lang_system=0", "lang_en=1", "lang_de=0"}));
    f.log.clear();
    menu_event_handler(f, sink, "theme_system");
    EXPECT_EQ(f.log, (std::vector<std::string>{"theme_dark=0", "theme_light=0", "theme_system=1"}));
    f.log.clear();
    menu_event_handler(f, sink, "quality_test");
    EXPECT_TRUE(f.log.empty());  // its mark was flipped by the facility; nothing else here
    // The sink is not emptied between the three calls, so this one comparison checks their events
    // and the order of those events.
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"lang_en\"", "menu-event \"theme_system\"",
                                                     "menu-event \"quality_test\""}));
}

TEST(MenuHandler, WithoutAMenuMarksAreSkippedButTheEventFollows) {
    MemoryMenuFacility none;
    RecordingSink sink;
    // Nothing is installed, so the lookups for the theme group find no entry to mark.
    menu_event_handler(none, sink, "theme_dark");
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"menu-event \"theme_dark\""}));
}

TEST(MenuHandler, EmissionFailuresAreIgnored) {
    struct Throwing : qv::core::EventSink {
        void emit(std::string_view, std::string) override { throw std::runtime_error("window gone"); }
    } sink;
    MemoryMenuFacility m;
    ASSERT_TRUE(m.install(*build_menu(qv::core::default_menu_labels())));
    EXPECT_NO_THROW(menu_event_handler(m, sink, "lang_de"));
    // The default language mark was on lang_system. It has moved to lang_de even though emit
    // threw.
    EXPECT_EQ(marks(m), "theme_system lang_de");
}

TEST(FindMenuItem, SixOutcomes) {
    MemoryMenuFacility m;
    EXPECT_EQ(find_menu_item(m, "Plugins").outcome, FindOutcome::not_found);  // no menu installed
    EXPECT_EQ(find_menu_item(m, "open").outcome, FindOutcome::not_found);
    ASSERT_TRUE(m.install(*build_menu(qv::core::default_menu_labels())));
    auto plugins = find_menu_item(m, "Plugins");
    EXPECT_EQ(plugins.outcome, FindOutcome::submenu);
    EXPECT_EQ(plugins.entry->id(), "Plugins");
    auto show = find_menu_item(m, "show_plugins");
    EXPECT_EQ(show.outcome, FindOutcome::normal);
    EXPECT_EQ(show.entry->id(), "show_plugins");
    EXPECT_EQ(find_menu_item(m, "File").outcome, FindOutcome::submenu);
    EXPECT_EQ(find_menu_item(m, "Recent").outcome, FindOutcome::submenu);
    EXPECT_EQ(find_menu_item(m, "recent_placeholder").outcome, FindOutcome::normal);
    EXPECT_EQ(find_menu_item(m, "theme_dark").outcome, FindOutcome::check);
    EXPECT_EQ(find_menu_item(m, "quality_test").outcome, FindOutcome::check);
    // Edit's items start with undo, redo, separator, cut, copy, which makes index 4 the copy
    // entry.
    auto edit = m.snapshot()->menus[1];
    EXPECT_EQ(find_menu_item(m, edit.items[4].id).outcome, FindOutcome::standard);  // copy
    EXPECT_EQ(find_menu_item(m, edit.id).outcome, FindOutcome::submenu);
    EXPECT_EQ(find_menu_item(m, "nope").outcome, FindOutcome::not_found);
    EXPECT_EQ(find_menu_item(m, "plugins").outcome, FindOutcome::not_found);  // case-sensitive
    EXPECT_FALSE(find_menu_item(m, "nope").entry);
    // An icon entry reports its own outcome.
    std::vector<MenuItem> icon{MenuItem::item("plugin_icon", "Icon")};
    // The kind is overwritten by hand after the item is created, and must be set before the
    // entries are handed to the facility.
    icon[0].kind = ItemKind::icon;
    ASSERT_TRUE(m.replace_submenu_entries(plugins.entry, icon));
    EXPECT_EQ(find_menu_item(m, "plugin_icon").outcome, FindOutcome::icon);
    m.uninstall();
    EXPECT_EQ(find_menu_item(m, "Plugins").outcome, FindOutcome::not_found);
}

TEST(FindMenuItem, OwnIdBeforeChildrenAndFirstMatchWins) {
    MemoryMenuFacility m;
    MenuBar bar;
    // install accepts repeated ids, so the search order alone decides which entry is found.
    bar.menus.push_back(MenuItem::submenu("dup", "Outer", true, {MenuItem::item("dup", "inner")}));
    bar.menus.push_back(MenuItem::submenu(
        "A", "A", true,
        {MenuItem::submenu("B", "B", true, {MenuItem::item("x", "deep")}), MenuItem::item("x", "shallow later")}));
    ASSERT_TRUE(m.install(bar));
    EXPECT_EQ(find_menu_item(m, "dup").outcome, FindOutcome::submenu);  // the submenu itself, not its child
    auto x = find_menu_item(m, "x");
    ASSERT_TRUE(x);
    // Both "x" entries have the same id and kind, so the result alone can't tell them apart.
    // Changing the text through the found entry and reading a new snapshot shows which one it was.
    ASSERT_TRUE(m.set_text(x.entry, "found"));
    auto snap = *m.snapshot();
    EXPECT_EQ(snap.menus[1].items[0].items[0].text, "found");  // depth-first: the deeper one comes first
    EXPECT_EQ(snap.menus[1].items[1].text, "shallow later");
}

TEST(SetMenuItemChecked, OnlyCheckItemsChange) {
    MemoryMenuFacility m;
    set_menu_item_checked(m, "theme_dark", true);  // no menu: nothing, no failure
    ASSERT_TRUE(m.install(*build_menu(qv::core::default_menu_labels())));
    // The whole tree is kept for comparison, so a changed text or enabled flag would be noticed as
    // well as a changed mark.
    auto before = *m.snapshot();
    set_menu_item_checked(m, "open", true);
    set_menu_item_checked(m, "Plugins", true);
    set_menu_item_checked(m, "no_such_item", true);
    EXPECT_EQ(*m.snapshot(), before);
    set_menu_item_checked(m, "theme_dark", true);  // independent marks: System stays
    EXPECT_EQ(marks(m), "theme_system theme_dark lang_system");
    // Unlike a click, this call sets the given value and does not flip it.
    set_menu_item_checked(m, "quality_test", true);
    EXPECT_EQ(marks(m), "theme_system theme_dark lang_system quality_test");
}
