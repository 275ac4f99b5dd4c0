// Builds small pcapng captures for tests: sections, interfaces with options,
// enhanced packets carrying Ethernet/IPv4/IPv6/TCP/UDP frames.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::pcapng::testing {

using Bytes = std::vector<std::uint8_t>;

class PcapngWriter {
public:
    PcapngWriter& section();
    // `tsresol`/`tsoffset` < 0 leave the option out.
    PcapngWriter& interface(std::uint16_t link_type, const std::string& name = "", int tsresol = -1,
                            long long tsoffset = 0);
    PcapngWriter& packet(std::uint32_t interface_id, std::uint64_t ts, const Bytes& data);
    // A block of an arbitrary type and total length (padding with zeros).
    PcapngWriter& raw_block(std::uint32_t type, std::uint32_t total_length);
    const Bytes& bytes() const { return out_; }
    void write_to(const std::string& path) const;

private:
    Bytes out_;
};

Bytes ipv4(std::array<std::uint8_t, 4> a);
Bytes ipv6(const std::string& text);  // via inet_pton
// Ethernet II + IPv4/IPv6 (chosen by address size) + TCP or UDP with payload.
Bytes tcp_frame(const Bytes& src, const Bytes& dst, std::uint16_t sport, std::uint16_t dport, const Bytes& payload);
// The same with the segment's sequence and acknowledgement numbers, for
// captures whose TCP streams must read as valid (no retransmissions).
Bytes tcp_frame(const Bytes& src, const Bytes& dst, std::uint16_t sport, std::uint16_t dport, const Bytes& payload,
                std::uint32_t seq, std::uint32_t ack);
Bytes udp_frame(const Bytes& src, const Bytes& dst, std::uint16_t sport, std::uint16_t dport, const Bytes& payload);
// A DoIP diagnostic message (type 0x8001) and a generic DoIP message.
Bytes doip_diag(std::uint16_t source, std::uint16_t target, const Bytes& data);
Bytes doip_message(std::uint16_t type, const Bytes& payload);
Bytes hsfz_message(std::uint16_t control, std::uint8_t source, std::uint8_t target, const Bytes& data);
std::string temp_path(const std::string& name);

}  // namespace qv::pcapng::testing
