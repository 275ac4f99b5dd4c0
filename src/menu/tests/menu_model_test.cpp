// The menu tree: the snapshot of the default tree, ids,
// generated ids, accelerators.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "menu/menu_model.hpp"

using namespace qv::menu;

namespace {

// The default tree, written out by hand from the menu tables.
const char* const kDefaultTree = R"GOLDEN([
  {
    "id": "File",
    "label": "File",
    "kind": "submenu",
    "enabled": true,
    "checked": false,
    "accelerator": null,
    "items": [
      {
        "id": "open",
        "label": "Open Log…",
        "kind": "normal",
        "enabled": true,
        "checked": false,
        "accelerator": "CmdOrCtrl+O"
      },
      {
        "id": "Recent",
        "label": "Recent",
        "kind": "submenu",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "items": [
          {
            "id": "recent_placeholder",
            "label": "No Recent Files",
            "kind": "normal",
            "enabled": false,
            "checked": false,
            "accelerator": null
          }
        ]
      },
      {
        "id": "qv:standard:1",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "separator"
      },
      {
        "id": "save",
        "label": "Save Log…",
        "kind": "normal",
        "enabled": false,
        "checked": false,
        "accelerator": "CmdOrCtrl+S"
      },
      {
        "id": "export_pdf",
        "label": "Export as PDF…",
        "kind": "normal",
        "enabled": false,
        "checked": false,
        "accelerator": "CmdOrCtrl+Alt+E"
      },
      {
        "id": "export_friendly_log",
        "label": "Export Friendly Log…",
        "kind": "normal",
        "enabled": false,
        "checked": false,
        "accelerator": "CmdOrCtrl+Shift+E"
      },
      {
        "id": "qv:standard:2",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "separator"
      },
      {
        "id": "clear",
        "label": "Clear",
        "kind": "normal",
        "enabled": false,
        "checked": false,
        "accelerator": "CmdOrCtrl+K"
      },
      {
        "id": "qv:standard:3",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "separator"
      },
      {
        "id": "exit",
        "label": "Exit",
        "kind": "normal",
        "enabled": true,
        "checked": false,
        "accelerator": "Alt+F4"
      }
    ]
  },
  {
    "id": "qv:submenu:1",
    "label": "Edit",
    "kind": "submenu",
    "enabled": true,
    "checked": false,
    "accelerator": null,
    "items": [
      {
        "id": "qv:standard:4",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "undo"
      },
      {
        "id": "qv:standard:5",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "redo"
      },
      {
        "id": "qv:standard:6",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "separator"
      },
      {
        "id": "qv:standard:7",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "cut"
      },
      {
        "id": "qv:standard:8",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "copy"
      },
      {
        "id": "qv:standard:9",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "paste"
      },
      {
        "id": "qv:standard:10",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "select_all"
      },
      {
        "id": "qv:standard:11",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "separator"
      },
      {
        "id": "goto_frame",
        "label": "Go to Frame…",
        "kind": "normal",
        "enabled": false,
        "checked": false,
        "accelerator": "CmdOrCtrl+G"
      },
      {
        "id": "goto_message",
        "label": "Go to Message…",
        "kind": "normal",
        "enabled": false,
        "checked": false,
        "accelerator": "CmdOrCtrl+Shift+G"
      }
    ]
  },
  {
    "id": "Connection",
    "label": "Connection",
    "kind": "submenu",
    "enabled": true,
    "checked": false,
    "accelerator": null,
    "items": [
      {
        "id": "connect",
        "label": "Connect…",
        "kind": "normal",
        "enabled": true,
        "checked": false,
        "accelerator": null
      },
      {
        "id": "disconnect",
        "label": "Disconnect",
        "kind": "normal",
        "enabled": false,
        "checked": false,
        "accelerator": null
      }
    ]
  },
  {
    "id": "Plugins",
    "label": "Plugins",
    "kind": "submenu",
    "enabled": true,
    "checked": false,
    "accelerator": null,
    "items": [
      {
        "id": "show_plugins",
        "label": "Show Installed Plugins…",
        "kind": "normal",
        "enabled": true,
        "checked": false,
        "accelerator": null
      }
    ]
  },
  {
    "id": "qv:submenu:4",
    "label": "Settings",
    "kind": "submenu",
    "enabled": true,
    "checked": false,
    "accelerator": null,
    "items": [
      {
        "id": "qv:submenu:2",
        "label": "Theme",
        "kind": "submenu",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "items": [
          {
            "id": "theme_system",
            "label": "System",
            "kind": "check",
            "enabled": true,
            "checked": true,
            "accelerator": null,
            "radio": true
          },
          {
            "id": "theme_light",
            "label": "Light",
            "kind": "check",
            "enabled": true,
            "checked": false,
            "accelerator": null,
            "radio": true
          },
          {
            "id": "theme_dark",
            "label": "Dark",
            "kind": "check",
            "enabled": true,
            "checked": false,
            "accelerator": null,
            "radio": true
          }
        ]
      },
      {
        "id": "qv:submenu:3",
        "label": "Language",
        "kind": "submenu",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "items": [
          {
            "id": "lang_system",
            "label": "System",
            "kind": "check",
            "enabled": true,
            "checked": true,
            "accelerator": null,
            "radio": true
          },
          {
            "id": "lang_en",
            "label": "English",
            "kind": "check",
            "enabled": true,
            "checked": false,
            "accelerator": null,
            "radio": true
          },
          {
            "id": "lang_de",
            "label": "German",
            "kind": "check",
            "enabled": true,
            "checked": false,
            "accelerator": null,
            "radio": true
          }
        ]
      },
      {
        "id": "qv:standard:12",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "separator"
      },
      {
        "id": "quality_test",
        "label": "Quality Test Panel",
        "kind": "check",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "radio": false
      }
    ]
  },
  {
    "id": "qv:submenu:5",
    "label": "Help",
    "kind": "submenu",
    "enabled": true,
    "checked": false,
    "accelerator": null,
    "items": [
      {
        "id": "documentation",
        "label": "Documentation",
        "kind": "normal",
        "enabled": true,
        "checked": false,
        "accelerator": "F1"
      },
      {
        "id": "utilities",
        "label": "Utilities",
        "kind": "normal",
        "enabled": true,
        "checked": false,
        "accelerator": null
      },
      {
        "id": "example_log",
        "label": "Load Example Log",
        "kind": "normal",
        "enabled": true,
        "checked": false,
        "accelerator": null
      },
      {
        "id": "qv:standard:13",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "separator"
      },
      {
        "id": "check_updates",
        "label": "Check for Updates…",
        "kind": "normal",
        "enabled": true,
        "checked": false,
        "accelerator": null
      },
      {
        "id": "version_history",
        "label": "Version History",
        "kind": "normal",
        "enabled": true,
        "checked": false,
        "accelerator": null
      },
      {
        "id": "feedback",
        "label": "Send Feedback…",
        "kind": "normal",
        "enabled": true,
        "checked": false,
        "accelerator": null
      },
      {
        "id": "qv:standard:14",
        "label": "",
        "kind": "standard",
        "enabled": true,
        "checked": false,
        "accelerator": null,
        "standard": "separator"
      },
      {
        "id": "about",
        "label": "About Quorvane",
        "kind": "normal",
        "enabled": true,
        "checked": false,
        "accelerator": null
      }
    ]
  }
])GOLDEN";

// Walks the tree depth-first and appends a pointer to each entry, a parent before its children:
// File, open, Recent, recent_placeholder, and so on. The pointers refer into the caller's tree, so
// that tree must outlive the list and its item vectors must not be changed meanwhile. The list is
// not cleared first.
void collect(const std::vector<MenuItem>& items, std::vector<const MenuItem*>& out) {
    for (const auto& it : items) {
        out.push_back(&it);
        // The recursion ends at entries without children, where the loop has nothing to visit.
        collect(it.items, out);
    }
}

}  // namespace

// Compares the complete default menu with the text above, so a change to a label, id, flag,
// accelerator or position in the default tree has to be made there too.
TEST(MenuTree, DefaultTreeSnapshot) {
    auto bar = build_menu(qv::core::default_menu_labels());
    // build_menu returns either a tree or an error. The check has to be fatal because the next
    // line dereferences the result, and it prints the error to show why building failed.
    ASSERT_TRUE(bar) << bar.error();
    // This is a comparison of text, not of parsed JSON, so key order, indentation and the missing
    // final newline count too. Generated numbers are part of it: a new separator in File would
    // shift the number of each later standard entry. Submenus are numbered from the inside out, so
    // Theme and Language get 2 and 3 and the Settings menu that holds them gets 4.
    EXPECT_EQ(menu_tree_json(*bar, 2), kDefaultTree);
}

TEST(MenuTree, OnlyOpenRecentAndExitEnabledInFile) {
    auto bar = *build_menu(qv::core::default_menu_labels());
    // This refers into bar, so bar must stay alive and unchanged while file is in use.
    const auto& file = bar.menus[0];
    EXPECT_EQ(file.id, "File");
    // Standard entries are left out of the list because File's three separators count as enabled
    // and would otherwise appear in it. Of the seven remaining entries four are disabled: save,
    // both exports and clear.
    std::vector<std::string> enabled;
    for (const auto& it : file.items)
        if (it.kind != ItemKind::standard && it.enabled) enabled.push_back(it.id);
    EXPECT_EQ(enabled, (std::vector<std::string>{"open", "Recent", "exit"}));
    // Index 1 is Recent. The size check is fatal because the next lines read the first child,
    // which would be out of bounds in an empty submenu. Recent itself is enabled although its one
    // entry, the placeholder, is not.
    ASSERT_EQ(file.items[1].items.size(), 1u);
    EXPECT_EQ(file.items[1].items[0].id, "recent_placeholder");
    EXPECT_FALSE(file.items[1].items[0].enabled);
}

// Checks which entries can carry a mark and which of them start with one. Both results follow the
// order of the tree, so moving Language above Theme would change both expected lists.
TEST(MenuTree, SystemCheckedTwiceQualityTestNot) {
    auto bar = *build_menu(qv::core::default_menu_labels());
    std::vector<const MenuItem*> all;
    collect(bar.menus, all);
    std::vector<std::string> checked, checks;
    // The two conditions are tested separately. A mark on an entry that isn't a check item would
    // therefore still land in checked and fail the comparison, instead of being filtered out.
    for (const auto* it : all) {
        if (it->kind == ItemKind::check) checks.push_back(it->id);
        // The label is added to the id because the theme and the language entry share the text
        // "System". The expected strings show that both marks sit on an entry with that label, one
        // in each group.
        if (it->checked) checked.push_back(it->id + ":" + it->text);
    }
    EXPECT_EQ(checked, (std::vector<std::string>{"theme_system:System", "lang_system:System"}));
    EXPECT_EQ(checks, (std::vector<std::string>{"theme_system", "theme_light", "theme_dark", "lang_system", "lang_en",
                                                "lang_de", "quality_test"}));
}

// Splits the ids of the default tree into fixed and generated ones and checks that the two sets
// can't meet. Lookups go by id and stop at the first match, so a repeated id would hide the later
// entry.
TEST(MenuTree, IdsAreUniqueAndGeneratedIdsNeverCollide) {
    auto bar = *build_menu(qv::core::default_menu_labels());
    std::vector<const MenuItem*> all;
    collect(bar.menus, all);
    // These are the 30 ids written by hand in the menu tables. The tree has 49 entries in all; the
    // other 19 are 14 standard entries and 5 submenus with generated ids. A new named entry has to
    // be added here as well as to the expected tree text.
    const std::set<std::string> fixed{"File",
                                      "open",
                                      "Recent",
                                      "recent_placeholder",
                                      "save",
                                      "export_pdf",
                                      "export_friendly_log",
                                      "clear",
                                      "exit",
                                      "goto_frame",
                                      "goto_message",
                                      "Connection",
                                      "connect",
                                      "disconnect",
                                      "Plugins",
                                      "show_plugins",
                                      "theme_system",
                                      "theme_light",
                                      "theme_dark",
                                      "lang_system",
                                      "lang_en",
                                      "lang_de",
                                      "quality_test",
                                      "documentation",
                                      "utilities",
                                      "example_log",
                                      "check_updates",
                                      "version_history",
                                      "feedback",
                                      "about"};
    std::set<std::string> seen, fixed_seen;
    for (const auto* it : all) {
        // insert reports false in second when the id is already in the set, which is how a
        // duplicate is noticed. The check is not fatal, so the loop goes on and names each further
        // duplicate too.
        EXPECT_TRUE(seen.insert(it->id).second) << "duplicate " << it->id;
        if (is_generated_id(it->id)) {
            EXPECT_EQ(fixed.count(it->id), 0u);
            // The colon is what keeps the two kinds apart: generated ids such as "qv:standard:1"
            // contain one, and the loop after this one checks that no fixed id does.
            EXPECT_NE(it->id.find(':'), std::string::npos);
            // A generated id must not begin like the ids of these families, or code that goes by
            // the prefix could take it for one of them. The fixed id recent_placeholder does begin
            // with "recent_", but it never gets into this branch.
            for (const char* prefix : {"recent_", "service_", "plugin_"}) EXPECT_FALSE(it->id.starts_with(prefix));
            // Only unnamed submenus and standard entries get generated ids.
            EXPECT_TRUE(it->kind == ItemKind::standard || it->kind == ItemKind::submenu) << it->id;
        } else {
            fixed_seen.insert(it->id);
        }
    }
    // Comparing the sets as a whole works in both directions: a fixed id missing from the tree
    // fails, and so does a named entry in the tree that isn't listed above.
    EXPECT_EQ(fixed_seen, fixed);
    for (const auto& id : fixed) EXPECT_EQ(id.find(':'), std::string::npos);
    // Two builds give the same ids (nothing looks them up, but snapshots stay stable).
    EXPECT_EQ(*build_menu(qv::core::default_menu_labels()), bar);
}

// Proves that texts come from the labels passed in and are not written into the tree builder. A
// text that ignored its label would keep its old wording and lack the prefix.
TEST(MenuTree, LabelsReachEveryTextButTheStandardEntries) {
    auto l = qv::core::default_menu_labels();
    qv::core::MenuLabels marked;
    // Prefix every field, then check every non-standard text changed.
    marked = l;
    // The loop runs over pointers so that the assignment changes the fields of marked itself;
    // "File" becomes "DE:File". The fields are listed by hand, so a new label must be added here.
    // If it is left out and the menu shows it, its entry fails the prefix check below.
    for (auto* s : {&marked.appMenu,         &marked.file,           &marked.edit,           &marked.connection,
                    &marked.plugins,         &marked.settings,       &marked.help,           &marked.window,
                    &marked.recent,          &marked.openLog,        &marked.saveLog,        &marked.exportFriendlyLog,
                    &marked.exportPdf,       &marked.clear,          &marked.exit,           &marked.connect,
                    &marked.disconnect,      &marked.showPlugins,    &marked.themeMenu,      &marked.themeDark,
                    &marked.themeLight,      &marked.themeSystem,    &marked.languageMenu,   &marked.languageSystem,
                    &marked.languageEnglish, &marked.languageGerman, &marked.documentation,  &marked.utilities,
                    &marked.exampleLog,      &marked.checkUpdates,   &marked.versionHistory, &marked.feedback,
                    &marked.about,           &marked.noRecentFiles,  &marked.clearRecent,    &marked.noPluginsInstalled,
                    &marked.qualityTest,     &marked.gotoFrame,      &marked.gotoMessage})
        *s = "DE:" + *s;
    // The tree must be built after the loop has changed the labels, and it must be kept in bar
    // because the list below holds pointers into it.
    auto bar = *build_menu(marked);
    std::vector<const MenuItem*> all;
    collect(bar.menus, all);
    for (const auto* it : all) {
        // Standard entries have an empty text in the tree and are known by their kind instead, so
        // there is no label that could reach them.
        if (it->kind == ItemKind::standard)
            EXPECT_EQ(it->text, "");
        else
            EXPECT_TRUE(it->text.starts_with("DE:")) << it->id;
    }
    // appMenu, window, clearRecent and noPluginsInstalled are not shown.
    for (const auto* it : all)
        for (const char* hidden : {"DE:Quorvane", "DE:Window", "DE:Clear Recent", "DE:No Plugins Installed"})
            EXPECT_NE(it->text, hidden);
}

// Checks accepted and refused accelerators in one table. Each result is turned into a string, so a
// row needs one expected value whether parsing succeeds or fails.
TEST(Accelerators, ParseTable) {
    struct Row {
        const char* text;
        const char* expected;  // "ctrl shift alt super key" flags or the refusal
    };
    // Writes the flags in the fixed order ctrl, shift, alt, super, then the key. The output
    // depends on which flags are set and not on how the input was written, so expected values must
    // use this order.
    auto show = [](const Accelerator& a) {
        std::string s;
        if (a.ctrl) s += "ctrl+";
        if (a.shift) s += "shift+";
        if (a.alt) s += "alt+";
        if (a.super) s += "super+";
        return s + a.key;
    };
    // CmdOrCtrl and CommandOrControl both set ctrl, not super. Case doesn't matter on input and
    // the key comes back in one spelling: "ctrl+k" gives "ctrl+K" and "f12" gives "F12". A plus
    // sign can itself be the key, so "CmdOrCtrl++" is accepted, while "CmdOrCtrl+" has nothing
    // after its separator and is refused. Refusals quote the whole input and then name the part at
    // fault, as with `Hyper`.
    const Row rows[] = {
        {"CmdOrCtrl+O", "ctrl+O"},
        {"CmdOrCtrl+Shift+E", "ctrl+shift+E"},
        {"CmdOrCtrl+Alt+E", "ctrl+alt+E"},
        {"CmdOrCtrl+Shift+G", "ctrl+shift+G"},
        {"Alt+F4", "alt+F4"},
        {"F1", "F1"},
        {"f12", "F12"},
        {"ctrl+k", "ctrl+K"},
        {"CommandOrControl+Plus", "ctrl+Plus"},
        {"CmdOrCtrl++", "ctrl++"},
        {"Super+Space", "super+Space"},
        {"Shift+PageDown", "shift+PageDown"},
        {"CmdOrCtrl+,", "ctrl+,"},
        {"", "invalid accelerator ``: empty"},
        {"CmdOrCtrl+", "invalid accelerator `CmdOrCtrl+`: empty part"},
        {"Hyper+Q", "invalid accelerator `Hyper+Q`: unknown modifier `Hyper`"},
        {"CmdOrCtrl+F25", "invalid accelerator `CmdOrCtrl+F25`: unknown key `F25`"},
        {"CmdOrCtrl+Foo", "invalid accelerator `CmdOrCtrl+Foo`: unknown key `Foo`"},
    };
    for (const auto& r : rows) {
        // Adds the input text to any failure message, since all rows share the same check and its
        // line number would not tell them apart.
        SCOPED_TRACE(r.text);
        auto a = parse_accelerator(r.text);
        // The parsed value is read only if there is one; otherwise the error text takes its place.
        // A row that should be refused but parses therefore fails by showing the flags and key it
        // produced.
        EXPECT_EQ(a ? show(*a) : a.error(), r.expected);
    }
}
