// gs_usb bit timing: the adapter's limits and the search for an exact split of one bit
// into time quanta. Pure functions; the USB side is in device.hpp.
//
// Search, all arithmetic unsigned:
//   target sample point 750 per mille for the data phase (request 10) at 4 Mbit/s and
//   above, else 800; brp from max(brp_min,1) to min(brp_max,1024) step max(brp_inc,1)
//   where clock % (brp*rate) == 0, tq = clock/(brp*rate); tseg2 from max(tseg2_min,2)
//   to min(tseg2_max,512) with tseg2 < tq and tseg1 = tq-1-tseg2 within the tseg1
//   limits; sp = (tseg1+1)*1000/tq must not exceed the target; the smallest distance
//   wins, the last candidate among equals. prop = tseg1/2, phase1 = tseg1-prop,
//   phase2 = tseg2, sjw = max(1, min(tseg2, sjw_max)).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace passrelay::gs_usb {

inline constexpr std::uint8_t kRequestBitTiming = 1;
inline constexpr std::uint8_t kRequestDataBitTiming = 10;

struct GsUsbTimingLimits {
    std::uint32_t tseg1_min = 0, tseg1_max = 0, tseg2_min = 0, tseg2_max = 0;
    std::uint32_t sjw_max = 0, brp_min = 0, brp_max = 0, brp_inc = 0;
};

struct GsUsbBitTiming {
    std::uint32_t prop = 0, phase1 = 0, phase2 = 0, sjw = 0, brp = 0;
    bool operator==(const GsUsbBitTiming&) const = default;
};

// Data-phase limits for adapters whose extended constants cannot be read.
inline constexpr GsUsbTimingLimits kLegacyDataLimits{1, 32, 1, 16, 16, 1, 32, 1};

std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::size_t offset);
std::vector<std::uint8_t> pack_u32_le(std::span<const std::uint32_t> words);
std::vector<std::uint8_t> pack_limits(const GsUsbTimingLimits& l);

// The search above; `limits` must be exactly 32 bytes (eight u32 words).
// Errors: "Invalid timing constants/rate", "No exact gs_usb timing for {rate}".
std::expected<GsUsbBitTiming, std::string> find_bit_timing(std::uint8_t request, std::uint32_t clock_hz,
                                                           std::span<const std::uint8_t> limits, std::uint32_t bitrate);

}  // namespace passrelay::gs_usb
