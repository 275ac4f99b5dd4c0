#include "analysis.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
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
#include "decimal/decimal.hpp"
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
    std::uint64_t* packets = nullptr;  // the tally of its link type
};

// An address as read from the packet: 4 or 16 bytes; texts are made only once
// per distinct address, at the end.
struct RawAddress {
    std::array<std::uint8_t, 16> bytes{};
    std::uint8_t size = 0;
    auto operator<=>(const RawAddress&) const = default;
    // Asked for every packet: two words instead of a byte-wise comparison.
    bool operator==(const RawAddress& o) const {
        std::uint64_t a[2], b[2];
        std::memcpy(a, bytes.data(), 16);
        std::memcpy(b, o.bytes.data(), 16);
        return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0 && size == o.size;
    }
    std::string text() const { return size == 4 ? format_ipv4(bytes.data()) : format_ipv6(bytes.data()); }
};

// The two directions of one connection are two keys.
struct TcpStreamKey {
    RawAddress sourceIp, destIp;
    std::uint16_t sourcePort = 0, destPort = 0;
    auto operator<=>(const TcpStreamKey&) const = default;
    bool operator==(const TcpStreamKey& o) const {
        return sourcePort == o.sourcePort && destPort == o.destPort && sourceIp == o.sourceIp && destIp == o.destIp;
    }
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

// Takes each diagnostic message as the analysis cuts it out of a stream, in
// capture order; `data` is valid only during the call.
class MessageSink {
public:
    virtual void message(std::uint64_t timestamp_us, std::uint32_t txId, std::uint32_t rxId, std::string_view direction,
                         std::span<const std::uint8_t> data) = 0;

protected:
    ~MessageSink() = default;
};

// A set that most packets only look up with an element they repeat (the two
// ends of a conversation): the last few inserted are checked before the tree.
template <class T, std::size_t N = 4>
class RecentSet {
public:
    void insert(const T& v) {
        for (std::size_t i = 0; i < filled_; ++i)
            if (recent_[i] == v) return;
        all_.insert(v);
        recent_[next_] = v;
        next_ = (next_ + 1) % N;
        filled_ = std::min(filled_ + 1, N);
    }
    const std::set<T>& all() const { return all_; }

private:
    std::set<T> all_;
    std::array<T, N> recent_{};
    std::size_t next_ = 0, filled_ = 0;
};

struct CaptureAnalysisState {
    explicit CaptureAnalysisState(MessageSink& s) : sink(s) {}
    MessageSink& sink;
    std::vector<CaptureInterface> interfaces;
    std::map<std::uint32_t, std::uint64_t> linkTypePackets;  // map nodes never move
    std::map<TcpStreamKey, TcpStreamBuffer> streams;
    // The streams of the last packets: a capture mostly alternates between a few.
    std::array<std::pair<TcpStreamKey, TcpStreamBuffer*>, 4> recentStreams{};
    std::size_t recentFilled = 0, recentNext = 0;
    std::vector<DiagFrameView> frames;  // reused for every packet
    PcapngMetadata metadata;
    std::uint64_t messages = 0;
    RecentSet<RawAddress> sourceIps, destIps;
    // Diagnostic addresses are 16 bits (DoIP) or 8 bits (HSFZ).
    std::bitset<65536> ecuAddresses;
    std::set<std::string> interfaceNames;
    bool doipSeen = false, hsfzSeen = false;
    std::optional<std::uint64_t> firstFrameUs, lastFrameUs;
    std::uint64_t consumed = 0;
    std::uint64_t lastPercent = 0;
    std::uint64_t nextPercentAt = 0;  // below this many bytes the percent cannot have risen

    TcpStreamBuffer& stream(const TcpStreamKey& key) {
        for (std::size_t i = 0; i < recentFilled; ++i)
            if (recentStreams[i].first == key) return *recentStreams[i].second;
        TcpStreamBuffer* s = &streams[key];  // map nodes never move
        recentStreams[recentNext] = {key, s};
        recentNext = (recentNext + 1) % recentStreams.size();
        recentFilled = std::min(recentFilled + 1, recentStreams.size());
        return *s;
    }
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

// Cuts the messages out of `payload` appended to the stream into st.frames.
// While the stream holds nothing (the usual case: segments end on message
// boundaries) they are cut from the packet itself and only an incomplete tail
// is kept. Returns how many bytes to drop from the front of the held bytes
// once the frames, which may point into them, have been handled.
std::size_t cut_stream(CaptureAnalysisState& st, TcpStreamBuffer& stream, std::span<const std::uint8_t> payload) {
    st.frames.clear();
    auto& held = stream.bytes;
    if (held.empty()) {
        const auto cut = cut_diag_frames(stream.protocol, payload, st.frames);
        if (cut && *cut < payload.size())
            held.assign(payload.begin() + static_cast<std::ptrdiff_t>(*cut), payload.end());
        return 0;
    }
    held.insert(held.end(), payload.begin(), payload.end());
    const auto cut = cut_diag_frames(stream.protocol, held, st.frames);
    if (!cut) held.clear();
    return cut.value_or(0);
}

void analyse_packet(CaptureAnalysisState& st, const CaptureInterface& itf, const EnhancedPacket& pkt) {
    const std::uint64_t ts = (std::uint64_t(pkt.ts_high) << 32) | pkt.ts_low;
    const std::uint64_t ups = itf.unitsPerSecond;
    const std::uint64_t whole = sat_add(ts / ups, itf.offsetSeconds);
    // The fraction is computed exactly; it is always below one second. Most
    // interfaces count microseconds, and most others fit 64-bit arithmetic.
    const std::uint64_t part = ts % ups;
    const std::uint64_t frac = ups == 1'000'000 ? part
                               : part <= kMax / 1'000'000
                                   ? part * 1'000'000 / ups
                                   : static_cast<std::uint64_t>((static_cast<Wide>(part) * 1'000'000u) / ups);
    const std::uint64_t timestamp_us = sat_add(sat_mul(whole, 1'000'000), frac);

    auto sliced = slice_ethernet(pkt.data);
    if (!sliced) return;
    if (sliced->net != NetKind::Ipv4 && sliced->net != NetKind::Ipv6) return;  // ARP or no network layer
    const std::uint8_t size = sliced->net == NetKind::Ipv4 ? 4 : 16;
    const RawAddress src{sliced->src, size}, dst{sliced->dst, size};
    st.sourceIps.insert(src);
    st.destIps.insert(dst);

    auto& vin = st.metadata.vin;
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

    auto& stream = st.stream(TcpStreamKey{src, dst, sliced->src_port, sliced->dst_port});
    const std::size_t drop = cut_stream(st, stream, sliced->payload);
    if (!st.frames.empty()) {
        (stream.protocol == StreamProtocol::Doip ? st.doipSeen : st.hsfzSeen) = true;
        for (const auto& f : st.frames) {
            st.ecuAddresses.set(f.source);
            st.ecuAddresses.set(f.target);
            if (!vin) vin = vin_from_diag_response(f.data);
            st.sink.message(timestamp_us, f.source, f.target,
                            message_direction(f.source, f.target, f.data, stream.protocol), f.data);
        }
        st.messages += st.frames.size();
        if (!st.firstFrameUs) st.firstFrameUs = timestamp_us;
        st.lastFrameUs = timestamp_us;
    }
    if (drop > 0) stream.bytes.erase(stream.bytes.begin(), stream.bytes.begin() + static_cast<std::ptrdiff_t>(drop));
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

// Room for `most` more bytes, growing by doubling.
void make_room(std::string& out, std::size_t most) {
    if (out.capacity() - out.size() >= most) return;
    out.reserve(std::max(out.capacity() * 2, out.size() + most));
}

using decimal::put_text;
using decimal::put_uint;

// Every message's text has the same keys; the fixed part is below 170 bytes.
constexpr std::size_t kMessageTextFixed = 192;

// One message of "isotpMessages" (without the comma between messages).
void append_message(std::string& out, std::uint64_t timestamp_us, std::uint32_t txId, std::uint32_t rxId,
                    std::string_view direction, std::span<const std::uint8_t> data) {
    const std::size_t at = out.size();
    const std::size_t most = kMessageTextFixed + data.size() * 4;
    make_room(out, most);
    out.resize_and_overwrite(at + most, [&](char* base, std::size_t) {
        char* p = put_text(base + at, "{\"timestamp_us\":");
        p = put_uint(p, timestamp_us);
        p = put_text(p, ",\"txId\":");
        p = put_uint(p, txId);
        p = put_text(p, ",\"rxId\":");
        p = put_uint(p, rxId);
        p = put_text(p, ",\"direction\":\"");
        std::memcpy(p, direction.data(), direction.size());
        p += direction.size();
        p = put_text(p, "\",\"data\":[");
        p = decimal::put_byte_items(p, data);
        p = put_text(p, ",\"frameCount\":1,\"complete\":true,\"frameIndices\":[]}");
        return static_cast<std::size_t>(p - base);
    });
}

// Everything after the messages: {"isotpMessages":[ ... ] and this.
void append_result_tail(std::string& out, const PcapngResult& r) {
    const PcapngMetadata& md = r.metadata;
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
    out += "},\"linkTypes\":[";
    for (std::size_t i = 0; i < r.linkTypes.size(); ++i)
        out += fmt::format("{}{{\"linkType\":{},\"packets\":{}}}", i ? "," : "", r.linkTypes[i].linkType,
                           r.linkTypes[i].packets);
    out += "],\"truncated\":";
    if (r.truncated)
        out += fmt::format("{{\"offset\":{},\"bytes\":{}}}", r.truncated->offset, r.truncated->bytes);
    else
        out += "null";
    out += '}';
}

constexpr std::string_view kResultHead = "{\"isotpMessages\":[";

// Keeps the messages as records.
class CollectingSink final : public MessageSink {
public:
    std::vector<IsoTpMessage> messages;
    void message(std::uint64_t timestamp_us, std::uint32_t txId, std::uint32_t rxId, std::string_view direction,
                 std::span<const std::uint8_t> data) override {
        messages.push_back(IsoTpMessage{timestamp_us, txId, rxId, std::string(direction), {data.begin(), data.end()}});
    }
};

// Writes each message's text as it comes; the records are never made.
class TextSink final : public MessageSink {
public:
    explicit TextSink(std::uint64_t file_size) {
        // The text is about one and a half times the capture for typical
        // traffic; room that is reserved but never written costs no memory.
        text.reserve(std::min<std::uint64_t>(file_size * 2, std::uint64_t{1} << 30) + 4096);
        text.append(kResultHead);
    }
    std::string text;
    void message(std::uint64_t timestamp_us, std::uint32_t txId, std::uint32_t rxId, std::string_view direction,
                 std::span<const std::uint8_t> data) override {
        if (any_) text.push_back(',');
        any_ = true;
        append_message(text, timestamp_us, txId, rxId, direction, data);
    }

private:
    bool any_ = false;
};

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

// The result without its messages, which went to `sink`.
std::expected<PcapngResult, std::string> analyze_open(int fd, std::uint64_t size, const ProgressFn& progress,
                                                      MessageSink& sink);

std::expected<PcapngResult, std::string> collect(std::expected<std::pair<Fd, std::uint64_t>, std::string> opened,
                                                 const ProgressFn& progress) {
    if (!opened) return std::unexpected(opened.error());
    CollectingSink sink;
    auto r = analyze_open(opened->first.fd, opened->second, progress, sink);
    if (!r) return std::unexpected(r.error());
    r->isotpMessages = std::move(sink.messages);
    return std::move(*r);
}

std::expected<std::string, std::string> write_text(std::expected<std::pair<Fd, std::uint64_t>, std::string> opened,
                                                   const ProgressFn& progress) {
    if (!opened) return std::unexpected(opened.error());
    TextSink sink(opened->second);
    auto r = analyze_open(opened->first.fd, opened->second, progress, sink);
    if (!r) return std::unexpected(r.error());
    append_result_tail(sink.text, *r);
    return std::move(sink.text);
}

}  // namespace

std::expected<PcapngResult, std::string> analyze_pcapng_file(const std::string& path, const ProgressFn& progress) {
    return collect(open_capture(AT_FDCWD, path.c_str(), 0), progress);
}

std::expected<PcapngResult, std::string> analyze_pcapng_at(int folder, const std::string& name,
                                                           const ProgressFn& progress) {
    return collect(open_capture(folder, name.c_str(), AT_SYMLINK_NOFOLLOW), progress);
}

std::expected<std::string, std::string> analyze_pcapng_file_to_json(const std::string& path,
                                                                    const ProgressFn& progress) {
    return write_text(open_capture(AT_FDCWD, path.c_str(), 0), progress);
}

std::expected<std::string, std::string> analyze_pcapng_at_to_json(int folder, const std::string& name,
                                                                  const ProgressFn& progress) {
    return write_text(open_capture(folder, name.c_str(), AT_SYMLINK_NOFOLLOW), progress);
}

namespace {

std::expected<PcapngResult, std::string> analyze_open(int fd, std::uint64_t size, const ProgressFn& progress,
                                                      MessageSink& sink) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    auto reader = BlockReader::create(fd);
    if (!reader) return std::unexpected(fmt::format("Failed to create reader: {}", reader.error().render()));

    CaptureAnalysisState st(sink);
    std::optional<CutEnd> cut;
    for (;;) {
        auto block = reader->next();
        if (!block) {
            const auto& e = block.error();
            if (e.kind == ReadErrorKind::Eof) break;
            // The file ends inside a block: a capture cut short by a crash or a
            // full disk. What came before is whole and is kept. (A length
            // damaged elsewhere looks alike only when fewer bytes follow it than
            // it announces, and no block of 64 KiB or more is read: no more than
            // the file's last 64 KiB can be taken for a cut end.)
            if (e.kind == ReadErrorKind::UnexpectedEof) {
                cut = CutEnd{st.consumed, reader->pending()};
                break;
            }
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
            itf.packets = &st.linkTypePackets[itf.linkType];
            st.interfaces.push_back(std::move(itf));
        } else if (block->packet) {
            ++st.metadata.packetCount;
            const auto& pkt = *block->packet;
            if (pkt.interface_id < st.interfaces.size()) {
                const auto& itf = st.interfaces[pkt.interface_id];
                ++*itf.packets;
                if (itf.linkType == 1) analyse_packet(st, itf, pkt);
            }
        }
        reader->consume(block->size);
        st.consumed += block->size;

        if (st.consumed >= st.nextPercentAt) {
            const double frac = double(std::min(st.consumed, size)) / double(size) * 100.0;
            const auto p = static_cast<std::uint64_t>(std::min(255.0, std::round(frac)));
            if (p > st.lastPercent) {
                st.lastPercent = std::min<std::uint64_t>(p, 100);
                if (progress) progress(PcapngProgress{static_cast<std::uint8_t>(st.lastPercent), st.messages});
            }
            // The percent rounds up at lastPercent + 0.5; the check resumes a
            // little before that point, well beyond the rounding of doubles.
            const double next = (double(st.lastPercent) + 0.5) / 100.0 * double(size) * (1.0 - 1e-9) - 1.0;
            st.nextPercentAt = next > 0 ? static_cast<std::uint64_t>(next) : 0;
        }
    }

    auto& md = st.metadata;
    md.protocol = st.doipSeen && st.hsfzSeen ? "mixed" : st.doipSeen ? "doip" : st.hsfzSeen ? "hsfz" : "unknown";
    if (st.firstFrameUs) {
        md.captureStart = format_capture_time(*st.firstFrameUs);
        md.captureEnd = format_capture_time(*st.lastFrameUs);
        if (*st.lastFrameUs >= *st.firstFrameUs)
            md.duration = format_capture_duration(double(*st.lastFrameUs - *st.firstFrameUs) / 1000.0);
    }
    md.sourceIps = sorted_texts(st.sourceIps.all());
    md.destIps = sorted_texts(st.destIps.all());
    for (std::size_t a = 0; a < st.ecuAddresses.size(); ++a)
        if (st.ecuAddresses[a]) md.ecuAddresses.push_back(fmt::format("0x{:X}", a));
    std::sort(md.ecuAddresses.begin(), md.ecuAddresses.end());
    md.interfaces.assign(st.interfaceNames.begin(), st.interfaceNames.end());
    md.messageCount = st.messages;
    PcapngResult r{{}, std::move(st.metadata), {}, cut};
    for (const auto& [linkType, packets] : st.linkTypePackets)
        if (packets > 0) r.linkTypes.push_back(LinkTypeCount{linkType, packets});
    return r;
}

}  // namespace

std::string to_json(const PcapngResult& r) {
    std::string out(kResultHead);
    bool first = true;
    for (const auto& m : r.isotpMessages) {
        if (!first) out += ',';
        first = false;
        append_message(out, m.timestamp_us, m.txId, m.rxId, m.direction, m.data);
    }
    append_result_tail(out, r);
    return out;
}

std::string to_json(const PcapngProgress& p) {
    return fmt::format("{{\"percent\":{},\"count\":{}}}", p.percent, p.count);
}

}  // namespace qv::pcapng
