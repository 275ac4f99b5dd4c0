/*
 * Keeps a tree of nodes beside the GTK widgets of the installed menu bar, so that entries can be
 * handed out, changed and read back from other threads. Building makes a node and its widgets
 * together, and discarding disconnects, destroys and releases them again. Entries held by callers
 * can outlive their widgets; the widget pointer is then null and operations on the widget are
 * refused. The mutex covers the tree and the handlers and is not held during GTK calls or while a
 * handler runs, whereas widget state belongs to the event-loop thread. A click travels from the
 * GTK signal through the node to its facility and on to one of two handlers.
 */
#include "gtk_menu.hpp"

#include <cctype>
#include <type_traits>

namespace qv::menu {

// One entry of the menu tree. The owner pointer lets the static signal callback find its facility
// and lets node_of turn away entries of another one.
struct GtkMenuFacility::Node final : MenuEntry {
    Node(GtkMenuFacility* owner, const MenuItem& it)
        : MenuEntry(it.id, it.kind, it.standard), owner(owner), accelerator(it.accelerator) {}
    GtkMenuFacility* owner;
    // The text as the model gave it. GTK is handed only a key and modifiers, so snapshot takes the
    // accelerator from here.
    std::optional<std::string> accelerator;
    // Event-loop thread only: our own reference on the item (null once
    // released) and, for submenus, its GtkMenu.
    GtkWidget* widget = nullptr;
    // Borrowed: the submenu belongs to the menu item in `widget`, so this pointer is valid only as
    // long as that item and is cleared together with it.
    GtkWidget* menu = nullptr;
    // Set once the activate handler is attached. Submenus and separators never get one, and
    // discard skips the disconnect for them.
    bool connected = false;
    // Guarded by the facility's mutex.
    std::vector<EntryRef> children;
};

namespace {

// The mnemonic doubles as the lookup key for GTK's translations, and its underscore marks the
// access letter. Key and modifiers are for display.
struct StandardLook {
    const char* mnemonic;
    guint key;
    GdkModifierType mods;
};

StandardLook standard_look(StandardKind k) {
    switch (k) {
    case StandardKind::undo:
        return {"_Undo", GDK_KEY_z, GDK_CONTROL_MASK};
    case StandardKind::redo:
        // The key stays the lower-case z and Shift is carried in the mask: Control (4) and Shift
        // (1) combine to 5.
        return {"_Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)};
    case StandardKind::cut:
        return {"Cu_t", GDK_KEY_x, GDK_CONTROL_MASK};
    case StandardKind::copy:
        return {"_Copy", GDK_KEY_c, GDK_CONTROL_MASK};
    case StandardKind::paste:
        return {"_Paste", GDK_KEY_v, GDK_CONTROL_MASK};
    case StandardKind::select_all:
        return {"Select _All", GDK_KEY_a, GDK_CONTROL_MASK};
    // build makes separators before it asks for a look, so this case just completes the switch.
    case StandardKind::separator:
        break;
    }
    return {"", 0, GdkModifierType(0)};
}

std::string no_longer_installed() { return "menu item is no longer installed"; }

// Runs `f` with an entry's widget on the event-loop thread and gives back what
// it returns; an entry whose widget is gone (its menu was replaced) is refused.
template <class T, class NodePtr, class F>
std::expected<T, std::string> on_widget(core::MainThread& main, const NodePtr& n, F&& f) {
    // Starts out as success, or as false for a bool, and the closure overwrites it by reference.
    // The widget test has to sit inside the closure, because the menu may be replaced between the
    // call and its turn on the event-loop thread.
    std::expected<T, std::string> result{};
    main.run_sync([&] {
        if (!n->widget)
            result = std::unexpected(no_longer_installed());
        else if constexpr (std::is_void_v<T>)
            f(n->widget);
        else
            result = f(n->widget);
    });
    return result;
}

}  // namespace

// Works without a facility or a display of its own state: "CmdOrCtrl+Shift+E" gives the key for
// 'e' with the Control and Shift bits, 4 | 1 = 5.
std::expected<std::pair<guint, GdkModifierType>, std::string> GtkMenuFacility::gtk_accelerator(std::string_view text) {
    auto a = parse_accelerator(text);
    if (!a) return std::unexpected(a.error());
    int mods = 0;
    if (a->ctrl) mods |= GDK_CONTROL_MASK;
    if (a->shift) mods |= GDK_SHIFT_MASK;
    if (a->alt) mods |= GDK_MOD1_MASK;
    if (a->super) mods |= GDK_SUPER_MASK;
    guint key = 0;
    const std::string& k = a->key;
    if (k.size() == 1) {
        // GTK accelerators use the lower-case key with Shift in the mask, so 'O' (79) becomes 'o'
        // (111). The cast to unsigned char is needed because std::tolower is undefined for
        // negative values.
        key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(k[0]))));
    } else {
        static const std::pair<const char*, const char*> names[] = {
            {"Space", "space"},   {"Tab", "Tab"},        {"Enter", "Return"},       {"Backspace", "BackSpace"},
            {"Delete", "Delete"}, {"Insert", "Insert"},  {"Escape", "Escape"},      {"Home", "Home"},
            {"End", "End"},       {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}, {"Up", "Up"},
            {"Down", "Down"},     {"Left", "Left"},      {"Right", "Right"},        {"Plus", "plus"},
            {"Minus", "minus"}};
        // A name that is not in the table goes to GDK unchanged, so "F5" stays "F5" while "PageUp"
        // becomes "Page_Up".
        const char* gdk_name = k.c_str();  // F1 ... F24
        for (const auto& [from, to] : names)
            if (k == from) gdk_name = to;
        key = gdk_keyval_from_name(gdk_name);
    }
    auto mask = static_cast<GdkModifierType>(mods);
    // GDK answers an unknown key name with VoidSymbol rather than 0, so both are tested. The last
    // test turns away keys that GTK does not accept as accelerators.
    if (key == 0 || key == GDK_KEY_VoidSymbol || !gtk_accelerator_valid(key, mask))
        return std::unexpected("invalid accelerator `" + std::string(text) + "`: not a valid GTK accelerator");
    return std::pair{key, mask};
}

GtkMenuFacility::GtkMenuFacility(core::MainThread& main_thread, GtkWidget* container, GtkWindow* window)
    : main_(main_thread), container_(container), window_(window) {
    // Own references keep the container and the window valid until the destructor gives them back.
    // Either may be null.
    if (container_) g_object_ref(container_);
    if (window_) g_object_ref(window_);
}

GtkMenuFacility::~GtkMenuFacility() {
    // The installed menu goes first: this disconnects its signal handlers, so no later activation
    // can reach a facility that is gone.
    main_.run_sync([this] {
        release_installed();
        if (window_) g_object_unref(window_);
        if (container_) g_object_unref(container_);
    });
}

void GtkMenuFacility::on_activate(GtkMenuItem*, gpointer data) {
    // The data is a plain pointer without a reference. It stays valid because discard disconnects
    // the handler while it still holds the node.
    auto* node = static_cast<Node*>(data);
    node->owner->handle_activate(*node);
}

// The handler is copied under the lock and called after it is released. It may therefore call back
// into the facility, which takes the same non-recursive mutex. With no handler set, the click is
// dropped.
void GtkMenuFacility::handle_activate(Node& node) {
    if (node.kind() == ItemKind::standard) {
        StandardHandler h;
        {
            std::lock_guard lock(mutex_);
            h = on_standard_;
        }
        if (h) h(node.standard_kind());
        return;
    }
    ClickHandler h;
    {
        std::lock_guard lock(mutex_);
        h = on_click_;
    }
    if (h) h(node.id());
}

std::expected<std::shared_ptr<GtkMenuFacility::Node>, std::string> GtkMenuFacility::build(const MenuItem& item,
                                                                                          GtkAccelGroup* group) {
    // The new node belongs to no parent yet; the caller appends its widget and stores it. On an
    // error, whatever was built below it is torn down first, so the caller has nothing to clean up
    // for this item.
    auto node = std::make_shared<Node>(this, item);
    GtkWidget* w = nullptr;
    switch (item.kind) {
    case ItemKind::submenu: {
        w = gtk_menu_item_new_with_label(item.text.c_str());
        // A new widget has a floating reference. Sinking it makes it ours, so the widget's memory
        // outlasts its removal from the parent until discard lets go.
        node->widget = GTK_WIDGET(g_object_ref_sink(w));
        node->menu = gtk_menu_new();
        if (group) gtk_menu_set_accel_group(GTK_MENU(node->menu), group);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), node->menu);
        for (const auto& child : item.items) {
            auto c = build(child, group);
            if (!c) {
                // The failing child has already cleaned up after itself; this removes the submenu
                // with the siblings added before it.
                discard(node);
                return std::unexpected(c.error());
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(node->menu), (*c)->widget);
            std::lock_guard lock(mutex_);
            node->children.push_back(*c);
        }
        // Submenus return here, before the shared code below, so opening one reports no click and
        // an accelerator given for one is not bound.
        gtk_widget_set_sensitive(w, item.enabled);
        return node;
    }
    case ItemKind::standard: {
        if (item.standard == StandardKind::separator) {
            w = gtk_separator_menu_item_new();
            node->widget = GTK_WIDGET(g_object_ref_sink(w));
            return node;
        }
        StandardLook look = standard_look(item.standard);
        // These entries have no text of our own: they read as the desktop's
        // language has them, from GTK's own translations.
        w = gtk_menu_item_new_with_mnemonic(g_dpgettext2("gtk30", "Stock label", look.mnemonic));
        node->widget = GTK_WIDGET(g_object_ref_sink(w));
        // Show the usual shortcut without binding it: the web view gets the key.
        if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(w)); label && GTK_IS_ACCEL_LABEL(label))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), look.key, look.mods);
        break;
    }
    case ItemKind::check:
        w = gtk_check_menu_item_new_with_label(item.text.c_str());
        node->widget = GTK_WIDGET(g_object_ref_sink(w));
        gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(w), item.radio);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);  // before the handler exists
        gtk_widget_set_sensitive(w, item.enabled);
        break;
    case ItemKind::normal:
    case ItemKind::icon:
        // Icon items are built like normal ones, with a text label and no image.
        w = gtk_menu_item_new_with_label(item.text.c_str());
        node->widget = GTK_WIDGET(g_object_ref_sink(w));
        gtk_widget_set_sensitive(w, item.enabled);
        break;
    }
    if (item.accelerator) {
        // The text is checked even when there is no group to bind it to, so a bad accelerator
        // fails the build either way.
        auto acc = gtk_accelerator(*item.accelerator);
        if (!acc) {
            discard(node);
            return std::unexpected(acc.error());
        }
        if (group) gtk_widget_add_accelerator(w, "activate", group, acc->first, acc->second, GTK_ACCEL_VISIBLE);
    }
    // Connected last, so that nothing done while setting up the item can report a click.
    g_signal_connect(w, "activate", G_CALLBACK(&GtkMenuFacility::on_activate), node.get());
    node->connected = true;
    return node;
}

// Disconnects, destroys and lets go of a node's widgets (event-loop thread).
void GtkMenuFacility::discard(const std::shared_ptr<Node>& node) {
    // The subtree is collected first, parents before children, and then handled in three passes:
    // disconnect everywhere, destroy the top item, drop the references. No handler can then fire
    // during the destruction.
    std::vector<std::shared_ptr<Node>> all;
    auto collect = [&](auto& self, const std::shared_ptr<Node>& n) -> void {
        all.push_back(n);
        // Copied so that the lock is free again before the recursion, which takes it for each
        // child.
        std::vector<EntryRef> kids;
        {
            std::lock_guard lock(mutex_);
            kids = n->children;
        }
        for (const auto& k : kids) self(self, std::static_pointer_cast<Node>(k));
    };
    collect(collect, node);
    for (const auto& n : all) {
        if (n->widget && n->connected) {
            g_signal_handlers_disconnect_by_func(n->widget, reinterpret_cast<gpointer>(&GtkMenuFacility::on_activate),
                                                 n.get());
            n->connected = false;
        }
    }
    // Destroying the top item also removes it from its parent and takes its submenu with it, so
    // the nested items need no destroy call of their own.
    if (node->widget) gtk_widget_destroy(node->widget);
    for (const auto& n : all) {
        if (n->widget) g_object_unref(n->widget);
        // The null marks the entry as released: callers may still hold it, and on_widget refuses
        // it from now on.
        n->widget = nullptr;
        n->menu = nullptr;
    }
}

void GtkMenuFacility::release_installed() {
    std::optional<std::vector<EntryRef>> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(root_);
        // A moved-from optional still counts as holding a value. Without the reset, menu_entries
        // would report an empty menu instead of none.
        root_.reset();
    }
    if (old)
        for (const auto& e : *old) discard(std::static_pointer_cast<Node>(e));
    if (bar_) {
        gtk_widget_destroy(bar_);
        g_object_unref(bar_);
        bar_ = nullptr;
    }
    if (group_) {
        // This is set only when the group was attached to a window, and its own reference keeps
        // that window valid for the removal, even if the container has since moved to another one.
        if (accel_window_) {
            gtk_window_remove_accel_group(accel_window_, group_);
            g_object_unref(accel_window_);
            accel_window_ = nullptr;
        }
        g_object_unref(group_);
        group_ = nullptr;
    }
}

std::expected<void, std::string> GtkMenuFacility::install(const MenuBar& bar) {
    std::expected<void, std::string> result;
    main_.run_sync([&] {
        // Checked before anything is created, so this refusal has nothing to release.
        for (const auto& m : bar.menus)
            if (m.kind != ItemKind::submenu) {
                result = std::unexpected(std::string("a menu bar holds only submenus"));
                return;
            }
        GtkAccelGroup* group = gtk_accel_group_new();
        GtkWidget* bar_widget = GTK_WIDGET(g_object_ref_sink(gtk_menu_bar_new()));
        std::vector<EntryRef> top;
        for (const auto& m : bar.menus) {
            auto n = build(m, group);
            if (!n) {
                // Undoes the menus built so far, then the bar and the group, which are not yet
                // stored in any member.
                for (const auto& e : top) discard(std::static_pointer_cast<Node>(e));
                gtk_widget_destroy(bar_widget);
                g_object_unref(bar_widget);
                g_object_unref(group);
                result = std::unexpected(n.error());
                return;  // the installed menu stays
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(bar_widget), (*n)->widget);
            top.push_back(*n);
        }
        // The old menu goes whole; nothing of it is kept.
        release_installed();
        {
            std::lock_guard lock(mutex_);
            // Other threads can see the new entries from here on. Their widget calls have to wait
            // for the event-loop thread, which is busy with this closure.
            root_ = std::move(top);
        }
        // The members take over the references made above. The old bar and group must be released
        // before this, or their pointers would be overwritten and the references lost.
        bar_ = bar_widget;
        group_ = group;
        if (container_ && GTK_IS_BOX(container_)) {
            gtk_box_pack_start(GTK_BOX(container_), bar_, FALSE, FALSE, 0);
            // Packing at the start places the bar behind children packed there earlier; moving it
            // to position 0 puts it first.
            gtk_box_reorder_child(GTK_BOX(container_), bar_, 0);
        }
        gtk_widget_show_all(bar_);
        GtkWindow* win = window_;
        if (!win && container_) {
            GtkWidget* top_widget = gtk_widget_get_toplevel(container_);
            // GTK returns the topmost ancestor even when it is no window, for example while the
            // container is not yet placed in one, hence the tests.
            if (top_widget && gtk_widget_is_toplevel(top_widget) && GTK_IS_WINDOW(top_widget))
                win = GTK_WINDOW(top_widget);
        }
        if (win) {
            gtk_window_add_accel_group(win, group_);
            accel_window_ = GTK_WINDOW(g_object_ref(win));
        }
    });
    return result;
}

std::optional<std::vector<EntryRef>> GtkMenuFacility::menu_entries() {
    std::lock_guard lock(mutex_);
    // Returns a copy: no value means no menu is installed, while an empty list means a bar without
    // menus. A later install does not change the copy, but its entries then refuse widget
    // operations.
    return root_;
}

std::shared_ptr<GtkMenuFacility::Node> GtkMenuFacility::node_of(const EntryRef& e) const {
    // Gives null for a null entry, for one of another MenuFacility class and for one of another
    // GtkMenuFacility.
    auto n = std::dynamic_pointer_cast<Node>(e);
    if (n && n->owner != this) return nullptr;
    return n;
}

std::optional<std::vector<EntryRef>> GtkMenuFacility::submenu_entries(const EntryRef& e) {
    auto n = node_of(e);
    if (!n || n->kind() != ItemKind::submenu) return std::nullopt;
    std::lock_guard lock(mutex_);
    // An empty submenu gives an empty list, unlike an entry that is not a submenu, which gives no
    // value.
    return n->children;
}

std::expected<void, std::string> GtkMenuFacility::set_checked(const EntryRef& e, bool checked) {
    auto n = node_of(e);
    // The kind is fixed when the node is made, so this test needs neither the lock nor the
    // event-loop thread.
    if (!n || n->kind() != ItemKind::check) return std::unexpected(std::string("not a check item"));
    return on_widget<void>(main_, n, [&](GtkWidget* w) {
        // GTK's set_active emits "activate" when the mark changes: keep our
        // handler out of it so no click is reported.
        g_signal_handlers_block_by_func(w, reinterpret_cast<gpointer>(&GtkMenuFacility::on_activate), n.get());
        // Drawing as a radio item does not group the items: setting this mark leaves the others as
        // they are.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
        g_signal_handlers_unblock_by_func(w, reinterpret_cast<gpointer>(&GtkMenuFacility::on_activate), n.get());
    });
}

std::expected<void, std::string> GtkMenuFacility::set_enabled(const EntryRef& e, bool enabled) {
    auto n = node_of(e);
    if (!n || n->kind() == ItemKind::standard) return std::unexpected(std::string("item cannot be enabled"));
    return on_widget<void>(main_, n, [&](GtkWidget* w) { gtk_widget_set_sensitive(w, enabled); });
}

std::expected<void, std::string> GtkMenuFacility::set_text(const EntryRef& e, std::string_view text) {
    auto n = node_of(e);
    if (!n || n->kind() == ItemKind::standard) return std::unexpected(std::string("item has no text"));
    // A string_view need not end in a null character, but GTK expects a C string.
    std::string t(text);
    return on_widget<void>(main_, n, [&](GtkWidget* w) { gtk_menu_item_set_label(GTK_MENU_ITEM(w), t.c_str()); });
}

std::expected<bool, std::string> GtkMenuFacility::is_checked(const EntryRef& e) {
    auto n = node_of(e);
    if (!n) return std::unexpected(std::string("not an item of this menu"));
    return on_widget<bool>(main_, n, [](GtkWidget* w) {
        // An installed item that is not a check item answers false rather than an error.
        return GTK_IS_CHECK_MENU_ITEM(w) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) != FALSE;
    });
}

std::expected<bool, std::string> GtkMenuFacility::is_enabled(const EntryRef& e) {
    auto n = node_of(e);
    if (!n) return std::unexpected(std::string("not an item of this menu"));
    // Reads the item's own flag, not that of its parents: an enabled item inside a disabled
    // submenu still answers true.
    return on_widget<bool>(main_, n, [](GtkWidget* w) { return gtk_widget_get_sensitive(w) != FALSE; });
}

std::expected<void, std::string> GtkMenuFacility::replace_submenu_entries(const EntryRef& submenu,
                                                                          std::span<const MenuItem> items) {
    auto n = node_of(submenu);
    if (!n || n->kind() != ItemKind::submenu) return std::unexpected(std::string("not a submenu"));
    // Unlike install, this does not build the new entries before removing the old ones. If the
    // second of three items fails, the old entries are gone, the first new one stays and the third
    // is not built.
    std::expected<void, std::string> result;
    main_.run_sync([&] {
        if (!n->widget || !n->menu) {
            result = std::unexpected(no_longer_installed());
            return;
        }
        // Remove every entry, one after another, in menu order.
        for (;;) {
            std::shared_ptr<Node> first;
            {
                std::lock_guard lock(mutex_);
                if (n->children.empty()) break;
                first = std::static_pointer_cast<Node>(n->children.front());
                n->children.erase(n->children.begin());
            }
            // Runs after the lock is released, since discard takes it too. The local pointer keeps
            // the node alive although the tree has already dropped it.
            discard(first);
        }
        // Then append the new ones, one after another.
        for (const auto& it : items) {
            // New entries join the accelerator group of the installed menu, so their shortcuts
            // work without attaching anything to the window again.
            auto c = build(it, group_);
            if (!c) {
                result = std::unexpected(c.error());
                return;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(n->menu), (*c)->widget);
            // install showed the widgets that existed at that time; later ones stay hidden unless
            // shown here.
            gtk_widget_show_all((*c)->widget);
            std::lock_guard lock(mutex_);
            n->children.push_back(*c);
        }
    });
    return result;
}

std::optional<MenuBar> GtkMenuFacility::snapshot() {
    std::optional<MenuBar> result;
    main_.run_sync([&] {
        std::optional<std::vector<EntryRef>> top;
        {
            std::lock_guard lock(mutex_);
            top = root_;
        }
        // Without an installed menu the result stays without a value, which differs from an empty
        // bar.
        if (!top) return;
        auto read = [&](auto& self, const EntryRef& e) -> MenuItem {
            auto n = std::static_pointer_cast<Node>(e);
            MenuItem m;
            m.kind = n->kind();
            m.id = n->id();
            m.standard = n->standard_kind();
            // Text, state and marks come from the live widget, so changes made since the install
            // are included. Standard entries report just kind, id and which standard entry they
            // are; their translated text is left out.
            if (m.kind != ItemKind::standard && n->widget) {
                const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(n->widget));
                m.text = label ? label : "";
                m.enabled = gtk_widget_get_sensitive(n->widget) != FALSE;
                if (GTK_IS_CHECK_MENU_ITEM(n->widget)) {
                    m.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(n->widget)) != FALSE;
                    m.radio = gtk_check_menu_item_get_draw_as_radio(GTK_CHECK_MENU_ITEM(n->widget)) != FALSE;
                }
                m.accelerator = n->accelerator;
            }
            std::vector<EntryRef> kids;
            {
                std::lock_guard lock(mutex_);
                // Copied for the same reason as in discard: the recursion below locks the mutex
                // again.
                kids = n->children;
            }
            for (const auto& k : kids) m.items.push_back(self(self, k));
            return m;
        };
        MenuBar bar;
        for (const auto& e : *top) bar.menus.push_back(read(read, e));
        result = std::move(bar);
    });
    return result;
}

void GtkMenuFacility::set_click_handler(ClickHandler handler) {
    std::lock_guard lock(mutex_);
    // Takes effect with the next click; one already being handled goes on with the copy it made.
    on_click_ = std::move(handler);
}

void GtkMenuFacility::set_standard_handler(StandardHandler handler) {
    std::lock_guard lock(mutex_);
    on_standard_ = std::move(handler);
}

// A borrowed pointer, null before the first successful install and stale after the next one.
GtkWidget* GtkMenuFacility::menu_bar_widget() const { return bar_; }

GtkWidget* GtkMenuFacility::widget_of(const EntryRef& e) const {
    auto n = node_of(e);
    // No reference is added for the caller. Foreign entries and released ones both give null.
    return n ? n->widget : nullptr;
}

GtkAccelGroup* GtkMenuFacility::accel_group() const { return group_; }

}  // namespace qv::menu
