/*
 * Builds pcapng captures in memory, byte by byte. Data is wrapped from the inside out: a
 * diagnostic message can become the payload of a TCP or UDP segment, which goes into an IP packet,
 * an Ethernet frame and finally a packet block appended to the writer's buffer. Block and option
 * fields are little-endian while network headers are big-endian, so the two families of integer
 * helpers are not interchangeable. A readable capture needs section() first, then interface(),
 * then the packets that refer to it; the code does not enforce this order.
 */
#include "pcapng_writer.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qv::pcapng::testing {
namespace {
void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void le16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void be16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
void be32(Bytes& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}
// Pads to a multiple of 4 counted from the start of the buffer, so a field ends up aligned only if
// it also began on a multiple of 4.
void pad4(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}
// The length stands on both sides of the body so that a reader can walk blocks in either
// direction. It includes the 12 framing bytes: the 16-byte section body gives 28. Callers pad the
// body beforehand.
void block(Bytes& out, std::uint32_t type, const Bytes& body) {
    const std::uint32_t total = std::uint32_t(12 + body.size());
    le32(out, type);
    le32(out, total);
    out.insert(out.end(), body.begin(), body.end());
    le32(out, total);
}
// The stored length is the value's size before padding: a one-byte value has length 1 and is
// followed by three zeros.
void option(Bytes& b, std::uint16_t code, const Bytes& value) {
    le16(b, code);
    le16(b, std::uint16_t(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    pad4(b);
}
std::uint16_t checksum_unused() { return 0; }
// Only the size of `src` picks the IP version, so `dst` must be of the same family. The matching
// Ethernet type is handed back through `ethertype`.
Bytes ip_and_transport(const Bytes& src, const Bytes& dst, std::uint8_t proto, const Bytes& transport,
                       std::uint16_t& ethertype) {
    Bytes ip;
    if (src.size() == 4) {
        ethertype = 0x0800;
        ip = {0x45, 0x00};
        // IPv4 counts its own 20-byte header here, while IPv6 below counts only what follows its
        // header: an 11-byte UDP datagram gives 31 and 11.
        be16(ip, std::uint16_t(20 + transport.size()));
        ip.insert(ip.end(), {0x00, 0x01, 0x40, 0x00, 64, proto, 0, 0});
        ip.insert(ip.end(), src.begin(), src.end());
        ip.insert(ip.end(), dst.begin(), dst.end());
    } else {
        ethertype = 0x86DD;
        ip = {0x60, 0, 0, 0};
        be16(ip, std::uint16_t(transport.size()));
        ip.push_back(proto);
        ip.push_back(64);
        ip.insert(ip.end(), src.begin(), src.end());
        ip.insert(ip.end(), dst.begin(), dst.end());
    }
    ip.insert(ip.end(), transport.begin(), transport.end());
    return ip;
}
Bytes ethernet(std::uint16_t ethertype, const Bytes& payload) {
    Bytes f = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
    be16(f, ethertype);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}
}  // namespace

PcapngWriter& PcapngWriter::section() {
    Bytes body;
    // Stored little-endian, this magic tells a reader the byte order of the section.
    le32(body, 0x1A2B3C4D);
    le16(body, 1);
    le16(body, 0);
    for (int i = 0; i < 8; ++i) body.push_back(0xFF);  // section length unknown
    block(out_, 0x0A0D0D0A, body);
    return *this;
}

PcapngWriter& PcapngWriter::interface(std::uint16_t link_type, const std::string& name, int tsresol,
                                      long long tsoffset) {
    Bytes body;
    le16(body, link_type);
    le16(body, 0);
    le32(body, 262144);
    if (!name.empty()) option(body, 2, Bytes(name.begin(), name.end()));
    if (tsresol >= 0) option(body, 9, Bytes{std::uint8_t(tsresol)});
    // Zero writes no option. A negative offset is stored in two's complement, so -1 becomes eight
    // 0xFF bytes.
    if (tsoffset != 0) {
        Bytes v;
        for (int i = 0; i < 8; ++i) v.push_back(std::uint8_t(static_cast<unsigned long long>(tsoffset) >> (8 * i)));
        option(body, 14, v);
    }
    option(body, 0, {});
    block(out_, 1, body);
    return *this;
}

PcapngWriter& PcapngWriter::packet(std::uint32_t interface_id, std::uint64_t ts, const Bytes& data) {
    Bytes body;
    le32(body, interface_id);
    // The high half of the timestamp comes first although each half is little-endian: 0x100000002
    // is stored as 1, then 2.
    le32(body, std::uint32_t(ts >> 32));
    le32(body, std::uint32_t(ts));
    // Captured and original length are equal because nothing is cut off; both leave out the
    // padding added below.
    le32(body, std::uint32_t(data.size()));
    le32(body, std::uint32_t(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    pad4(body);
    block(out_, 6, body);
    return *this;
}

PcapngWriter& PcapngWriter::raw_block(std::uint32_t type, std::uint32_t total_length) {
    le32(out_, type);
    le32(out_, total_length);
    // The 12 bytes taken off are the type and the two lengths: a total of 32 leaves 20 zeros, and
    // 12 is the smallest valid total.
    out_.resize(out_.size() + total_length - 12, 0);
    le32(out_, total_length);
    return *this;
}

void PcapngWriter::write_to(const std::string& path) const {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out_.data()), std::streamsize(out_.size()));
    // One check covers both steps, since a stream that failed to open stays failed through the
    // write.
    if (!f) throw std::runtime_error("cannot write " + path);
}

Bytes ipv4(std::array<std::uint8_t, 4> a) { return Bytes(a.begin(), a.end()); }
Bytes ipv6(const std::string& text) {
    Bytes b(16);
    if (inet_pton(AF_INET6, text.c_str(), b.data()) != 1) throw std::runtime_error("bad IPv6 " + text);
    return b;
}

Bytes tcp_frame(const Bytes& src, const Bytes& dst, std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
    return tcp_frame(src, dst, sport, dport, payload, 1, 0);
}

Bytes tcp_frame(const Bytes& src, const Bytes& dst, std::uint16_t sport, std::uint16_t dport, const Bytes& payload,
                std::uint32_t seq, std::uint32_t ack) {
    Bytes tcp;
    be16(tcp, sport);
    be16(tcp, dport);
    be32(tcp, seq);
    be32(tcp, ack);
    // A header of five 32-bit words (0x50) without options, PSH and ACK set (0x18), a window of
    // 4096, and zero for checksum and urgent pointer.
    tcp.insert(tcp.end(), {0x50, 0x18, 0x10, 0x00, 0, 0, 0, 0});
    tcp.insert(tcp.end(), payload.begin(), payload.end());
    std::uint16_t ethertype = 0;
    (void)checksum_unused;
    Bytes ip = ip_and_transport(src, dst, 6, tcp, ethertype);
    return ethernet(ethertype, ip);
}

Bytes udp_frame(const Bytes& src, const Bytes& dst, std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
    Bytes udp;
    be16(udp, sport);
    be16(udp, dport);
    be16(udp, std::uint16_t(8 + payload.size()));
    be16(udp, 0);
    udp.insert(udp.end(), payload.begin(), payload.end());
    std::uint16_t ethertype = 0;
    Bytes ip = ip_and_transport(src, dst, 17, udp, ethertype);
    return ethernet(ethertype, ip);
}

Bytes doip_message(std::uint16_t type, const Bytes& payload) {
    Bytes m = {0x02, 0xFD};
    be16(m, type);
    be32(m, std::uint32_t(payload.size()));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

Bytes doip_diag(std::uint16_t source, std::uint16_t target, const Bytes& data) {
    Bytes p;
    be16(p, source);
    be16(p, target);
    p.insert(p.end(), data.begin(), data.end());
    // The addresses are part of the payload, so 3 data bytes give a length field of 7.
    return doip_message(0x8001, p);
}

Bytes hsfz_message(std::uint16_t control, std::uint8_t source, std::uint8_t target, const Bytes& data) {
    Bytes m;
    // Counts the two address bytes and the data but not the control word: 3 data bytes give 5.
    be32(m, std::uint32_t(2 + data.size()));
    be16(m, control);
    m.push_back(source);
    m.push_back(target);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

std::string temp_path(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    // The process id keeps test programs running in parallel apart; within one process the same
    // name gives the same path.
    return std::string(dir && *dir ? dir : "/tmp") + "/qv-pcapng-" + std::to_string(::getpid()) + "-" + name;
}

}  // namespace qv::pcapng::testing
