// End-to-end: the real passrelay binary, the simulated PassThru library, the wire
// protocol over the socket, and the library's call trace.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge_process.hpp"
#include "protocol/json.hpp"
#include "protocol/request_writer.hpp"
#include "protocol/response_reader.hpp"

#if defined(SIM_PASSTHRU_04) && defined(SIM_PASSTHRU_05)

namespace passrelay {
namespace {

using testing_support::BridgeProcess;
using testing_support::TempDir;

// One test parameter: a bridge binary, a simulated library of the same bitness, and the API
// version which that library must report.
struct Combo {
    const char* name;
    std::string bridge;
    std::string library;
    const char* api;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages; without
// it the parameter would appear as raw bytes.
void PrintTo(const Combo& c, std::ostream* os) { *os << c.name; }

// The two 32-bit entries exist only if the build defines both the 32-bit bridge and its library;
// otherwise the suite runs with the 64-bit pair alone.
std::vector<Combo> combos() {
    std::vector<Combo> v{{"bits64_api0404", PASSRELAY_64, SIM_PASSTHRU_04, "04.04"},
                         {"bits64_api0500", PASSRELAY_64, SIM_PASSTHRU_05, "05.00"}};
#if defined(PASSRELAY_32) && defined(SIM_PASSTHRU_04_32)
    v.push_back({"bits32_api0404", PASSRELAY_32, SIM_PASSTHRU_04_32, "04.04"});
    v.push_back({"bits32_api0500", PASSRELAY_32, SIM_PASSTHRU_05_32, "05.00"});
#endif
    return v;
}

// The trace: one JSON object per library call.
std::vector<json::Value> read_trace(const std::string& path) {
    std::vector<json::Value> out;
    std::string all = testing_support::read_file(path);
    std::size_t start = 0;
    while (start < all.size()) {
        auto nl = all.find('\n', start);
        // A last line without a newline is taken up to the end of the text. The trace may be read
        // while the bridge is still writing it, and a half-written record fails to parse and is
        // left out.
        if (nl == std::string::npos) nl = all.size();
        auto v = json::parse(std::string_view(all).substr(start, nl - start));
        if (v) out.push_back(std::move(*v));
        start = nl + 1;
    }
    return out;
}

// Returns a value as text for comparison: strings as they are, other values by their text or, if
// that is empty, by their unsigned number in decimal. A missing key gives "", just like an empty
// string.
std::string field(const json::Value& rec, std::string_view key) {
    for (const auto& [k, v] : rec.members)
        if (k == key) return v.kind == json::Kind::String ? v.text : v.text.empty() ? std::to_string(v.uint) : v.text;
    return "";
}

std::vector<std::string> calls(const std::vector<json::Value>& trace) {
    std::vector<std::string> out;
    for (const auto& r : trace) out.push_back(field(r, "fn"));
    return out;
}

// The pointer leads into `v` and is valid only as long as `v` lives unchanged; null means that the
// key is absent.
const json::Value* member(const json::Value& v, std::string_view key) {
    for (const auto& [k, m] : v.members)
        if (k == key) return &m;
    return nullptr;
}

// Gives each test its own folder for the socket, the trace and the output files, and the runner
// prefix for the binary under test. A test calls start() with a script for the simulated library,
// talks over the socket, and reads the trace afterwards to see which library calls were made.
class SimEndToEnd : public testing::TestWithParam<Combo> {
protected:
    void SetUp() override {
        auto runner = testing_support::runner_for(GetParam().bridge);
        // A skip in SetUp also keeps the test body from running, so prefix_ is set whenever a body
        // runs.
        if (!runner) GTEST_SKIP() << "this machine cannot run " << GetParam().bridge;
        prefix_ = *runner;
        trace_ = dir_.file("trace.jsonl");
        sock_ = dir_.file("b.sock");
    }
    // `env` is taken by value because the trace path and the script are added to it. Connecting is
    // tried only if the process could be started.
    bool start(BridgeProcess& p, const std::string& script, std::vector<std::string> env = {}) {
        env.push_back("SIM_PASSTHRU_TRACE=" + trace_);
        env.push_back("SIM_PASSTHRU_SCRIPT=" + script);
        return p.start(GetParam().bridge, {sock_}, dir_.path(), env, prefix_) && p.connect(sock_);
    }
    std::string open_line(std::uint64_t id, std::uint32_t protocol) {
        return write_request(id, req::Open{GetParam().library, protocol, 500000, 0});
    }
    // The ASSERT macros need a void function, so failures are recorded with EXPECT and data::None
    // is returned. The callers then stop at their own check for the expected alternative.
    static ResponseData ok_data(const std::optional<std::string>& line) {
        EXPECT_TRUE(line.has_value());
        if (!line) return data::None{};
        auto r = read_response(*line);
        EXPECT_TRUE(r.has_value()) << *line;
        if (!r) return data::None{};
        EXPECT_TRUE(std::holds_alternative<ResponseOk>(r->response)) << *line;
        if (!std::holds_alternative<ResponseOk>(r->response)) return data::None{};
        return std::get<ResponseOk>(r->response).data;
    }

    TempDir dir_;
    std::string trace_, sock_;
    std::vector<std::string> prefix_;
};

TEST_P(SimEndToEnd, OpenExchangeAndClose) {
    BridgeProcess p;
    // The script value 12345 is in thousandths of a volt and must come back as 12.345 in answer 3.
    // The rx entry supplies the frame that answer 5 returns.
    ASSERT_TRUE(start(p, "vbatt 12345;rx 7E8#0250030000000000 wait=30"));
    EXPECT_EQ(p.request(open_line(1, 5)), R"({"id":1,"status":"ok","data":null})");

    auto version = ok_data(p.request(write_request(2, req::ReadVersion{})));
    ASSERT_TRUE(std::holds_alternative<data::Version>(version));
    EXPECT_EQ(std::get<data::Version>(version).info.firmware_version, "SIM-FW 1.0");
    EXPECT_EQ(std::get<data::Version>(version).info.api_version, GetParam().api);

    EXPECT_EQ(p.request(write_request(3, req::ReadBatteryVoltage{})), R"({"id":3,"status":"ok","data":12.345})");
    EXPECT_EQ(p.request(write_request(4, req::SendMessage{0x7E0, {2, 0x10, 3}, false})),
              R"({"id":4,"status":"ok","data":null})");

    // The frame arrives 30 ms after the first waiting read; a 2 s read returns it.
    auto msgs = ok_data(p.request(write_request(5, req::ReadMessages{2000, 256, 64})));
    ASSERT_TRUE(std::holds_alternative<data::MessageList>(msgs));
    const auto& list = std::get<data::MessageList>(msgs).messages;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].arb_id, 0x7E8u);
    EXPECT_EQ(list[0].data, (Bytes{2, 0x50, 3, 0, 0, 0, 0, 0}));
    // data_size counts the identifier as well: 4 bytes plus 8 payload bytes.
    EXPECT_EQ(list[0].data_size, 12u);
    EXPECT_EQ(list[0].protocol_id, 5u);

    // Nothing more buffered: an empty list, which the desktop reader takes as a DeviceList.
    EXPECT_EQ(p.request(write_request(6, req::ReadMessages{0, 256, 64})), R"({"id":6,"status":"ok","data":[]})");
    // A second Open is refused and leaves the first connection in place, which the successful
    // Close after it confirms.
    EXPECT_EQ(p.request(write_request(7, req::Open{GetParam().library, 5, 500000, 0})),
              R"({"id":7,"status":"error","code":-1,"message":"Already connected"})");
    EXPECT_EQ(p.request(write_request(8, req::Close{})), R"({"id":8,"status":"ok","data":null})");
    EXPECT_EQ(p.request(write_request(9, req::GetDataRate{})),
              R"({"id":9,"status":"error","code":-1,"message":"Not connected"})");
    EXPECT_EQ(p.request(write_request(10, req::Shutdown{})), R"({"id":10,"status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);

    auto trace = read_trace(trace_);
    auto fns = calls(trace);
    // The library was opened by name-less PassThruOpen, connected, written to, and
    // closed before Close was answered (the worker is joined first).
    std::vector<std::string> wanted = {
        "load",          "PassThruOpen", "PassThruConnect", "PassThruStartMsgFilter", "PassThruDisconnect",
        "PassThruClose", "unload"};
    // Looks for the wanted names as a subsequence: `at` moves on only when the next wanted name
    // appears, and other calls in between are passed over. It reaches the full length only if the
    // whole list occurred in this order.
    std::size_t at = 0;
    for (const auto& fn : fns)
        if (at < wanted.size() && fn == wanted[at]) ++at;
    EXPECT_EQ(at, wanted.size()) << testing_support::read_file(trace_);
    bool wrote = false;
    for (const auto& r : trace) {
        std::string fn = field(r, "fn");
        // Either function counts as a write, so the same check serves both API versions.
        if (fn != "PassThruWriteMsgs" && fn != "PassThruQueueMsgs") continue;
        const auto* m = member(r, "msgs");
        ASSERT_TRUE(m && m->kind == json::Kind::Array && m->items.size() == 1);
        // Identifier 0x7E0 is written as four bytes, high byte first, followed by the payload 02
        // 10 03.
        EXPECT_EQ(field(m->items[0], "data"), "000007E0021003");
        wrote = true;
    }
    // Without this check, a trace with no write at all would pass, as the loop would have compared
    // nothing.
    EXPECT_TRUE(wrote);
}

TEST_P(SimEndToEnd, ClientGoneWhileConnectedTearsDown) {
    BridgeProcess p;
    ASSERT_TRUE(start(p, ""));
    EXPECT_EQ(p.request(open_line(1, 5)), R"({"id":1,"status":"ok","data":null})");
    // No Close or Shutdown is sent; the end of the connection alone has to bring about the
    // clean-up.
    p.close_socket();
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_TRUE(p.err().ends_with("[bridge] Message loop ended\n")) << p.err();
    auto fns = calls(read_trace(trace_));
    auto disc = std::find(fns.begin(), fns.end(), "PassThruDisconnect");
    ASSERT_NE(disc, fns.end());
    // The search starts at the disconnect, so a close that came before it would not count.
    EXPECT_NE(std::find(disc, fns.end(), "PassThruClose"), fns.end());
}

TEST_P(SimEndToEnd, OverflowSummaryAtClose) {
    BridgeProcess p;
    // With room for 4 records, a flood of 100 frames leaves the newest 4 and drops 96.
    ASSERT_TRUE(start(p, "flood 100", {"PASSRELAY_RX_CAPACITY=4"}));
    EXPECT_EQ(p.request(open_line(1, 5)), R"({"id":1,"status":"ok","data":null})");
    auto msgs = ok_data(p.request(write_request(2, req::ReadMessages{2000, 256, 64})));
    ASSERT_TRUE(std::holds_alternative<data::MessageList>(msgs));
    EXPECT_EQ(std::get<data::MessageList>(msgs).messages.size(), 4u);
    EXPECT_EQ(p.request(write_request(3, req::Close{})), R"({"id":3,"status":"ok","data":null})");
    // The worker is joined before Close is answered, so its summary is already in the file when
    // this reads it.
    std::string err = p.err();
    EXPECT_NE(err.find("[bridge-worker] RX buffer dropped 96 frame(s); high-water mark 4 / 4\n"), std::string::npos)
        << err;
    // Overflow lines appear when the count reaches a power of two: 1, 2, 4 and so on up to 64. The
    // next would be 128, which 96 drops do not reach.
    EXPECT_NE(err.find("[bridge-worker] RX buffer overflow; dropped 64 frame(s)\n"), std::string::npos);
}

// A large backlog is handed out in answers that stay under the client's line limit,
// in order and without loss.
TEST_P(SimEndToEnd, ReadMessagesAnswersStayUnderTheLineLimit) {
    BridgeProcess p;
    // Must match the flood count in the script below. The capacity of 100000 lies well above it,
    // so the buffer itself has no reason to drop a frame.
    constexpr std::uint64_t kFrames = 20000;
    ASSERT_TRUE(start(p, "flood 20000 id=0x18DAF110 len=64", {"PASSRELAY_RX_CAPACITY=100000"}));
    EXPECT_EQ(p.request(open_line(1, 5)), R"({"id":1,"status":"ok","data":null})");
    std::uint64_t next = 0;
    int answers = 0;
    // The limit on `id` ends the loop if frames go missing; the count check after it then fails
    // instead of the test running on forever.
    for (std::uint64_t id = 2; next < kFrames && id < 400; ++id) {
        auto line = p.request(write_request(id, req::ReadMessages{500, 256, 256}));
        ASSERT_TRUE(line.has_value());
        // read_line has removed the newline, which counts towards the budget, hence the 1.
        EXPECT_LE(line->size() + 1, kMessageListLineBudget);
        auto d = ok_data(line);
        if (!std::holds_alternative<data::MessageList>(d)) continue;  // an empty answer
        ++answers;
        for (const auto& m : std::get<data::MessageList>(d).messages) {
            ASSERT_EQ(m.data.size(), 64u);
            // The first two payload bytes carry the frame number, low byte first: frame 300
            // (0x012C) starts with 2C 01. The 20000 frames fit into 16 bits, so a lost, repeated
            // or swapped frame shows up at once.
            ASSERT_EQ(m.data[0], static_cast<std::uint8_t>(next)) << "frame " << next;
            ASSERT_EQ(m.data[1], static_cast<std::uint8_t>(next >> 8)) << "frame " << next;
            ++next;
        }
    }
    EXPECT_EQ(next, kFrames);
    EXPECT_GT(answers, 2);  // more than one answer was needed
    EXPECT_EQ(p.request(write_request(999, req::Shutdown{})), R"({"id":999,"status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);
}

// ISO 15765 messages carry the whole transport payload after the 4 identifier bytes;
// what cannot be sent whole is refused, never cut.
TEST_P(SimEndToEnd, Iso15765PayloadIsNeverTruncated) {
    // Uses protocol 6, ISO 15765, where the other tests open 5, plain CAN. The three sends cover
    // an ordinary payload of 20 bytes, the longest accepted one of 4095 bytes, and 4096, one byte
    // too many.
    BridgeProcess p;
    ASSERT_TRUE(start(p, ""));
    EXPECT_EQ(p.request(open_line(1, 6)), R"({"id":1,"status":"ok","data":null})");
    Bytes payload(20);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(p.request(write_request(2, req::SendMessage{0x7E0, payload, false})),
              R"({"id":2,"status":"ok","data":null})");
    EXPECT_EQ(p.request(write_request(20, req::SendMessage{0x7E0, Bytes(4095, 0x55), false})),
              R"({"id":20,"status":"ok","data":null})");
    auto big = p.request(write_request(3, req::SendMessage{0x7E0, Bytes(4096, 0x55), false}));
    ASSERT_TRUE(big.has_value());
    auto r = read_response(*big);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(std::holds_alternative<ResponseError>(r->response)) << *big;
    // Only the prefix is checked, so the rest of the error text may change freely.
    EXPECT_TRUE(std::get<ResponseError>(r->response).message.starts_with("ERR_")) << *big;
    EXPECT_EQ(p.request(write_request(4, req::Shutdown{})), R"({"id":4,"status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);
    // Collects the length of each write seen by the library: 20 + 4 = 24 and 4095 + 4 = 4099. A
    // third entry would mean that the refused message had been passed on after all.
    std::vector<std::string> lens;
    for (const auto& rec : read_trace(trace_)) {
        std::string fn = field(rec, "fn");
        if (fn != "PassThruWriteMsgs" && fn != "PassThruQueueMsgs") continue;
        const auto* m = member(rec, "msgs");
        ASSERT_TRUE(m && m->items.size() == 1);
        // Only the first write is compared byte by byte: the identifier, then 00 to 13 in hex,
        // which are the 20 payload bytes. The second is covered by its length.
        if (lens.empty()) {
            EXPECT_EQ(field(m->items[0], "data"), "000007E0000102030405060708090A0B0C0D0E0F10111213");
        }
        lens.push_back(field(m->items[0], "len"));
    }
    // The refused message never reached the library.
    EXPECT_EQ(lens, (std::vector<std::string>{"24", "4099"}));
}

// A fault thrown inside a vendor call ends that worker only; the bridge answers, empties
// the slot and keeps serving.
TEST_P(SimEndToEnd, VendorFaultEndsTheWorkerNotTheBridge) {
    BridgeProcess p;
    ASSERT_TRUE(start(p, "throw PassThruReadVersion"));
    EXPECT_EQ(p.request(open_line(1, 5)), R"({"id":1,"status":"ok","data":null})");
    // The exception unwinds the worker and closes the reply channel, so the waiting control thread
    // gets this text instead of an answer.
    EXPECT_EQ(p.request(write_request(2, req::ReadVersion{})),
              R"({"id":2,"status":"error","code":-1,"message":"Bridge worker terminated while processing request"})");
    EXPECT_EQ(p.request(write_request(3, req::ReadVersion{})),
              R"({"id":3,"status":"error","code":-1,"message":"Not connected"})");
    // The same process must accept a new connection; the script throws only in
    // PassThruReadVersion, so this Open goes through.
    EXPECT_EQ(p.request(open_line(4, 5)), R"({"id":4,"status":"ok","data":null})");
    EXPECT_EQ(p.request(write_request(5, req::Shutdown{})), R"({"id":5,"status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(p.err().find("[bridge-worker] worker thread ended by a fault: "), std::string::npos) << p.err();
}

// The device is closed and the library released whenever the connection ends.
void expect_device_closed(const std::vector<std::string>& fns, const std::string& trace) {
    // Each search starts where the previous one ended, which checks the order disconnect, close,
    // unload and not just their presence.
    auto disc = std::find(fns.begin(), fns.end(), "PassThruDisconnect");
    ASSERT_NE(disc, fns.end()) << trace;
    auto close = std::find(disc, fns.end(), "PassThruClose");
    ASSERT_NE(close, fns.end()) << trace;
    EXPECT_NE(std::find(close, fns.end(), "unload"), fns.end()) << trace;
}

// A client that asked and went away while the library was busy is a normal end: the
// worker is ended (device closed, library released) and the status is 0.
TEST_P(SimEndToEnd, ClientThatLeavesBeforeItsAnswerIsANormalEnd) {
    struct Case {
        const char* name;
        const char* script;
        // True when the request under test needs an existing connection; the first case tests Open
        // itself and must start without one.
        bool open_first;
        std::string request;
    };
    const Case cases[] = {
        {"answer to Open", "hang PassThruOpen 300", false, open_line(1, 5)},
        {"answer to a forwarded request", "hang PassThruIoctl:READ_VBATT 300", true,
         write_request(2, req::ReadBatteryVoltage{})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one trace path, and records left by the previous case could satisfy the
        // checks of this one.
        std::remove(trace_.c_str());
        BridgeProcess p;
        ASSERT_TRUE(start(p, c.script));
        if (c.open_first) {
            EXPECT_EQ(p.request(open_line(1, 5)), R"({"id":1,"status":"ok","data":null})");
        }
        // Sends without waiting for the answer, so that the socket is closed while the script
        // still holds up the library call.
        ASSERT_TRUE(p.send_line(c.request));
        p.close_socket();
        EXPECT_EQ(p.wait_exit(), 0);
        std::string err = p.err();
        EXPECT_EQ(err.find("Fatal error"), std::string::npos) << err;
        EXPECT_TRUE(err.ends_with("[bridge] Message loop ended\n")) << err;
        expect_device_closed(calls(read_trace(trace_)), testing_support::read_file(trace_));
    }
}

// A terminating signal ends the bridge like a client that went away: device closed,
// library released.
TEST_P(SimEndToEnd, TerminatingSignalClosesTheDevice) {
    // Each signal gets a fresh bridge. The client socket stays open throughout, so the signal is
    // the only reason for the process to end.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        std::remove(trace_.c_str());
        BridgeProcess p;
        ASSERT_TRUE(start(p, ""));
        EXPECT_EQ(p.request(open_line(1, 5)), R"({"id":1,"status":"ok","data":null})");
        ASSERT_EQ(::kill(p.pid(), sig), 0);
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_TRUE(p.err().ends_with("[bridge] Message loop ended\n")) << p.err();
        expect_device_closed(calls(read_trace(trace_)), testing_support::read_file(trace_));
    }
}

// While the library holds the worker up, the first signal cannot finish the clean-up;
// a further one ends the process by its default action instead of being swallowed.
TEST_P(SimEndToEnd, FurtherSignalEndsABridgeHeldUpByTheLibrary) {
    BridgeProcess p;
    // The hang is far longer than this test waits, so the call cannot return by itself and let a
    // normal clean-up finish.
    ASSERT_TRUE(start(p, "hang PassThruReadMsgs 600000"));
    EXPECT_EQ(p.request(open_line(1, 5)), R"({"id":1,"status":"ok","data":null})");
    // A "fault" record in the trace is taken as the sign that the scripted hang has begun.
    // Signalling before that could meet a worker that is still able to end normally.
    auto hung = [&] {
        auto fns = calls(read_trace(trace_));
        return std::find(fns.begin(), fns.end(), "fault") != fns.end();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!hung() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Shows the trace if the hang never began, since the signals below would then test something
    // else.
    ASSERT_TRUE(hung()) << testing_support::read_file(trace_);
    // Signals of one kind do not queue: keep sending until one finds the default action.
    for (int i = 0; i < 300 && !p.exited(); ++i) {
        // The child is reaped only by exited() in the loop condition. If it ends after that check,
        // its pid stays reserved, so kill still succeeds and cannot hit another process.
        ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // An end by the signal's default action gives 128 + 15 = 143, whereas a completed clean-up
    // would give 0.
    EXPECT_EQ(p.wait_exit(), 128 + SIGTERM);
    EXPECT_EQ(p.err().find("Message loop ended"), std::string::npos) << p.err();
}

// The parameter's name becomes the last part of the test name, so it must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sim, SimEndToEnd, testing::ValuesIn(combos()),
                         [](const testing::TestParamInfo<Combo>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace passrelay

#endif
