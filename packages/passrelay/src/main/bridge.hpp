// The bridge's control thread: command line, socket, message loop, control dispatch
// and the request guard.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/worker.hpp"
#include "protocol/line_reader.hpp"
#include "protocol/request.hpp"
#include "protocol/response.hpp"

namespace passrelay {

inline constexpr std::string_view kVersionText = "passrelay 1.1.0";
inline constexpr std::string_view kErrAlreadyConnected = "Already connected";
inline constexpr std::string_view kErrNotConnected = "Not connected";

// Longest request line read ("\n" included); well above any valid request. A longer
// line is answered with a parse error (id 0) and the rest of it is discarded.
inline constexpr std::size_t kRequestLineLimit = 8 * 1024 * 1024;

// What the control thread needs of the device drivers; main.cpp wires the real ones,
// tests pass fakes.
struct Drivers {
    std::function<void(Receiver<WorkerCommand>, Sender<StartupResult>, std::string dll_path, std::uint32_t protocol_id,
                       std::uint32_t baud_rate, std::uint32_t connect_flags, std::optional<CanOpenOptions> options)>
        j2534_worker;
    std::function<void(Receiver<WorkerCommand>, Sender<StartupResult>, std::string selector, CanOpenOptions options)>
        gs_usb_worker;
    std::function<std::vector<DeviceInfo>()> scan_registry;
    std::function<std::expected<std::vector<NativeCanDeviceInfo>, std::string>()> enumerate_gs_usb;
};

struct BridgeState {
    const Drivers& drivers;
    WorkerSlot slot;
};

std::expected<WorkerHandle, std::string> spawn_j2534_worker(const Drivers& drivers, std::string dll_path,
                                                            std::uint32_t protocol_id, std::uint32_t baud_rate,
                                                            std::uint32_t connect_flags,
                                                            std::optional<CanOpenOptions> options);
std::expected<WorkerHandle, std::string> spawn_gs_usb_worker(const Drivers& drivers, std::string selector,
                                                             CanOpenOptions options);

// The control dispatch of one request inside the guard; never throws.
Response handle_request_guarded(BridgeState& state, Request request);

// One step of the loop: read, trim, parse, log, handle, write. Returns whether the loop
// goes on. A client that has gone away before its answer could be written ends the
// loop like the end of input; any other response write failure is fatal (logged, the
// worker stopped, then the process ends with 1).
bool handle_request_line(BridgeState& state, LineReader& reader, int write_fd);

// Ends the loop: stops and joins a worker still in the slot, so that its device is
// closed and its library released. Every way out of the program after the client has
// connected goes through here.
void stop_worker_at_loop_end(BridgeState& state);

// PASSRELAY_VERBOSE is "1" or "true" in any letter case; read once.
bool verbose_enabled();

// The whole program; returns the exit status.
int bridge_main(int argc, char** argv, const Drivers& drivers);

}  // namespace passrelay
