// K-Line initialisation against the simulated K-Line ECU.
#include "test_util.hpp"

namespace passrelay::j2534::testing {
namespace {

// Sends K-Line start requests through a session to a scripted ECU and checks the reply, the stderr
// log and the traced ioctl calls. The table test covers the choice between fast and slow start,
// the protocol derived from the keyword bytes and the wait for the CC byte; the second test covers
// default request bytes, empty responses and failure texts. kline_result unwraps the reply that
// the table test compares field by field.
KlineInitResult kline_result(const WorkerReply& r) { return data_of<data::KlineResult>(r).result; }

// Auto tries the fast start first and turns to the slow one only when that fails, as "auto falls
// back" shows. After a slow start the keywords decide the protocol: 08 08 and 94 94 give iso9141,
// 08 94 and 8F E9 give iso14230-slow, and a single keyword gives unknown.
TEST(KlineInit, ScenarioTable) {
    struct Row {
        const char* name;
        const Api& api;
        const char* script;
        // Rows set init_mode and at most cc_timeout_ms, the last member. The empty members in
        // between leave the defaults in force.
        req::KlineInit request;
        const char* method;
        const char* protocol;
        // Hex text of the keyword bytes. In "keyword count capped" the library claims 20 bytes,
        // but the result holds only the 16 that were scripted.
        const char* keywords;
        // CC counts wherever it stands in a received message, so 01CC02 sets this too. It stays
        // false when the timeout passes first.
        bool cc;
        // The start response plus the frames read while waiting for CC. In "auto falls back" that
        // is 1 + 2 (55AA and CC) = 3; in "no cc in time" it is 1 + 1 = 2.
        std::size_t responses;
        const char* log;  // expected stderr fragment, or nullptr
    } rows[] = {
        {"fast",
         kApis[0],
         "fastinit C1EF8F",
         {KlineInitMode::Fast, {}, {}, {}},
         "fast",
         "iso14230-fast",
         "",
         false,
         1,
         nullptr},
        {"auto fast ok",
         kApis[1],
         "",
         {KlineInitMode::Auto, {}, {}, {}},
         "fast",
         "iso14230-fast",
         "",
         false,
         1,
         nullptr},
        {"auto falls back",
         kApis[0],
         "fail PassThruIoctl:FAST_INIT 7;keywords 0808;after5baud 0 55AA;after5baud 10 CC",
         {KlineInitMode::Auto, {}, {}, 300},
         "slow",
         "iso9141",
         "0808",
         true,
         3,
         "[j2534] kline_init auto: fast init failed: ERR_J2534_FAST_INIT_FAILED: error code 7 (ERR_FAILED)"},
        {"94 94",
         kApis[1],
         "keywords 9494",
         {KlineInitMode::Slow, {}, {}, 0},
         "slow",
         "iso9141",
         "9494",
         false,
         1,
         "[j2534] kline_slow_init_with_cc: protocol=iso9141 cc=false extra_frames=0"},
        {"08 94",
         kApis[0],
         "keywords 0894",
         {KlineInitMode::Slow, {}, {}, 0},
         "slow",
         "iso14230-slow",
         "0894",
         false,
         1,
         nullptr},
        {"8F E9",
         kApis[0],
         "keywords 8FE9",
         {KlineInitMode::Slow, {}, {}, 0},
         "slow",
         "iso14230-slow",
         "8FE9",
         false,
         1,
         nullptr},
        {"one keyword",
         kApis[1],
         "keywords 8F",
         {KlineInitMode::Slow, {}, {}, 0},
         "slow",
         "unknown",
         "8F",
         false,
         1,
         nullptr},
        {"cc inside a message",
         kApis[1],
         "keywords 8FE9;after5baud 0 01CC02",
         {KlineInitMode::Slow, {}, {}, 500},
         "slow",
         "iso14230-slow",
         "8FE9",
         true,
         2,
         "[j2534] kline_slow_init_with_cc: protocol=iso14230-slow cc=true extra_frames=1"},
        {"no cc in time",
         kApis[0],
         "keywords 0808;after5baud 0 55AA",
         {KlineInitMode::Slow, {}, {}, 120},
         "slow",
         "iso9141",
         "0808",
         false,
         2,
         nullptr},
        {"keyword count capped",
         kApis[0],
         "keywords 08080808080808080808080808080808 count=20",
         {KlineInitMode::Slow, {}, {}, 0},
         "slow",
         "iso9141",
         "08080808080808080808080808080808",
         false,
         1,
         nullptr},
    };
    for (auto& row : rows) {
        SimAdapter sim(row.script);
        auto s = must_open(row.api.lib, ISO14230, 0, {}, WorkerTuning{});
        ASSERT_TRUE(s) << row.name;
        ::testing::internal::CaptureStderr();
        auto reply = s->handle(row.request);
        // Ends the capture before any check can leave the loop body, because googletest allows
        // only one stderr capture at a time. The session was opened before the capture began, so
        // the text holds only what handle wrote.
        std::string err = ::testing::internal::GetCapturedStderr();
        auto r = kline_result(reply);
        EXPECT_EQ(r.init_method, row.method) << row.name;
        EXPECT_EQ(r.detected_protocol, row.protocol) << row.name;
        EXPECT_EQ(hex(r.keyword_bytes), row.keywords) << row.name;
        EXPECT_EQ(r.cc_received, row.cc) << row.name;
        EXPECT_EQ(r.init_response.size(), row.responses) << row.name;
        if (row.log) {
            EXPECT_NE(err.find(row.log), std::string::npos) << row.name << ": " << err;
        }
        // An unset cc_timeout_ms does not compare equal to 0, so only rows that ask for no wait
        // are checked here.
        if (row.request.cc_timeout_ms == 0u && row.request.init_mode == KlineInitMode::Slow) {
            EXPECT_TRUE(sim.calls("PassThruReadMsgs").empty()) << "cc_timeout_ms 0 makes no read";
        }
        if (std::string(row.method) == "fast") {
            // 5 is FAST_INIT in J2534. A slow start would come after the fast one, so looking at
            // the last ioctl is enough to rule it out.
            EXPECT_TRUE(sim.calls("PassThruIoctl").back()["ioctl"] == 5) << "fast never runs FIVE_BAUD_INIT";
        }
    }
}

TEST(KlineInit, FastInitRequestAndEmptyResponses) {
    {
        SimAdapter sim;
        auto s = must_open(SIM_SIMPASSTHRU04, ISO14230);
        (void)s->handle(req::KlineInit{KlineInitMode::Fast, std::nullopt, std::nullopt, std::nullopt});
        (void)s->handle(req::KlineInit{KlineInitMode::Fast, Bytes{}, std::nullopt, std::nullopt});
        auto io = sim.calls("PassThruIoctl");
        // Guards the size() - 2 below, which would wrap around on a shorter trace. Counting from
        // the end skips any ioctl issued while the channel opened.
        ASSERT_GE(io.size(), 2u);
        // With no bytes given, a default request is sent. Its last byte is the checksum: C1 + 33 +
        // F1 + 81 = 0x266, of which the low byte 66 is kept.
        EXPECT_EQ(io[io.size() - 2]["request"]["data"], "C133F18166");
        EXPECT_EQ(io.back()["request"]["data"], "") << "a present empty array is sent unchanged";
    }
    {
        SimAdapter sim("fastinit empty");
        auto s05 = must_open(SIM_SIMPASSTHRU05, ISO14230);
        // The same empty answer is an error on 05.00, while 04.04 below returns one message
        // without data.
        EXPECT_EQ(error_of(s05->handle(req::FastInit{{0xC1}})), "ERR_J2534_FAST_INIT_FAILED: empty response");
        s05.reset();
        SimAdapter sim4("fastinit empty");
        auto s04 = must_open(SIM_SIMPASSTHRU04, ISO14230);
        auto list = data_of<data::MessageList>(s04->handle(req::FastInit{{0xC1}}));
        ASSERT_EQ(list.messages.size(), 1u);
        EXPECT_TRUE(list.messages[0].data.empty());
    }
    {
        SimAdapter sim("fail PassThruIoctl:FIVE_BAUD_INIT 8;lasterror no ecu");
        auto s = must_open(SIM_SIMPASSTHRU04, ISO9141);
        EXPECT_EQ(error_of(s->handle(req::FiveBaudInit{{0x33}})),
                  "ERR_J2534_FIVE_BAUD_INIT_FAILED: error code 8 (ERR_DEVICE_NOT_CONNECTED) - no ecu");
        // One byte more than the 4128 that a 04.04 message can hold. The script fails only
        // FIVE_BAUD_INIT, so this error comes from the size.
        auto huge = s->handle(req::FastInit{Bytes(4129)});
        EXPECT_NE(error_of(huge).find("ERR_J2534_FAST_INIT_FAILED: "), std::string::npos);
    }
    {
        SimAdapter sim;
        auto s = must_open(SIM_SIMPASSTHRU04_NOIOCTL, ISO14230);
        // The channel opens even without PassThruIoctl; only the request that needs it fails.
        ASSERT_TRUE(s);
        EXPECT_EQ(error_of(s->handle(req::FastInit{{1}})),
                  "ERR_J2534_FUNC_NOT_FOUND: PassThruIoctl - GetProcAddress failed");
    }
}

}  // namespace
}  // namespace passrelay::j2534::testing
