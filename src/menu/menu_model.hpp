// The native menu as a toolkit-independent tree: ids, kinds,
// texts, enabled and checked states and accelerators exactly as the tables
// say. A facility (gtk_menu.hpp, or MemoryMenuFacility for tests) turns the
// tree into real menu objects.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/menu_labels.hpp"

namespace qv::menu {

// The lookup's kinds; `icon` exists for completeness, the tree
// holds none.
enum class ItemKind { normal, submenu, standard, check, icon };
// Standard entries carry the shell's own texts and actions.
enum class StandardKind { separator, undo, redo, cut, copy, paste, select_all };

const char* to_string(ItemKind k);
const char* to_string(StandardKind k);

struct MenuItem {
    ItemKind kind = ItemKind::normal;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;  // check items only
    // Check items of the theme and language groups are drawn as radio items;
    // their marks stay independent (menu_event_handler keeps a group exclusive).
    bool radio = false;
    std::optional<std::string> accelerator;           // "CmdOrCtrl+O" syntax
    StandardKind standard = StandardKind::separator;  // standard entries only
    std::vector<MenuItem> items;                      // submenus only

    static MenuItem item(std::string id, std::string text, bool enabled = true,
                         std::optional<std::string> accelerator = std::nullopt);
    static MenuItem check(std::string id, std::string text, bool enabled, bool checked,
                          std::optional<std::string> accelerator = std::nullopt);
    static MenuItem submenu(std::string id, std::string text, bool enabled, std::vector<MenuItem> items);
    static MenuItem std_item(std::string id, StandardKind kind);
    bool operator==(const MenuItem&) const = default;
};

struct MenuBar {
    std::vector<MenuItem> menus;  // the top-level submenus in order
    bool operator==(const MenuBar&) const = default;
};

// A parsed accelerator. Modifiers (case-insensitive): CmdOrCtrl,
// CommandOrControl, CmdOrControl, Ctrl, Control -> ctrl (Control on Linux);
// Cmd, Command, Super, Meta -> super; Alt, Option -> alt; Shift -> shift.
// Key: one letter or digit (stored upper case), one punctuation character,
// F1-F24, or a name (Space, Tab, Enter, Return, Backspace, Delete, Insert,
// Escape, Esc, Home, End, PageUp, PageDown, Up, Down, Left, Right, Plus, Minus).
struct Accelerator {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    std::string key;
    bool operator==(const Accelerator&) const = default;
};
// Refusal: "invalid accelerator `<text>`: <reason>".
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// Builds the whole tree from `labels`. Submenus without a fixed id
// (Edit, Theme, Language, Settings, Help) and the standard entries get ids
// generated per build, "qv:submenu:<n>" and "qv:standard:<n>": a colon never
// occurs in a fixed id nor in the prefixes of generated entries (recent_,
// service_, plugin_), so they cannot collide. Fails with the accelerator's
// refusal when an accelerator text does not parse (never for the fixed table).
std::expected<MenuBar, std::string> build_menu(const core::MenuLabels& labels);

// True for an id that build_menu generated.
bool is_generated_id(std::string_view id);

// The tree as JSON for snapshots: an array of
// {"id","label","kind","enabled","checked","accelerator"[, "standard"][, "items"]}
// where kind is normal/submenu/standard/check/icon, accelerator a string or
// null; check items also carry "radio".
std::string menu_tree_json(const MenuBar& bar, int indent = -1);

}  // namespace qv::menu
