// Discovery: the record rules, the state machine with a fake daemon, and the
// real thing (libavahi-client against an avahi-daemon and a python-zeroconf
// announcer in network namespaces of the test's own).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "capture/mdns.hpp"
#include "test_support.hpp"

namespace qv::capture {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordingSink;

// Exercises service discovery at three levels: building a record from a hand-made resolution,
// starting and stopping with a fake daemon, and complete runs over a real Avahi. In the
// fake-daemon tests a factory hands out a daemon whose browse() publishes its channel in a shared
// log; the test pushes events into that channel and reads the resulting lists from a recording
// sink. The lists arrive asynchronously, so a test waits for a list count before it inspects the
// newest one. Tests that start discovery successfully also stop it while the state and the sink
// still exist.
TEST(DiscoveredServiceRecord, BuiltFromAResolution) {
    ServiceResolved r;
    r.full_name = "Logger One._vorlix-log._tcp.local.";
    // Both trailing dots go: the expected host is "x.local". The instance name above keeps its
    // single final dot.
    r.host = "x.local..";
    r.port = 2518;
    r.addresses = {"192.0.2.2", "fe80::1%3"};
    // "empty=" and "flag" both give an empty value. The later "dup" wins but keeps the place of
    // the first, "=novalue" is dropped for its empty key, and "eq=a=b" splits at the first '='
    // only. The two bytes after "bin=" are not valid UTF-8, and that value comes out empty.
    r.txt = parse_txt_strings(
        {"bitrate=500000", "empty=", "flag", "dup=1", std::string("bin=\xff\xfe", 6), "dup=2", "=novalue", "eq=a=b"});
    const auto s = make_discovered_service(r);
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(discovered_service_json(s).dump(),
              R"({"instanceName":"Logger One._vorlix-log._tcp.local.","host":"x.local","port":2518,)"
              R"("addresses":["192.0.2.2","fe80::1%3"],)"
              R"("properties":{"bitrate":"500000","empty":"","flag":"","dup":"2","bin":"","eq":"a=b"}})");
}

TEST(DiscoveredServiceRecord, AddressText) {
    in6_addr a6{};
    in_addr a4{};
    struct Case {
        const char* text;
        std::uint32_t scope;
        const char* expected;
    };
    // Link-local is fe80::/10, which ends at febf:..., so febf::1 with scope 7 gets "%7" and
    // fec0::1 does not. Scope 0 names no interface, so even a link-local address stays bare.
    const Case v6[] = {
        {"fe80::1", 3, "fe80::1%3"},       {"fe80::1", 0, "fe80::1"},
        {"febf::1", 7, "febf::1%7"},       {"fec0::1", 7, "fec0::1"},  // not link-local
        {"2001:db8::5", 2, "2001:db8::5"},
    };
    for (const Case& c : v6) {
        ASSERT_EQ(::inet_pton(AF_INET6, c.text, &a6), 1);
        EXPECT_EQ(format_ip_address(AF_INET6, &a6, c.scope), c.expected);
    }
    ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.7", &a4), 1);
    // Scope 5 is passed on purpose: an IPv4 address ignores it.
    EXPECT_EQ(format_ip_address(AF_INET, &a4, 5), "192.0.2.7");
}

// A daemon whose browse events the test pushes by hand.
class FakeDaemon final : public MdnsDaemon {
public:
    // Shared between the test and the daemon, because the daemon itself is given away as a
    // unique_ptr. The counters stay readable after the daemon is destroyed.
    struct Log {
        int created = 0, browses = 0, stop_browses = 0, shutdowns = 0;
        std::shared_ptr<BrowseChannel> channel;
        std::string fail_at;  // "create", "accept", "browse"
    };
    explicit FakeDaemon(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    std::expected<void, std::string> set_accept_unsolicited(bool) override {
        if (log_->fail_at == "accept") return std::unexpected(std::string("refused"));
        return {};
    }
    std::expected<std::shared_ptr<BrowseChannel>, std::string> browse(std::string_view type) override {
        EXPECT_EQ(type, "_vorlix-log._tcp.local.");
        if (log_->fail_at == "browse") return std::unexpected(std::string("no browse"));
        ++log_->browses;
        // The same channel object goes to the caller and into the log, which is how a test gets at
        // the sending side.
        log_->channel = std::make_shared<BrowseChannel>();
        return log_->channel;
    }
    void stop_browse(std::string_view) override { ++log_->stop_browses; }
    void shutdown() override {
        ++log_->shutdowns;
        // Closing tells the reader that no more events will come. The channel is null if browse()
        // never succeeded.
        if (log_->channel) log_->channel->close();
    }

private:
    std::shared_ptr<Log> log_;
};

class Discovery : public ::testing::Test {
protected:
    // The returned factory holds this fixture by pointer and must not outlive it. A "create"
    // failure returns before the counter is raised, so "created" counts daemons really handed out.
    MdnsDaemonFactory factory() {
        return [this]() -> std::expected<std::unique_ptr<MdnsDaemon>, std::string> {
            if (log->fail_at == "create") return std::unexpected(std::string("no daemon"));
            ++log->created;
            return std::make_unique<FakeDaemon>(log);
        };
    }
    std::size_t lists() { return sink.named("mdns-services-changed").size(); }
    // Needs at least one recorded list, since back() on an empty vector is undefined.
    json last_list() { return sink.named("mdns-services-changed").back().payload; }
    // Waits for at least n lists since the test began, counting the empty one from the start. More
    // than n also passes, so exact counts need a check of their own.
    bool wait_lists(std::size_t n) {
        return sink.wait_until(
            [&](auto& ev) {
                std::size_t c = 0;
                for (auto& e : ev) c += e.name == "mdns-services-changed";
                return c >= n;
            },
            120s);
    }
    static ServiceResolved resolved(const std::string& label, std::uint16_t port) {
        return ServiceResolved{label + "._vorlix-log._tcp.local.", "h.local.", port, {"192.0.2.9"}, {}};
    }

    core::AppState state;
    RecordingSink sink;
    std::shared_ptr<FakeDaemon::Log> log = std::make_shared<FakeDaemon::Log>();
};

TEST_F(Discovery, StartSendsTheEmptyListAndChangesSendTheWholeList) {
    ASSERT_TRUE(start_mdns_discovery(state, sink, factory()));
    // Checked without waiting: the empty list has been sent by the time start returns.
    ASSERT_EQ(lists(), 1u);
    EXPECT_EQ(last_list(), json::array());

    log->channel->push(resolved("A", 1));
    ASSERT_TRUE(wait_lists(2));
    log->channel->push(resolved("B", 2));
    ASSERT_TRUE(wait_lists(3));
    EXPECT_EQ(last_list().size(), 2u);
    log->channel->push(resolved("A", 7));  // resolved again: replaced, still one record
    ASSERT_TRUE(wait_lists(4));
    EXPECT_EQ(last_list().size(), 2u);
    EXPECT_EQ(json::parse(discovered_services_json(state)).size(), 2u);

    log->channel->push(ServiceRemoved{"_vorlix-log._tcp.local.", "B._vorlix-log._tcp.local."});
    ASSERT_TRUE(wait_lists(5));
    ASSERT_EQ(last_list().size(), 1u);
    // Port 7 rather than 1 shows that the second resolution of A replaced the first.
    EXPECT_EQ(last_list()[0]["port"], 7);
    // A removal of an unknown name still sends the (unchanged) list.
    log->channel->push(ServiceRemoved{"_vorlix-log._tcp.local.", "Nobody._vorlix-log._tcp.local."});
    ASSERT_TRUE(wait_lists(6));
    EXPECT_EQ(last_list().size(), 1u);
    log->channel->push(OtherBrowseEvent{});
    log->channel->push(ServiceRemoved{"_vorlix-log._tcp.local.", "a._vorlix-log._tcp.local."});  // case matters
    ASSERT_TRUE(wait_lists(7));
    EXPECT_EQ(last_list().size(), 1u);
    // The fixture destroys the sink before the state, so discovery has to end here, while both are
    // alive.
    stop_mdns_discovery(state);
}

TEST_F(Discovery, RepeatedStartResendsWithoutASecondDaemonOrListener) {
    ASSERT_TRUE(start_mdns_discovery(state, sink, factory()));
    log->channel->push(resolved("A", 1));
    ASSERT_TRUE(wait_lists(2));
    ASSERT_TRUE(start_mdns_discovery(state, sink, factory()));
    // Three lists: the empty one, the one with A, and the current list sent again by the repeated
    // start.
    EXPECT_EQ(lists(), 3u);
    EXPECT_EQ(last_list().size(), 1u);
    EXPECT_EQ(log->created, 1);
    EXPECT_EQ(log->browses, 1);
    // One listener: a change gives exactly one list.
    log->channel->push(resolved("B", 2));
    ASSERT_TRUE(wait_lists(4));
    // The wait above returns at the fourth list. The pause gives a second listener, if there were
    // one, time to send a fifth.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lists(), 4u);
    stop_mdns_discovery(state);
}

TEST_F(Discovery, StopEmptiesTheListSilentlyAndLaterEventsAreDropped) {
    stop_mdns_discovery(state);  // without a start: nothing happens
    EXPECT_EQ(lists(), 0u);
    ASSERT_TRUE(start_mdns_discovery(state, sink, factory()));
    auto channel = log->channel;
    channel->push(resolved("A", 1));
    ASSERT_TRUE(wait_lists(2));
    stop_mdns_discovery(state);
    EXPECT_EQ(log->stop_browses, 1);
    EXPECT_EQ(log->shutdowns, 1);
    EXPECT_EQ(lists(), 2u) << "stop emits nothing";
    EXPECT_EQ(discovered_services_json(state), "[]");
    // An event that still reaches the state after the stop is dropped.
    auto mdns = mdns_state(state);
    // Calls the handler directly, past the closed channel, to show that the state itself refuses
    // events once browsing is off.
    handle_mdns_event(resolved("Late", 1), sink, *mdns);
    EXPECT_EQ(lists(), 2u);
    EXPECT_EQ(discovered_services_json(state), "[]");
}

TEST_F(Discovery, FailedStartsStayIdleAndALaterStartWorks) {
    const std::pair<const char*, const char*> cases[] = {
        {"create", "Failed to create mDNS daemon: no daemon"},
        {"accept", "Failed to set accept_unsolicited: refused"},
        {"browse", "Failed to start mDNS browse: no browse"},
    };
    // The same state goes through all three failures, so each round also shows that the one before
    // left nothing behind.
    for (const auto& [where, text] : cases) {
        SCOPED_TRACE(where);
        log->fail_at = where;
        auto r = start_mdns_discovery(state, sink, factory());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text);
        EXPECT_FALSE(mdns_state(state)->browsing);
        // No list goes out even in the "accept" and "browse" cases, where a daemon had already
        // been created.
        EXPECT_EQ(lists(), 0u);
    }
    log->fail_at.clear();
    EXPECT_TRUE(start_mdns_discovery(state, sink, factory()));
    EXPECT_EQ(lists(), 1u);
    stop_mdns_discovery(state);
}

// ---- against a real Avahi daemon ---------------------------------------------

std::string hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a negative char would index outside the table. The byte 0xfe
    // gives d[15] and d[14], "fe".
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Creates the directory on the first call and returns the same path afterwards. Call it before
// anything starts discovery against the real daemon, so that the address is in the environment
// when libdbus looks for it.
std::string bus_dir() {
    // libdbus reads the bus address once per process, so every test of this
    // process uses the same private path; nothing listens there unless a test
    // starts the bus.
    static char tmpl[] = "/tmp/qvmdns.XXXXXX";
    static const std::string dir = [] {
        // mkdtemp writes the final name into tmpl, so the array must be writable, and static for
        // the exit handler to read it.
        const char* d = ::mkdtemp(tmpl);
        if (!d) return std::string("/nonexistent");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + std::string(d) + "/bus.sock").c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(tmpl, ec);
        });
        return std::string(d);
    }();
    return dir;
}

// Returns the script's exit status, or -1 if it did not exit normally. The arguments pass through
// a shell, so the caller does the quoting.
int run_script(const std::string& args) {
    const int rc = std::system(("bash " QV_MDNS_NETNS_SCRIPT " " + args).c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class AvahiDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        dir = bus_dir();
        const int rc = run_script("start " + dir);
        // Set before the result is examined: GoogleTest runs TearDown even after a failed or
        // skipped SetUp, and a half-started world needs the stop too.
        started = true;
        // Status 77 is the script's way to say that namespaces cannot be made here, which skips
        // the test instead of failing it.
        if (rc == 77) {
            std::ifstream why(dir + "/skip-reason");
            std::string reason((std::istreambuf_iterator<char>(why)), {});
            GTEST_SKIP() << "cannot create network namespaces: " << reason;
        }
        ASSERT_EQ(rc, 0) << "the private Avahi world did not come up";
        std::ifstream env(dir + "/env");
        for (std::string line; std::getline(env, line);) {
            // Splits at the first '=', so a value may contain more of them; lines without one are
            // ignored.
            const auto eq = line.find('=');
            if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    void TearDown() override {
        stop_mdns_discovery(state);
        if (started) run_script("stop " + dir);
        std::error_code ec;
        for (const char* f : {"/bus.conf", "/avahi.conf", "/env", "/skip-reason", "/dbus.log", "/avahi.log",
                              "/announce.log", "/announce.stop", "/announce.ready"}) {
            std::filesystem::remove(dir + f, ec);
        }
    }
    std::size_t lists() { return sink.named("mdns-services-changed").size(); }

    std::string dir;
    bool started = false;
    std::map<std::string, std::string> vars;
    core::AppState state;
    RecordingSink sink;
};

TEST_F(AvahiDiscovery, ResolvesAnnouncedLoggerAndSeesItsGoodbye) {
    ASSERT_TRUE(start_mdns_discovery(state, sink));
    ASSERT_EQ(lists(), 1u);
    std::string txt;
    // Hex carries the bytes 0xff and 0xfe through the shell command line unharmed.
    for (std::string_view t : {"bitrate=500000", "empty=", "flag", "dup=1", "bin=\xff\xfe", "dup=2"})
        txt += " --txt-hex " + hex(t);
    ASSERT_EQ(run_script("announce " + dir + " --name 'Logger One' --server x.local. --port 2518" + txt), 0);

    // The scope is the interface index on the browsing side, because a link-local scope has
    // meaning only on the machine that uses it.
    const std::string ll = vars["PEER_LL"] + "%" + vars["BROWSER_IFINDEX"];
    // Searches backwards for the newest list and accepts it only with one record holding both
    // addresses. The IPv4 and link-local addresses may come in separate resolutions, so an earlier
    // list can be incomplete.
    auto complete = [&](const std::vector<testing::RecordedEvent>& ev) {
        for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
            if (it->name != "mdns-services-changed") continue;
            if (it->payload.size() != 1) return false;
            auto& a = it->payload[0]["addresses"];
            return std::find(a.begin(), a.end(), "192.0.2.2") != a.end() &&
                   std::find(a.begin(), a.end(), ll) != a.end();
        }
        return false;
    };
    ASSERT_TRUE(sink.wait_until(complete, 120s)) << "last list: " << sink.named("mdns-services-changed").back().payload;
    const json s = sink.named("mdns-services-changed").back().payload[0];
    EXPECT_EQ(s["instanceName"], "Logger One._vorlix-log._tcp.local.");
    EXPECT_EQ(s["host"], "x.local");
    EXPECT_EQ(s["port"], 2518);
    EXPECT_EQ(s["properties"], json::parse(R"({"bitrate":"500000","empty":"","flag":"","dup":"2","bin":""})"));
    EXPECT_EQ(json::parse(discovered_services_json(state)).size(), 1u);

    // A repeated start sends the list once more.
    const std::size_t before = lists();
    ASSERT_TRUE(start_mdns_discovery(state, sink));
    EXPECT_EQ(lists(), before + 1);

    // The goodbye removes it.
    std::ofstream(dir + "/announce.stop").close();
    // The empty list from the start cannot satisfy this, as later lists already follow it.
    ASSERT_TRUE(sink.wait_until(
        [](auto& ev) { return !ev.empty() && ev.back().name == "mdns-services-changed" && ev.back().payload.empty(); },
        120s));
    EXPECT_EQ(discovered_services_json(state), "[]");

    const std::size_t at_stop = lists();
    stop_mdns_discovery(state);
    EXPECT_EQ(lists(), at_stop);
}

TEST(AvahiDiscoveryWithoutDaemon, ReportsWhyItCannotStart) {
    bus_dir();  // a bus address where nothing listens
    core::AppState state;
    RecordingSink sink;
    auto r = start_mdns_discovery(state, sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to create mDNS daemon: ")) << r.error();
    // The reason's wording is left open, but some text must follow the prefix.
    EXPECT_GT(r.error().size(), std::string("Failed to create mDNS daemon: ").size()) << r.error();
    EXPECT_TRUE(sink.events().empty());
    EXPECT_EQ(discovered_services_json(state), "[]");
}

}  // namespace
}  // namespace qv::capture
