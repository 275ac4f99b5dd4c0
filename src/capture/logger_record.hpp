// The network logger's record stream.
//
// The stream is records back to back from its first byte, with no stream
// header, marker or checksum. Every multi-byte field is big-endian:
//
//   record = timestamp:u64  id:u32  flags:u8  length:u8  data:length*u8
//   flags  = bit 0 extended identifier
//            bit 1 CAN FD
//            bit 2 bit-rate switch        (only meaningful on FD frames)
//            bit 3 error state indicator  (only meaningful on FD frames)
//            bits 4-7 ignored
//
// A record is 14 to 269 bytes. A frame is FD when length >= 9 or bit 1 is set.
// The format has no resynchronisation: a wrong length byte misplaces every
// later record of that connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/records.hpp"

namespace qv::capture {

inline constexpr std::size_t kLoggerHeaderSize = 14;
inline constexpr std::size_t kLoggerMaxRecordSize = kLoggerHeaderSize + 255;

inline constexpr std::uint8_t kLoggerFlagExtended = 0x01;
inline constexpr std::uint8_t kLoggerFlagFd = 0x02;
inline constexpr std::uint8_t kLoggerFlagBrs = 0x04;
inline constexpr std::uint8_t kLoggerFlagEsi = 0x08;

// Size of the complete record at the front of `bytes`; 0 while it is incomplete.
inline std::size_t logger_record_size(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kLoggerHeaderSize) return 0;
    const std::size_t size = kLoggerHeaderSize + bytes[13];
    return bytes.size() >= size ? size : 0;
}

// Decodes the record at the front of `bytes` into `out`, reusing the storage of
// `out.data`. Returns the number of bytes consumed, 0 (and `out` untouched)
// when the record is incomplete.
std::size_t decode_logger_record_into(std::span<const std::uint8_t> bytes, core::CanFrame& out);

// Decodes the record at the front of `bytes`; none when it is incomplete.
// Bytes after the record are ignored.
std::optional<core::CanFrame> decode_logger_record(std::span<const std::uint8_t> bytes);

}  // namespace qv::capture
