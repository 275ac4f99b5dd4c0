// The bodies of the `connect` and `disconnect` commands.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "live_source.hpp"
#include "tcp_link.hpp"

namespace qv::capture {

// `connect`: claims the live source, writes host, port, type "tcp" and zero
// counters, starts "can-frame-receiver" and waits for its first connection.
// Errors: "ERR_ALREADY_CONNECTED", "ERR_CONNECT_THREAD_START: <text>",
// "ERR_CONNECT_THREAD_RESPONSE", or the connect error of the receiver.
std::expected<void, std::string> connect_logger_source(core::AppState& state, core::EventSink& events,
                                                       const std::string& host, std::uint16_t port,
                                                       std::chrono::milliseconds connect_deadline = kConnectDeadline,
                                                       LogFn log = write_stderr_line);

}  // namespace qv::capture
