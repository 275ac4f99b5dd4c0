// Analysis of pcapng captures of vehicle diagnostics over Ethernet: follows
// every TCP connection, cuts DoIP and HSFZ diagnostic messages out of the
// streams and summarises the capture.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::pcapng {

struct IsoTpMessage {
    std::uint64_t timestamp_us = 0;
    std::uint32_t txId = 0;
    std::uint32_t rxId = 0;
    std::string direction;  // "request" or "response"
    std::vector<std::uint8_t> data;
    // frameCount is always 1, complete always true, frameIndices always empty.
};

struct PcapngMetadata {
    std::string protocol = "unknown";  // "doip", "hsfz", "mixed", "unknown"
    std::uint64_t packetCount = 0;
    std::uint64_t messageCount = 0;
    std::optional<std::string> captureStart, captureEnd, duration;
    std::vector<std::string> sourceIps, destIps, ecuAddresses, interfaces;
    std::optional<std::string> vin;
};

// The enhanced packets of the interfaces of one link type (1 Ethernet, 227
// SocketCAN, ...): what a capture holds when it holds no diagnostic messages.
struct LinkTypeCount {
    std::uint32_t linkType = 0;
    std::uint64_t packets = 0;
    bool operator==(const LinkTypeCount&) const = default;
};

// A capture that ends inside a block (a crash or a full disk cuts a capture
// so): the cut block starts `offset` bytes into the file, which holds `bytes`
// of it. Everything before it was read.
struct CutEnd {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    bool operator==(const CutEnd&) const = default;
};

struct PcapngResult {
    std::vector<IsoTpMessage> isotpMessages;
    PcapngMetadata metadata;  // its protocol and packetCount are also top-level keys
    // Ascending by link type; packets of an interface id the section does not
    // describe are counted in packetCount only.
    std::vector<LinkTypeCount> linkTypes;
    std::optional<CutEnd> truncated;  // none for a capture that ends after a whole block
};

struct PcapngProgress {
    std::uint8_t percent = 0;
    std::uint64_t count = 0;
};

using ProgressFn = std::function<void(const PcapngProgress&)>;

// One pass over the file through a 65,536-byte buffer. Errors:
// "Failed to read file metadata: {}", "Failed to open file: {}",
// "Failed to create reader: {}", "Failed to refill reader: {}",
// "Error while parsing: {}". A damaged file gives no partial result, with one
// exception: a file that ends inside a block (UnexpectedEof after at least
// one whole block) gives everything before that block, and `truncated` says
// where it was cut.
// Only a regular file is read ("Failed to open file: not a regular file"
// otherwise), and opening never blocks.
std::expected<PcapngResult, std::string> analyze_pcapng_file(const std::string& path, const ProgressFn& progress = {});
// The same for the file `name` in the open folder `folder`, refusing a link
// in its place.
std::expected<PcapngResult, std::string> analyze_pcapng_at(int folder, const std::string& name,
                                                           const ProgressFn& progress = {});

// The same analysis written straight into the text to_json gives for its
// result, without holding the messages as records: what parse_pcapng returns.
std::expected<std::string, std::string> analyze_pcapng_file_to_json(const std::string& path,
                                                                    const ProgressFn& progress = {});
std::expected<std::string, std::string> analyze_pcapng_at_to_json(int folder, const std::string& name,
                                                                  const ProgressFn& progress = {});

// JSON of the result with the keys in their fixed order:
// {"isotpMessages":[...],"protocol":...,"packetCount":...,"metadata":{...},
//  "linkTypes":[{"linkType":..,"packets":..}],"truncated":null|{"offset":..,"bytes":..}}
std::string to_json(const PcapngResult& r);
std::string to_json(const PcapngProgress& p);  // {"percent":..,"count":..}

// "%Y-%m-%d %H:%M:%S" in UTC; dates the calendar cannot hold give the epoch.
std::string format_capture_time(std::uint64_t us);
// "{:.0} ms" below 1 s, "{:.2} s" below 60 s, else "{}m {:.1}s"; ties to even.
std::string format_capture_duration(double ms);

}  // namespace qv::pcapng
