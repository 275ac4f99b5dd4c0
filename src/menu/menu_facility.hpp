// The application shell's menu facility as the menu commands need it, and the
// toolkit-independent algorithms on top:
// find_menu_item, set_menu_item_checked and menu_event_handler.
//
// A facility holds the installed application menu (or none). Its entries are
// addressed through EntryRef handles that stay valid, but inert, after the menu
// they belong to has been replaced. Every operation is thread-safe: the GTK
// facility carries each one out on the event-loop thread while the caller
// waits (reading the tree's structure needs no hop).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/attachment.hpp"
#include "core/events.hpp"
#include "menu_model.hpp"

namespace qv::menu {

// One entry of an installed menu: its id and kind never change.
class MenuEntry {
public:
    virtual ~MenuEntry() = default;
    const std::string& id() const { return id_; }
    ItemKind kind() const { return kind_; }
    StandardKind standard_kind() const { return standard_; }

protected:
    MenuEntry(std::string id, ItemKind kind, StandardKind standard)
        : id_(std::move(id)), kind_(kind), standard_(standard) {}

private:
    std::string id_;
    ItemKind kind_;
    StandardKind standard_;
};
using EntryRef = std::shared_ptr<MenuEntry>;

// Reports a click on a normal or check entry (after a check entry's mark has
// flipped) with the entry's id.
using ClickHandler = std::function<void(const std::string& id)>;
// Reports a click on a standard Edit entry (undo ... select all); the shell
// carries out the action (webkit_web_view_execute_editing_command). Such a
// click never reaches the ClickHandler.
using StandardHandler = std::function<void(StandardKind kind)>;
// Hands a file the user picked from the menu to the page's file scope (the
// program's set-up passes one in; the menu knows nothing of the shell).
using GrantHandler = std::function<void(const std::filesystem::path& path)>;

// Handed to the commands as the CommandContext's `menu`.
class MenuFacility : public core::Attachment {
public:
    virtual ~MenuFacility() = default;

    // Makes `bar` the application menu. The previous menu is released and
    // nothing of it is kept (marks, enabled states, dynamic entries). On
    // failure the previous menu stays.
    virtual std::expected<void, std::string> install(const MenuBar& bar) = 0;
    // The installed menu's top-level entries in order; none: no menu.
    virtual std::optional<std::vector<EntryRef>> menu_entries() = 0;
    // A submenu's entries in order; none when `e` is not a submenu of this
    // facility.
    virtual std::optional<std::vector<EntryRef>> submenu_entries(const EntryRef& e) = 0;

    // Sets a check entry's mark without reporting a click.
    virtual std::expected<void, std::string> set_checked(const EntryRef& e, bool checked) = 0;
    // Enables or disables a normal, check or submenu entry (a disabled submenu
    // stays visible but cannot be opened).
    virtual std::expected<void, std::string> set_enabled(const EntryRef& e, bool enabled) = 0;
    virtual std::expected<void, std::string> set_text(const EntryRef& e, std::string_view text) = 0;
    virtual std::expected<bool, std::string> is_checked(const EntryRef& e) = 0;
    virtual std::expected<bool, std::string> is_enabled(const EntryRef& e) = 0;
    // Removes every entry of `submenu`, one after another, then appends
    // `items` one after another. A failure part-way leaves what
    // was done.
    virtual std::expected<void, std::string> replace_submenu_entries(const EntryRef& submenu,
                                                                     std::span<const MenuItem> items) = 0;
    // The installed menu with its current texts and states (none: no menu).
    // Standard entries are reported with an empty text and no accelerator
    // (their texts and shortcuts are the shell's own).
    virtual std::optional<MenuBar> snapshot() = 0;

    virtual void set_click_handler(ClickHandler handler) = 0;
    virtual void set_standard_handler(StandardHandler handler) = 0;

    // The files behind the current entries (id -> path), replaced whole by
    // whoever fills a file list. Only a user's click hands one on (through
    // grant_clicked_file): filling the list grants nothing, since the page
    // writes that list itself.
    void set_entry_files(std::map<std::string, std::filesystem::path> files);
    void set_grant_handler(GrantHandler handler);
    // Grants the file behind `id`, if any, through the grant handler.
    void grant_clicked_file(std::string_view id);

private:
    std::mutex files_mutex_;
    std::map<std::string, std::filesystem::path, std::less<>> entry_files_;
    GrantHandler on_grant_;
};

// The lookup's six outcomes.
enum class FindOutcome { normal, submenu, standard, check, icon, not_found };
const char* to_string(FindOutcome o);

struct FoundItem {
    FindOutcome outcome = FindOutcome::not_found;
    EntryRef entry;  // set unless not_found
    explicit operator bool() const { return outcome != FindOutcome::not_found; }
};

// Depth-first in menu order, an entry's own id compared before its children;
// the first match wins whatever its kind. Not found when no menu is installed.
// Takes the installed menu once and searches that one to the end.
FoundItem find_menu_item(MenuFacility& menu, std::string_view id);

// A check entry gets the mark; anything else (or not found) is a silent no-op.
// Facility failures are ignored.
void set_menu_item_checked(MenuFacility& menu, std::string_view id, bool checked);

// The click handler: first grants the file behind a recent-files entry
// (grant_clicked_file), so the page may open it when the event arrives; a
// language id sets lang_system, lang_en,
// lang_de in that order (true only for the clicked one); a theme id sets
// theme_dark, theme_light, theme_system in that order; then emits
// "menu-event" with the id as a JSON string. Emission failures are ignored.
void menu_event_handler(MenuFacility& menu, core::EventSink& events, std::string_view id);

// Routes the facility's clicks to menu_event_handler with `events`. The
// facility and `events` must outlive the menu.
void connect_menu_events(MenuFacility& menu, core::EventSink& events);

// A facility without a toolkit: the installed menu lives in memory. Used by
// tests and wherever no display exists. click() behaves like a user's click.
class MemoryMenuFacility final : public MenuFacility {
public:
    MemoryMenuFacility();
    ~MemoryMenuFacility() override;

    std::expected<void, std::string> install(const MenuBar& bar) override;
    std::optional<std::vector<EntryRef>> menu_entries() override;
    std::optional<std::vector<EntryRef>> submenu_entries(const EntryRef& e) override;
    std::expected<void, std::string> set_checked(const EntryRef& e, bool checked) override;
    std::expected<void, std::string> set_enabled(const EntryRef& e, bool enabled) override;
    std::expected<void, std::string> set_text(const EntryRef& e, std::string_view text) override;
    std::expected<bool, std::string> is_checked(const EntryRef& e) override;
    std::expected<bool, std::string> is_enabled(const EntryRef& e) override;
    std::expected<void, std::string> replace_submenu_entries(const EntryRef& submenu,
                                                             std::span<const MenuItem> items) override;
    std::optional<MenuBar> snapshot() override;
    void set_click_handler(ClickHandler handler) override;
    void set_standard_handler(StandardHandler handler) override;

    // A user's click on the first entry with `id`: a disabled entry or a
    // submenu does nothing; a check entry's mark flips first; a standard entry
    // goes to the standard handler; the others to the click handler.
    // Returns whether the click was taken.
    bool click(std::string_view id);
    void uninstall();

private:
    struct Node;
    std::shared_ptr<Node> node(const EntryRef& e) const;
    std::shared_ptr<Node> make(const MenuItem& item);

    std::mutex mutex_;
    std::optional<std::vector<EntryRef>> root_;
    ClickHandler on_click_;
    StandardHandler on_standard_;
};

}  // namespace qv::menu
