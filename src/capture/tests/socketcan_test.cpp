// SocketCAN: netlink parsing on hand-built messages, frame conversion, the
// receive loop through an AF_UNIX SOCK_SEQPACKET stand-in for a CAN socket,
// bus health, and (where the kernel has AF_CAN and vcan) a real raw socket.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "capture/live_source.hpp"
#include "capture/socketcan.hpp"
#include "test_support.hpp"

namespace qv::capture {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ManualClock;
using testing::RecordingSink;
using Bytes = std::vector<std::uint8_t>;

// ---- a message builder of the test's own ----------------------------------------

struct Msg {
    // The message so far. attr() and open() return offsets into it, not pointers, because
    // appending may move the storage.
    Bytes b;
    // Appends the object's bytes as they lie in memory, in the host byte order netlink uses. The
    // argument's type sets the width, hence the casts at the calls. No padding is added.
    template <class T>
    void raw(const T& v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        b.insert(b.end(), p, p + sizeof v);
    }
    // Netlink attributes start on four-byte boundaries, so the gap is filled with zeros.
    void pad() {
        while (b.size() % 4) b.push_back(0);
    }
    // An attribute with a payload; returns its offset.
    std::size_t attr(std::uint16_t type, const void* data, std::size_t len) {
        const std::size_t at = b.size();
        // The length covers the four-byte header and the payload but not the padding. "can0" with
        // its terminating zero is 5 bytes: length 9, while 12 bytes are used.
        raw(static_cast<std::uint16_t>(4 + len));
        raw(type);
        const auto* p = static_cast<const std::uint8_t*>(data);
        b.insert(b.end(), p, p + len);
        pad();
        return at;
    }
    // Starts a nested attribute with only its header, so its length is 4 until close() is called
    // with the returned offset. Attributes appended in between become its children.
    std::size_t open(std::uint16_t type) { return attr(type | NLA_F_NESTED, nullptr, 0); }
    void close(std::size_t at) {
        // Runs from the nest's header to the current end, so call it right after the last child;
        // anything appended later lies outside the nest.
        const auto len = static_cast<std::uint16_t>(b.size() - at);
        std::memcpy(b.data() + at, &len, 2);
    }
};

// Builds one whole link message: header, interface data, then the attributes the callback appends.
// The flags go into the header; NLM_F_MULTI marks a part of a longer dump.
Bytes newlink(int index, unsigned type, unsigned flags, const std::function<void(Msg&)>& attrs,
              std::uint16_t nl_flags = 0) {
    Msg m;
    nlmsghdr h{};
    h.nlmsg_type = RTM_NEWLINK;
    h.nlmsg_flags = nl_flags;
    m.raw(h);
    ifinfomsg ifi{};
    ifi.ifi_index = index;
    ifi.ifi_type = static_cast<unsigned short>(type);
    ifi.ifi_flags = flags;
    m.raw(ifi);
    attrs(m);
    // The total is known only now. It is patched over the first four bytes, where nlmsg_len sits.
    const auto len = static_cast<std::uint32_t>(m.b.size());
    std::memcpy(m.b.data(), &len, 4);
    return m.b;
}

// A hardware CAN link with every attribute these tests read back. The values differ from one
// another, so a mixed-up field shows in the expectations.
Bytes can0_message(std::uint16_t nl_flags = 0) {
    return newlink(
        5, ARPHRD_CAN, IFF_UP | IFF_RUNNING,
        [](Msg& m) {
            // Five bytes, because the name is sent with its terminating zero.
            m.attr(IFLA_IFNAME, "can0", 5);
            // 72 bytes, the size of a canfd_frame; a classic link has 16.
            const std::uint32_t mtu = CANFD_MTU;
            m.attr(IFLA_MTU, &mtu, 4);
            const auto info = m.open(IFLA_LINKINFO);
            m.attr(IFLA_INFO_KIND, "can", 4);
            const auto data = m.open(IFLA_INFO_DATA);
            can_bittiming bt{};
            bt.bitrate = 500000;
            bt.sample_point = 875;
            m.attr(IFLA_CAN_BITTIMING, &bt, sizeof bt);
            can_bittiming dbt{};
            dbt.bitrate = 2000000;
            m.attr(IFLA_CAN_DATA_BITTIMING, &dbt, sizeof dbt);
            // The mask comes first and the flags second. With all mask bits set, reading the wrong
            // word would give every mode instead of these three.
            can_ctrlmode cm{0xFFFFFFFF, CAN_CTRLMODE_FD | CAN_CTRLMODE_LISTENONLY | CAN_CTRLMODE_BERR_REPORTING};
            m.attr(IFLA_CAN_CTRLMODE, &cm, sizeof cm);
            const std::uint32_t state = CAN_STATE_ERROR_PASSIVE;
            m.attr(IFLA_CAN_STATE, &state, 4);
            // The transmit counter comes first: 130 for transmit, 7 for receive.
            can_berr_counter berr{130, 7};
            m.attr(IFLA_CAN_BERR_COUNTER, &berr, sizeof berr);
            // The data nest ends here because the device statistics that follow are its sibling
            // inside the link-info nest, not its child.
            m.close(data);
            // The order is bus errors, warnings, passives, bus-offs, lost arbitrations, restarts,
            // so the test expects 11 bus errors and 3 bus-offs.
            can_device_stats ds{11, 2, 1, 3, 4, 5};
            m.attr(IFLA_INFO_XSTATS, &ds, sizeof ds);
            m.close(info);
            rtnl_link_stats64 st{};
            st.rx_dropped = 9;
            st.rx_over_errors = 2;
            st.rx_fifo_errors = 1;
            st.tx_fifo_errors = 6;
            m.attr(IFLA_STATS64, &st, sizeof st);
        },
        nl_flags);
}

TEST(LinkMessages, HardwareCanLink) {
    auto parsed = parse_link_messages(can0_message());
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->links.size(), 1u);
    // Without NLM_F_MULTI one message is the whole answer, so no NLMSG_DONE is awaited.
    EXPECT_TRUE(parsed->done);
    const LinkInfo& l = parsed->links[0];
    EXPECT_TRUE(l.is_can());
    EXPECT_EQ(l.index, 5);
    EXPECT_EQ(l.name, "can0");
    EXPECT_EQ(l.kind, "can");
    EXPECT_EQ(l.bitrate, 500000u);
    EXPECT_EQ(l.data_bitrate, 2000000u);
    EXPECT_EQ(l.state, std::optional<std::uint32_t>(CAN_STATE_ERROR_PASSIVE));
    ASSERT_TRUE(l.berr);
    EXPECT_EQ(l.berr->first, 130);
    EXPECT_EQ(l.berr->second, 7);
    ASSERT_TRUE(l.device_stats);
    EXPECT_EQ(l.device_stats->bus_error, 11u);
    EXPECT_EQ(l.device_stats->bus_off, 3u);
    ASSERT_TRUE(l.stats);
    EXPECT_EQ(l.stats->rx_dropped, 9u);
    EXPECT_EQ(socketcan_interface_info_json(l).dump(),
              R"({"bitrate":500000,"fd_enabled":true,"listen_only":true,"data_bitrate":2000000})");
    // The receive overruns are a sum: rx_over_errors 2 plus rx_fifo_errors 1 gives 3. The null
    // argument means that no counts from received error frames are supplied, so the 11 comes from
    // the device statistics.
    EXPECT_EQ(bus_health_json(health_from_link(l, nullptr)).dump(),
              R"({"supported":true,"stale":false,"state":"error-passive","tx_error_counter":130,)"
              R"("rx_error_counter":7,"error_frames":11,"bus_off_events":3,"rx_overruns":3,"rx_dropped":9,)"
              R"("tx_overruns":6})");
}

TEST(LinkMessages, DumpWithVirtualAndOtherLinks) {
    Bytes dump = newlink(
        1, ARPHRD_LOOPBACK, IFF_UP, [](Msg& m) { m.attr(IFLA_IFNAME, "lo", 3); }, NLM_F_MULTI);
    // A virtual link has a kind but no data nest, hence no bit rate, state or counters. Its flags
    // are 0, and a link that is down is still reported.
    const Bytes vcan = newlink(
        7, ARPHRD_CAN, 0,
        [](Msg& m) {
            m.attr(IFLA_IFNAME, "vcan0", 6);
            const std::uint32_t mtu = CAN_MTU;
            m.attr(IFLA_MTU, &mtu, 4);
            const auto info = m.open(IFLA_LINKINFO);
            m.attr(IFLA_INFO_KIND, "vcan", 5);
            m.close(info);
        },
        NLM_F_MULTI);
    // The messages can be joined directly: each length is already a multiple of four.
    dump.insert(dump.end(), vcan.begin(), vcan.end());
    auto first = parse_link_messages(dump);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->done) << "a multi-part dump goes on until NLMSG_DONE";
    ASSERT_EQ(first->links.size(), 2u);
    EXPECT_FALSE(first->links[0].is_can());
    const LinkInfo& v = first->links[1];
    EXPECT_TRUE(v.is_can());
    EXPECT_EQ(v.kind, "vcan");
    // Absent values are left out of the JSON rather than written as zero or null.
    EXPECT_EQ(socketcan_interface_info_json(v).dump(), R"({"fd_enabled":false})");
    EXPECT_EQ(bus_health_json(health_from_link(v, nullptr)).dump(),
              R"({"supported":false,"stale":false,"state":"unknown"})");

    nlmsghdr done{NLMSG_HDRLEN, NLMSG_DONE, NLM_F_MULTI, 0, 0};
    // The end marker carries a four-byte status, zero here, after its 16-byte header: 20 bytes in
    // all.
    Bytes tail(NLMSG_HDRLEN + 4, 0);
    // Replaces the header-only length from the initializer, so the status word counts as part of
    // the message.
    done.nlmsg_len = static_cast<std::uint32_t>(tail.size());
    std::memcpy(tail.data(), &done, sizeof done);
    auto last = parse_link_messages(tail);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->done);
}

TEST(LinkMessages, MalformedInputIsRefusedNotReadPast) {
    const Bytes good = can0_message();
    // Every truncation of a valid message is refused or yields nothing, never a crash.
    for (std::size_t n = 1; n < good.size(); ++n) {
        Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        auto r = parse_link_messages(cut);
        if (r) {
            EXPECT_TRUE(r->links.empty()) << n;
        }
    }
    Bytes bad_attr = good;
    // The first attribute claims more bytes than the message has.
    const std::size_t first_attr = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
    // 65520 is far beyond the message but a multiple of four, so the size alone is wrong. The
    // message length in the header stays correct, which leaves the refusal to the attribute walk.
    const std::uint16_t huge = 0xFFF0;
    std::memcpy(bad_attr.data() + first_attr, &huge, 2);
    EXPECT_FALSE(parse_link_messages(bad_attr));

    Msg err;
    nlmsghdr h{};
    h.nlmsg_type = NLMSG_ERROR;
    err.raw(h);
    // An error message holds a negative errno, followed by the header of the request it answers.
    // The parser turns it into the system's text for EPERM.
    const std::int32_t code = -EPERM;
    err.raw(code);
    err.raw(nlmsghdr{});
    const auto len = static_cast<std::uint32_t>(err.b.size());
    std::memcpy(err.b.data(), &len, 4);
    auto e = parse_link_messages(err.b);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "Operation not permitted");
}

TEST(LinkMessages, ConfigurationRequestCarriesTheSettings) {
    // In order: interface index 5, sequence number 9, bit rate, FD on, data bit rate, listen-only
    // off.
    const Bytes req = build_can_config_request(5, 9, 250000, true, 4000000, false);
    nlmsghdr h;
    std::memcpy(&h, req.data(), sizeof h);
    EXPECT_EQ(h.nlmsg_len, req.size());
    EXPECT_EQ(h.nlmsg_type, RTM_NEWLINK);
    // NLM_F_ACK asks the kernel to answer on success too, so the sender can tell that the settings
    // were taken.
    EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(h.nlmsg_seq, 9u);
    // Read back with the parser: the same attributes a kernel reply carries.
    auto parsed = parse_link_messages(req);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->links.size(), 1u);
    const LinkInfo& l = parsed->links[0];
    EXPECT_EQ(l.index, 5);
    EXPECT_EQ(l.kind, "can");
    EXPECT_EQ(l.bitrate, 250000u);
    EXPECT_EQ(l.data_bitrate, 4000000u);
    // Only the FD flag is set; listen-only was passed as false and must not appear.
    EXPECT_EQ(l.ctrlmode, std::optional<std::uint32_t>(CAN_CTRLMODE_FD));

    // A data bit rate of 2000000 is passed although FD is off, to show that it is left out of the
    // message.
    auto classic = parse_link_messages(build_can_config_request(5, 1, 500000, false, 2000000, true));
    ASSERT_TRUE(classic);
    EXPECT_FALSE(classic->links[0].data_bitrate) << "no data bit rate for classic CAN";
    EXPECT_EQ(classic->links[0].ctrlmode, std::optional<std::uint32_t>(CAN_CTRLMODE_LISTENONLY));
}

TEST(LinkMessages, KernelDumpOfThisMachine) {
    auto links = dump_links();
    ASSERT_TRUE(links) << links.error();
    auto lo = std::find_if(links->begin(), links->end(), [](auto& l) { return l.name == "lo"; });
    // Every Linux network namespace has a loopback link, so this holds on machines without CAN
    // hardware too.
    ASSERT_NE(lo, links->end());
    EXPECT_EQ(lo->type, ARPHRD_LOOPBACK);
    EXPECT_FALSE(lo->is_can());
    auto names = list_socketcan_interfaces();
    ASSERT_TRUE(names) << names.error();
    // The list may be empty, and then the loop checks nothing. Each name returned must be found
    // again and be a CAN link.
    for (auto& n : *names) {
        auto l = find_socketcan_interface(n);
        ASSERT_TRUE(l);
        EXPECT_TRUE(l->is_can());
    }
    // Names the enumeration does not return are refused, also real non-CAN links.
    for (const char* name : {"", "lo", "can0; reboot", "../../etc"}) {
        // A machine could really have a CAN link of that name, and then the refusal would not
        // apply.
        if (std::find(names->begin(), names->end(), name) != names->end()) continue;
        auto l = find_socketcan_interface(name);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error(), std::string("SocketCAN interface not found: ") + name);
    }
}

// ---- frames ------------------------------------------------------------------------

Bytes classic_bytes(canid_t id, std::vector<std::uint8_t> data) {
    can_frame f{};
    f.can_id = id;
    // The length is stored as given, while the copy below stops at the 8 bytes the frame has room
    // for.
    f.len = static_cast<std::uint8_t>(data.size());
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 8), f.data);
    // The full 16 bytes whatever the data length, since a raw CAN socket delivers whole
    // structures.
    Bytes b(sizeof f);
    std::memcpy(b.data(), &f, sizeof f);
    return b;
}
Bytes fd_bytes(canid_t id, std::uint8_t flags, std::size_t len) {
    canfd_frame f{};
    f.can_id = id;
    f.len = static_cast<std::uint8_t>(len);
    f.flags = flags;
    // Capped at 64, so a frame that claims 65 bytes can be built without writing past the array.
    // Each byte holds its own index.
    for (std::size_t i = 0; i < std::min<std::size_t>(len, 64); ++i) f.data[i] = static_cast<std::uint8_t>(i);
    Bytes b(sizeof f);
    std::memcpy(b.data(), &f, sizeof f);
    return b;
}

TEST(CanFrameConversion, Table) {
    struct Case {
        const char* name;
        Bytes bytes;
        // Whether the conversion yields a frame at all. The fields after it are compared only when
        // it does.
        bool frame;
        std::uint32_t id;
        bool extended, fd, brs, esi;
        // The number of data bytes, not the four-bit code from the wire: 64 for a full FD frame.
        std::size_t dlc;
    };
    // The buffer size tells the kinds apart: 16 bytes is classic, 72 is FD, and 20 is neither. The
    // flag bits at the top of the id are stripped, so CAN_EFF_FLAG | 0x18DAF110 gives id
    // 0x18DAF110 with extended set. A remote request that states length 4 still yields no data
    // bytes.
    const Case cases[] = {
        {"standard", classic_bytes(0x123, {1, 2, 3}), true, 0x123, false, false, false, false, 3},
        {"extended id (EFF flag)", classic_bytes(CAN_EFF_FLAG | 0x18DAF110, {1}), true, 0x18DAF110, true, false, false,
         false, 1},
        {"remote request has no data", classic_bytes(CAN_RTR_FLAG | 0x10, {0, 0, 0, 0}), true, 0x10, false, false,
         false, false, 0},
        {"FD 64 bytes", fd_bytes(0x55, 0, 64), true, 0x55, false, true, false, false, 64},
        {"FD with BRS and ESI", fd_bytes(CAN_EFF_FLAG | 0x1ABCDE, CANFD_BRS | CANFD_ESI, 12), true, 0x1ABCDE, true,
         true, true, true, 12},
        {"FD length past 64", fd_bytes(0x55, 0, 65), false, 0, false, false, false, false, 0},
        {"classic length past 8", classic_bytes(0x1, {}), false, 0, false, false, false, false, 0},
        {"error frame", classic_bytes(CAN_ERR_FLAG | CAN_ERR_ACK, {0, 0, 0, 0, 0, 0, 0, 0}), false, 0, false, false,
         false, false, 0},
        {"odd size", Bytes(20, 0), false, 0, false, false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.bytes;
        // Offset 4 is the length byte, right behind the four-byte id; 9 is one more than a classic
        // frame can hold.
        if (std::string_view(c.name) == "classic length past 8") bytes[4] = 9;
        auto f = convert_can_frame(bytes, 1234);
        ASSERT_EQ(f.has_value(), c.frame);
        if (!f) continue;
        EXPECT_EQ(f->timestamp_us, 1234u);
        EXPECT_EQ(f->id, c.id);
        EXPECT_EQ(f->extended, c.extended);
        EXPECT_EQ(f->is_fd, c.fd);
        EXPECT_EQ(f->bitrate_switch, c.brs);
        EXPECT_EQ(f->error_state_indicator, c.esi);
        EXPECT_EQ(f->data.size(), c.dlc);
    }
}

TEST(CanFrameConversion, ErrorFramesFeedTheCounters) {
    CanErrorCounts counts;
    // One error frame can report several classes at once. The detail of the controller class is in
    // data byte 1, here a receive overflow.
    Bytes ctrl =
        classic_bytes(CAN_ERR_FLAG | CAN_ERR_CRTL | CAN_ERR_PROT, {0, CAN_ERR_CRTL_RX_OVERFLOW, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(convert_can_frame(ctrl, 1, &counts));
    EXPECT_FALSE(convert_can_frame(classic_bytes(CAN_ERR_FLAG | CAN_ERR_ACK, {0, 0, 0, 0, 0, 0, 0, 0}), 1, &counts));
    EXPECT_FALSE(convert_can_frame(classic_bytes(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {0, 0, 0, 0, 0, 0, 0, 0}), 1, &counts));
    // Three frames were fed in, so the total is 3, although the first of them raised both the
    // protocol and the overflow count.
    EXPECT_EQ(counts.error_frames, 3u);
    EXPECT_EQ(counts.ack_errors, 1u);
    EXPECT_EQ(counts.protocol_errors, 1u);
    EXPECT_EQ(counts.bus_off, 1u);
    EXPECT_EQ(counts.rx_overflows, 1u);
}

// ---- the receive loop through a stand-in channel --------------------------------

class SocketCanReceiver : public ::testing::Test {
protected:
    // SOCK_SEQPACKET keeps message boundaries, so one send is one read, as with a CAN socket. A
    // stream socket could merge or split frames.
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0); }
    void TearDown() override {
        // Disconnecting comes before the join, as it is what tells a running receiver to end.
        disconnect_source(state);
        if (thread.joinable()) thread.join();
        // Only the test's end is closed here; the other went to the channel. A value of -1 means
        // that the test has closed it already.
        if (fds[1] >= 0) ::close(fds[1]);
    }
    // Claims the source, runs the receiver on its own thread and returns once the receiver has
    // reported its start. The clock is used by reference there and must outlive the thread.
    void start(Clock& clock) {
        auto control = source_control(state);
        // Claiming gives a generation number, and the handles passed to the receiver are made for
        // exactly that claim.
        auto gen = claim_source(state, *control);
        ASSERT_TRUE(gen);
        SocketCanReceiverSetup setup{"vcan-test", SourceHandles::from(state, control, *gen), &sink,
                                     std::make_shared<CanErrorCounts>(), log.fn()};
        // The thread refers to this local promise, so start() must wait for the answer before it
        // returns.
        std::promise<std::expected<void, std::string>> started;
        auto answer = started.get_future();
        // The setup is copied into the thread, while the clock and the promise are shared by
        // reference.
        thread = std::thread([this, setup, &clock, &started] {
            FdCanChannel channel{Socket(fds[0])};
            run_socketcan_receiver(setup, channel, clock, [&](auto r) { started.set_value(r); });
        });
        auto r = answer.get();
        ASSERT_TRUE(r) << r.error();
    }
    void send(const Bytes& b) { ASSERT_EQ(::send(fds[1], b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }

    int fds[2] = {-1, -1};
    std::thread thread;
    core::AppState state;
    RecordingSink sink;
    testing::LogLines log;
};

TEST_F(SocketCanReceiver, FramesBatchesAndStatusReports) {
    // Time moves only when the test advances this clock, which puts the batch and status intervals
    // under its control.
    ManualClock clock;
    start(clock);
    // Read without waiting: the first status is already in the sink when the receiver reports its
    // start.
    const json first = sink.events().front().payload;
    EXPECT_EQ(first, json::parse(R"({"active":true,"connected":true,"host":"vcan-test","port":0,)"
                                 R"("frames_received":0,"bytes_received":0,"connection_type":"socketcan"})"));
    send(classic_bytes(0x100, {1, 2}));
    send(fd_bytes(CAN_EFF_FLAG | 0x200, CANFD_BRS, 64));
    send(classic_bytes(CAN_ERR_FLAG | CAN_ERR_ACK, {0, 0, 0, 0, 0, 0, 0, 0}));
    // Wait until all three messages are read (the byte count includes the error frame).
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (state.bytes_received->get() < 16 + 72 + 16 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(state.bytes_received->get(), 16u + 72u + 16u);
    // The error frame counts in the bytes, 16 + 72 + 16 = 104, but not in the frames.
    EXPECT_EQ(state.frames_received->get(), 2u);
    EXPECT_TRUE(sink.named("can-frame-batch").empty()) << "the clock stands: no batch yet";
    // Advancing by 33 ms is enough to make the pending batch due.
    clock.advance(33ms);
    ASSERT_TRUE(sink.wait_frames(2));
    const json batch = sink.named("can-frame-batch")[0].payload;
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]["id"], 0x100);
    EXPECT_EQ(batch[1]["id"], 0x200);
    EXPECT_EQ(batch[1]["extended"], true);
    EXPECT_EQ(batch[1]["is_fd"], true);
    EXPECT_EQ(batch[1]["bitrate_switch"], true);
    EXPECT_EQ(batch[1]["dlc"], 64);

    clock.advance(500ms);
    // The first status reported 0 frames, so asking for 2 makes sure that a later report has
    // arrived.
    ASSERT_TRUE(sink.wait_until([](auto& ev) {
        return testing::has_event(ev, "connection-status", [](auto& p) { return p["frames_received"] == 2; });
    }));

    disconnect_source(state);
    // Joined before the events are read, so that the last event really is the final one.
    thread.join();
    const json last = sink.events().back().payload;
    // The final status clears the host but keeps the totals and the connection type.
    EXPECT_EQ(last, json::parse(R"({"active":false,"connected":false,"host":"","port":0,)"
                                R"("frames_received":2,"bytes_received":104,"connection_type":"socketcan"})"));
}

TEST_F(SocketCanReceiver, ChannelFailureEndsTheConnection) {
    // The real clock, because here the receiver has to get along without the test advancing time.
    start(system_clock());
    send(classic_bytes(0x1, {9}));
    ::close(fds[1]);
    // Marks the descriptor as closed, so that TearDown does not close the number a second time.
    fds[1] = -1;
    thread.join();
    EXPECT_FALSE(state.active->load());
    const auto events = sink.events();
    ASSERT_GE(events.size(), 3u);
    // The frame sent just before the close must not be lost: its batch goes out ahead of the final
    // status.
    EXPECT_EQ(events[events.size() - 2].name, "can-frame-batch");
    EXPECT_EQ(events.back().payload["active"], false);
    EXPECT_EQ(log.get(), std::vector<std::string>{"[socketcan] vcan-test: channel closed"});
}

// ---- the command bodies with a stand-in interface --------------------------------

LinkInfo fake_can(const std::string& name) {
    LinkInfo l;
    // The openers and readers below check for this index, which shows that it is carried through
    // from the lookup.
    l.index = 42;
    l.type = ARPHRD_CAN;
    l.flags = IFF_UP;
    l.name = name;
    l.kind = "can";
    l.bitrate = 500000;
    l.ctrlmode = 0;
    l.state = CAN_STATE_ERROR_ACTIVE;
    // Counters of zero are still a reading, unlike an empty optional, which means that none was
    // supplied.
    l.berr = std::pair<std::uint16_t, std::uint16_t>{0, 0};
    return l;
}

TEST(ConnectSocketCan, SetsTheSourceAndRefusesASecond) {
    core::AppState state;
    RecordingSink sink;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    // Stands in for the kernel lookup and knows only "can7", so the test needs no CAN interface.
    auto find = [](const std::string& name) -> std::expected<LinkInfo, std::string> {
        if (name != "can7") return std::unexpected("SocketCAN interface not found: " + name);
        return fake_can(name);
    };
    int opened = fds[0];
    auto opener = [&](const LinkInfo& l) -> std::expected<std::unique_ptr<CanChannel>, std::string> {
        EXPECT_EQ(l.index, 42);
        // The exchange hands the descriptor out once. A second call would get -1 instead of a
        // second owner of the same descriptor.
        return std::make_unique<FdCanChannel>(Socket(std::exchange(opened, -1)));
    };
    SocketCanRequest req{"can7", 500000, core::CanBusMode::classic, std::nullopt, std::nullopt};
    auto r = connect_socketcan_source(state, sink, req, opener, find);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(state.active->load());
    EXPECT_EQ(state.connection_type->get(), core::ConnectionType::socketcan);
    EXPECT_EQ(state.host->get(), "can7");
    EXPECT_EQ(state.port->get(), 0);
    // The interface is found, so the refusal comes from the source that is already active.
    EXPECT_EQ(connect_socketcan_source(state, sink, req, opener, find).error(), "ERR_ALREADY_CONNECTED");
    // The source is still active, yet the unknown name is what gets reported: the lookup comes
    // before the check for a running connection.
    EXPECT_EQ(connect_socketcan_source(state, sink, {"can8", 500000}, opener, find).error(),
              "SocketCAN interface not found: can8");

    // Health comes from the live interface's controller.
    auto reading = fake_can("can7");
    reading.state = CAN_STATE_BUS_OFF;
    // A transmit count above 255 is what puts a controller into bus-off, so 256 fits the state and
    // needs more than eight bits.
    reading.berr = std::pair<std::uint16_t, std::uint16_t>{256, 12};
    auto ok = [&](int index) -> std::expected<LinkInfo, std::string> {
        // Health is read by the index kept from the connect, not by looking the name up again.
        EXPECT_EQ(index, 42);
        return reading;
    };
    auto h = current_bus_health(state, ok);
    EXPECT_TRUE(h.supported);
    EXPECT_FALSE(h.stale);
    EXPECT_EQ(h.state, "bus-off");
    EXPECT_EQ(h.tx_error_counter, 256u);
    auto broken = [](int) -> std::expected<LinkInfo, std::string> {
        return std::unexpected(std::string("No such device"));
    };
    // Relies on the good reading just before: a failed read falls back to the last values and sets
    // "stale" beside the error text.
    h = current_bus_health(state, broken);
    EXPECT_TRUE(h.supported);
    EXPECT_TRUE(h.stale) << "the last good reading, marked old";
    EXPECT_EQ(h.state, "bus-off");
    EXPECT_EQ(h.status_error, "Failed to read CAN controller status of can7: No such device");

    disconnect_source(state);
    // The state and the sink are locals of this test, so the receiver must be finished before they
    // go out of scope. It also makes the last event below the final status.
    EXPECT_TRUE(wait_sources_idle(*source_control(state), 120s));
    ::close(fds[1]);
    EXPECT_EQ(sink.events().back().payload["connection_type"], "socketcan");
    EXPECT_EQ(sink.events().back().payload["active"], false);
}

TEST(BusHealth, OtherSourcesHaveNoControllerStatus) {
    core::AppState state;
    for (auto type : {core::ConnectionType::tcp, core::ConnectionType::j2534}) {
        state.connection_type->set(type);
        // The same answer a virtual CAN link gives: unsupported is reported as a normal result,
        // not as an error.
        EXPECT_EQ(bus_health_json(current_bus_health(state)).dump(),
                  R"({"supported":false,"stale":false,"state":"unknown"})");
    }
}

TEST(BusHealth, StateNames) {
    // Covers the defined states, a number outside them (99) and no state at all; the last two both
    // give "unknown".
    const std::pair<std::optional<std::uint32_t>, const char*> cases[] = {{CAN_STATE_ERROR_ACTIVE, "error-active"},
                                                                          {CAN_STATE_ERROR_WARNING, "error-warning"},
                                                                          {CAN_STATE_ERROR_PASSIVE, "error-passive"},
                                                                          {CAN_STATE_BUS_OFF, "bus-off"},
                                                                          {CAN_STATE_STOPPED, "stopped"},
                                                                          {CAN_STATE_SLEEPING, "sleeping"},
                                                                          {99u, "unknown"},
                                                                          {std::nullopt, "unknown"}};
    // Compares the text, since comparing the returned pointers would only compare addresses.
    for (auto [state, name] : cases) EXPECT_STREQ(can_state_name(state), name);
}

// ---- a real CAN socket, where the kernel has one ---------------------------------

TEST(RawCanSocket, ReceivesFramesWithKernelTimestamps) {
    // A probe only: without AF_CAN in the kernel the socket call fails and the test is skipped
    // with the reason.
    const int probe = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (probe < 0) GTEST_SKIP() << "AF_CAN is not available in this kernel (" << std::strerror(errno) << ")";
    ::close(probe);
    // Filled in on the thread and judged after the join, because a skip or an assertion inside the
    // lambda would leave only the lambda.
    std::string skip, error;
    std::optional<core::CanFrame> got;
    // A thread of its own, since unshare moves just the calling thread into the new network
    // namespace and the other tests must stay in theirs.
    std::thread([&] {
        // The order matters: the shell started by system() inherits this thread's namespace, so
        // vcan0 is created inside the new one and not on the host.
        if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link add vcan0 type vcan && ip link set vcan0 up") != 0) {
            skip = "cannot create a vcan interface here";
            return;
        }
        auto link = find_socketcan_interface("vcan0");
        if (!link) return void(error = link.error());
        auto rx = open_can_raw_socket(link->index);
        // A second socket for sending, because by default a raw CAN socket does not receive its
        // own frames, while other sockets on the same interface do.
        auto tx = open_can_raw_socket(link->index);
        if (!rx || !tx) return void(error = rx ? tx.error() : rx.error());
        const Bytes f = classic_bytes(0x321, {7, 8});
        if (::write(tx->fd(), f.data(), f.size()) != static_cast<ssize_t>(f.size())) return void(error = "write");
        FdCanChannel channel(std::move(*rx));
        std::vector<RawCanMessage> msgs(4);
        auto r = channel.read(msgs, 1000ms);
        if (r.status != ReadStatus::data) return void(error = "no frame");
        // Only the first msgs[0].size bytes are passed on, since the conversion goes by the
        // buffer's size.
        got = convert_can_frame({msgs[0].bytes.data(), msgs[0].size}, msgs[0].timestamp_us);
    }).join();
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, 0x321u);
    // Microseconds since 1970, here 1.6 billion seconds. A missing stamp, or one counted from
    // boot, would be far smaller.
    EXPECT_GT(got->timestamp_us, 1'600'000'000'000'000u);
}

}  // namespace
}  // namespace qv::capture
