// The window's geometry: tracked while the window lives, saved with the
// window state, and restored on the interface's request.
#include <algorithm>

#include "shell/detail/shell_impl.hpp"

namespace qv::shell {

// Called from both signal handlers and from save_state, so the cached state is already current
// when a save comes after the window is gone. The flags are refreshed on each call, but size and
// position only in the normal state.
void Shell::Impl::track_geometry() {
    if (!window) return;
    GtkWindow* w = GTK_WINDOW(window);
    GdkWindow* gw = gtk_widget_get_window(window);
    // A widget that is not realised has no GdkWindow yet; zero then reads as neither maximised,
    // full-screen nor iconified.
    const GdkWindowState ws = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    state.maximized = (ws & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    state.fullscreen = (ws & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    state.decorated = gtk_window_get_decorated(w);
    state.visible = gtk_widget_get_visible(window);
    // Size and position of the normal (not maximised, not full-screen)
    // window, so that a restore after un-maximising is sensible.
    if (!state.maximized && !state.fullscreen && !(ws & GDK_WINDOW_STATE_ICONIFIED)) {
        gtk_window_get_size(w, &state.width, &state.height);
        // Before mapping, the position stays unknown instead of being recorded as 0,0.
        if (gtk_widget_get_mapped(window)) {
            int x = 0, y = 0;
            gtk_window_get_position(w, &x, &y);
            state.x = x;
            state.y = y;
        }
    }
    state_known = true;
}

std::expected<void, std::string> Shell::Impl::save_state() {
    if (window) track_geometry();
    // Without a window and without any earlier tracking, the configured size is stored and x and y
    // stay empty, so no position is written.
    if (!state_known) {
        state.width = cfg.context.window.width;
        state.height = cfg.context.window.height;
        state_known = true;
    }
    return store_window_state(cfg.window_state_file, cfg.context.window.label, state, kStateAll);
}

// With a work area of 1920x1080 at 0,0 and w = 800, x may run from -99 to 1879 and y from -10 to
// 1039; x = -100 fails because -100 + 100 is not greater than 0.
bool Shell::Impl::position_on_screen(int x, int y, int w) {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return false;
    const int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i) {
        GdkRectangle r;
        gdk_monitor_get_workarea(gdk_display_get_monitor(d, i), &r);
        // At least a grabbable strip of the window must be visible.
        if (x + std::min(w, 100) > r.x && x < r.x + r.width - 40 && y >= r.y - 10 && y < r.y + r.height - 40)
            return true;
    }
    return false;
}

core::CommandResult Shell::Impl::restore_state(const Json& args) {
    auto label = arg_string("plugin:window-state|restore_state", args, "label");
    if (!label) return std::unexpected(label.error());
    unsigned flags = kStateAll;
    // An absent, negative or non-integer value leaves all aspects selected; 3, for example,
    // restores just size and position.
    if (auto f = args.find("flags"); f != args.end() && f->is_number_unsigned())
        flags = static_cast<unsigned>(f->get<std::uint64_t>());
    if (*label != cfg.context.window.label || !window) return std::unexpected("window not found: " + *label);
    auto saved = load_window_state(cfg.window_state_file, *label);
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return std::string("null");  // first start: configured size
    const WindowState& s = **saved;
    GtkWindow* w = GTK_WINDOW(window);
    if ((flags & kStateDecorations)) gtk_window_set_decorated(w, s.decorated);
    // Size and position are applied before maximising and full screen, so that they describe the
    // window the user returns to afterwards.
    if ((flags & kStateSize) && s.width > 0 && s.height > 0) gtk_window_resize(w, s.width, s.height);
    if ((flags & kStatePosition) && s.x && s.y && position_on_screen(*s.x, *s.y, s.width))
        gtk_window_move(w, *s.x, *s.y);
    if (flags & kStateMaximized) {
        if (s.maximized)
            gtk_window_maximize(w);
        else
            gtk_window_unmaximize(w);
    }
    if (flags & kStateFullscreen) {
        if (s.fullscreen)
            gtk_window_fullscreen(w);
        else
            gtk_window_unfullscreen(w);
    }
    // Visibility stays with the interface, which shows the window next.
    return std::string("null");
}

// Returning FALSE lets GTK pass the event on to the other handlers.
gboolean Shell::Impl::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Shell::Impl*>(data)->track_geometry();
    return FALSE;
}

gboolean Shell::Impl::on_window_state(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Shell::Impl*>(data)->track_geometry();
    return FALSE;
}

}  // namespace qv::shell
