// Control thread <-> connection worker exchange.
//
// A worker thread is started with a body that receives, moved into the thread, the
// receiving end of its request channel and the sending end of its start-up channel
// (plus whatever connection arguments the body was bound to). The body keeps this
// contract:
//   1. Send exactly one StartupResult before taking any request; on failure release
//      everything, send the error text and return.
//   2. Then loop: requests.recv_for_ms(T). Timeout: one background receive step.
//      Disconnected: tear down and return without replying. A WorkerCommand: handle
//      its request, answer exactly once with send_worker_reply(cmd.reply, ...), run one
//      background step, receive again.
//   3. Close and Shutdown are answered (the J2534 worker answers data::None) and then
//      end the loop; the connection is torn down before the body returns.
//   4. Control-thread requests (EnumerateNativeCanDevices, OpenNativeCan, OpenCan,
//      EnumerateDevices, Open) are answered with an error.
// An exception escaping a body ends that thread only: the thread's top level reports it
// on stderr; the channel ends unwind with it, so the control thread sees the channel
// closed and answers with the texts below.
//
// The J2534 body (src/j2534) has the shape
//   void j2534_connection_worker(Receiver<WorkerCommand> requests, Sender<StartupResult> startup,
//                                std::string dll_path, std::uint32_t protocol_id,
//                                std::uint32_t baud_rate, std::uint32_t connect_flags,
//                                std::optional<CanOpenOptions> options);
#pragma once

#include <pthread.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/channel.hpp"
#include "protocol/request.hpp"
#include "protocol/response.hpp"

namespace passrelay {

struct WorkerError {
    std::string message;
    std::int32_t code = -1;
    bool operator==(const WorkerError&) const = default;
};
// Data becomes an "ok" response, WorkerError an "error" response with its code.
using WorkerReply = std::variant<ResponseData, WorkerError>;

inline WorkerReply reply_data(ResponseData d) { return WorkerReply{std::in_place_index<0>, std::move(d)}; }
inline WorkerReply reply_error(std::string message, std::int32_t code = -1) {
    return WorkerReply{std::in_place_index<1>, WorkerError{std::move(message), code}};
}

struct WorkerCommand {
    Request request;
    Sender<WorkerReply> reply;
};

// Success, or the start-up error text.
using StartupResult = std::expected<void, std::string>;

// Sends the one reply of a command; a reply whose receiver is gone is dropped silently.
void send_worker_reply(Sender<WorkerReply>& reply, WorkerReply r);

inline constexpr std::string_view kErrNotControl = "Request must be handled by the bridge control thread";
inline constexpr std::string_view kErrStartupTerminated = "Bridge worker terminated before startup completed";
inline constexpr std::string_view kErrGsUsbStartupTerminated = "receiving on a closed channel";
inline constexpr std::string_view kErrCommandChannelClosed = "Bridge worker command channel is closed";
inline constexpr std::string_view kErrTerminatedInRequest = "Bridge worker terminated while processing request";

// Joinable worker thread (pthread, so the stack size and name can be set).
class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(WorkerThread&& o) noexcept : tid_(o.tid_), joinable_(o.joinable_) { o.joinable_ = false; }
    WorkerThread& operator=(WorkerThread&& o) noexcept;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread();  // joins a thread that was never joined

    bool joinable() const { return joinable_; }
    void join();

private:
    friend struct WorkerThreadFactory;
    pthread_t tid_{};
    bool joinable_ = false;
};

struct WorkerHandle {
    Sender<WorkerCommand> commands;
    std::optional<WorkerThread> thread;  // absent once joined
};

// At most one worker; only the control thread touches it, holding `mutex` for the whole
// of each slot operation.
struct WorkerSlot {
    std::mutex mutex;
    std::optional<WorkerHandle> handle;
};

using WorkerBody = std::function<void(Receiver<WorkerCommand>, Sender<StartupResult>)>;

enum class WorkerKind { J2534, GsUsb };

// Thread name per kind: "passrelay-io" (J2534), "bridge-gs-usb" (gs_usb).
std::string_view worker_thread_name(WorkerKind kind);

inline constexpr std::size_t kWorkerStackBytes = 2 * 1024 * 1024;

// Starts the thread, waits for its start-up report and returns the handle, or the
// start-up error text (after the thread has ended). `inject_create_errno` (tests only)
// makes the thread creation fail with that error number.
std::expected<WorkerHandle, std::string> spawn_worker(WorkerKind kind, WorkerBody body, int inject_create_errno = 0);

// Forwards one request and waits for its reply, or returns the forwarding-failure text.
std::expected<WorkerReply, std::string> forward_to_worker(WorkerHandle& handle, Request request);

// Waits for the thread to end; a handle already joined is left unchanged.
void join_worker(WorkerHandle& handle);

}  // namespace passrelay
