/*
 * Cuts diagnostic messages out of TCP stream bytes, finds VINs in payloads and tells requests from
 * responses. cut_diag_frames works on borrowed bytes and returns views; split_diag_frames wraps it
 * for a caller that owns the buffer, copying the views before it erases the bytes they point into.
 * The framing decision is kept in the caller's StreamProtocol, so one variable must follow one
 * stream direction from call to call. The VIN and direction helpers hold no state.
 */
#include "framing.hpp"

#include <algorithm>
#include <cstring>

namespace qv::pcapng {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

bool all_vin_chars(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return is_vin_char(b); });
}

constexpr std::size_t kVinLength = 17;

}  // namespace

std::optional<std::size_t> cut_diag_frames(StreamProtocol& protocol, std::span<const std::uint8_t> bytes,
                                           std::vector<DiagFrameView>& frames) {
    if (protocol == StreamProtocol::Undecided) {
        // With fewer than two bytes nothing is cut and the decision waits. A first byte of 1 to 3
        // followed by its complement, such as 02 FD, selects DoIP; any other pair selects HSFZ.
        if (bytes.size() < 2) return 0;
        const std::uint8_t v = bytes[0];
        protocol = (v >= 1 && v <= 3 && bytes[1] == (v ^ 0xFF)) ? StreamProtocol::Doip : StreamProtocol::Hsfz;
    }
    const bool doip = protocol == StreamProtocol::Doip;
    const std::size_t header = doip ? 8 : 6;
    const std::size_t first = frames.size();
    std::size_t pos = 0;
    const std::size_t size = bytes.size();
    // pos never passes size, so the subtraction cannot wrap. Eight bytes cover the length field of
    // either framing and the DoIP type.
    while (size - pos >= 8) {
        const std::uint8_t* m = bytes.data() + pos;
        const std::uint32_t len = doip ? be32(m + 4) : be32(m);
        if (len > MAX_DIAG_FRAME_LENGTH) {
            // A length no real stream carries: the stream is out of step. Start
            // over with the next payload rather than wait for 32 MiB forever.
            frames.resize(first);
            protocol = StreamProtocol::Undecided;
            return std::nullopt;
        }
        // An incomplete message stays in the stream for the next call: a DoIP length of 7 needs 15
        // bytes. Widening to size_t comes before the addition.
        if (size - pos < std::size_t(len) + header) break;
        if (doip) {
            // A length above 4 leaves at least one byte after the two addresses, which keeps data
            // non-empty. Other types are passed over, but still advance pos.
            if (be16(m + 2) == 0x8001 && len > 4)
                frames.push_back(DiagFrameView{be16(m + 8), be16(m + 10), {m + 12, len - 4}});
        } else if (be16(m + 4) == 0x0001 && len > 2) {
            frames.push_back(DiagFrameView{m[6], m[7], {m + 8, len - 2}});
        }
        pos += std::size_t(len) + header;
    }
    return pos;
}

std::vector<DiagFrame> split_diag_frames(TcpStreamBuffer& buf) {
    std::vector<DiagFrameView> views;
    const auto cut = cut_diag_frames(buf.protocol, buf.bytes, views);
    if (!cut) {
        buf.bytes.clear();
        return {};
    }
    std::vector<DiagFrame> frames;
    frames.reserve(views.size());
    for (const auto& v : views) frames.push_back(DiagFrame{v.source, v.target, {v.data.begin(), v.data.end()}});
    buf.bytes.erase(buf.bytes.begin(), buf.bytes.begin() + static_cast<std::ptrdiff_t>(*cut));
    return frames;
}

// Lower case is refused, which is why vin_from_vehicle_announcement folds its bytes first.
bool is_vin_char(std::uint8_t b) {
    if (b >= '0' && b <= '9') return true;
    if (b < 'A' || b > 'Z') return false;
    return b != 'I' && b != 'O' && b != 'Q';
}

std::optional<std::string> find_marker_vin(std::span<const std::uint8_t> payload) {
    static constexpr char marker[] = {'B', 'M', 'W', 'V', 'I', 'N'};
    if (payload.size() < sizeof marker) return std::nullopt;
    // Every packet is searched, mostly without a 'B' in it: memchr skips.
    const std::uint8_t* p = payload.data();
    // The last position where the whole marker still fits. The size check above keeps it inside
    // the payload.
    const std::uint8_t* const last = payload.data() + payload.size() - sizeof marker;
    for (;;) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, 'B', std::size_t(last - p) + 1));
        if (!p) return std::nullopt;
        if (std::memcmp(p + 1, marker + 1, sizeof marker - 1) == 0) break;
        // Steps past a 'B' that began no marker. Stopping at last keeps the length given to memchr
        // from wrapping.
        if (p++ == last) return std::nullopt;
    }
    const std::size_t start = std::size_t(p - payload.data()) + sizeof marker;
    // The first marker decides: if no valid VIN follows it, a later one is not tried.
    if (payload.size() - start < kVinLength) return std::nullopt;
    const std::uint8_t* vin = payload.data() + start;
    if (!all_vin_chars(vin, kVinLength)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(vin), kVinLength);
}

// A VIN labelled "VIN" wins over a bare run of 17 characters, even one that comes earlier in the
// text.
std::optional<std::string> find_vin_in_text(std::span<const std::uint8_t> text) {
    const std::size_t n = text.size();
    const std::uint8_t* t = text.data();
    for (std::size_t i = 0; i + 3 <= n; ++i) {
        if (t[i] == 'V' && t[i + 1] == 'I' && t[i + 2] == 'N' && n - (i + 3) >= kVinLength &&
            all_vin_chars(t + i + 3, kVinLength)) {
            return std::string(reinterpret_cast<const char*>(t + i + 3), kVinLength);
        }
    }
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        run = is_vin_char(t[i]) ? run + 1 : 0;
        // A longer run yields its first 17 characters: when the count is reached at i = 20, the
        // result starts at 4.
        if (run == kVinLength) return std::string(reinterpret_cast<const char*>(t + i + 1 - kVinLength), kVinLength);
    }
    return std::nullopt;
}

std::optional<std::string> vin_from_vehicle_announcement(std::span<const std::uint8_t> p) {
    if (p.size() < 8 || be16(p.data() + 2) != 0x0004) return std::nullopt;
    const std::uint32_t len = be32(p.data() + 4);
    if (len < kVinLength || p.size() - 8 < len) return std::nullopt;
    std::uint8_t upper[kVinLength];
    for (std::size_t i = 0; i < kVinLength; ++i) {
        const std::uint8_t c = p[8 + i];
        upper[i] = (c >= 'a' && c <= 'z') ? std::uint8_t(c - 'a' + 'A') : c;
    }
    // Given exactly 17 bytes, the search succeeds only if all of them are VIN characters.
    return find_vin_in_text(std::span<const std::uint8_t>(upper, kVinLength));
}

std::optional<std::string> vin_from_diag_response(std::span<const std::uint8_t> d) {
    // Three prefix bytes and 17 characters make the minimum of 20; bytes beyond that are ignored.
    if (d.size() < 20 || d[0] != 0x62 || d[1] != 0xF1 || d[2] != 0x90) return std::nullopt;
    if (!all_vin_chars(d.data() + 3, kVinLength)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(d.data() + 3), kVinLength);
}

const char* message_direction(std::uint32_t source, std::uint32_t target, std::span<const std::uint8_t> data,
                              StreamProtocol protocol) {
    // Addresses decide only when exactly one side is the tester. Otherwise the first data byte
    // does, and empty data counts as a request.
    const std::uint32_t tester = protocol == StreamProtocol::Hsfz ? HSFZ_TESTER_ADDRESS : DOIP_TESTER_ADDRESS;
    if (source == tester && target != tester) return "request";
    if (source != tester && target == tester) return "response";
    const std::uint8_t first = data.empty() ? 0 : data[0];
    return (first >= 0x40 && first <= 0x7F) ? "response" : "request";
}

const char* message_direction(const DiagFrame& f, StreamProtocol protocol) {
    return message_direction(f.source, f.target, f.data, protocol);
}

}  // namespace qv::pcapng
