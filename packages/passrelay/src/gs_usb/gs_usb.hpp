// The bridge's gs_usb driver: the worker body the control thread starts for
// OpenNativeCan, and the adapter inventory that answers EnumerateNativeCanDevices
// (inventory.hpp, also linked by the desktop program).
//
// Worker requests: SendCanFrames, ReadMessages, ReadVersion, GetConfig (1 nominal,
// 0x805C data phase), GetDataRate, Close, Shutdown; anything else is refused with
// kErrUnsupported. Receive faults (USB failures, error/overflow frames, remote frames,
// malformed frames) are sticky until the connection closes: the adapter is not read
// any more, the frames received before the fault are still delivered, and the reads
// after them answer the fault. A receive-buffer overflow is not sticky: it is answered
// once, on the next ReadMessages after the drop, and the frames still buffered are
// delivered by the reads that follow. A transmit slot whose echo has not come within
// the echo time-out is freed again (one warning per connection), so an adapter that
// never echoes does not stop sending for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gs_usb/connection.hpp"
#include "runtime/rx_buffer.hpp"
#include "runtime/worker.hpp"

namespace passrelay::gs_usb {

inline constexpr std::string_view kErrUnsupported =
    "Operation unsupported by native gs_usb; use OpenNativeCan, SendCanFrames and ReadMessages";
// How long a transmit slot waits for its echo.
inline constexpr std::chrono::milliseconds kEchoTimeout{1000};

// Worker state after a successful open.
class GsUsbWorker {
public:
    GsUsbWorker(std::unique_ptr<GsUsbConnection> connection, const CanOpenOptions& options,
                std::chrono::milliseconds echo_timeout = kEchoTimeout);

    // One receive step: one bulk read, frames into the buffer, a failure into the
    // sticky fault. Returns whether the read brought bytes. Once faulted it reads
    // nothing.
    bool pump();
    // Answers one request; `ends` tells whether it was Close or Shutdown.
    WorkerReply handle(Request&& request, bool& ends);

    const std::optional<std::string>& fault() const { return fault_; }
    GsUsbConnection& connection() { return *connection_; }
    const RxFrameBuffer& buffer() const { return rx_; }

private:
    WorkerReply send_frames(const req::SendCanFrames& r);
    WorkerReply read_messages(const req::ReadMessages& r);

    std::unique_ptr<GsUsbConnection> connection_;
    RxFrameBuffer rx_;
    std::optional<std::string> fault_;
    std::uint64_t overflow_reported_ = 0;  // drops already answered
    std::chrono::milliseconds echo_timeout_;
    bool echo_warned_ = false;
    std::uint32_t nominal_bitrate_ = 0;
    std::optional<std::uint32_t> data_bitrate_;
};

// One bulk IN read (4096 bytes, 2 ms) and the frames then complete, appended to `out`;
// on a fault `out` keeps the frames decoded before it.
std::expected<void, std::string> gs_usb_receive(GsUsbConnection& c, std::vector<CanMessage>& out,
                                                bool* got_bytes = nullptr);

// The body of the "bridge-gs-usb" worker thread (see main/worker.hpp for the contract).
void gs_usb_worker(Receiver<WorkerCommand> requests, Sender<StartupResult> startup, std::string selector,
                   CanOpenOptions options);

}  // namespace passrelay::gs_usb
