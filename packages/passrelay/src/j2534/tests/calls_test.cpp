// The PassThru call layer against the simulated library.
#include "test_util.hpp"

#include <cstring>

#include "j2534/read_space.hpp"
#include "j2534/text.hpp"

namespace passrelay::j2534::testing {
namespace {

TEST(StatusNames, KnownAndUnknown) {
    // The values bracket the named range: 26 still has a name and 27 is already unknown, while 300
    // and -1 show that large and negative codes fall back to the same text.
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "STATUS_NOERROR"}, {9, "ERR_TIMEOUT"},     {16, "ERR_BUFFER_EMPTY"}, {26, "ERR_INVALID_DEVICE_ID"},
        {27, "UNKNOWN_ERROR"}, {300, "UNKNOWN_ERROR"}, {-1, "UNKNOWN_ERROR"}};
    for (auto [status, name] : cases) EXPECT_EQ(j2534_status_name(status), name) << status;
    // Without a detail the text ends after the status name. With one, as in the next case, " - "
    // and the detail follow.
    EXPECT_EQ(format_j2534_error(CallFailure{"OPEN_FAILED", -1, std::nullopt}),
              "ERR_J2534_OPEN_FAILED: error code -1 (UNKNOWN_ERROR)");
    EXPECT_EQ(format_j2534_error(CallFailure{"WRITE_FAILED", 7, "bus off"}),
              "ERR_J2534_WRITE_FAILED: error code 7 (ERR_FAILED) - bus off");
}

TEST(Text, LossyUtf8AndVersionBuffers) {
    std::vector<std::uint8_t> bad{'a', 0xFF, 'b', 0xE2, 0x82, 'c'};
    // 0xFF can never start a UTF-8 sequence and becomes one U+FFFD (EF BF BD). E2 82 begins a
    // three-byte sequence that 'c' cuts short, so both bytes together become a single U+FFFD and
    // 'c' survives. The literal is split because 'b' and 'c' are hex digits and would otherwise
    // extend the \xBD escape.
    EXPECT_EQ(utf8_lossy(bad),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c");
    char buf[80];
    std::memset(buf, 'V', sizeof buf);  // no NUL anywhere: all 80 bytes count
    EXPECT_EQ(version_text(buf), std::string(80, 'V'));
    // The no-break space and the ideographic space at the ends go as well as the plain ones; the
    // space between the letters stays.
    EXPECT_EQ(trim_unicode("\u00A0 a b \u3000"), "a b");
}

TEST(Loading, MissingLibraryAndExports) {
    auto lib = load_passthru_library("/nonexistent/libnothing.so");
    ASSERT_FALSE(lib);
    EXPECT_EQ(lib.error(), "ERR_J2534_DLL_LOAD: LoadLibraryExW failed");

    // The explicit length 2 keeps the NUL in the string. Code that passed this path on as a C
    // string would stop at the NUL and open the real library in front of it.
    auto nul = load_passthru_library(std::string(SIM_SIMPASSTHRU04) + std::string("\0x", 2));
    EXPECT_FALSE(nul) << "a path with an embedded NUL must not load a different file";

    // A missing export does not stop the library from loading. It is reported only when that
    // function is looked up, and the other exports stay usable.
    auto ok = load_passthru_library(SIM_SIMPASSTHRU04_NOREADMSGS);
    ASSERT_TRUE(ok) << ok.error();
    auto sym = passthru_export(*ok, "PassThruReadMsgs");
    ASSERT_FALSE(sym);
    EXPECT_EQ(format_j2534_error(sym.error()), "ERR_J2534_FUNC_NOT_FOUND: PassThruReadMsgs - GetProcAddress failed");
    EXPECT_TRUE(passthru_export(*ok, "PassThruOpen"));
}

// Every row makes PassThruOpen fail and checks what is appended to its status. Surrounding blanks
// are trimmed, a blank text adds nothing, and an invalid byte becomes U+FFFD. If
// PassThruGetLastError is absent or fails itself, the status of the open is still the one
// reported.
TEST(LastError, SuffixRules) {
    struct Case {
        const char* lib;
        const char* script;
        const char* expected;
    } cases[] = {
        {SIM_SIMPASSTHRU04, "fail PassThruOpen 8;lasterror adapter unplugged  ",
         "ERR_J2534_OPEN_FAILED: error code 8 (ERR_DEVICE_NOT_CONNECTED) - adapter unplugged"},
        {SIM_SIMPASSTHRU04, "fail PassThruOpen 8;lasterror \\s\\t\\s",
         "ERR_J2534_OPEN_FAILED: error code 8 (ERR_DEVICE_NOT_CONNECTED)"},
        {SIM_SIMPASSTHRU04, "fail PassThruOpen 8;lasterror bad\\xFFbyte",
         "ERR_J2534_OPEN_FAILED: error code 8 (ERR_DEVICE_NOT_CONNECTED) - bad\xEF\xBF\xBD"
         "byte"},
        {SIM_SIMPASSTHRU04_NOGETLASTERROR, "fail PassThruOpen 300",
         "ERR_J2534_OPEN_FAILED: error code 300 (UNKNOWN_ERROR)"},
        {SIM_SIMPASSTHRU04, "fail PassThruOpen 8;fail PassThruGetLastError 7",
         "ERR_J2534_OPEN_FAILED: error code 8 (ERR_DEVICE_NOT_CONNECTED)"},
    };
    for (const auto& c : cases) {
        SimAdapter sim(c.script);
        auto s = open_session(c.lib, CAN);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.expected) << c.script;
    }
}

TEST(BuildTxData, NeverTruncates) {
    std::vector<std::uint8_t> twelve(12, 0xAB);
    auto iso = build_tx_data(ISO15765, 0x7E0, twelve);
    ASSERT_TRUE(iso);
    // 4 id bytes plus 12 payload bytes give 16. The id goes first in big-endian order, so 0x7E0
    // becomes 00 00 07 E0.
    EXPECT_EQ(iso->size(), 16u) << "ISO 15765 carries the whole payload after the 4 id bytes";
    EXPECT_EQ(hex(std::vector<std::uint8_t>(iso->begin(), iso->begin() + 4)), "000007E0");
    // The limit counts the payload without the id bytes: 4095 passes although the built buffer is
    // longer, and 4096 is refused with the payload size in the text.
    EXPECT_TRUE(build_tx_data(ISO15765, 0x7E0, std::vector<std::uint8_t>(4095)));
    auto big = build_tx_data(ISO15765, 0x7E0, std::vector<std::uint8_t>(4096));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "ERR_J2534_PAYLOAD_TOO_LARGE: 4096 bytes exceed the limit of 4095 bytes");
    EXPECT_FALSE(build_tx_data(CAN, 0x7E0, std::vector<std::uint8_t>(9)));
    // 4128 is the size of the data array inside a 04.04 message, so a K-Line payload may fill it
    // completely but not exceed it by one byte.
    EXPECT_TRUE(build_tx_data(ISO9141, 0, std::vector<std::uint8_t>(4128)));
    EXPECT_FALSE(build_tx_data(ISO9141, 0, std::vector<std::uint8_t>(4129)));
}

TEST(Conversion, Api0500Messages) {
    // Four big-endian id bytes, 00 00 08 00 for 0x800, followed by six data bytes.
    std::vector<std::uint8_t> buf{0x00, 0x00, 0x08, 0x00, 1, 2, 3, 4, 5, 6};
    PassThruMsg0500 m{};
    m.ProtocolID = CAN;
    m.DataBuffer = buf.data();
    // The vector really holds 10 bytes, but the message declares room for 8. The conversion must
    // go by the declared size and refuse.
    m.DataLength = 10;
    m.DataBufferSize = 8;
    EXPECT_FALSE(passthru_to_can_message(m, true)) << "DataLength above DataBufferSize";
    m.DataBufferSize = 10;
    auto c = passthru_to_can_message(m, true);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->arb_id, 0x800u);
    // RxStatus is zero here, so the flag follows from the value alone: 0x800 does not fit in an
    // 11-bit id, whose highest value is 0x7FF.
    EXPECT_TRUE(c->extended);
    EXPECT_EQ(c->data.size(), 6u);
    // data_size keeps the full length with the id, 4 + 6 = 10, while data holds only the six bytes
    // after it.
    EXPECT_EQ(c->data_size, 10u);
    m.DataBuffer = nullptr;
    EXPECT_FALSE(passthru_to_can_message(m, true));
}

class ReadBatch : public ::testing::TestWithParam<Api> {};

TEST_P(ReadBatch, ConversionAndDropRules) {
    // 3 data bytes on CAN: dropped; echo flagged with bit 0: skipped.
    SimAdapter sim(
        "rx 7FF#01;rx 800#02;rx 100#03 rxstatus=0x100;rx bytes:000001;rx 123#AA rxstatus=1;rx 321#0102030405 len=5000");
    auto s = must_open(GetParam().lib, CAN);
    ASSERT_TRUE(s);
    // After the connection come the timeout, the batch size and the limit on the number of reads.
    auto r = read_msgs_batch(s->connection(), 0, 256, 4);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::pair<std::uint32_t, bool>> got;
    for (auto& m : *r) got.emplace_back(m.arb_id, m.extended);
    std::vector<std::pair<std::uint32_t, bool>> want{{0x7FF, false}, {0x800, true}, {0x100, true}};
    // 05.00 drops the frame that claims 5000 bytes, so three messages are expected there and four
    // on 04.04.
    if (!GetParam().api_0500) want.emplace_back(0x321, false);  // 04.04 keeps what fits the inline buffer
    EXPECT_EQ(got, want);
    ASSERT_FALSE(r->empty());
    // One data byte plus the 4 id bytes.
    EXPECT_EQ(r->front().data_size, 5u);
    EXPECT_EQ(r->front().protocol_id, CAN);
}

TEST_P(ReadBatch, KLineKeepsDataAndDropsEmpty) {
    SimAdapter sim("rx bytes:;rx bytes:8311223344");
    auto s = must_open(GetParam().lib, ISO14230, 0, {}, WorkerTuning{});
    ASSERT_TRUE(s);
    // bytes: with nothing is a zero-length K-Line message.
    auto r = read_msgs_batch(s->connection(), 0, 16, 1);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    // K-Line messages carry no CAN id: arb_id stays 0, all five bytes are data, and data_size
    // equals the data length.
    EXPECT_EQ(r->front().arb_id, 0u);
    EXPECT_EQ(hex(r->front().data), "8311223344");
    EXPECT_EQ(r->front().data_size, 5u);
}

// Each scenario has its own block, so its session is destroyed before its adapter, and both are
// gone before the next script is set up.
TEST_P(ReadBatch, ReadErrorsAndBatchSizes) {
    {
        // The first read fails: an error with the library's own text, which is what
        // the user is shown when the connection ends on it.
        SimAdapter sim("fail PassThruReadMsgs 8;lasterror USB\\sdevice\\sremoved");
        auto s = must_open(GetParam().lib, CAN);
        auto r = read_msgs_batch(s->connection(), 0, 1, 2);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "ERR_J2534_READ_FAILED: error code 8 (ERR_DEVICE_NOT_CONNECTED) - USB device removed");
    }
    {
        // A later read fails: what was read so far comes back.
        SimAdapter sim("rx 100#01;rx 101#02;rx 102#03;fail PassThruReadMsgs 8 call=2");
        auto s = must_open(GetParam().lib, CAN);
        // The first read takes frames 100 and 101, and the second fails. Returning the error here
        // would lose two frames that have already left the library's queue.
        auto r = read_msgs_batch(s->connection(), 0, 2, 4);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->size(), 2u);
    }
    {
        // Nothing there: ERR_TIMEOUT / ERR_BUFFER_EMPTY are no error.
        SimAdapter sim("empty_status 9");
        auto s = must_open(GetParam().lib, CAN);
        auto r = read_msgs_batch(s->connection(), 0, 16, 1);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
    }
    {
        SimAdapter sim("rx 100#01;rx 101#02;rx 102#03");
        auto s = must_open(GetParam().lib, CAN);
        auto one = read_msgs_batch(s->connection(), 0, 0, 1);  // batch 0 reads 1
        ASSERT_TRUE(one);
        EXPECT_EQ(one->size(), 1u);
        // Clears the earlier read from the trace, so that front() below is the call made with
        // batch size 1000.
        sim.clear_trace();
        (void)read_msgs_batch(s->connection(), 0, 1000, 1);
        auto reads = sim.calls("PassThruReadMsgs");
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.front()["num_in"], 256) << "batch size above 256 reads 256";
        if (GetParam().api_0500) {
            EXPECT_EQ(reads.front()["req_proto"], CAN) << "05.00 read space has ProtocolID preset";
        }
    }
}

TEST_P(ReadBatch, OverReportedCountStaysInsideTheArray) {
    SimAdapter sim("read_overreport;rx 100#01;rx 101#02");
    auto s = must_open(GetParam().lib, CAN);
    // The library reports more messages than it delivered. The count must be held to the four
    // slots that were offered, and slots without a frame must add nothing to the result.
    auto r = read_msgs_batch(s->connection(), 0, 4, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 2u);
}

TEST_P(ReadBatch, EchoSuppressionWithinHalfASecond) {
    SimAdapter sim("rx 123#0102 wait=0;rx 123#0102 wait=0");
    auto s = must_open(GetParam().lib, CAN);
    J2534Connection& c = s->connection();
    auto t0 = SteadyClock::now();
    auto now = t0;
    // The clock is replaced before anything is recorded, since entries are stamped with it. The
    // lambda refers to now, so the test moves time forward without sleeping.
    c.recent_tx.now = [&] { return now; };
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> sent{{0x123, {1, 2}}};
    record_recent_tx(c, sent);
    now = t0 + std::chrono::milliseconds(499);
    auto r = read_msgs_batch(c, 1, 16, 1);  // a waiting read releases the wait= frames
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u) << "one transmission cancels exactly one received frame";
    s.reset();  // one adapter at a time

    SimAdapter sim2("rx 123#0102 wait=0");
    auto s2 = must_open(GetParam().lib, CAN);
    J2534Connection& c2 = s2->connection();
    now = t0;
    c2.recent_tx.now = [&] { return now; };
    record_recent_tx(c2, sent);
    // Both halves expect one message for different reasons: above, two frames arrive and one is
    // cancelled; here, one arrives and nothing cancels it.
    now = t0 + std::chrono::milliseconds(501);
    auto r2 = read_msgs_batch(c2, 1, 16, 1);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->size(), 1u) << "an entry older than 500 ms no longer matches";
}

TEST_P(ReadBatch, ConfigFailureText) {
    SimAdapter sim("strict_params;lasterror");
    auto s = must_open(GetParam().lib, CAN);
    auto r = channel_get_config(s->connection(), 0x805C);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "ERR_J2534_CONFIG_FAILED: error code 5 (ERR_INVALID_IOCTL_VALUE); parameter=0x805C value=0 get=true");
    sim.clear_trace();
    ASSERT_TRUE(channel_set_loopback(s->connection(), true));
    auto set = sim.calls("PassThruIoctl");
    ASSERT_EQ(set.size(), 1u);
    // The first number of the first pair is the parameter id, and loopback has a different id in
    // each API version.
    EXPECT_EQ(set[0]["params"][0][0], GetParam().api_0500 ? 0x31 : 3);
}

INSTANTIATE_TEST_SUITE_P(Sim, ReadBatch, ::testing::ValuesIn(kApis), api_name);

// Each library here lacks some export, yet opening a channel succeeds. The gap shows only when the
// function is needed, as a fallback call or as an error naming the export.
TEST(MissingExports, CloseAndSendFallbacks) {
    {
        SimAdapter sim;
        auto s = must_open(SIM_SIMPASSTHRU04_NODISCONNECT, CAN);
        ASSERT_TRUE(s);
        s->teardown();
        EXPECT_EQ(sim.calls("PassThruClose").size(), 1u) << "no PassThruDisconnect: still PassThruClose";
    }
    {
        SimAdapter sim;
        auto s = must_open(SIM_SIMPASSTHRU05_NOQUEUE, CAN);
        ASSERT_TRUE(s);
        // Without PassThruQueueMsgs a 05.00 send goes through PassThruWriteMsgs instead, with a
        // timeout of 1000.
        auto r = s->handle(req::SendMessage{0x123, {1}, false});
        EXPECT_EQ(error_of(r), "<ok>");
        auto w = sim.calls("PassThruWriteMsgs");
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0]["timeout"], 1000);
    }
    {
        SimAdapter sim;
        auto s = must_open(SIM_SIMPASSTHRU05_NOSEND, CAN);
        ASSERT_TRUE(s);
        EXPECT_EQ(error_of(s->handle(req::SendMessage{0x123, {1}, false})),
                  "ERR_J2534_FUNC_NOT_FOUND: PassThruQueueMsgs/PassThruWriteMsgs - GetProcAddress failed");
    }
    {
        SimAdapter sim;
        auto s = must_open(SIM_SIMPASSTHRU04_NOREADMSGS, CAN);
        ASSERT_TRUE(s);
        EXPECT_EQ(error_of(s->handle(req::ReadMessagesRaw{0, 1})),
                  "ERR_J2534_FUNC_NOT_FOUND: PassThruReadMsgs - GetProcAddress failed");
    }
}

}  // namespace
}  // namespace passrelay::j2534::testing
