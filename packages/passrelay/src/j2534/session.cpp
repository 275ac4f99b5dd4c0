// One J2534 connection on its worker thread: start-up, the requests, the
// receive pump and the teardown.
#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

#include "j2534/j2534.hpp"
#include "j2534/read_space.hpp"
#include "protocol/can_rules.hpp"

namespace passrelay::j2534 {
namespace {

// Runs one connection from open to close on a single thread. The worker function starts a session,
// reports the start-up result, then alternates between waiting for a command and pumping received
// frames into the session's buffer. Each command is dispatched to a Handler overload that calls
// the library's exports and shapes the reply, and buffered reads drain what the pump collected.
// Whether the library has the 05.00 interface is found out once at start-up and afterwards decides
// the message layout and call signatures. A failed pump read is remembered in the session, where
// it slows idle polling and can become the answer to a read.
void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string status_text(std::string_view code, std::int32_t st) {
    return fmt::format("{}: error code {} ({})", code, st, j2534_status_name(st));
}

WorkerReply error(std::string text) { return reply_error(std::move(text)); }
WorkerReply ok(ResponseData d) { return reply_data(std::move(d)); }
WorkerReply ok_none() { return ok(data::None{}); }

// Used as a filter mask, four zero bytes leave no id bit to compare.
constexpr std::uint8_t kZero4[4] = {0, 0, 0, 0};
constexpr std::size_t kTextSlack = 512;
constexpr std::uint8_t kPattern29[4] = {0x10, 0xDA, 0xF1, 0x10};
// Idle pump interval while the library's reads fail.
constexpr std::uint64_t kFaultPollMs = 100;

// One outgoing message of a send request, already checked.
struct TxMessage {
    std::uint32_t tx_flags = 0;
    std::vector<std::uint8_t> data;  // as the library gets it (id bytes included on CAN)
    // arb_id and payload are kept apart from data because data may already have the id bytes in
    // front. SendCanFrames leaves both unset, as it does not record what it sends.
    std::uint32_t arb_id = 0;
    std::vector<std::uint8_t> payload;  // what recent_tx records
};

// Messages of one write call in the connection's layout.
class TxBatch {
public:
    // Fills exactly one of the two stores, depending on the connection's layout. A 05.00 message
    // refers to its data instead of holding it, so tx must stay alive and unchanged until the
    // library call has returned.
    TxBatch(const J2534Connection& conn, std::vector<TxMessage>& tx, bool extra_is_length) {
        if (conn.api_0500) {
            // Every header field is set: DataLength = DataBufferSize =
            // ExtraDataIndex = the data length.
            for (auto& s : tx) {
                auto len = static_cast<std::uint32_t>(s.data.size());
                m0500_.push_back(make_msg_0500(conn.protocol_id, s.tx_flags, s.data, len));
            }
        } else {
            // At least one element is allocated, so data() gives a usable pointer even for an
            // empty list.
            m0404_.reset(new PassThruMsg0404[std::max<std::size_t>(tx.size(), 1)]);
            for (std::size_t i = 0; i < tx.size(); ++i) {
                // The last argument is the extra-data index. Raw CAN frames pass the data length,
                // for example 12 for 4 id bytes and 8 data bytes; the other senders pass 0.
                auto m = make_msg_0404(conn.protocol_id, tx[i].tx_flags, tx[i].data,
                                       extra_is_length ? static_cast<std::uint32_t>(tx[i].data.size()) : 0);
                m0404_[i] = *m;
            }
        }
    }
    // A filled 05.00 store identifies the layout; otherwise the 04.04 array is handed out.
    void* data() { return m0500_.empty() ? static_cast<void*>(m0404_.get()) : static_cast<void*>(m0500_.data()); }

private:
    std::vector<PassThruMsg0500> m0500_;
    std::unique_ptr<PassThruMsg0404[]> m0404_;
};

// The library's own outcome of a write. It is separate from the unexpected branch of
// write_messages, which means that no entry point was found and nothing was called, so callers
// have to check both.
struct WriteResult {
    std::int32_t status = 0;
    std::uint32_t count = 0;
};

// The write call of a send request: 05.00 queue (no time-out) or write;
// 04.04 write with the time-out.
std::expected<WriteResult, std::string> write_messages(J2534Connection& conn, std::vector<TxMessage>& tx,
                                                       std::uint32_t timeout_ms, bool extra_is_length) {
    SendFunction send;
    if (conn.api_0500) {
        auto s = write_or_queue_msgs(conn.library);
        if (!s) return std::unexpected(s.error());
        send = *s;
    } else {
        auto w = passthru_export(conn.library, "PassThruWriteMsgs");
        if (!w) return std::unexpected(format_j2534_error(w.error()));
        send = SendFunction{SendExport::write, *w};
    }
    TxBatch batch(conn, tx, extra_is_length);
    WriteResult r;
    // The count goes in as the number of messages offered, and the library may overwrite it with
    // the number it took.
    r.count = static_cast<std::uint32_t>(tx.size());
    if (send.which == SendExport::queue)
        r.status = reinterpret_cast<PassThruQueueMsgsFn>(send.entry)(conn.channel_id, batch.data(), &r.count);
    else
        r.status =
            reinterpret_cast<PassThruWriteMsgsFn>(send.entry)(conn.channel_id, batch.data(), &r.count, timeout_ms);
    return r;
}

// Message check and data of one SendMessage-style message.
std::expected<TxMessage, std::string> build_tx_message(const J2534Connection& conn, std::uint32_t arb_id,
                                                       const Bytes& payload, bool extended) {
    // The frame check comes before the data is built, so a refused message never reaches the
    // library. The extended flag has an effect only on CAN protocols; on K-Line the transmit flags
    // stay 0.
    if (auto c = check_raw_can_frame(conn, arb_id, payload, extended); !c) return std::unexpected(c.error());
    auto data = build_tx_data(conn.protocol_id, arb_id, payload);
    if (!data) return std::unexpected(data.error());
    TxMessage s;
    s.tx_flags = (extended && is_can_protocol(conn.protocol_id)) ? CAN_29BIT_ID : 0;
    s.data = std::move(*data);
    s.arb_id = arb_id;
    s.payload = payload;
    return s;
}

// All or nothing: the first message that fails its check ends the build with its error. Callers
// write only after this has succeeded, so a bad third message also keeps the first two off the
// bus.
std::expected<std::vector<TxMessage>, std::string> build_tx_messages(const J2534Connection& conn,
                                                                     const std::vector<BatchMessage>& messages) {
    std::vector<TxMessage> tx;
    tx.reserve(messages.size());
    for (const auto& m : messages) {
        auto s = build_tx_message(conn, m.arb_id, m.data, m.extended);
        if (!s) return std::unexpected(s.error());
        tx.push_back(std::move(*s));
    }
    return tx;
}

// Records the first count messages as sent. The count can come straight from the library, so it is
// capped at the list size: a report of 7 for 5 messages records 5 and does not read past the end.
void record(J2534Connection& conn, const std::vector<TxMessage>& tx, std::size_t count) {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> sent;
    count = std::min(count, tx.size());
    sent.reserve(count);
    for (std::size_t i = 0; i < count; ++i) sent.emplace_back(tx[i].arb_id, tx[i].payload);
    record_recent_tx(conn, sent);
}

// Matches the exact lower-case words; "Pass" is refused like any unknown word.
std::expected<std::uint32_t, std::string> parse_filter_type(std::string_view t) {
    if (t == "pass") return PASS_FILTER;
    if (t == "block") return BLOCK_FILTER;
    if (t == "flow_control") return FLOW_CONTROL_FILTER;
    return std::unexpected(std::string("Invalid filter type"));
}

// For ioctls that take neither input nor output, such as the clear commands. It acts on the main
// channel only.
std::int32_t simple_ioctl(J2534Connection& conn, PassThruIoctlFn fn, std::uint32_t ioctl) {
    return fn(conn.channel_id, ioctl, nullptr, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

// Until start-up has passed there is nothing for teardown() to close: the
// failure paths undo their own steps, and a library that throws during
// start-up is only unloaded.
J2534Session::J2534Session(const WorkerTuning& tuning) : tuning_(tuning) { torn_down_ = true; }

// Covers the paths that never reach an explicit teardown, such as an exception out of a request.
// After a completed teardown the call returns at once. Nothing may escape here, since an exception
// leaving a destructor ends the process.
J2534Session::~J2534Session() {
    try {
        teardown();
    } catch (...) {
        // A library that throws while closing: the handle is released below.
    }
}

std::expected<std::unique_ptr<J2534Session>, std::string> J2534Session::start(const J2534OpenArgs& args,
                                                                              const WorkerTuning& tuning) {
    // Option check and protocol gate.
    if (args.options)
        if (auto v = validate_j2534_can_options(*args.options); !v) return std::unexpected(v.error());
    // These checks run before the library is loaded, so a refused protocol or a missing data rate
    // touches no device.
    std::uint32_t protocol = args.protocol_id;
    if (protocol == PROTO_0x1000C || protocol == PROTO_0x1000D || protocol == CAN_FD_GMW)
        return std::unexpected(std::string(
            "ERR_J2534_FD_DIALECT_UNSUPPORTED: use OpenCan for SAE raw FD_CAN_PS; GMW17753 and ISO-TP FD are not "
            "implemented"));
    std::optional<std::uint32_t> data_rate = args.options ? args.options->data_bitrate : std::nullopt;
    if (protocol == CAN_FD_RAW && !data_rate)
        return std::unexpected(std::string("ERR_J2534_FD_CONFIG: use OpenCan with an explicit data bitrate"));

    // Device name: NUL-terminated, or null.
    std::optional<std::string> device_name;
    if (args.options && args.options->device_name) device_name = *args.options->device_name;

    // The session exists early so that it owns the library handle, but it still counts as torn
    // down. Its destructor therefore closes nothing while start-up is under way, which leaves the
    // undoing to fail().
    std::unique_ptr<J2534Session> s(new J2534Session(tuning));
    J2534Connection& c = s->conn_;
    c.protocol_id = protocol;
    auto lib = load_passthru_library(args.dll_path);
    if (!lib) return std::unexpected(lib.error());
    c.library = std::move(*lib);
    // From here on `fail` undoes what was opened, in reverse order.
    int opened = 0;  // 1 device, 2 channel
    // The channel is disconnected before its device is closed, and the library is unloaded last
    // because both calls need its code. For example, a failed connect has opened at 1 and only
    // closes the device, while a rejected data rate has it at 2 and does both. The results of the
    // undo calls are dropped so that the first error is the one reported. Callers build the text
    // before the call, while the library is still loaded.
    auto fail = [&](std::string text) -> std::unexpected<std::string> {
        if (opened >= 2)
            if (auto fn = passthru_export(c.library, "PassThruDisconnect"))
                (void)reinterpret_cast<PassThruDisconnectFn> (*fn)(c.channel_id);
        if (opened >= 1)
            if (auto fn = passthru_export(c.library, "PassThruClose"))
                (void)reinterpret_cast<PassThruCloseFn> (*fn)(c.device_id);
        c.library.reset();
        return std::unexpected(std::move(text));
    };

    auto open = bind_export<PassThruOpenFn>(c.library, "PassThruOpen");
    if (!open) return fail(open.error());
    // A null name leaves the choice of device to the library. The string behind the pointer is a
    // local of this function and outlives the call.
    std::int32_t st = (*open)(device_name ? device_name->c_str() : nullptr, &c.device_id);
    if (st != STATUS_NOERROR) return fail(build_j2534_failure("OPEN_FAILED", st, c.library));
    opened = 1;
    // The presence of this export marks a 05.00 library. It must be known before connecting,
    // because PassThruConnect has a different signature in the two versions, and a call through
    // the wrong type would pass garbage arguments.
    c.api_0500 = passthru_export(c.library, "PassThruScanForDevices").has_value();

    auto connect = passthru_export(c.library, "PassThruConnect");
    if (!connect) return fail(format_j2534_error(connect.error()));
    // Serves both the main channel and the dedicated 29-bit one. The channel id is written through
    // the pointer, so the second connect cannot overwrite the first id.
    auto do_connect = [&](std::uint32_t flags, bool with_rate, std::uint32_t* channel) {
        if (c.api_0500) {
            // The resource list names pins 6 and 14, and a data rate may follow as third element.
            // With a rate of 2000000 and with_rate set, the count is 3 and the list {6, 14,
            // 2000000}; otherwise the count is 2 and the trailing value is not part of the list.
            // The array must live until the call returns, since the struct only points to it.
            std::uint32_t pins[3] = {6, 14, data_rate.value_or(0)};
            ResourceStruct res{1, (with_rate && data_rate) ? 3u : 2u, pins};
            return reinterpret_cast<PassThruConnect0500Fn>(*connect)(c.device_id, protocol, flags, args.baud_rate, res,
                                                                     channel);
        }
        return reinterpret_cast<PassThruConnect0404Fn>(*connect)(c.device_id, protocol, flags, args.baud_rate, channel);
    };
    st = do_connect(args.connect_flags, true, &c.channel_id);
    if (st != STATUS_NOERROR) return fail(build_j2534_failure("CONNECT_FAILED", st, c.library));
    opened = 2;

    // CAN FD data phase.
    if (data_rate) {
        std::uint32_t r = *data_rate;
        // A 05.00 library already received the rate and pins with the connect call. A 04.04
        // library gets them here as configuration values; 0x060E packs the same pins, 6 in the
        // high byte and 14 (0x0E) in the low byte.
        if (!c.api_0500) {
            if (auto x = ioctl_config(c.library, c.channel_id, false, FD_DATA_RATE, r, false); !x)
                return fail("ERR_J2534_FD_CONFIG: " + x.error());
            if (auto x = ioctl_config(c.library, c.channel_id, false, J1962_PINS, 0x060E, false); !x)
                return fail("ERR_J2534_FD_CONFIG: " + x.error());
        }
        // The rate is read back on both interfaces, and only an exact match passes. If 2000000 was
        // requested and the driver reports 1000000, the channel is closed again instead of running
        // at a rate nobody asked for.
        auto got = ioctl_config(c.library, c.channel_id, c.api_0500, FD_DATA_RATE, 0, true);
        if (!got) return fail("ERR_J2534_FD_CONFIG: " + got.error());
        if (*got != r)
            return fail(
                fmt::format("ERR_J2534_FD_CONFIG: ERR_J2534_FD_RATE: requested {}, driver reports {}", r, *got));
    }

    // Filters at open.
    if (protocol == ISO9141 || protocol == ISO14230) {
        auto fn = passthru_export(c.library, "PassThruStartMsgFilter");
        if (!fn) return fail(format_j2534_error(fn.error()));
        // The K-Line filter uses a single zero byte as both mask and pattern. The mask compares no
        // bit, so a message passes whatever its first byte is.
        const std::uint8_t zero[1] = {0};
        std::uint32_t id = 0;
        if (c.api_0500) {
            std::vector<std::uint8_t> mb(zero, zero + 1), pb(zero, zero + 1);
            PassThruMsg0500 m = make_msg_0500(protocol, 0, mb, 1), p = make_msg_0500(protocol, 0, pb, 1);
            st = reinterpret_cast<PassThruStartMsgFilter0500Fn>(*fn)(c.channel_id, PASS_FILTER, &m, &p, &id);
        } else {
            auto m = make_msg_0404(protocol, 0, zero, 0), p = make_msg_0404(protocol, 0, zero, 0);
            st = reinterpret_cast<PassThruStartMsgFilter0404Fn>(*fn)(c.channel_id, PASS_FILTER, m.get(), p.get(),
                                                                     nullptr, &id);
        }
        // A refused K-Line filter is only logged and the connection continues, whereas a missing
        // export has already ended start-up above.
        if (st != STATUS_NOERROR)
            log_line(fmt::format("[j2534] Warning: K-Line pass-all filter failed: {} ({}). RX may not work.", st,
                                 j2534_status_name(st)));
    } else if (is_can_protocol(protocol)) {
        // On CAN this filter is required: a J2534 channel delivers nothing until a filter lets it
        // through, so a failure ends start-up. The additional 29-bit filter below is optional and
        // only warns.
        auto f = start_msg_filter(c.library, c.api_0500, c.channel_id, PASS_FILTER, protocol, kZero4, kZero4, 0);
        if (!f) return fail(f.error());
        if (args.connect_flags & CAN_29BIT_ID) {
            auto f2 = start_msg_filter(c.library, c.api_0500, c.channel_id, PASS_FILTER, protocol, kZero4, kPattern29,
                                       CAN_29BIT_ID);
            if (!f2)
                log_line(
                    fmt::format("[j2534] Warning: 29-bit pass filter failed: {}. Extended frames may not be "
                                "received.",
                                f2.error()));
        }
    }

    // Dedicated 29-bit channel.
    if (protocol != CAN_FD_RAW && args.connect_flags == CAN_ID_BOTH) {
        std::uint32_t ext = 0;
        // The second connect goes without a data rate even if the options carry one.
        st = do_connect(CAN_29BIT_ID, false, &ext);
        if (st != STATUS_NOERROR) {
            log_line(fmt::format("[j2534] Could not open 29-bit channel: {} ({}) \u2014 relying on CAN_ID_BOTH", st,
                                 j2534_status_name(st)));
        } else {
            auto f =
                start_msg_filter(c.library, c.api_0500, ext, PASS_FILTER, protocol, kZero4, kPattern29, CAN_29BIT_ID);
            if (!f) log_line(fmt::format("[j2534] 29-bit channel filter failed: {}", f.error()));
            log_line(fmt::format("[j2534] Opened dedicated 29-bit channel (id={})", ext));
            // The channel is kept even when its filter failed, since it is open and its id is
            // needed to close it. fail() knows only the main channel, so a new failure path after
            // this point would also have to disconnect this one.
            c.extended_channel_id = ext;
        }
    }

    // Loopback off; neither result matters.
    (void)channel_set_loopback(c, false);
    (void)channel_get_loopback(c);

    // From here on the session owns open handles. Clearing torn_down_ is the last step and hands
    // the closing over from fail() to teardown().
    s->rx_ = make_j2534_rx_buffer(tuning.rx_capacity);
    s->torn_down_ = false;
    return s;
}

// The flag is set before any work, so a library that throws halfway is not closed a second time by
// the destructor. The buffer summary is logged before the buffer is emptied, and the connection is
// closed before the library is unloaded because closing calls into it. The list of recent
// transmissions is cleared under its mutex.
void J2534Session::teardown() {
    if (torn_down_) return;
    torn_down_ = true;
    pump_log_.end_run();
    rx_buffer_log_summary(rx_);
    rx_buffer_clear(rx_);
    close_connection(conn_);
    conn_.library.reset();
    std::lock_guard lock(conn_.recent_tx.mutex);
    conn_.recent_tx.frames.clear();
}

// ---------------------------------------------------------------------------
// Receive pump
// ---------------------------------------------------------------------------

bool J2534Session::pump_step(std::uint32_t timeout_ms) {
    // One attempt to move frames from the library into the session's buffer. On failure the
    // buffered frames stay untouched and the error is kept in pump_fault_, where the worker loop
    // and ReadMessages look for it. The next successful read removes it, so a passing fault is
    // forgotten. The error is logged before it is moved away.
    auto r = read_msgs_batch(conn_, timeout_ms, tuning_.pump_batch_size, tuning_.pump_max_drain_reads);
    if (!r) {
        pump_log_.error(r.error());
        pump_fault_ = std::move(r.error());
        return false;
    }
    pump_log_.end_run();
    pump_fault_.reset();
    rx_buffer_push(rx_, std::move(*r));
    return true;
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

namespace {

// Visitor with one overload for each request type; a new type without an overload fails to
// compile. It is built anew for every request, so anything that must last belongs in the session
// or the connection.
struct Handler {
    J2534Session& session;
    J2534Connection& c;

    // Requests only the control thread serves.
    WorkerReply operator()(const req::EnumerateNativeCanDevices&) { return control(); }
    WorkerReply operator()(const req::OpenNativeCan&) { return control(); }
    WorkerReply operator()(const req::OpenCan&) { return control(); }
    WorkerReply operator()(const req::EnumerateDevices&) { return control(); }
    WorkerReply operator()(const req::Open&) { return control(); }
    WorkerReply control() { return error(std::string(kErrNotControl)); }

    // Close and Shutdown only acknowledge here. The worker loop recognises them, sends this reply
    // and then tears the session down, so the caller does not wait for the library to close.
    WorkerReply operator()(const req::Close&) { return ok_none(); }
    WorkerReply operator()(const req::Shutdown&) { return ok_none(); }

    WorkerReply operator()(const req::SendCanFrames& r) {
        if (!is_raw_can_protocol(c.protocol_id)) return error("ERR_J2534_CAN_PROTOCOL: raw CAN channel required");
        // The limits are checked before any frame is built. Exactly 256 frames still pass and 257
        // are refused as a whole.
        if (r.frames.size() > 256 || r.timeout_ms > kMaxRequestWaitMs)
            return error("ERR_J2534_CAN_BATCH: maximum 256 frames and 60000 ms");
        std::vector<TxMessage> tx;
        tx.reserve(r.frames.size());
        for (const auto& f : r.frames) {
            // The second argument tells the builder whether the channel is CAN FD. One frame it
            // rejects fails the whole request before anything is written.
            auto m = build_can_tx_message(f, c.protocol_id == CAN_FD_RAW);
            if (!m) return error(m.error());
            TxMessage s;
            s.tx_flags = m->tx_flags;
            s.data = std::move(m->data);
            tx.push_back(std::move(s));
        }
        // An empty request is answered with 0 without calling the library.
        if (tx.empty()) return ok(data::Integer{0});
        auto w = write_messages(c, tx, r.timeout_ms, true);
        if (!w) return error(w.error());
        auto n = static_cast<std::uint32_t>(tx.size());
        if (w->status != STATUS_NOERROR)
            return error(fmt::format("{}; accepted={}/{}", build_j2534_failure("WRITE_FAILED", w->status, c.library),
                                     w->count, n));
        // A success status with a count above the number offered is treated as an error, not
        // capped. With 3 frames offered, a count of 2 is passed on as a partial send, and 4 is
        // refused.
        if (w->count > n) return error("ERR_J2534_CAN_COUNT: invalid driver write count");
        return ok(data::Integer{w->count});
    }

    WorkerReply operator()(const req::SendMessage& r) {
        auto s = build_tx_message(c, r.arb_id, r.data, r.extended);
        if (!s) return error(s.error());
        std::vector<TxMessage> tx{std::move(*s)};
        // A list of one with a fixed limit of 1000 ms. The 05.00 queue call takes no time-out, so
        // the limit has no effect there.
        auto w = write_messages(c, tx, 1000, false);
        if (!w) return error(w.error());
        if (w->status != STATUS_NOERROR)
            return error(
                fmt::format("ERR_J2534_WRITE_FAILED: error code {} [{}]", w->status, j2534_status_name(w->status)));
        // Recorded only after a success status, so a refused message does not appear among the
        // recent transmissions.
        record(c, tx, 1);
        return ok_none();
    }

    WorkerReply operator()(const req::SendMessagesBatch& r) {
        auto tx = build_tx_messages(c, r.messages);
        if (!tx) return error(tx.error());
        if (tx->empty()) return ok(data::Integer{0});
        // Allows 10 ms per message but never less than 5 seconds: 100 messages get 5000 ms, and
        // 800 get 8000 ms. The sum is made in 64 bits and capped before it is narrowed, so a huge
        // batch cannot wrap round to a short time-out.
        std::uint64_t timeout = std::max<std::uint64_t>(5000, 10ull * tx->size());
        auto w =
            write_messages(c, *tx, static_cast<std::uint32_t>(std::min<std::uint64_t>(timeout, UINT32_MAX)), false);
        if (!w) return error(w.error());
        if (w->status != STATUS_NOERROR)
            return error(fmt::format("ERR_J2534_WRITE_FAILED: error code {} ({}), sent {}/{} messages", w->status,
                                     j2534_status_name(w->status), w->count, tx->size()));
        // The reported count is capped at the batch size, so the answer and the record agree and
        // neither exceeds what was offered.
        auto sent = static_cast<std::uint32_t>(std::min<std::size_t>(w->count, tx->size()));
        record(c, *tx, sent);
        return ok(data::Integer{sent});
    }

    // Hands the library's status and count to the caller as data. A failed write is therefore
    // still a successful reply, and only a failed check or a missing export gives an error.
    WorkerReply operator()(const req::WriteMessagesRaw& r) {
        if (r.timeout_ms > kMaxRequestWaitMs) return error(std::string(kErrWriteWait));
        auto tx = build_tx_messages(c, r.messages);
        if (!tx) return error(tx.error());
        if (tx->empty()) return ok(data::RawIo{RawIoResult{0, 0}});
        auto w = write_messages(c, *tx, r.timeout_ms, false);
        if (!w) return error(w.error());
        record(c, *tx, w->count);
        return ok(data::RawIo{RawIoResult{w->status, w->count}});
    }

    WorkerReply operator()(const req::ReadMessages& r) {
        if (r.timeout_ms > kMaxRequestWaitMs) return error(std::string(kErrReadWait));
        // Zero becomes 1 and large values become 256, so the product below lies between 1 and
        // 65536.
        std::uint32_t batch = std::clamp<std::uint32_t>(r.batch_size, 1, 256);
        std::uint32_t drains = std::clamp<std::uint32_t>(r.max_drain_reads, 1, 256);
        RxFrameBuffer& rx = session.rx_buffer();
        // A library that fails at once is not asked again until the deadline:
        // the failure is the answer.
        bool failed = false;
        // Waits only when a time-out was given and nothing is buffered. Frames that are already
        // there are answered without delay, and a time-out of 0 goes straight to the single poll
        // below.
        if (r.timeout_ms > 0 && rx.size() == 0) {
            auto deadline = SteadyClock::now() + std::chrono::milliseconds(r.timeout_ms);
            while (rx.size() == 0) {
                auto now = SteadyClock::now();
                if (now >= deadline) break;
                // The wait is cut into slices of at most one poll interval, so the deadline is
                // checked again between reads. The cast drops fractions: with 0.4 ms left it gives
                // 0, which is raised to 1 so that the last slice still waits instead of spinning.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
                std::uint64_t wait =
                    std::min<std::uint64_t>(static_cast<std::uint64_t>(left), session.tuning().poll_interval_ms);
                if (!session.pump_step(static_cast<std::uint32_t>(std::max<std::uint64_t>(wait, 1)))) {
                    failed = true;
                    break;
                }
            }
        }
        // The newest frames are fetched before answering, unless the buffer
        // already holds a whole answer or is full: then reading more would only
        // push the oldest frames out (or leave the new ones waiting behind an
        // answer's worth), and it would hold up the answer; the pump after the
        // answer reads them.
        const std::size_t wanted = std::size_t{batch} * drains;
        // With batch 10 and 4 drains, wanted is 40. A buffer of capacity 1000 is topped up while
        // it holds fewer than 40 frames; one of capacity 30 is topped up below 30.
        if (!failed && rx.size() < std::min<std::size_t>(wanted, rx.capacity)) session.pump_step(0);
        // What was received before a failure goes out first; the failure is
        // answered once nothing is left, and a later read asks the library anew.
        if (rx.size() == 0)
            if (auto fault = session.take_pump_fault()) return error(std::move(*fault));
        return ok(data::MessageList{rx_buffer_drain(rx, wanted)});
    }

    // One read of the main channel with the connection's read space.
    struct OneRead {
        // reported is the count as the library gave it, for passing on. walk is the same count
        // limited to the slots that were provided and is the one to loop with: a report of 20 for
        // 16 slots gives a walk of 16.
        std::int32_t status;
        std::uint32_t reported;
        std::uint32_t walk;
    };
    // Reads the library directly and leaves the session's receive buffer alone. Frames the pump
    // has already collected are not seen by its callers. The status is returned unjudged, since
    // the two callers treat it differently.
    std::expected<OneRead, std::string> read_once(std::uint32_t count, std::uint32_t timeout_ms) {
        auto fn = passthru_export(c.library, "PassThruReadMsgs");
        if (!fn) return std::unexpected(format_j2534_error(fn.error()));
        ReadSpace& space = c.read_space(count);
        std::uint32_t got = 0;
        std::int32_t st = space.read(reinterpret_cast<PassThruReadMsgsFn>(*fn), c.channel_id, count, timeout_ms, got);
        return OneRead{st, got, std::min(got, count)};
    }

    WorkerReply operator()(const req::ReadMessagesWithLoopback& r) {
        if (r.timeout_ms > kMaxRequestWaitMs) return error(std::string(kErrReadWait));
        auto rd = read_once(16, r.timeout_ms);
        if (!rd) return error(rd.error());
        // A time-out or an empty buffer is a normal end of a read. Messages that arrived before it
        // are still converted and answered.
        if (rd->status != STATUS_NOERROR && rd->status != ERR_TIMEOUT && rd->status != ERR_BUFFER_EMPTY)
            return error(status_text("ERR_J2534_READ_FAILED", rd->status));
        bool can_flag = is_can_protocol(c.protocol_id);
        std::vector<CanMessage> out;
        // Asks for the space with the same count as the read, to reach the messages just stored
        // there. No other read may come between the two, or its messages would be converted
        // instead. Slots that convert to nothing are left out.
        ReadSpace& space = c.read_space(16);
        for (std::uint32_t i = 0; i < rd->walk; ++i)
            if (auto m = space.convert(i, can_flag)) out.push_back(std::move(*m));
        return ok(data::MessageList{std::move(out)});
    }

    WorkerReply operator()(const req::ReadMessagesRaw& r) {
        if (r.timeout_ms > kMaxRequestWaitMs) return error(std::string(kErrReadWait));
        // Between 1 and 64 messages are read, but the answer holds only the status and the count
        // the library reported, without the messages themselves.
        std::uint32_t count = std::clamp<std::uint32_t>(r.max_msgs, 1, 64);
        auto rd = read_once(count, r.timeout_ms);
        if (!rd) return error(rd.error());
        return ok(data::RawIo{RawIoResult{rd->status, rd->reported}});
    }

    std::expected<PassThruIoctlFn, std::string> ioctl_fn() {
        return bind_export<PassThruIoctlFn>(c.library, "PassThruIoctl");
    }

    // The library's buffers are cleared before the session's own. Emptying the session buffer
    // first would let frames still waiting in the library refill it. If either ioctl fails, the
    // function returns early and the frames already collected stay readable.
    WorkerReply operator()(const req::ClearBuffers&) {
        auto fn = ioctl_fn();
        if (!fn) return error(fn.error());
        if (auto st = simple_ioctl(c, *fn, CLEAR_TX_BUFFER); st != STATUS_NOERROR)
            return error(
                fmt::format("ERR_J2534_IOCTL_FAILED: CLEAR_TX_BUFFER error code {} ({})", st, j2534_status_name(st)));
        if (auto st = simple_ioctl(c, *fn, CLEAR_RX_BUFFER); st != STATUS_NOERROR)
            return error(
                fmt::format("ERR_J2534_IOCTL_FAILED: CLEAR_RX_BUFFER error code {} ({})", st, j2534_status_name(st)));
        rx_buffer_clear(session.rx_buffer());
        return ok_none();
    }

    WorkerReply operator()(const req::ReadVersion&) {
        auto fn = bind_export<PassThruReadVersionFn>(c.library, "PassThruReadVersion");
        if (!fn) return error(fn.error());
        // The texts are 80 bytes by the standard; the buffers are larger so
        // that a library writing past 80 cannot overrun them.
        char fw[kTextSlack] = {}, dll[kTextSlack] = {}, api[kTextSlack] = {};
        std::int32_t st = (*fn)(c.device_id, fw, dll, api);
        if (st != STATUS_NOERROR) return error(status_text("ERR_J2534_READ_VERSION_FAILED", st));
        // Only the first 80 bytes of each text are used, whatever the library wrote after them.
        return ok(data::Version{VersionInfo{version_text(std::span<const char, 80>(fw, 80)),
                                            version_text(std::span<const char, 80>(dll, 80)),
                                            version_text(std::span<const char, 80>(api, 80))}});
    }

    WorkerReply operator()(const req::GetLastError&) {
        auto fn = bind_export<PassThruGetLastErrorFn>(c.library, "PassThruGetLastError");
        if (!fn) return error(fn.error());
        // Zero-filled, so a library that writes nothing leaves no stray bytes. Its return value is
        // ignored and whatever text it left is the answer.
        char buf[kTextSlack] = {};
        (void)(*fn)(buf);
        return ok(data::Text{version_text(std::span<const char, 80>(buf, 80))});
    }

    // The library reports millivolts and the reply is in volts: 12600 becomes 12.6. The caller
    // supplies the error code, so the two voltage requests stay distinguishable.
    WorkerReply voltage(std::uint32_t ioctl, std::string_view code) {
        auto fn = ioctl_fn();
        if (!fn) return error(fn.error());
        std::uint32_t mv = 0;
        std::int32_t st = (*fn)(c.channel_id, ioctl, nullptr, &mv);
        if (st != STATUS_NOERROR) return error(status_text(code, st));
        return ok(data::Float{mv / 1000.0});
    }
    WorkerReply operator()(const req::ReadBatteryVoltage&) {
        return voltage(READ_VBATT, "ERR_J2534_READ_VBATT_FAILED");
    }
    WorkerReply operator()(const req::ReadProgrammingVoltage&) {
        return voltage(READ_PROG_VOLTAGE, "ERR_J2534_READ_PROG_VOLTAGE_FAILED");
    }

    // The single message returned by the initialisation is wrapped in a list of one, the same
    // reply type that the read requests use.
    WorkerReply operator()(const req::FastInit& r) {
        auto m = ioctl_fast_init(c, r.data);
        if (!m) return error(m.error());
        return ok(data::MessageList{{std::move(*m)}});
    }
    WorkerReply operator()(const req::FiveBaudInit& r) {
        auto m = ioctl_five_baud_init(c, r.data);
        if (!m) return error(m.error());
        return ok(data::MessageList{{std::move(*m)}});
    }
    WorkerReply operator()(const req::KlineInit& r) { return handle_kline_init(c, r); }

    WorkerReply operator()(const req::StartPeriodicMessage& r) {
        // Periodic messages pass the same check and data building as single sends, but are not
        // added to the recent transmissions.
        auto s = build_tx_message(c, r.arb_id, r.data, r.extended);
        if (!s) return error(s.error());
        auto fn = bind_export<PassThruStartPeriodicMsgFn>(c.library, "PassThruStartPeriodicMsg");
        if (!fn) return error(fn.error());
        std::uint32_t id = 0;
        std::int32_t st;
        // Both layouts go through the same function type, so the compiler cannot catch a wrong
        // pairing; the api_0500 test has to select the struct. The 05.00 struct refers to the
        // bytes in s, which stay alive until the function returns.
        if (c.api_0500) {
            PassThruMsg0500 m =
                make_msg_0500(c.protocol_id, s->tx_flags, s->data, static_cast<std::uint32_t>(s->data.size()));
            st = (*fn)(c.channel_id, &m, &id, r.interval_ms);
        } else {
            auto m = make_msg_0404(c.protocol_id, s->tx_flags, s->data, 0);
            st = (*fn)(c.channel_id, m.get(), &id, r.interval_ms);
        }
        if (st != STATUS_NOERROR) return error(status_text("ERR_J2534_START_PERIODIC_FAILED", st));
        // This id is the handle that StopPeriodicMessage expects back.
        return ok(data::Integer{id});
    }

    WorkerReply operator()(const req::StopPeriodicMessage& r) {
        auto fn = bind_export<PassThruStopPeriodicMsgFn>(c.library, "PassThruStopPeriodicMsg");
        if (!fn) return error(fn.error());
        std::int32_t st = (*fn)(c.channel_id, r.msg_id);
        if (st != STATUS_NOERROR) return error(status_text("ERR_J2534_STOP_PERIODIC_FAILED", st));
        return ok_none();
    }

    WorkerReply operator()(const req::ClearPeriodicMessages&) {
        auto fn = ioctl_fn();
        if (!fn) return error(fn.error());
        if (auto st = simple_ioctl(c, *fn, CLEAR_PERIODIC_MSGS); st != STATUS_NOERROR)
            return error(status_text("ERR_J2534_CLEAR_PERIODIC_FAILED", st));
        return ok_none();
    }

    // Shared end of both filter requests, which differ only in how they shape mask and pattern.
    // The id in the answer is the one RemoveFilter needs.
    WorkerReply add_filter(const std::string& type, Bytes mask, Bytes pattern, bool extended) {
        auto t = parse_filter_type(type);
        if (!t) return error(t.error());
        auto id = start_msg_filter(c.library, c.api_0500, c.channel_id, *t, c.protocol_id, mask, pattern,
                                   extended ? CAN_29BIT_ID : 0);
        if (!id) return error(id.error());
        return ok(data::Integer{*id});
    }
    WorkerReply operator()(const req::AddFilter& r) {
        // The type is parsed here as well as in add_filter, so a wrong type is reported before the
        // bytes are looked at.
        if (auto t = parse_filter_type(r.filter_type); !t) return error(t.error());
        // Brings mask and pattern to exactly four bytes, the length of a CAN id. FF F0 becomes FF
        // F0 00 00, whose zero mask bytes compare nothing; a fifth byte is dropped.
        auto four = [](const Bytes& b) {
            Bytes out(4, 0);
            std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 4), out.begin());
            return out;
        };
        return add_filter(r.filter_type, four(r.mask), four(r.pattern), r.extended);
    }
    WorkerReply operator()(const req::AddFilterRaw& r) {
        if (auto t = parse_filter_type(r.filter_type); !t) return error(t.error());
        // An empty mask or pattern is refused here, while AddFilter would fill it with zeros.
        if (r.mask.empty() || r.pattern.empty())
            return error("ERR_J2534_ADD_FILTER_FAILED: mask/pattern must be 1-12 bytes");
        // Keeps the given length up to 12 bytes without padding: 5 bytes stay 5, and 14 are cut to
        // 12.
        auto cut = [](const Bytes& b) { return Bytes(b.begin(), b.begin() + std::min<std::size_t>(b.size(), 12)); };
        return add_filter(r.filter_type, cut(r.mask), cut(r.pattern), r.extended);
    }

    WorkerReply operator()(const req::RemoveFilter& r) {
        auto fn = bind_export<PassThruStopMsgFilterFn>(c.library, "PassThruStopMsgFilter");
        if (!fn) return error(fn.error());
        std::int32_t st = (*fn)(c.channel_id, r.filter_id);
        if (st != STATUS_NOERROR) return error(status_text("ERR_J2534_REMOVE_FILTER_FAILED", st));
        return ok_none();
    }

    // Also removes the pass filters set at start-up, so the main channel receives nothing more
    // until a filter is added. The dedicated 29-bit channel is not addressed by this ioctl.
    WorkerReply operator()(const req::ClearFilters&) {
        auto fn = ioctl_fn();
        if (!fn) return error(fn.error());
        if (auto st = simple_ioctl(c, *fn, CLEAR_MSG_FILTERS); st != STATUS_NOERROR)
            return error(status_text("ERR_J2534_CLEAR_FILTERS_FAILED", st));
        return ok_none();
    }

    WorkerReply operator()(const req::GetConfig& r) {
        auto v = channel_get_config(c, r.parameter);
        if (!v) return error(v.error());
        return ok(data::Integer{*v});
    }
    WorkerReply operator()(const req::SetConfig& r) {
        auto v = channel_set_config(c, r.parameter, r.value);
        if (!v) return error(v.error());
        return ok_none();
    }
    WorkerReply operator()(const req::GetLoopback&) {
        auto v = channel_get_loopback(c);
        if (!v) return error(v.error());
        return ok(data::Bool{*v});
    }
    WorkerReply operator()(const req::SetLoopback& r) {
        auto v = channel_set_loopback(c, r.enabled);
        if (!v) return error(v.error());
        return ok_none();
    }
    // A shortcut for GetConfig with the DATA_RATE parameter.
    WorkerReply operator()(const req::GetDataRate&) {
        auto v = channel_get_config(c, DATA_RATE);
        if (!v) return error(v.error());
        return ok(data::Integer{*v});
    }
};

}  // namespace

// The handler refers to this session and its connection, so a request may pump frames or change
// the connection while it is served.
WorkerReply J2534Session::handle(const Request& request) { return std::visit(Handler{*this, conn_}, request); }

// ---------------------------------------------------------------------------
// Worker body
// ---------------------------------------------------------------------------

void j2534_connection_worker(Receiver<WorkerCommand> requests, Sender<StartupResult> startup, std::string dll_path,
                             std::uint32_t protocol_id, std::uint32_t baud_rate, std::uint32_t connect_flags,
                             std::optional<CanOpenOptions> options) {
    // The session is created, used and torn down on this thread, so calls into the library never
    // overlap within one connection.
    WorkerTuning tuning = read_worker_tuning();
    J2534OpenArgs args{std::move(dll_path), protocol_id, baud_rate, connect_flags, std::move(options)};
    auto session = J2534Session::start(args, tuning);
    if (!session) {
        (void)startup.send(StartupResult(std::unexpected(session.error())));
        return;
    }
    (void)startup.send(StartupResult{});
    // Start-up is reported once; the sender is given up here so that it is not held for the life
    // of the connection.
    startup.release();
    J2534Session& s = **session;
    for (;;) {
        // While the library fails, the idle pump slows down: a device that is
        // gone is not asked every poll interval.
        auto cmd = requests.recv_for_ms(s.pump_fault() ? std::max<std::uint64_t>(tuning.poll_interval_ms, kFaultPollMs)
                                                       : tuning.poll_interval_ms);
        // No command within the wait is the idle case and leads to one pump read that does not
        // block. A disconnected channel means that nobody can send any more, and it ends the loop
        // just as Close does.
        if (!cmd) {
            if (cmd.error() == RecvError::Disconnected) break;
            s.pump_step(0);
            continue;
        }
        // Close and Shutdown are still answered before the loop ends.
        bool last =
            std::holds_alternative<req::Close>(cmd->request) || std::holds_alternative<req::Shutdown>(cmd->request);
        // The reply is sent and its sender released before the next pump, so a slow library read
        // does not hold up the caller. That pump also keeps frames flowing when commands follow
        // each other so closely that the idle branch is never reached.
        WorkerReply reply = s.handle(cmd->request);
        send_worker_reply(cmd->reply, std::move(reply));
        cmd->reply.release();
        if (last) break;
        s.pump_step(0);
    }
    // Reached after Close, Shutdown or a disconnected channel. An exception skips this line, and
    // the session's destructor then does the same work.
    s.teardown();
}

}  // namespace passrelay::j2534
