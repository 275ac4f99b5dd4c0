// Files dragged onto the window go to the interface as "drag-enter",
// "drag-over", "drag-leave" and "drag-drop" events; dropped files are granted
// to the file-system scope.
#include "shell/detail/shell_impl.hpp"

namespace qv::shell {

namespace {

std::vector<std::string> paths_from_selection(GtkSelectionData* data) {
    std::vector<std::string> out;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return out;
    for (gchar** u = uris; *u; ++u) {
        gchar* p = g_filename_from_uri(*u, nullptr, nullptr);
        if (p) {
            out.emplace_back(p);
            g_free(p);
        }
    }
    g_strfreev(uris);
    return out;
}

std::string drag_payload(const Shell::Impl& impl, bool with_paths) {
    Json j = Json::object();
    if (with_paths) j["paths"] = impl.drag_paths;
    j["position"] = {{"x", impl.drag_x}, {"y", impl.drag_y}};
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Asked first by each handler, so that drags without files, such as selected text, stay with the
// web view.
bool offers_uris(GdkDragContext* ctx) {
    static GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next)
        if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
    return false;
}

// Files dragged over the window go to the interface, not into the web view
// (which would navigate to them).
gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    if (!offers_uris(ctx)) return FALSE;
    impl->drag_x = x;
    impl->drag_y = y;
    // The first motion only asks for the paths; on_drag_data sends "drag-enter" when they arrive.
    // Until then motions just update the position, so "drag-over" does not overtake it.
    if (!impl->drag_inside) {
        impl->drag_inside = true;
        impl->drag_paths.clear();
        impl->drag_data_pending = true;
        gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    } else if (!impl->drag_data_pending) {
        impl->self->emit("drag-over", drag_payload(*impl, false));
    }
    // GTK expects a status for each motion it is told was handled; returning TRUE also keeps the
    // web view's own handler from running.
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* ctx, guint, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    if (!offers_uris(ctx) || !impl->drag_inside) return;
    // GTK sends leave right before drop too; the drop handler sends its own event.
    impl->drag_inside = false;
    if (!impl->drop_pending) impl->self->emit("drag-leave", "null");
}

gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    if (!offers_uris(ctx)) return FALSE;
    impl->drag_x = x;
    impl->drag_y = y;
    // Set before the data is requested, because on_drag_data uses it to tell a drop from a hover.
    impl->drop_pending = true;
    gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_data(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                  gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    if (!offers_uris(ctx)) return;
    // This signal has no return value to claim it with, so the emission is stopped by name;
    // otherwise the web view would handle the data too.
    g_signal_stop_emission_by_name(impl->view, "drag-data-received");
    impl->drag_paths = paths_from_selection(sel);
    if (impl->drop_pending) {
        impl->drop_pending = false;
        impl->drag_inside = false;
        // Hovering only reports paths; access is granted on the drop, before the event goes out,
        // so the page can open the files as soon as it hears of them.
        for (const auto& p : impl->drag_paths) impl->scope->grant_path(p, false);
        impl->self->emit("drag-drop", drag_payload(*impl, true));
        // Success without deletion: the source keeps its files.
        gtk_drag_finish(ctx, TRUE, FALSE, time);
        return;
    }
    if (impl->drag_data_pending) {
        impl->drag_data_pending = false;
        impl->self->emit("drag-enter", drag_payload(*impl, true));
    }
}

}  // namespace

// The handlers get this object as a plain pointer, so it must outlive their connections to the
// view.
void Shell::Impl::connect_drop() {
    GtkWidget* v = GTK_WIDGET(view);
    g_signal_connect(v, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(v, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(v, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(v, "drag-data-received", G_CALLBACK(on_drag_data), this);
}

}  // namespace qv::shell
