/*
 * Walks an Ethernet frame from the outer header inwards and fills one SlicedPacket, returning it
 * once a layer offers nothing more to read. Lengths taken from headers are checked against, or
 * clamped to, the bytes at hand before they are used. Nullopt therefore means a cut or
 * inconsistent header, while NetKind::None or TransportKind::None marks a layer that is simply not
 * read. The payload points into the caller's frame and must not outlive it.
 */
#include "slicer.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qv::pcapng {
namespace {
std::uint16_t read_be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

std::optional<SlicedPacket> slice_transport(SlicedPacket out, std::uint8_t proto, std::span<const std::uint8_t> t) {
    switch (proto) {
    case 6: {  // TCP
        if (t.size() < 20) return std::nullopt;
        // The upper four bits count 32-bit words: 0x50 gives 5 * 4 = 20 bytes, the minimum, and
        // larger values skip the options.
        const std::size_t hl = std::size_t(t[12] >> 4) * 4;
        if (hl < 20 || hl > t.size()) return std::nullopt;
        out.transport = TransportKind::Tcp;
        out.src_port = read_be16(t.data());
        out.dst_port = read_be16(t.data() + 2);
        out.payload = t.subspan(hl);
        return out;
    }
    case 17: {  // UDP
        if (t.size() < 8) return std::nullopt;
        out.transport = TransportKind::Udp;
        out.src_port = read_be16(t.data());
        out.dst_port = read_be16(t.data() + 2);
        // The UDP length field is not consulted; the payload ends where the IP packet does.
        out.payload = t.subspan(8);
        return out;
    }
    case 1:
    case 58:
        if (t.size() < 8) return std::nullopt;
        // Ports stay 0 and the payload stays empty.
        out.transport = TransportKind::Icmp;
        return out;
    default:
        return out;  // a network layer with a transport we do not read
    }
}
}  // namespace

std::optional<SlicedPacket> slice_ethernet(std::span<const std::uint8_t> f) {
    if (f.size() < 14) return std::nullopt;
    std::size_t off = 12;
    std::uint16_t ethertype = read_be16(f.data() + off);
    while (ethertype == 0x8100 || ethertype == 0x88A8 || ethertype == 0x9100) {
        // The bound covers the 4-byte tag and the type behind it. One tag moves the type from
        // offset 12 to 16.
        if (f.size() < off + 4 + 2) return std::nullopt;
        off += 4;
        ethertype = read_be16(f.data() + off);
    }
    auto rest = f.subspan(off + 2);
    SlicedPacket out;
    if (ethertype == 0x0800) {
        if (rest.size() < 20 || (rest[0] >> 4) != 4) return std::nullopt;
        const std::size_t ihl = std::size_t(rest[0] & 0x0F) * 4;
        const std::size_t total = read_be16(rest.data() + 2);
        // With both total and the bytes at hand no smaller than ihl, end - ihl below cannot wrap.
        // A capture shorter than total is accepted.
        if (ihl < 20 || total < ihl || rest.size() < ihl) return std::nullopt;
        // Ethernet pads short frames; the IP total length says where the packet ends.
        const std::size_t end = std::min(total, rest.size());
        out.net = NetKind::Ipv4;
        std::copy_n(rest.data() + 12, 4, out.src.begin());
        std::copy_n(rest.data() + 16, 4, out.dst.begin());
        const std::uint16_t frag = read_be16(rest.data() + 6);
        // The low 13 bits are the fragment offset. A first fragment has offset 0 and goes on to
        // its transport header.
        if ((frag & 0x1FFF) != 0) return out;  // a later fragment: no transport header
        return slice_transport(out, rest[9], rest.subspan(ihl, end - ihl));
    }
    if (ethertype == 0x86DD) {
        if (rest.size() < 40 || (rest[0] >> 4) != 6) return std::nullopt;
        out.net = NetKind::Ipv6;
        std::copy_n(rest.data() + 8, 16, out.src.begin());
        std::copy_n(rest.data() + 24, 16, out.dst.begin());
        // The IPv6 length field leaves out the fixed 40-byte header, so it is added before
        // clamping.
        const std::size_t end = std::min<std::size_t>(40 + read_be16(rest.data() + 4), rest.size());
        std::uint8_t next = rest[6];
        std::size_t pos = 40;
        // Bounds the walk to eight extension headers. If another follows, slice_transport does not
        // know its number and returns the packet without a transport.
        for (int guard = 0; guard < 8; ++guard) {
            if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
                if (end < pos + 8) return std::nullopt;
                // The length byte counts 8-byte units after the first: 0 means 8 bytes, 2 means
                // 24.
                const std::size_t len = (std::size_t(rest[pos + 1]) + 1) * 8;
                if (end < pos + len) return std::nullopt;
                next = rest[pos];
                pos += len;
            } else if (next == 44) {  // fragment
                if (end < pos + 8) return std::nullopt;
                const std::uint16_t off_flags = read_be16(rest.data() + pos + 2);
                next = rest[pos];
                pos += 8;
                // The mask leaves the offset and drops the more-fragments flag, so a first
                // fragment continues.
                if ((off_flags & 0xFFF8) != 0) return out;
            } else {
                break;
            }
        }
        return slice_transport(out, next, rest.subspan(pos, end - pos));
    }
    if (ethertype == 0x0806) {
        if (rest.size() < 28) return std::nullopt;
        out.net = NetKind::Arp;
        // The ARP addresses are not extracted; src and dst stay zero.
        return out;
    }
    return out;  // another network protocol: nothing to read
}

std::string format_ipv4(const std::uint8_t* a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string format_ipv6(const std::uint8_t* a) {
    std::uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = read_be16(a + 2 * i);
    // IPv4-mapped (::ffff:a.b.c.d) keeps its dotted tail.
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF)
        return "::ffff:" + format_ipv4(a + 12);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // The strict comparison keeps the first of equal runs. For 2001:0:0:1:0:0:0:1 the run of
        // two at group 1 gives way to the run of three at group 4.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best = -1;  // a single zero group is not shortened
    std::string s;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            s += "::";
            // Leaves i on the last group of the run, and the loop's increment steps past it.
            i += best_len - 1;
            continue;
        }
        // No separator is added at the start or directly after "::".
        if (!s.empty() && s.back() != ':') s += ':';
        s += fmt::format("{:x}", g[i]);
    }
    return s;
}

}  // namespace qv::pcapng
