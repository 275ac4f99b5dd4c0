// The native menu in GTK 3: a GtkMenuBar built from the model (menu_model.hpp)
// at the start of a GtkBox the shell passes, with accelerators through one
// GtkAccelGroup per installed menu.
//
//  - Accelerator texts "CmdOrCtrl+O", "CmdOrCtrl+Shift+E", "CmdOrCtrl+Alt+E",
//    "Alt+F4", "F1": CmdOrCtrl is Control on Linux. They trigger the item's
//    "activate" like a click (only while the item is enabled).
//  - The theme and language check items are drawn as radio items but keep
//    independent marks (no GtkRadioMenuItem group): menu_event_handler makes
//    a clicked group exclusive. quality_test is drawn as a check box.
//  - A click on a check item flips its mark first (GTK's own handling), then
//    reports the id. Setting a mark from code (set_checked) never reports a
//    click: the activate handler is blocked around gtk_check_menu_item_set_active.
//  - The standard Edit entries (undo, redo, cut, copy, paste, select all)
//    carry GTK's usual texts and show their usual shortcuts without binding
//    them (the keys reach the web view, which handles them itself); a click
//    goes to the StandardHandler only, never to the ClickHandler.
//  - install() replaces the whole bar: nothing of the old one is kept.
//
// Threads: every GTK call runs on the event-loop thread. The MenuFacility
// operations may be called from any thread; they run there through
// MainThread::run_sync (inline when called on it). Construct and destroy the
// facility on the event-loop thread; the ClickHandler and StandardHandler are
// called there.
#pragma once

#include <gtk/gtk.h>

#include "core/events.hpp"
#include "menu_facility.hpp"

namespace qv::menu {

class GtkMenuFacility final : public MenuFacility {
public:
    // `container`: a GtkBox; the bar is packed at its start. `window`: gets
    // the accelerator group; null: the container's toplevel window at install
    // time (none: accelerators are not bound to a window).
    GtkMenuFacility(core::MainThread& main_thread, GtkWidget* container, GtkWindow* window = nullptr);
    ~GtkMenuFacility() override;
    GtkMenuFacility(const GtkMenuFacility&) = delete;
    GtkMenuFacility& operator=(const GtkMenuFacility&) = delete;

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

    // Event-loop thread only (tests, shell): the installed GtkMenuBar, the
    // widget of an entry of the installed menu (null once released), and the
    // installed menu's accelerator group.
    GtkWidget* menu_bar_widget() const;
    GtkWidget* widget_of(const EntryRef& e) const;
    GtkAccelGroup* accel_group() const;

    // GTK's accelerator for an accelerator text ("CmdOrCtrl+O" ->
    // 'o' + GDK_CONTROL_MASK), or the refusal text.
    static std::expected<std::pair<guint, GdkModifierType>, std::string> gtk_accelerator(std::string_view text);

private:
    struct Node;
    friend struct Node;
    static void on_activate(GtkMenuItem* item, gpointer data);
    void handle_activate(Node& node);
    std::expected<std::shared_ptr<Node>, std::string> build(const MenuItem& item, GtkAccelGroup* group);
    void discard(const std::shared_ptr<Node>& node);
    void release_installed();
    std::shared_ptr<Node> node_of(const EntryRef& e) const;

    core::MainThread& main_;
    GtkWidget* container_;
    GtkWindow* window_;
    GtkWindow* accel_window_ = nullptr;  // where the current group is attached

    mutable std::mutex mutex_;  // guards root_, every node's children, handlers
    std::optional<std::vector<EntryRef>> root_;
    ClickHandler on_click_;
    StandardHandler on_standard_;

    // Event-loop thread only.
    GtkWidget* bar_ = nullptr;
    GtkAccelGroup* group_ = nullptr;
};

}  // namespace qv::menu
