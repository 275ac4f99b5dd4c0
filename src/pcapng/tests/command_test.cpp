/*
 * Runs the parse_pcapng command through a real dispatcher and task pool, and checks the JSON
 * answer, the progress events and the error texts. The sink and main thread handed to the
 * dispatcher are small local implementations, so events can be inspected and main-thread work
 * needs no event loop. A test builds Commands, asks it for a dispatcher with a chosen path check,
 * writes capture files and sends requests through call, which turns the asynchronous answer into a
 * return value. The path check decides which files a request may reach; the second test
 * concentrates on that.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include "core/command_table.hpp"
#include "pcapng/commands.hpp"
#include "pcapng_writer.hpp"

using namespace qv::pcapng::testing;

namespace {
// Keeps events in arrival order. The mutex lets emit run on a pool thread while a test reads, so
// readers of events must take it too.
struct RecordingSink : qv::core::EventSink {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> events;
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(m);
        events.emplace_back(std::string(event), std::move(payload));
    }
};
// Runs posted work at once on the calling thread. Since is_main_thread is true on whichever thread
// asks, nothing waits for a loop that these tests do not run.
struct InlineMain : qv::core::MainThread {
    void post(std::function<void()> fn) override { fn(); }
    void run_sync(std::function<void()> fn) override { fn(); }
    bool is_main_thread() const override { return true; }
};

qv::core::CommandResult call(qv::core::Dispatcher& d, nlohmann::json args) {
    // The callback holds its own reference to the promise, so an answer arriving after the timeout
    // below still finds a live object, although this function has returned.
    auto answer = std::make_shared<std::promise<qv::core::CommandResult>>();
    auto fut = answer->get_future();
    EXPECT_TRUE(d.dispatch_command({"parse_pcapng", std::move(args), false,
                                    [answer](qv::core::CommandResult r) { answer->set_value(std::move(r)); }}));
    // A command that never answers fails here instead of holding the suite.
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return std::unexpected(std::string("no answer"));
    return fut.get();
}

// The page's scope as the program installs it: one folder, below which paths
// are resolved and allowed; the refusal text is the shell's.
auto scope_below(const std::filesystem::path& root) {
    // canonical needs an existing folder and throws otherwise, so create the root first. Resolving
    // it also makes it comparable with the resolved request paths.
    return [root = std::filesystem::canonical(root)](
               std::string_view op, std::string_view path) -> std::expected<std::filesystem::path, std::string> {
        const std::filesystem::path p(path);
        std::error_code ec;
        // Follows symlinks and folds ".." while tolerating a missing tail, so an absent file can
        // still be judged by its location.
        auto resolved = std::filesystem::weakly_canonical(p, ec);
        // With root /t/scope, the request /t/scope/../outside/a resolves to /t/outside/a, which
        // relative to the root is ../outside/a and is refused for its leading "..".
        const auto rel = resolved.lexically_relative(root);
        // rel.empty() has to be tested before rel.begin() is dereferenced. Relative requests are
        // refused even if they would resolve below the root.
        if (!p.is_absolute() || ec || rel.empty() || *rel.begin() == "..")
            return std::unexpected("fs." + std::string(op) + " not allowed on path " + std::string(path));
        // Hands back the resolved path, not the requested spelling, so the caller gets the
        // location that was checked.
        return resolved;
    };
}
using PathCheck = decltype(qv::core::CommandContext::check_page_path);

// The command table with parse_pcapng and what a dispatcher needs.
struct Commands {
    qv::core::CommandTable table;
    qv::core::AppState state;
    RecordingSink sink;
    InlineMain main;
    // Declared last and therefore destroyed first, while the sink and main thread that tasks may
    // use still exist.
    qv::core::TaskPool pool{2};
    Commands() { qv::pcapng::add_commands(table); }
    // A dispatcher whose page scope is `check` (unset: none).
    std::unique_ptr<qv::core::Dispatcher> dispatcher(PathCheck check) {
        qv::core::CommandContext ctx{state, sink, main};
        ctx.check_page_path = std::move(check);
        return std::make_unique<qv::core::Dispatcher>(table, std::move(ctx), pool);
    }
};
}  // namespace

TEST(ParsePcapngCommand, AnswersTheResultAndReportsProgress) {
    Commands c;
    auto& sink = c.sink;
    auto dispatcher =
        c.dispatcher([](std::string_view, std::string_view path) -> std::expected<std::filesystem::path, std::string> {
            return std::filesystem::path(path);
        });
    auto& d = *dispatcher;

    PcapngWriter w;
    w.section().interface(1, "eth0");
    // Fifty packets with one two-byte diagnostic message each, at increasing timestamps; the
    // result must list 50 messages.
    for (int i = 0; i < 50; ++i)
        w.packet(
            0, 1'000'000 + std::uint64_t(i),
            tcp_frame(ipv4({10, 0, 0, 2}), ipv4({10, 0, 0, 10}), 50000, 13400, doip_diag(0x0E80, 0x10, {0x3E, 0x00})));
    const auto path = temp_path("command.pcapng");
    w.write_to(path);

    // The extra key shows that unknown arguments are ignored.
    auto ok = call(d, {{"path", path}, {"unknown", 1}});
    ASSERT_TRUE(ok) << ok.error();
    auto result = nlohmann::json::parse(*ok);
    EXPECT_EQ(result["isotpMessages"].size(), 50u);
    EXPECT_EQ(result["metadata"]["interfaces"], nlohmann::json::array({"eth0"}));
    {
        std::lock_guard lock(sink.m);
        ASSERT_FALSE(sink.events.empty());
        EXPECT_EQ(sink.events.back().first, "pcapng-progress");
        auto last = nlohmann::json::parse(sink.events.back().second);
        EXPECT_EQ(last["percent"], 100);
        // Checked on the raw text because parsing loses the order: nlohmann::json sorts object
        // keys, which would put count before percent.
        EXPECT_EQ(sink.events.back().second.rfind("{\"percent\":", 0), 0u) << "key order percent, count";
    }
    std::filesystem::remove(path);

    auto missing = call(d, nlohmann::json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `path` for command `parse_pcapng`: command parse_pcapng missing required key path");
    auto unreadable = call(d, {{"path", std::filesystem::path(path).parent_path() / "qv-missing.pcapng"}});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Failed to read file metadata: No such file or directory");
}

TEST(ParsePcapngCommand, ReadsOnlyRegularFilesInThePagesScope) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-pcapng-scope-XXXXXX";
    const fs::path base = ::mkdtemp(tmpl);
    const fs::path inside = base / "scope", outside = base / "outside";
    fs::create_directories(inside);
    fs::create_directories(outside);
    PcapngWriter w;
    w.section().interface(1, "eth0");
    w.write_to((inside / "ok.pcapng").string());
    w.write_to((outside / "secret.pcapng").string());
    // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
    // command that simply opened it would run into the timeout in call.
    ASSERT_EQ(::mkfifo((inside / "pipe.pcapng").c_str(), 0600), 0);
    // The link's own name lies inside the scope but its target does not, so only a check that
    // follows links refuses it.
    fs::create_symlink(outside / "secret.pcapng", inside / "link.pcapng");
    fs::create_directory(inside / "folder.pcapng");

    Commands c;
    auto scoped = c.dispatcher(scope_below(inside));
    auto& d = *scoped;

    // The operation name comes from the command through the check's first argument; the path is
    // quoted as requested, not as resolved.
    const std::string refused = "fs.read_file not allowed on path ";
    struct Case {
        fs::path path;
        std::string error;  // empty: analysed
    };
    const Case cases[] = {
        {inside / "ok.pcapng", ""},
        // Outside the scope, existing or not, the answer is the same refusal.
        {outside / "secret.pcapng", refused + (outside / "secret.pcapng").string()},
        {outside / "missing.pcapng", refused + (outside / "missing.pcapng").string()},
        {"/etc/passwd", refused + "/etc/passwd"},
        {inside / ".." / "outside" / "secret.pcapng", refused + (inside / ".." / "outside" / "secret.pcapng").string()},
        {inside / "link.pcapng", refused + (inside / "link.pcapng").string()},
        {"relative.pcapng", refused + "relative.pcapng"},
        // Inside: only regular files, and a FIFO must not hold the command.
        {inside / "pipe.pcapng", "Failed to open file: not a regular file"},
        {inside / "folder.pcapng", "Failed to open file: not a regular file"},
        {inside / "missing.pcapng", "Failed to read file metadata: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = call(d, {{"path", c.path.string()}});
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.path << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error(), c.error) << c.path;
        }
    }

    // Without a scope nothing is read.
    auto unscoped = c.dispatcher({});
    // The same file was analysed under the scoped dispatcher, so the refusal here comes from the
    // unset check alone.
    auto r = call(*unscoped, {{"path", (inside / "ok.pcapng").string()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refused + (inside / "ok.pcapng").string());
    fs::remove_all(base);
}
