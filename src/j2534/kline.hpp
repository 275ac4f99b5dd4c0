// K-Line wake-up through the bridge, message framing, and the keepalive rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/bridge_client.hpp"
#include "j2534/records.hpp"

namespace qv::j2534 {

using LineLog = std::function<void(std::string_view line)>;

// "[08, 08]": each byte as two upper-case hexadecimal digits.
std::string bracket_hex(std::span<const std::uint8_t> bytes);

// Tries ISO 14230 fast init (protocol 4), ISO 14230 five-baud init (4) and
// ISO 9141 five-baud init (3), each on a freshly opened channel; a channel
// that opened but did not wake the bus is closed before the next try. Returns
// the open channel's protocol id and the kind that worked, or the last
// method's failure. Diagnostics go to `log`.
std::expected<std::pair<std::uint32_t, KlineSessionKind>, std::string> kline_init_sequence(
    passrelay::client::BridgeClient& client, const std::string& path, std::uint32_t baud, std::uint32_t flags,
    const LineLog& log);

// Header, payload and checksum (sum of all bytes mod 256). KWP kinds take at
// most 15 payload bytes ("ERR_J2534_KLINE: keepalive payload too long").
std::expected<std::vector<std::uint8_t>, std::string> build_kline_message(KlineSessionKind kind,
                                                                          std::span<const std::uint8_t> payload);

// The TesterPresent keepalive of a running K-Line connection: due once the
// line has been quiet for a second.
class KlineKeepalive {
public:
    using Clock = std::chrono::steady_clock;
    inline static constexpr std::chrono::seconds kInterval{1};

    // `enabled`: K-Line, keepalive wanted, not listen-only.
    KlineKeepalive(bool enabled, std::optional<KlineSessionKind> kind, Clock::time_point now)
        : enabled_(enabled), kind_(kind), last_activity_(now) {}

    void activity(Clock::time_point now) { last_activity_ = now; }
    // Sends when due; a failed send is retried on the next call.
    void run(passrelay::client::BridgeClient& client, Clock::time_point now, const LineLog& log);

private:
    bool enabled_;
    std::optional<KlineSessionKind> kind_;
    Clock::time_point last_activity_;
};

}  // namespace qv::j2534
