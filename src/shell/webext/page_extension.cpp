// Runs inside the web process: takes the shell's event messages and hands
// their events to our page in one call, frame batches as ArrayBuffers of the
// message's bytes (no base64, no script text).
//
// The shell sends a take as one user message named kTakeMessage whose
// parameters are `a(xayss)`, one entry per event in order:
//   x   frame count of a packed column block, or -1 for a JSON payload
//   ay  the packed column block (empty for a JSON payload)
//   s   the event name
//   s   the JSON payload text (empty for a column block)
// and calls `window.__quorvaneIpc.emitBinaryList(list)` with one entry per
// event: `[name, payload]`, `[name, room, count, length]` for a frame batch
// copied into room the page handed out (`receiveRoom(length)`, used again
// once the page has stored the batch), or `[name, ArrayBuffer, count]` when
// the page has no room for it. The reply tells
// the shell the page has run the take, which frees its room in the shell's
// bound of bytes handed to the page; it is sent whatever happened, so the
// bound never stays taken.
//
// Only the main frame of a document of our own origin (given by the shell as
// the extension's start-up data) gets calls; other messages are left
// unhandled.
#include <cstring>
#include <string>
#include <string_view>

#include <webkit2/webkit-web-extension.h>

#include "shell/webext/messages.hpp"

namespace {

std::string g_origin;  // "<scheme>://<host>", set at start-up

bool ours(WebKitWebPage* page) {
    const char* uri = webkit_web_page_get_uri(page);
    if (!uri || g_origin.empty()) return false;
    const std::string_view u(uri);
    return u.size() > g_origin.size() && u.starts_with(g_origin) && u[g_origin.size()] == '/';
}

// An ArrayBuffer holding the bytes of `block` (an "ay" value). The engine
// refuses buffers over memory it did not allocate in the web process (its
// guarded heap for array data would have to be switched off, which the web
// process forbids and answers with a crash), so the bytes are copied once
// into a buffer it allocates: one memcpy, about 10 us for a 4,096-frame
// classic batch, with no text, lexing or decoding.
JSCValue* array_buffer(JSCContext* ctx, GVariant* block) {
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(block, &size, 1);
    JSCValue* bytes = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size);
    if (size > 0) {
        gsize length = 0;
        void* room = jsc_value_typed_array_get_data(bytes, &length);
        if (room && length == size) std::memcpy(room, data, size);
    }
    JSCValue* buffer = jsc_value_typed_array_get_buffer(bytes);
    g_object_unref(bytes);
    return buffer;
}

// Room from the page's pool holding a copy of `block`, or null when the page
// offers none (no pool, a batch larger than pooled room). Room used again
// costs no zero-filled, freshly mapped memory, which is most of what a fresh
// buffer costs.
JSCValue* pooled_room(JSCContext* ctx, JSCValue* ipc, GVariant* block, gsize* length) {
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(block, &size, 1);
    *length = size;
    if (!jsc_value_object_has_property(ipc, qv::shell::webext::kRoomFunction)) return nullptr;
    JSCValue* room = jsc_value_object_invoke_method(ipc, qv::shell::webext::kRoomFunction, G_TYPE_DOUBLE,
                                                    static_cast<double>(size), G_TYPE_NONE);
    if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
    if (!room) return nullptr;
    if (!jsc_value_is_array_buffer(room) || jsc_value_array_buffer_get_size(room) < size) {
        g_object_unref(room);
        return nullptr;
    }
    if (size > 0) {
        gsize capacity = 0;
        void* at = jsc_value_array_buffer_get_data(room, &capacity);
        if (!at || capacity < size) {
            g_object_unref(room);
            return nullptr;
        }
        std::memcpy(at, data, size);
    }
    return room;
}

// Builds the page's list and calls it; false when the page cannot take it
// (no channel yet, a document of another origin).
bool dispatch(WebKitWebPage* page, GVariant* params) {
    if (!ours(page) || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE(qv::shell::webext::kTakeType)))
        return false;
    // Deprecated in this API generation, but the only way from a page's
    // message to its main frame's script context.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!frame) return false;
    JSCContext* ctx = webkit_frame_get_js_context(frame);
    if (!ctx) return false;
    JSCValue* global = jsc_context_get_global_object(ctx);
    JSCValue* ipc = jsc_value_object_get_property(global, "__quorvaneIpc");
    bool ok = false;
    if (jsc_value_is_object(ipc) && jsc_value_object_has_property(ipc, qv::shell::webext::kDispatchFunction)) {
        JSCValue* list = jsc_value_new_array(ctx, G_TYPE_NONE);
        const gsize n = g_variant_n_children(params);
        for (gsize i = 0; i < n; ++i) {
            GVariant* entry = g_variant_get_child_value(params, i);
            GVariant* count_v = g_variant_get_child_value(entry, 0);
            GVariant* block = g_variant_get_child_value(entry, 1);
            GVariant* name_v = g_variant_get_child_value(entry, 2);
            GVariant* json_v = g_variant_get_child_value(entry, 3);
            const gint64 count = g_variant_get_int64(count_v);
            JSCValue* item = jsc_value_new_array(ctx, G_TYPE_NONE);
            JSCValue* name = jsc_value_new_string(ctx, g_variant_get_string(name_v, nullptr));
            jsc_value_object_set_property_at_index(item, 0, name);
            g_object_unref(name);
            if (count < 0) {
                JSCValue* payload = jsc_value_new_from_json(ctx, g_variant_get_string(json_v, nullptr));
                if (!payload) {
                    // Text the engine refuses arrives as null, like any failed parse.
                    jsc_context_clear_exception(ctx);
                    payload = jsc_value_new_null(ctx);
                }
                jsc_value_object_set_property_at_index(item, 1, payload);
                g_object_unref(payload);
            } else {
                gsize length = 0;
                JSCValue* room = pooled_room(ctx, ipc, block, &length);
                JSCValue* buffer = room ? room : array_buffer(ctx, block);
                JSCValue* frames = jsc_value_new_number(ctx, static_cast<double>(count));
                jsc_value_object_set_property_at_index(item, 1, buffer);
                jsc_value_object_set_property_at_index(item, 2, frames);
                if (room) {
                    JSCValue* used = jsc_value_new_number(ctx, static_cast<double>(length));
                    jsc_value_object_set_property_at_index(item, 3, used);
                    g_object_unref(used);
                }
                g_object_unref(buffer);
                g_object_unref(frames);
            }
            jsc_value_object_set_property_at_index(list, static_cast<guint>(i), item);
            g_object_unref(item);
            g_variant_unref(json_v);
            g_variant_unref(name_v);
            g_variant_unref(block);
            g_variant_unref(count_v);
            g_variant_unref(entry);
        }
        JSCValue* result = jsc_value_object_invoke_method(ipc, qv::shell::webext::kDispatchFunction, JSC_TYPE_VALUE,
                                                          list, G_TYPE_NONE);
        if (result) g_object_unref(result);
        if (JSCException* e = jsc_context_get_exception(ctx)) {
            g_warning("the page refused an event take: %s", jsc_exception_get_message(e));
            jsc_context_clear_exception(ctx);
        }
        g_object_unref(list);
        ok = true;
    }
    g_object_unref(ipc);
    g_object_unref(global);
    g_object_unref(ctx);
    return ok;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    if (!name || std::strcmp(name, qv::shell::webext::kTakeMessage) != 0) return FALSE;
    const bool delivered = dispatch(page, webkit_user_message_get_parameters(message));
    // The answer says whether the page got the events; either way they no
    // longer wait in the page.
    webkit_user_message_send_reply(
        message, webkit_user_message_new(qv::shell::webext::kTakeMessage, g_variant_new_boolean(delivered)));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
    // Tells the shell this page takes events as messages from now on.
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(qv::shell::webext::kReadyMessage, nullptr),
                                         nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
    auto* v = const_cast<GVariant*>(data);
    if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return;
    g_origin = g_variant_get_string(v, nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
