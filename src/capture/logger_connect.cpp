#include "logger_connect.hpp"

#include <future>
#include <system_error>
#include <thread>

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

std::expected<void, std::string> connect_logger_source(app::AppState& state, app::EventSink& events,
                                                       const std::string& host, std::uint16_t port,
                                                       std::chrono::milliseconds connect_deadline, LogFn log) {
    auto control = source_control(state);
    auto generation = claim_source(state, *control);
    if (!generation) return std::unexpected(generation.error());

    state.host->set(host);
    state.port->set(port);
    state.connection_type->set(app::ConnectionType::tcp);
    state.frames_received->set(0);
    state.bytes_received->set(0);

    LoggerReceiverSetup setup{host, port, SourceHandles::from(state, control, *generation), &events, log};
    auto started = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto answer = started->get_future();
    try {
        std::thread([setup = std::move(setup), started, connect_deadline]() mutable {
            name_this_thread("can-frame-receiver");
            elevate_receiver_priority(setup.log);
            TcpLoggerDialer dialer(setup.host, setup.port, connect_deadline);
            // The promise is dropped after its one report; a caller that has
            // gone simply never reads it.
            auto report = [&started](std::expected<void, std::string> r) {
                if (started) {
                    started->set_value(std::move(r));
                    started.reset();
                }
            };
            try {
                run_logger_receiver(setup, dialer, system_clock(), report);
            } catch (const std::exception& e) {
                // Nothing may leave a thread; give the claim back so a later
                // connect is possible, and let a waiting connect see the end.
                setup.log(std::string("CAN receiver thread failed: ") + e.what());
                release_claim(*setup.handles.control, setup.handles.generation);
            }
        }).detach();
    } catch (const std::system_error& e) {
        release_claim(*control, *generation);
        return std::unexpected("ERR_CONNECT_THREAD_START: " + e.code().message());
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::unexpected(std::string("ERR_CONNECT_THREAD_RESPONSE"));
    }
}

}  // namespace qv::capture
