// rtnetlink: reading links and configuring CAN interfaces.
#include <linux/can/netlink.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socketcan.hpp"

namespace qv::capture {

namespace {

// Bounds-checked reads of host-order integers.
template <class T>
std::optional<T> read_at(std::span<const std::uint8_t> b, std::size_t offset) {
    // The offset is tested first so that the subtraction can't wrap around.
    if (offset > b.size() || b.size() - offset < sizeof(T)) return std::nullopt;
    T v;
    // The bytes may sit at any alignment, so the value is copied out and not read through a cast
    // pointer.
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// Rounds up to the four-byte boundary on which netlink attributes start: 5 becomes 8, and 8 stays
// 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Calls fn(type, payload) for each attribute of `b`; false when an attribute
// runs past the end or is shorter than its header.
template <class Fn>
bool for_each_attr(std::span<const std::uint8_t> b, Fn&& fn) {
    std::size_t off = 0;
    // Fewer than four leftover bytes end the walk without an error. off may also lie past the end
    // here, when the last attribute came without its padding.
    while (off + 4 <= b.size()) {
        const auto len = *read_at<std::uint16_t>(b, off);
        // The mask drops the nested and byte-order flag bits, so a flagged type still compares
        // equal to its plain constant.
        const auto type = static_cast<std::uint16_t>(*read_at<std::uint16_t>(b, off + 2) & NLA_TYPE_MASK);
        if (len < 4 || len > b.size() - off) return false;
        // len counts the four header bytes but not the padding: a 5-byte payload has len 9 and
        // moves off by 12.
        fn(type, b.subspan(off + 4, len - 4));
        off += align4(len);
    }
    return true;
}

// Stops at the first NUL, so a terminator isn't part of the result; a payload without one is taken
// whole.
std::string attr_string(std::span<const std::uint8_t> p) {
    std::size_t n = 0;
    while (n < p.size() && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p.data()), n);
}

// A known attribute that is too short leaves its field as it was; only a broken attribute layout
// makes the result false.
bool parse_can_data(std::span<const std::uint8_t> data, LinkInfo& link) {
    return for_each_attr(data, [&](std::uint16_t type, std::span<const std::uint8_t> p) {
        switch (type) {
        case IFLA_CAN_BITTIMING:
            // The whole struct must be present, not just the bitrate at its start, or the value is
            // ignored.
            if (auto v = read_at<std::uint32_t>(p, offsetof(can_bittiming, bitrate));
                v && p.size() >= sizeof(can_bittiming))
                link.bitrate = *v;
            break;
        case IFLA_CAN_DATA_BITTIMING:
            if (auto v = read_at<std::uint32_t>(p, offsetof(can_bittiming, bitrate));
                v && p.size() >= sizeof(can_bittiming))
                link.data_bitrate = *v;
            break;
        case IFLA_CAN_CTRLMODE:
            if (auto v = read_at<std::uint32_t>(p, offsetof(can_ctrlmode, flags)); v) link.ctrlmode = *v;
            break;
        case IFLA_CAN_STATE:
            if (auto v = read_at<std::uint32_t>(p, 0)) link.state = *v;
            break;
        case IFLA_CAN_BERR_COUNTER: {
            auto tx = read_at<std::uint16_t>(p, offsetof(can_berr_counter, txerr));
            auto rx = read_at<std::uint16_t>(p, offsetof(can_berr_counter, rxerr));
            // Both counters are stored or neither, so a reader never sees half a pair.
            if (tx && rx) link.berr = std::pair{*tx, *rx};
            break;
        }
        default:
            break;
        }
    });
}

// Collects the attributes first and interprets them after the walk, because the kind decides
// whether data and statistics can be read. Their order in the message therefore doesn't matter.
bool parse_link_info(std::span<const std::uint8_t> nested, LinkInfo& link) {
    std::span<const std::uint8_t> data, xstats;
    if (!for_each_attr(nested, [&](std::uint16_t type, std::span<const std::uint8_t> p) {
            if (type == IFLA_INFO_KIND)
                link.kind = attr_string(p);
            else if (type == IFLA_INFO_DATA)
                data = p;
            else if (type == IFLA_INFO_XSTATS)
                xstats = p;
        })) {
        return false;
    }
    // The data and statistics attributes mean what they say only for CAN links.
    if (link.kind == "can") {
        if (!data.empty() && !parse_can_data(data, link)) return false;
        if (xstats.size() >= sizeof(can_device_stats)) {
            can_device_stats s;
            std::memcpy(&s, xstats.data(), sizeof s);
            link.device_stats = CanDeviceStats{s.bus_error, s.error_warning,    s.error_passive,
                                               s.bus_off,   s.arbitration_lost, s.restarts};
        }
    }
    return true;
}

// Turns one RTM_NEWLINK payload into a LinkInfo: the fixed ifinfomsg first, then the attributes
// behind it. Unknown attributes are skipped, but a broken length at any nesting level fails the
// whole message.
std::expected<LinkInfo, std::string> parse_newlink(std::span<const std::uint8_t> payload) {
    if (payload.size() < sizeof(ifinfomsg)) return std::unexpected(std::string("truncated link message"));
    ifinfomsg ifi;
    std::memcpy(&ifi, payload.data(), sizeof ifi);
    LinkInfo link;
    link.index = ifi.ifi_index;
    link.type = ifi.ifi_type;
    link.flags = ifi.ifi_flags;
    // The callback can't stop for_each_attr, so a failure inside IFLA_LINKINFO is remembered here
    // and checked after the walk.
    bool nested_ok = true;
    const bool ok = for_each_attr(
        payload.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))), [&](std::uint16_t type, std::span<const std::uint8_t> p) {
            switch (type) {
            case IFLA_IFNAME:
                link.name = attr_string(p);
                break;
            case IFLA_MTU:
                if (auto v = read_at<std::uint32_t>(p, 0)) link.mtu = *v;
                break;
            case IFLA_LINKINFO:
                nested_ok = parse_link_info(p, link) && nested_ok;
                break;
            case IFLA_STATS64:
                // A shorter struct than the one compiled in is ignored; of a longer one, as a
                // newer kernel may send, the known leading part is read.
                if (p.size() >= sizeof(rtnl_link_stats64)) {
                    rtnl_link_stats64 s;
                    std::memcpy(&s, p.data(), sizeof s);
                    link.stats = LinkStats{s.rx_errors,      s.tx_errors,      s.rx_dropped,    s.tx_dropped,
                                           s.rx_over_errors, s.rx_fifo_errors, s.tx_fifo_errors};
                }
                break;
            default:
                break;
            }
        });
    if (!ok || !nested_ok) return std::unexpected(std::string("malformed link attributes"));
    return link;
}

// Appends an attribute (header, payload, padding).
void put_attr(std::vector<std::uint8_t>& out, std::uint16_t type, const void* data, std::size_t len) {
    // The length covers header and payload but not the padding, which resize fills with zeros: 5
    // bytes of data get length 9 and occupy 12.
    const auto total = static_cast<std::uint16_t>(4 + len);
    const std::size_t at = out.size();
    out.resize(at + align4(total), 0);
    std::memcpy(out.data() + at, &total, 2);
    std::memcpy(out.data() + at + 2, &type, 2);
    if (len) std::memcpy(out.data() + at + 4, data, len);
}
// Returns the offset of the nested attribute's header. Whatever is appended next becomes its
// content, until end_nest is called with the same offset.
std::size_t begin_nest(std::vector<std::uint8_t>& out, std::uint16_t type) {
    const std::size_t at = out.size();
    put_attr(out, static_cast<std::uint16_t>(type | NLA_F_NESTED), nullptr, 0);
    return at;
}
void end_nest(std::vector<std::uint8_t>& out, std::size_t at) {
    // Replaces the provisional length of 4. out.size() is taken as the end of the nest, so this
    // must run before anything outside it is appended.
    const auto len = static_cast<std::uint16_t>(out.size() - at);
    std::memcpy(out.data() + at, &len, 2);
}

// nlmsg_len stays 0 until finish_request, since attributes may still follow. ifi_change is the
// mask of the ifi_flags bits to change; with both at 0 the interface flags are left alone.
std::vector<std::uint8_t> link_request_header(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, int ifindex,
                                              unsigned ifi_flags, unsigned ifi_change) {
    std::vector<std::uint8_t> out(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)), 0);
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq;
    std::memcpy(out.data(), &h, sizeof h);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    ifi.ifi_flags = ifi_flags;
    ifi.ifi_change = ifi_change;
    std::memcpy(out.data() + NLMSG_HDRLEN, &ifi, sizeof ifi);
    return out;
}
// Must be the last step, after all attributes are in place: the total size goes into nlmsg_len,
// the first field of the header.
void finish_request(std::vector<std::uint8_t>& out) {
    const auto len = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data(), &len, 4);
}

// One NETLINK_ROUTE socket for one request and its replies. The functions below open a new one
// each time, so answers to different requests don't mix and fixed sequence numbers are enough.
class RouteSocket {
public:
    static std::expected<RouteSocket, std::string> open() {
        Socket s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!s) return std::unexpected(std::string("netlink: ") + std::strerror(errno));
        return RouteSocket(std::move(s));
    }
    std::expected<void, std::string> send(const std::vector<std::uint8_t>& msg) {
        // nl_pid stays 0, which is the address of the kernel.
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(socket_.fd(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return std::unexpected(std::string(std::strerror(errno)));
        return {};
    }
    // Reads replies until `done(parse)` says so.
    template <class Done>
    std::expected<LinkParse, std::string> collect(Done&& done) {
        // Links add up over the datagrams and done stays set once seen; the predicate is asked
        // about this total after each datagram.
        LinkParse all;
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
            pollfd p{socket_.fd(), POLLIN, 0};
            // The two seconds apply to each wait and not to the whole exchange, so a long dump may
            // take longer while datagrams keep coming.
            if (::poll(&p, 1, 2000) <= 0) return std::unexpected(std::string("netlink: no answer from the kernel"));
            const ssize_t n = ::recv(socket_.fd(), buf.data(), buf.size(), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(std::string(std::strerror(errno)));
            }
            auto part = parse_link_messages({buf.data(), static_cast<std::size_t>(n)});
            if (!part) return std::unexpected(part.error());
            for (auto& l : part->links) all.links.push_back(std::move(l));
            all.done = all.done || part->done;
            if (done(all)) return all;
        }
    }

private:
    explicit RouteSocket(Socket s) : socket_(std::move(s)) {}
    Socket socket_;
};

// msg must carry NLM_F_ACK: success shows only as the acknowledgement that sets done, and without
// it the wait would run into the timeout. A refusal comes back as the error text from
// parse_link_messages.
std::expected<void, std::string> request_with_ack(const std::vector<std::uint8_t>& msg) {
    auto sock = RouteSocket::open();
    if (!sock) return std::unexpected(sock.error());
    if (auto r = sock->send(msg); !r) return r;
    auto reply = sock->collect([](const LinkParse& p) { return p.done; });
    if (!reply) return std::unexpected(reply.error());
    return {};
}

}  // namespace

// Tests the hardware type and not the kind, so virtual CAN interfaces count as well.
bool LinkInfo::is_can() const { return type == ARPHRD_CAN; }

// Parses one datagram, which may hold several messages. done is set by the end of a dump, an
// acknowledgement or a link message outside a multipart reply. Other message types are skipped,
// and the first error discards the links already parsed.
std::expected<LinkParse, std::string> parse_link_messages(std::span<const std::uint8_t> bytes) {
    LinkParse out;
    std::size_t off = 0;
    while (bytes.size() - off >= NLMSG_HDRLEN) {
        nlmsghdr h;
        std::memcpy(&h, bytes.data() + off, sizeof h);
        // nlmsg_len includes the header; a smaller value would make the payload length below wrap
        // around.
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > bytes.size() - off) {
            return std::unexpected(std::string("truncated netlink message"));
        }
        const auto payload = bytes.subspan(off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
        if (h.nlmsg_type == NLMSG_DONE) {
            out.done = true;
        } else if (h.nlmsg_type == NLMSG_ERROR) {
            auto code = read_at<std::int32_t>(payload, 0);
            if (!code) return std::unexpected(std::string("truncated netlink error"));
            // The kernel reports a failure as a negated errno: -19 is turned back into 19, ENODEV,
            // for the text.
            if (*code != 0) return std::unexpected(std::string(std::strerror(-*code)));
            out.done = true;  // an acknowledgement
        } else if (h.nlmsg_type == RTM_NEWLINK) {
            auto link = parse_newlink(payload);
            if (!link) return std::unexpected(link.error());
            out.links.push_back(std::move(*link));
            // A single-link answer has no NLMSG_DONE behind it, so the link itself completes the
            // reply. In a dump the flag is set and reading goes on.
            if (!(h.nlmsg_flags & NLM_F_MULTI)) out.done = true;
        }
        off += NLMSG_ALIGN(h.nlmsg_len);
        // A last message without its padding puts off past the end. Without this break the
        // subtraction in the loop condition would wrap and the next read would be out of bounds.
        if (off > bytes.size()) break;
    }
    return out;
}

std::vector<std::uint8_t> build_link_updown_request(int ifindex, std::uint32_t seq, bool up) {
    // Only IFF_UP is in the change mask, so the other interface flags keep their values.
    auto out = link_request_header(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, seq, ifindex, up ? IFF_UP : 0, IFF_UP);
    finish_request(out);
    return out;
}

// The interface must be down when this request is sent, because the kernel refuses to change bit
// timing on a running one.
std::vector<std::uint8_t> build_can_config_request(int ifindex, std::uint32_t seq, std::uint32_t bitrate, bool fd,
                                                   std::optional<std::uint32_t> data_bitrate, bool listen_only) {
    auto out = link_request_header(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, seq, ifindex, 0, 0);
    const auto info = begin_nest(out, IFLA_LINKINFO);
    // The length of 4 includes the terminating NUL.
    put_attr(out, IFLA_INFO_KIND, "can", 4);
    const auto data = begin_nest(out, IFLA_INFO_DATA);
    can_bittiming bt{};
    bt.bitrate = bitrate;  // the kernel computes the timing from the bit rate
    put_attr(out, IFLA_CAN_BITTIMING, &bt, sizeof bt);
    can_ctrlmode cm{};
    // Both bits are in the mask, so a mode that isn't requested is switched off and not left as it
    // was.
    cm.mask = CAN_CTRLMODE_FD | CAN_CTRLMODE_LISTENONLY;
    cm.flags = (fd ? CAN_CTRLMODE_FD : 0u) | (listen_only ? CAN_CTRLMODE_LISTENONLY : 0u);
    put_attr(out, IFLA_CAN_CTRLMODE, &cm, sizeof cm);
    // The data bit rate applies to FD mode only; a value given without fd is left out.
    if (fd && data_bitrate) {
        can_bittiming dbt{};
        dbt.bitrate = *data_bitrate;
        put_attr(out, IFLA_CAN_DATA_BITTIMING, &dbt, sizeof dbt);
    }
    end_nest(out, data);
    end_nest(out, info);
    finish_request(out);
    return out;
}

std::expected<std::vector<LinkInfo>, std::string> dump_links() {
    auto sock = RouteSocket::open();
    if (!sock) return std::unexpected(sock.error());
    // NLM_F_DUMP asks for all interfaces, hence index 0; the answer ends with NLMSG_DONE.
    auto req = link_request_header(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 1, 0, 0, 0);
    finish_request(req);
    if (auto r = sock->send(req); !r) return std::unexpected("netlink: " + r.error());
    auto all = sock->collect([](const LinkParse& p) { return p.done; });
    if (!all) return std::unexpected(all.error());
    return std::move(all->links);
}

std::expected<LinkInfo, std::string> get_link(int ifindex) {
    auto sock = RouteSocket::open();
    if (!sock) return std::unexpected(sock.error());
    auto req = link_request_header(RTM_GETLINK, NLM_F_REQUEST, 1, ifindex, 0, 0);
    finish_request(req);
    if (auto r = sock->send(req); !r) return std::unexpected("netlink: " + r.error());
    // No acknowledgement is requested, so the first link ends the wait.
    auto all = sock->collect([](const LinkParse& p) { return p.done || !p.links.empty(); });
    if (!all) return std::unexpected(all.error());
    for (auto& l : all->links) {
        if (l.index == ifindex) return std::move(l);
    }
    return std::unexpected(std::string("no such interface"));
}

std::expected<void, std::string> set_link_up(int ifindex, bool up) {
    return request_with_ack(build_link_updown_request(ifindex, 2, up));
}

std::expected<void, std::string> configure_can_link(int ifindex, std::uint32_t bitrate, bool fd,
                                                    std::optional<std::uint32_t> data_bitrate, bool listen_only) {
    return request_with_ack(build_can_config_request(ifindex, 3, bitrate, fd, data_bitrate, listen_only));
}

}  // namespace qv::capture
