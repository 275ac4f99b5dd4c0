/*
 * Builds the menu tree from a set of label texts and can write it out as JSON. The static
 * factories each fill one MenuItem, and build_menu puts these together from the inside out,
 * handing out generated ids as it goes. It then walks the finished tree through parse_accelerator,
 * so a shortcut text that does not parse gives an error instead of a tree. The parser splits a
 * text at its plus signs, reads the leading parts as modifiers and leaves the last to key_name.
 * The JSON writer recurses over the same tree.
 */
#include "menu_model.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

namespace qv::menu {

const char* to_string(ItemKind k) {
    switch (k) {
    case ItemKind::normal:
        return "normal";
    case ItemKind::submenu:
        return "submenu";
    case ItemKind::standard:
        return "standard";
    case ItemKind::check:
        return "check";
    case ItemKind::icon:
        return "icon";
    }
    // Reached only by a value outside the enumerators, since the switch names them all. Without a
    // default label the compiler can warn when a new kind has no case.
    return "normal";
}

const char* to_string(StandardKind k) {
    switch (k) {
    case StandardKind::separator:
        return "separator";
    case StandardKind::undo:
        return "undo";
    case StandardKind::redo:
        return "redo";
    case StandardKind::cut:
        return "cut";
    case StandardKind::copy:
        return "copy";
    case StandardKind::paste:
        return "paste";
    case StandardKind::select_all:
        return "select_all";
    }
    return "separator";
}

// The fields not set here keep their defaults, so check can start from this result and change only
// what differs.
MenuItem MenuItem::item(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator) {
    MenuItem m;
    m.kind = ItemKind::normal;
    m.id = std::move(id);
    m.text = std::move(text);
    m.enabled = enabled;
    m.accelerator = std::move(accelerator);
    return m;
}

// The radio flag stays false here; build_menu sets it afterwards for the theme and language
// entries.
MenuItem MenuItem::check(std::string id, std::string text, bool enabled, bool checked,
                         std::optional<std::string> accelerator) {
    MenuItem m = item(std::move(id), std::move(text), enabled, std::move(accelerator));
    m.kind = ItemKind::check;
    m.checked = checked;
    return m;
}

MenuItem MenuItem::submenu(std::string id, std::string text, bool enabled, std::vector<MenuItem> items) {
    MenuItem m;
    m.kind = ItemKind::submenu;
    m.id = std::move(id);
    m.text = std::move(text);
    m.enabled = enabled;
    m.items = std::move(items);
    return m;
}

// Leaves the text empty, because the shell supplies the wording, and leaves the entry enabled.
MenuItem MenuItem::std_item(std::string id, StandardKind kind) {
    MenuItem m;
    m.kind = ItemKind::standard;
    m.id = std::move(id);
    m.standard = kind;
    return m;
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of non-ASCII text can be where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Gives the one stored spelling of a key, or nothing if it is unknown. Aliases collapse, so "esc"
// and "Escape" lead to equal accelerators.
std::optional<std::string> key_name(std::string_view k) {
    if (k.size() == 1) {
        unsigned char c = static_cast<unsigned char>(k[0]);
        // A letter is stored upper case, so "o" and "O" both give "O". Punctuation passes
        // unchanged below, which is how "+" gets through, while a blank is refused and has to be
        // spelled "Space".
        if (std::isalnum(c)) return std::string(1, static_cast<char>(std::toupper(c)));
        if (std::ispunct(c)) return std::string(k);
        return std::nullopt;
    }
    std::string l = lower(k);
    if (l.size() >= 2 && l[0] == 'f') {
        int n = 0;
        bool digits = true;
        for (std::size_t i = 1; i < l.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(l[i])))
                digits = false;
            else
                n = n * 10 + (l[i] - '0');
        }
        // "f12" gives n = 12 and returns "F12". "F0" and "F25" fall through to the name table,
        // match nothing there and are refused.
        if (digits && l.size() <= 3 && n >= 1 && n <= 24) return "F" + std::to_string(n);
    }
    // The left column must be lower case, because it is compared with the lowered text. "plus"
    // yields "Plus" and not "+", so the two spellings do not compare equal.
    static const std::pair<const char*, const char*> names[] = {
        {"space", "Space"},         {"tab", "Tab"},       {"enter", "Enter"},   {"return", "Enter"},
        {"backspace", "Backspace"}, {"delete", "Delete"}, {"insert", "Insert"}, {"escape", "Escape"},
        {"esc", "Escape"},          {"home", "Home"},     {"end", "End"},       {"pageup", "PageUp"},
        {"pagedown", "PageDown"},   {"up", "Up"},         {"down", "Down"},     {"left", "Left"},
        {"right", "Right"},         {"plus", "Plus"},     {"minus", "Minus"}};
    for (const auto& [from, to] : names)
        if (l == from) return std::string(to);
    return std::nullopt;
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    // Quotes the whole text as it was passed in, whichever part of it was refused.
    auto fail = [&](std::string_view why) {
        return std::unexpected("invalid accelerator `" + std::string(text) + "`: " + std::string(why));
    };
    if (text.empty()) return fail("empty");
    Accelerator a;
    // The key "+" may be written as a final "+": "CmdOrCtrl++".
    std::string_view body = text;
    // A plus sign is both separator and key, so a final key "+" is cut off before splitting and
    // added back after it. "CmdOrCtrl++" loses two characters, leaving "CmdOrCtrl", and the parts
    // become "CmdOrCtrl" and "+". A lone "+" loses one and leaves no body to split.
    bool plus_key = text == "+" || text.ends_with("++");
    if (plus_key) body = text.substr(0, text.size() - (text == "+" ? 1 : 2));
    std::vector<std::string_view> parts;
    if (!body.empty()) {
        std::size_t start = 0;
        // Runs one step past the end so that the last part, which no separator follows, is pushed
        // too.
        for (std::size_t i = 0; i <= body.size(); ++i) {
            if (i == body.size() || body[i] == '+') {
                parts.push_back(body.substr(start, i - start));
                start = i + 1;
            }
        }
    }
    if (plus_key) parts.push_back("+");
    for (auto p : parts)
        if (p.empty()) return fail("empty part");
    if (parts.empty()) return fail("empty");
    // Every part but the last must be a modifier. Order and repeats do not matter, since each one
    // only sets a flag, and a lone key such as "F1" skips the loop.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string m = lower(parts[i]);
        if (m == "cmdorctrl" || m == "commandorcontrol" || m == "cmdorcontrol" || m == "ctrl" || m == "control")
            a.ctrl = true;
        else if (m == "cmd" || m == "command" || m == "super" || m == "meta")
            a.super = true;
        else if (m == "alt" || m == "option")
            a.alt = true;
        else if (m == "shift")
            a.shift = true;
        else
            return fail("unknown modifier `" + std::string(parts[i]) + "`");
    }
    // A modifier on its own ends up here as the key, so "Ctrl" is refused as an unknown key.
    auto key = key_name(parts.back());
    if (!key) return fail("unknown key `" + std::string(parts.back()) + "`");
    a.key = *key;
    return a;
}

// Looks at the prefix alone, so an id built elsewhere with "qv:" in front counts as well.
bool is_generated_id(std::string_view id) { return id.starts_with("qv:"); }

std::expected<MenuBar, std::string> build_menu(const core::MenuLabels& l) {
    // Both counters start afresh in each call, so equal labels give equal trees. The numbers
    // follow the order of the calls below, and moving an entry that has a generated id renumbers
    // those after it.
    int submenus = 0;
    int standards = 0;
    auto sub_id = [&] { return "qv:submenu:" + std::to_string(++submenus); };
    auto std_entry = [&](StandardKind k) {
        return MenuItem::std_item("qv:standard:" + std::to_string(++standards), k);
    };
    auto sep = [&] { return std_entry(StandardKind::separator); };
    using M = MenuItem;

    // Items are created before the submenu that holds them, menus in order.
    std::vector<M> file;
    file.push_back(M::item("open", l.openLog, true, "CmdOrCtrl+O"));
    // Holds one disabled placeholder until the entries are replaced; the fixed id lets callers
    // find the submenu.
    file.push_back(M::submenu("Recent", l.recent, true, {M::item("recent_placeholder", l.noRecentFiles, false)}));
    file.push_back(sep());
    // Entries created with false stay unavailable until set_enabled is called on the facility.
    file.push_back(M::item("save", l.saveLog, false, "CmdOrCtrl+S"));
    file.push_back(M::item("export_pdf", l.exportPdf, false, "CmdOrCtrl+Alt+E"));
    file.push_back(M::item("export_friendly_log", l.exportFriendlyLog, false, "CmdOrCtrl+Shift+E"));
    file.push_back(sep());
    file.push_back(M::item("clear", l.clear, false, "CmdOrCtrl+K"));
    file.push_back(sep());
    file.push_back(M::item("exit", l.exit, true, "Alt+F4"));
    M file_menu = M::submenu("File", l.file, true, std::move(file));

    std::vector<M> edit;
    edit.push_back(std_entry(StandardKind::undo));
    edit.push_back(std_entry(StandardKind::redo));
    edit.push_back(sep());
    edit.push_back(std_entry(StandardKind::cut));
    edit.push_back(std_entry(StandardKind::copy));
    edit.push_back(std_entry(StandardKind::paste));
    edit.push_back(std_entry(StandardKind::select_all));
    edit.push_back(sep());
    edit.push_back(M::item("goto_frame", l.gotoFrame, false, "CmdOrCtrl+G"));
    edit.push_back(M::item("goto_message", l.gotoMessage, false, "CmdOrCtrl+Shift+G"));
    // The id is drawn once the entries exist. Edit gets "qv:submenu:1", and its entries took
    // "qv:standard:4" to "qv:standard:11" after the three File separators.
    M edit_menu = M::submenu(sub_id(), l.edit, true, std::move(edit));

    M connection_menu = M::submenu("Connection", l.connection, true,
                                   {M::item("connect", l.connect, true), M::item("disconnect", l.disconnect, false)});

    M plugins_menu = M::submenu("Plugins", l.plugins, true, {M::item("show_plugins", l.showPlugins, true)});

    auto radio = [](M item) {
        item.radio = true;
        return item;
    };
    M theme = M::submenu("", l.themeMenu, true,
                         {radio(M::check("theme_system", l.themeSystem, true, true)),
                          radio(M::check("theme_light", l.themeLight, true, false)),
                          radio(M::check("theme_dark", l.themeDark, true, false))});
    // Set after the entries are made, which keeps the numbers in creation order: Theme is 2,
    // Language 3, Settings 4 and Help 5.
    theme.id = sub_id();
    M language = M::submenu("", l.languageMenu, true,
                            {radio(M::check("lang_system", l.languageSystem, true, true)),
                             radio(M::check("lang_en", l.languageEnglish, true, false)),
                             radio(M::check("lang_de", l.languageGerman, true, false))});
    language.id = sub_id();
    std::vector<M> settings;
    settings.push_back(std::move(theme));
    settings.push_back(std::move(language));
    settings.push_back(sep());
    settings.push_back(M::check("quality_test", l.qualityTest, true, false));
    M settings_menu = M::submenu(sub_id(), l.settings, true, std::move(settings));

    std::vector<M> help;
    help.push_back(M::item("documentation", l.documentation, true, "F1"));
    help.push_back(M::item("utilities", l.utilities, true));
    help.push_back(M::item("example_log", l.exampleLog, true));
    help.push_back(sep());
    help.push_back(M::item("check_updates", l.checkUpdates, true));
    help.push_back(M::item("version_history", l.versionHistory, true));
    help.push_back(M::item("feedback", l.feedback, true));
    help.push_back(sep());
    help.push_back(M::item("about", l.about, true));
    M help_menu = M::submenu(sub_id(), l.help, true, std::move(help));

    MenuBar bar;
    bar.menus.push_back(std::move(file_menu));
    bar.menus.push_back(std::move(edit_menu));
    bar.menus.push_back(std::move(connection_menu));
    bar.menus.push_back(std::move(plugins_menu));
    bar.menus.push_back(std::move(settings_menu));
    bar.menus.push_back(std::move(help_menu));

    // The facility refuses an accelerator it cannot read; check them all here
    // so a refusal stops the build before anything is made.
    std::optional<std::string> error;
    // A lambda cannot name itself, so it receives itself as an argument in order to recurse. The
    // walk is depth first and stops at the first refusal, which is the one reported.
    auto check = [&](auto& self, const std::vector<M>& items) -> void {
        for (const auto& it : items) {
            if (error) return;
            if (it.accelerator) {
                if (auto a = parse_accelerator(*it.accelerator); !a) error = a.error();
            }
            self(self, it.items);
        }
    };
    check(check, bar.menus);
    if (error) return std::unexpected(*error);
    return bar;
}

namespace {

// The ordered JSON type keeps keys as inserted, where the plain one would sort them; snapshot
// texts depend on this order.
nlohmann::ordered_json item_json(const MenuItem& it) {
    nlohmann::ordered_json j;
    j["id"] = it.id;
    j["label"] = it.text;
    j["kind"] = to_string(it.kind);
    j["enabled"] = it.enabled;
    j["checked"] = it.checked;
    // A missing accelerator is written as null, so the key is present for every entry.
    j["accelerator"] = it.accelerator ? nlohmann::ordered_json(*it.accelerator) : nlohmann::ordered_json(nullptr);
    if (it.kind == ItemKind::check) j["radio"] = it.radio;
    if (it.kind == ItemKind::standard) j["standard"] = to_string(it.standard);
    // A submenu without entries still gets an "items" key, holding an empty array.
    if (it.kind == ItemKind::submenu) {
        auto arr = nlohmann::ordered_json::array();
        for (const auto& c : it.items) arr.push_back(item_json(c));
        j["items"] = std::move(arr);
    }
    return j;
}

}  // namespace

std::string menu_tree_json(const MenuBar& bar, int indent) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& m : bar.menus) arr.push_back(item_json(m));
    // An indent of -1 gives a single line. The dump throws if a text is not valid UTF-8.
    return arr.dump(indent);
}

}  // namespace qv::menu
