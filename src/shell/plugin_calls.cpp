// The "plugin:<plugin>|<op>" calls, answered here once the window's
// permissions allowed them (plugin_ops.hpp lists the operations).
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "shell/detail/shell_impl.hpp"
#include "shell/dialogs.hpp"
#include "shell/reveal.hpp"
#include "shell/webext/messages.hpp"

namespace qv::shell {

namespace {

// What one hand-over keeps between sending the message and getting the page's reply.
// hand_file_to_page allocates it, and on_file_taken takes it over, answers the call from it and
// frees it.
struct FileHandOver {
    std::shared_ptr<std::atomic<bool>> alive;
    std::function<void(core::CommandResult)> answer;
    // The number sent in the message with the descriptor and repeated in the answer as "stream",
    // so the page can match the two.
    std::uint64_t id = 0;
    std::uint64_t size = 0;
};

// Finishes the call that hand_file_to_page began. A boolean true from the page gives an answer
// such as {"size":2048,"stream":3}; a failed send, a reply of another type or false gives the
// failure text.
void on_file_taken(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<FileHandOver> h(static_cast<FileHandOver*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
    bool taken = false;
    if (reply) {
        GVariant* p = webkit_user_message_get_parameters(reply);
        // The parameters may be null and may hold any type, so both are tested before the boolean
        // is read. They belong to the reply and go with it, which is why the value is taken before
        // the unref.
        taken = p && g_variant_is_of_type(p, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(p);
        g_object_unref(reply);
    }
    g_clear_error(&error);
    if (!taken) return h->answer(std::unexpected(std::string("the page cannot read files piece by piece")));
    h->answer(Json{{"stream", h->id}, {"size", h->size}}.dump());
}

}  // namespace

// Sends the open file's descriptor to the page's extension and leaves the answer to on_file_taken.
// Each early return answers the call itself, so `answer` runs once on whichever way is taken.
void Shell::Impl::hand_file_to_page(platform::OpenedFile file, std::function<void(core::CommandResult)> answer) {
    if (!view) return answer(std::unexpected(std::string("the window is gone")));
    GUnixFDList* fds = g_unix_fd_list_new();
    GError* error = nullptr;
    // The list keeps a duplicate; ours closes with `file`.
    if (g_unix_fd_list_append(fds, file.fd.get(), &error) < 0) {
        // The text is copied out first, because clearing the error frees error->message.
        std::string msg =
            std::string("cannot hand the file to the page: ") + (error ? error->message : "unknown error");
        g_clear_error(&error);
        g_object_unref(fds);
        return answer(std::unexpected(msg));
    }
    const std::uint64_t id = next_file_stream++;
    // The message holds its own reference to the list, so ours is dropped right after. The cast
    // matters: "t" reads a 64-bit value from variable arguments, where nothing converts the type.
    WebKitUserMessage* message =
        webkit_user_message_new_with_fd_list(webext::kFileMessage, g_variant_new("(t)", static_cast<guint64>(id)), fds);
    g_object_unref(fds);
    webkit_web_view_send_message_to_page(view, message, nullptr, on_file_taken,
                                         new FileHandOver{alive, std::move(answer), id, file.size});
}

// Picks the branch by plug-in name, then by operation. The order of the fs branches matters: a
// stream read is tried first, then a read through a URL, and what is left goes to fs_operation. A
// branch that moves `answer` into a later call must return at once, since the moved function can't
// be called again here.
void Shell::Impl::handle_plugin(const std::string& plugin, const std::string& op, Json args,
                                std::function<void(core::CommandResult)> answer) {
    const std::string cmd = "plugin:" + plugin + "|" + op;
    // Holds `answer` and `cmd` by reference, so it may be called only before this function returns
    // and before `answer` is moved away.
    auto unsupported = [&] { answer(std::unexpected(cmd + " is not supported")); };
    // When webext_ready is false, a stream call fails this test and is caught by the next branch,
    // which answers with a URL.
    if (plugin == "fs" && op == "read_file" && read_file_as_stream(args) && webext_ready) {
        // Large logs: the page's extension reads the open file straight into
        // the page's buffers, a piece at a time, with no copy held here.
        run_blocking([this, args = std::move(args), answer = std::move(answer), alive = alive]() mutable {
            auto file = open_file_to_read(args, *scope);
            if (!file) return answer(std::unexpected(file.error()));
            // Shared: the main loop's calls are copyable, an open file is not.
            auto opened = std::make_shared<platform::OpenedFile>(std::move(*file));
            idle_call([this, alive, opened, answer = std::move(answer)]() mutable {
                // The flag is shared and so outlives the window. It is tested before any member is
                // touched, because `this` may no longer exist when this call runs.
                if (!*alive) return answer(std::unexpected(std::string("the window is gone")));
                hand_file_to_page(std::move(*opened), std::move(answer));
            });
        });
        return;
    }
    // Without the extension a stream comes as one fetch.
    if (plugin == "fs" && op == "read_file" && (read_file_as_url(args) || read_file_as_stream(args))) {
        // Large logs: the page fetches the bytes from our scheme as they are,
        // instead of a base64 text inside the JSON answer.
        run_blocking([this, args = std::move(args), answer = std::move(answer), alive = alive]() mutable {
            // The whole file is held in memory from here on, unlike the stream branch, which
            // carries only an open descriptor.
            auto bytes = read_file_bytes(args, *scope);
            if (!bytes) return answer(std::unexpected(bytes.error()));
            idle_call([this, alive, bytes = std::move(*bytes), answer = std::move(answer)]() mutable {
                if (!*alive) return;
                const std::uint64_t id = next_parked_file++;
                // Taken before the move below, which leaves `bytes` without its content.
                const std::size_t size = bytes.size();
                // Parked before the answer goes out, so the entry is there by the time the page
                // can fetch the URL that names it.
                parked_files[id] = std::move(bytes);
                answer(Json{
                    {"url", std::string(kOrigin) + std::string(kFilePathPrefix) + std::to_string(id)},
                    {"size",
                     size}}.dump());
            });
        });
        return;
    }
    if (plugin == "fs") {
        run_blocking(
            [this, op, args = std::move(args), answer = std::move(answer)] { answer(fs_operation(op, args, *scope)); });
        return;
    }
    if (plugin == "path") {
        answer(path_operation(op, args, cfg.folders));
        return;
    }
    if (plugin == "event") {
        // Each event operation needs the name, so a call without it gets the argument error even
        // when the operation is unknown. Success also proves that `args` is an object, which the
        // lookups below rely on.
        auto event = arg_string(cmd, args, "event");
        if (!event) return answer(std::unexpected(event.error()));
        if (op == "listen") {
            auto h = args.find("handler");
            // A listener id is a whole number from 0 up: 7 passes, while -1, 7.5 and "7" are
            // refused.
            if (h == args.end() || !h->is_number_unsigned())
                return answer(
                    std::unexpected("invalid args `handler` for command `" + cmd + "`: expected a listener id"));
            listeners[*event].insert(h->get<std::uint64_t>());
            return answer(std::to_string(h->get<std::uint64_t>()));
        }
        if (op == "unlisten") {
            auto h = args.find("eventId");
            if (h == args.end() || !h->is_number_unsigned())
                return answer(
                    std::unexpected("invalid args `eventId` for command `" + cmd + "`: expected a listener id"));
            // An unknown event or id is no error; the call still answers null. An event whose last
            // listener goes is erased, so no empty entry stays behind.
            if (auto it = listeners.find(*event); it != listeners.end()) {
                it->second.erase(h->get<std::uint64_t>());
                if (it->second.empty()) listeners.erase(it);
            }
            return answer(std::string("null"));
        }
        if (op == "emit" || op == "emit_to") {
            auto p = args.find("payload");
            // A missing payload is sent as null. Invalid UTF-8 is replaced, because dump would
            // otherwise throw on it.
            std::string payload = p == args.end() ? "null" : p->dump(-1, ' ', false, Json::error_handler_t::replace);
            self->emit(*event, std::move(payload));
            return answer(std::string("null"));
        }
        return unsupported();
    }
    if (plugin == "app") {
        const auto& pkg = cfg.context.package;
        if (op == "version") return answer(json_string(pkg.version));
        if (op == "name") return answer(json_string(pkg.product_name));
        if (op == "identifier") return answer(json_string(pkg.identifier));
        return unsupported();
    }
    if (plugin == "window") {
        // A label that is absent or not a text means this window. Any other name than the
        // configured one is refused below.
        auto label = args.is_object() && args.contains("label") && args["label"].is_string()
                         ? args["label"].get<std::string>()
                         : cfg.context.window.label;
        if (label != cfg.context.window.label) return answer(std::unexpected("window not found: " + label));
        if (!window) return answer(std::unexpected(std::string("window not found: ") + label));
        if (op == "show") {
            gtk_widget_show(window);
            if (cfg.context.window.focus) gtk_window_present(GTK_WINDOW(window));
            return answer(std::string("null"));
        }
        if (op == "close" || op == "destroy") {
            // Answer first: the page goes away with the window.
            answer(std::string("null"));
            gtk_widget_destroy(window);
            return;
        }
        return unsupported();
    }
    if (plugin == "window-state") {
        if (op == "filename") return answer(json_string(kWindowStateFile));
        if (op == "restore_state") return answer(restore_state(args));
        if (op == "save_window_state") {
            auto r = save_state();
            if (!r) return answer(std::unexpected(r.error()));
            return answer(std::string("null"));
        }
        return unsupported();
    }
    if (plugin == "opener") {
        if (op == "open_url") {
            auto url = arg_string(cmd, args, "url");
            if (!url) return answer(std::unexpected(url.error()));
            // Checked before the launch, so a refused URL never reaches the desktop's default
            // application.
            if (auto ok = check_open_url(*url); !ok) return answer(std::unexpected(ok.error()));
            GError* err = nullptr;
            if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
                std::string msg = "cannot open " + *url + ": " + (err ? err->message : "unknown error");
                g_clear_error(&err);
                return answer(std::unexpected(msg));
            }
            return answer(std::string("null"));
        }
        if (op == "reveal_item_in_dir") {
            auto path = arg_string(cmd, args, "path");
            if (!path) return answer(std::unexpected(path.error()));
            // The scope decides before the job starts, and the job carries the checked path
            // instead of the text the page sent.
            auto checked = scope->check(op, *path);
            if (!checked) return answer(std::unexpected(checked.error()));
            run_blocking([path = *checked, answer = std::move(answer)] {
                auto shown = reveal_in_file_manager(path);
                answer(shown ? core::CommandResult(std::string("null")) : std::unexpected(shown.error()));
            });
            return;
        }
        return unsupported();
    }
    if (plugin == "dialog") {
        // The dialog gets the window as its parent, or none when the window is gone.
        DialogRequest req{op, std::move(args), window ? GTK_WINDOW(window) : nullptr};
        run_dialog(std::move(req), [this, answer = std::move(answer)](DialogResult r) {
            if (!r) return answer(std::unexpected(r.error()));
            // The grants come before the answer, so the page can use a chosen path in its very
            // next fs call.
            for (const auto& [path, recursive] : r->granted) scope->grant_path(path, recursive);
            answer(std::move(r->json));
        });
        return;
    }
    unsupported();
}

}  // namespace qv::shell
