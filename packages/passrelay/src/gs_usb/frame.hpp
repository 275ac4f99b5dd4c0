// The gs_usb frame on both bulk endpoints and its decoding into CanMessage records.
//
// Layout (little-endian):
//    0  u32 echo_id   host->adapter: slot 0..9; adapter->host: 0xFFFFFFFF received,
//                     else the echo of that slot
//    4  u32 can_id    bits 0..28 id; 31 extended; 30 remote; 29 error frame
//    8  u8  dlc       0..15
//    9  u8  channel   0
//   10  u8  flags     0x01 overflow, 0x02 FD, 0x04 bit-rate switch, 0x08 error state
//   11  u8  reserved
//   12  data          8 bytes (classic) or 64 (FD), zero-filled
//   20|76 u32 timestamp_us   adapter->host only, when hardware time stamps are on
// On an FD channel the size of a received frame is decided from the flags byte of the
// frame at the front of the pending bytes, once 12 bytes are there; on a classic
// channel every frame is a classic one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "gs_usb/connection.hpp"
#include "protocol/request.hpp"
#include "protocol/response.hpp"

namespace passrelay::gs_usb {

inline constexpr std::uint32_t kEchoIdRx = 0xFFFFFFFF;
inline constexpr std::uint32_t kCanIdExtended = 0x80000000;
inline constexpr std::uint32_t kCanIdRemote = 0x40000000;
inline constexpr std::uint32_t kCanIdError = 0x20000000;
inline constexpr std::uint8_t kFlagOverflow = 0x01;
inline constexpr std::uint8_t kFlagFd = 0x02;
inline constexpr std::uint8_t kFlagBrs = 0x04;
inline constexpr std::uint8_t kFlagEsi = 0x08;
inline constexpr std::size_t kClassicFrameBytes = 20;
inline constexpr std::size_t kFdFrameBytes = 76;
inline constexpr std::size_t kHeaderBytes = 12;

// Payload length of a length code (0..15).
std::size_t dlc_length(std::uint8_t dlc);
// The length code of an exact CAN length, or 0xFF.
std::uint8_t length_dlc(std::size_t length);

// Host frame for slot `echo_id`; the frame must already have passed the CAN frame rules.
std::vector<std::uint8_t> encode_tx_frame(const CanTxFrame& f, std::uint32_t echo_id);

// "[01, 02, FF]"
std::string hex_list(std::span<const std::uint8_t> bytes);

// Cuts every complete frame out of the connection's pending bytes: frees echoed slots,
// skips echoes, appends decoded received frames to `out`. Frame sizes follow the
// channel: 20 bytes on a classic channel whatever a frame's flags say, 20 or 76 by the
// FD flag on an FD channel (4 more with hardware time stamps). An echo that a classic
// channel cannot carry (FD flag set) is reported on standard error and skipped alone.
// A receive fault stops the cutting and is returned; the records decoded before it
// stay in `out`. `now` stamps frames without hardware time stamps.
std::expected<void, std::string> decode_pending(GsUsbConnection& c, std::chrono::steady_clock::time_point now,
                                                std::vector<CanMessage>& out);

// One line on standard error (the driver's lines have no prefix).
void report_line(const std::string& text);

}  // namespace passrelay::gs_usb
