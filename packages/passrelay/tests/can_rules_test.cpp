/*
 * Pins down the rules for building CAN transmit messages, for accepting open options and for
 * deciding whether a device counts as CAN FD capable. The tests run tables of inputs through the
 * functions and compare the exact error text, where an empty expected text means that the input
 * passes. Some entries break two rules at once, so the reported error also fixes the order in
 * which the rules are checked. Changing that order therefore fails tests even if the same inputs
 * are still refused.
 */
#include "protocol/can_rules.hpp"

#include <gtest/gtest.h>

namespace passrelay {
namespace {

struct FrameCase {
    const char* name;
    // The initialisers below give identifier, payload, then the extended, FD and bit rate switch
    // flags.
    CanTxFrame frame;
    bool fd_channel;
    std::string_view error;  // empty: passes
};

// The limits are 11 bits (0x7FF) for standard and 29 bits (0x1FFFFFFF) for extended identifiers.
// Two entries show the order: 0x800 with a bit rate switch on a classic frame reports the
// identifier, and 9 FD bytes on a classic channel report the flags, although 9 is no valid FD
// length either.
TEST(BuildCanTxMessage, RulesInOrderIdThenKindThenLength) {
    auto payload = [](std::size_t n) { return Bytes(n, 0x11); };
    const FrameCase cases[] = {
        {"std id max", {0x7FF, {}, false, false, false}, false, ""},
        {"std id too big", {0x800, {}, false, false, false}, false, kErrCanId},
        {"ext id max", {0x1FFFFFFF, {}, true, false, false}, false, ""},
        {"ext id too big", {0x20000000, {}, true, false, false}, false, kErrCanId},
        {"id before flags", {0x800, {}, false, false, true}, true, kErrCanId},
        {"fd on classic channel, kind before length", {0x1, payload(9), false, true, false}, false, kErrCanFlags},
        {"brs on classic frame, fd channel", {0x1, {}, false, false, true}, true, kErrCanFlags},
        {"brs on classic frame, classic channel", {0x1, {}, false, false, true}, false, kErrCanFlags},
        {"classic 8", {0x1, payload(8), false, false, false}, false, ""},
        {"classic 9", {0x1, payload(9), false, false, false}, false, kErrCanLength},
        {"classic 9 on fd channel", {0x1, payload(9), false, false, false}, true, kErrCanLength},
        {"fd 0", {0x1, {}, false, true, false}, true, ""},
        {"fd 64", {0x1, payload(64), false, true, true}, true, ""},
    };
    for (const auto& c : cases) {
        auto r = build_can_tx_message(c.frame, c.fd_channel);
        if (c.error.empty())
            EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
        else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    // Sweeps past the 64 byte maximum. Above 8 bytes CAN FD knows only certain lengths, and one in
    // between, such as 9, is refused and not padded.
    for (std::size_t n = 0; n <= 70; ++n) {
        bool valid = n <= 8 || n == 12 || n == 16 || n == 20 || n == 24 || n == 32 || n == 48 || n == 64;
        auto r = build_can_tx_message(CanTxFrame{0x1, payload(n), false, true, false}, true);
        EXPECT_EQ(r.has_value(), valid) << "fd length " << n;
        if (r) {
            // The 4 identifier bytes come before the payload, so 12 payload bytes give 16.
            EXPECT_EQ(r->data.size(), n + 4);
        }
    }
}

TEST(BuildCanTxMessage, LayoutAndFlags) {
    auto m = build_can_tx_message(CanTxFrame{0x123, {0xAA, 0xBB}, false, false, false}, false);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, (Bytes{0x00, 0x00, 0x01, 0x23, 0xAA, 0xBB}));
    EXPECT_EQ(m->tx_flags, 0u);
    auto fd = build_can_tx_message(CanTxFrame{0x18DAF110, Bytes(12, 1), true, true, true}, true);
    ASSERT_TRUE(fd.has_value());
    // The FD flag alone gives 0x100000, as the last check of this test shows; the remaining
    // 0x080100 comes from the extended and bit rate switch flags together.
    EXPECT_EQ(fd->tx_flags, 0x180100u);
    EXPECT_EQ((Bytes{fd->data.begin(), fd->data.begin() + 4}), (Bytes{0x18, 0xDA, 0xF1, 0x10}));
    auto fd_nobrs = build_can_tx_message(CanTxFrame{0x1, {}, false, true, false}, true);
    EXPECT_EQ(fd_nobrs->tx_flags, 0x100000u);
}

struct OptionsCase {
    const char* name;
    CanOpenOptions options;
    std::string_view gs_usb_error;  // validate_can_options
    std::string_view j2534_error;   // validate_j2534_can_options
};

// The two paths differ only in listen-only, which J2534 refuses and checks first: nominal rate 0
// with listen-only gives the bitrate error on one path and the listen-only error on the other. The
// names with an embedded NUL need the explicit length 3, since the string would otherwise stop
// after "a".
TEST(ValidateCanOptions, BothPaths) {
    const OptionsCase cases[] = {
        {"equal rates", {500000, 500000u, std::nullopt, false}, "", ""},
        {"data below nominal", {500000, 499999u, std::nullopt, false}, kErrBitrate, kErrBitrate},
        {"nominal 0", {0, std::nullopt, std::nullopt, false}, kErrBitrate, kErrBitrate},
        {"embedded NUL", {500000, std::nullopt, std::string("a\0b", 3), false}, kErrDeviceName, kErrDeviceName},
        {"empty name", {500000, std::nullopt, std::string(), false}, "", ""},
        {"bitrate before name", {0, std::nullopt, std::string("a\0b", 3), false}, kErrBitrate, kErrBitrate},
        {"listen-only", {500000, std::nullopt, std::nullopt, true}, "", kErrListenOnly},
        {"listen-only first on J2534", {0, std::nullopt, std::nullopt, true}, kErrBitrate, kErrListenOnly},
    };
    for (const auto& c : cases) {
        auto g = validate_can_options(c.options);
        auto j = validate_j2534_can_options(c.options);
        EXPECT_EQ(g ? std::string() : g.error(), c.gs_usb_error) << c.name;
        EXPECT_EQ(j ? std::string() : j.error(), c.j2534_error) << c.name;
    }
}

// The API version selects the rule. With "04.04" the protocol labels decide and the name does not
// count; with "05.00" the labels are ignored and the name must contain "peak" in any case.
// "SpeakEasy" therefore passes, while "pea k" does not.
TEST(IsCanFdCapable, LabelsAndNameRule) {
    struct Case {
        const char* name;
        std::vector<std::string> protocols;
        const char* api;
        bool capable;
    } cases[] = {
        {"Any", {"CAN", "CAN-FD"}, "04.04", true},   {"Any", {"can-fd"}, "05.00", false},
        {"PEAK PCAN-USB", {}, "05.00", true},        {"SpeakEasy", {}, "05.00", true},
        {"PeAk", {"CAN"}, "04.04", false},           {"pEaK", {"CAN-FD (GMW)"}, "04.04", true},
        {"Other", {"CAN-FD (GMW)"}, "05.00", false}, {"pea k", {}, "05.00", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_can_fd_capable(c.name, c.protocols, c.api), c.capable) << c.name;
}

}  // namespace
}  // namespace passrelay
