/*
 * Ties one shared Client to the crash files in the data folder. Setting up stops the previous
 * client, checks the endpoint, publishes a new client, arms the fatal recorder and then queues
 * what earlier runs left behind; shutting down unpublishes the client before stopping it. Event
 * functions take a copy of the shared pointer, build an envelope and hand it to the sender thread,
 * so callers do no network work themselves.
 */
#include "crash_report.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <curl/curl.h>

#include "core/detail/crash_internal.hpp"

namespace qv::core::crash {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means it exists but
// may not be signalled by us. Zero and negative values are refused first because kill reads them
// as process groups.
bool process_alive(long pid) {
    if (pid <= 0) return false;
    if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Queues every crash recorded by an earlier run of the program.
void deliver_pending(Client& c, const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> found;
    // Paths are collected before any work because the loop below renames and removes entries,
    // which could disturb a running directory iteration.
    for (const auto& entry : fs::directory_iterator(dir, ec)) found.push_back(entry.path());
    std::vector<fs::path> renamed;
    for (const auto& p : found) {
        std::string name = p.filename().string();
        if (name.starts_with(".pending-") && name.ends_with(".json")) {
            // .pending-<pid>-<event id>.json: the pre-opened file of a run.
            std::string_view rest = std::string_view(name).substr(9);
            auto dash = rest.find('-');
            long pid = 0;
            // For .pending-4711-ab12.json, rest is 4711-ab12.json: dash is 4, pid grows 4, 47,
            // 471, 4711, and id takes 14 - 4 - 1 - 5 = 4 characters, ab12, leaving off .json.
            for (char ch : rest.substr(0, dash)) pid = pid * 10 + (ch >= '0' && ch <= '9' ? ch - '0' : 0);
            if (dash == std::string_view::npos || process_alive(pid)) continue;  // a running instance's
            std::string id(rest.substr(dash + 1, rest.size() - dash - 1 - 5));
            if (fs::file_size(p, ec) == 0 || ec) {
                fs::remove(p, ec);
                continue;
            }
            fs::path to = dir / (id + ".crash.json");
            fs::rename(p, to, ec);
            if (ec) continue;
            renamed.push_back(to);
        }
    }
    // The listing predates the renames, so the new names are added by hand; the old .pending-
    // names fail the suffix test below.
    found.insert(found.end(), renamed.begin(), renamed.end());
    for (const auto& p : found) {
        std::string name = p.filename().string();
        if (!name.ends_with(".crash.json")) continue;
        if (!fs::exists(p, ec)) continue;
        std::string id = name.substr(0, name.size() - 11);
        auto text = read_file(p);
        if (!text) continue;
        while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
        if (!nlohmann::json::accept(*text)) {  // cut short while being written
            fs::remove(p, ec);
            continue;
        }
        c.enqueue(Job{envelope(c.dsn(), id, *text), p});
    }
}

}  // namespace

std::expected<void, std::string> init(Options options) {
    static std::once_flag curl_once;
    // Replace any earlier set-up first.
    shutdown(std::chrono::milliseconds(0));
    if (options.dsn.empty()) return {};  // reporting off: nothing is sent or recorded
    auto dsn = parse_dsn(options.dsn);
    if (!dsn) return std::unexpected(dsn.error());
    // Must come before the Client is built, because its thread calls curl_easy_init at once.
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (options.data_dir.empty()) options.data_dir = default_data_dir();
    std::error_code ec;
    fs::create_directories(options.data_dir, ec);
    if (ec)
        std::fprintf(stderr, "[crash-report] cannot create %s: %s\n", options.data_dir.c_str(), ec.message().c_str());
    auto c = std::make_shared<Client>(*dsn, options);
    set_client(c);
    // Without the data folder only the disk features are skipped; live events are still queued.
    // Arming comes first so that the recorder is prepared before a handler can run.
    if (options.install_fatal_handlers && !ec) {
        arm_fatal_recording(options.data_dir, options.release, options.environment);
        install_fatal_handlers();
    }
    if (options.deliver_pending && !ec) deliver_pending(*c, options.data_dir);
    return {};
}

std::expected<void, std::string> init_from_build_settings() {
    Options o;
    o.dsn = build_endpoint();
    return init(std::move(o));
}

bool enabled() { return client() != nullptr; }

std::string capture_message(std::string_view message, Level level) {
    auto c = client();
    if (!c) return {};
    std::string id = new_event_id();
    std::string event = message_event_json(id, message, level, c->options().release, c->options().environment);
    c->enqueue(Job{envelope(c->dsn(), id, event), {}});
    return id;
}

bool flush(std::chrono::milliseconds timeout) {
    auto c = client();
    return c ? c->flush(timeout) : true;
}

// Once the client is unpublished, capture_message returns an empty id; a caller still holding a
// copy can enqueue only until stop sets its flag.
void shutdown(std::chrono::milliseconds timeout) {
    std::shared_ptr<Client> c = take_client();
    disarm_fatal_recording();
    remove_fatal_handlers();
    if (c) c->stop(timeout);
}

[[noreturn]] void panic(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    if (auto c = client()) {
        std::string id = new_event_id();
        OJson e = event_base(id, Level::fatal, c->options().release, c->options().environment);
        e["exception"] =
            OJson{{"values", OJson::array({OJson{{"type", "panic"},
                                                 {"value", message},
                                                 {"mechanism", OJson{{"type", "panic"}, {"handled", false}}}}})}};
        std::string event = dump(e);
        // Kept on disk until delivered, so a failed send is retried next start.
        fs::path file = c->options().data_dir / (id + ".crash.json");
        // deliver_pending ignores names ending in .tmp, so a file cut short here is not taken for
        // a crash; the rename gives it the final name after the stream has closed.
        fs::path tmp = c->options().data_dir / ("." + id + ".tmp");
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << event << '\n';
        }
        std::error_code ec;
        fs::rename(tmp, file, ec);
        c->enqueue(Job{envelope(c->dsn(), id, event), ec ? fs::path{} : file});
        c->flush(std::chrono::seconds(2));
    }
    // _Exit runs no destructors or exit handlers, so the recorder is disarmed by hand. If the
    // flush timed out, the crash file is still there for the next start.
    disarm_fatal_recording();
    std::_Exit(101);
}

}  // namespace qv::core::crash
