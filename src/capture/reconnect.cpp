/*
 * Computes the wait before a reconnection attempt and writes the reconnection status as JSON.
 */
#include "reconnect.hpp"

#include <nlohmann/json.hpp>

namespace qv::capture {

std::uint32_t reconnect_delay_seconds(std::uint32_t attempt) {
    const std::uint32_t k = attempt == 0 ? 0 : attempt - 1;
    // Two attempts share each exponent: attempts 5 and 6 give 2 and wait 4 seconds, attempt 13
    // gives 6 and takes the cap.
    const std::uint32_t exponent = k / 2;
    // 2^6 = 64 already exceeds the cap; larger exponents must not be shifted.
    if (exponent >= 6) return 60;
    const std::uint32_t d = 1u << exponent;
    return d > 60 ? 60 : d;
}

const char* to_string(ReconnectState s) {
    switch (s) {
    case ReconnectState::scheduled:
        return "scheduled";
    case ReconnectState::failed:
        return "failed";
    case ReconnectState::restored:
        return "restored";
    }
    return "scheduled";
}

std::string reconnect_status_json(const ReconnectStatus& s) {
    nlohmann::ordered_json j;
    j["state"] = to_string(s.state);
    j["attempt"] = s.attempt;
    j["maxRetries"] = s.max_retries ? nlohmann::ordered_json(*s.max_retries) : nlohmann::ordered_json(nullptr);
    j["delayMs"] = s.delay_ms ? nlohmann::ordered_json(*s.delay_ms) : nlohmann::ordered_json(nullptr);
    j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    // Error text may hold invalid UTF-8; the replace handler substitutes those bytes, where the
    // default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qv::capture
