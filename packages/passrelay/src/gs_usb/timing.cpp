/*
 * Searches for a CAN bit timing that produces a requested rate exactly. The limits come in as 32
 * bytes, are read as eight little-endian words and narrowed to fixed bounds. The search then tries
 * prescalers and tseg2 values and keeps the split whose sample point comes closest to the target
 * without passing it. The packing functions write the same layout, so their output can be fed
 * straight back in.
 */
#include "gs_usb/timing.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace passrelay::gs_usb {

// The caller must make sure that four bytes exist from o on, as find_bit_timing does with its size
// check.
std::uint32_t read_u32_le(std::span<const std::uint8_t> b, std::size_t o) {
    return static_cast<std::uint32_t>(b[o]) | static_cast<std::uint32_t>(b[o + 1]) << 8 |
           static_cast<std::uint32_t>(b[o + 2]) << 16 | static_cast<std::uint32_t>(b[o + 3]) << 24;
}

std::vector<std::uint8_t> pack_u32_le(std::span<const std::uint32_t> words) {
    std::vector<std::uint8_t> out;
    out.reserve(words.size() * 4);
    for (std::uint32_t w : words)
        for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(w >> s));
    return out;
}

std::vector<std::uint8_t> pack_limits(const GsUsbTimingLimits& l) {
    // The order must match the offsets read in find_bit_timing: brp_min is word 5, at byte 20.
    const std::uint32_t w[8] = {l.tseg1_min, l.tseg1_max, l.tseg2_min, l.tseg2_max,
                                l.sjw_max,   l.brp_min,   l.brp_max,   l.brp_inc};
    return pack_u32_le(w);
}

std::expected<GsUsbBitTiming, std::string> find_bit_timing(std::uint8_t request, std::uint32_t clock_hz,
                                                           std::span<const std::uint8_t> limits,
                                                           std::uint32_t bitrate) {
    if (limits.size() != 32 || clock_hz == 0 || bitrate == 0)
        return std::unexpected(std::string("Invalid timing constants/rate"));
    GsUsbTimingLimits l{read_u32_le(limits, 0),  read_u32_le(limits, 4),  read_u32_le(limits, 8),
                        read_u32_le(limits, 12), read_u32_le(limits, 16), read_u32_le(limits, 20),
                        read_u32_le(limits, 24), read_u32_le(limits, 28)};
    const std::uint64_t target = (request == kRequestDataBitTiming && bitrate >= 4'000'000) ? 750 : 800;
    // A zero brp_min would lead to a division by zero below, and a zero brp_inc would never
    // advance the loop, so both count as 1.
    const std::uint64_t brp_first = std::max<std::uint32_t>(l.brp_min, 1);
    const std::uint64_t brp_last = std::min<std::uint32_t>(l.brp_max, 1024);
    const std::uint64_t brp_step = std::max<std::uint32_t>(l.brp_inc, 1);
    const std::uint64_t tseg2_first = std::max<std::uint32_t>(l.tseg2_min, 2);
    const std::uint64_t tseg2_last = std::min<std::uint32_t>(l.tseg2_max, 512);

    bool found = false;
    std::uint64_t best_distance = 0, best_brp = 0, best_tseg1 = 0, best_tseg2 = 0;
    for (std::uint64_t brp = brp_first; brp <= brp_last; brp += brp_step) {
        // The product can exceed 32 bits. When it is larger than the clock the remainder is
        // nonzero and the prescaler is skipped, so tq is at least 1.
        const std::uint64_t per_tq = brp * bitrate;
        if (clock_hz % per_tq != 0) continue;
        const std::uint64_t tq = clock_hz / per_tq;
        for (std::uint64_t tseg2 = tseg2_first; tseg2 <= tseg2_last; ++tseg2) {
            // Keeps the unsigned subtraction below from wrapping.
            if (tseg2 >= tq) break;
            const std::uint64_t tseg1 = tq - 1 - tseg2;
            if (tseg1 < l.tseg1_min || tseg1 > l.tseg1_max) continue;
            const std::uint64_t sp = (tseg1 + 1) * 1000 / tq;
            if (sp > target) continue;
            const std::uint64_t distance = target - sp;
            // An equal distance replaces the earlier choice: at 40 MHz and 500 kbit/s brp 4 and
            // brp 8 both reach 800, and 8 wins.
            if (!found || distance <= best_distance) {
                found = true;
                best_distance = distance;
                best_brp = brp;
                best_tseg1 = tseg1;
                best_tseg2 = tseg2;
            }
        }
    }
    if (!found) return std::unexpected(fmt::format("No exact gs_usb timing for {}", bitrate));
    GsUsbBitTiming t;
    // An odd tseg1 gives its extra quantum to phase1: 5 splits into 2 and 3.
    t.prop = static_cast<std::uint32_t>(best_tseg1 / 2);
    t.phase1 = static_cast<std::uint32_t>(best_tseg1 - t.prop);
    t.phase2 = static_cast<std::uint32_t>(best_tseg2);
    t.sjw = std::max<std::uint32_t>(1, std::min<std::uint32_t>(t.phase2, l.sjw_max));
    t.brp = static_cast<std::uint32_t>(best_brp);
    return t;
}

}  // namespace passrelay::gs_usb
