/*
 * Lists CAN interfaces, makes one of them the live source, receives and sends its frames and
 * reports the health of its controller. Connecting looks the link up by netlink, claims the
 * source, configures and binds a socket, fills the shared SocketCanLive record and then starts the
 * receiver thread. That thread reads raw messages in groups, converts them and passes them to the
 * session in batches, while error frames only raise shared counters. Sending and health queries
 * don't touch the receiver's channel; they take the current interface from SocketCanLive under its
 * mutex.
 */
#include "socketcan.hpp"

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/if_arp.h>
#include <linux/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qv::capture {

namespace {

std::uint64_t realtime_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are cut to whole microseconds: 2 s and 1,500,999 ns give 2,001,500.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

nlohmann::ordered_json opt(const std::optional<std::uint64_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

}  // namespace

// ---- enumeration and info ---------------------------------------------------

std::expected<std::vector<std::string>, std::string> list_socketcan_interfaces() {
    auto links = dump_links();
    if (!links) return std::unexpected("Failed to list SocketCAN interfaces: " + links.error());
    std::vector<std::pair<int, std::string>> found;
    for (const auto& l : *links) {
        if (l.is_can()) found.emplace_back(l.index, l.name);
    }
    // Puts the names in the order of their interface indexes; the index is unique, so the name
    // never decides.
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& [index, name] : found) names.push_back(std::move(name));
    return names;
}

std::expected<LinkInfo, std::string> find_socketcan_interface(const std::string& name) {
    auto links = dump_links();
    if (!links) return std::unexpected("Failed to list SocketCAN interfaces: " + links.error());
    // Only a name the kernel's enumeration returned is ever used further.
    for (auto& l : *links) {
        if (l.is_can() && l.name == name) return std::move(l);
    }
    return std::unexpected("SocketCAN interface not found: " + name);
}

// Writes only what is known: a missing or zero bit rate gives no key. With nothing known the
// result is an empty object, which is why j doesn't start as null.
nlohmann::ordered_json socketcan_interface_info_json(const LinkInfo& link) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (link.bitrate && *link.bitrate > 0) j["bitrate"] = *link.bitrate;
    if (link.ctrlmode) {
        j["fd_enabled"] = (*link.ctrlmode & CAN_CTRLMODE_FD) != 0;
        j["listen_only"] = (*link.ctrlmode & CAN_CTRLMODE_LISTENONLY) != 0;
    } else if (link.mtu) {
        // Virtual interfaces have no controller mode; their MTU tells FD.
        j["fd_enabled"] = *link.mtu == CANFD_MTU;
    }
    if (link.data_bitrate && *link.data_bitrate > 0) j["data_bitrate"] = *link.data_bitrate;
    return j;
}

// ---- health --------------------------------------------------------------------

const char* can_state_name(std::optional<std::uint32_t> state) {
    // A missing state and a value outside the list both read as "unknown".
    if (!state) return "unknown";
    switch (*state) {
    case CAN_STATE_ERROR_ACTIVE:
        return "error-active";
    case CAN_STATE_ERROR_WARNING:
        return "error-warning";
    case CAN_STATE_ERROR_PASSIVE:
        return "error-passive";
    case CAN_STATE_BUS_OFF:
        return "bus-off";
    case CAN_STATE_STOPPED:
        return "stopped";
    case CAN_STATE_SLEEPING:
        return "sleeping";
    default:
        return "unknown";
    }
}

nlohmann::ordered_json bus_health_json(const BusHealth& h) {
    nlohmann::ordered_json j;
    j["supported"] = h.supported;
    j["stale"] = h.stale;
    j["state"] = h.state;
    const std::pair<const char*, const std::optional<std::uint64_t>*> counters[] = {
        {"tx_error_counter", &h.tx_error_counter},
        {"rx_error_counter", &h.rx_error_counter},
        {"error_frames", &h.error_frames},
        {"ack_errors", &h.ack_errors},
        {"protocol_errors", &h.protocol_errors},
        {"bus_off_events", &h.bus_off_events},
        {"rx_overruns", &h.rx_overruns},
        {"rx_dropped", &h.rx_dropped},
        {"tx_overruns", &h.tx_overruns}};
    for (const auto& [key, value] : counters) {
        // The optional is tested and not the number, so a counter of 0 is written and only one
        // that wasn't read is left out.
        if (*value) j[key] = opt(*value);
    }
    if (h.status_error) j["status_error"] = *h.status_error;
    return j;
}

// Merges the kernel's link record with the counts the receiver gathers from error frames. errors
// may be null, and then only the kernel's figures appear.
BusHealth health_from_link(const LinkInfo& link, const CanErrorCounts* errors) {
    BusHealth h;
    // A virtual interface has no controller whose status could be read.
    if (link.kind != "can") return h;
    h.supported = true;
    h.state = can_state_name(link.state);
    // Applies only when the interface is down and no state was reported; a reported state is kept.
    if (!(link.flags & IFF_UP) && !link.state) h.state = "stopped";
    if (link.berr) {
        h.tx_error_counter = link.berr->first;
        h.rx_error_counter = link.berr->second;
    }
    if (link.device_stats) {
        h.error_frames = link.device_stats->bus_error;
        h.bus_off_events = link.device_stats->bus_off;
    }
    if (link.stats) {
        // Two kernel counters feed one figure: 3 in rx_over_errors and 2 in rx_fifo_errors show as
        // 5.
        h.rx_overruns = link.stats->rx_over_errors + link.stats->rx_fifo_errors;
        h.rx_dropped = link.stats->rx_dropped;
        h.tx_overruns = link.stats->tx_fifo_errors;
    }
    if (errors) {
        h.ack_errors = errors->ack_errors.load();
        h.protocol_errors = errors->protocol_errors.load();
        // Only an absent controller count is filled in from the receiver; a reported 0 stands.
        if (!h.error_frames) h.error_frames = errors->error_frames.load();
        if (!h.bus_off_events) h.bus_off_events = errors->bus_off.load();
    }
    return h;
}

// Returns the one record that connecting, sending and health queries share. The control mutex is
// released on return, so callers take the record's own mutex afterwards and the two aren't nested.
std::shared_ptr<SocketCanLive> socketcan_live(core::AppState& state) {
    auto control = source_control(state);
    std::lock_guard lock(control->mutex);
    if (!control->socketcan) control->socketcan = std::make_shared<SocketCanLive>();
    return control->socketcan;
}

BusHealth current_bus_health(core::AppState& state,
                             const std::function<std::expected<LinkInfo, std::string>(int)>& read_link) {
    if (state.connection_type->get() != core::ConnectionType::socketcan) return BusHealth{};
    auto live = socketcan_live(state);
    // Held across the read, so that index, error counts and last reading belong to the same
    // connection; connecting replaces them under this lock.
    std::lock_guard lock(live->mutex);
    if (live->ifindex == 0) return BusHealth{};
    auto link = read_link(live->ifindex);
    if (!link) {
        // Keep showing the last good reading, marked as old.
        BusHealth h = live->last.value_or(BusHealth{true, true, "unknown"});
        // After a good reading of "error-passive", a failed one still shows "error-passive", now
        // stale and with the reason. live->last isn't changed, so the next good reading drops both
        // marks.
        h.supported = true;
        h.stale = true;
        h.status_error = "Failed to read CAN controller status of " + live->interface_name + ": " + link.error();
        return h;
    }
    BusHealth h = health_from_link(*link, live->errors.get());
    // A virtual interface gives an unsupported record, which must not become the last good
    // reading.
    if (h.supported) live->last = h;
    return h;
}

// ---- frames ----------------------------------------------------------------------

std::optional<core::CanFrame> convert_can_frame(std::span<const std::uint8_t> bytes, std::uint64_t timestamp_us,
                                                CanErrorCounts* errors) {
    // The size alone tells classic from FD. Other sizes are rejected before a byte is read, which
    // keeps the fixed offsets below in range.
    if (bytes.size() != kCanMtu && bytes.size() != kCanFdMtu) return std::nullopt;
    const bool fd = bytes.size() == kCanFdMtu;
    std::uint32_t can_id;
    std::memcpy(&can_id, bytes.data(), 4);
    const std::uint8_t len = bytes[4];
    const std::uint8_t flags = fd ? bytes[5] : 0;
    // This bounds the copy further down: a classic frame that claims 9 bytes is dropped.
    if (len > (fd ? CANFD_MAX_DLEN : CAN_MAX_DLEN)) return std::nullopt;
    // Error frames are reports from the driver and never become a CanFrame. Their class bits are
    // independent, so one frame can raise several counters.
    if (can_id & CAN_ERR_FLAG) {
        if (errors && !fd) {
            errors->error_frames.fetch_add(1);
            if (can_id & CAN_ERR_ACK) errors->ack_errors.fetch_add(1);
            if (can_id & CAN_ERR_PROT) errors->protocol_errors.fetch_add(1);
            if (can_id & CAN_ERR_BUSOFF) errors->bus_off.fetch_add(1);
            // The controller detail is data byte 1, at offset 9 because data starts at 8; len must
            // cover it.
            if ((can_id & CAN_ERR_CRTL) && len >= 2) {
                if (bytes[8 + 1] & CAN_ERR_CRTL_RX_OVERFLOW) errors->rx_overflows.fetch_add(1);
                if (bytes[8 + 1] & CAN_ERR_CRTL_TX_OVERFLOW) errors->tx_overflows.fetch_add(1);
            }
        }
        return std::nullopt;
    }
    core::CanFrame f;
    f.timestamp_us = timestamp_us;
    f.extended = (can_id & CAN_EFF_FLAG) != 0;
    // The flag bits share the word with the identifier and are masked off: 0x80000123 gives the
    // extended id 0x123.
    f.id = can_id & (f.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    f.is_fd = fd;
    f.bitrate_switch = fd && (flags & CANFD_BRS) != 0;
    f.error_state_indicator = fd && (flags & CANFD_ESI) != 0;
    // A remote request carries no data, whatever its length code says.
    if (!(can_id & CAN_RTR_FLAG) || fd) f.data.assign(bytes.data() + 8, bytes.data() + 8 + len);
    return f;
}

// Takes the messages already queued, up to out.size(), and waits only while it has none, for one
// poll at most. An empty out returns data with a count of 0.
ReadOutcome FdCanChannel::read(std::span<RawCanMessage> out, std::chrono::milliseconds timeout) {
    std::size_t count = 0;
    bool waited = false;
    while (count < out.size()) {
        RawCanMessage& m = out[count];
        iovec iov{m.bytes.data(), m.bytes.size()};
        // The CMSG macros read the buffer in place as cmsghdr, hence the alignment.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) * 2];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // MSG_DONTWAIT leaves all waiting to poll, which has the timeout.
        const ssize_t n = ::recvmsg(socket_.fd(), &msg, MSG_DONTWAIT);
        if (n > 0) {
            m.size = static_cast<std::size_t>(n);
            // The caller reuses its slots, so the old stamp is cleared; 0 then means that the
            // kernel supplied none.
            m.timestamp_us = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                    c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    m.timestamp_us = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
                                     static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
                }
            }
            // Uses the same clock and unit as the kernel's stamps, so the two kinds can be
            // compared.
            if (m.timestamp_us == 0) m.timestamp_us = realtime_us();
            ++count;
            continue;
        }
        // What has been read so far is delivered at once, without waiting for a full buffer.
        if (count > 0) break;
        if (n == 0) return {ReadStatus::closed, 0, {}};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {ReadStatus::error, 0, std::strerror(errno)};
        // A wakeup that brought no message counts as a timeout, so the call doesn't wait a second
        // time.
        if (waited) return {ReadStatus::timeout, 0, {}};
        pollfd p{socket_.fd(), POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return {ReadStatus::timeout, 0, {}};
        if (rc < 0) return {ReadStatus::error, 0, std::strerror(errno)};
        waited = true;
    }
    return {ReadStatus::data, count, {}};
}

std::expected<Socket, std::string> open_can_raw_socket(int ifindex) {
    Socket s(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, CAN_RAW));
    if (!s) return std::unexpected(std::string("cannot open a CAN socket: ") + std::strerror(errno));
    const int on = 1;
    const can_err_mask_t err_mask = CAN_ERR_MASK;
    // FD frames, error frames and timestamps are off by default, and reading and converting rely
    // on them. They are set before bind so that the first message received already has them.
    if (::setsockopt(s.fd(), SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0 ||
        ::setsockopt(s.fd(), SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &err_mask, sizeof err_mask) != 0 ||
        ::setsockopt(s.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        return std::unexpected(std::string("cannot set up the CAN socket: ") + std::strerror(errno));
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifindex;
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected(std::string("cannot bind the CAN socket: ") + std::strerror(errno));
    }
    return s;
}

std::expected<void, std::string> send_socketcan_frame(core::AppState& state, const SocketCanTxFrame& f) {
    std::string name;
    int ifindex = 0;
    {
        auto live = socketcan_live(state);
        // Name and index are copied out and the lock is released before the socket calls, so a
        // slow write doesn't hold up health queries.
        std::lock_guard lock(live->mutex);
        // The index is tested too, so that without an interface the answer is "No active
        // connection" below.
        if (live->listen_only && live->ifindex)
            return std::unexpected(std::string("Cannot transmit in listen-only mode"));
        name = live->interface_name;
        ifindex = live->ifindex;
    }
    if (ifindex == 0 || !state.active->load()) return std::unexpected(std::string("No active connection"));
    auto fail = [&](const char* what) { return std::unexpected("Failed to send CAN frame on " + name + ": " + what); };
    const std::uint32_t limit = f.extended ? CAN_EFF_MASK : CAN_SFF_MASK;
    // A standard identifier has 11 bits: 0x800 is refused unless the frame is extended, and not
    // cut down to a different identifier.
    if (f.id > limit) return fail("identifier exceeds the selected width");
    // Also keeps the memcpy into frame.data within its 64 bytes.
    if (f.data.size() > (f.is_fd ? CANFD_MAX_DLEN : CAN_MAX_DLEN)) return fail("too many data bytes");
    Socket s(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW));
    if (!s) return fail(std::strerror(errno));
    // With loopback off, the frame isn't delivered to other CAN sockets on this machine, so the
    // receiver doesn't record it as incoming.
    const int on = 1, off = 0;
    if ((f.is_fd && ::setsockopt(s.fd(), SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0) ||
        ::setsockopt(s.fd(), SOL_CAN_RAW, CAN_RAW_LOOPBACK, &off, sizeof off) != 0)
        return fail(std::strerror(errno));
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifindex;
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(std::strerror(errno));
    canfd_frame frame{};
    frame.can_id = f.id | (f.extended ? CAN_EFF_FLAG : 0);
    frame.len = static_cast<std::uint8_t>(f.data.size());
    if (f.is_fd && f.bitrate_switch) frame.flags |= CANFD_BRS;
    std::memcpy(frame.data, f.data.data(), f.data.size());
    // Classic and FD frames have identifier, length and data at the same offsets, so one zeroed
    // canfd_frame serves both; the size written tells the kernel which is meant.
    const std::size_t size = f.is_fd ? CANFD_MTU : CAN_MTU;
    ssize_t n;
    do {
        n = ::write(s.fd(), &frame, size);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(size)) return fail(n < 0 ? std::strerror(errno) : "short write");
    return {};
}

// ---- the receiver -----------------------------------------------------------------

void run_socketcan_receiver(const SocketCanReceiverSetup& setup, CanChannel& channel, Clock& clock,
                            const std::function<void(std::expected<void, std::string>)>& report) {
    // The body of the receiver thread. report is called exactly once: with an error if the claim
    // was lost before the start, otherwise with success before the first read.
    LiveSession session(setup.handles, *setup.events, core::ConnectionType::socketcan, setup.interface_name, 0);
    {
        LiveSession::Guard guard(session);
        if (!guard.owned()) {
            // Unlocked first, so that report doesn't run under the session lock.
            guard.unlock();
            report(std::unexpected(std::string("ERR_CONNECT_FAILED: cancelled by disconnect")));
            return;
        }
        // The flags and the first status belong together under one lock; success is reported after
        // it is released.
        session.set_flags_locked(true, true);
        session.emit_first_status_locked();
    }
    report({});

    core::FrameBatch batch;
    core::BatchTimers timers(clock.now());
    std::vector<RawCanMessage> messages(256);
    for (;;) {
        if (!session.running()) break;
        // The session lock isn't held while reading, so the session can be stopped or replaced
        // meanwhile. kReadTimeout limits how long a stop goes unnoticed on a quiet bus.
        const ReadOutcome r = channel.read(messages, kReadTimeout);
        LiveSession::Guard guard(session);
        // A replaced session leaves without emitting or finishing, so it can't disturb its
        // successor.
        if (!guard.current()) return;
        if (r.status == ReadStatus::closed || r.status == ReadStatus::error) {
            setup.log("[socketcan] " + setup.interface_name + ": " +
                      (r.status == ReadStatus::closed ? std::string("channel closed") : r.error));
            // Frames still waiting go out before the session is finished.
            session.emit_batch_locked(batch);
            session.finish_locked();
            return;
        }
        if (r.status == ReadStatus::data) {
            std::uint64_t bytes = 0, frames = 0;
            for (std::size_t i = 0; i < r.size; ++i) {
                const RawCanMessage& m = messages[i];
                // Bytes count every message at its full size, error frames included; frames count
                // only what was converted.
                bytes += m.size;
                auto f = convert_can_frame({m.bytes.data(), m.size}, m.timestamp_us, setup.errors.get());
                if (!f) continue;
                batch.next_slot() = std::move(*f);
                batch.commit();
                ++frames;
                if (batch.full()) {
                    session.add_frames_locked(frames);
                    // Restarts the count, so that the call after the loop adds only the frames not
                    // yet counted.
                    frames = 0;
                    session.emit_batch_locked(batch);
                    timers.batch_sent(clock.now());
                }
            }
            session.add_bytes_locked(bytes);
            session.add_frames_locked(frames);
        }
        // Runs after a timeout too, so a partly filled batch isn't held back when the bus goes
        // quiet.
        session.emit_due_locked(batch, timers, clock.now());
    }
    // Reached when running() turned false: the remaining frames go out, unless another session has
    // taken over.
    LiveSession::Guard guard(session);
    if (!guard.current()) return;
    session.emit_batch_locked(batch);
    session.finish_locked();
}

namespace {

// Applies the request to a hardware interface when its configuration differs.
std::expected<void, std::string> apply_configuration(const LinkInfo& link, const SocketCanRequest& req) {
    if (link.kind != "can") return {};  // virtual interfaces have no bit timing
    const bool fd = req.can_mode == core::CanBusMode::fd;
    const bool listen_only = req.access_mode == core::CanAccessMode::listen_only;
    // A missing control mode is treated as neither FD nor listen-only.
    const std::uint32_t mode = link.ctrlmode.value_or(0);
    // An unknown bit rate compares unequal and forces a configuration. The data bit rate counts
    // only for an FD request that names one.
    const bool same = link.bitrate == req.bitrate && ((mode & CAN_CTRLMODE_FD) != 0) == fd &&
                      ((mode & CAN_CTRLMODE_LISTENONLY) != 0) == listen_only &&
                      (!fd || !req.data_bitrate || link.data_bitrate == req.data_bitrate);
    // An interface that already matches and is up is left untouched, which avoids interrupting the
    // bus.
    if (same && (link.flags & IFF_UP)) return {};
    auto fail = [&](const std::string& why) {
        return std::unexpected("Failed to configure SocketCAN interface " + link.name + ": " + why);
    };
    if (!same) {
        // Bit timing can't be changed while the interface is up, so it is taken down first.
        if (link.flags & IFF_UP) {
            if (auto r = set_link_up(link.index, false); !r) return fail(r.error());
        }
        if (auto r = configure_can_link(link.index, req.bitrate, fd, fd ? req.data_bitrate : std::nullopt, listen_only);
            !r) {
            return fail(r.error());
        }
    }
    // When the settings match but the interface is down, this is the only step that runs.
    if (auto r = set_link_up(link.index, true); !r) return fail(r.error());
    return {};
}

}  // namespace

std::expected<void, std::string> connect_socketcan_source(
    core::AppState& state, core::EventSink& events, const SocketCanRequest& request, const CanChannelOpener& opener,
    const std::function<std::expected<LinkInfo, std::string>(const std::string&)>& find) {
    // Looked up before the claim, so an unknown name leaves the current source state alone.
    auto link = find(request.interface_name);
    if (!link) return std::unexpected(link.error());

    auto control = source_control(state);
    // From here on a failure has to give the claim back, as the open step below does; the
    // generation names the claim to release.
    auto generation = claim_source(state, *control);
    if (!generation) return std::unexpected(generation.error());

    std::unique_ptr<CanChannel> channel;
    auto open = [&]() -> std::expected<std::unique_ptr<CanChannel>, std::string> {
        // A supplied opener replaces both the configuration and the socket.
        if (opener) return opener(*link);
        if (auto r = apply_configuration(*link, request); !r) return std::unexpected(r.error());
        // Comes after the configuration has brought the interface up; a socket bound to one that
        // is down gets ENETDOWN.
        auto s = open_can_raw_socket(link->index);
        if (!s) return std::unexpected(s.error());
        return std::make_unique<FdCanChannel>(std::move(*s));
    };
    auto opened = open();
    if (!opened) {
        release_claim(*control, *generation);
        return std::unexpected(opened.error());
    }

    // The shared state changes only after opening succeeded, so a failed attempt leaves the
    // earlier values and counters in place.
    state.host->set(link->name);
    state.port->set(0);
    state.connection_type->set(core::ConnectionType::socketcan);
    state.frames_received->set(0);
    state.bytes_received->set(0);

    // Shared by the receiver, which raises the counts, and the health queries, which read them. A
    // new object for each connection keeps old counts out.
    auto errors = std::make_shared<CanErrorCounts>();
    {
        auto live = socketcan_live(state);
        std::lock_guard lock(live->mutex);
        live->interface_name = link->name;
        live->ifindex = link->index;
        live->errors = errors;
        // The last reading came from an earlier connection and must not appear as a stale reading
        // of this one.
        live->last.reset();
        live->listen_only = request.access_mode == core::CanAccessMode::listen_only;
    }

    // events is kept as a pointer, so the sink must outlive the receiver thread.
    SocketCanReceiverSetup setup{link->name, SourceHandles::from(state, control, *generation), &events, errors};
    // Copied now, because setup is moved into the lambda below.
    auto log = setup.log;
    // The channel becomes a shared_ptr so that the lambda stays copyable, which a captured
    // unique_ptr would prevent.
    return start_receiver_thread(
        control, *generation, std::move(log),
        [setup = std::move(setup), channel = std::shared_ptr(std::move(*opened))](const StartReport& report) {
            name_this_thread("socketcan-rx");
            run_socketcan_receiver(setup, *channel, system_clock(), report);
        });
}

}  // namespace qv::capture
