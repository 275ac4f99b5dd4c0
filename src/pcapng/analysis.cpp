#include "analysis.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <set>
#include <tuple>

#include "core/json_text.hpp"
#include "core/records.hpp"
#include "block_reader.hpp"
#include "framing.hpp"
#include "slicer.hpp"

namespace qv::pcapng {
namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};
__extension__ using Wide = unsigned __int128;

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

struct CaptureInterface {
    std::optional<std::string> name;
    std::uint64_t unitsPerSecond = 1'000'000;
    std::uint64_t offsetSeconds = 0;
    std::uint32_t linkType = 0;
};

// An address as read from the packet: 4 or 16 bytes; texts are made only once
// per distinct address, at the end.
struct RawAddress {
    std::array<std::uint8_t, 16> bytes{};
    std::uint8_t size = 0;
    auto operator<=>(const RawAddress&) const = default;
    std::string text() const { return size == 4 ? format_ipv4(bytes.data()) : format_ipv6(bytes.data()); }
};

// The two directions of one connection are two keys.
struct TcpStreamKey {
    RawAddress sourceIp, destIp;
    std::uint16_t sourcePort = 0, destPort = 0;
    auto operator<=>(const TcpStreamKey&) const = default;
};

std::vector<std::string> sorted_texts(const std::set<RawAddress>& raw) {
    std::vector<std::string> out;
    out.reserve(raw.size());
    for (const auto& a : raw) out.push_back(a.text());
    std::sort(out.begin(), out.end());  // by the bytes of the text
    return out;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = qv::core::detail::utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

struct CaptureAnalysisState {
    std::vector<CaptureInterface> interfaces;
    std::map<TcpStreamKey, TcpStreamBuffer> streams;
    PcapngResult result;
    std::set<RawAddress> sourceIps, destIps;
    std::set<std::uint32_t> ecuAddresses;
    std::set<std::string> interfaceNames;
    bool doipSeen = false, hsfzSeen = false;
    std::optional<std::uint64_t> firstFrameUs, lastFrameUs;
    std::uint64_t consumed = 0;
    std::uint64_t lastPercent = 0;
};

// if_tsresol: the top bit picks base 2, the rest is the negative exponent. A value
// no 64-bit count of units can mean (10^20 and above, 2^64 and above) keeps
// microseconds.
std::uint64_t units_per_second(std::uint8_t tsresol) {
    const unsigned exponent = tsresol & 0x7Fu;
    if (tsresol & 0x80u) return exponent < 64 ? std::uint64_t{1} << exponent : 1'000'000;
    if (exponent >= 20) return 1'000'000;
    std::uint64_t ups = 1;
    for (unsigned i = 0; i < exponent; ++i) ups *= 10;
    return ups;
}

void analyse_packet(CaptureAnalysisState& st, const CaptureInterface& itf, const EnhancedPacket& pkt) {
    const std::uint64_t ts = (std::uint64_t(pkt.ts_high) << 32) | pkt.ts_low;
    const std::uint64_t ups = itf.unitsPerSecond;
    const std::uint64_t whole = sat_add(ts / ups, itf.offsetSeconds);
    // The fraction is computed exactly; it is always below one second.
    const auto frac = static_cast<std::uint64_t>((static_cast<Wide>(ts % ups) * 1'000'000u) / ups);
    const std::uint64_t timestamp_us = sat_add(sat_mul(whole, 1'000'000), frac);

    auto sliced = slice_ethernet(pkt.data);
    if (!sliced) return;
    if (sliced->net != NetKind::Ipv4 && sliced->net != NetKind::Ipv6) return;  // ARP or no network layer
    const std::uint8_t size = sliced->net == NetKind::Ipv4 ? 4 : 16;
    const RawAddress src{sliced->src, size}, dst{sliced->dst, size};
    st.sourceIps.insert(src);
    st.destIps.insert(dst);

    auto& vin = st.result.metadata.vin;
    if (sliced->transport == TransportKind::Udp) {
        if (auto v = find_marker_vin(sliced->payload))
            vin = std::move(v);
        else if (auto a = vin_from_vehicle_announcement(sliced->payload))
            vin = std::move(a);
        return;
    }
    if (sliced->transport != TransportKind::Tcp) return;
    if (auto v = find_marker_vin(sliced->payload)) vin = std::move(v);
    if (sliced->payload.empty()) return;

    auto& stream = st.streams[TcpStreamKey{src, dst, sliced->src_port, sliced->dst_port}];
    stream.bytes.insert(stream.bytes.end(), sliced->payload.begin(), sliced->payload.end());
    auto frames = split_diag_frames(stream);
    if (frames.empty()) return;
    (stream.protocol == StreamProtocol::Doip ? st.doipSeen : st.hsfzSeen) = true;
    for (auto& f : frames) {
        st.ecuAddresses.insert(f.source);
        st.ecuAddresses.insert(f.target);
        if (!vin) vin = vin_from_diag_response(f.data);
        IsoTpMessage m;
        m.timestamp_us = timestamp_us;
        m.txId = f.source;
        m.rxId = f.target;
        m.direction = message_direction(f, stream.protocol);
        m.data = std::move(f.data);
        st.result.isotpMessages.push_back(std::move(m));
    }
    if (!st.firstFrameUs) st.firstFrameUs = timestamp_us;
    st.lastFrameUs = timestamp_us;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void append_number(std::string& out, std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

void append_opt(std::string& out, const std::optional<std::string>& s) {
    if (s)
        qv::core::append_json_string(out, *s);
    else
        out += "null";
}

void append_list(std::string& out, const std::vector<std::string>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        qv::core::append_json_string(out, v[i]);
    }
    out += ']';
}

}  // namespace

std::string format_capture_time(std::uint64_t us) {
    using namespace std::chrono;
    const std::uint64_t day_count = us / 86'400'000'000ULL;
    const std::uint64_t secs = (us / 1'000'000ULL) % 86'400ULL;
    // std::chrono's civil calendar holds years up to 32767.
    constexpr auto kMaxDays = static_cast<std::uint64_t>((sys_days{year{32767} / December / 31} - sys_days{}).count());
    const bool in_range = day_count <= kMaxDays;
    const year_month_day ymd{sys_days{days{in_range ? static_cast<int>(day_count) : 0}}};
    const std::uint64_t tod = in_range ? secs : 0;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), tod / 3600, (tod / 60) % 60, tod % 60);
}

std::string format_capture_duration(double ms) {
    char buf[64];
    if (ms < 1000.0) {
        std::snprintf(buf, sizeof buf, "%.0f ms", ms);
    } else if (ms < 60000.0) {
        std::snprintf(buf, sizeof buf, "%.2f s", ms / 1000.0);
    } else {
        const double m = std::floor(ms / 60000.0);
        const double s = ms / 1000.0 - m * 60.0;
        std::snprintf(buf, sizeof buf, "%.0fm %.1fs", m, s);
    }
    return buf;
}

namespace {

// Opens `name` relative to `folder` (AT_FDCWD: the working folder) for the
// analysis. Only a regular file is read: a FIFO or device could hold the
// thread forever, so the type is checked before the open, the open itself
// never blocks, and the opened file is checked again. `at_flags`
// AT_SYMLINK_NOFOLLOW also refuses a link in the last place.
std::expected<std::pair<Fd, std::uint64_t>, std::string> open_capture(int folder, const char* name, int at_flags) {
    struct stat sb {};
    if (::fstatat(folder, name, &sb, at_flags) != 0)
        return std::unexpected(fmt::format("Failed to read file metadata: {}", std::strerror(errno)));
    const auto not_regular = [] { return std::unexpected(std::string("Failed to open file: not a regular file")); };
    if (!S_ISREG(sb.st_mode)) return not_regular();
    const int nofollow = (at_flags & AT_SYMLINK_NOFOLLOW) ? O_NOFOLLOW : 0;
    Fd file{::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | nofollow)};
    if (file.fd < 0) return std::unexpected(fmt::format("Failed to open file: {}", std::strerror(errno)));
    if (::fstat(file.fd, &sb) != 0)
        return std::unexpected(fmt::format("Failed to read file metadata: {}", std::strerror(errno)));
    if (!S_ISREG(sb.st_mode)) return not_regular();
    const std::uint64_t size = sb.st_size > 0 ? std::uint64_t(sb.st_size) : 1;
    return std::pair<Fd, std::uint64_t>{std::move(file), size};
}

std::expected<PcapngResult, std::string> analyze_open(int fd, std::uint64_t size, const ProgressFn& progress);

}  // namespace

std::expected<PcapngResult, std::string> analyze_pcapng_file(const std::string& path, const ProgressFn& progress) {
    auto opened = open_capture(AT_FDCWD, path.c_str(), 0);
    if (!opened) return std::unexpected(opened.error());
    return analyze_open(opened->first.fd, opened->second, progress);
}

std::expected<PcapngResult, std::string> analyze_pcapng_at(int folder, const std::string& name,
                                                           const ProgressFn& progress) {
    auto opened = open_capture(folder, name.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!opened) return std::unexpected(opened.error());
    return analyze_open(opened->first.fd, opened->second, progress);
}

namespace {

std::expected<PcapngResult, std::string> analyze_open(int fd, std::uint64_t size, const ProgressFn& progress) {
    struct {
        int fd;
    } file{fd};
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    auto reader = BlockReader::create(file.fd);
    if (!reader) return std::unexpected(fmt::format("Failed to create reader: {}", reader.error().render()));

    CaptureAnalysisState st;
    for (;;) {
        auto block = reader->next();
        if (!block) {
            const auto& e = block.error();
            if (e.kind == ReadErrorKind::Eof) break;
            if (e.kind == ReadErrorKind::Incomplete) {
                auto got = reader->refill();
                if (!got) return std::unexpected(fmt::format("Failed to refill reader: {}", got.error().render()));
                continue;
            }
            return std::unexpected(fmt::format("Error while parsing: {}", e.render()));
        }
        if (block->type == kSectionHeaderBlock) {
            st.interfaces.clear();
        } else if (block->interface) {
            const auto& idb = *block->interface;
            CaptureInterface itf;
            itf.linkType = idb.link_type;
            itf.unitsPerSecond = units_per_second(idb.tsresol);
            itf.offsetSeconds = idb.tsoffset > 0 ? std::uint64_t(idb.tsoffset) : 0;
            if (idb.if_name && valid_utf8(*idb.if_name))
                itf.name = idb.if_name;
            else if (idb.if_description && valid_utf8(*idb.if_description))
                itf.name = idb.if_description;
            if (itf.name) st.interfaceNames.insert(*itf.name);
            st.interfaces.push_back(std::move(itf));
        } else if (block->packet) {
            ++st.result.metadata.packetCount;
            const auto& pkt = *block->packet;
            if (pkt.interface_id < st.interfaces.size() && st.interfaces[pkt.interface_id].linkType == 1)
                analyse_packet(st, st.interfaces[pkt.interface_id], pkt);
        }
        reader->consume(block->size);
        st.consumed += block->size;

        const double frac = double(std::min(st.consumed, size)) / double(size) * 100.0;
        const auto p = static_cast<std::uint64_t>(std::min(255.0, std::round(frac)));
        if (p > st.lastPercent) {
            st.lastPercent = std::min<std::uint64_t>(p, 100);
            if (progress)
                progress(PcapngProgress{static_cast<std::uint8_t>(st.lastPercent), st.result.isotpMessages.size()});
        }
    }

    auto& md = st.result.metadata;
    md.protocol = st.doipSeen && st.hsfzSeen ? "mixed" : st.doipSeen ? "doip" : st.hsfzSeen ? "hsfz" : "unknown";
    if (st.firstFrameUs) {
        md.captureStart = format_capture_time(*st.firstFrameUs);
        md.captureEnd = format_capture_time(*st.lastFrameUs);
        if (*st.lastFrameUs >= *st.firstFrameUs)
            md.duration = format_capture_duration(double(*st.lastFrameUs - *st.firstFrameUs) / 1000.0);
    }
    md.sourceIps = sorted_texts(st.sourceIps);
    md.destIps = sorted_texts(st.destIps);
    for (const auto a : st.ecuAddresses) md.ecuAddresses.push_back(fmt::format("0x{:X}", a));
    std::sort(md.ecuAddresses.begin(), md.ecuAddresses.end());
    md.interfaces.assign(st.interfaceNames.begin(), st.interfaceNames.end());
    md.messageCount = st.result.isotpMessages.size();
    return std::move(st.result);
}

}  // namespace

std::string to_json(const PcapngResult& r) {
    const auto& md = r.metadata;
    std::string out;
    std::size_t guess = 256;
    for (const auto& m : r.isotpMessages) guess += 120 + m.data.size() * 4;
    out.reserve(guess);
    out += "{\"isotpMessages\":[";
    bool first = true;
    for (const auto& m : r.isotpMessages) {
        if (!first) out += ',';
        first = false;
        out += "{\"timestamp_us\":";
        append_number(out, m.timestamp_us);
        out += ",\"txId\":";
        append_number(out, m.txId);
        out += ",\"rxId\":";
        append_number(out, m.rxId);
        out += ",\"direction\":\"";
        out += m.direction;
        out += "\",\"data\":";
        qv::core::append_byte_array_json(out, m.data);
        out += ",\"frameCount\":1,\"complete\":true,\"frameIndices\":[]}";
    }
    out += "],\"protocol\":";
    qv::core::append_json_string(out, md.protocol);
    out += fmt::format(",\"packetCount\":{},\"metadata\":{{\"protocol\":", md.packetCount);
    qv::core::append_json_string(out, md.protocol);
    out += fmt::format(",\"packetCount\":{},\"messageCount\":{},\"captureStart\":", md.packetCount, md.messageCount);
    append_opt(out, md.captureStart);
    out += ",\"captureEnd\":";
    append_opt(out, md.captureEnd);
    out += ",\"duration\":";
    append_opt(out, md.duration);
    out += ",\"sourceIps\":";
    append_list(out, md.sourceIps);
    out += ",\"destIps\":";
    append_list(out, md.destIps);
    out += ",\"ecuAddresses\":";
    append_list(out, md.ecuAddresses);
    out += ",\"interfaces\":";
    append_list(out, md.interfaces);
    out += ",\"vin\":";
    append_opt(out, md.vin);
    out += "}}";
    return out;
}

std::string to_json(const PcapngProgress& p) {
    return fmt::format("{{\"percent\":{},\"count\":{}}}", p.percent, p.count);
}

}  // namespace qv::pcapng
