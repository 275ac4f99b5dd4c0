// DoIP and HSFZ framing of reassembled TCP payload, and the byte rules the
// capture analysis applies to packets and frames (VINs, direction).
//
// split_diag_frames accepts, per direction of a TCP connection:
//   DoIP:  version(1) ~version(1) type(2) length L(4) | L bytes
//          diagnostic messages (type 0x8001): source(2) target(2) data(L-4)
//   HSFZ:  length L(4) control(2) | L-2 bytes after the control word
//          diagnostic messages (control 0x0001): source(1) target(1) data(L-2)
// all big-endian. The framing is decided once from the first two bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::pcapng {

enum class StreamProtocol { Undecided, Doip, Hsfz };

struct TcpStreamBuffer {
    std::vector<std::uint8_t> bytes;
    StreamProtocol protocol = StreamProtocol::Undecided;
};

struct DiagFrame {
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    std::vector<std::uint8_t> data;  // never empty
    bool operator==(const DiagFrame&) const = default;
};

// A diagnostic message as cut from stream bytes: `data` points into those bytes.
struct DiagFrameView {
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    std::span<const std::uint8_t> data;  // never empty
};

inline constexpr std::uint32_t MAX_DIAG_FRAME_LENGTH = 0x2000000;
inline constexpr std::uint32_t DOIP_TESTER_ADDRESS = 0x0E80;
inline constexpr std::uint32_t HSFZ_TESTER_ADDRESS = 0xF4;

// Cuts every complete message off the front of `buf.bytes` (called right after
// new payload was appended) and returns the diagnostic ones in stream order.
std::vector<DiagFrame> split_diag_frames(TcpStreamBuffer& buf);

// The same without copying: cuts the complete messages off the front of
// `bytes` (deciding `protocol` first while it is undecided), appends the
// diagnostic ones to `frames` and returns the number of bytes cut. A stream
// out of step (a length above MAX_DIAG_FRAME_LENGTH) sets `protocol` back to
// undecided, removes what this call appended and returns nullopt: the caller
// drops every byte it holds for the stream.
std::optional<std::size_t> cut_diag_frames(StreamProtocol& protocol, std::span<const std::uint8_t> bytes,
                                           std::vector<DiagFrameView>& frames);

bool is_vin_char(std::uint8_t b);
std::optional<std::string> find_marker_vin(std::span<const std::uint8_t> payload);
std::optional<std::string> find_vin_in_text(std::span<const std::uint8_t> text);
std::optional<std::string> vin_from_vehicle_announcement(std::span<const std::uint8_t> udp_payload);
std::optional<std::string> vin_from_diag_response(std::span<const std::uint8_t> data);

// "request" or "response".
const char* message_direction(const DiagFrame& frame, StreamProtocol protocol);
const char* message_direction(std::uint32_t source, std::uint32_t target, std::span<const std::uint8_t> data,
                              StreamProtocol protocol);

}  // namespace qv::pcapng
