// PassThru library binding and the calls several request handlers share.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "j2534/j2534.hpp"
#include "j2534/read_space.hpp"
#include "j2534/text.hpp"
#include "protocol/can_rules.hpp"

namespace passrelay::j2534 {

// ---------------------------------------------------------------------------
// Library handle
// ---------------------------------------------------------------------------

PassThruLibrary& PassThruLibrary::operator=(PassThruLibrary&& o) noexcept {
    // Without this test a self-move would close the handle through reset() and leave the object
    // empty.
    if (this != &o) {
        reset();
        handle_ = o.handle_;
        // Clearing the source leaves exactly one owner, so the library is closed once for this
        // handle.
        o.handle_ = nullptr;
    }
    return *this;
}

PassThruLibrary::~PassThruLibrary() { reset(); }

// Calling it again is harmless because the handle is cleared after closing. Both the destructor
// and move assignment rely on that. Function pointers taken from the library must not be used
// afterwards.
void PassThruLibrary::reset() noexcept {
    if (handle_) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

std::expected<PassThruLibrary, std::string> load_passthru_library(const std::string& path) {
    // A NUL inside the path would make the loader open a different file.
    if (path.find('\0') != std::string::npos) {
        std::fprintf(stderr, "[j2534] refusing library path with an embedded NUL\n");
        return std::unexpected(format_j2534_error(LibraryLoadFailure{"LoadLibraryExW failed"}));
    }
    ::dlerror();
    // RTLD_NOW resolves the library's undefined symbols during loading, so an unresolved one fails
    // here and not in the middle of a later call. RTLD_LOCAL keeps its symbols from serving
    // libraries loaded afterwards.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // The real loader reason goes to stderr only; the returned text keeps the fixed
        // LoadLibraryExW wording. dlerror() was cleared before dlopen, so a text found here
        // belongs to this attempt.
        const char* why = ::dlerror();
        if (why) std::fprintf(stderr, "[j2534] dlopen failed: %s\n", why);
        return std::unexpected(format_j2534_error(LibraryLoadFailure{
            why ? "LoadLibraryExW failed" : "LoadLibraryExW failed, but system did not report the error"}));
    }
    return PassThruLibrary(h);
}

std::expected<void*, MissingExportFailure> passthru_export(const PassThruLibrary& lib, const char* name) {
    // An empty handle is refused first, because dlsym would give a null handle a meaning of its
    // own and could search outside the chosen library.
    if (!lib)
        return std::unexpected(
            MissingExportFailure{name, "GetProcAddress failed, but system did not report the error"});
    ::dlerror();
    // A null symbol is treated as missing, since callers are going to call the result. The pointer
    // is untyped: each caller must cast it to the signature that fits the export and the API
    // generation.
    void* sym = ::dlsym(lib.handle(), name);
    if (!sym) {
        const char* why = ::dlerror();
        return std::unexpected(MissingExportFailure{
            name, why ? "GetProcAddress failed" : "GetProcAddress failed, but system did not report the error"});
    }
    return sym;
}

// ---------------------------------------------------------------------------
// Status names and failure texts
// ---------------------------------------------------------------------------

std::string j2534_status_name(std::int32_t status) {
    // The status value is the index, so the order of the entries is part of the logic: 9 gives
    // ERR_TIMEOUT and 16 gives ERR_BUFFER_EMPTY.
    static constexpr const char* kNames[] = {"STATUS_NOERROR",           "ERR_NOT_SUPPORTED",
                                             "ERR_INVALID_CHANNEL_ID",   "ERR_INVALID_PROTOCOL_ID",
                                             "ERR_NULL_PARAMETER",       "ERR_INVALID_IOCTL_VALUE",
                                             "ERR_INVALID_FLAGS",        "ERR_FAILED",
                                             "ERR_DEVICE_NOT_CONNECTED", "ERR_TIMEOUT",
                                             "ERR_INVALID_MSG",          "ERR_INVALID_TIME_INTERVAL",
                                             "ERR_EXCEEDED_LIMIT",       "ERR_INVALID_MSG_ID",
                                             "ERR_DEVICE_IN_USE",        "ERR_INVALID_IOCTL_ID",
                                             "ERR_BUFFER_EMPTY",         "ERR_BUFFER_FULL",
                                             "ERR_BUFFER_OVERFLOW",      "ERR_PIN_INVALID",
                                             "ERR_CHANNEL_IN_USE",       "ERR_MSG_PROTOCOL_ID",
                                             "ERR_INVALID_FILTER_ID",    "ERR_NO_FLOW_CONTROL",
                                             "ERR_NOT_UNIQUE",           "ERR_INVALID_BAUDRATE",
                                             "ERR_INVALID_DEVICE_ID"};
    // 26 is the last index of the table and must move with it. Negative values are caught here
    // too, before they can be used as an index.
    if (status < 0 || status > 26) return "UNKNOWN_ERROR";
    return kNames[status];
}

std::string format_j2534_error(const J2534Failure& failure) {
    // One overload per failure kind. std::visit needs a matching overload for each alternative, so
    // a new kind without one does not compile.
    struct V {
        std::string operator()(const LibraryLoadFailure& f) const { return "ERR_J2534_DLL_LOAD: " + f.loader_text; }
        std::string operator()(const MissingExportFailure& f) const {
            return fmt::format("ERR_J2534_FUNC_NOT_FOUND: {} - {}", f.export_name, f.loader_text);
        }
        // A status of 7 for READ_FAILED reads "ERR_J2534_READ_FAILED: error code 7 (ERR_FAILED)",
        // followed by " - " and the library's own text when there is one.
        std::string operator()(const CallFailure& f) const {
            std::string s =
                fmt::format("ERR_J2534_{}: error code {} ({})", f.operation, f.status, j2534_status_name(f.status));
            if (f.last_error) s += " - " + *f.last_error;
            return s;
        }
    };
    return std::visit(V{}, failure);
}

std::string decode_c_text(std::span<const std::uint8_t> bytes) {
    // Without a NUL, find returns the end and the whole span is decoded, so an unterminated buffer
    // is never read past its size.
    auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return utf8_lossy(bytes.first(static_cast<std::size_t>(nul - bytes.begin())));
}

std::string version_text(std::span<const char, 80> buffer) {
    return decode_c_text(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
}

// Yields nothing on each failure: export missing, call refused, or text blank. The text is only an
// addition to an error already being reported, so a problem here must not replace that error.
std::optional<std::string> read_last_error_text(const PassThruLibrary& lib) {
    auto fn = passthru_export(lib, "PassThruGetLastError");
    if (!fn) return std::nullopt;
    // Zero-filled, so a call that reports success without writing anything decodes to an empty
    // text.
    char buf[512] = {};
    std::int32_t st = reinterpret_cast<PassThruGetLastErrorFn>(*fn)(buf);
    if (st != STATUS_NOERROR) return std::nullopt;
    std::string text = trim_unicode(decode_c_text(std::span(reinterpret_cast<const std::uint8_t*>(buf), sizeof buf)));
    // A text of nothing but white space is dropped, which spares callers a dangling " - " at the
    // end of their message.
    if (text.empty()) return std::nullopt;
    return text;
}

// Reads the last error text itself, so call it right after the failed call; another PassThru call
// in between could change what the library reports.
std::string build_j2534_failure(std::string_view operation, std::int32_t status, const PassThruLibrary& lib) {
    return format_j2534_error(CallFailure{std::string(operation), status, read_last_error_text(lib)});
}

// Decides whether the first four data bytes are taken as a CAN id. K-Line protocols are left out,
// as are CAN_FD_GMW and the two PROTO_ ids, whose bytes are passed on whole.
bool is_can_protocol(std::uint32_t p) { return p == CAN || p == ISO15765 || p == CAN_FD_RAW; }
// ISO15765 is missing here because its messages carry a whole transport payload and not a single
// frame; the raw frame check must not apply to them.
bool is_raw_can_protocol(std::uint32_t p) { return p == CAN || p == CAN_FD_RAW; }

// ---------------------------------------------------------------------------
// Message records
// ---------------------------------------------------------------------------

std::unique_ptr<PassThruMsg0404> make_msg_0404(std::uint32_t protocol_id, std::uint32_t tx_flags,
                                               std::span<const std::uint8_t> data, std::uint32_t extra_index) {
    auto m = std::make_unique<PassThruMsg0404>();
    std::memset(m.get(), 0, sizeof *m);
    // Longer data is cut to the inline array. A caller that must send everything checks the size
    // beforehand, as ioctl_fast_init and build_tx_data do.
    std::size_t n = std::min<std::size_t>(data.size(), kMsgDataSize);
    m->ProtocolID = protocol_id;
    m->TxFlags = tx_flags;
    m->DataSize = static_cast<std::uint32_t>(n);
    m->ExtraDataIndex = extra_index;
    if (n) std::memcpy(m->Data, data.data(), n);
    return m;
}

// The record borrows the buffer and does not copy it. The vector must outlive each use of the
// record and must not be resized meanwhile, or DataBuffer is left dangling.
PassThruMsg0500 make_msg_0500(std::uint32_t protocol_id, std::uint32_t tx_flags, std::vector<std::uint8_t>& buffer,
                              std::uint32_t extra_index) {
    PassThruMsg0500 m{};
    m.ProtocolID = protocol_id;
    m.TxFlags = tx_flags;
    m.DataLength = static_cast<std::uint32_t>(buffer.size());
    m.ExtraDataIndex = extra_index;
    m.DataBuffer = buffer.data();
    m.DataBufferSize = static_cast<std::uint32_t>(buffer.size());
    return m;
}

// ---------------------------------------------------------------------------
// Filters and configuration
// ---------------------------------------------------------------------------

std::expected<std::uint32_t, std::string> start_msg_filter(const PassThruLibrary& lib, bool api_0500,
                                                           std::uint32_t channel_id, std::uint32_t filter_type,
                                                           std::uint32_t protocol_id,
                                                           std::span<const std::uint8_t> mask,
                                                           std::span<const std::uint8_t> pattern,
                                                           std::uint32_t tx_flags) {
    auto fn = passthru_export(lib, "PassThruStartMsgFilter");
    if (!fn) return std::unexpected(format_j2534_error(fn.error()));
    std::uint32_t filter_id = 0;
    std::int32_t st;
    if (api_0500) {
        std::vector<std::uint8_t> mbuf(mask.begin(), mask.end()), pbuf(pattern.begin(), pattern.end());
        // In the 05.00 form ExtraDataIndex is set to the data length, so a four-byte mask gets 4;
        // the 04.04 form below passes 0.
        PassThruMsg0500 m = make_msg_0500(protocol_id, tx_flags, mbuf, static_cast<std::uint32_t>(mbuf.size()));
        PassThruMsg0500 p = make_msg_0500(protocol_id, tx_flags, pbuf, static_cast<std::uint32_t>(pbuf.size()));
        // The two generations share an export name but not a signature: 04.04 has an extra
        // flow-control pointer before the filter id. The cast has to follow api_0500, or the
        // library would take its arguments from the wrong places.
        st = reinterpret_cast<PassThruStartMsgFilter0500Fn>(*fn)(channel_id, filter_type, &m, &p, &filter_id);
    } else {
        auto m = make_msg_0404(protocol_id, tx_flags, mask, 0);
        auto p = make_msg_0404(protocol_id, tx_flags, pattern, 0);
        st = reinterpret_cast<PassThruStartMsgFilter0404Fn>(*fn)(channel_id, filter_type, m.get(), p.get(), nullptr,
                                                                 &filter_id);
    }
    if (st != STATUS_NOERROR) return std::unexpected(build_j2534_failure("FILTER_FAILED", st, lib));
    return filter_id;
}

std::expected<std::uint32_t, std::string> ioctl_config(const PassThruLibrary& lib, std::uint32_t channel_id,
                                                       bool /*api_0500*/, std::uint32_t parameter, std::uint32_t value,
                                                       bool get) {
    // cfg serves both directions. A read starts from 0 and the library fills in Value through the
    // list; a write carries the new value in the same field.
    SConfig cfg{parameter, get ? 0u : value};
    SConfigList list{1, &cfg};
    auto fn = passthru_export(lib, "PassThruIoctl");
    if (!fn) return std::unexpected(format_j2534_error(fn.error()));
    std::int32_t st = reinterpret_cast<PassThruIoctlFn>(*fn)(channel_id, get ? GET_CONFIG : SET_CONFIG, &list, nullptr);
    // Parameter and value are added to the text because the status alone does not tell which
    // setting was refused.
    if (st != STATUS_NOERROR)
        return std::unexpected(fmt::format("{}; parameter=0x{:X} value={} get={}",
                                           build_j2534_failure("CONFIG_FAILED", st, lib), parameter, get ? 0u : value,
                                           get ? "true" : "false"));
    // For a write this is the value that was sent, unless the library changed the record.
    return cfg.Value;
}

std::expected<std::uint32_t, std::string> channel_get_config(J2534Connection& conn, std::uint32_t parameter) {
    return ioctl_config(conn.library, conn.channel_id, conn.api_0500, parameter, 0, true);
}

std::expected<void, std::string> channel_set_config(J2534Connection& conn, std::uint32_t parameter,
                                                    std::uint32_t value) {
    // The returned value is of no use after a write, so only success or failure is passed on.
    auto r = ioctl_config(conn.library, conn.channel_id, conn.api_0500, parameter, value, false);
    if (!r) return std::unexpected(r.error());
    return {};
}

static std::uint32_t loopback_param(const J2534Connection& conn) {
    // The loopback setting has a different parameter id in each generation: 3 in 04.04 and 0x31 in
    // 05.00. Reading and writing both come through here so that they cannot disagree.
    return conn.api_0500 ? LOOPBACK_0500 : LOOPBACK_0404;
}

std::expected<bool, std::string> channel_get_loopback(J2534Connection& conn) {
    auto r = channel_get_config(conn, loopback_param(conn));
    if (!r) return std::unexpected(r.error());
    return *r != 0;
}

std::expected<void, std::string> channel_set_loopback(J2534Connection& conn, bool enabled) {
    return channel_set_config(conn, loopback_param(conn), enabled ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Receive
// ---------------------------------------------------------------------------

static proto::CanMessage make_can_message(std::uint32_t timestamp, std::uint32_t rx_status, std::uint32_t reported,
                                          std::uint32_t protocol_id, const std::uint8_t* bytes, std::size_t n,
                                          bool can_flag) {
    // With can_flag set, n must be at least 4; both converters check that before calling.
    // data_size keeps the library's count, id bytes included, so it can be larger than
    // data.size().
    proto::CanMessage m;
    m.timestamp_us = timestamp;
    m.rx_status = rx_status;
    m.data_size = reported;
    m.protocol_id = protocol_id;
    if (can_flag) {
        // The id is stored high byte first: 18 DA F1 10 becomes 0x18DAF110. With twelve bytes in
        // all, the remaining eight become the payload.
        std::uint32_t id = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                           (std::uint32_t{bytes[2]} << 8) | bytes[3];
        m.arb_id = m.raw_arb_id = id;
        // 0x7FF is the highest 11-bit id, so anything from 0x800 up must be extended. A small id
        // can be extended too, and then only the status flag shows it.
        m.extended = id >= 0x800 || (rx_status & CAN_29BIT_ID);
        m.data.assign(bytes + 4, bytes + n);
    } else {
        m.data.assign(bytes, bytes + n);
    }
    return m;
}

std::optional<proto::CanMessage> passthru_to_can_message(const PassThruMsg0500& msg, bool can_flag) {
    // A length beyond the buffer is refused and not shortened, unlike the 04.04 overload, which
    // clamps to its inline array.
    if (msg.DataLength > msg.DataBufferSize || !msg.DataBuffer) return std::nullopt;
    // Exactly four bytes are accepted for CAN: a frame with an id and no payload. Other protocols
    // need at least one byte.
    if (can_flag ? msg.DataLength < 4 : msg.DataLength == 0) return std::nullopt;
    return make_can_message(msg.Timestamp, msg.RxStatus, msg.DataLength, msg.ProtocolID, msg.DataBuffer, msg.DataLength,
                            can_flag);
}

std::optional<proto::CanMessage> passthru_to_can_message(const PassThruMsg0404& msg, bool can_flag) {
    if (can_flag ? msg.DataSize < 4 : msg.DataSize == 0) return std::nullopt;
    // The library's count is not bounded by the record, so the copy is limited to the array: a
    // DataSize of 5000 yields 4128 bytes.
    std::size_t n = std::min<std::size_t>(msg.DataSize, kMsgDataSize);
    return make_can_message(msg.Timestamp, msg.RxStatus, msg.DataSize, msg.ProtocolID, msg.Data, n, can_flag);
}

ReadSpace::ReadSpace(bool api_0500, std::uint32_t batch, std::uint32_t protocol_id)
    : api_0500_(api_0500), batch_(batch), protocol_id_(protocol_id) {
    // Only the storage for the chosen generation is allocated. For 05.00 that is one flat block
    // cut into slots of 4128 bytes, 66048 bytes for a batch of 16, plus the headers that point
    // into it.
    if (api_0500_) {
        buffers_.assign(static_cast<std::size_t>(batch_) * kMsgDataSize, 0);
        headers_.resize(batch_);
    } else {
        msgs_0404_.reset(new PassThruMsg0404[batch_]);
        std::memset(msgs_0404_.get(), 0, sizeof(PassThruMsg0404) * batch_);
    }
}

void* ReadSpace::prepare() {
    if (api_0500_) {
        for (std::uint32_t i = 0; i < batch_; ++i) {
            // The headers are rebuilt before each read because the library writes into them; stale
            // lengths or statuses could otherwise pass for new frames. Slot 2, for example, points
            // 8256 bytes into the block.
            headers_[i] = PassThruMsg0500{};
            headers_[i].ProtocolID = protocol_id_;
            headers_[i].DataBuffer = buffers_.data() + static_cast<std::size_t>(i) * kMsgDataSize;
            headers_[i].DataBufferSize = kMsgDataSize;
        }
        return headers_.data();
    }
    // Headers only: the data bytes are read no further than the DataSize the
    // library writes, and clearing 4 KiB per slot on every read would cost
    // more than the read itself.
    for (std::uint32_t i = 0; i < batch_; ++i) std::memset(&msgs_0404_[i], 0, offsetof(PassThruMsg0404, Data));
    return msgs_0404_.get();
}

std::optional<proto::CanMessage> ReadSpace::convert(std::uint32_t i, bool can_flag, std::uint32_t* rx_status) const {
    if (api_0500_) {
        // The status is handed out before conversion, so the caller can recognise a transmit echo
        // even if the record holds no usable data.
        if (rx_status) *rx_status = headers_[i].RxStatus;
        return passthru_to_can_message(headers_[i], can_flag);
    }
    if (rx_status) *rx_status = msgs_0404_[i].RxStatus;
    return passthru_to_can_message(msgs_0404_[i], can_flag);
}

std::int32_t ReadSpace::read(PassThruReadMsgsFn fn, std::uint32_t channel_id, std::uint32_t count,
                             std::uint32_t timeout_ms, std::uint32_t& got) {
    // Capped at the allocated slots, so the library is never offered more room than exists.
    count = std::min(count, batch_);
    void* msgs = prepare();
    std::uint32_t num = count;
    // num goes in as the room available and comes back as the number of messages. It is passed on
    // as reported, so the caller has to bound it before walking the slots.
    std::int32_t st = fn(channel_id, msgs, &num, timeout_ms);
    got = num;
    return st;
}

// Echo suppression: drops a received frame that matches a recorded
// transmission of the last 500 ms, consuming that record.
static bool is_recent_echo(RecentTxLog& log, const proto::CanMessage& m) {
    // The lock covers both search and removal, so one record cannot cancel two received frames.
    std::lock_guard lock(log.mutex);
    if (log.frames.empty()) return false;
    auto cutoff = log.now() - std::chrono::milliseconds(500);
    // Old records go before the search, so a frame sent exactly 500 ms ago no longer hides a
    // genuine one with the same content.
    std::erase_if(log.frames, [&](const RecentTxFrame& f) { return f.sent_at <= cutoff; });
    auto it = std::find_if(log.frames.begin(), log.frames.end(),
                           [&](const RecentTxFrame& f) { return f.arb_id == m.arb_id && f.data == m.data; });
    if (it == log.frames.end()) return false;
    // One record hides one frame. After two identical transmissions, two matching frames are
    // dropped and a third is delivered.
    log.frames.erase(it);
    return true;
}

void record_recent_tx(J2534Connection& conn,
                      std::span<const std::pair<std::uint32_t, std::vector<std::uint8_t>>> sent) {
    std::lock_guard lock(conn.recent_tx.mutex);
    auto now = conn.recent_tx.now();
    auto cutoff = now - std::chrono::milliseconds(500);
    // Pruning on each send keeps the log from growing when nothing is being received.
    std::erase_if(conn.recent_tx.frames, [&](const RecentTxFrame& f) { return f.sent_at <= cutoff; });
    for (const auto& [id, data] : sent) conn.recent_tx.frames.push_back(RecentTxFrame{conn.recent_tx.now(), data, id});
}

// Reads one channel into `out`. `main` decides the error rule: only the first
// read of the main channel can fail the call.
static std::expected<void, std::string> read_channel(J2534Connection& conn, PassThruReadMsgsFn fn, ReadSpace& space,
                                                     std::uint32_t channel_id, bool main, std::uint32_t timeout_ms,
                                                     std::uint32_t batch, std::uint32_t max_reads,
                                                     std::vector<proto::CanMessage>& out) {
    // The connection's protocol applies to the extended channel as well, since both are read
    // through this function.
    bool can_flag = is_can_protocol(conn.protocol_id);
    for (std::uint32_t r = 0; r < max_reads; ++r) {
        std::uint32_t got = 0;
        // Only the first read of the main channel may wait. Later ones use a timeout of 0 and just
        // drain what is already queued, so the caller's timeout is not multiplied by max_reads.
        std::int32_t st = space.read(fn, channel_id, batch, (main && r == 0) ? timeout_ms : 0, got);
        // A timeout or an empty buffer is a normal end of reading. The count still matters then: a
        // library can time out after delivering part of a batch.
        if (st != STATUS_NOERROR && st != ERR_TIMEOUT && st != ERR_BUFFER_EMPTY) {
            if (main && r == 0) return std::unexpected(build_j2534_failure("READ_FAILED", st, conn.library));
            // On a later read, or on the extended channel, an error ends the loop and the frames
            // already gathered are kept.
            break;
        }
        if (got == 0) break;
        std::uint32_t walk = std::min(got, batch);  // never beyond the array, whatever the count says
        for (std::uint32_t i = 0; i < walk; ++i) {
            std::uint32_t rx_status = 0;
            auto m = space.convert(i, can_flag, &rx_status);
            // Echoes the library marks itself are dropped here; the check against recent
            // transmissions below deals with unmarked ones.
            if (rx_status & TX_MSG_TYPE) continue;
            if (!m) continue;
            // The log matches on CAN id and data, so it is consulted only for protocols whose
            // messages carry an id.
            if (can_flag && is_recent_echo(conn.recent_tx, *m)) continue;
            out.push_back(std::move(*m));
        }
        // A batch that is not full means the queue has been drained, which saves one more call.
        if (got < batch) break;
    }
    return {};
}

std::expected<std::vector<proto::CanMessage>, std::string> read_msgs_batch(J2534Connection& conn,
                                                                           std::uint32_t timeout_ms,
                                                                           std::uint32_t batch_size,
                                                                           std::uint32_t max_reads) {
    // Zero becomes 1 and 1000 becomes 256, so there is always at least one slot and one read.
    std::uint32_t batch = std::clamp<std::uint32_t>(batch_size, 1, 256);
    std::uint32_t reads = std::clamp<std::uint32_t>(max_reads, 1, 256);
    auto fn = passthru_export(conn.library, "PassThruReadMsgs");
    if (!fn) return std::unexpected(format_j2534_error(fn.error()));
    auto read = reinterpret_cast<PassThruReadMsgsFn>(*fn);
    // The space is shared by both channel reads below. convert copies the bytes out, so the second
    // read may overwrite the slots of the first.
    ReadSpace& space = conn.read_space(batch);
    std::vector<proto::CanMessage> out;
    if (auto r = read_channel(conn, read, space, conn.channel_id, true, timeout_ms, batch, reads, out); !r)
        return std::unexpected(r.error());
    // Failures on the extended channel are ignored so that they cannot discard frames from the
    // main one. Its frames are appended after the main channel's and not merged by timestamp.
    if (conn.extended_channel_id)
        (void)read_channel(conn, read, space, *conn.extended_channel_id, false, 0, batch, reads, out);
    return out;
}

ReadSpace& J2534Connection::read_space(std::uint32_t batch) {
    // The space is kept between calls and replaced only if it is too small or of the wrong
    // generation. With the minimum of 16, batches of 1 and then 16 share it, while 32 forces a new
    // one and invalidates references to the old.
    if (!read_space_ || read_space_->batch() < batch || read_space_->api_0500() != api_0500)
        read_space_ = std::make_unique<ReadSpace>(api_0500, std::max<std::uint32_t>(batch, 16), protocol_id);
    return *read_space_;
}

J2534Connection::J2534Connection() = default;
// Defined in this file, where read_space.hpp is included, so that the owned ReadSpace is a
// complete type when it is destroyed.
J2534Connection::~J2534Connection() = default;

// ---------------------------------------------------------------------------
// Transmit
// ---------------------------------------------------------------------------

std::expected<void, std::string> check_raw_can_frame(const J2534Connection& conn, std::uint32_t arb_id,
                                                     std::span<const std::uint8_t> payload, bool extended) {
    // Other protocols pass unchecked here; build_tx_data applies their size limits.
    if (!is_raw_can_protocol(conn.protocol_id)) return {};
    CanTxFrame frame{arb_id, Bytes(payload.begin(), payload.end()), extended, false, false};
    // The message is built only to learn whether the frame is acceptable, and the result is thrown
    // away. The second argument tells the builder whether the channel is CAN FD.
    auto r = build_can_tx_message(frame, conn.protocol_id == CAN_FD_RAW);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> build_tx_data(std::uint32_t protocol_id, std::uint32_t arb_id,
                                                                    std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    if (is_can_protocol(protocol_id)) {
        // Raw CAN frames passed check_raw_can_frame (at most 8 bytes); an
        // ISO 15765 message carries the whole transport payload after the id.
        std::size_t limit = protocol_id == ISO15765 ? kMaxIsoTpPayload : 8;
        // Refused and not shortened, as a cut payload would reach the bus as a different message.
        if (payload.size() > limit)
            return std::unexpected(fmt::format("ERR_J2534_PAYLOAD_TOO_LARGE: {} bytes exceed the limit of {} bytes",
                                               payload.size(), limit));
        out.reserve(4 + payload.size());
        // The id goes first, high byte first, mirroring make_can_message. Id 0x7E0 with payload 02
        // 10 03 becomes 00 00 07 E0 02 10 03.
        out.push_back(static_cast<std::uint8_t>(arb_id >> 24));
        out.push_back(static_cast<std::uint8_t>(arb_id >> 16));
        out.push_back(static_cast<std::uint8_t>(arb_id >> 8));
        out.push_back(static_cast<std::uint8_t>(arb_id));
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
    // Without a CAN id the payload is sent as it is and arb_id is not used. The limit is the
    // inline array of a 04.04 record and applies to both generations.
    if (payload.size() > kMsgDataSize)
        return std::unexpected(fmt::format("ERR_J2534_PAYLOAD_TOO_LARGE: {} bytes exceed the limit of {} bytes",
                                           payload.size(), kMsgDataSize));
    out.assign(payload.begin(), payload.end());
    return out;
}

std::expected<SendFunction, std::string> write_or_queue_msgs(const PassThruLibrary& lib) {
    // The queue export is preferred when present. The tag must travel with the pointer, because
    // PassThruQueueMsgs takes no timeout while PassThruWriteMsgs does, and the caller needs it to
    // choose the right cast.
    if (auto q = passthru_export(lib, "PassThruQueueMsgs")) return SendFunction{SendExport::queue, *q};
    auto w = passthru_export(lib, "PassThruWriteMsgs");
    if (w) return SendFunction{SendExport::write, *w};
    return std::unexpected(
        fmt::format("ERR_J2534_FUNC_NOT_FOUND: PassThruQueueMsgs/PassThruWriteMsgs - {}", w.error().loader_text));
}

// ---------------------------------------------------------------------------
// Closing
// ---------------------------------------------------------------------------

void close_connection(J2534Connection& conn) {
    // Channels are disconnected before the device that carries them is closed. Results are
    // ignored, so one failing step does not keep the others from running. The library must still
    // be loaded, and the ids stay in conn, so a second call would pass the same ones again.
    if (conn.extended_channel_id) {
        if (auto fn = passthru_export(conn.library, "PassThruDisconnect"))
            (void)reinterpret_cast<PassThruDisconnectFn> (*fn)(*conn.extended_channel_id);
    }
    if (auto fn = passthru_export(conn.library, "PassThruDisconnect"))
        (void)reinterpret_cast<PassThruDisconnectFn> (*fn)(conn.channel_id);
    if (auto fn = passthru_export(conn.library, "PassThruClose"))
        (void)reinterpret_cast<PassThruCloseFn> (*fn)(conn.device_id);
}

}  // namespace passrelay::j2534
