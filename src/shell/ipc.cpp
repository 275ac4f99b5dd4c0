// Calls from the page: the "ipc" script message handler, the reply that
// reaches the page exactly once on the main thread, and the routing of a call
// to the plug-in operations or to the program's command handler.
#include "shell/detail/shell_impl.hpp"

#include "platform/files.hpp"

namespace qv::shell {

namespace {

// The page's reply channel for one call: answered exactly once, on the main
// thread. A call dropped without an answer still gets one.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        if (reply_) {
            // Only reached on the main thread (see make_reply).
            webkit_script_message_reply_return_error_message(reply_, "the call ended without an answer");
            release();
        }
    }
    void answer(const core::CommandResult& r) {
        if (!reply_) return;
        if (r) {
            // JSON text never holds a raw NUL, so a C string carries it whole.
            JSCValue* v = jsc_value_new_string(context_, r->c_str());
            webkit_script_message_reply_return_value(reply_, v);
            g_object_unref(v);
        } else {
            // An error text may quote what the page sent, NULs included: they are
            // shown, so that the C string carries the whole text.
            webkit_script_message_reply_return_error_message(reply_, platform::visible_nul(r.error()).c_str());
        }
        release();
    }

private:
    void release() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
        reply_ = nullptr;
        context_ = nullptr;
    }
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

}  // namespace

std::function<void(core::CommandResult)> Shell::Impl::make_reply(WebKitScriptMessageReply* reply, JSCContext* ctx) {
    auto pending = std::shared_ptr<PendingReply>(new PendingReply(reply, ctx), [](PendingReply* p) {
        // The last holder may be a worker thread: the WebKit objects are
        // released on the main thread.
        idle_call([p] { delete p; });
    });
    return [pending, this, alive = alive](core::CommandResult r) {
        if (is_main()) {
            pending->answer(r);
            return;
        }
        idle_call([pending, r = std::move(r)] { pending->answer(r); });
    };
}

void Shell::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto answer = make_reply(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        answer(std::unexpected(std::string("invalid IPC message: expected JSON text")));
        return;
    }
    char* text = jsc_value_to_string(value);
    // Repeated keys are noted: a record that refuses them (a repeated field)
    // would otherwise see only the last value.
    std::vector<std::string> repeated;
    Json msg = core::parse_json_noting_repeats(text, repeated);
    g_free(text);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
        answer(std::unexpected(std::string("invalid IPC message: expected {cmd, args}")));
        return;
    }
    std::string name = msg["cmd"].get<std::string>();
    Json args = msg.contains("args") ? std::move(msg["args"]) : Json::object();
    if (args.is_null()) args = Json::object();
    std::vector<std::string> repeated_in_args;
    for (auto& p : repeated)
        if (p.starts_with("/args/")) repeated_in_args.push_back(p.substr(5));
    handle_call(std::move(name), std::move(args), std::move(answer), std::move(repeated_in_args));
}

void Shell::Impl::handle_call(std::string name, Json args, std::function<void(core::CommandResult)> answer,
                              std::vector<std::string> repeated_keys) {
    std::string plugin, op;
    if (split_plugin_call(name, plugin, op)) {
        if (auto ok = check_operation(cfg.context.window.label, plugin, op); !ok) {
            answer(std::unexpected(ok.error()));
            return;
        }
        handle_plugin(plugin, op, std::move(args), std::move(answer));
        return;
    }
    if (command_handler) {
        core::CommandCall call{name, std::move(args), false, answer, std::move(repeated_keys)};
        if (command_handler(std::move(call))) return;
    }
    answer(std::unexpected("Command " + name + " not found"));
}

gboolean Shell::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer data) {
    static_cast<Shell::Impl*>(data)->on_message(value, reply);
    return TRUE;
}

}  // namespace qv::shell
