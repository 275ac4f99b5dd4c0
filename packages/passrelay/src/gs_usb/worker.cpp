/*
 * Serves one open gs_usb adapter: gs_usb_worker() opens it, reports the start-up result, then
 * alternates one pump() with at most one request. pump() moves bytes from the bulk endpoint
 * through rx_pending into the rx_ buffer, from which read_messages() answers. send_frames() writes
 * to the other endpoint and takes a transmit slot per frame. A receive failure is kept in fault_,
 * which stops reading and makes sends fail, while buffered frames can still be fetched.
 */
#include <algorithm>
#include <fmt/format.h>

#include "gs_usb/device.hpp"
#include "gs_usb/frame.hpp"
#include "gs_usb/gs_usb.hpp"
#include "protocol/can_rules.hpp"

namespace passrelay::gs_usb {

namespace {

constexpr std::size_t kPumpReadBytes = 4096;
constexpr unsigned kReadTimeoutMs = 2;
constexpr unsigned kWriteTimeoutMs = 1000;
constexpr std::size_t kMaxBatch = 10;
constexpr std::uint32_t kMaxTimeoutMs = 60000;
constexpr std::uint64_t kIdleWaitMs = 1;
constexpr std::uint64_t kFaultedWaitMs = 1000;

// A transfer that ended in a time-out or an interruption after moving bytes moved them.
bool moved_despite(int rc, int transferred) {
    return transferred > 0 && (rc == LIBUSB_ERROR_TIMEOUT || rc == LIBUSB_ERROR_INTERRUPTED);
}

}  // namespace

// Undecoded bytes of earlier reads stay at the front of rx_pending and new ones are appended: with
// 10 left over the buffer grows to 4106, and a 20-byte transfer trims it to 30 before decoding. A
// plain time-out adds nothing but still runs the decoder; an interruption without bytes, or any
// other error, returns its text.
std::expected<void, std::string> gs_usb_receive(GsUsbConnection& c, std::vector<CanMessage>& out, bool* got_bytes) {
    const std::size_t old = c.rx_pending.size();
    c.rx_pending.resize(old + kPumpReadBytes);
    int got = 0;
    int rc = c.usb->bulk_transfer(c.handle, c.ep_in, c.rx_pending.data() + old, static_cast<int>(kPumpReadBytes), &got,
                                  kReadTimeoutMs);
    if (rc != 0 && !moved_despite(rc, got)) got = 0;
    c.rx_pending.resize(old + static_cast<std::size_t>(std::max(got, 0)));
    if (got_bytes) *got_bytes = got > 0;
    if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT && !moved_despite(rc, got)) return std::unexpected(usb_error_text(rc));
    return decode_pending(c, std::chrono::steady_clock::now(), out);
}

GsUsbWorker::GsUsbWorker(std::unique_ptr<GsUsbConnection> connection, const CanOpenOptions& options,
                         std::chrono::milliseconds echo_timeout)
    : connection_(std::move(connection)),
      rx_(make_gs_usb_rx_buffer()),
      echo_timeout_(echo_timeout),
      nominal_bitrate_(options.nominal_bitrate),
      data_bitrate_(options.data_bitrate) {}

bool GsUsbWorker::pump() {
    // After a fault nothing more is read: the frames behind it could never be
    // told apart from the ones before it, and a device that is gone is not
    // asked again.
    if (fault_) return false;
    bool got = false;
    std::vector<CanMessage> records;
    auto received = gs_usb_receive(*connection_, records, &got);
    // Pushed before the error is looked at, so records decoded ahead of a failure still reach the
    // reader.
    rx_buffer_push(rx_, std::move(records));
    if (!received) fault_ = std::move(received.error());
    return got;
}

WorkerReply GsUsbWorker::send_frames(const req::SendCanFrames& r) {
    if (fault_) return reply_error(fmt::format("Native CAN receive fault: {}", *fault_));
    if (r.frames.size() > kMaxBatch || r.timeout_ms > kMaxTimeoutMs)
        return reply_error("Native CAN batches are limited to 10 frames");
    GsUsbConnection& c = *connection_;
    // The whole batch is checked before the first write, so one bad frame rejects it with nothing
    // sent.
    for (const auto& f : r.frames)
        if (auto ok = build_can_tx_message(f, c.fd); !ok) return reply_error(std::move(ok.error()));
    const std::size_t n = r.frames.size();
    for (std::size_t k = 0; k < n; ++k) {
        // k counts the frames already written: a failure at the third of five reads accepted=2/5,
        // and the first two stay sent.
        auto fail = [&](std::string_view text) { return reply_error(fmt::format("{}; accepted={}/{}", text, k, n)); };
        if (c.listen_only) return fail("Cannot transmit in listen-only mode");
        auto slot = std::find(c.tx_pending.begin(), c.tx_pending.end(), false);
        if (slot == c.tx_pending.end()) {
            // Echoes that never came: their slots are free again.
            const auto now = std::chrono::steady_clock::now();
            // Reached only with every slot pending, so the age of its last send alone decides
            // whether a slot is freed.
            for (std::size_t i = 0; i < kTxSlots; ++i) {
                if (now - c.tx_sent_at[i] < echo_timeout_) continue;
                c.tx_pending[i] = false;
                if (!echo_warned_)
                    report_line(
                        fmt::format("gs_usb: no echo for a sent frame within {} ms; its transmit slot is "
                                    "freed (the adapter may not echo frames)",
                                    echo_timeout_.count()));
                echo_warned_ = true;
            }
            slot = std::find(c.tx_pending.begin(), c.tx_pending.end(), false);
        }
        if (slot == c.tx_pending.end()) return fail("Native CAN TX queue full (10 pending USB completions)");
        const auto i = static_cast<std::uint32_t>(slot - c.tx_pending.begin());
        auto bytes = encode_tx_frame(r.frames[k], i);
        int sent = 0;
        int rc = c.usb->bulk_transfer(c.handle, c.ep_out, bytes.data(), static_cast<int>(bytes.size()), &sent,
                                      kWriteTimeoutMs);
        // A failed write leaves its slot free. One that passes takes the slot before its length is
        // checked, so a short write occupies it although the reply does not count that frame.
        if (rc != 0 && !moved_despite(rc, sent)) return fail(usb_error_text(rc));
        *slot = true;
        c.tx_sent_at[i] = std::chrono::steady_clock::now();
        if (static_cast<std::size_t>(sent) < bytes.size()) return fail("Short gs_usb bulk write");
    }
    return reply_data(data::Integer{static_cast<std::uint32_t>(n)});
}

WorkerReply GsUsbWorker::read_messages(const req::ReadMessages& r) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(r.timeout_ms, kMaxTimeoutMs));
    // Pumps only while the buffer is empty, so waiting frames are answered at once. With a timeout
    // of 0 the loop ends before any read, and the reply holds what earlier pumps buffered,
    // possibly nothing.
    while (rx_.size() == 0) {
        if (fault_) return reply_error(*fault_);
        if (std::chrono::steady_clock::now() >= deadline) break;
        pump();
    }
    // The frames received before a fault are delivered first; the fault is the
    // answer once none is left.
    if (rx_.dropped > overflow_reported_) {
        // Each increase of the total is reported once, and the buffered frames stay for the next
        // read. After a report of 5, three more drops give an error naming 8.
        overflow_reported_ = rx_.dropped;
        return reply_error(fmt::format("Native CAN RX overflow: {} frames dropped", rx_.dropped));
    }
    // Each factor is held to 1..256 before multiplying, so a batch size of 0 with 1000 reads asks
    // for 256 frames, and the limit is 65536.
    auto clamp = [](std::uint32_t v) -> std::size_t { return v == 0 ? 1 : std::min<std::uint32_t>(v, 256); };
    return reply_data(data::MessageList{rx_buffer_drain(rx_, clamp(r.batch_size) * clamp(r.max_drain_reads))});
}

WorkerReply GsUsbWorker::handle(Request&& request, bool& ends) {
    ends = false;
    // The case numbers are positions in the Request variant, so reordering its alternatives would
    // misroute requests. Version and bit rates are answered from values held here, without asking
    // the adapter.
    switch (request.index()) {
    case 3:
        return send_frames(std::get<3>(request));
    case 10:
        return read_messages(std::get<10>(request));
    case 14:
        return reply_data(data::Version{VersionInfo{"not queried", "1.1.0", "native gs_usb"}});
    case 28: {
        const std::uint32_t p = std::get<28>(request).parameter;
        if (p == 1) return reply_data(data::Integer{nominal_bitrate_});
        if (p == 0x805C) return reply_data(data::Integer{data_bitrate_.value_or(nominal_bitrate_)});
        return reply_error(std::string(kErrUnsupported));
    }
    case 32:
        return reply_data(data::Integer{nominal_bitrate_});
    case 6:
    case 33: {
        // Set before closing, so the loop ends even when the close fails and its error is the
        // reply.
        ends = true;
        auto closed = gs_usb_close(*connection_);
        if (!closed) return reply_error(std::move(closed.error()));
        return reply_data(data::None{});
    }
    default:
        return reply_error(std::string(kErrUnsupported));
    }
}

void gs_usb_worker(Receiver<WorkerCommand> requests, Sender<StartupResult> startup, std::string selector,
                   CanOpenOptions options) {
    auto opened = gs_usb_open(selector, options);
    if (!opened) {
        (void)startup.send(StartupResult{std::unexpect, std::move(opened.error())});
        return;
    }
    GsUsbWorker worker(std::move(*opened), options);
    if (!startup.send(StartupResult{})) return;
    startup.release();
    for (;;) {
        // While frames flow the next read follows at once; an idle adapter is read
        // about every millisecond between requests.
        // A faulted adapter is not read any more: the worker only answers requests.
        const bool busy = worker.pump();
        auto cmd = requests.recv_for_ms(busy ? 0 : worker.fault() ? kFaultedWaitMs : kIdleWaitMs);
        if (!cmd) {
            // A wait that merely ran out goes back to pumping; a disconnected channel ends the
            // loop.
            if (cmd.error() == RecvError::Disconnected) break;
            continue;
        }
        bool ends = false;
        WorkerReply reply = worker.handle(std::move(cmd->request), ends);
        send_worker_reply(cmd->reply, std::move(reply));
        if (ends) break;
    }
}

}  // namespace passrelay::gs_usb
