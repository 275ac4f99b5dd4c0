// Crash reports against a receiver on loopback: envelopes, the endpoint
// setting, sentry_test_event, and fatal errors recorded and delivered at the
// next start (through a probe program that really crashes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/commands.hpp"
#include "core/crash_report.hpp"
#include "loopback_receiver.hpp"

extern char** environ;

using namespace qv::core;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Envelope {
    json header, item, event;
};

Envelope parse_envelope(const std::string& body) {
    Envelope e;
    auto l1 = body.find('\n');
    auto l2 = body.find('\n', l1 + 1);
    e.header = json::parse(body.substr(0, l1));
    e.item = json::parse(body.substr(l1 + 1, l2 - l1 - 1));
    std::string rest = body.substr(l2 + 1);
    std::size_t len = e.item.value("length", rest.size());
    EXPECT_LE(len, rest.size());
    e.event = json::parse(rest.substr(0, len));
    return e;
}

const std::regex kRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
const std::regex kEventId(R"([0-9a-f]{32})");

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qv-crash-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path path;
};

// Runs the probe; returns its wait status.
int run_probe(const std::string& mode, const fs::path& dir, const std::string& dsn) {
    std::string exe = QV_CRASH_PROBE;
    std::vector<std::string> args{exe, mode, dir.string(), dsn};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

class CrashReportTest : public ::testing::Test {
protected:
    void TearDown() override { crash::shutdown(0ms); }
    crash::Options options(const std::string& dsn) {
        crash::Options o;
        o.dsn = dsn;
        o.data_dir = dir.path;
        return o;
    }
    qv::test::LoopbackReceiver receiver;
    TempDir dir;
};

}  // namespace

TEST(CrashDsn, ParsesTheServiceForms) {
    auto d = crash::parse_dsn("https://0123abcd@o17.ingest.example.invalid/4505");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->envelope_url(), "https://o17.ingest.example.invalid:443/api/4505/envelope/");
    EXPECT_EQ(d->auth_header(),
              "Sentry sentry_version=7, sentry_client=quorvane-native/" QUORVANE_VERSION ", sentry_key=0123abcd");
    auto p = crash::parse_dsn("http://key:secret@127.0.0.1:9000/sub/path/7/");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->envelope_url(), "http://127.0.0.1:9000/sub/path/api/7/envelope/");
    EXPECT_EQ(p->public_key, "key");
    EXPECT_EQ(p->secret_key, "secret");
    auto v6 = crash::parse_dsn("http://k@[::1]:8080/3");
    ASSERT_TRUE(v6) << v6.error();
    EXPECT_EQ(v6->envelope_url(), "http://[::1]:8080/api/3/envelope/");
}

TEST(CrashDsn, RefusesMalformedEndpoints) {
    const std::pair<const char*, const char*> table[] = {
        {"not a dsn", "contains a blank or control character"},
        {"sentry.example.invalid/1", "not a URL"},
        {"ftp://k@h/1", "unsupported scheme (expected https or http)"},
        {"https://h.example.invalid/1", "missing public key"},
        {"https://@h.example.invalid/1", "missing public key"},
        {"https://k@/1", "missing host"},
        {"https://k@h.example.invalid", "missing project id"},
        {"https://k@h.example.invalid/", "missing project id"},
        {"https://k@h.example.invalid:99999/1", "invalid port"},
        {"https://k@h.example.invalid:8x/1", "invalid port"},
        {"https://k@h.example.invalid/1 ", "contains a blank or control character"},
    };
    for (const auto& [dsn, why] : table) {
        SCOPED_TRACE(dsn);
        auto r = crash::parse_dsn(dsn);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("invalid crash-report endpoint `") + dsn + "`: " + why);
    }
}

TEST_F(CrashReportTest, MalformedEndpointStopsInit) {
    auto r = crash::init(options("https://nokey.example.invalid/1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid crash-report endpoint `https://nokey.example.invalid/1`: missing public key");
    EXPECT_FALSE(crash::enabled());
}

TEST_F(CrashReportTest, EmptyEndpointTurnsReportingOff) {
    ASSERT_TRUE(crash::init(options("")));
    EXPECT_FALSE(crash::enabled());
    EXPECT_EQ(crash::capture_message("nothing", crash::Level::info), "");
    EXPECT_TRUE(crash::flush(100ms));
    EXPECT_TRUE(receiver.wait_for(1, 300ms).empty());
    EXPECT_TRUE(dir.names().empty());  // nothing recorded either
}

TEST_F(CrashReportTest, BuildSettingDefaults) {
    EXPECT_EQ(crash::default_release(), "quorvane@1.3.1291");
    EXPECT_EQ(crash::build_endpoint(), "");  // the repository's default: off
    crash::Options o;
    EXPECT_EQ(o.environment, "production");
    EXPECT_EQ(o.release, "quorvane@1.3.1291");
}

TEST_F(CrashReportTest, MessageReachesTheReceiverAsAnEnvelope) {
    std::string dsn = receiver.dsn("pubkey123", "42");
    ASSERT_TRUE(crash::init(options(dsn)));
    EXPECT_TRUE(crash::enabled());
    std::string id = crash::capture_message("hello from a test", crash::Level::warning);
    EXPECT_TRUE(std::regex_match(id, kEventId));
    auto reqs = receiver.wait_for(1, 120s);
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/42/envelope/");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-sentry-envelope");
    EXPECT_EQ(r.headers.at("x-sentry-auth"),
              "Sentry sentry_version=7, sentry_client=quorvane-native/1.3.1291, sentry_key=pubkey123");
    auto e = parse_envelope(r.body);
    EXPECT_EQ(e.header["event_id"], id);
    EXPECT_EQ(e.header["dsn"], dsn);
    EXPECT_TRUE(std::regex_match(e.header["sent_at"].get<std::string>(), kRfc3339));
    EXPECT_EQ(e.item["type"], "event");
    EXPECT_EQ(e.event["event_id"], id);
    EXPECT_EQ(e.event["release"], "quorvane@1.3.1291");
    EXPECT_EQ(e.event["environment"], "production");
    EXPECT_EQ(e.event["level"], "warning");
    EXPECT_EQ(e.event["message"], "hello from a test");
    EXPECT_EQ(e.event["platform"], "native");
    EXPECT_TRUE(std::regex_match(e.event["timestamp"].get<std::string>(), kRfc3339));
}

TEST_F(CrashReportTest, SentryTestEventCommandIsSentAndNotAwaited) {
    ASSERT_TRUE(crash::init(options(receiver.dsn())));
    struct Sink : EventSink {
        void emit(std::string_view, std::string) override {}
    } sink;
    struct Main : MainThread {
        void post(std::function<void()> f) override { f(); }
        void run_sync(std::function<void()> f) override { f(); }
        bool is_main_thread() const override { return true; }
    } main;
    AppState state;
    CommandTable table;
    add_commands(table);
    TaskPool pool(1);
    Dispatcher d(table, CommandContext{state, sink, main}, pool);
    std::optional<CommandResult> answer;
    ASSERT_TRUE(d.dispatch_command({"sentry_test_event", json::object(), false, [&](CommandResult r) { answer = r; }}));
    ASSERT_TRUE(answer.has_value());  // answered before dispatch returned
    EXPECT_EQ(**answer, "null");
    auto reqs = receiver.wait_for(1, 120s);
    ASSERT_EQ(reqs.size(), 1u);
    auto e = parse_envelope(reqs[0].body);
    EXPECT_EQ(e.event["message"], "Quorvane test event (native)");
    EXPECT_EQ(e.event["level"], "info");
    EXPECT_EQ(e.event["release"], "quorvane@1.3.1291");
    EXPECT_EQ(e.event["environment"], "production");
}

TEST_F(CrashReportTest, UnreachableServiceDoesNotBlockTheCaller) {
    // A service that takes the connection and never answers: the kernel
    // accepts into the backlog of a socket nobody accepts from. Delivered in
    // the caller's thread, five messages would take the sender's 30 s request
    // time-out each; queued, they return at once.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string dsn = "http://testkey@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/42";
    ASSERT_TRUE(crash::init(options(dsn)));
    auto captured = std::async(std::launch::async, [] {
        for (int i = 0; i < 5; ++i) crash::capture_message("lost", crash::Level::error);
    });
    // A bound only delivery in the caller's thread reaches (150 s), or a hang.
    EXPECT_EQ(captured.wait_for(60s), std::future_status::ready);
    // Closing the socket resets the waiting connections: the deliveries fail
    // and the queue empties.
    ::close(silent);
    captured.wait();
    EXPECT_TRUE(crash::flush(120s));
}

struct FatalCase {
    const char* mode;
    int signal;
    const char* type;
    const char* value_contains;
    const char* mechanism;
};

class FatalCrashTest : public CrashReportTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalCrashTest, IsRecordedAndDeliveredAtTheNextStart) {
    const FatalCase& c = GetParam();
    int status = run_probe(c.mode, dir.path, receiver.dsn());
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    auto names = dir.names();
    ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
    ASSERT_TRUE(names[0].ends_with(".crash.json")) << names[0];
    std::string id = names[0].substr(0, names[0].size() - 11);
    EXPECT_TRUE(receiver.requests().empty());  // recorded, not sent, at crash time

    // The next start delivers it and removes the file.
    ASSERT_TRUE(crash::init(options(receiver.dsn())));
    auto reqs = receiver.wait_for(1, 120s);
    ASSERT_EQ(reqs.size(), 1u);
    auto e = parse_envelope(reqs[0].body);
    EXPECT_EQ(e.header["event_id"], id);
    EXPECT_EQ(e.event["event_id"], id);
    EXPECT_EQ(e.event["level"], "fatal");
    EXPECT_EQ(e.event["release"], "quorvane@1.3.1291");
    EXPECT_EQ(e.event["environment"], "production");
    EXPECT_EQ(e.event["platform"], "native");
    EXPECT_TRUE(std::regex_match(e.event["timestamp"].get<std::string>(), kRfc3339));
    const auto& ex = e.event["exception"]["values"][0];
    EXPECT_EQ(ex["type"], c.type);
    EXPECT_NE(ex["value"].get<std::string>().find(c.value_contains), std::string::npos) << ex["value"];
    EXPECT_EQ(ex["mechanism"]["type"], c.mechanism);
    EXPECT_EQ(ex["mechanism"]["handled"], false);
    EXPECT_FALSE(ex["stacktrace"]["frames"].empty());
    ASSERT_TRUE(crash::flush(120s));
    names = dir.names();  // only this run's own pre-opened file is left
    ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
    EXPECT_TRUE(names[0].starts_with(".pending-" + std::to_string(getpid()) + "-"));
    crash::shutdown(0ms);
    EXPECT_TRUE(dir.names().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FatalCrashTest,
    ::testing::Values(FatalCase{"segv", SIGSEGV, "SIGSEGV", "Segmentation fault", "signalhandler"},
                      FatalCase{"abort", SIGABRT, "SIGABRT", "Aborted", "signalhandler"},
                      FatalCase{"terminate", SIGABRT, "std::terminate",
                                "terminate called after throwing an instance of 'std::runtime_error': boom",
                                "terminate"}),
    [](const auto& info) { return std::string(info.param.mode); });

TEST_F(CrashReportTest, PanicIsSentAtOnceAndExitsWith101) {
    int status = run_probe("panic", dir.path, receiver.dsn());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    auto reqs = receiver.wait_for(1, 120s);
    ASSERT_EQ(reqs.size(), 1u);
    auto e = parse_envelope(reqs[0].body);
    EXPECT_EQ(e.event["level"], "fatal");
    EXPECT_EQ(e.event["exception"]["values"][0]["type"], "panic");
    EXPECT_EQ(e.event["exception"]["values"][0]["value"], "Failed to setup app: test");
    EXPECT_EQ(e.event["release"], "quorvane@1.3.1291");
    EXPECT_TRUE(dir.names().empty());  // delivered: nothing left for the next start
}

TEST_F(CrashReportTest, CleanExitLeavesNothingBehind) {
    int status = run_probe("exit", dir.path, receiver.dsn());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(dir.names().empty());
    EXPECT_TRUE(receiver.requests().empty());
}

TEST_F(CrashReportTest, PendingFilesOfOtherRuns) {
    // pid 1 always runs: its pre-opened file is left alone. A dead run's empty
    // file is removed; a dead run's written one is delivered.
    std::ofstream(dir.path / ".pending-1-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.json").flush();
    std::ofstream(dir.path / ".pending-999999999-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.json").flush();
    {
        std::ofstream f(dir.path / ".pending-999999998-cccccccccccccccccccccccccccccccc.json");
        f << R"({"event_id":"cccccccccccccccccccccccccccccccc","level":"fatal","message":"x"})"
          << "\n";
    }
    {
        std::ofstream f(dir.path / "dddddddddddddddddddddddddddddddd.crash.json");
        f << R"({"event_id":"dddddddddddddddddddddddddddd)";  // cut short: dropped
    }
    ASSERT_TRUE(crash::init(options(receiver.dsn())));
    auto reqs = receiver.wait_for(1, 120s);
    ASSERT_TRUE(crash::flush(120s));
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(parse_envelope(reqs[0].body).header["event_id"], "cccccccccccccccccccccccccccccccc");
    auto names = dir.names();
    ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
    EXPECT_EQ(names[0], ".pending-1-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.json");
    EXPECT_TRUE(names[1].starts_with(".pending-" + std::to_string(getpid()) + "-"));
}
