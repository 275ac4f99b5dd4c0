// The bit-timing search as a pure function: the worked examples, the limit edge cases,
// and the property that every answer reproduces the asked rate exactly.
#include <gtest/gtest.h>

#include <string>

#include "gs_usb/timing.hpp"

namespace passrelay::gs_usb {
namespace {

// tseg1 1 to 16, tseg2 1 to 8, sjw at most 4, brp 1 to 1024 in steps of 1. The longest bit is
// therefore 1 + 16 + 8 = 25 time quanta.
constexpr GsUsbTimingLimits kTypical{1, 16, 1, 8, 4, 1, 1024, 1};

// An empty error means that want is compared in full; otherwise only the error text is checked and
// want is left at its defaults.
struct Case {
    const char* name;
    std::uint8_t request;
    std::uint32_t clock;
    GsUsbTimingLimits limits;
    std::uint32_t rate;
    GsUsbBitTiming want;  // when `error` is empty
    std::string error;
};

TEST(BitTiming, Table) {
    // In the first row brp 12 leaves 96 / 12 = 8 quanta, and phase2 2 samples at 6/8 = 750. At 4M
    // on 80 MHz the target decides the prescaler: only brp 1 reaches 750, with 15/20, while brp 1
    // and brp 2 both reach 800 and the later one wins.
    const Case cases[] = {
        // No split reaches 800: brp 6, 8 and 12 tie at 750; the last wins.
        {"48 MHz 500k", kRequestBitTiming, 48'000'000, kTypical, 500'000, {2, 3, 2, 2, 12}, ""},
        // Distance 0 at brp 4 is replaced by the later distance 0 at brp 8.
        {"40 MHz 500k", kRequestBitTiming, 40'000'000, kTypical, 500'000, {3, 4, 2, 2, 8}, ""},
        {"data phase at 4M targets 750", kRequestDataBitTiming, 80'000'000, kTypical, 4'000'000, {7, 7, 5, 4, 1}, ""},
        {"nominal at 4M targets 800", kRequestBitTiming, 80'000'000, kTypical, 4'000'000, {3, 4, 2, 2, 2}, ""},
        {"data phase below 4M targets 800",
         kRequestDataBitTiming,
         79'999'980,
         kTypical,
         3'999'999,
         {3, 4, 2, 2, 2},
         ""},
        {"data phase 5M at 40 MHz", kRequestDataBitTiming, 40'000'000, kTypical, 5'000'000, {2, 3, 2, 2, 1}, ""},
        {"brp_min 0 and brp_inc 0 act as 1",
         kRequestBitTiming,
         40'000'000,
         {1, 16, 1, 8, 4, 0, 1024, 0},
         500'000,
         {3, 4, 2, 2, 8},
         ""},
        {"brp_max cut to 1024",
         kRequestBitTiming,
         20'480'000,
         {1, 16, 1, 8, 4, 1, 4096, 1},
         1000,
         {7, 8, 4, 4, 1024},
         ""},
        {"tseg2_max cut to 512",
         kRequestBitTiming,
         3000,
         {1, 100000, 1, 100000, 4, 1, 1, 1},
         1,
         {},
         "No exact gs_usb timing for 1"},
        {"tseg2_min raised to 2",
         kRequestBitTiming,
         2'500'000,
         {1, 16, 1, 8, 4, 1, 1, 1},
         500'000,
         {1, 1, 2, 2, 1},
         ""},
        {"sjw_max 0 gives sjw 1",
         kRequestBitTiming,
         40'000'000,
         {1, 16, 1, 8, 0, 1, 1024, 1},
         500'000,
         {3, 4, 2, 1, 8},
         ""},
        {"clock cannot reach the rate",
         kRequestBitTiming,
         40'000'000,
         kTypical,
         333'333,
         {},
         "No exact gs_usb timing for 333333"},
        {"tseg1 range too small",
         kRequestBitTiming,
         48'000'000,
         {1, 2, 1, 8, 4, 1, 4, 1},
         500'000,
         {},
         "No exact gs_usb timing for 500000"},
        {"zero clock", kRequestBitTiming, 0, kTypical, 500'000, {}, "Invalid timing constants/rate"},
        {"zero rate", kRequestBitTiming, 40'000'000, kTypical, 0, {}, "Invalid timing constants/rate"},
    };
    // The rows with a cut or raised limit would come out differently without it. Brp 2048 would
    // also reach 800 and win as the later tie. With 3000 quanta, tseg2 512 samples at 2488/3000 =
    // 829, above the target, where 600 would hit 800. With tseg2 1 allowed, 5 quanta would sample
    // at 4/5 = 800.
    for (const auto& c : cases) {
        auto got = find_bit_timing(c.request, c.clock, pack_limits(c.limits), c.rate);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.want) << c.name << ": prop " << got->prop << " phase1 " << got->phase1 << " phase2 "
                                    << got->phase2 << " sjw " << got->sjw << " brp " << got->brp;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
}

TEST(BitTiming, LimitsMustBeEightWords) {
    auto limits = pack_limits(kTypical);
    // Clock and rate are valid, so only the size can cause the refusal. 31 and 33 lie on either
    // side of the accepted 32, and 40 is a whole number of words that is still refused.
    for (std::size_t size : {0u, 31u, 33u, 40u}) {
        limits.resize(size, 0);
        auto got = find_bit_timing(kRequestBitTiming, 40'000'000, limits, 500'000);
        ASSERT_FALSE(got.has_value()) << size;
        EXPECT_EQ(got.error(), "Invalid timing constants/rate");
    }
}

// Every answer splits the bit exactly, inside the limits, at or before the target.
TEST(BitTiming, EveryAnswerReproducesTheRate) {
    // The third set starts brp at 2 and moves in steps of 2, which gives the step check below
    // something to catch. Three sets, 7 clocks, 14 rates and 2 requests make 588 searches.
    const GsUsbTimingLimits limit_sets[] = {kTypical, {2, 256, 2, 128, 128, 1, 512, 1}, {1, 64, 1, 16, 16, 2, 1024, 2}};
    int answered = 0;
    for (const auto& l : limit_sets)
        for (std::uint32_t clock :
             {8'000'000u, 16'000'000u, 24'000'000u, 40'000'000u, 48'000'000u, 80'000'000u, 170'000'000u})
            for (std::uint32_t rate : {10'000u, 20'000u, 50'000u, 83'333u, 100'000u, 125'000u, 250'000u, 500'000u,
                                       800'000u, 1'000'000u, 2'000'000u, 4'000'000u, 5'000'000u, 8'000'000u})
                for (std::uint8_t request : {kRequestBitTiming, kRequestDataBitTiming}) {
                    auto t = find_bit_timing(request, clock, pack_limits(l), rate);
                    // A refusal is a valid outcome, but only with this text, since clock, rate and
                    // limit size are all valid here. Rate 83333 divides none of the clocks, so it
                    // always ends up in this branch.
                    if (!t) {
                        EXPECT_EQ(t.error(), "No exact gs_usb timing for " + std::to_string(rate));
                        continue;
                    }
                    ++answered;
                    // The leading 1 is the sync quantum, which the result does not carry as a
                    // field.
                    const std::uint64_t tq = 1ull + t->prop + t->phase1 + t->phase2;
                    const std::string where = std::to_string(clock) + " Hz, " + std::to_string(rate) + " bit/s";
                    // Multiplied back rather than divided, so a rounded quotient cannot hide an
                    // inexact rate.
                    EXPECT_EQ(std::uint64_t{clock}, std::uint64_t{t->brp} * tq * rate) << where;
                    const std::uint32_t tseg1 = t->prop + t->phase1;
                    EXPECT_GE(tseg1, l.tseg1_min) << where;
                    EXPECT_LE(tseg1, l.tseg1_max) << where;
                    EXPECT_GE(t->phase2, std::max<std::uint32_t>(l.tseg2_min, 2)) << where;
                    EXPECT_LE(t->phase2, l.tseg2_max) << where;
                    EXPECT_GE(t->brp, l.brp_min) << where;
                    EXPECT_LE(t->brp, l.brp_max) << where;
                    // The prescaler must lie on the grid that starts at brp_min: with minimum 2
                    // and step 2, brp 8 passes because 6 % 2 is 0, and 7 does not.
                    EXPECT_EQ((t->brp - std::max<std::uint32_t>(l.brp_min, 1)) % std::max<std::uint32_t>(l.brp_inc, 1),
                              0u)
                        << where;
                    const std::uint64_t target = request == kRequestDataBitTiming && rate >= 4'000'000 ? 750 : 800;
                    // Uses the same truncating division as the search, so a fraction above the
                    // target is dropped on both sides.
                    EXPECT_LE((tseg1 + 1ull) * 1000 / tq, target) << where;
                    EXPECT_EQ(t->sjw, std::max<std::uint32_t>(1, std::min(t->phase2, l.sjw_max))) << where;
                }
    EXPECT_GT(answered, 100);  // the grid is not all refusals
}

}  // namespace
}  // namespace passrelay::gs_usb
