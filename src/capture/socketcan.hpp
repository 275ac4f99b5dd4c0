// SocketCAN: the kernel's CAN interfaces as a live source, and the health of
// their controllers.
//
// Interfaces come from the kernel only (an rtnetlink link dump filtered on
// ARPHRD_CAN); a name that the enumeration did not return is refused before
// anything else is done with it, and no shell command is ever built from a
// name or a bit rate: configuration goes over rtnetlink.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "core/records.hpp"
#include "live_source.hpp"
#include "tcp_link.hpp"

namespace qv::capture {

// ---- rtnetlink link records ------------------------------------------------

struct CanDeviceStats {
    std::uint32_t bus_error = 0, error_warning = 0, error_passive = 0, bus_off = 0, arbitration_lost = 0, restarts = 0;
};

struct LinkStats {
    std::uint64_t rx_errors = 0, tx_errors = 0, rx_dropped = 0, tx_dropped = 0, rx_over_errors = 0, rx_fifo_errors = 0,
                  tx_fifo_errors = 0;
};

// What one RTM_NEWLINK message says about a link.
struct LinkInfo {
    int index = 0;
    unsigned type = 0;   // ARPHRD_*
    unsigned flags = 0;  // IFF_*
    std::string name;
    std::optional<std::uint32_t> mtu;
    std::string kind;  // IFLA_INFO_KIND: "can", "vcan", "vxcan", ...
    std::optional<std::uint32_t> bitrate;
    std::optional<std::uint32_t> data_bitrate;
    std::optional<std::uint32_t> ctrlmode;                        // CAN_CTRLMODE_* flags
    std::optional<std::uint32_t> state;                           // enum can_state
    std::optional<std::pair<std::uint16_t, std::uint16_t>> berr;  // tx, rx error counters
    std::optional<CanDeviceStats> device_stats;
    std::optional<LinkStats> stats;

    bool is_can() const;
};

// Parses the netlink messages in `bytes` (a whole receive buffer). Every
// RTM_NEWLINK message adds a link; NLMSG_DONE sets `done`; NLMSG_ERROR with a
// non-zero code is the error. Attributes are read with bounds checks;
// truncated or inconsistent messages are refused, never read past.
struct LinkParse {
    std::vector<LinkInfo> links;
    bool done = false;
};
std::expected<LinkParse, std::string> parse_link_messages(std::span<const std::uint8_t> bytes);

// The request that configures a hardware CAN interface (bring it down first):
// bit rate, CAN FD with data bit rate, listen-only.
std::vector<std::uint8_t> build_can_config_request(int ifindex, std::uint32_t seq, std::uint32_t bitrate, bool fd,
                                                   std::optional<std::uint32_t> data_bitrate, bool listen_only);
// The request that sets a link up or down.
std::vector<std::uint8_t> build_link_updown_request(int ifindex, std::uint32_t seq, bool up);

// Every link of the system, from the kernel.
std::expected<std::vector<LinkInfo>, std::string> dump_links();
std::expected<LinkInfo, std::string> get_link(int ifindex);
// Link up/down and CAN configuration over rtnetlink (needs CAP_NET_ADMIN).
std::expected<void, std::string> set_link_up(int ifindex, bool up);
std::expected<void, std::string> configure_can_link(int ifindex, std::uint32_t bitrate, bool fd,
                                                    std::optional<std::uint32_t> data_bitrate, bool listen_only);

// ---- commands ------------------------------------------------------------------

// Names of the CAN interfaces, in the kernel's index order.
std::expected<std::vector<std::string>, std::string> list_socketcan_interfaces();

// The interface of that name, if the enumeration returns it.
std::expected<LinkInfo, std::string> find_socketcan_interface(const std::string& name);

// {bitrate, fd_enabled, listen_only, data_bitrate}; keys without a value are
// left out.
nlohmann::ordered_json socketcan_interface_info_json(const LinkInfo& link);

// `BusHealth` of a link reading.
struct BusHealth {
    bool supported = false;
    bool stale = false;
    std::string state = "unknown";
    std::optional<std::uint64_t> tx_error_counter, rx_error_counter, error_frames, ack_errors, protocol_errors,
        bus_off_events, rx_overruns, rx_dropped, tx_overruns;
    std::optional<std::string> status_error;
};
nlohmann::ordered_json bus_health_json(const BusHealth& h);
const char* can_state_name(std::optional<std::uint32_t> state);

// Error frames seen by a live SocketCAN receiver (they are not frames of the
// capture; they feed the health record).
struct CanErrorCounts {
    std::atomic<std::uint64_t> error_frames{0};
    std::atomic<std::uint64_t> ack_errors{0};
    std::atomic<std::uint64_t> protocol_errors{0};
    std::atomic<std::uint64_t> bus_off{0};
    std::atomic<std::uint64_t> rx_overflows{0};
    std::atomic<std::uint64_t> tx_overflows{0};
};

BusHealth health_from_link(const LinkInfo& link, const CanErrorCounts* errors);

// ---- frames ------------------------------------------------------------------

inline constexpr std::size_t kCanMtu = 16;    // struct can_frame
inline constexpr std::size_t kCanFdMtu = 72;  // struct canfd_frame

// One message of a raw CAN socket: `size` bytes of a can_frame or canfd_frame
// and its receive time.
struct RawCanMessage {
    std::array<std::uint8_t, kCanFdMtu> bytes{};
    std::size_t size = 0;
    std::uint64_t timestamp_us = 0;
};

// Turns one socket message into a frame. Error frames are counted in `errors`
// (when given) and give none; so do messages of any size other than the two
// MTUs and lengths beyond the frame kind's maximum. A remote request gives a
// frame without data.
std::optional<core::CanFrame> convert_can_frame(std::span<const std::uint8_t> bytes, std::uint64_t timestamp_us,
                                                CanErrorCounts* errors = nullptr);

// Where a SocketCAN receiver reads frames from.
class CanChannel {
public:
    virtual ~CanChannel() = default;
    // Waits at most `timeout` for the first message, then takes what is
    // queued (up to out.size()). ReadOutcome::size is the message count.
    virtual ReadOutcome read(std::span<RawCanMessage> out, std::chrono::milliseconds timeout) = 0;
};

// A channel over a datagram-like descriptor: a raw CAN socket, or in tests one
// end of an AF_UNIX SOCK_SEQPACKET pair carrying can_frame/canfd_frame bytes.
// Kernel time stamps (SO_TIMESTAMPNS) are used where the socket has them,
// else the time of reading.
class FdCanChannel final : public CanChannel {
public:
    explicit FdCanChannel(Socket s) : socket_(std::move(s)) {}
    ReadOutcome read(std::span<RawCanMessage> out, std::chrono::milliseconds timeout) override;

private:
    Socket socket_;
};

// A raw CAN socket on the interface with FD frames, error frames and kernel
// time stamps on. Fails with the system's text where AF_CAN is missing.
std::expected<Socket, std::string> open_can_raw_socket(int ifindex);

struct SocketCanReceiverSetup {
    std::string interface_name;
    SourceHandles handles;
    core::EventSink* events = nullptr;
    std::shared_ptr<CanErrorCounts> errors;
    LogFn log = write_stderr_line;
};

// The receive loop: first status, then batches under the logger's batching
// rule and a status every 500 ms (type "socketcan", host = interface name,
// port 0) until `disconnect`; a read failure ends the connection.
void run_socketcan_receiver(const SocketCanReceiverSetup& setup, CanChannel& channel, Clock& clock,
                            const StartReport& report);

// The SocketCAN connection of an AppState, for `get_can_bus_health`.
struct SocketCanLive {
    std::mutex mutex;
    std::string interface_name;
    int ifindex = 0;
    std::shared_ptr<CanErrorCounts> errors;
    std::optional<BusHealth> last;  // last good reading
    bool listen_only = false;       // opened in listen-only access mode
};
std::shared_ptr<SocketCanLive> socketcan_live(core::AppState& state);

struct SocketCanRequest {
    std::string interface_name;
    std::uint32_t bitrate = 0;
    std::optional<core::CanBusMode> can_mode;
    std::optional<core::CanAccessMode> access_mode;
    std::optional<std::uint32_t> data_bitrate;
};

// `connect_socketcan`: checks the name against the enumeration, applies the
// requested configuration to a hardware interface over rtnetlink when it
// differs, claims the live source, sets type "socketcan", host = name, port 0
// and zero counters, opens the socket and starts the receiver.
// `open_channel` is replaceable for tests.
using CanChannelOpener = std::function<std::expected<std::unique_ptr<CanChannel>, std::string>(const LinkInfo&)>;
std::expected<void, std::string> connect_socketcan_source(
    core::AppState& state, core::EventSink& events, const SocketCanRequest& request,
    const CanChannelOpener& open_channel = {},
    const std::function<std::expected<LinkInfo, std::string>(const std::string&)>& find = find_socketcan_interface);

// One frame typed by the user, for `send_can_frame` on a SocketCAN connection.
struct SocketCanTxFrame {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;
    bool extended = false;
    bool is_fd = false;
    bool bitrate_switch = false;
};

// Sends the frame on the live SocketCAN interface: "No active connection"
// without one, "Cannot transmit in listen-only mode" in listen-only access;
// otherwise the kernel's refusal ("Failed to send CAN frame on <if>: <reason>").
// The frame is not looped back to local sockets, so the receiver does not
// record it a second time (the interface records what it sent).
std::expected<void, std::string> send_socketcan_frame(core::AppState& state, const SocketCanTxFrame& frame);

// `get_can_bus_health`: the live SocketCAN interface's controller health, or
// {supported false, state "unknown", stale false} for any other source.
BusHealth current_bus_health(core::AppState& state,
                             const std::function<std::expected<LinkInfo, std::string>(int)>& read_link = get_link);

}  // namespace qv::capture
