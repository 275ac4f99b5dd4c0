// The desktop program's handle on one bridge child process: finding the bridge
// executable, starting it on a fresh pipe, one request line for one response
// line at a time, a typed call per request the connection uses, and stopping.
//
// A client is used by one thread at a time. Every failure is a text.
//
// Exchanges are untimed unless `set_read_timeout` or `set_answer_bound` was
// called, except `Close` and `Shutdown`, which always wait at most
// `kControlTimeout`: a bridge that hangs there is killed (through its pidfd)
// and the client is stopped.
//
// A bridge that goes away during an exchange is reported by what it was doing
// and how it ended: "ERR_PASSRELAY_CRASHED: The pass-thru library crashed
// during ReadMessages (the bridge ended with signal 6, SIGABRT)." for the
// signals of a crash (SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSYS,
// SIGTRAP), "ERR_PASSRELAY_ENDED: The bridge ended during ReadMessages
// (exit code 3)." or "(signal 9, SIGKILL)." otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/child_process.hpp"
#include "protocol/line_reader.hpp"
#include "protocol/request.hpp"
#include "protocol/request_writer.hpp"
#include "protocol/response.hpp"
#include "protocol/response_reader.hpp"

namespace passrelay::client {

// The codec of the desktop side: the request line (no line end), the response
// line (surrounding white space and line end allowed) and the diagnostic
// rendering of a request. They are the protocol library's writer and reader.
inline std::string serialize_request(std::uint64_t id, const Request& r) { return write_request(id, r); }
inline std::expected<ParsedResponse, std::string> deserialize_response(std::string_view line) {
    return read_response(line);
}
inline std::string render_request(const Request& r) { return request_debug_text(r); }

inline constexpr std::chrono::milliseconds kControlTimeout{2000};
// Longest wait for a bridge that closed its end of the pipe to be reported ended,
// so that its death is told with its exit status.
inline constexpr std::chrono::milliseconds kExitReportWait{5000};
// Longest wait for a bridge that answered Shutdown (its device already closed)
// to finish exiting before it is killed; one that did not answer is killed
// after 100 ms.
inline constexpr std::chrono::milliseconds kShutdownExitWait{2000};

// The installed file name: "passrelay-32" / "passrelay-64".
std::string bridge_file_name(std::uint8_t bitness);

// Where the executable search looks, for a program at `exe_path`; `exists`
// tells whether a candidate's metadata can be read and `announce` receives the
// standard-error lines of the development candidates (text without newline).
// Installed places: D/N, D/resources/N, D/binaries/N, D/resources/binaries/N
// (D = the program's folder, N = bridge_file_name). Development places, each
// announced before it is tested: "[j2534-client] Looking for published dev
// bridge at: " (D up 3)/bin/N and (D up 4)/quorvane/bin/N; then for each
// profile "debug", "release" ("[j2534-client] Looking for bridge at: "):
// (64-bit only) (D up 1)/P/passrelay, (D up 1)/T/P/passrelay,
// (D up 4)/passrelay/target/T/P/passrelay, (D up 2)/passrelay/target/T/P/passrelay,
// (D up 6)/packages/passrelay/target/T/P/passrelay,
// (D up 5)/passrelay/target/T/P/passrelay, with T the bitness's target triple.
std::expected<std::string, std::string> find_bridge_executable_in(
    const std::string& exe_path, std::uint8_t bitness, const std::function<bool(const std::string&)>& exists,
    const std::function<void(const std::string&)>& announce);
// The same for this program (/proc/self/exe), announcing on standard error.
std::expected<std::string, std::string> find_bridge_executable(std::uint8_t bitness);

class BridgeClient {
public:
    // Takes the next value of the process-wide pipe counter.
    BridgeClient();
    ~BridgeClient();  // stop_bridge
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    const std::string& pipe_name() const { return pipe_name_; }
    void set_read_timeout(std::optional<std::chrono::milliseconds> t) { read_timeout_ = t; }
    // For a running connection: a bridge that has not answered a request
    // `bound` after the request's own wait (the time-out it gives the library)
    // is taken as hung. It is killed, the client is stopped, and the exchange
    // fails with "ERR_PASSRELAY_NO_ANSWER: The pass-thru adapter stopped
    // answering (no answer to ReadMessages within 5 s)." (the bound in
    // seconds). A read time-out, when set, takes precedence.
    void set_answer_bound(std::optional<std::chrono::milliseconds> bound) { answer_bound_ = bound; }
    // The no-answer text once a hung exchange has stopped the client.
    const std::optional<std::string>& hang_report() const { return hang_report_; }

    // Finds, starts and connects to the bridge of `bitness`.
    std::expected<void, std::string> start_bridge(std::uint8_t bitness);
    // The same with a known executable (tests, and start_bridge itself).
    std::expected<void, std::string> start_bridge_at(const std::string& path, std::uint8_t bitness);

    // The child while one is held (shared so a disconnect can kill it).
    std::shared_ptr<ChildProcess> child() const { return child_; }
    std::optional<std::uint32_t> bridge_process_id() const;
    // Both the child and the pipe are held and the child has not ended.
    bool holds_live_bridge();
    bool connected() const { return fd_ >= 0; }

    std::expected<Response, std::string> send_request(const Request& r);
    // "Bridge exited with status: ...", after waiting at most kExitReportWait for
    // the child to end.
    std::string describe_bridge_exit();
    void stop_bridge();

    // Typed calls: an error response gives its message.
    std::expected<void, std::string> open_native_can(const std::string& selector, const CanOpenOptions& o);
    std::expected<void, std::string> open_can(const std::string& dll_path, const CanOpenOptions& o);
    std::expected<std::uint32_t, std::string> send_can_frames(std::vector<CanTxFrame> frames, std::uint32_t timeout_ms);
    std::expected<void, std::string> open_channel(const std::string& dll_path, std::uint32_t protocol_id,
                                                  std::uint32_t baud_rate, std::uint32_t connect_flags);
    std::expected<void, std::string> close_channel();
    std::expected<std::vector<CanMessage>, std::string> read_bridge_messages(std::uint32_t timeout_ms,
                                                                             std::uint32_t batch_size,
                                                                             std::uint32_t max_drain_reads);
    std::expected<void, std::string> send_message(std::uint32_t arb_id, Bytes data, bool extended);
    std::expected<CanMessage, std::string> fast_init(Bytes data);
    std::expected<CanMessage, std::string> five_baud_init(Bytes data);
    std::expected<void, std::string> set_loopback(bool enabled);

private:
    // `hang_bound`: `timeout` is the answer bound (its expiry is the no-answer failure).
    std::expected<Response, std::string> exchange(const Request& r, std::optional<std::chrono::milliseconds> timeout,
                                                  bool hang_bound = false);
    std::expected<std::string, std::string> read_line_timed(std::chrono::milliseconds timeout);
    // The report of a bridge that went away while `r` was being exchanged.
    std::string bridge_died_text(const Request& r);
    void close_pipe();
    void teardown();  // closes the pipe and ends a held child

    std::string pipe_name_;
    std::optional<std::chrono::milliseconds> read_timeout_;
    std::optional<std::chrono::milliseconds> answer_bound_;
    std::optional<std::string> hang_report_;
    std::atomic<std::uint64_t> next_id_{1};
    int fd_ = -1;
    std::unique_ptr<LineReader> reader_;
    std::shared_ptr<ChildProcess> child_;
    std::string out_;  // request buffer, reused
};

}  // namespace passrelay::client
