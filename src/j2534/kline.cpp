/*
 * Wakes a K-Line bus through the bridge and keeps it awake. The start-up tries up to three methods
 * in turn and leaves the channel open for the one that works; the session kind it returns then
 * decides which header the message builder uses. The keepalive builds its message with the same
 * builder and sends it once the line has been quiet long enough.
 */
#include "j2534/kline.hpp"

#include <fmt/format.h>

namespace qv::j2534 {

using passrelay::client::BridgeClient;

std::string bracket_hex(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{:02X}", bytes[i]);
    }
    return out + "]";
}

namespace {
// An answer whose first two bytes are 08 08 or 94 94 comes from an ISO 9141 ECU.
bool iso9141_keywords(const std::vector<std::uint8_t>& d) {
    // The size is checked first, so an answer shorter than two bytes is never indexed.
    return d.size() >= 2 && d[0] == d[1] && (d[0] == 0x08 || d[0] == 0x94);
}
}  // namespace

std::expected<std::pair<std::uint32_t, KlineSessionKind>, std::string> kline_init_sequence(
    BridgeClient& client, const std::string& path, std::uint32_t baud, std::uint32_t flags, const LineLog& log) {
    log("[J2534_DEBUG] K-Line init: trying ISO14230 FAST_INIT on " + path);
    // A failed open does not end the sequence; it is logged, and the next method opens the channel
    // again.
    if (auto open = client.open_channel(path, 4, baud, flags); !open) {
        log("[J2534_DEBUG] K-Line open for FAST_INIT failed: " + open.error());
    } else {
        // The last byte is the checksum: C1 + 33 + F1 + 81 = 266 hex, which leaves 66.
        auto r = client.fast_init({0xC1, 0x33, 0xF1, 0x81, 0x66});
        if (r) {
            log("[J2534_DEBUG] K-Line FAST_INIT succeeded protocol_id=4 response=" + bracket_hex(r->data));
            return std::pair{4u, KlineSessionKind::KwpFast};
        }
        log("[J2534_DEBUG] K-Line FAST_INIT failed: " + r.error());
        (void)client.close_channel();
    }

    log("[J2534_DEBUG] K-Line init: trying ISO14230 FIVE_BAUD_INIT on " + path);
    if (auto open = client.open_channel(path, 4, baud, flags); !open) {
        log("[J2534_DEBUG] K-Line open for ISO14230 slow init failed: " + open.error());
    } else {
        auto r = client.five_baud_init({0x33});
        if (!r) {
            log("[J2534_DEBUG] K-Line ISO14230 FIVE_BAUD_INIT failed: " + r.error());
            (void)client.close_channel();
        } else {
            log("[J2534_DEBUG] K-Line ISO14230 FIVE_BAUD_INIT response=" + bracket_hex(r->data));
            // Success returns with the channel still open. With ISO 9141 keywords it has to be
            // closed, because the protocol is chosen when the channel is opened.
            if (!iso9141_keywords(r->data)) return std::pair{4u, KlineSessionKind::KwpSlow};
            (void)client.close_channel();
            log("[J2534_DEBUG] K-Line init detected ISO9141 keywords; reopening with protocol_id=3");
        }
    }

    log("[J2534_DEBUG] K-Line init: trying ISO9141 FIVE_BAUD_INIT on " + path);
    // Nothing is left to try after this, so its errors go to the caller instead of only to the
    // log.
    if (auto open = client.open_channel(path, 3, baud, flags); !open) return std::unexpected(open.error());
    auto r = client.five_baud_init({0x33});
    if (!r) {
        (void)client.close_channel();
        return std::unexpected(r.error());
    }
    log("[J2534_DEBUG] K-Line ISO9141 FIVE_BAUD_INIT response=" + bracket_hex(r->data));
    return std::pair{3u, KlineSessionKind::Iso9141};
}

std::expected<std::vector<std::uint8_t>, std::string> build_kline_message(KlineSessionKind kind,
                                                                          std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    if (kind == KlineSessionKind::Iso9141) {
        out = {0x68, 0x6A, 0xF1};
    } else {
        // The length is added to C0 in the first header byte: 15 gives CF, while 16 would give D0
        // and change the upper half of the byte.
        if (payload.size() > 15) return std::unexpected(std::string("ERR_J2534_KLINE: keepalive payload too long"));
        out = {static_cast<std::uint8_t>(0xC0 + payload.size()), 0x33, 0xF1};
    }
    out.insert(out.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    // The sum includes the header. For payload 3E, the KWP message is C1 33 F1 3E with sum 223
    // hex, so 23 is appended; with the ISO 9141 header the sum is 201 and the checksum 01.
    for (auto b : out) sum += b;
    out.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    return out;
}

void KlineKeepalive::run(BridgeClient& client, Clock::time_point now, const LineLog& log) {
    // Without a session kind there is no header to choose, so nothing is sent. A gap of exactly
    // one second already counts as due.
    if (!enabled_ || !kind_ || now - last_activity_ < kInterval) return;
    static constexpr std::uint8_t kTesterPresent[] = {0x3E};
    auto msg = build_kline_message(*kind_, kTesterPresent);
    if (!msg) {
        log("[J2534_DEBUG] K-Line keepalive build failed: " + msg.error());
        return;
    }
    if (auto sent = client.send_message(0, *msg, false); !sent) {
        log("[J2534_DEBUG] K-Line keepalive send failed: " + sent.error());
        return;
    }
    log(std::string("[J2534_DEBUG] K-Line keepalive sent session=") + kind_name(*kind_) +
        " payload=" + bracket_hex(*msg));
    // Reached only after a successful send, so a failure leaves the keepalive due.
    last_activity_ = now;
}

}  // namespace qv::j2534
