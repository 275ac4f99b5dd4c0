// Ethernet, IP and transport header slicing with bounds-checked reads.
//
// Accepted: Ethernet II, with any number of 802.1Q / 802.1ad VLAN tags, carrying
// IPv4 (header length from IHL), IPv6 (fixed header; extension headers are
// walked for hop-by-hop, routing, destination options and fragments), or ARP;
// then TCP (header length from the data offset), UDP (8-byte header) or ICMP.
// Later fragments of an IP packet carry no transport header and are returned
// without one; fragments are not reassembled.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qv::pcapng {

enum class NetKind { None, Ipv4, Ipv6, Arp };
enum class TransportKind { None, Tcp, Udp, Icmp };

struct SlicedPacket {
    NetKind net = NetKind::None;
    std::array<std::uint8_t, 16> src{}, dst{};  // 4 or 16 bytes used
    TransportKind transport = TransportKind::None;
    std::uint16_t src_port = 0, dst_port = 0;
    std::span<const std::uint8_t> payload;  // TCP or UDP payload
};

// Returns none when the packet cannot be sliced (too short, bad header lengths).
std::optional<SlicedPacket> slice_ethernet(std::span<const std::uint8_t> frame);

// Canonical text: dotted decimal for IPv4, RFC 5952 for IPv6 (lower-case hex,
// the longest run of two or more zero groups as "::", first run on ties,
// IPv4-mapped addresses as ::ffff:a.b.c.d).
std::string format_ipv4(const std::uint8_t* a);
std::string format_ipv6(const std::uint8_t* a);

}  // namespace qv::pcapng
