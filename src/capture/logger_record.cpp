/*
 * Turns the bytes at the front of the logger stream into a frame, reading the big-endian fields
 * only after the size check has shown that the whole record is there.
 */
#include "logger_record.hpp"

namespace qv::capture {

namespace {

inline std::uint64_t be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::size_t decode_logger_record_into(std::span<const std::uint8_t> bytes, core::CanFrame& out) {
    const std::size_t size = logger_record_size(bytes);
    if (size == 0) return 0;
    const std::uint8_t* p = bytes.data();
    const std::uint8_t flags = p[12];
    const std::uint8_t length = p[13];
    out.timestamp_us = be64(p);
    out.id = be32(p + 8);
    out.extended = (flags & kLoggerFlagExtended) != 0;
    // Classic CAN carries at most 8 data bytes, so a length of 12 gives an FD frame even without
    // the FD bit. The two flags below are forced to false on classic frames, whatever the record
    // says.
    out.is_fd = length >= 9 || (flags & kLoggerFlagFd) != 0;
    out.is_kline = false;
    out.bitrate_switch = out.is_fd && (flags & kLoggerFlagBrs) != 0;
    out.error_state_indicator = out.is_fd && (flags & kLoggerFlagEsi) != 0;
    out.data.assign(p + kLoggerHeaderSize, p + size);
    return size;
}

std::optional<core::CanFrame> decode_logger_record(std::span<const std::uint8_t> bytes) {
    core::CanFrame frame;
    if (decode_logger_record_into(bytes, frame) == 0) return std::nullopt;
    return frame;
}

}  // namespace qv::capture
