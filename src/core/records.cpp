// Hand-written JSON writers for the shared records (fixed key order), frame
// batches as packed columns, and the two CAN enum readers with the JSON
// reader's refusal texts.
#include "records.hpp"

#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "json_text.hpp"

namespace qv::core {

// The switch has no default label, so compilers can warn when a new enumerator lacks a case. The
// return after it covers values outside the enumerators.
const char* to_string(ConnectionType t) {
    switch (t) {
    case ConnectionType::tcp:
        return "tcp";
    case ConnectionType::socketcan:
        return "socketcan";
    case ConnectionType::j2534:
        return "j2534";
    }
    return "tcp";
}

// These spellings must equal the names in kBusModes and kAccessModes, so that a written mode can
// be read back.
const char* to_string(CanBusMode m) { return m == CanBusMode::fd ? "fd" : "classic"; }
const char* to_string(CanAccessMode m) { return m == CanAccessMode::listen_only ? "listen_only" : "normal"; }

namespace {

// "0".."255" with their lengths, so a data byte costs one small copy.
struct ByteTexts {
    std::array<std::array<char, 4>, 256> text{};
    std::array<std::uint8_t, 256> len{};
    // Runs at compile time for kBytes. The tests look at the whole value and not at the digit,
    // which keeps inner zeros: 105 gives '1', '0', '5', while 7 gives just '7'.
    constexpr ByteTexts() {
        for (int i = 0; i < 256; ++i) {
            int n = 0;
            if (i >= 100) text[i][n++] = static_cast<char>('0' + i / 100);
            if (i >= 10) text[i][n++] = static_cast<char>('0' + (i / 10) % 10);
            text[i][n++] = static_cast<char>('0' + i % 10);
            len[i] = static_cast<std::uint8_t>(n);
        }
    }
};
constexpr ByteTexts kBytes{};

inline void put(std::string& out, std::string_view s) { out.append(s.data(), s.size()); }

inline void put_uint(std::string& out, std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
    // error code needs no test.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

inline void put_bool(std::string& out, bool b) { b ? put(out, "true") : put(out, "false"); }

}  // namespace

void append_byte_array_json(std::string& out, std::span<const std::uint8_t> data) {
    out.push_back('[');
    bool first = true;
    for (std::uint8_t b : data) {
        if (!first) out.push_back(',');
        first = false;
        out.append(kBytes.text[b].data(), kBytes.len[b]);
    }
    out.push_back(']');
}

namespace {

constexpr std::string_view kPackedHead = "{\"packed\":\"columns-v1\",\"count\":";
constexpr std::string_view kPackedData = ",\"data\":\"";
constexpr std::string_view kPackedTail = "\"}";

std::size_t decimal_digits(std::uint64_t v) {
    // Starts at 1 because zero still takes one digit; 1234 is divided three times and gives 4.
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// Base64 straight into the output text, three bytes at a time.
class Base64Writer {
public:
    // Keeps a reference, so the string must outlive the writer, and other text may be appended
    // only after finish(). The destructor does not flush.
    explicit Base64Writer(std::string& out) : out_(out) {}
    void byte(std::uint8_t b) {
        // The first byte ends up highest: 4D 61 6E (hex) collect to 4D616E and come out as "TWFu".
        group_ = (group_ << 8) | b;
        if (++held_ == 3) {
            emit(4);
            group_ = 0;
            held_ = 0;
        }
    }
    void finish() {
        if (held_ == 0) return;
        // Moves a partial group to the top of the 24 bits, where emit() expects it. A lone byte 4D
        // is shifted by 16 and gives "TQ" plus two '='; two held bytes give three characters and
        // one '='.
        group_ <<= 8 * (3 - held_);
        emit(held_ + 1);
        out_.append(static_cast<std::size_t>(3 - held_), '=');
        group_ = 0;
        held_ = 0;
    }

private:
    void emit(int chars) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < chars; ++i) out_.push_back(kAlphabet[(group_ >> (18 - 6 * i)) & 63]);
    }
    std::string& out_;
    std::uint32_t group_ = 0;
    int held_ = 0;
};

// An extended FD frame with bitrate switching gives 1 + 2 + 4 = 7. A stray bitrate_switch on a
// classic frame is dropped.
std::uint8_t packed_flags(const CanFrame& f) {
    std::uint8_t flags = 0;
    if (f.extended) flags |= 1;
    if (f.is_fd) flags |= 2;
    if (f.is_fd && f.bitrate_switch) flags |= 4;
    if (f.is_fd && f.error_state_indicator) flags |= 8;
    if (f.is_kline) flags |= 16;
    return flags;
}

}  // namespace

std::size_t can_frame_columns_size(std::span<const CanFrame> frames) {
    // 14 is the fixed share per frame: 8 timestamp, 4 id, 1 flags, 1 length. Two frames with 8 and
    // 0 data bytes need 28 + 8 = 36.
    std::size_t raw = 14 * frames.size();
    for (const auto& f : frames) raw += f.data.size();
    return raw;
}

void write_can_frame_columns(std::string& out, std::span<const CanFrame> frames) {
    // Clearing first spares copying old contents if the resize reallocates; a reused buffer keeps
    // its capacity.
    out.clear();
    out.resize(can_frame_columns_size(frames));
    char* p = out.data();
    // Writes the low byte first on any host: 0x123 in 4 bytes becomes 23 01 00 00. It advances the
    // shared p, so the order of the loops below is the column layout.
    auto le = [&p](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) *p++ = static_cast<char>(v >> (8 * i));
    };
    for (const auto& f : frames) le(std::bit_cast<std::uint64_t>(static_cast<double>(f.timestamp_us)), 8);
    for (const auto& f : frames) le(f.id, 4);
    for (const auto& f : frames) *p++ = static_cast<char>(packed_flags(f));
    for (const auto& f : frames) {
        // A length of 256 would be stored as 0 while its bytes still entered the data column, and
        // a reader would lose its place for the frames after it.
        assert(f.data.size() <= 255 && "dlc is an unsigned 8-bit byte count; producers refuse longer frames");
        *p++ = static_cast<char>(f.data.size());
    }
    for (const auto& f : frames) {
        // An empty vector may return a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (f.data.empty()) continue;
        std::memcpy(p, f.data.data(), f.data.size());
        p += f.data.size();
    }
}

void write_packed_columns_json(std::string& out, std::size_t count, std::string_view columns) {
    // Exact final size, including what `out` already holds, so at most one allocation. Base64
    // takes 4 characters per started group of 3: 14 bytes make 5 groups, 20 characters.
    out.reserve(out.size() + kPackedHead.size() + decimal_digits(count) + kPackedData.size() +
                4 * ((columns.size() + 2) / 3) + kPackedTail.size());
    put(out, kPackedHead);
    // The count must be the number of frames the columns were built from, as a reader derives the
    // column offsets from it.
    put_uint(out, count);
    put(out, kPackedData);
    Base64Writer b64(out);
    for (char c : columns) b64.byte(static_cast<std::uint8_t>(c));
    // Must come before the tail; otherwise the last one or two bytes would be missing from the
    // text.
    b64.finish();
    put(out, kPackedTail);
}

std::string can_frame_batch_packed(std::span<const CanFrame> frames) {
    std::string columns, out;
    write_can_frame_columns(columns, frames);
    write_packed_columns_json(out, frames.size(), columns);
    return out;
}

std::string connection_status_json(const ConnectionStatus& s) {
    std::string out;
    // Just an estimate: escaping can lengthen the host, and the string then grows by itself.
    out.reserve(160 + s.host.size() + 8);
    put(out, "{\"active\":");
    put_bool(out, s.active);
    put(out, ",\"connected\":");
    put_bool(out, s.connected);
    put(out, ",\"host\":");
    append_json_string(out, s.host);
    put(out, ",\"port\":");
    put_uint(out, s.port);
    put(out, ",\"frames_received\":");
    put_uint(out, s.frames_received);
    put(out, ",\"bytes_received\":");
    put_uint(out, s.bytes_received);
    // The type is quoted by hand without escaping, which works because to_string returns fixed
    // plain names. The host is free text and goes through append_json_string.
    put(out, ",\"connection_type\":\"");
    put(out, to_string(s.connection_type));
    put(out, "\"}");
    return out;
}

std::string platform_info_json(const PlatformInfo& p) {
    std::string out;
    out.reserve(32 + p.platform.size() + p.arch.size());
    put(out, "{\"platform\":");
    append_json_string(out, p.platform);
    put(out, ",\"arch\":");
    append_json_string(out, p.arch);
    out.push_back('}');
    return out;
}

// Decided by the preprocessor, so the result describes the build target and not the machine: an
// x86_64 build run under translation on an ARM processor still reports "x86_64". A target without
// a branch stops the build.
PlatformInfo build_platform_info() {
    // The build target's names, spelled as the interface compares them
    // ("windows"/"macos"/"linux", "x86_64"/"aarch64"/...).
#if defined(_WIN32)
    const char* platform = "windows";
#elif defined(__APPLE__)
    const char* platform = "macos";
#elif defined(__linux__)
    const char* platform = "linux";
#elif defined(__FreeBSD__)
    const char* platform = "freebsd";
#else
#error "unknown target operating system"
#endif
#if defined(__x86_64__) || defined(_M_X64)
    const char* arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    const char* arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    const char* arch = "x86";
#elif defined(__arm__)
    const char* arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    const char* arch = "riscv64";
#else
#error "unknown target processor"
#endif
    return PlatformInfo{platform, arch};
}

namespace {

constexpr std::array<std::pair<std::string_view, CanBusMode>, 2> kBusModes{
    {{"classic", CanBusMode::classic}, {"fd", CanBusMode::fd}}};
constexpr std::array<std::pair<std::string_view, CanAccessMode>, 2> kAccessModes{
    {{"normal", CanAccessMode::normal}, {"listen_only", CanAccessMode::listen_only}}};

}  // namespace

// The enum name passed here appears in the refusal text, so it is part of the fixed wording.
std::expected<CanBusMode, std::string> read_can_bus_mode(const nlohmann::json& v) {
    return read_unit_enum(v, "CanBusMode", kBusModes);
}

std::expected<CanAccessMode, std::string> read_can_access_mode(const nlohmann::json& v) {
    return read_unit_enum(v, "CanAccessMode", kAccessModes);
}

}  // namespace qv::core
