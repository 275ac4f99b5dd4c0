// Reconnection after a dropped logger connection: the wait before each attempt
// and the `tcp-reconnect-status` record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::capture {

// Whole seconds to wait before reconnection attempt `attempt` (counted from 1):
// 2^floor((attempt-1)/2), capped at 60, so 1,1,2,2,4,4,...,32,32,60,60,...
// Defined for every value without overflow; attempt 0 counts as 1.
std::uint32_t reconnect_delay_seconds(std::uint32_t attempt);

// The attempt counter never wraps: it stays at its maximum.
constexpr std::uint32_t next_attempt(std::uint32_t attempt) { return attempt == UINT32_MAX ? attempt : attempt + 1; }

enum class ReconnectState { scheduled, failed, restored };

// Payload of `tcp-reconnect-status`; camelCase keys in the order state,
// attempt, maxRetries, delayMs, error, every key always present.
struct ReconnectStatus {
    ReconnectState state = ReconnectState::scheduled;
    std::uint32_t attempt = 1;
    std::optional<std::uint32_t> max_retries;  // attempts are unlimited: always none
    std::optional<std::uint64_t> delay_ms;     // only with "scheduled"
    std::optional<std::string> error;          // only with "failed"
};

const char* to_string(ReconnectState s);
std::string reconnect_status_json(const ReconnectStatus& s);

}  // namespace qv::capture
