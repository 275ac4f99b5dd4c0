// Connection start-up, requests and teardown, checked against the simulated
// library's call trace.
#include "test_util.hpp"

#include <thread>

namespace passrelay::j2534::testing {
namespace {

using nlohmann::json;

// Takes the trace by value, so the caller's copy keeps its entries. The order of what remains is
// unchanged, which lets a test compare call order after dropping entries whose presence or number
// doesn't matter to it.
std::vector<std::string> without(std::vector<std::string> seq, std::initializer_list<const char*> drop) {
    std::erase_if(seq, [&](const std::string& s) {
        // Each name is a C string compared with a std::string, so the text is compared and not the
        // pointer. An entry goes if it equals one of the names in full; a name that is merely part
        // of an entry doesn't match.
        for (auto d : drop)
            if (s == d) return true;
        return false;
    });
    return seq;
}

// Sets just the two rates and leaves the remaining options at their defaults, so a test that uses
// this helper asks for nothing beyond CAN FD.
CanOpenOptions fd_options(std::uint32_t nominal, std::uint32_t data) {
    CanOpenOptions o;
    o.nominal_bitrate = nominal;
    o.data_bitrate = data;
    return o;
}

// Pins the exact driver calls that open a CAN FD channel in both API generations. The first row
// expects five PassThruIoctl calls and the second three, because the second passes its resources
// with the connect call instead of setting them afterwards. A reordered, added or missing call
// fails the sequence comparison.
TEST(StartUp, OpenCanFdPerApiGeneration) {
    struct Row {
        Api api;
        std::vector<std::string> sequence;
        json resources;
    } rows[] = {
        {kApis[0],
         {"load", "PassThruOpen", "PassThruConnect", "PassThruIoctl", "PassThruIoctl", "PassThruIoctl",
          "PassThruStartMsgFilter", "PassThruStartMsgFilter", "PassThruIoctl", "PassThruIoctl"},
         nullptr},
        {kApis[1],
         {"load", "PassThruOpen", "PassThruConnect", "PassThruIoctl", "PassThruStartMsgFilter",
          "PassThruStartMsgFilter", "PassThruIoctl", "PassThruIoctl"},
         json::array({6, 14, 2000000})},
    };
    for (auto& row : rows) {
        // Declared before the session so that it is destroyed after it: the session's closing
        // calls at the end of the loop body still find the simulator in place. The other tests
        // keep this order too.
        SimAdapter sim;
        auto s = must_open(row.api.lib, CAN_FD_RAW, 0x900, fd_options(500000, 2000000));
        ASSERT_TRUE(s) << row.api.name;
        EXPECT_EQ(sim.sequence(), row.sequence) << row.api.name;
        auto connect = sim.calls("PassThruConnect");
        ASSERT_EQ(connect.size(), 1u) << "0x900 never opens a dedicated 29-bit channel";
        EXPECT_EQ(connect[0]["proto"], 0x8011);
        EXPECT_EQ(connect[0]["flags"], 0x900);
        if (row.api.api_0500) {
            EXPECT_EQ(connect[0]["resources"], row.resources);
            EXPECT_EQ(connect[0]["connector"], 1);
        }
        auto ioctls = sim.calls("PassThruIoctl");
        // 0x060E splits into the bytes 6 and 14, the same two numbers the other generation finds
        // in its resources array. Both forms therefore ask for the same pins, and this branch
        // checks that the older one sets the data rate first and the pins second.
        if (!row.api.api_0500) {
            EXPECT_EQ(ioctls[0]["params"], json::parse("[[32860,2000000]]"));  // SET 0x805C
            EXPECT_EQ(ioctls[1]["params"], json::parse("[[32769,1550]]"));     // SET 0x8001 = 0x060E
        }
        // Two pass filters are expected in a fixed order: the first for 11-bit identifiers, the
        // second for 29-bit ones, marked by 0x100 in its transmit flags. The indexes below depend
        // on that order, which the sequence comparison above has already checked.
        auto filters = sim.calls("PassThruStartMsgFilter");
        EXPECT_EQ(filters[0]["pattern"]["data"], "00000000");
        EXPECT_EQ(filters[1]["pattern"]["data"], "10DAF110");
        EXPECT_EQ(filters[1]["pattern"]["tx"], 0x100);
        if (!row.api.api_0500) {
            EXPECT_TRUE(filters[0]["flow"].is_null());
        }
        // loopback off, then read back
        EXPECT_EQ(ioctls[ioctls.size() - 2]["ioctl"], 2);
        EXPECT_EQ(ioctls.back()["ioctl"], 1);
    }
}

// The simulated driver accepts the 2000000 bit/s setting but reports 1000000 when asked for it.
// Opening has to fail on the difference, since a channel at the wrong data rate would otherwise
// look usable.
TEST(StartUp, FdRateReadBackMismatchCleansUp) {
    for (const Api& api : kApis) {
        SimAdapter sim("readback 0x805C 1000000");
        auto s = open_session(api.lib, CAN_FD_RAW, 0x900, fd_options(500000, 2000000));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "ERR_J2534_FD_CONFIG: ERR_J2534_FD_RATE: requested 2000000, driver reports 1000000");
        auto seq = sim.sequence();
        // Without this guard, end() - 3 would point before the start of a shorter trace. Only the
        // last three entries are compared because the calls leading up to the failure differ
        // between the API generations.
        ASSERT_GE(seq.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(seq.end() - 3, seq.end()),
                  (std::vector<std::string>{"PassThruDisconnect", "PassThruClose", "unload"}))
            << api.name;
    }
}

// Shows when a second channel for 29-bit identifiers is opened. Flag 0x800 asks for both
// identifier widths and leads to a second connect for CAN and ISO15765, but not for raw CAN FD.
// Adding 0x100, which makes 0x900, keeps CAN on a single channel as well.
TEST(StartUp, DedicatedExtendedChannel) {
    struct Row {
        std::uint32_t protocol;
        std::uint32_t flags;
        std::optional<CanOpenOptions> options;
        bool second;
    } rows[] = {
        {CAN, 0x800, std::nullopt, true},
        {ISO15765, 0x800, std::nullopt, true},
        {CAN_FD_RAW, 0x800, fd_options(500000, 2000000), false},
        {CAN, 0x900, std::nullopt, false},
    };
    for (auto& row : rows) {
        SimAdapter sim("rx 18DAF110#0102 on=ext");
        auto s = must_open(SIM_SIMPASSTHRU04, row.protocol, row.flags, row.options);
        ASSERT_TRUE(s);
        auto connects = sim.calls("PassThruConnect");
        ASSERT_EQ(connects.size(), row.second ? 2u : 1u) << row.protocol;
        // The session has to agree with the trace: an identifier for the extended channel is
        // stored exactly when a second connect took place. Reads and teardown below rely on that
        // channel being known.
        EXPECT_EQ(s->connection().extended_channel_id.has_value(), row.second);
        if (!row.second) continue;
        EXPECT_EQ(connects[1]["flags"], 0x100);
        auto filters = sim.calls("PassThruStartMsgFilter");
        // The last filter must carry the channel number returned by the second connect. A filter
        // started on the main channel by mistake would have the same pattern, so the pattern check
        // alone would not notice.
        EXPECT_EQ(filters.back()["ch"], connects[1]["ch"]);
        EXPECT_EQ(filters.back()["pattern"]["data"], "10DAF110");
        // Frames of the 29-bit channel are read after the main channel.
        auto r = read_msgs_batch(s->connection(), 0, 16, 1);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->front().arb_id, 0x18DAF110u);
        // Teardown is called here explicitly because the session's destructor would run only at
        // the end of the loop body, too late for the disconnect order to be checked.
        s->teardown();
        auto disc = sim.calls("PassThruDisconnect");
        ASSERT_EQ(disc.size(), 2u);
        EXPECT_EQ(disc[0]["ch"], connects[1]["ch"]) << "the 29-bit channel is closed first";
    }
}

// Three start-up steps may fail without failing the open: the K-Line pass-all filter, the second
// 29-bit channel and the 29-bit pass filter. Each block has its own scope, so its session and
// simulator are gone before the next fault script is installed.
TEST(StartUp, WarningsDoNotFail) {
    {
        SimAdapter sim("fail PassThruStartMsgFilter 7");
        ::testing::internal::CaptureStderr();
        auto s = open_session(SIM_SIMPASSTHRU05, ISO9141, 0, {}, 10400);
        // The capture ends before the first expectation. GoogleTest permits one stderr capture at
        // a time, so a test that returned early with it still running would disturb the next
        // capture.
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(s) << "K-Line pass-all filter failure only warns";
        EXPECT_NE(err.find("[j2534] Warning: K-Line pass-all filter failed: 7 (ERR_FAILED). RX may not work."),
                  std::string::npos);
        auto f = sim.calls("PassThruStartMsgFilter");
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0]["mask"]["data"], "00");
        EXPECT_EQ(f[0]["pattern"]["data"], "00");
    }
    {
        // The fault is limited to connects with flags 0x100, so the main channel, opened with
        // 0x800, still connects. The session then runs without an extended channel and must leave
        // its identifier unset.
        SimAdapter sim("fail PassThruConnect 8 flags=0x100");
        ::testing::internal::CaptureStderr();
        auto s = open_session(SIM_SIMPASSTHRU04, CAN, 0x800);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(s);
        EXPECT_FALSE((*s)->connection().extended_channel_id);
        EXPECT_NE(err.find("[j2534] Could not open 29-bit channel: 8 (ERR_DEVICE_NOT_CONNECTED) \u2014 relying on "
                           "CAN_ID_BOTH"),
                  std::string::npos);
    }
    {
        // Only the second filter call fails, which is the 29-bit one. The same error on the first
        // filter is fatal, as the "can filter fails" row of the next test shows, so the call
        // number decides between a warning and a refusal.
        SimAdapter sim("fail PassThruStartMsgFilter 7 call=2");
        ::testing::internal::CaptureStderr();
        auto s = open_session(SIM_SIMPASSTHRU04, CAN, 0x900);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(s);
        EXPECT_NE(err.find("[j2534] Warning: 29-bit pass filter failed: ERR_J2534_FILTER_FAILED: error code 7 "
                           "(ERR_FAILED) - simulated adapter. Extended frames may not be received."),
                  std::string::npos)
            << err;
    }
}

// Each row stops start-up at a different step, and the trace must show just the steps already
// taken being undone in reverse. A failed connect is followed by close and unload but no
// disconnect, while a failed filter adds the disconnect. The first three rows are refused before
// the library is loaded, hence their empty traces.
TEST(StartUp, FailuresAndTheirCleanUp) {
    struct Row {
        const char* name;
        const char* lib;
        const char* script;
        std::uint32_t protocol;
        std::optional<CanOpenOptions> options;
        // The driver's own text is appended after " - " when there is one. A script with a bare
        // "lasterror" supplies none, and the expected message then ends without the dash.
        std::string error;
        std::vector<std::string> sequence;  // trace without loads of earlier tests
    } rows[] = {
        {"dialect",
         SIM_SIMPASSTHRU04,
         "",
         0x1000D,
         std::nullopt,
         "ERR_J2534_FD_DIALECT_UNSUPPORTED: use OpenCan for SAE raw FD_CAN_PS; GMW17753 and ISO-TP FD are not "
         "implemented",
         {}},
        {"fd without rate",
         SIM_SIMPASSTHRU04,
         "",
         CAN_FD_RAW,
         std::nullopt,
         "ERR_J2534_FD_CONFIG: use OpenCan with an explicit data bitrate",
         {}},
        {"listen only",
         SIM_SIMPASSTHRU04,
         "",
         CAN,
         CanOpenOptions{0, std::nullopt, std::nullopt, true},
         "ERR_J2534_LISTEN_ONLY_UNSUPPORTED: loopback control does not silence the CAN controller",
         {}},
        {"open fails",
         SIM_SIMPASSTHRU04,
         "fail PassThruOpen 8;lasterror gone",
         CAN,
         std::nullopt,
         "ERR_J2534_OPEN_FAILED: error code 8 (ERR_DEVICE_NOT_CONNECTED) - gone",
         {"load", "PassThruOpen", "PassThruGetLastError", "unload"}},
        {"no connect export",
         SIM_SIMPASSTHRU04_NOCONNECT,
         "",
         CAN,
         std::nullopt,
         "ERR_J2534_FUNC_NOT_FOUND: PassThruConnect - GetProcAddress failed",
         {"load", "PassThruOpen", "PassThruClose", "unload"}},
        {"connect fails",
         SIM_SIMPASSTHRU05,
         "fail PassThruConnect 25;lasterror bad rate",
         CAN,
         std::nullopt,
         "ERR_J2534_CONNECT_FAILED: error code 25 (ERR_INVALID_BAUDRATE) - bad rate",
         {"load", "PassThruOpen", "PassThruConnect", "PassThruGetLastError", "PassThruClose", "unload"}},
        {"can filter fails",
         SIM_SIMPASSTHRU04,
         "fail PassThruStartMsgFilter 7;lasterror",
         CAN,
         std::nullopt,
         "ERR_J2534_FILTER_FAILED: error code 7 (ERR_FAILED)",
         {"load", "PassThruOpen", "PassThruConnect", "PassThruStartMsgFilter", "PassThruGetLastError",
          "PassThruDisconnect", "PassThruClose", "unload"}},
        {"fd set fails",
         SIM_SIMPASSTHRU04,
         "fail PassThruIoctl:SET_CONFIG 5;lasterror",
         CAN_FD_RAW,
         fd_options(500000, 2000000),
         "ERR_J2534_FD_CONFIG: ERR_J2534_CONFIG_FAILED: error code 5 (ERR_INVALID_IOCTL_VALUE); parameter=0x805C "
         "value=2000000 get=false",
         {"load", "PassThruOpen", "PassThruConnect", "PassThruIoctl", "PassThruGetLastError", "PassThruDisconnect",
          "PassThruClose", "unload"}},
        {"k-line filter export missing",
         SIM_SIMPASSTHRU04_NOSTARTMSGFILTER,
         "",
         ISO14230,
         std::nullopt,
         "ERR_J2534_FUNC_NOT_FOUND: PassThruStartMsgFilter - GetProcAddress failed",
         {"load", "PassThruOpen", "PassThruConnect", "PassThruDisconnect", "PassThruClose", "unload"}},
    };
    for (auto& row : rows) {
        SimAdapter sim(row.script);
        auto s = open_session(row.lib, row.protocol, 0, row.options);
        ASSERT_FALSE(s) << row.name;
        EXPECT_EQ(s.error(), row.error) << row.name;
        // The trace also holds "fault" entries for scripted failures, which are not PassThru calls
        // and are dropped here. A missing export produces no PassThruGetLastError entry, because
        // no driver call was made that could have left an error text.
        EXPECT_EQ(without(sim.sequence(), {"fault"}), row.sequence) << row.name;
    }
    auto missing = open_session("/nonexistent/lib.so", CAN);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "ERR_J2534_DLL_LOAD: LoadLibraryExW failed");
}

// A device name in the options must reach PassThruOpen unchanged. Without one the driver has to
// receive a null pointer, not an empty string, which is what the second session checks.
TEST(StartUp, DeviceNameIsPassedToOpen) {
    SimAdapter sim;
    CanOpenOptions o;
    o.nominal_bitrate = 500000;
    o.device_name = "Adapter #2";
    auto s = must_open(SIM_SIMPASSTHRU04, CAN, 0x900, o);
    ASSERT_TRUE(s);
    EXPECT_EQ(sim.calls("PassThruOpen")[0]["name"], "Adapter #2");
    SimAdapter sim2;
    auto s2 = must_open(SIM_SIMPASSTHRU05, CAN);
    // Locals are destroyed in reverse order, so the first session would otherwise outlive the
    // second session and its simulator. Resetting it here ends it while both are still alive.
    s.reset();
    EXPECT_TRUE(sim2.calls("PassThruOpen")[0]["name"].is_null());
}

// --- requests -------------------------------------------------------------

class Requests : public ::testing::TestWithParam<Api> {};

// Walks the limits from both sides: 257 frames and 60001 ms are refused, while an empty batch at
// exactly 60000 ms succeeds with a count of 0. Identifier 0x800 is one above the 11-bit maximum of
// 0x7FF and is refused when the extended flag is off.
TEST_P(Requests, SendCanFramesRules) {
    SimAdapter sim;
    auto raw = must_open(GetParam().lib, CAN);
    ASSERT_TRUE(raw);
    std::vector<CanTxFrame> many(257, CanTxFrame{0x100, {1}, false, false, false});
    EXPECT_EQ(error_of(raw->handle(req::SendCanFrames{many, 10})),
              "ERR_J2534_CAN_BATCH: maximum 256 frames and 60000 ms");
    EXPECT_EQ(error_of(raw->handle(req::SendCanFrames{{}, 60001})),
              "ERR_J2534_CAN_BATCH: maximum 256 frames and 60000 ms");
    EXPECT_EQ(data_of<data::Integer>(raw->handle(req::SendCanFrames{{}, 60000})).value, 0u);
    EXPECT_EQ(error_of(raw->handle(req::SendCanFrames{{CanTxFrame{0x800, {}, false, false, false}}, 10})),
              "ERR_J2534_CAN_ID: arbitration ID exceeds selected width");
    // Neither the refused batches nor the empty one may reach the driver. Both write functions are
    // checked because which of them is used depends on the API generation.
    EXPECT_TRUE(sim.calls("PassThruWriteMsgs").empty() && sim.calls("PassThruQueueMsgs").empty());

    // Shrinking keeps the valid first frame, and the second is then replaced by an extended one.
    // The pair shows that 11-bit and 29-bit frames can share a batch and go out in a single driver
    // call.
    many.resize(2);
    many[1] = CanTxFrame{0x1ABCDEF, {1, 2, 3}, true, false, false};
    EXPECT_EQ(data_of<data::Integer>(raw->handle(req::SendCanFrames{many, 25})).value, 2u);
    auto w = sim.calls(GetParam().api_0500 ? "PassThruQueueMsgs" : "PassThruWriteMsgs");
    ASSERT_EQ(w.size(), 1u);
    // The identifier comes first as four big-endian bytes, so 0x1ABCDEF becomes 01ABCDEF, followed
    // by the three data bytes. That makes 4 + 3 = 7 bytes, the value expected in "extra" below.
    EXPECT_EQ(w[0]["msgs"][1]["data"], "01ABCDEF010203");
    EXPECT_EQ(w[0]["msgs"][1]["tx"], 0x100);
    EXPECT_EQ(w[0]["msgs"][1]["extra"], 7) << "ExtraDataIndex = data length";
    if (!GetParam().api_0500) {
        EXPECT_EQ(w[0]["timeout"], 25);
    }

    raw.reset();  // one adapter at a time
    SimAdapter iso;
    auto tp = must_open(GetParam().lib, ISO15765);
    // An empty batch succeeds on a raw CAN channel, as shown above, so this error can come only
    // from the protocol check. That check must therefore run before the shortcut for empty
    // batches.
    EXPECT_EQ(error_of(tp->handle(req::SendCanFrames{{}, 10})), "ERR_J2534_CAN_PROTOCOL: raw CAN channel required");
}

// A driver's reported count is not taken on faith. Three written out of two sent is impossible and
// gives an error of its own, whereas a failure after one frame reports accepted=1/2, so the caller
// knows that part of the batch went out.
TEST_P(Requests, SendCanFramesDriverCounts) {
    struct Row {
        const char* script;
        std::string error;
    } rows[] = {
        {"write_count 3", "ERR_J2534_CAN_COUNT: invalid driver write count"},
        {"write_status 7;write_count 1;lasterror queue full",
         "ERR_J2534_WRITE_FAILED: error code 7 (ERR_FAILED) - queue full; accepted=1/2"},
    };
    for (auto& row : rows) {
        SimAdapter sim(row.script);
        auto s = must_open(GetParam().lib, CAN);
        std::vector<CanTxFrame> two(2, CanTxFrame{0x100, {1}, false, false, false});
        EXPECT_EQ(error_of(s->handle(req::SendCanFrames{two, 10})), row.error);
    }
}

TEST_P(Requests, SendMessageFormsAndIsoTpPayload) {
    SimAdapter sim("write_status 7");
    auto s = must_open(GetParam().lib, CAN);
    // SendMessage puts the error name in square brackets and adds no driver text, unlike
    // SendCanFrames, which uses round brackets. Callers see these strings, so the two forms must
    // not be merged by accident.
    EXPECT_EQ(error_of(s->handle(req::SendMessage{0x100, {1}, false})),
              "ERR_J2534_WRITE_FAILED: error code 7 [ERR_FAILED]");
    // Nine bytes is not a length CAN can carry: Classic CAN ends at 8 and the next CAN FD size is
    // 12. The request is refused instead of being padded or cut.
    EXPECT_EQ(error_of(s->handle(req::SendMessage{0x100, Bytes(9), false})),
              "ERR_J2534_CAN_LENGTH: use an exact CAN wire length (Classic 0..8; FD also 12,16,20,24,32,48,64)");

    s.reset();
    SimAdapter iso;
    auto tp = must_open(GetParam().lib, ISO15765);
    Bytes payload(12);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(error_of(tp->handle(req::SendMessage{0x7E0, payload, false})), "<ok>");
    auto w = iso.calls(GetParam().api_0500 ? "PassThruQueueMsgs" : "PassThruWriteMsgs");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]["msgs"][0]["data"], "000007E0000102030405060708090A0B") << "whole payload after the id";
    // Four identifier bytes plus twelve payload bytes give 16. The payload is handed over whole,
    // with no ISO-TP framing bytes in the data, so splitting it into CAN frames is left to the
    // driver.
    EXPECT_EQ(w[0]["msgs"][0]["len"], 16);
    if (GetParam().api_0500) {
        EXPECT_EQ(w[0]["msgs"][0]["bufsize"], 16);
        EXPECT_EQ(w[0]["msgs"][0]["extra"], 16);
    } else {
        EXPECT_EQ(w[0]["msgs"][0]["extra"], 0);
        EXPECT_EQ(w[0]["timeout"], 1000);
    }
    // 4096 is one byte above the limit. The count of write calls checked next must stay at 1, the
    // earlier valid send, which proves the refusal comes before the driver is called.
    EXPECT_EQ(error_of(tp->handle(req::SendMessage{0x7E0, Bytes(4096), false})),
              "ERR_J2534_PAYLOAD_TOO_LARGE: 4096 bytes exceed the limit of 4095 bytes");
    EXPECT_EQ(iso.calls(GetParam().api_0500 ? "PassThruQueueMsgs" : "PassThruWriteMsgs").size(), 1u)
        << "a refused payload is never sent cut";
}

TEST_P(Requests, BatchTimeoutsAndRawWrites) {
    SimAdapter sim("write_count 2");
    auto s = must_open(SIM_SIMPASSTHRU04, CAN);
    std::vector<BatchMessage> msgs(600, BatchMessage{0x100, {1}, false});
    // The result is the driver's count of 2, not the 600 messages requested, so a caller can tell
    // how many were accepted.
    EXPECT_EQ(data_of<data::Integer>(s->handle(req::SendMessagesBatch{msgs})).value, 2u);
    msgs.resize(10);
    (void)s->handle(req::SendMessagesBatch{msgs});
    auto w = sim.calls("PassThruWriteMsgs");
    ASSERT_EQ(w.size(), 2u);
    // Both values fit a timeout of 10 ms per message with a lower bound of 5000 ms: 600 messages
    // give 6000, while 10 messages would give 100 and are raised to 5000.
    EXPECT_EQ(w[0]["timeout"], 6000);
    EXPECT_EQ(w[1]["timeout"], 5000);
    auto raw = data_of<data::RawIo>(s->handle(req::WriteMessagesRaw{msgs, 77}));
    EXPECT_EQ(raw.result.result, 0);
    EXPECT_EQ(raw.result.num_msgs, 2u);
    // The script makes the driver report 2 written messages, so a result of {0, 0} shows that an
    // empty raw write is answered without using the driver's count.
    EXPECT_EQ(data_of<data::RawIo>(s->handle(req::WriteMessagesRaw{{}, 77})).result, (RawIoResult{0, 0}));
}

TEST_P(Requests, ReadsFiltersVoltagesVersion) {
    SimAdapter sim("vbatt 12345;version_nonul;rx 100#01;rx 101#02 rxstatus=1");
    auto s = must_open(GetParam().lib, CAN);
    // The driver reports millivolts and the answer is in volts: 12345 becomes 12.345.
    EXPECT_DOUBLE_EQ(data_of<data::Float>(s->handle(req::ReadBatteryVoltage{})).value, 12.345);
    auto v = data_of<data::Version>(s->handle(req::ReadVersion{}));
    // The simulated driver leaves its version text without a terminating zero. Reading must stop
    // after 80 characters, because a plain C string copy would run past the end of the buffer.
    EXPECT_EQ(v.info.firmware_version, std::string(80, 'A'));

    auto loop = data_of<data::MessageList>(s->handle(req::ReadMessagesWithLoopback{0}));
    EXPECT_EQ(loop.messages.size(), 2u) << "echoes stay in a loopback read";

    sim.clear_trace();
    auto raw = data_of<data::RawIo>(s->handle(req::ReadMessagesRaw{1, 1000}));
    // The request asks for 1000 messages, but a single driver read takes at most 64. The result is
    // ERR_TIMEOUT because the loopback read above has already consumed both scripted frames.
    EXPECT_EQ(sim.calls("PassThruReadMsgs").at(0)["num_in"], 64);
    EXPECT_EQ(raw.result.result, ERR_TIMEOUT);

    // Filter type names are case sensitive, so "Pass" is unknown while "pass" gets as far as the
    // next check, where the empty pattern is refused.
    EXPECT_EQ(error_of(s->handle(req::AddFilter{"Pass", {}, {}, false})), "Invalid filter type");
    EXPECT_EQ(error_of(s->handle(req::AddFilterRaw{"pass", {1}, {}, false})),
              "ERR_J2534_ADD_FILTER_FAILED: mask/pattern must be 1-12 bytes");
    sim.clear_trace();
    // AddFilter fits mask and pattern to the four identifier bytes: six mask bytes are cut to
    // 01020304 and the single pattern byte 7 is padded to 07000000. AddFilterRaw cuts 13 bytes to
    // 12, seen below as 24 hex digits, and leaves a two-byte pattern at its length.
    auto id = data_of<data::Integer>(s->handle(req::AddFilter{"block", {1, 2, 3, 4, 5, 6}, {7}, true}));
    (void)s->handle(req::AddFilterRaw{"flow_control", Bytes(13, 0xFF), Bytes(2, 1), false});
    auto f = sim.calls("PassThruStartMsgFilter");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0]["type"], 2);
    EXPECT_EQ(f[0]["mask"]["data"], "01020304");
    EXPECT_EQ(f[0]["pattern"]["data"], "07000000");
    EXPECT_EQ(f[0]["mask"]["tx"], 0x100);
    EXPECT_EQ(f[1]["type"], 3);
    EXPECT_EQ(f[1]["mask"]["data"], std::string(24, 'F'));
    EXPECT_EQ(f[1]["pattern"]["data"], "0101");
    EXPECT_EQ(error_of(s->handle(req::RemoveFilter{id.value})), "<ok>");
    EXPECT_EQ(error_of(s->handle(req::RemoveFilter{999})),
              "ERR_J2534_REMOVE_FILTER_FAILED: error code 22 (ERR_INVALID_FILTER_ID)");
    EXPECT_EQ(data_of<data::Integer>(s->handle(req::GetDataRate{})).value, 500000u);
    // Opening is not a session's job, since a session exists only once its connection is up. The
    // request is answered with an error instead of opening a second connection.
    EXPECT_EQ(error_of(s->handle(req::Open{})), "Request must be handled by the bridge control thread");
}

// The driver's buffers are cleared before the session's own. When the driver refuses, the buffered
// frame must survive, so a failed clear loses nothing. The fault applies to the first call only,
// and the repeated request then empties the buffer.
TEST_P(Requests, ClearBuffersKeepsBufferOnFailure) {
    SimAdapter sim("rx 100#01;fail PassThruIoctl:CLEAR_TX_BUFFER 7 call=1");
    auto s = must_open(GetParam().lib, CAN);
    s->pump_step(0);
    ASSERT_EQ(s->rx_buffer().size(), 1u);
    EXPECT_EQ(error_of(s->handle(req::ClearBuffers{})),
              "ERR_J2534_IOCTL_FAILED: CLEAR_TX_BUFFER error code 7 (ERR_FAILED)");
    EXPECT_EQ(s->rx_buffer().size(), 1u);
    EXPECT_EQ(error_of(s->handle(req::ClearBuffers{})), "<ok>");
    EXPECT_EQ(s->rx_buffer().size(), 0u);
}

TEST_P(Requests, ReadMessagesWaitsForLateFramesAndEchoSuppression) {
    SimAdapter sim("rx 123#0102 wait=30;txecho_unflagged");
    auto s = must_open(GetParam().lib, CAN);
    // The scripted frame isn't available yet, so a timeout of 0 must return an empty list at once.
    // The later request with 2000 ms waits for the same frame and finds it.
    EXPECT_TRUE(data_of<data::MessageList>(s->handle(req::ReadMessages{0, 256, 64})).messages.empty());
    for (auto& r : sim.calls("PassThruReadMsgs")) EXPECT_EQ(r["timeout"], 0) << "timeout 0 never waits";
    auto got = data_of<data::MessageList>(s->handle(req::ReadMessages{2000, 256, 64}));
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].arb_id, 0x123u);

    // Sent, echoed back unflagged by the adapter: not buffered.
    EXPECT_EQ(error_of(s->handle(req::SendMessage{0x321, {9, 9}, false})), "<ok>");
    s->pump_step(0);
    EXPECT_EQ(s->rx_buffer().size(), 0u);
    // A second unflagged copy has no record left to cancel it.
    (void)s->handle(req::SendCanFrames{{CanTxFrame{0x321, {9, 9}, false, false, false}}, 10});
    s->pump_step(0);
    EXPECT_EQ(s->rx_buffer().size(), 1u) << "SendCanFrames records nothing";
}

TEST_P(Requests, ReadMessagesBatchBounds) {
    SimAdapter sim("rx 100#01;rx 101#02;rx 102#03");
    auto s = must_open(GetParam().lib, CAN);
    auto one = data_of<data::MessageList>(s->handle(req::ReadMessages{0, 0, 0}));
    EXPECT_EQ(one.messages.size(), 1u) << "batch_size 0 and max_drain_reads 0 return at most 1";
    // All three frames were taken from the driver although one was returned. The other two stay
    // buffered for the next request, so a small batch size loses nothing.
    EXPECT_EQ(s->rx_buffer().size(), 2u);
}

// No request may hold the worker (and so the control thread, which reads the next
// request only after the answer) for more than a minute.
TEST_P(Requests, WaitsAboveOneMinuteAreRefused) {
    // The flood keeps frames available at all times, so the accepted requests of 60000 ms further
    // down return immediately and the test doesn't take minutes.
    SimAdapter sim("flood 1000000");
    auto s = must_open(GetParam().lib, CAN);
    const std::vector<BatchMessage> msgs{BatchMessage{0x100, {1}, false}};
    struct Row {
        const char* name;
        Request request;
        const char* error;
    };
    // Each kind of request that takes a wait is tried just over the limit, and one with the
    // largest 32-bit value, where adding it to another 32-bit number could wrap round. KlineInit
    // is sent on a CAN channel and still gets the timeout error, so the wait is checked before the
    // protocol.
    const Row rows[] = {
        {"ReadMessages", req::ReadMessages{60001, 256, 64}, "ERR_J2534_READ_TIMEOUT: maximum 60000 ms"},
        {"ReadMessages, largest wait", req::ReadMessages{0xFFFFFFFFu, 256, 64},
         "ERR_J2534_READ_TIMEOUT: maximum 60000 ms"},
        {"ReadMessagesWithLoopback", req::ReadMessagesWithLoopback{60001}, "ERR_J2534_READ_TIMEOUT: maximum 60000 ms"},
        {"ReadMessagesRaw", req::ReadMessagesRaw{60001, 1}, "ERR_J2534_READ_TIMEOUT: maximum 60000 ms"},
        {"WriteMessagesRaw", req::WriteMessagesRaw{msgs, 60001}, "ERR_J2534_WRITE_TIMEOUT: maximum 60000 ms"},
        {"KlineInit", req::KlineInit{KlineInitMode::Slow, {}, {}, 60001}, "ERR_J2534_KLINE_TIMEOUT: maximum 60000 ms"},
    };
    for (const auto& row : rows) EXPECT_EQ(error_of(s->handle(row.request)), row.error) << row.name;
    // A minute is accepted; frames waiting answer at once.
    EXPECT_EQ(data_of<data::MessageList>(s->handle(req::ReadMessages{60000, 1, 1})).messages.size(), 1u);
    EXPECT_EQ(error_of(s->handle(req::ReadMessagesWithLoopback{60000})), "<ok>");
    EXPECT_EQ(error_of(s->handle(req::ReadMessagesRaw{60000, 1})), "<ok>");
    EXPECT_EQ(error_of(s->handle(req::WriteMessagesRaw{msgs, 60000})), "<ok>");
}

// Runs each Requests test once for every entry of kApis, so a new API generation added there is
// covered without changing the tests.
INSTANTIATE_TEST_SUITE_P(Sim, Requests, ::testing::ValuesIn(kApis), api_name);

TEST(Pump, OverflowSummaryAtTeardown) {
    SimAdapter sim("rx 100#01;rx 101#02;rx 102#03;rx 103#04;rx 104#05;rx 105#06");
    WorkerTuning t;
    // Six frames arrive for a buffer of four, so two are dropped and the high-water mark equals
    // the capacity. The capture spans both the pump step and the teardown because the summary is
    // written when the session ends.
    t.rx_capacity = 4;
    auto s = must_open(SIM_SIMPASSTHRU04, CAN, 0, {}, t);
    ::testing::internal::CaptureStderr();
    s->pump_step(0);
    s->teardown();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[bridge-worker] RX buffer dropped 2 frame(s); high-water mark 4 / 4"), std::string::npos)
        << err;
}

// A device that goes away: the frames it delivered before are answered first,
// then the library's failure (with its own text) instead of an empty list, at
// once rather than after reading again until the deadline; the pump's log
// shows the failure once with how often it repeated.
TEST(Pump, ADeviceThatGoesAwayIsAnsweredAfterItsFrames) {
    for (const Api& api : kApis) {
        SCOPED_TRACE(api.name);
        // The script language separates words by spaces, so the space inside the error text is
        // written as \s. The expected message below shows it restored.
        SimAdapter sim("rx 100#01;rx 101#02;unplug at=0;lasterror Device\\sunplugged");
        auto s = must_open(api.lib, CAN);
        ASSERT_TRUE(s);
        ::testing::internal::CaptureStderr();
        s->pump_step(0);
        auto first = data_of<data::MessageList>(s->handle(req::ReadMessages{1000, 256, 64}));
        ASSERT_EQ(first.messages.size(), 2u);
        EXPECT_EQ(first.messages[0].arb_id, 0x100u);
        EXPECT_EQ(first.messages[1].arb_id, 0x101u);
        const std::string gone = "ERR_J2534_READ_FAILED: error code 8 (ERR_DEVICE_NOT_CONNECTED) - Device unplugged";
        for (int i = 0; i < 3; ++i) {
            // Clearing the trace makes the count below belong to one request. With a timeout of
            // 1000 ms, a loop that kept retrying a dead device would show up as more than one
            // read.
            sim.clear_trace();
            EXPECT_EQ(error_of(s->handle(req::ReadMessages{1000, 256, 64})), gone);
            EXPECT_EQ(sim.calls("PassThruReadMsgs").size(), 1u) << "one read, no retries until the deadline";
        }
        s->teardown();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Four driver reads fail in all: one before the loop and three inside it. The first is
        // logged at once and the other three are summed up at teardown. Comparing the whole output
        // also rules out further lines.
        EXPECT_EQ(err, "[bridge-worker] RX pump error: " + gone + "\n[bridge-worker] RX pump error: " + gone +
                           " (repeated 3 more times)\n");
    }
}

// A failure between successful reads is no answer of its own: the frames
// after it arrive, and the run of failures is logged when it ends.
TEST(Pump, PassingFailuresAreLoggedOnceWithACount) {
    // The first three reads fail, and the three pump steps below use them up. One failure is
    // logged at once and two are counted, which gives "repeated 2 more times". The count is
    // written when a later read succeeds, so it appears here before any teardown.
    SimAdapter sim("rx 100#01 wait=50;fail PassThruReadMsgs 7 call=1 times=3");
    auto s = must_open(SIM_SIMPASSTHRU04, CAN);
    ASSERT_TRUE(s);
    ::testing::internal::CaptureStderr();
    s->pump_step(0);
    s->pump_step(0);
    s->pump_step(0);
    auto got = data_of<data::MessageList>(s->handle(req::ReadMessages{5000, 256, 64}));
    ASSERT_EQ(got.messages.size(), 1u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[bridge-worker] RX pump error: ERR_J2534_READ_FAILED: error code 7 (ERR_FAILED) - simulated adapter\n"
              "[bridge-worker] RX pump error: ERR_J2534_READ_FAILED: error code 7 (ERR_FAILED) - simulated adapter "
              "(repeated 2 more times)\n");
}

// --- worker thread ---------------------------------------------------------

TEST(Worker, CloseAnswersThenTearsDownAndDroppedChannelTearsDown) {
    // The worker can end in two ways, by a Close request or by the loss of its request channel.
    // Both must leave the same last three calls, so a control thread that goes away without
    // closing doesn't leave the device open.
    for (bool close : {true, false}) {
        SimAdapter sim("rx 100#01");
        auto [req_tx, req_rx] = make_channel<WorkerCommand>();
        auto [up_tx, up_rx] = make_channel<StartupResult>(1);
        std::thread t(j2534_connection_worker, std::move(req_rx), std::move(up_tx), std::string(SIM_SIMPASSTHRU05), CAN,
                      500000u, 0u, std::nullopt);
        auto started = up_rx.recv();
        // Two things are checked: that a start-up result arrived at all, and that it reports
        // success. The worker sends it before it answers requests, so nothing is sent to it until
        // then.
        ASSERT_TRUE(started && *started);
        {
            auto [rtx, rrx] = make_channel<WorkerReply>(1);
            ASSERT_TRUE(req_tx.send(WorkerCommand{req::ReadMessages{500, 256, 64}, std::move(rtx)}));
            auto reply = rrx.recv();
            ASSERT_TRUE(reply);
            EXPECT_EQ(data_of<data::MessageList>(*reply).messages.size(), 1u);
        }
        if (close) {
            auto [rtx, rrx] = make_channel<WorkerReply>(1);
            ASSERT_TRUE(req_tx.send(WorkerCommand{req::Close{}, std::move(rtx)}));
            auto reply = rrx.recv();
            ASSERT_TRUE(reply);
            EXPECT_TRUE(std::holds_alternative<data::None>(std::get<ResponseData>(*reply)));
        } else {
            // Giving up the sender closes the channel without a message. The worker has to take
            // that as the order to stop, or the join below would never return.
            req_tx.release();
        }
        // Joining first makes the trace complete, because the worker tears the connection down on
        // its own thread. How many reads it makes in the meantime depends on timing, so they are
        // removed before the comparison.
        t.join();
        auto seq = without(sim.sequence(), {"PassThruReadMsgs"});
        ASSERT_GE(seq.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(seq.end() - 3, seq.end()),
                  (std::vector<std::string>{"PassThruDisconnect", "PassThruClose", "unload"}));
    }
}

TEST(Worker, StartupFailureIsReported) {
    SimAdapter sim("fail PassThruOpen 8;lasterror");
    auto [req_tx, req_rx] = make_channel<WorkerCommand>();
    auto [up_tx, up_rx] = make_channel<StartupResult>(1);
    std::thread t(j2534_connection_worker, std::move(req_rx), std::move(up_tx), std::string(SIM_SIMPASSTHRU04), CAN,
                  500000u, 0u, std::nullopt);
    auto started = up_rx.recv();
    // The request channel is still open at this point, so the join returns only if the worker ends
    // by itself after a failed start-up instead of waiting for requests.
    t.join();
    ASSERT_TRUE(started);
    ASSERT_FALSE(*started);
    EXPECT_EQ(started->error(), "ERR_J2534_OPEN_FAILED: error code 8 (ERR_DEVICE_NOT_CONNECTED)");
}

}  // namespace
}  // namespace passrelay::j2534::testing

namespace passrelay::j2534::testing {
namespace {

// A library that throws through a PassThru call: the exception reaches the
// worker's caller (whose thread top level turns it into the terminated-worker
// answers), and the connection is still closed and unloaded on the way out.
TEST(VendorFaults, ExceptionThroughACall) {
    SimAdapter sim("throw PassThruReadMsgs");
    auto s = must_open(SIM_SIMPASSTHRU04, CAN);
    ASSERT_TRUE(s);
    EXPECT_THROW((void)s->handle(req::ReadMessagesRaw{0, 1}), std::exception);
    // The exception leaves the session object intact, and destroying it must still disconnect,
    // close and unload. Cleanup therefore can't depend on the last driver call having returned
    // normally.
    s.reset();
    auto seq = sim.sequence();
    ASSERT_GE(seq.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seq.end() - 3, seq.end()),
              (std::vector<std::string>{"PassThruDisconnect", "PassThruClose", "unload"}));

    // Here the exception is thrown before a device handle exists, so no session is returned and
    // PassThruClose has nothing to act on. The loaded library must still be released while the
    // exception passes through.
    SimAdapter early("throw PassThruOpen");
    EXPECT_THROW((void)open_session(SIM_SIMPASSTHRU04, CAN), std::exception);
    auto seq2 = early.sequence();
    EXPECT_EQ(seq2.back(), "unload") << "nothing to close, the library is released";
    EXPECT_EQ(std::count(seq2.begin(), seq2.end(), "PassThruClose"), 0);
}

}  // namespace
}  // namespace passrelay::j2534::testing
