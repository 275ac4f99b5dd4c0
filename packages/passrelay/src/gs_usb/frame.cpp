/*
 * Converts between CAN frames and the byte layout of the gs_usb bulk endpoints. Sending builds one
 * fixed-size frame per call. Receiving works on the connection's pending bytes, which may hold
 * several frames and end in part of one: complete frames are cut off the front, echoes free their
 * transmit slots, and the rest become messages. The connection also carries the time stamp state
 * from one call to the next.
 */
#include "gs_usb/frame.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "gs_usb/timing.hpp"

namespace passrelay::gs_usb {

namespace {
// The index is the length code, so code 9 means 12 bytes and code 15 means 64.
constexpr std::uint8_t kFdLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
}

void report_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::size_t dlc_length(std::uint8_t dlc) { return dlc < 16 ? kFdLengths[dlc] : 0; }

std::uint8_t length_dlc(std::size_t length) {
    for (std::uint8_t i = 0; i < 16; ++i)
        if (kFdLengths[i] == length) return i;
    // Lengths between the steps, such as 9, have no code.
    return 0xFF;
}

std::vector<std::uint8_t> encode_tx_frame(const CanTxFrame& f, std::uint32_t echo_id) {
    // Zero-filled at full size, so short data arrives padded: 12 bytes on an FD frame leave 52
    // zeros after them.
    std::vector<std::uint8_t> out(f.is_fd ? kFdFrameBytes : kClassicFrameBytes, 0);
    std::uint32_t can_id = f.arb_id | (f.extended ? kCanIdExtended : 0u);
    const std::uint32_t words[2] = {echo_id, can_id};
    auto head = pack_u32_le(words);
    std::copy(head.begin(), head.end(), out.begin());
    out[8] = length_dlc(f.data.size());
    out[9] = 0;
    // The bit-rate switch counts only on FD frames, where both flags together give 6.
    out[10] = f.is_fd ? static_cast<std::uint8_t>(kFlagFd | (f.bitrate_switch ? kFlagBrs : 0)) : 0;
    out[11] = 0;
    std::copy_n(f.data.begin(), std::min(f.data.size(), out.size() - kHeaderBytes), out.begin() + kHeaderBytes);
    return out;
}

std::string hex_list(std::span<const std::uint8_t> bytes) {
    std::string s = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ", ";
        s += fmt::format("{:02X}", bytes[i]);
    }
    s += "]";
    return s;
}

std::expected<void, std::string> decode_pending(GsUsbConnection& c, std::chrono::steady_clock::time_point now,
                                                std::vector<CanMessage>& out) {
    const std::size_t stamp = c.hw_timestamps ? 4 : 0;
    // Frames are consumed by moving rx_head, and the bytes are erased once on the way out, which
    // avoids shifting the buffer for each frame.
    auto compact = [&] {
        c.rx_pending.erase(c.rx_pending.begin(), c.rx_pending.begin() + static_cast<std::ptrdiff_t>(c.rx_head));
        c.rx_head = 0;
    };
    // The flags byte at offset 10 may decide the size, so a full header must be there first.
    while (c.rx_pending.size() - c.rx_head >= kHeaderBytes) {
        const std::span<const std::uint8_t> held(c.rx_pending.data() + c.rx_head, c.rx_pending.size() - c.rx_head);
        const std::uint8_t flags = held[10];
        // A classic channel carries only classic frames: their size does not
        // depend on a flags byte that may be wrong.
        const bool fd_sized = c.fd && (flags & kFlagFd);
        const std::size_t size = (fd_sized ? kFdFrameBytes : kClassicFrameBytes) + stamp;
        // An incomplete frame stays pending until a later read completes it. An FD frame with a
        // time stamp needs all 80 bytes.
        if (held.size() < size) break;
        const auto frame = held.first(size);
        // Moved before the checks, so a faulty frame is consumed too and is not met again.
        c.rx_head += size;

        const std::uint32_t echo_id = read_u32_le(frame, 0);
        const std::uint32_t can_id = read_u32_le(frame, 4);
        const std::uint8_t dlc = frame[8];
        // Runs before the fault checks, so an echo that reports an error still frees its slot. The
        // received marker 0xFFFFFFFF is out of range here.
        if (echo_id < kTxSlots) c.tx_pending[echo_id] = false;
        std::string failure;
        if ((flags & kFlagOverflow) || (can_id & kCanIdError)) {
            failure = fmt::format("gs_usb overflow/error frame: {}", hex_list(frame));
        } else if (echo_id != kEchoIdRx) {
            if ((flags & kFlagFd) && !c.fd)
                report_line(fmt::format("gs_usb: skipped an echo frame with the FD flag on a Classic CAN channel: {}",
                                        hex_list(frame)));
            continue;
        } else if (dlc >= 16) {
            failure = "Invalid gs_usb DLC";
        } else if (!(flags & kFlagFd) && dlc_length(dlc) > 8) {
            // A classic frame has room for 8 data bytes, so codes 9 to 15 would make the copy
            // below run past them.
            failure = "Invalid gs_usb frame length";
        } else if (can_id & kCanIdRemote) {
            failure = "RTR frames are not represented by the bridge CAN API";
        } else if ((flags & kFlagFd) && !c.fd) {
            failure = "FD packet on a Classic CAN channel";
        }
        if (!failure.empty()) {
            compact();
            return std::unexpected(std::move(failure));
        }

        CanMessage m;
        if (c.hw_timestamps) {
            const std::uint32_t t = read_u32_le(frame, size - 4);
            // The 32-bit counter wraps. From 0xFFFFFFF0 to 0x10 is a drop of more than half the
            // range, so 2^32 is added and the stamp becomes 0x100000010. A small step back, such
            // as 1000 to 990, is not taken for a wrap.
            if (c.ts_last > t && c.ts_last - t > 0x80000000u) c.ts_base += 1ULL << 32;
            m.timestamp_us = c.ts_base + t;
            c.ts_last = t;
        } else {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - c.epoch).count();
            m.timestamp_us = us > 0 ? static_cast<std::uint64_t>(us) : 0;
        }
        const std::size_t len = dlc_length(dlc);
        m.arb_id = can_id & 0x1FFFFFFF;
        m.raw_arb_id = m.arb_id;
        m.extended = (can_id & kCanIdExtended) != 0;
        m.data.assign(frame.begin() + kHeaderBytes, frame.begin() + kHeaderBytes + static_cast<std::ptrdiff_t>(len));
        // Four more than the payload held in data: 8 bytes give 12.
        m.data_size = static_cast<std::uint32_t>(len + 4);
        // Follows the channel and not the frame, so a classic frame on an FD channel also gets
        // 0x8011.
        m.protocol_id = c.fd ? 0x8011 : 5;
        m.rx_status = (m.extended ? 0x100u : 0u) | ((flags & kFlagFd) ? 0x100000u : 0u) |
                      ((flags & kFlagBrs) ? 0x80000u : 0u) | ((flags & kFlagEsi) ? 0x200000u : 0u);
        out.push_back(std::move(m));
    }
    compact();
    return {};
}

}  // namespace passrelay::gs_usb
