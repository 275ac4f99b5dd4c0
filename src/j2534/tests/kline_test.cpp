// K-Line framing, and the wake-up chain through the real bridge: the
// simulated library's call trace shows which channels were opened, woken and
// closed.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "j2534/kline.hpp"

namespace qv::j2534 {
namespace {

using namespace testing_harness;

// The KWP header is 0xC0 plus the payload length, then 0x33 and 0xF1; ISO 9141 uses the fixed
// header 68 6A F1. Both end with the low byte of the sum of all bytes before it: C1+33+F1+3E =
// 0x223 gives 23, and 68+6A+F1+3E = 0x201 gives 01.
TEST(KlineMessage, Framing) {
    const std::uint8_t tp[] = {0x3E};
    EXPECT_EQ(build_kline_message(KlineSessionKind::KwpFast, tp).value(),
              (std::vector<std::uint8_t>{0xC1, 0x33, 0xF1, 0x3E, 0x23}));
    EXPECT_EQ(build_kline_message(KlineSessionKind::KwpSlow, tp).value(),
              (std::vector<std::uint8_t>{0xC1, 0x33, 0xF1, 0x3E, 0x23}));
    EXPECT_EQ(build_kline_message(KlineSessionKind::Iso9141, tp).value(),
              (std::vector<std::uint8_t>{0x68, 0x6A, 0xF1, 0x3E, 0x01}));
    // 15 bytes is the longest KWP payload: its first byte is 0xCF and its checksum the low byte of
    // 0x202. The ISO 9141 header carries no length, so 16 bytes still pass there and give 3 + 16 +
    // 1 = 20.
    std::vector<std::uint8_t> p15(15, 0x01), p16(16, 0x01);
    auto m15 = build_kline_message(KlineSessionKind::KwpFast, p15);
    ASSERT_TRUE(m15.has_value());
    EXPECT_EQ(m15->front(), 0xCF);
    EXPECT_EQ(m15->back(), static_cast<std::uint8_t>(0xCF + 0x33 + 0xF1 + 15));
    EXPECT_EQ(build_kline_message(KlineSessionKind::KwpSlow, p16).error(),
              "ERR_J2534_KLINE: keepalive payload too long");
    EXPECT_EQ(build_kline_message(KlineSessionKind::Iso9141, p16).value().size(), 20u);
    EXPECT_EQ(bracket_hex(std::vector<std::uint8_t>{0x08, 0xAB}), "[08, AB]");
    EXPECT_EQ(bracket_hex(std::vector<std::uint8_t>{}), "[]");
}

// The wake-up steps in the trace: "Connect <proto>", "FAST_INIT",
// "FIVE_BAUD_INIT", "Disconnect".
std::vector<std::string> wakeup_steps(const SimScenario& sim) {
    // The trace also holds calls that the library refused, so a step here means an attempt, not a
    // success. Other functions and other ioctl numbers are skipped, and a record without the key
    // reads as 0 instead of throwing.
    std::vector<std::string> out;
    for (auto& c : sim.calls()) {
        auto fn = c.value("fn", "");
        if (fn == "PassThruConnect") out.push_back("Connect " + std::to_string(c.value("proto", 0)));
        if (fn == "PassThruDisconnect") out.push_back("Disconnect");
        if (fn == "PassThruIoctl" && c.value("ioctl", 0) == 5) out.push_back("FAST_INIT");
        if (fn == "PassThruIoctl" && c.value("ioctl", 0) == 4) out.push_back("FIVE_BAUD_INIT");
    }
    return out;
}

// One scenario script with the calls it must cause, in order, and the protocol id and session kind
// that the wake-up must return.
struct WakeCase {
    const char* name;
    const char* scenario;
    std::vector<std::string> steps;
    std::optional<std::pair<std::uint32_t, KlineSessionKind>> result;  // none: fails
};

TEST(KlineInit, ChainThroughTheRealBridge) {
    // Fast init is tried first, then five-baud init on a newly opened channel. Equal keywords 08
    // 08 mean ISO 9141, so the channel is closed and the five-baud init repeated under protocol 3;
    // 08 94 or a single byte keeps protocol 4 as a slow KWP session. A refused connect leaves no
    // channel behind, hence no Disconnect between the attempts of that case.
    const std::vector<WakeCase> cases = {
        {"fast answered", "", {"Connect 4", "FAST_INIT"}, std::pair{4u, KlineSessionKind::KwpFast}},
        {"ISO 9141 keywords",
         "fail PassThruIoctl:FAST_INIT 9\nkeywords 0808\n",
         {"Connect 4", "FAST_INIT", "Disconnect", "Connect 4", "FIVE_BAUD_INIT", "Disconnect", "Connect 3",
          "FIVE_BAUD_INIT"},
         std::pair{3u, KlineSessionKind::Iso9141}},
        {"unequal keywords",
         "fail PassThruIoctl:FAST_INIT 9\nkeywords 0894\n",
         {"Connect 4", "FAST_INIT", "Disconnect", "Connect 4", "FIVE_BAUD_INIT"},
         std::pair{4u, KlineSessionKind::KwpSlow}},
        {"one keyword byte",
         "fail PassThruIoctl:FAST_INIT 9\nkeywords 08\n",
         {"Connect 4", "FAST_INIT", "Disconnect", "Connect 4", "FIVE_BAUD_INIT"},
         std::pair{4u, KlineSessionKind::KwpSlow}},
        {"protocol 4 refused",
         "fail PassThruConnect 8 proto=4\n",
         {"Connect 4", "Connect 4", "Connect 3", "FIVE_BAUD_INIT"},
         std::pair{3u, KlineSessionKind::Iso9141}},
        {"nothing wakes",
         "fail PassThruIoctl:FAST_INIT 9\nfail PassThruIoctl:FIVE_BAUD_INIT 9 times=3\n",
         {"Connect 4", "FAST_INIT", "Disconnect", "Connect 4", "FIVE_BAUD_INIT", "Disconnect", "Connect 3",
          "FIVE_BAUD_INIT", "Disconnect"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must exist before the bridge starts, since the scenario and trace paths reach it through
        // the environment. A new object per case also gives each case an empty trace.
        SimScenario sim(c.scenario);
        passrelay::client::BridgeClient client;
        ASSERT_TRUE(client.start_bridge_at(PASSRELAY_64, 64));
        LogLines log;
        auto r = kline_init_sequence(client, SIM_PASSTHRU_04, 10400, 0x200, log.fn());
        if (c.result) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r.has_value());
            // The error is that of the last attempt, not of the fast init that failed first. Only
            // the beginning is compared because the library's own text follows.
            EXPECT_TRUE(r.error().starts_with("ERR_J2534_FIVE_BAUD_INIT_FAILED: error code 9")) << r.error();
        }
        // The bridge appends to the trace while it runs, so it is stopped before the trace is
        // read.
        client.stop_bridge();
        // When nothing wakes, the final Disconnect belongs to the wake-up itself and must stay in
        // the list, which is why only successful cases drop it.
        auto steps = wakeup_steps(sim);
        // The stop closes a channel that is still open: look only at the wake-up.
        if (c.result && !steps.empty() && steps.back() == "Disconnect") steps.pop_back();
        EXPECT_EQ(steps, c.steps);
    }
}

// Runs the longest successful path: fast init fails, the keywords point to ISO 9141 and the second
// five-baud init answers. Each attempt logs its start and its result, and the reopening adds one
// line, which makes seven.
TEST(KlineInit, LogLinesShowTheAnswers) {
    SimScenario sim("fail PassThruIoctl:FAST_INIT 9\nkeywords 0808\n");
    passrelay::client::BridgeClient client;
    ASSERT_TRUE(client.start_bridge_at(PASSRELAY_64, 64));
    LogLines log;
    ASSERT_TRUE(kline_init_sequence(client, SIM_PASSTHRU_04, 10400, 0x200, log.fn()));
    auto lines = log.matching("[J2534_DEBUG] K-Line");
    const std::string p = SIM_PASSTHRU_04;
    // Has to stop the test on a mismatch, as the checks below index the lines directly.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "[J2534_DEBUG] K-Line init: trying ISO14230 FAST_INIT on " + p);
    EXPECT_TRUE(
        lines[1].starts_with("[J2534_DEBUG] K-Line FAST_INIT failed: ERR_J2534_FAST_INIT_FAILED: error code 9"));
    EXPECT_EQ(lines[2], "[J2534_DEBUG] K-Line init: trying ISO14230 FIVE_BAUD_INIT on " + p);
    EXPECT_EQ(lines[3], "[J2534_DEBUG] K-Line ISO14230 FIVE_BAUD_INIT response=[08, 08]");
    EXPECT_EQ(lines[4], "[J2534_DEBUG] K-Line init detected ISO9141 keywords; reopening with protocol_id=3");
    EXPECT_EQ(lines[5], "[J2534_DEBUG] K-Line init: trying ISO9141 FIVE_BAUD_INIT on " + p);
    EXPECT_EQ(lines[6], "[J2534_DEBUG] K-Line ISO9141 FIVE_BAUD_INIT response=[08, 08]");
}

}  // namespace
}  // namespace qv::j2534
