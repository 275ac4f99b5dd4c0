// The "plugin:<plugin>|<op>" calls, answered here once the window's
// permissions allowed them (plugin_ops.hpp lists the operations).
#include <gio/gio.h>

#include "shell/detail/shell_impl.hpp"
#include "shell/dialogs.hpp"
#include "shell/reveal.hpp"

namespace qv::shell {

void Shell::Impl::handle_plugin(const std::string& plugin, const std::string& op, Json args,
                                std::function<void(core::CommandResult)> answer) {
    const std::string cmd = "plugin:" + plugin + "|" + op;
    auto unsupported = [&] { answer(std::unexpected(cmd + " is not supported")); };
    if (plugin == "fs" && op == "read_file" && read_file_as_url(args)) {
        // Large logs: the page fetches the bytes from our scheme as they are,
        // instead of a base64 text inside the JSON answer.
        run_blocking([this, args = std::move(args), answer = std::move(answer), alive = alive]() mutable {
            auto bytes = read_file_bytes(args, *scope);
            if (!bytes) return answer(std::unexpected(bytes.error()));
            idle_call([this, alive, bytes = std::move(*bytes), answer = std::move(answer)]() mutable {
                if (!*alive) return;
                const std::uint64_t id = next_parked_file++;
                const std::size_t size = bytes.size();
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
        auto event = arg_string(cmd, args, "event");
        if (!event) return answer(std::unexpected(event.error()));
        if (op == "listen") {
            auto h = args.find("handler");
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
            if (auto it = listeners.find(*event); it != listeners.end()) {
                it->second.erase(h->get<std::uint64_t>());
                if (it->second.empty()) listeners.erase(it);
            }
            return answer(std::string("null"));
        }
        if (op == "emit" || op == "emit_to") {
            auto p = args.find("payload");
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
        DialogRequest req{op, std::move(args), window ? GTK_WINDOW(window) : nullptr};
        run_dialog(std::move(req), [this, answer = std::move(answer)](DialogResult r) {
            if (!r) return answer(std::unexpected(r.error()));
            for (const auto& [path, recursive] : r->granted) scope->grant_path(path, recursive);
            answer(std::move(r->json));
        });
        return;
    }
    unsupported();
}

}  // namespace qv::shell
