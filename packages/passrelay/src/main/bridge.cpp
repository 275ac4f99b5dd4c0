#include "main/bridge.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "main/socket_server.hpp"
#include "protocol/can_rules.hpp"
#include "protocol/json.hpp"
#include "protocol/request_reader.hpp"
#include "protocol/response_writer.hpp"

namespace passrelay {

namespace {

void log_line(std::string_view text) {
    std::string line = fmt::format("[bridge] {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Before the client is connected there is no worker to end.
[[noreturn]] void fatal_exit(std::string_view text) {
    log_line(fmt::format("Fatal error: {}", text));
    std::fflush(stderr);
    std::_Exit(1);
}

// A running worker is stopped and joined first, so that the device is closed and the
// library released even though the client can no longer be answered.
[[noreturn]] void fatal_exit(BridgeState& state, std::string_view text) {
    log_line(fmt::format("Fatal error: {}", text));
    stop_worker_at_loop_end(state);
    std::fflush(stderr);
    std::_Exit(1);
}

// A client that has gone away, or a socket shut down by a terminating signal: the
// answer cannot be delivered, and the program ends as when the input ends.
bool client_gone(int err) { return err == EPIPE || err == ECONNRESET; }

// Writes one answer; false when the client is gone (the loop then ends normally).
// Any other write failure is fatal.
bool answer(BridgeState& state, int write_fd, std::uint64_t id, const Response& response) {
    int err = 0;
    auto w = write_response(write_fd, id, response, &err);
    if (w) return true;
    if (client_gone(err)) return false;
    fatal_exit(state, w.error());
}

bool answer_parse_error(BridgeState& state, int write_fd, std::string_view text) {
    log_line(fmt::format("Parse error: {}", text));
    return answer(state, write_fd, 0, error_response(fmt::format("Parse error: {}", text)));
}

// A terminating signal ends the message loop the way a client that went away does
// (the worker is stopped and joined, so the device is closed); a second one ends the
// process by the signal's default action.
//
// The signals are blocked in every thread (workers inherit the mask) and taken by a
// thread of their own through sigwait, never by an asynchronous handler: a handler
// interrupts whatever the thread was doing, and on the 32-bit bridge under a user-mode
// emulator returning from one reloads the thread pointer from a descriptor table that
// all threads share, so the control thread came back running on the worker's
// thread-local storage (its own join refused, its allocator cache the worker's).
std::atomic<int> g_client_fd{-1};

void end_loop_on_terminate_signals(int client_fd) {
    g_client_fd.store(client_fd);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        fatal_exit(fmt::format("{} (os error {})", std::strerror(rc), rc));
    try {
        std::thread([set] {
            int sig = 0;
            while (::sigwait(&set, &sig) != 0) {}
            int fd = g_client_fd.load();
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            // From here on the signals reach this thread with their default action.
            ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            for (;;) ::pause();
        }).detach();
    } catch (const std::exception& e) {
        fatal_exit(e.what());
    }
}

Response from_reply(WorkerReply&& r) {
    if (r.index() == 0) return ok_response(std::move(std::get<0>(r)));
    auto& e = std::get<1>(r);
    return error_response(std::move(e.message), e.code);
}

Response not_connected() { return error_response(std::string(kErrNotConnected)); }
Response already_connected() { return error_response(std::string(kErrAlreadyConnected)); }

// Close and Shutdown: take the worker out, forward, release, join, then answer.
Response close_worker(BridgeState& s, Request request) {
    std::lock_guard lock(s.slot.mutex);
    std::optional<WorkerHandle> handle = std::move(s.slot.handle);
    s.slot.handle.reset();
    if (!handle) return ok_response(data::None{});
    auto reply = forward_to_worker(*handle, std::move(request));
    handle->commands.release();
    join_worker(*handle);
    if (!reply) return error_response(std::move(reply.error()));
    return from_reply(std::move(*reply));
}

Response forward(BridgeState& s, Request request) {
    std::lock_guard lock(s.slot.mutex);
    if (!s.slot.handle) return not_connected();
    auto reply = forward_to_worker(*s.slot.handle, std::move(request));
    if (!reply) {
        WorkerHandle handle = std::move(*s.slot.handle);
        s.slot.handle.reset();
        handle.commands.release();
        join_worker(handle);
        return error_response(std::move(reply.error()));
    }
    return from_reply(std::move(*reply));
}

template <class Spawn>
Response open_with(BridgeState& s, ResponseData on_success, Spawn&& spawn) {
    // The caller holds the slot lock and has checked that it is empty.
    auto handle = spawn();
    if (!handle) return error_response(std::move(handle.error()));
    s.slot.handle = std::move(*handle);
    return ok_response(std::move(on_success));
}

Response dispatch(BridgeState& s, Request&& request) {
    switch (request.index()) {
    case 0: {  // EnumerateNativeCanDevices: no slot lock
        if (!s.drivers.enumerate_gs_usb) return ok_response(data::NativeDevices{});
        auto list = s.drivers.enumerate_gs_usb();
        if (!list) return error_response(std::move(list.error()));
        return ok_response(data::NativeDevices{std::move(*list)});
    }
    case 4: {  // EnumerateDevices: no slot lock
        std::vector<DeviceInfo> list;
        if (s.drivers.scan_registry) list = s.drivers.scan_registry();
        return ok_response(data::DeviceList{std::move(list)});
    }
    case 1: {  // OpenNativeCan
        auto& r = std::get<1>(request);
        std::lock_guard lock(s.slot.mutex);
        if (s.slot.handle) return already_connected();
        if (auto ok = validate_can_options(r.options); !ok) return error_response(std::move(ok.error()));
        return open_with(s, data::None{},
                         [&] { return spawn_gs_usb_worker(s.drivers, std::move(r.selector), std::move(r.options)); });
    }
    case 2: {  // OpenCan
        auto& r = std::get<2>(request);
        std::lock_guard lock(s.slot.mutex);
        if (s.slot.handle) return already_connected();
        if (auto ok = validate_j2534_can_options(r.options); !ok) return error_response(std::move(ok.error()));
        std::uint32_t protocol = r.options.data_bitrate ? 0x8011u : 5u;
        std::uint32_t baud = r.options.nominal_bitrate;
        return open_with(s, data::None{}, [&] {
            return spawn_j2534_worker(s.drivers, std::move(r.dll_path), protocol, baud, 0x900u, std::move(r.options));
        });
    }
    case 5: {  // Open
        auto& r = std::get<5>(request);
        std::lock_guard lock(s.slot.mutex);
        if (s.slot.handle) return already_connected();
        return open_with(s, data::Connected{}, [&] {
            return spawn_j2534_worker(s.drivers, std::move(r.dll_path), r.protocol_id, r.baud_rate, r.connect_flags,
                                      std::nullopt);
        });
    }
    case 6:   // Close
    case 33:  // Shutdown
        return close_worker(s, std::move(request));
    default:
        return forward(s, std::move(request));
    }
}

}  // namespace

std::expected<WorkerHandle, std::string> spawn_j2534_worker(const Drivers& drivers, std::string dll_path,
                                                            std::uint32_t protocol_id, std::uint32_t baud_rate,
                                                            std::uint32_t connect_flags,
                                                            std::optional<CanOpenOptions> options) {
    auto body = drivers.j2534_worker;
    return spawn_worker(WorkerKind::J2534,
                        [body, dll_path = std::move(dll_path), protocol_id, baud_rate, connect_flags,
                         options = std::move(options)](Receiver<WorkerCommand> rx, Sender<StartupResult> tx) mutable {
                            body(std::move(rx), std::move(tx), std::move(dll_path), protocol_id, baud_rate,
                                 connect_flags, std::move(options));
                        });
}

std::expected<WorkerHandle, std::string> spawn_gs_usb_worker(const Drivers& drivers, std::string selector,
                                                             CanOpenOptions options) {
    auto body = drivers.gs_usb_worker;
    return spawn_worker(WorkerKind::GsUsb, [body, selector = std::move(selector), options = std::move(options)](
                                               Receiver<WorkerCommand> rx, Sender<StartupResult> tx) mutable {
        body(std::move(rx), std::move(tx), std::move(selector), std::move(options));
    });
}

Response handle_request_guarded(BridgeState& state, Request request) {
    std::string failure;
    try {
        return dispatch(state, std::move(request));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Unknown panic";
    }
    log_line(fmt::format("PANIC while handling request: {}", failure));
    return error_response(fmt::format("J2534 DLL caused panic: {}", failure), -999);
}

bool verbose_enabled() {
    static const bool flag = [] {
        const char* v = std::getenv("PASSRELAY_VERBOSE");
        if (!v) return false;
        std::string_view s(v);
        if (s == "1") return true;
        if (s.size() != 4) return false;
        constexpr std::string_view kTrue = "true";
        for (std::size_t i = 0; i < 4; ++i) {
            char c = s[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != kTrue[i]) return false;
        }
        return true;
    }();
    return flag;
}

bool handle_request_line(BridgeState& state, LineReader& reader, int write_fd) {
    auto read = reader.read_line();
    if (!read && read.error().kind == LineReadError::Kind::TooLong) {
        return answer_parse_error(state, write_fd, fmt::format("request line longer than {} bytes", kRequestLineLimit));
    }
    if (!read) {
        log_line(fmt::format("Read error: {}", read.error().text));
        return false;
    }
    if (!*read) return false;  // end of input
    std::string& line = **read;
    if (!json::valid_utf8(line)) {
        log_line("Read error: stream did not contain valid UTF-8");
        return false;
    }
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    if (line.empty()) return true;

    auto msg = parse_message(line);
    if (!msg) return answer_parse_error(state, write_fd, msg.error());
    if (verbose_enabled()) log_line(fmt::format("Request {}: {}", msg->id, request_debug_text(msg->request)));
    bool shutdown = std::holds_alternative<req::Shutdown>(msg->request);
    Response response = handle_request_guarded(state, std::move(msg->request));
    if (!answer(state, write_fd, msg->id, response)) return false;
    if (shutdown) {
        log_line("Shutdown requested");
        return false;
    }
    return true;
}

void stop_worker_at_loop_end(BridgeState& state) {
    std::lock_guard lock(state.slot.mutex);
    if (!state.slot.handle) return;
    WorkerHandle handle = std::move(*state.slot.handle);
    state.slot.handle.reset();
    handle.commands.release();  // the worker sees its channel closed and tears down
    join_worker(handle);
}

int bridge_main(int argc, char** argv, const Drivers& drivers) {
    if (argc < 2) {
        std::fputs("Usage: passrelay.exe <pipe_name>\nExample: passrelay.exe \\\\.\\pipe\\quorvane-j2534-1234\n",
                   stderr);
        return 1;
    }
    std::string_view arg = argv[1];
    if (arg == "--version" || arg == "-V") {
        std::fwrite(kVersionText.data(), 1, kVersionText.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    log_line(fmt::format("Starting passrelay on pipe: {}", arg));
    log_line(fmt::format("Process bitness: {}-bit", sizeof(void*) * 8));

    PipeServer server;
    if (auto created = server.create(arg); !created) fatal_exit(created.error());
    log_line("Waiting for client connection...");
    auto fd = server.accept_client(peer_policy_for(arg), [](const std::string& s) { log_line(s); });
    if (!fd) fatal_exit(fd.error());
    log_line("Client connected");
    int read_fd = ::dup(*fd);
    if (read_fd < 0) {
        int err = errno;
        ::close(*fd);
        fatal_exit(fmt::format("{} (os error {})", std::strerror(err), err));
    }

    BridgeState state{drivers, {}};
    end_loop_on_terminate_signals(*fd);
    try {
        LineReader reader(read_fd, kRequestLineLimit, 8192);
        while (handle_request_line(state, reader, *fd)) {}
    } catch (const std::exception& e) {
        fatal_exit(state, e.what());
    } catch (...) {
        fatal_exit(state, "Unknown panic");
    }
    ::close(read_fd);
    stop_worker_at_loop_end(state);
    log_line("Message loop ended");
    g_client_fd.store(-1);
    ::close(*fd);
    return 0;
}

}  // namespace passrelay
