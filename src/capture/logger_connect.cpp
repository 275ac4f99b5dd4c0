/*
 * Starts the TCP logger source for a connect command: it takes the claim, resets the shared
 * connection fields and hands a complete setup to a detached receiver thread, then blocks until
 * that thread reports on its first connection.
 */
#include "logger_connect.hpp"

#include "logger_receiver.hpp"

namespace qv::capture {

namespace {

class SystemClock final : public Clock {
public:
    SteadyTime now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

std::expected<void, std::string> connect_logger_source(core::AppState& state, core::EventSink& events,
                                                       const std::string& host, std::uint16_t port,
                                                       std::chrono::milliseconds connect_deadline, LogFn log) {
    auto control = source_control(state);
    auto generation = claim_source(state, *control);
    if (!generation) return std::unexpected(generation.error());

    // Written only once the claim is held, so a refused connect leaves the running source's host,
    // port and counters alone.
    state.host->set(host);
    state.port->set(port);
    state.connection_type->set(core::ConnectionType::tcp);
    state.frames_received->set(0);
    state.bytes_received->set(0);

    LoggerReceiverSetup setup{host, port, SourceHandles::from(state, control, *generation), &events, log};
    // The lambda owns its copy of the setup, since the thread outlives this call; the event sink
    // is only pointed to and must outlive the receiver.
    return start_receiver_thread(control, *generation, log,
                                 [setup = std::move(setup), connect_deadline](const StartReport& report) {
                                     name_this_thread("can-frame-receiver");
                                     elevate_receiver_priority(setup.log);
                                     TcpLoggerDialer dialer(setup.host, setup.port, connect_deadline);
                                     run_logger_receiver(setup, dialer, system_clock(), report);
                                 });
}

}  // namespace qv::capture
