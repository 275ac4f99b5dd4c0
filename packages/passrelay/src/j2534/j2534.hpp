// The bridge's J2534 driver: host of a vendor PassThru library.
//
// What the bridge core calls (both also visible as passrelay::<name>):
//   - j2534_connection_worker(): the body of thread "passrelay-io", with the
//     request receiver and start-up sender of runtime/worker.hpp.
//   - scan_j2534_registry(): the answer to EnumerateDevices (control thread).
//
// Everything else here is the call layer the worker uses; it is public so
// that tests can drive it against the simulated PassThru library.
//
// Linux platform layer: a "library" is a shared object loaded with dlopen and
// bound with dlsym; the PassThru exports use the plain C calling convention
// (the Windows 32-bit __stdcall has no equivalent to honour here).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "j2534/passthru_abi.hpp"
#include "runtime/channel.hpp"
#include "runtime/repeat_log.hpp"
#include "runtime/rx_buffer.hpp"
#include "runtime/worker.hpp"
#include "protocol/request.hpp"
#include "protocol/response.hpp"

namespace passrelay::j2534 {

namespace proto = ::passrelay;

// ---------------------------------------------------------------------------
// Library handle and export binding
// ---------------------------------------------------------------------------

// Owns one dlopen handle; dlclose on destruction. Move-only.
class PassThruLibrary {
public:
    PassThruLibrary() = default;
    explicit PassThruLibrary(void* handle) noexcept : handle_(handle) {}
    PassThruLibrary(PassThruLibrary&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
    PassThruLibrary& operator=(PassThruLibrary&& o) noexcept;
    PassThruLibrary(const PassThruLibrary&) = delete;
    PassThruLibrary& operator=(const PassThruLibrary&) = delete;
    ~PassThruLibrary();

    void* handle() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    // Unloads now (idempotent).
    void reset() noexcept;

private:
    void* handle_ = nullptr;
};

struct LibraryLoadFailure {
    std::string loader_text;
};
struct MissingExportFailure {
    std::string export_name;
    std::string loader_text;
};
struct CallFailure {
    std::string operation;  // e.g. "OPEN_FAILED"
    std::int32_t status = 0;
    std::optional<std::string> last_error;
};
using J2534Failure = std::variant<LibraryLoadFailure, MissingExportFailure, CallFailure>;

std::string format_j2534_error(const J2534Failure& failure);
std::string j2534_status_name(std::int32_t status);

// "ERR_J2534_DLL_LOAD: ..." on failure.
std::expected<PassThruLibrary, std::string> load_passthru_library(const std::string& path);

// Looks the export up every time (never cached). The failure renders as
// "ERR_J2534_FUNC_NOT_FOUND: <name> - <loader text>".
std::expected<void*, MissingExportFailure> passthru_export(const PassThruLibrary& lib, const char* name);

// Typed convenience over passthru_export.
template <class Fn>
std::expected<Fn, std::string> bind_export(const PassThruLibrary& lib, const char* name) {
    auto sym = passthru_export(lib, name);
    if (!sym) return std::unexpected(format_j2534_error(J2534Failure{sym.error()}));
    return reinterpret_cast<Fn>(*sym);
}

// PassThruGetLastError into a 512-byte buffer; trimmed, absent when empty.
std::optional<std::string> read_last_error_text(const PassThruLibrary& lib);
std::string build_j2534_failure(std::string_view operation, std::int32_t status, const PassThruLibrary& lib);

// Bytes up to the first NUL (or all), UTF-8 with invalid sequences replaced
// by U+FFFD. Not trimmed.
std::string decode_c_text(std::span<const std::uint8_t> bytes);
std::string version_text(std::span<const char, 80> buffer);

// ---------------------------------------------------------------------------
// Connection record
// ---------------------------------------------------------------------------

using SteadyClock = std::chrono::steady_clock;

struct RecentTxFrame {
    SteadyClock::time_point sent_at;
    std::vector<std::uint8_t> data;
    std::uint32_t arb_id = 0;
};

// The echo-suppression list. `now` is injectable for tests.
struct RecentTxLog {
    std::mutex mutex;
    std::vector<RecentTxFrame> frames;
    std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
};

class ReadSpace;

struct J2534Connection {
    J2534Connection();
    ~J2534Connection();
    J2534Connection(const J2534Connection&) = delete;
    J2534Connection& operator=(const J2534Connection&) = delete;

    PassThruLibrary library;
    bool api_0500 = false;
    std::uint32_t device_id = 0;
    std::uint32_t channel_id = 0;
    std::uint32_t protocol_id = 0;
    std::optional<std::uint32_t> extended_channel_id;
    RecentTxLog recent_tx;

    // Receive space for at least `batch` messages, allocated on first use
    // and reused by every later read of the connection.
    ReadSpace& read_space(std::uint32_t batch);

private:
    std::unique_ptr<ReadSpace> read_space_;
};

// Largest ISO 15765 payload one message may carry (ISO-TP's 12-bit length).
inline constexpr std::size_t kMaxIsoTpPayload = 4095;

// Longest wait one request may ask for. The control thread reads the next request
// only after the answer, so this also bounds how long Shutdown can be held up.
inline constexpr std::uint32_t kMaxRequestWaitMs = 60000;
inline constexpr std::string_view kErrReadWait = "ERR_J2534_READ_TIMEOUT: maximum 60000 ms";
inline constexpr std::string_view kErrWriteWait = "ERR_J2534_WRITE_TIMEOUT: maximum 60000 ms";
inline constexpr std::string_view kErrKlineWait = "ERR_J2534_KLINE_TIMEOUT: maximum 60000 ms";

bool is_can_protocol(std::uint32_t protocol_id);      // 5, 6, 0x8011
bool is_raw_can_protocol(std::uint32_t protocol_id);  // 5, 0x8011

// ---------------------------------------------------------------------------
// Shared PassThru calls
// ---------------------------------------------------------------------------

std::expected<std::uint32_t, std::string> start_msg_filter(const PassThruLibrary& lib, bool api_0500,
                                                           std::uint32_t channel_id, std::uint32_t filter_type,
                                                           std::uint32_t protocol_id,
                                                           std::span<const std::uint8_t> mask,
                                                           std::span<const std::uint8_t> pattern,
                                                           std::uint32_t tx_flags);

std::expected<std::uint32_t, std::string> ioctl_config(const PassThruLibrary& lib, std::uint32_t channel_id,
                                                       bool api_0500, std::uint32_t parameter, std::uint32_t value,
                                                       bool get);

std::expected<std::uint32_t, std::string> channel_get_config(J2534Connection& conn, std::uint32_t parameter);
std::expected<void, std::string> channel_set_config(J2534Connection& conn, std::uint32_t parameter,
                                                    std::uint32_t value);
std::expected<bool, std::string> channel_get_loopback(J2534Connection& conn);
std::expected<void, std::string> channel_set_loopback(J2534Connection& conn, bool enabled);

// Batched receive of the main channel, then the dedicated 29-bit channel. A
// failing first read of the main channel fails the call with
// "ERR_J2534_READ_FAILED: error code {} ({})" and the library's last-error
// text after " - " when it has one (what tells the user why the device
// stopped); later failures end the reading quietly.
std::expected<std::vector<proto::CanMessage>, std::string> read_msgs_batch(J2534Connection& conn,
                                                                           std::uint32_t timeout_ms,
                                                                           std::uint32_t batch_size,
                                                                           std::uint32_t max_reads);

std::optional<proto::CanMessage> passthru_to_can_message(const PassThruMsg0500& msg, bool can_flag);
std::optional<proto::CanMessage> passthru_to_can_message(const PassThruMsg0404& msg, bool can_flag);

std::expected<void, std::string> check_raw_can_frame(const J2534Connection& conn, std::uint32_t arb_id,
                                                     std::span<const std::uint8_t> payload, bool extended);

// Message data for a send. CAN protocols: 4 big-endian id bytes, then the
// payload (at most 8 bytes on raw CAN channels; the whole payload on
// ISO 15765, whose messages carry a complete transport payload). Other
// protocols: the payload. Refuses what does not fit (never truncates).
std::expected<std::vector<std::uint8_t>, std::string> build_tx_data(std::uint32_t protocol_id, std::uint32_t arb_id,
                                                                    std::span<const std::uint8_t> payload);

enum class SendExport { queue, write };
struct SendFunction {
    SendExport which = SendExport::write;
    void* entry = nullptr;
};
std::expected<SendFunction, std::string> write_or_queue_msgs(const PassThruLibrary& lib);

// PassThruDisconnect (29-bit channel, then main), PassThruClose. Never fails.
void close_connection(J2534Connection& conn);

// Appends one entry per message to recent_tx, after purging expired ones.
void record_recent_tx(J2534Connection& conn, std::span<const std::pair<std::uint32_t, std::vector<std::uint8_t>>> sent);

// ---------------------------------------------------------------------------
// Connection worker
// ---------------------------------------------------------------------------

struct J2534OpenArgs {
    std::string dll_path;
    std::uint32_t protocol_id = 0;
    std::uint32_t baud_rate = 0;
    std::uint32_t connect_flags = 0;
    std::optional<proto::CanOpenOptions> options;  // present for OpenCan
};

// One open connection: what the worker body runs, also usable without a
// thread (tests). Created by start-up; destroyed by teardown().
class J2534Session {
public:
    // Start-up steps 2-13 (option check to loopback off). On failure what was
    // opened is closed again and the library unloaded.
    static std::expected<std::unique_ptr<J2534Session>, std::string> start(const J2534OpenArgs& args,
                                                                           const WorkerTuning& tuning);
    ~J2534Session();

    // Answers one worker request (never Close/Shutdown's teardown: see below).
    WorkerReply handle(const Request& request);
    // One receive pump step into the buffer. A failure is kept as the pump's
    // fault (replacing an older one) until a later step succeeds or a read
    // takes it; repeated identical failures are logged once with a count.
    bool pump_step(std::uint32_t timeout_ms);
    // The failure of the last pump step, if it failed; taking it clears it.
    const std::optional<std::string>& pump_fault() const { return pump_fault_; }
    std::optional<std::string> take_pump_fault() { return std::exchange(pump_fault_, std::nullopt); }
    // Drop summary, close_connection, unload. Idempotent.
    void teardown();

    J2534Connection& connection() { return conn_; }
    RxFrameBuffer& rx_buffer() { return rx_; }
    const WorkerTuning& tuning() const { return tuning_; }

private:
    J2534Session(const WorkerTuning& tuning);
    WorkerTuning tuning_;
    J2534Connection conn_;
    RxFrameBuffer rx_;
    std::optional<std::string> pump_fault_;
    RepeatLog pump_log_{"[bridge-worker] RX pump error: "};
    bool torn_down_ = false;
};

// K-Line initialisation.
std::expected<proto::CanMessage, std::string> ioctl_fast_init(J2534Connection& conn,
                                                              std::span<const std::uint8_t> request);
std::expected<proto::CanMessage, std::string> ioctl_five_baud_init(J2534Connection& conn,
                                                                   std::span<const std::uint8_t> address);
std::expected<proto::KlineInitResult, std::string> kline_slow_init_with_cc(J2534Connection& conn,
                                                                           std::span<const std::uint8_t> address,
                                                                           std::uint32_t cc_timeout_ms);
WorkerReply handle_kline_init(J2534Connection& conn, const req::KlineInit& request);

// The body of "passrelay-io": start-up, request loop, teardown.
void j2534_connection_worker(Receiver<WorkerCommand> requests, Sender<StartupResult> startup, std::string dll_path,
                             std::uint32_t protocol_id, std::uint32_t baud_rate, std::uint32_t connect_flags,
                             std::optional<CanOpenOptions> options);

// ---------------------------------------------------------------------------
// Registry scan (EnumerateDevices)
// ---------------------------------------------------------------------------

// Reads the file-backed registry (see README-registry.md) and probes API
// versions through the shared cache. Never fails.
std::vector<proto::DeviceInfo> scan_j2534_registry();

}  // namespace passrelay::j2534

namespace passrelay {
using j2534::j2534_connection_worker;
using j2534::scan_j2534_registry;
}  // namespace passrelay
