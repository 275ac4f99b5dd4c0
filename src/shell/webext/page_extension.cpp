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
// Every script value made through the engine's object interface costs a
// wrapper object, a lookup and a protection from collection, and a call
// through it converts each argument; a take made that way (the list, its
// entries, names, counts, a call for each batch's room) cost more than the
// page's own work on it. So the page side is two small functions compiled
// once per script context: `prepare` reads the take's description (one JSON
// text, take_list.hpp) and asks the page for each batch's room, the extension
// copies the batches' bytes into the rooms it got back, and `deliver` builds
// the list and makes the call. A take costs two calls and one value per
// batch.
//
// Files: the shell hands over a file the page asked to read piece by piece
// (kFileMessage: its number and the open file's descriptor). The extension
// keeps the descriptor for the page's current document and gives the page
// two functions: kFileReadFunction(number, Uint8Array) reads the next bytes
// of the file straight into the array (no copy on the way) and returns how
// many it read, 0 at the end, and throws when reading fails;
// kFileCloseFunction(number) closes it. A new document closes every file
// the old one had.
//
// Only the main frame of a document of our own origin (given by the shell as
// the extension's start-up data) gets calls; other messages are left
// unhandled.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/webext/messages.hpp"
#include "shell/webext/take_list.hpp"

namespace {

std::string g_origin;  // "<scheme>://<host>", set at start-up

bool ours(WebKitWebPage* page) {
    const char* uri = webkit_web_page_get_uri(page);
    if (!uri || g_origin.empty()) return false;
    const std::string_view u(uri);
    return u.size() > g_origin.size() && u.starts_with(g_origin) && u[g_origin.size()] == '/';
}

// The page side of a take. `prepare(text)` returns null when the page has no
// channel, else the rooms of the take's batches in order (each what
// `receiveRoom` gave, null when there is none or it failed); the extension
// puts a buffer of its own where a room is missing or too small. `deliver()`
// then hands the list to the page: a batch whose room is still the one the
// page gave goes as pooled room with its length. The channel object is the
// one `prepare` found, as a take is one call on it.
constexpr const char kPageSide[] = R"JS((() => {
  "use strict";
  let ipc = null, events = null, rooms = null, handed = null;
  const parse = (text) => {
    try {
      return JSON.parse(text);
    } catch {
      return null;
    }
  };
  const prepare = (text) => {
    ipc = globalThis.__quorvaneIpc;
    events = rooms = handed = null;
    if ((typeof ipc !== "object" && typeof ipc !== "function") || ipc === null || !("emitBinaryList" in ipc)) return null;
    events = JSON.parse(text);
    const withRoom = "receiveRoom" in ipc;
    rooms = [];
    for (const e of events) {
      if (e[1] < 0) continue;
      let room = null;
      if (withRoom) {
        try {
          room = ipc.receiveRoom(e[2]) ?? null;
        } catch {
          room = null;
        }
      }
      rooms.push(room);
    }
    handed = rooms.slice();
    return rooms;
  };
  const deliver = () => {
    const list = new Array(events.length);
    for (let i = 0, k = 0; i < events.length; i++) {
      const e = events[i];
      if (e[1] < 0) {
        list[i] = [e[0], parse(e[2])];
        continue;
      }
      const room = rooms[k];
      list[i] = room === handed[k] ? [e[0], room, e[1], e[2]] : [e[0], room, e[1]];
      k++;
    }
    const target = ipc;
    ipc = events = rooms = handed = null;
    target.emitBinaryList(list);
  };
  return [prepare, deliver];
})())JS";

// The page side compiled in one script context, kept per page while that
// context is its main frame's: a new document clears the frame's window
// object and brings a new context, and the kept side is dropped then
// (`window-object-cleared`), so a take need not look the context up.
struct PageSide {
    JSCContext* ctx = nullptr;
    JSCValue* prepare = nullptr;
    JSCValue* deliver = nullptr;

    void clear() {
        g_clear_object(&prepare);
        g_clear_object(&deliver);
        g_clear_object(&ctx);
    }
    ~PageSide() { clear(); }
};

constexpr const char kPageSideKey[] = "quorvane-page-side";

PageSide* kept_side(WebKitWebPage* page) {
    return static_cast<PageSide*>(g_object_get_data(G_OBJECT(page), kPageSideKey));
}

void forget_page_side(WebKitWebPage* page) {
    if (auto* side = kept_side(page)) side->clear();
}

// The page side of the main frame's current context, compiled when it is
// not kept yet; null without a context or when the script does not compile
// (it always does, unless the engine refuses).
PageSide* page_side(WebKitWebPage* page) {
    auto* side = kept_side(page);
    if (side && side->ctx) return side;
    if (!side) {
        side = new PageSide;
        g_object_set_data_full(G_OBJECT(page), kPageSideKey, side,
                               [](gpointer p) { delete static_cast<PageSide*>(p); });
    }
    // Deprecated in this API generation, but the only way from a page to its
    // main frame's script context.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!frame) return nullptr;
    JSCContext* ctx = webkit_frame_get_js_context(frame);
    if (!ctx) return nullptr;
    JSCValue* pair = jsc_context_evaluate(ctx, kPageSide, sizeof kPageSide - 1);
    if (JSCException* e = jsc_context_get_exception(ctx)) {
        g_warning("the page side of the event channel failed: %s", jsc_exception_get_message(e));
        jsc_context_clear_exception(ctx);
    }
    if (pair && jsc_value_is_array(pair)) {
        side->prepare = jsc_value_object_get_property_at_index(pair, 0);
        side->deliver = jsc_value_object_get_property_at_index(pair, 1);
    }
    if (pair) g_object_unref(pair);
    if (!side->prepare || !side->deliver || !jsc_value_is_function(side->prepare) ||
        !jsc_value_is_function(side->deliver)) {
        side->clear();
        g_object_unref(ctx);
        return nullptr;
    }
    side->ctx = ctx;
    return side;
}

// The files the page's current document reads, by their number.
struct PageFiles {
    JSCContext* ctx = nullptr;  // the document's context the functions live in
    std::unordered_map<guint64, int> fds;

    void close_all() {
        for (auto& [id, fd] : fds) ::close(fd);
        fds.clear();
        g_clear_object(&ctx);
    }
    ~PageFiles() { close_all(); }
};

constexpr const char kPageFilesKey[] = "quorvane-page-files";

PageFiles* page_files(WebKitWebPage* page) {
    auto* files = static_cast<PageFiles*>(g_object_get_data(G_OBJECT(page), kPageFilesKey));
    if (!files) {
        files = new PageFiles;
        g_object_set_data_full(G_OBJECT(page), kPageFilesKey, files,
                               [](gpointer p) { delete static_cast<PageFiles*>(p); });
    }
    return files;
}

gdouble file_read(JSCValue* id, JSCValue* view, gpointer data) {
    auto* files = static_cast<PageFiles*>(data);
    JSCContext* ctx = jsc_value_get_context(view);
    if (!jsc_value_is_number(id) || !jsc_value_is_typed_array(view) ||
        jsc_value_typed_array_get_type(view) != JSC_TYPED_ARRAY_UINT8) {
        jsc_context_throw(ctx, "reading a file takes its number and a Uint8Array");
        return -1;
    }
    auto it = files->fds.find(static_cast<guint64>(jsc_value_to_double(id)));
    if (it == files->fds.end()) {
        jsc_context_throw(ctx, "no such file is open");
        return -1;
    }
    gsize length = 0;
    auto* at = static_cast<char*>(jsc_value_typed_array_get_data(view, &length));
    gsize done = 0;
    while (done < length) {
        const ssize_t n = ::read(it->second, at + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string msg = std::string("cannot read the file: ") + std::strerror(errno);
            jsc_context_throw(ctx, msg.c_str());
            return -1;
        }
        if (n == 0) break;
        done += static_cast<gsize>(n);
    }
    return static_cast<gdouble>(done);
}

void file_close(JSCValue* id, gpointer data) {
    auto* files = static_cast<PageFiles*>(data);
    if (!jsc_value_is_number(id)) return;
    auto it = files->fds.find(static_cast<guint64>(jsc_value_to_double(id)));
    if (it == files->fds.end()) return;
    ::close(it->second);
    files->fds.erase(it);
}

// Keeps the file of a kFileMessage for the page's current document, giving
// the document the functions that read it; false when the page cannot take
// it (another origin, no document).
bool take_file(WebKitWebPage* page, WebKitUserMessage* message) {
    GVariant* params = webkit_user_message_get_parameters(message);
    GUnixFDList* list = webkit_user_message_get_fd_list(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(t)")) || !list ||
        g_unix_fd_list_get_length(list) != 1 || !ours(page))
        return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!frame) return false;
    JSCContext* ctx = webkit_frame_get_js_context(frame);
    if (!ctx) return false;
    PageFiles* files = page_files(page);
    if (files->ctx != ctx) {
        // A document that has not read files yet: its functions.
        files->close_all();
        JSCValue* read = jsc_value_new_function(ctx, qv::shell::webext::kFileReadFunction, G_CALLBACK(file_read), files,
                                                nullptr, G_TYPE_DOUBLE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
        JSCValue* close = jsc_value_new_function(ctx, qv::shell::webext::kFileCloseFunction, G_CALLBACK(file_close),
                                                 files, nullptr, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
        jsc_context_set_value(ctx, qv::shell::webext::kFileReadFunction, read);
        jsc_context_set_value(ctx, qv::shell::webext::kFileCloseFunction, close);
        g_object_unref(read);
        g_object_unref(close);
        files->ctx = ctx;
    } else {
        g_object_unref(ctx);
    }
    GError* error = nullptr;
    const int fd = g_unix_fd_list_get(list, 0, &error);  // our own duplicate
    if (fd < 0) {
        g_clear_error(&error);
        return false;
    }
    guint64 id = 0;
    g_variant_get(params, "(t)", &id);
    if (auto old = files->fds.find(id); old != files->fds.end()) ::close(old->second);
    files->fds[id] = fd;
    return true;
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    forget_page_side(page);
    // The old document's files go with it.
    if (auto* files = static_cast<PageFiles*>(g_object_get_data(G_OBJECT(page), kPageFilesKey))) files->close_all();
}

// A fresh ArrayBuffer holding `size` bytes from `data`. The engine refuses
// buffers over memory it did not allocate in the web process (its guarded
// heap for array data would have to be switched off, which the web process
// forbids and answers with a crash), so the bytes are copied once into a
// buffer it allocates.
JSCValue* array_buffer(JSCContext* ctx, const void* data, gsize size) {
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

// Copies `size` bytes into `room` when it is an ArrayBuffer that holds them.
// Room used again costs no zero-filled, freshly mapped memory, which is most
// of what a fresh buffer costs.
bool copy_into_room(JSCValue* room, const void* data, gsize size) {
    if (!room || !jsc_value_is_array_buffer(room) || jsc_value_array_buffer_get_size(room) < size) return false;
    if (size == 0) return true;
    gsize capacity = 0;
    void* at = jsc_value_array_buffer_get_data(room, &capacity);
    if (!at || capacity < size) return false;
    std::memcpy(at, data, size);
    return true;
}

void warn_and_clear(JSCContext* ctx) {
    if (JSCException* e = jsc_context_get_exception(ctx)) {
        g_warning("the page refused an event take: %s", jsc_exception_get_message(e));
        jsc_context_clear_exception(ctx);
    }
}

// Hands the take to the page; false when the page cannot take it (no
// channel yet, a document of another origin).
bool dispatch(WebKitWebPage* page, GVariant* params) {
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(qv::shell::webext::kTakeType))) return false;
    if (!ours(page)) {
        forget_page_side(page);
        return false;
    }
    PageSide* side = page_side(page);
    if (!side) return false;
    JSCContext* ctx = side->ctx;

    // The take's description, and its batches' column blocks in order.
    const gsize n = g_variant_n_children(params);
    std::string text;
    text.reserve(64 * n);
    std::vector<GVariant*> blocks;
    qv::shell::webext::begin_take_list(text);
    for (gsize i = 0; i < n; ++i) {
        gint64 count = 0;
        GVariant* block = nullptr;
        const char* name = nullptr;
        const char* json = nullptr;
        g_variant_get_child(params, i, "(x@ay&s&s)", &count, &block, &name, &json);
        if (count < 0) {
            qv::shell::webext::append_text_entry(text, name, json);
            g_variant_unref(block);
        } else {
            qv::shell::webext::append_batch_entry(text, name, count, g_variant_get_size(block));
            blocks.push_back(block);
        }
    }
    qv::shell::webext::end_take_list(text);

    JSCValue* arg = jsc_value_new_string(ctx, text.c_str());
    JSCValue* rooms = jsc_value_function_callv(side->prepare, 1, &arg);
    g_object_unref(arg);
    warn_and_clear(ctx);
    const bool taken = rooms && jsc_value_is_array(rooms);
    if (taken) {
        for (guint k = 0; k < blocks.size(); ++k) {
            gsize size = 0;
            const void* data = g_variant_get_fixed_array(blocks[k], &size, 1);
            JSCValue* room = jsc_value_object_get_property_at_index(rooms, k);
            if (!copy_into_room(room, data, size)) {
                JSCValue* own = array_buffer(ctx, data, size);
                jsc_value_object_set_property_at_index(rooms, k, own);
                g_object_unref(own);
            }
            if (room) g_object_unref(room);
        }
        JSCValue* result = jsc_value_function_callv(side->deliver, 0, nullptr);
        if (result) g_object_unref(result);
        warn_and_clear(ctx);
    }
    for (GVariant* block : blocks) g_variant_unref(block);
    if (rooms) g_object_unref(rooms);
    return taken;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    if (name && std::strcmp(name, qv::shell::webext::kFileMessage) == 0) {
        const bool taken = take_file(page, message);
        webkit_user_message_send_reply(
            message, webkit_user_message_new(qv::shell::webext::kFileMessage, g_variant_new_boolean(taken)));
        return TRUE;
    }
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
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
