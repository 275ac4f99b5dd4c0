// Simulated libusb-1.0.so.0: scripted gs_usb adapters for tests on machines without a
// USB bus. Same SONAME as the real library, so a program picks it through
// LD_LIBRARY_PATH (or a test links it). See README.md for the script and the trace.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim_libusb.h"

// Answers a small set of libusb calls from adapters described by a text script. load_text() fills
// the one shared Sim, either through sim_libusb_load() or, from SIM_LIBUSB_SCRIPT, on the first
// init or device listing. Setting lines change fields of the latest device, while stream lines
// queue items for bulk IN reads to consume in order. Once a control request has started the
// adapter, fill() turns echoes and stream items into bytes in `carry`, and each read takes its
// share from there. The parsing, trace and fill helpers expect the caller to hold the Sim's mutex.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

struct libusb_context {
    int unused = 0;
};
// Holds only a position in Sim::devices, which device_of() checks against the current range. The
// object belongs to Sim::device_objects, so a pointer from a device list is valid only until the
// next script load.
struct libusb_device {
    int index = 0;
};
// Refers to its device by index rather than by pointer, so each call looks the device up again and
// sees whether it is gone.
struct libusb_device_handle {
    int index = 0;
};

namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame as the adapter sends it; encoded when read, in the mode the host started.
struct SimFrame {
    // In gs_usb this value marks a received frame; any other value is the echo of a frame the host
    // sent.
    std::uint32_t echo_id = 0xFFFFFFFF;
    std::uint32_t can_id = 0;
    std::uint8_t dlc = 0;
    std::uint8_t flags = 0;
    Bytes data;
    // When empty, encode() takes the next value of the device's counter, and only if hardware
    // timestamps are on.
    std::optional<std::uint32_t> ts;
};

// Frame, Raw and Flood add bytes to a read and Chunk changes its size limit. Timeout, Fail and
// Unplug are events: they end a read with a return code and carry no data. fill() handles events
// in its default branch, so a new kind without its own case there would be treated as an event.
enum class Kind { Frame, Raw, Timeout, Fail, Unplug, Flood, Chunk };

// One queued step of the stream. parse_line() builds frame items by position, so `kind` and
// `frame` must stay the first two members.
struct Item {
    Kind kind = Kind::Frame;
    SimFrame frame;
    Bytes raw;
    int code = 0;
    std::uint64_t count = 0;  // Flood: frames left
    std::uint64_t seq = 0;    // Flood: next sequence number
    std::size_t len = 8;      // Flood: payload bytes; Chunk: bytes per read (0 = no limit)
    bool fd = false;          // Flood: FD frames
};

// Applies to one bRequest number. A non-zero `fail` is returned at once and wins over `short_len`,
// which caps the reported length when it is zero or more. A positive `times` counts down with each
// use, and at 0 the rule no longer applies.
struct ControlRule {
    int fail = 0;
    int short_len = -1;
    int times = -1;  // -1: always
};

// A sent frame waiting to come back. `reads_left` drops by one with each bulk IN read, and the
// echo is ready at zero or below.
struct Echo {
    Bytes bytes;
    int reads_left = 0;
};

// How much of the descriptor tree libusb_get_active_config_descriptor() builds: each value after
// Ok stops one level deeper, down to an interface that has an altsetting pointer but a count of 0.
enum class Config { Ok, NoInterface, NoAltList, NoAlt };

// One scripted adapter. The fields up to the echo and bulk-out settings come from the script,
// which is parsed in full before the host runs, so for a repeated setting the last line counts.
// What has to happen at a certain moment belongs in `stream`.
struct Device {
    std::uint16_t vid = 0, pid = 0;
    std::uint8_t bus = 1, address = 1;
    std::optional<std::string> serial, product;
    bool serial_unreadable = false, product_unreadable = false;
    std::uint8_t interface_number = 0;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> endpoints{{0x81, 2}, {0x02, 2}};  // address, bmAttributes
    Config config = Config::Ok;
    int config_fail = 0;
    int open_rc = 0, claim_rc = 0, release_rc = 0;
    // Sent back as they stand in the replies to requests 4 and 11.
    std::uint32_t features = 0x5B3, clock = 40'000'000, data_clock = 40'000'000;
    std::uint32_t limits[8] = {1, 16, 1, 8, 4, 1, 1024, 1};
    std::uint32_t data_limits[8] = {1, 16, 1, 8, 4, 1, 1024, 1};
    std::map<int, ControlRule> control_rules;
    bool echo = true;
    int echo_delay = 0;
    int out_fail = 0, out_short = -1;
    std::uint32_t ts_counter = 0, ts_step = 100;
    // Frames readable only while the adapter is not started; the start request drops what is left
    // of them.
    std::deque<SimFrame> stale;
    std::deque<Item> stream;
    std::deque<Echo> echoes;
    Bytes carry;  // encoded bytes not yet handed over
    // Upper bound on the bytes of one read while started; 0 means only the caller's buffer size
    // limits it.
    std::size_t chunk = 0;
    bool started = false, hw_ts = false, gone = false;
    bool descriptor_throws = false;  // a fault inside the caller's own code path
};

// State behind all exported calls, guarded by `mutex`. `devices` and `device_objects` grow
// together, so the same index in both means the same adapter.
struct Sim {
    std::mutex mutex;
    bool loaded = false;
    int init_rc = 0;
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<libusb_device>> device_objects;
    std::string trace;
    // Backs the pointer that sim_libusb_trace() returns, so later calls can append to `trace`
    // without moving the text the caller is reading.
    std::string trace_copy;
};

Sim& sim() {
    static Sim* s = new Sim;  // never destroyed: calls may come during process exit
    return *s;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Adds one line to the trace in memory and, if SIM_LIBUSB_TRACE names a file, to that file too.
// The file is opened for append and closed for each line, so what was logged is there even if the
// process dies later.
void trace(Sim& s, int dev, const std::string& text) {
    std::string line = "d" + std::to_string(dev) + " " + text + "\n";
    s.trace += line;
    if (const char* path = std::getenv("SIM_LIBUSB_TRACE"); path && *path) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
    }
}

// Writes the low byte first whatever the host's byte order: 0x123 becomes 23 01 00 00.
void put_u32(Bytes& b, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
std::uint32_t get_u32(const std::uint8_t* p) {
    // The casts come before the shifts because a byte promotes to signed int, where a top byte of
    // 0x80 or more shifted by 24 would not fit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Returns the counter's present value and then advances it, so a start of 0 with the default step
// gives 0, 100, 200. The unsigned addition wraps past 2^32, as a 32-bit hardware counter does.
std::uint32_t next_ts(Device& d) {
    std::uint32_t t = d.ts_counter;
    d.ts_counter += d.ts_step;
    return t;
}

// Appends one frame in the adapter's wire layout: two 32-bit words, four single bytes, the payload
// area and an optional timestamp. A classic frame takes 12 + 8 = 20 bytes, or 24 with a timestamp;
// an FD frame takes 76 or 80.
void encode(Device& d, const SimFrame& f, Bytes& out) {
    put_u32(out, f.echo_id);
    put_u32(out, f.can_id);
    out.push_back(f.dlc);
    out.push_back(0);
    out.push_back(f.flags);
    out.push_back(0);
    // The payload area has a fixed size chosen by the FD flag. Shorter data is padded with zeros
    // and longer data is cut, whatever `dlc` says.
    const std::size_t room = (f.flags & 0x02) ? 64 : 8;
    for (std::size_t i = 0; i < room; ++i) out.push_back(i < f.data.size() ? f.data[i] : 0);
    // A frame with its own timestamp leaves the counter alone, so the frames after it go on from
    // where the counter stood.
    if (d.hw_ts) put_u32(out, f.ts ? *f.ts : next_ts(d));
}

std::uint8_t fd_dlc(std::size_t len);

// The next frame of a flood: what encode() gives for it, written in one piece,
// so that the benchmarks measure the bridge rather than this simulator.
void encode_flood_frame(Device& d, Item& it, Bytes& out) {
    // Sizes, field order and the timestamp rule have to stay in step with encode(), or a flood
    // would reach the host in another layout than scripted frames.
    const std::size_t room = it.fd ? 64 : 8;
    const std::size_t at = out.size();
    // Grows the buffer once and then writes through a raw pointer, which stays valid because
    // nothing resizes `out` before the function ends.
    out.resize(at + 12 + room + (d.hw_ts ? 4 : 0));
    std::uint8_t* p = out.data() + at;
    const auto put = [&p](std::uint32_t v) {
        for (int s = 0; s < 32; s += 8) *p++ = static_cast<std::uint8_t>(v >> s);
    };
    put(0xFFFFFFFF);
    put(it.frame.can_id);
    *p++ = it.fd ? fd_dlc(it.len) : static_cast<std::uint8_t>(it.len);
    *p++ = 0;
    *p++ = it.fd ? 0x02 : 0;
    *p++ = 0;
    // The payload is the sequence number, low byte first and repeated every 8 bytes, so a reader
    // can spot lost or reordered frames. Sequence 258 with 8 bytes gives 02 01 00 00 00 00 00 00.
    for (std::size_t i = 0; i < room; ++i) *p++ = i < it.len ? static_cast<std::uint8_t>(it.seq >> (8 * (i % 8))) : 0;
    if (d.hw_ts) put(next_ts(d));
    ++it.seq;
}

// ---- script ----

std::uint8_t fd_dlc(std::size_t len) {
    // Payload length for each DLC code. Up to 8 the two are equal; above that the codes stand for
    // fixed steps, so 12 bytes give code 9 and 64 bytes give 15.
    static const std::size_t lens[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (std::uint8_t i = 0; i < 16; ++i)
        if (lens[i] == len) return i;
    // A length that is not in the table, such as 9, also gets the highest code.
    return 15;
}

// Base 0 lets the prefix pick the base: "16", "0x10" and "020" all give 16. The whole token must
// be used up, so "12x" is refused.
bool parse_num(const std::string& t, std::uint64_t& v) {
    if (t.empty()) return false;
    char* end = nullptr;
    v = std::strtoull(t.c_str(), &end, 0);
    return *end == 0;
}
bool parse_int(const std::string& t, int& v) {
    if (t.empty()) return false;
    char* end = nullptr;
    v = static_cast<int>(std::strtol(t.c_str(), &end, 0));
    return *end == 0;
}
// Needs an even number of digits. Empty text succeeds with no bytes, which is how "123#" describes
// a frame without data.
bool parse_hex(const std::string& t, Bytes& out) {
    if (t.size() % 2) return false;
    for (std::size_t i = 0; i < t.size(); i += 2) {
        char* end = nullptr;
        std::string pair = t.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        if (*end) return false;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}
// key=value option of a token list, or nothing
std::optional<std::string> opt(const std::vector<std::string>& toks, const std::string& key) {
    for (const auto& t : toks)
        if (t.rfind(key + "=", 0) == 0) return t.substr(key.size() + 1);
    return std::nullopt;
}
bool has(const std::vector<std::string>& toks, const std::string& word) {
    return std::find(toks.begin(), toks.end(), word) != toks.end();
}

// ID#HEX followed by words: ext fd brs esi rtr err overflow dlc=N ts=N echo=N
bool parse_frame(const std::vector<std::string>& toks, SimFrame& f) {
    // Token 0 is the command word, so the frame is in token 1 and the options follow it. For
    // example, "rx 1ABCDE#0102 ext" gives can_id 0x801ABCDE, dlc 2 and data 01 02.
    if (toks.size() < 2) return false;
    auto hash = toks[1].find('#');
    if (hash == std::string::npos) return false;
    std::uint64_t id = 0;
    // The ID is written without a prefix but is always hexadecimal; the added "0x" makes
    // parse_num() read it that way.
    if (!parse_num("0x" + toks[1].substr(0, hash), id)) return false;
    if (!parse_hex(toks[1].substr(hash + 1), f.data)) return false;
    f.can_id = static_cast<std::uint32_t>(id);
    // The three top bits of the ID word carry the frame type, as in SocketCAN: extended, remote
    // request and error.
    if (has(toks, "ext")) f.can_id |= 0x80000000u;
    if (has(toks, "rtr")) f.can_id |= 0x40000000u;
    if (has(toks, "err")) f.can_id |= 0x20000000u;
    if (has(toks, "overflow")) f.flags |= 0x01;
    if (has(toks, "fd")) f.flags |= 0x02;
    if (has(toks, "brs")) f.flags |= 0x04;
    if (has(toks, "esi")) f.flags |= 0x08;
    // The default DLC follows from the data length and needs the FD flag set above. A later dlc=
    // option replaces it without touching the data, so a script can send a DLC that disagrees with
    // its payload.
    f.dlc =
        (f.flags & 0x02) ? fd_dlc(f.data.size()) : static_cast<std::uint8_t>(std::min<std::size_t>(f.data.size(), 8));
    std::uint64_t v = 0;
    if (auto o = opt(toks, "dlc")) {
        if (!parse_num(*o, v)) return false;
        f.dlc = static_cast<std::uint8_t>(v);
    }
    if (auto o = opt(toks, "ts")) {
        if (!parse_num(*o, v)) return false;
        f.ts = static_cast<std::uint32_t>(v);
    }
    if (auto o = opt(toks, "echo")) {
        if (!parse_num(*o, v)) return false;
        f.echo_id = static_cast<std::uint32_t>(v);
    }
    return true;
}

// Applies one script line that has at least one token, which load_text() ensures. Returns false
// for an unknown word or a malformed argument; what the line had already changed by then stays
// changed.
bool parse_line(Sim& s, const std::vector<std::string>& t) {
    const std::string& w = t[0];
    std::uint64_t v = 0;
    int code = 0;
    if (w == "init") return t.size() == 2 && parse_int(t[1], s.init_rc);
    if (w == "device") {
        if (t.size() < 2) return false;
        auto colon = t[1].find(':');
        std::uint64_t vid = 0, pid = 0;
        if (colon == std::string::npos || !parse_num("0x" + t[1].substr(0, colon), vid) ||
            !parse_num("0x" + t[1].substr(colon + 1), pid))
            return false;
        auto d = std::make_unique<Device>();
        d->vid = static_cast<std::uint16_t>(vid);
        d->pid = static_cast<std::uint16_t>(pid);
        // Addresses count up from 1 in script order unless address= says otherwise.
        d->address = static_cast<std::uint8_t>(s.devices.size() + 1);
        if (auto o = opt(t, "bus"); o && parse_num(*o, v)) d->bus = static_cast<std::uint8_t>(v);
        if (auto o = opt(t, "address"); o && parse_num(*o, v)) d->address = static_cast<std::uint8_t>(v);
        s.devices.push_back(std::move(d));
        auto obj = std::make_unique<libusb_device>();
        // Computed after the push, so the index is that of the device just added.
        obj->index = static_cast<int>(s.devices.size() - 1);
        s.device_objects.push_back(std::move(obj));
        return true;
    }
    // The words below act on the most recent device line, so they are refused until there is one.
    if (s.devices.empty()) return false;
    Device& d = *s.devices.back();
    // Joins the words after the command with single spaces, so a name may contain spaces, but a
    // run of them in the script shrinks to one.
    auto rest = [&] {
        std::string r;
        for (std::size_t i = 1; i < t.size(); ++i) r += (i > 1 ? " " : "") + t[i];
        return r;
    };
    // "none" removes the string, so the device descriptor reports index 0 for it. "unreadable"
    // keeps an index in the descriptor but makes reading the string fail.
    auto string_field = [&](std::optional<std::string>& field, bool& unreadable) {
        if (t.size() == 2 && t[1] == "none")
            field.reset();
        else if (t.size() == 2 && t[1] == "unreadable")
            field = std::string(), unreadable = true;
        else
            field = rest();
        return true;
    };
    if (w == "serial") return string_field(d.serial, d.serial_unreadable);
    if (w == "product") return string_field(d.product, d.product_unreadable);
    if (w == "interface")
        return t.size() == 2 && parse_num(t[1], v) && ((d.interface_number = static_cast<std::uint8_t>(v)), true);
    if (w == "endpoints") {
        // The line replaces the default pair rather than adding to it; a bare "endpoints" leaves
        // an interface with none.
        d.endpoints.clear();
        for (std::size_t i = 1; i < t.size(); ++i) {
            auto slash = t[i].find('/');
            std::uint64_t addr = 0;
            // Without a slash, substr() takes the whole token, and the type stays bulk. "81/int"
            // gives address 0x81 with attribute 3.
            if (!parse_num("0x" + t[i].substr(0, slash), addr)) return false;
            std::uint8_t attr = 2;
            if (slash != std::string::npos) {
                std::string kind = t[i].substr(slash + 1);
                attr = kind == "int" ? 3 : kind == "iso" ? 1 : kind == "ctrl" ? 0 : 2;
            }
            d.endpoints.emplace_back(static_cast<std::uint8_t>(addr), attr);
        }
        return true;
    }
    if (w == "config") {
        if (t.size() != 2) return false;
        if (t[1] == "none")
            d.config = Config::NoInterface;
        else if (t[1] == "no-altsetting-list")
            d.config = Config::NoAltList;
        else if (t[1] == "no-altsetting")
            d.config = Config::NoAlt;
        else if (auto o = opt(t, "fail"))
            return parse_int(*o, d.config_fail);
        else
            return false;
        return true;
    }
    if (w == "descriptor") return t.size() == 2 && t[1] == "throw" && ((d.descriptor_throws = true), true);
    if (w == "open") return t.size() == 2 && parse_int(t[1], d.open_rc);
    if (w == "claim") return t.size() == 2 && parse_int(t[1], d.claim_rc);
    if (w == "release") return t.size() == 2 && parse_int(t[1], d.release_rc);
    if (w == "features")
        return t.size() == 2 && parse_num(t[1], v) && ((d.features = static_cast<std::uint32_t>(v)), true);
    if (w == "clock") return t.size() == 2 && parse_num(t[1], v) && ((d.clock = static_cast<std::uint32_t>(v)), true);
    if (w == "data-clock")
        return t.size() == 2 && parse_num(t[1], v) && ((d.data_clock = static_cast<std::uint32_t>(v)), true);
    if (w == "limits" || w == "data-limits") {
        if (t.size() != 9) return false;
        std::uint32_t* dst = w == "limits" ? d.limits : d.data_limits;
        for (int i = 0; i < 8; ++i) {
            if (!parse_num(t[static_cast<std::size_t>(i) + 1], v)) return false;
            dst[i] = static_cast<std::uint32_t>(v);
        }
        return true;
    }
    if (w == "control") {  // control <bRequest> fail=<code>|short=<n> [times=<n>]
        if (t.size() < 3 || !parse_int(t[1], code)) return false;
        ControlRule r;
        if (auto o = opt(t, "fail"); o && !parse_int(*o, r.fail)) return false;
        if (auto o = opt(t, "short"); o && !parse_int(*o, r.short_len)) return false;
        if (auto o = opt(t, "times"); o && !parse_int(*o, r.times)) return false;
        // Keyed by request number, so a second line for the same request replaces the first.
        d.control_rules[code] = r;
        return true;
    }
    if (w == "echo") {
        if (t.size() < 2) return false;
        d.echo = t[1] == "on";
        if (auto o = opt(t, "delay"); o && !parse_int(*o, d.echo_delay)) return false;
        return t[1] == "on" || t[1] == "off";
    }
    if (w == "bulk-out") {  // bulk-out fail=<code> | short=<n> | ok
        // Both settings go back to normal first, so "bulk-out ok" needs no case of its own and a
        // new line does not mix with an earlier one.
        d.out_fail = 0;
        d.out_short = -1;
        if (auto o = opt(t, "fail"); o && !parse_int(*o, d.out_fail)) return false;
        if (auto o = opt(t, "short"); o && !parse_int(*o, d.out_short)) return false;
        return true;
    }
    if (w == "timestamp") {  // timestamp <start> [step=<n>]
        if (t.size() < 2 || !parse_num(t[1], v)) return false;
        d.ts_counter = static_cast<std::uint32_t>(v);
        if (auto o = opt(t, "step")) {
            if (!parse_num(*o, v)) return false;
            d.ts_step = static_cast<std::uint32_t>(v);
        }
        return true;
    }
    if (w == "stale" || w == "rx") {
        SimFrame f;
        if (!parse_frame(t, f)) return false;
        if (w == "stale")
            d.stale.push_back(std::move(f));
        else
            d.stream.push_back(Item{Kind::Frame, std::move(f)});
        return true;
    }
    // The remaining words each become one stream item, queued at the end and reached only when the
    // reads have used up what stands before it.
    Item it;
    if (w == "rx-hex") {
        it.kind = Kind::Raw;
        if (t.size() != 2 || !parse_hex(t[1], it.raw)) return false;
    } else if (w == "timeout") {
        it.kind = Kind::Timeout;
    } else if (w == "stall") {
        it.kind = Kind::Fail;
        it.code = LIBUSB_ERROR_PIPE;
    } else if (w == "fail-in") {
        it.kind = Kind::Fail;
        if (t.size() != 2 || !parse_int(t[1], it.code)) return false;
    } else if (w == "unplug") {
        it.kind = Kind::Unplug;
    } else if (w == "chunk") {
        it.kind = Kind::Chunk;
        if (t.size() != 2 || !parse_num(t[1], v)) return false;
        it.len = v;
    } else if (w == "flood") {  // flood <count> [id=N] [len=N] [fd]
        it.kind = Kind::Flood;
        if (t.size() < 2 || !parse_num(t[1], it.count)) return false;
        it.frame.can_id = 0x123;
        if (auto o = opt(t, "id"); o && parse_num(*o, v)) it.frame.can_id = static_cast<std::uint32_t>(v);
        if (auto o = opt(t, "len"); o && parse_num(*o, v)) it.len = v;
        it.fd = has(t, "fd");
    } else {
        return false;
    }
    d.stream.push_back(std::move(it));
    return true;
}

// Replaces the whole simulation. Returns 0, or the 1-based number of the first line that could not
// be used; blank and comment lines count too. Reading stops there, and the devices set up before
// it remain.
int load_text(Sim& s, const std::string& text) {
    s.devices.clear();
    s.device_objects.clear();
    s.trace.clear();
    s.init_rc = 0;
    // Marks the script as present, so ensure_loaded() will not replace a directly loaded one with
    // the file from the environment.
    s.loaded = true;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream words(line);
        std::vector<std::string> toks;
        for (std::string w; words >> w;) toks.push_back(w);
        if (toks.empty() || toks[0][0] == '#') continue;  // blank or comment
        if (!parse_line(s, toks)) return number;
    }
    return 0;
}

// Reads the environment's script at most once. The flag is set before the path is checked, so a
// process that starts without a path does not look again.
void ensure_loaded(Sim& s) {
    if (s.loaded) return;
    s.loaded = true;
    const char* path = std::getenv("SIM_LIBUSB_SCRIPT");
    if (!path || !*path) return;
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    if (int bad = load_text(s, text.str()); bad != 0)
        std::fprintf(stderr, "sim-libusb: cannot read line %d of %s\n", bad, path);
}

Device* device_of(Sim& s, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= s.devices.size()) return nullptr;
    return s.devices[static_cast<std::size_t>(index)].get();
}

// The size of one read: with chunk 10 and a 512-byte buffer it is 10, and with chunk 0 it is 512.
std::size_t read_limit(const Device& d, std::size_t length) { return d.chunk ? std::min(length, d.chunk) : length; }

// Fills `carry` up to what one read of `length` bytes takes, stopping before an event.
// Returns an event item (popped) when one is at the front and nothing is carried.
std::optional<Item> fill(Device& d, std::size_t length) {
    // The limit is worked out again on each pass because a Chunk item may change it midway. Whole
    // frames are added until the limit is reached: with 20-byte frames and a 512-byte read, the
    // 26th brings `carry` to 520, and 8 bytes are left for the next read.
    while (d.carry.size() < read_limit(d, length)) {
        // Echoes that are due go ahead of the stream, in the order they were sent.
        if (!d.echoes.empty() && d.echoes.front().reads_left <= 0) {
            d.carry.insert(d.carry.end(), d.echoes.front().bytes.begin(), d.echoes.front().bytes.end());
            d.echoes.pop_front();
            continue;
        }
        if (d.stream.empty()) break;
        Item& it = d.stream.front();
        switch (it.kind) {
        case Kind::Frame:
            encode(d, it.frame, d.carry);
            d.stream.pop_front();
            break;
        case Kind::Raw:
            d.carry.insert(d.carry.end(), it.raw.begin(), it.raw.end());
            d.stream.pop_front();
            break;
        case Kind::Flood:
            encode_flood_frame(d, it, d.carry);
            // The item stays at the front with its count and sequence number updated, and leaves
            // the queue with its last frame.
            if (--it.count == 0) d.stream.pop_front();
            break;
        case Kind::Chunk:
            d.chunk = it.len;
            d.stream.pop_front();
            break;
        default:
            // Bytes before the event have to reach the host first. The event stays queued, and a
            // later read that starts with nothing carried returns it.
            if (!d.carry.empty()) return std::nullopt;
            // Moved out before the pop, since `it` refers to the element that pop_front()
            // destroys.
            Item ev = std::move(it);
            d.stream.pop_front();
            return ev;
        }
    }
    return std::nullopt;
}

}  // namespace

// A null script counts as an empty one and leaves no devices. Device pointers obtained earlier
// must not be used after this call.
SIM_EXPORT int sim_libusb_load(const char* script) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    return load_text(s, script ? script : "");
}

// The returned text is a snapshot and stays valid until the next call of this function.
SIM_EXPORT const char* sim_libusb_trace(void) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    s.trace_copy = s.trace;
    return s.trace_copy.c_str();
}

SIM_EXPORT unsigned long sim_libusb_pending_in(int device) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    Device* d = device_of(s, device);
    if (!d) return 0;
    // Counts what has not yet been turned into bytes: a flood counts as the frames it has left,
    // any other item as one. Bytes already in `carry` are not included.
    unsigned long n = d->echoes.size();
    for (const auto& it : d->stream) n += it.kind == Kind::Flood ? it.count : 1;
    return n;
}

SIM_EXPORT int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    ensure_loaded(s);
    // A scripted failure returns before anything is allocated, so the caller has no context to
    // release.
    if (s.init_rc != 0) return s.init_rc;
    if (ctx) *ctx = new libusb_context;
    return 0;
}

SIM_EXPORT void LIBUSB_CALL libusb_exit(libusb_context* ctx) { delete ctx; }

SIM_EXPORT ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    ensure_loaded(s);
    // Unplugged devices drop out of the list, while the others keep their own index.
    std::vector<libusb_device*> present;
    for (std::size_t i = 0; i < s.devices.size(); ++i)
        if (!s.devices[i]->gone) present.push_back(s.device_objects[i].get());
    // One extra slot holds the null terminator, which the returned count leaves out. The caller
    // releases the array with libusb_free_device_list(); the devices in it remain the Sim's.
    auto** out = new libusb_device*[present.size() + 1];
    std::copy(present.begin(), present.end(), out);
    out[present.size()] = nullptr;
    *list = out;
    return static_cast<ssize_t>(present.size());
}

SIM_EXPORT void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int) { delete[] list; }
SIM_EXPORT libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) { return dev; }
// Devices live until the next script load, so counting references would change nothing.
SIM_EXPORT void LIBUSB_CALL libusb_unref_device(libusb_device*) {}

SIM_EXPORT uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    Device* d = device_of(s, dev->index);
    return d ? d->bus : 0;
}

SIM_EXPORT uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    Device* d = device_of(s, dev->index);
    return d ? d->address : 0;
}

SIM_EXPORT int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    Device* d = device_of(s, dev->index);
    if (!d) return LIBUSB_ERROR_NO_DEVICE;
    // The lock guard releases the mutex while the exception unwinds, so later calls still work.
    if (d->descriptor_throws) throw std::runtime_error("simulated fault in the device descriptor");
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = d->vid;
    desc->idProduct = d->pid;
    // These indexes must match the ones libusb_get_string_descriptor_ascii() answers to: 2 for the
    // product and 3 for the serial.
    desc->iProduct = d->product ? 2 : 0;
    desc->iSerialNumber = d->serial ? 3 : 0;
    desc->bNumConfigurations = 1;
    return 0;
}

SIM_EXPORT int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev,
                                                               struct libusb_config_descriptor** config) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    Device* d = device_of(s, dev->index);
    if (!d || d->gone) return LIBUSB_ERROR_NO_DEVICE;
    if (d->config_fail) return d->config_fail;
    // Value initialisation zeroes the pointers and counts; libusb_free_config_descriptor() relies
    // on null to know which levels were not built.
    auto* cfg = new libusb_config_descriptor{};
    cfg->bLength = LIBUSB_DT_CONFIG_SIZE;
    cfg->bDescriptorType = LIBUSB_DT_CONFIG;
    cfg->bConfigurationValue = 1;
    if (d->config != Config::NoInterface) {
        cfg->bNumInterfaces = 1;
        auto* iface = new libusb_interface{};
        cfg->interface = iface;
        if (d->config != Config::NoAltList) {
            auto* alt = new libusb_interface_descriptor{};
            iface->altsetting = alt;
            iface->num_altsetting = d->config == Config::NoAlt ? 0 : 1;
            alt->bLength = LIBUSB_DT_INTERFACE_SIZE;
            alt->bDescriptorType = LIBUSB_DT_INTERFACE;
            alt->bInterfaceNumber = d->interface_number;
            alt->bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
            alt->bNumEndpoints = static_cast<std::uint8_t>(d->endpoints.size());
            // The extra zeroed entry is not part of bNumEndpoints.
            auto* eps = new libusb_endpoint_descriptor[d->endpoints.size() + 1]{};
            for (std::size_t i = 0; i < d->endpoints.size(); ++i) {
                eps[i].bLength = LIBUSB_DT_ENDPOINT_SIZE;
                eps[i].bDescriptorType = LIBUSB_DT_ENDPOINT;
                eps[i].bEndpointAddress = d->endpoints[i].first;
                eps[i].bmAttributes = d->endpoints[i].second;
                eps[i].wMaxPacketSize = 64;
            }
            alt->endpoint = eps;
        }
    }
    *config = cfg;
    return 0;
}

SIM_EXPORT void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    if (!config) return;
    // Goes by the pointers, not the counts, because the "no-altsetting" setup has an altsetting
    // allocated while its count is 0. No loop is needed, since at most one interface and one
    // altsetting are built.
    if (config->interface) {
        if (config->interface->altsetting) {
            delete[] config->interface->altsetting->endpoint;
            delete config->interface->altsetting;
        }
        delete config->interface;
    }
    delete config;
}

SIM_EXPORT int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    Device* d = device_of(s, dev->index);
    if (!d || d->gone) return LIBUSB_ERROR_NO_DEVICE;
    // Logged before the result is checked, so a scripted open failure shows up in the trace as
    // well.
    trace(s, dev->index, "open -> " + std::to_string(d->open_rc));
    if (d->open_rc != 0) return d->open_rc;
    *handle = new libusb_device_handle{dev->index};
    return 0;
}

SIM_EXPORT void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
    if (!h) return;
    Sim& s = sim();
    {
        // The lock covers only the trace line. Closing works the same after an unplug and is still
        // logged.
        std::lock_guard lock(s.mutex);
        trace(s, h->index, "close");
    }
    delete h;
}

namespace {
// Shared by claim and release; the member pointer selects which scripted result applies. An
// unplugged device gives LIBUSB_ERROR_NO_DEVICE instead, and both outcomes are traced. No claim is
// remembered, so transfers do not depend on one.
int interface_call(libusb_device_handle* h, int number, const char* what, int Device::*result) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    Device* d = device_of(s, h->index);
    int rc = !d || d->gone ? LIBUSB_ERROR_NO_DEVICE : d->*result;
    trace(s, h->index, std::string(what) + " " + std::to_string(number) + " -> " + std::to_string(rc));
    return rc;
}
}  // namespace

SIM_EXPORT int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int number) {
    return interface_call(h, number, "claim", &Device::claim_rc);
}

SIM_EXPORT int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int number) {
    return interface_call(h, number, "release", &Device::release_rc);
}

SIM_EXPORT int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index,
                                                              unsigned char* data, int length) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    Device* d = device_of(s, h->index);
    if (!d || d->gone) return LIBUSB_ERROR_NO_DEVICE;
    const std::optional<std::string>* field = index == 3 ? &d->serial : index == 2 ? &d->product : nullptr;
    bool unreadable = index == 3 ? d->serial_unreadable : d->product_unreadable;
    if (!field || !*field || unreadable) return LIBUSB_ERROR_PIPE;
    int n = static_cast<int>(std::min<std::size_t>((*field)->size(), static_cast<std::size_t>(length)));
    std::memcpy(data, (*field)->data(), static_cast<std::size_t>(n));
    return n;
}

SIM_EXPORT int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t type, uint8_t request,
                                                   uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                                   unsigned int) {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    Device* d = device_of(s, h->index);
    // The top bit of the request type gives the direction: set means device to host.
    const bool out = (type & 0x80) == 0;
    std::string what = std::string(out ? "ctrl-out" : "ctrl-in") + " type=0x" + hex(&type, 1) +
                       " req=" + std::to_string(request) + " value=" + std::to_string(value) +
                       " index=" + std::to_string(index) + " len=" + std::to_string(length);
    if (out) what += " data=" + hex(data, length);
    // Each way out goes through here, so every control request leaves one trace line with its
    // result, failures included.
    auto done = [&](int rc) {
        trace(s, h->index, what + " -> " + std::to_string(rc));
        return rc;
    };
    if (!d || d->gone) return done(LIBUSB_ERROR_NO_DEVICE);
    int short_len = -1;
    // Rules come before the request is carried out: one that fails leaves the adapter's state as
    // it was, so a failed start does not start it.
    if (auto r = d->control_rules.find(request); r != d->control_rules.end() && r->second.times != 0) {
        if (r->second.times > 0) --r->second.times;
        if (r->second.fail) return done(r->second.fail);
        short_len = r->second.short_len;
    }
    int n = 0;
    if (out) {
        // The start and stop request: a 32-bit mode followed by 32-bit flags, hence the minimum of
        // 8 bytes. Mode 1 with flags 0x10 starts the adapter with hardware timestamps, which adds
        // 4 bytes to each frame encoded from then on.
        if (request == 2 && length >= 8) {
            const std::uint32_t mode = get_u32(data), flags = get_u32(data + 4);
            if (mode == 1) {
                d->started = true;
                d->hw_ts = (flags & 0x10) != 0;
                d->stale.clear();
            } else if (mode == 0) {
                d->started = false;
            }
        }
        n = length;
    } else {
        Bytes reply;
        // Request 4 gives features, clock and eight limits, 40 bytes in all. Request 11 puts the
        // data clock in the clock's place and adds eight more limits, for 72 bytes. Other IN
        // requests end in a pipe error, as a stalled control request does.
        if (request == 4 || request == 11) {
            put_u32(reply, d->features);
            put_u32(reply, request == 11 ? d->data_clock : d->clock);
            for (std::uint32_t w : d->limits) put_u32(reply, w);
            if (request == 11)
                for (std::uint32_t w : d->data_limits) put_u32(reply, w);
        } else {
            return done(LIBUSB_ERROR_PIPE);
        }
        n = static_cast<int>(std::min<std::size_t>(reply.size(), length));
        std::memcpy(data, reply.data(), static_cast<std::size_t>(n));
    }
    // Only the reported length shrinks. The bytes are already copied and a mode change has already
    // taken effect, so a short start request still starts the adapter.
    if (short_len >= 0) n = std::min(n, short_len);
    return done(n);
}

SIM_EXPORT int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data,
                                                int length, int* transferred, unsigned int timeout) {
    Sim& s = sim();
    *transferred = 0;
    // A unique_lock, because the idle path below has to release it before sleeping.
    std::unique_lock lock(s.mutex);
    Device* d = device_of(s, h->index);
    const std::string ep = "ep=" + hex(&endpoint, 1);
    if (!d || d->gone) {
        trace(s, h->index, (endpoint & 0x80 ? "bulk-in " : "bulk-out ") + ep + " -> -4");
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // The top bit of the endpoint address gives the direction; without it this is a write from the
    // host.
    if (!(endpoint & 0x80)) {
        int rc = 0, n = length;
        if (d->out_fail)
            rc = d->out_fail, n = 0;
        else if (d->out_short >= 0)
            n = std::min(length, d->out_short);
        trace(s, h->index,
              "bulk-out " + ep + " len=" + std::to_string(length) + " data=" +
                  hex(data, static_cast<std::size_t>(length)) + " -> " + std::to_string(rc) + " " + std::to_string(n));
        *transferred = n;
        // Only a complete, successful write to a started adapter comes back. With hardware
        // timestamps the echo is the sent bytes plus 4, stamped at the time of the write, not of
        // the read.
        if (rc == 0 && n == length && d->echo && d->started) {
            Echo e;
            e.bytes.assign(data, data + length);
            if (d->hw_ts) put_u32(e.bytes, next_ts(*d));
            e.reads_left = d->echo_delay;
            d->echoes.push_back(std::move(e));
        }
        return rc;
    }
    // Every IN read counts, even one that ends in an event or a timeout. With delay=2 the first
    // read leaves 1, and the second reaches 0 and can return the echo.
    for (auto& e : d->echoes) --e.reads_left;
    std::optional<Item> event;
    std::size_t limit = 0;
    if (d->started) {
        event = fill(*d, static_cast<std::size_t>(length));
        // Worked out after fill(), which may have passed a Chunk item that changes the limit for
        // this very read.
        limit = read_limit(*d, static_cast<std::size_t>(length));
    } else {
        limit = static_cast<std::size_t>(length);
        // Before the start only stale frames can be read, and chunk limits do not apply to them.
        while (!d->stale.empty() && d->carry.size() < limit) {
            encode(*d, d->stale.front(), d->carry);
            d->stale.pop_front();
        }
    }
    // fill() returns an event only when `carry` is empty, so no data is lost by returning here.
    if (event) {
        int rc = event->kind == Kind::Timeout  ? LIBUSB_ERROR_TIMEOUT
                 : event->kind == Kind::Unplug ? LIBUSB_ERROR_NO_DEVICE
                                               : event->code;
        // From here on the device is missing from new lists, and opens and transfers on it fail.
        if (event->kind == Kind::Unplug) d->gone = true;
        trace(s, h->index, "bulk-in " + ep + " -> " + std::to_string(rc));
        return rc;
    }
    const std::size_t n = std::min(d->carry.size(), limit);
    if (n == 0) {
        // Idle polls are logged only before the start, so a running receive loop does not fill the
        // trace.
        if (!d->started) trace(s, h->index, "bulk-in " + ep + " timeout=" + std::to_string(timeout) + " -> -7");
        // Other threads can send or close while this one waits. The wait is at most 20 ms, so a
        // timeout of 1000 still returns after about 20, and a timeout of 0 does not wait.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 20u)));
        return LIBUSB_ERROR_TIMEOUT;
    }
    std::memcpy(data, d->carry.data(), n);
    // What did not fit stays at the front for the next read, so a frame may be split across reads.
    d->carry.erase(d->carry.begin(), d->carry.begin() + static_cast<std::ptrdiff_t>(n));
    *transferred = static_cast<int>(n);
    // Successful reads after the start leave no trace line; only scripted events do.
    if (!d->started) trace(s, h->index, "bulk-in " + ep + " stale -> 0 " + std::to_string(n));
    return 0;
}
