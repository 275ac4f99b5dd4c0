// K-Line initialisation: fast (ISO 14230), five-baud with the 0xCC wait, and
// the automatic fall-back from fast to slow.
#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

#include "j2534/j2534.hpp"
#include "j2534/read_space.hpp"

namespace passrelay::j2534 {
namespace {

// Turns a K-Line start-up request into PassThruIoctl calls and packs what the interface returned
// into a KlineInitResult. handle_kline_init fills in defaults, checks the CC wait against its
// limit and picks the path. The fast path is one FAST_INIT exchange; the slow path runs
// FIVE_BAUD_INIT, classifies the key bytes and then polls for received frames through
// read_msgs_batch. Errors travel upwards as strings in std::expected and become an error reply
// only in the handler. init_failure must run straight after the failed call, because it asks the
// library for its last error text.
std::string init_failure(std::string_view code, std::int32_t st, const PassThruLibrary& lib) {
    std::string text = fmt::format("{}: error code {} ({})", code, st, j2534_status_name(st));
    if (auto last = read_last_error_text(lib)) text += " - " + *last;
    return text;
}

}  // namespace

std::expected<CanMessage, std::string> ioctl_fast_init(J2534Connection& conn, std::span<const std::uint8_t> request) {
    // Only the 04.04 record has a fixed inline array, and make_msg_0404 would cut a longer request
    // to fit. The check therefore comes before anything is sent; a 05.00 request lives in a buffer
    // of its own size.
    if (!conn.api_0500 && request.size() > kMsgDataSize)
        return std::unexpected(
            fmt::format("ERR_J2534_FAST_INIT_FAILED: request of {} bytes does not fit a message of {} bytes",
                        request.size(), kMsgDataSize));
    auto fn = bind_export<PassThruIoctlFn>(conn.library, "PassThruIoctl");
    if (!fn) return std::unexpected(fn.error());
    if (conn.api_0500) {
        // The 05.00 records hold only pointers, so req_buf and resp_buf must stay alive and
        // unresized until the response has been converted.
        std::vector<std::uint8_t> req_buf(request.begin(), request.end());
        PassThruMsg0500 req = make_msg_0500(conn.protocol_id, 0, req_buf, 0);
        std::vector<std::uint8_t> resp_buf(kMsgDataSize, 0);
        PassThruMsg0500 resp{};
        resp.ProtocolID = conn.protocol_id;
        resp.DataBuffer = resp_buf.data();
        resp.DataBufferSize = kMsgDataSize;
        std::int32_t st = (*fn)(conn.channel_id, FAST_INIT, &req, &resp);
        if (st != STATUS_NOERROR) return std::unexpected(init_failure("ERR_J2534_FAST_INIT_FAILED", st, conn.library));
        // The channel's protocol decides how the bytes are read here. The result is empty for a
        // zero length, for a CAN response under four bytes, or for a length above the buffer size.
        auto m = passthru_to_can_message(resp, is_can_protocol(conn.protocol_id));
        if (!m) return std::unexpected(std::string("ERR_J2534_FAST_INIT_FAILED: empty response"));
        return *m;
    }
    auto req = make_msg_0404(conn.protocol_id, 0, request, 0);
    auto resp = make_msg_0404(0, 0, {}, 0);
    std::int32_t st = (*fn)(conn.channel_id, FAST_INIT, req.get(), resp.get());
    if (st != STATUS_NOERROR) return std::unexpected(init_failure("ERR_J2534_FAST_INIT_FAILED", st, conn.library));
    // A 04.04 response is never refused, even without data; the CAN reading
    // applies only when the response itself says it is a CAN message.
    const PassThruMsg0404& r = *resp;
    CanMessage m;
    m.timestamp_us = r.Timestamp;
    m.rx_status = r.RxStatus;
    m.data_size = r.DataSize;
    m.protocol_id = r.ProtocolID;
    // Four bytes are needed for the id: 00 00 07 E8 at the front gives 0x7E8, and the payload
    // starts at the fifth byte. Anything shorter is passed on whole as plain data.
    if (is_can_protocol(r.ProtocolID) && r.DataSize > 3) {
        std::uint32_t id = (std::uint32_t{r.Data[0]} << 24) | (std::uint32_t{r.Data[1]} << 16) |
                           (std::uint32_t{r.Data[2]} << 8) | r.Data[3];
        m.arb_id = m.raw_arb_id = id;
        m.extended = id >= 0x800 || (r.RxStatus & CAN_29BIT_ID);
        m.data.assign(r.Data + 4, r.Data + std::min<std::size_t>(r.DataSize, kMsgDataSize));
    } else {
        // The copy stops at the inline array, while data_size above keeps the count the library
        // reported.
        m.data.assign(r.Data, r.Data + std::min<std::size_t>(r.DataSize, kMsgDataSize));
    }
    return m;
}

std::expected<CanMessage, std::string> ioctl_five_baud_init(J2534Connection& conn,
                                                            std::span<const std::uint8_t> address) {
    std::vector<std::uint8_t> in_bytes(address.begin(), address.end());
    std::vector<std::uint8_t> out_bytes(16, 0);
    SByteArray in{static_cast<std::uint32_t>(in_bytes.size()), in_bytes.data()};
    SByteArray out{16, out_bytes.data()};
    auto fn = bind_export<PassThruIoctlFn>(conn.library, "PassThruIoctl");
    if (!fn) return std::unexpected(fn.error());
    std::int32_t st = (*fn)(conn.channel_id, FIVE_BAUD_INIT, &in, &out);
    if (st != STATUS_NOERROR) return std::unexpected(init_failure("ERR_J2534_FIVE_BAUD_INIT_FAILED", st, conn.library));
    // The library writes its own count into NumOfBytes, so it is capped at the 16 bytes really
    // allocated; a count of 20 would otherwise read past out_bytes.
    std::uint32_t n = std::min<std::uint32_t>(out.NumOfBytes, 16);
    CanMessage m;
    m.data.assign(out_bytes.begin(), out_bytes.begin() + n);
    m.data_size = n;
    m.protocol_id = conn.protocol_id;
    return m;
}

std::expected<KlineInitResult, std::string> kline_slow_init_with_cc(J2534Connection& conn,
                                                                    std::span<const std::uint8_t> address,
                                                                    std::uint32_t cc_timeout_ms) {
    auto kw = ioctl_five_baud_init(conn, address);
    if (!kw) return std::unexpected(kw.error());
    KlineInitResult result;
    result.init_method = "slow";
    result.keyword_bytes = kw->data;
    const auto& k = result.keyword_bytes;
    // Both key bytes must be equal and either 08 or 94 to count as iso9141. 08 08 matches, while
    // 08 94 or 8F E9 ends up as iso14230-slow.
    if (k.size() < 2)
        result.detected_protocol = "unknown";
    else if ((k[0] == 0x08 && k[1] == 0x08) || (k[0] == 0x94 && k[1] == 0x94))
        result.detected_protocol = "iso9141";
    else
        result.detected_protocol = "iso14230-slow";

    std::vector<CanMessage> waited;
    // The deadline is tested only between reads, so the wait can overrun by about one 50 ms read.
    // A timeout of 0 skips the loop, and cc_received is not set.
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(cc_timeout_ms);
    while (SteadyClock::now() < deadline) {
        auto batch = read_msgs_batch(conn, 50, 16, 1);
        // A read error ends the wait but not the initialisation, since the key bytes have already
        // arrived.
        if (!batch) break;
        bool cc = false;
        for (auto& m : *batch) {
            // The byte counts at any position in a frame. The search must precede the move, which
            // empties m, and the rest of the batch is still kept once it is found.
            cc = cc || std::find(m.data.begin(), m.data.end(), std::uint8_t{0xCC}) != m.data.end();
            waited.push_back(std::move(m));
        }
        if (cc) {
            result.cc_received = true;
            break;
        }
    }
    std::fprintf(stderr, "[j2534] kline_slow_init_with_cc: protocol=%s cc=%s extra_frames=%zu\n",
                 result.detected_protocol.c_str(), result.cc_received ? "true" : "false", waited.size());
    result.init_response.reserve(waited.size() + 1);
    // The key-byte message goes first, followed by the waited frames in arrival order. Moving it
    // is possible only because keyword_bytes took its own copy earlier.
    result.init_response.push_back(std::move(*kw));
    for (auto& m : waited) result.init_response.push_back(std::move(m));
    return result;
}

WorkerReply handle_kline_init(J2534Connection& conn, const req::KlineInit& r) {
    static const Bytes kFastDefault{0xC1, 0x33, 0xF1, 0x81, 0x66};
    static const Bytes kAddressDefault{0x33};
    const Bytes& fast_data = r.fast_init_data ? *r.fast_init_data : kFastDefault;
    const Bytes& address = r.five_baud_address ? *r.five_baud_address : kAddressDefault;
    std::uint32_t cc_timeout = r.cc_timeout_ms.value_or(300);
    // Checked before any bus traffic and for each mode, even when the slow path may not run.
    if (cc_timeout > kMaxRequestWaitMs) return reply_error(std::string(kErrKlineWait));

    auto slow = [&]() -> WorkerReply {
        auto res = kline_slow_init_with_cc(conn, address, cc_timeout);
        if (!res) return reply_error(res.error());
        return reply_data(data::KlineResult{std::move(*res)});
    };
    if (r.init_mode == KlineInitMode::Slow) return slow();
    auto fast = ioctl_fast_init(conn, fast_data);
    if (fast) {
        KlineInitResult res;
        res.init_method = "fast";
        res.detected_protocol = "iso14230-fast";
        res.init_response.push_back(std::move(*fast));
        return reply_data(data::KlineResult{std::move(res)});
    }
    // Past this point the mode is neither Slow nor Fast. The reply will carry only the slow
    // outcome, so the fast error is logged first.
    if (r.init_mode == KlineInitMode::Fast) return reply_error(fast.error());
    std::fprintf(stderr, "[j2534] kline_init auto: fast init failed: %s\n", fast.error().c_str());
    return slow();
}

}  // namespace passrelay::j2534
