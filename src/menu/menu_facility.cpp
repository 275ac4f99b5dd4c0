/*
 * Finds entries in an installed menu, reacts to clicks, and provides a menu held purely in memory.
 * Lookup walks the tree through the facility's own listing calls, so it does not depend on how an
 * implementation stores its entries. A click in the memory menu runs from lookup to the registered
 * handler; after connect_menu_events, that handler grants a recorded file, settles language or
 * theme marks and emits the event. One mutex guards the recorded files and grant handler, another
 * the memory tree and its click handlers. Both are released before a handler runs, because
 * handlers may call back into the facility.
 */
#include "menu_facility.hpp"

#include <array>

#include "core/json_text.hpp"

namespace qv::menu {

const char* to_string(FindOutcome o) {
    switch (o) {
    case FindOutcome::normal:
        return "normal";
    case FindOutcome::submenu:
        return "submenu";
    case FindOutcome::standard:
        return "standard";
    case FindOutcome::check:
        return "check";
    case FindOutcome::icon:
        return "icon";
    case FindOutcome::not_found:
        return "not_found";
    }
    // Reached only by a value outside the enumerators; the switch has no default label, so
    // compilers that check switches can point out a case left out.
    return "not_found";
}

namespace {

FindOutcome outcome_of(ItemKind k) {
    switch (k) {
    case ItemKind::normal:
        return FindOutcome::normal;
    case ItemKind::submenu:
        return FindOutcome::submenu;
    case ItemKind::standard:
        return FindOutcome::standard;
    case ItemKind::check:
        return FindOutcome::check;
    case ItemKind::icon:
        return FindOutcome::icon;
    }
    // Falls back to normal rather than not_found, because the function is called for entries that
    // exist and FoundItem tests true only for the other outcomes.
    return FindOutcome::normal;
}

// Each level is listed by its own facility call and the recursion works on that returned list. A
// null result means the id is neither here nor below.
EntryRef search(MenuFacility& menu, const std::vector<EntryRef>& entries, std::string_view id) {
    for (const auto& e : entries) {
        if (e->id() == id) return e;
        if (e->kind() == ItemKind::submenu) {
            auto children = menu.submenu_entries(e);
            if (!children) continue;  // cannot be listed: passed over
            if (auto hit = search(menu, *children, id)) return hit;
        }
    }
    return nullptr;
}

// Entries that act as exclusive choices. The facility does not enforce this; menu_event_handler
// does, by setting all three marks after a click on one of them.
constexpr std::array<std::string_view, 3> kLanguageGroup{"lang_system", "lang_en", "lang_de"};
constexpr std::array<std::string_view, 3> kThemeGroup{"theme_dark", "theme_light", "theme_system"};

bool in_group(std::span<const std::string_view> group, std::string_view id) {
    for (auto g : group)
        if (g == id) return true;
    return false;
}

}  // namespace

FoundItem find_menu_item(MenuFacility& menu, std::string_view id) {
    auto top = menu.menu_entries();
    if (!top) return {};
    EntryRef hit = search(menu, *top, id);
    if (!hit) return {};
    return FoundItem{outcome_of(hit->kind()), hit};
}

void set_menu_item_checked(MenuFacility& menu, std::string_view id, bool checked) {
    FoundItem f = find_menu_item(menu, id);
    if (f.outcome != FindOutcome::check) return;
    (void)menu.set_checked(f.entry, checked);  // a facility failure is ignored
}

void MenuFacility::set_entry_files(std::map<std::string, std::filesystem::path> files) {
    std::lock_guard lock(files_mutex_);
    entry_files_.clear();
    // The parameter and the member are different map types, since the member's std::less<> allows
    // lookup by string_view, so entries are carried over one by one. Keys are const in a map and
    // get copied; only the paths are moved.
    for (auto& [id, path] : files) entry_files_.emplace(id, std::move(path));
}

void MenuFacility::set_grant_handler(GrantHandler handler) {
    std::lock_guard lock(files_mutex_);
    on_grant_ = std::move(handler);
}

void MenuFacility::grant_clicked_file(std::string_view id) {
    std::filesystem::path path;
    GrantHandler grant;
    {
        std::lock_guard lock(files_mutex_);
        auto it = entry_files_.find(id);
        if (it == entry_files_.end() || !on_grant_) return;
        // Path and handler are copied under the lock and used after it is released. The handler
        // may then call set_entry_files or set_grant_handler without blocking on a mutex its own
        // thread holds.
        path = it->second;
        grant = on_grant_;
    }
    grant(path);
}

void menu_event_handler(MenuFacility& menu, core::EventSink& events, std::string_view id) {
    menu.grant_clicked_file(id);
    // Needed even when the clicked entry was already marked: the click has flipped its mark off by
    // now, and this loop puts it back on while clearing the other two.
    if (in_group(kLanguageGroup, id))
        for (auto g : kLanguageGroup) set_menu_item_checked(menu, g, g == id);
    if (in_group(kThemeGroup, id))
        for (auto g : kThemeGroup) set_menu_item_checked(menu, g, g == id);
    // Building the JSON text is inside the try as well, so an exception from either step stops
    // here and does not reach the code that reported the click.
    try {
        events.emit("menu-event", core::json_string(id));
    } catch (...) {
        // An emission failure is dropped without a message.
    }
}

void connect_menu_events(MenuFacility& menu, core::EventSink& events) {
    menu.set_click_handler([&menu, &events](const std::string& id) { menu_event_handler(menu, events, id); });
}

// ---- MemoryMenuFacility ------------------------------------------------------

struct MemoryMenuFacility::Node final : MenuEntry {
    // Copies one item's own data but not its sub-items; make adds those. Id, kind and standard
    // kind go to the base class and never change, which is why other methods may read them without
    // the lock. The members below can change and are accessed under the facility's mutex_ once the
    // node is installed.
    Node(const MenuItem& it)
        : MenuEntry(it.id, it.kind, it.standard),
          text(it.text),
          enabled(it.enabled),
          checked(it.checked),
          radio(it.radio),
          accelerator(it.accelerator) {}
    std::string text;
    bool enabled;
    bool checked;
    bool radio;
    std::optional<std::string> accelerator;
    std::vector<EntryRef> children;
};

MemoryMenuFacility::MemoryMenuFacility() = default;
MemoryMenuFacility::~MemoryMenuFacility() = default;

// Builds a node and, by recursion, everything under it. No lock is needed, as nobody else can
// reach the new nodes until the caller installs them.
std::shared_ptr<MemoryMenuFacility::Node> MemoryMenuFacility::make(const MenuItem& item) {
    auto n = std::make_shared<Node>(item);
    for (const auto& c : item.items) n->children.push_back(make(c));
    return n;
}

std::shared_ptr<MemoryMenuFacility::Node> MemoryMenuFacility::node(const EntryRef& e) const {
    // Gives null for an empty handle or an entry of another facility's class, so callers test for
    // null first. It does not check that the entry is still installed: changing one from a
    // replaced menu succeeds but has no effect on the current menu.
    return std::dynamic_pointer_cast<Node>(e);
}

std::expected<void, std::string> MemoryMenuFacility::install(const MenuBar& bar) {
    // The whole bar is checked and the new tree built before root_ is touched, so a refusal leaves
    // the installed menu as it was.
    for (const auto& m : bar.menus)
        if (m.kind != ItemKind::submenu) return std::unexpected(std::string("a menu bar holds only submenus"));
    std::vector<EntryRef> top;
    for (const auto& m : bar.menus) top.push_back(make(m));
    std::lock_guard lock(mutex_);
    root_ = std::move(top);
    return {};
}

void MemoryMenuFacility::uninstall() {
    std::lock_guard lock(mutex_);
    // An empty optional means no menu, which differs from an installed menu without entries.
    // Handles held elsewhere keep their nodes alive.
    root_.reset();
}

std::optional<std::vector<EntryRef>> MemoryMenuFacility::menu_entries() {
    std::lock_guard lock(mutex_);
    // Returns a copy of the handle list, so a caller can go on walking it while another thread
    // installs a new menu.
    return root_;
}

std::optional<std::vector<EntryRef>> MemoryMenuFacility::submenu_entries(const EntryRef& e) {
    auto n = node(e);
    if (!n || n->kind() != ItemKind::submenu) return std::nullopt;
    std::lock_guard lock(mutex_);
    return n->children;
}

std::expected<void, std::string> MemoryMenuFacility::set_checked(const EntryRef& e, bool checked) {
    auto n = node(e);
    if (!n || n->kind() != ItemKind::check) return std::unexpected(std::string("not a check item"));
    std::lock_guard lock(mutex_);
    n->checked = checked;
    return {};
}

std::expected<void, std::string> MemoryMenuFacility::set_enabled(const EntryRef& e, bool enabled) {
    auto n = node(e);
    if (!n || n->kind() == ItemKind::standard) return std::unexpected(std::string("item cannot be enabled"));
    std::lock_guard lock(mutex_);
    n->enabled = enabled;
    return {};
}

std::expected<void, std::string> MemoryMenuFacility::set_text(const EntryRef& e, std::string_view text) {
    auto n = node(e);
    if (!n || n->kind() == ItemKind::standard) return std::unexpected(std::string("item has no text"));
    std::lock_guard lock(mutex_);
    n->text = std::string(text);
    return {};
}

std::expected<bool, std::string> MemoryMenuFacility::is_checked(const EntryRef& e) {
    auto n = node(e);
    if (!n) return std::unexpected(std::string("not an item of this menu"));
    std::lock_guard lock(mutex_);
    // Answers for entries of every kind, not just check items; for the others it is the flag
    // copied from the MenuItem.
    return n->checked;
}

std::expected<bool, std::string> MemoryMenuFacility::is_enabled(const EntryRef& e) {
    auto n = node(e);
    if (!n) return std::unexpected(std::string("not an item of this menu"));
    std::lock_guard lock(mutex_);
    return n->enabled;
}

std::expected<void, std::string> MemoryMenuFacility::replace_submenu_entries(const EntryRef& submenu,
                                                                             std::span<const MenuItem> items) {
    auto n = node(submenu);
    if (!n || n->kind() != ItemKind::submenu) return std::unexpected(std::string("not a submenu"));
    // The new entries are complete before the lock is taken and go in with one assignment, so
    // other threads see either the old list or the new one, never a mixture.
    std::vector<EntryRef> fresh;
    for (const auto& it : items) fresh.push_back(make(it));
    std::lock_guard lock(mutex_);
    n->children = std::move(fresh);
    return {};
}

std::optional<MenuBar> MemoryMenuFacility::snapshot() {
    std::lock_guard lock(mutex_);
    if (!root_) return std::nullopt;
    // Runs with mutex_ held for the whole walk, so the copy shows one consistent state. It reads
    // children directly because submenu_entries would lock the same non-recursive mutex again. The
    // static cast relies on make being the source of all nodes in root_. The lambda receives
    // itself as `self` in order to recurse.
    auto to_item = [&](auto& self, const EntryRef& e) -> MenuItem {
        auto n = std::static_pointer_cast<Node>(e);
        MenuItem m;
        m.kind = n->kind();
        m.id = n->id();
        m.standard = n->standard_kind();
        if (m.kind != ItemKind::standard) {
            m.text = n->text;
            m.enabled = n->enabled;
            m.checked = n->checked;
            m.radio = n->radio;
            m.accelerator = n->accelerator;
        }
        for (const auto& c : n->children) m.items.push_back(self(self, c));
        return m;
    };
    MenuBar bar;
    for (const auto& e : *root_) bar.menus.push_back(to_item(to_item, e));
    return bar;
}

void MemoryMenuFacility::set_click_handler(ClickHandler handler) {
    std::lock_guard lock(mutex_);
    on_click_ = std::move(handler);
}

void MemoryMenuFacility::set_standard_handler(StandardHandler handler) {
    std::lock_guard lock(mutex_);
    on_standard_ = std::move(handler);
}

bool MemoryMenuFacility::click(std::string_view id) {
    // Must come before the lock below, since the lookup calls menu_entries and submenu_entries,
    // which lock mutex_ themselves.
    FoundItem f = find_menu_item(*this, id);
    if (!f) return false;
    auto n = node(f.entry);
    ClickHandler on_click;
    StandardHandler on_standard;
    {
        std::lock_guard lock(mutex_);
        if (n->kind() == ItemKind::submenu) return false;
        if (n->kind() == ItemKind::standard && n->standard_kind() == StandardKind::separator) return false;
        // The enabled flag is not consulted for standard entries, which set_enabled refuses to
        // change.
        if (n->kind() != ItemKind::standard && !n->enabled) return false;
        if (n->kind() == ItemKind::check) n->checked = !n->checked;  // flips before the report
        // Handlers are copied here and called after the block, because menu_event_handler may call
        // set_checked, which needs mutex_. Clicking an unmarked "theme_light" flips it on, then
        // the handler sets dark off, light on and system off.
        on_click = on_click_;
        on_standard = on_standard_;
    }
    if (n->kind() == ItemKind::standard) {
        if (on_standard) on_standard(n->standard_kind());
    } else if (on_click) {
        on_click(n->id());
    }
    // Also true when no handler is registered: the result says the entry accepted the click, not
    // that somebody was told.
    return true;
}

}  // namespace qv::menu
