// Runs one native command outside the window, for tests of the interface
// that need the native answer to a real file (the in-memory host has none):
//
//   native-command [--allow PATH]... NAME [ARGS_JSON]
//
// The table holds the commands that need neither a window nor a device
// (pcapng analysis). The page's file scope holds exactly the --allow paths.
// Standard output: one JSON line per event the command sends,
// {"event":NAME,"payload":...}, then {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. Exit status 0 when the command answered
// (either way), 2 on a usage error.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/command_table.hpp"
#include "core/events.hpp"
#include "pcapng/commands.hpp"

namespace {

using qv::core::Json;

std::mutex out_mutex;

void print_line(const Json& j) {
    const std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// `value_json` is the command's or event's own JSON text, passed on as it
// stands (key order included), as the shell passes it to the page.
void print_raw(const Json& head, std::string_view key, std::string_view value_json) {
    std::string text = head.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.pop_back();  // the closing brace
    text += ",\"" + std::string(key) + "\":" + std::string(value_json) + "}";
    std::lock_guard lock(out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct PrintingSink final : qv::core::EventSink {
    void emit(std::string_view event, std::string payload_json) override {
        print_raw({{"event", std::string(event)}}, "payload", payload_json);
    }
};

// No event loop here: work meant for it runs on the calling thread.
struct InlineLoop final : qv::core::MainThread {
    void post(std::function<void()> fn) override { fn(); }
    void run_sync(std::function<void()> fn) override { fn(); }
    bool is_main_thread() const override { return true; }
};

int usage() {
    std::fputs("usage: native-command [--allow PATH]... NAME [ARGS_JSON]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::set<std::filesystem::path> allowed;
    int i = 1;
    for (; i < argc && std::string_view(argv[i]) == "--allow"; i += 2) {
        if (i + 1 >= argc) return usage();
        allowed.insert(std::filesystem::path(argv[i + 1]).lexically_normal());
    }
    if (i >= argc || argc - i > 2) return usage();
    const std::string name = argv[i];
    Json args = Json::object();
    if (i + 1 < argc) {
        args = Json::parse(argv[i + 1], nullptr, false);
        if (args.is_discarded()) {
            std::fprintf(stderr, "ARGS_JSON is not JSON: %s\n", argv[i + 1]);
            return 2;
        }
    }

    qv::core::CommandTable table;
    qv::pcapng::add_commands(table);
    const qv::core::CommandEntry* entry = table.find(name);
    if (!entry) {
        print_line({{"ok", false}, {"error", "unknown command " + name}});
        return 0;
    }
    qv::core::AppState state;
    PrintingSink sink;
    InlineLoop loop;
    qv::core::CommandContext ctx{state, sink, loop};
    ctx.check_page_path = [&](std::string_view op,
                              std::string_view path) -> std::expected<std::filesystem::path, std::string> {
        std::filesystem::path p = std::filesystem::path(path).lexically_normal();
        if (allowed.contains(p)) return p;
        return std::unexpected("fs." + std::string(op) + " not allowed on path " + std::string(path));
    };
    const qv::core::CommandResult r = entry->fn(ctx, qv::core::Args(name, &args));
    if (!r) {
        print_line({{"ok", false}, {"error", r.error()}});
        return 0;
    }
    print_raw({{"ok", true}}, "value", *r);
    return 0;
}
