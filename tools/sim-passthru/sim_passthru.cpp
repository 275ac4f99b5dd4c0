// Simulated J2534 PassThru adapter: a shared library exporting the PassThru
// functions of API 04.04 (default) or 05.00 (SIM_API_0500=1), for tests of
// the bridge. One source builds every variant; SIM_OMIT_<Export> leaves an
// export out. Controls (environment, read when the library loads and at
// every PassThruOpen) are described in README.md beside this file.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "j2534/passthru_abi.hpp"

#ifndef SIM_API_0500
// Left undefined by the build, this selects the 04.04 variant. The value is used both by the
// preprocessor, to pick message layouts and signatures, and in ordinary expressions, so it has to
// be a plain 0 or 1.
#define SIM_API_0500 0
#endif

// The C linkage keeps the exported names unmangled, so a loader can look them up by the plain
// PassThru name. The visibility attribute keeps them exported even when the library is built with
// hidden symbols by default.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

using namespace passrelay::j2534;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kApi = SIM_API_0500 ? "05.00" : "04.04";

// ---------------------------------------------------------------------------
// Trace
// ---------------------------------------------------------------------------

std::string hex(const std::uint8_t* p, std::size_t n) {
    // Two upper-case digits per byte without separators, so the bytes 0x07 0xE8 become "07E8".
    static const char* d = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string json_str(std::string_view v) {
    std::string s = "\"";
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // The longest result is six characters plus the NUL, which fits the eight bytes.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            s += buf;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

// One JSON-lines record: {"fn":...,...}. Appended with one write() so that
// lines from several processes never interleave.
class Rec {
public:
    // The object is opened here and closed only in write(), so fields can be added in steps while
    // a call runs. A record that is never written leaves no trace line; there is no write on
    // destruction.
    explicit Rec(std::string_view fn) { s_ = "{\"fn\":" + json_str(fn); }
    Rec& num(std::string_view k, long long v) {
        s_ += ",\"" + std::string(k) + "\":" + std::to_string(v);
        return *this;
    }
    Rec& str(std::string_view k, std::string_view v) {
        s_ += ",\"" + std::string(k) + "\":" + json_str(v);
        return *this;
    }
    // The value goes in unquoted and unchecked, so the caller must pass text that is already valid
    // JSON, such as the output of msg_json or a finished list.
    Rec& raw(std::string_view k, std::string_view json) {
        s_ += ",\"" + std::string(k) + "\":" + std::string(json);
        return *this;
    }
    Rec& null(std::string_view k) { return raw(k, "null"); }
    void write() const;

private:
    std::string s_;
};

void Rec::write() const {
    // The variable is looked up for every record, so tracing can be switched on, off or to another
    // file while the library stays loaded. Unset or empty means no tracing.
    const char* path = std::getenv("SIM_PASSTHRU_TRACE");
    if (!path || !*path) return;
    // The API version and process id are added last, along with the closing brace and newline, so
    // that the complete line exists in one buffer before the single write.
    std::string line = s_ + ",\"api\":\"" + kApi + "\",\"pid\":" + std::to_string(getpid()) + "}\n";
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // A failed write loses the record but never changes what the traced call returns.
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

// ---------------------------------------------------------------------------
// Scenario
// ---------------------------------------------------------------------------

struct Frame {
    // Resolved by write_in_msg at delivery, so one scripted entry can serve channels of different
    // protocols.
    std::uint32_t proto = 0;  // 0: the channel's protocol
    std::uint32_t rx_status = 0;
    std::vector<std::uint8_t> data;  // as delivered: CAN id bytes included
    // Length reported to the caller in place of the real byte count, for scripting messages whose
    // length field disagrees with their data. The bytes copied still come from data.
    std::optional<std::uint32_t> declared_len;
};

// Reference point of a delay: the channel's connect, its first read with a non-zero timeout, or
// the moment of the five-baud init. Entries with the last base are rewritten to connect before
// they reach a channel's pending list.
enum class Base { connect, wait, now };

struct Scheduled {
    Base base = Base::connect;
    long delay_ms = 0;
    bool on_ext = false;  // for the channel opened with flags 0x100
    Frame frame;
};

struct Fault {
    // Compared as a whole string with the key built by the export, so Ioctl faults must carry the
    // decimal number; apply_directive turns names and hexadecimal numbers into that form.
    std::string key;  // "PassThruConnect" or "PassThruIoctl:7"
    enum Kind { status, throw_, hang, abort_ } kind = status;
    std::int32_t code = 0;
    long call = 0;                       // 1-based call number; 0 = every call
    long times = 1;                      // consecutive calls from `call`
    std::optional<std::uint32_t> flags;  // PassThruConnect: only with these flags
    std::optional<std::uint32_t> proto;  // PassThruConnect: only for this protocol id
    long hang_ms = 0;
};

// Everything a script can set. The defaults describe a working adapter and apply until the first
// PassThruOpen, because the script is parsed only there. Each open starts again from a fresh
// Scenario, so nothing carries over from an earlier one.
struct Scenario {
    std::vector<Scheduled> rx;
    std::vector<Fault> faults;
    std::string last_error = "simulated adapter";
    // When set, this count is reported for every write, including failed ones and ones that sent a
    // different number of messages.
    std::optional<std::uint32_t> write_count;
    std::optional<std::int32_t> write_status;
    enum class Echo { flagged, unflagged, off } echo = Echo::flagged;
    bool tx_echo_unflagged = false;
    // Starting values copied into each new channel. With strict_params they also decide which
    // parameters a channel knows.
    std::map<std::uint32_t, std::uint32_t> params;
    // Values GET_CONFIG returns whatever was set before, which imitates an adapter that accepts a
    // setting but uses another.
    std::map<std::uint32_t, std::uint32_t> readback;
    bool strict_params = false;
    std::uint32_t vbatt = 12000, vprog = 0;
    std::optional<std::vector<std::uint8_t>> fast_init = std::vector<std::uint8_t>{0xC1, 0xEF, 0x8F};
    std::vector<std::uint8_t> keywords{0x08, 0x08};
    // Byte count reported after a five-baud init, independent of how many keyword bytes were
    // copied.
    std::optional<std::uint32_t> keyword_count;
    std::vector<Scheduled> after_5baud;
    std::string fw = "SIM-FW 1.0", dll = std::string("simpassthru ") + kApi, api = kApi;
    bool version_nonul = false;
    // Status for a read that finds nothing, replacing the usual timeout and buffer-empty codes.
    std::optional<std::int32_t> empty_status;
    std::uint64_t flood = 0;
    std::uint32_t flood_id = 0x123;
    std::uint32_t flood_len = 8;
    bool read_overreport = false;
    std::optional<long> unplug_ms;  // the device goes away this long after the connect
};

// Characters that are not hex digits are skipped, so "01 02" and "01.02" both give two bytes.
// Because the x of a "0x" prefix is skipped while its zero is kept, "0x12" leaves three digits and
// is rejected as odd.
std::vector<std::uint8_t> parse_hex(std::string_view s) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2) throw std::runtime_error("odd hex: " + std::string(s));
    for (std::size_t i = 0; i < digits.size(); i += 2) out.push_back(std::stoul(digits.substr(i, 2), nullptr, 16));
    return out;
}

// Base 0 lets the prefix choose: "0x10" is 16, "10" is ten and "010" is octal 8. Text without a
// leading number throws, which load_scenario reports for that directive.
std::uint32_t parse_u32(std::string_view s) {
    return static_cast<std::uint32_t>(std::stoul(std::string(s), nullptr, 0));
}

// Text with \xNN, \s (blank), \t and \\ escapes.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[i + 1];
            // Both hex digits must be present. The index moves three places here and one more in
            // the loop header, which steps over all four characters of the escape.
            if (n == 'x' && i + 3 < s.size()) {
                out += static_cast<char>(std::stoul(std::string(s.substr(i + 2, 2)), nullptr, 16));
                i += 3;
                continue;
            }
            if (n == 's')
                out += ' ';
            else if (n == 't')
                out += '\t';
            else
                out += n;
            // Any other escaped character stands for itself, which covers the doubled backslash. A
            // lone backslash at the end of the text does not enter this branch and is kept.
            ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

// candump frame text: "123#0102", "12345678#..", "123##1AABB" (FD, flags
// nibble), or "bytes:55AA" for raw message bytes (K-Line, malformed CAN).
Frame parse_frame(std::string_view text) {
    Frame f;
    // Raw bytes get no id in front and no status flags, so a K-Line message or a CAN message
    // shorter than its four id bytes can be written exactly.
    if (text.starts_with("bytes:")) {
        f.data = parse_hex(text.substr(6));
        return f;
    }
    auto hash = text.find('#');
    if (hash == std::string_view::npos) throw std::runtime_error("bad frame: " + std::string(text));
    auto id_text = text.substr(0, hash);
    std::uint32_t id = static_cast<std::uint32_t>(std::stoul(std::string(id_text), nullptr, 16));
    // The number of digits decides, not the value: "123" is an 11-bit id, while "00000123" is the
    // same number marked as a 29-bit id.
    if (id_text.size() > 3) f.rx_status |= CAN_29BIT_ID;
    auto rest = text.substr(hash + 1);
    if (!rest.empty() && rest[0] == '#') {
        f.rx_status |= 0x100000;  // CAN FD frame
        // One hex digit after the second # holds the flags and the payload follows directly. For
        // "123##1AABB" the digit is 1, so the status becomes 0x100000 | 0x80000 = 0x180000 and the
        // payload is AA BB.
        unsigned flags = rest.size() > 1 ? std::stoul(std::string(rest.substr(1, 1)), nullptr, 16) : 0;
        if (flags & 1) f.rx_status |= 0x80000;   // bit-rate switch
        if (flags & 2) f.rx_status |= 0x200000;  // error-state indicator
        rest = rest.size() > 2 ? rest.substr(2) : std::string_view{};
    }
    // The id goes in front of the payload as four big-endian bytes, as PassThru CAN messages carry
    // it. "7E8#0102" becomes 00 00 07 E8 01 02, and filters compare against this same layout.
    f.data = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
              static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    auto payload = parse_hex(rest);
    f.data.insert(f.data.end(), payload.begin(), payload.end());
    return f;
}

std::vector<std::string> split_ws(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Finds a key=value word anywhere in the directive. The character after the key must be the equals
// sign, so a longer word that merely starts with the key does not match. The first match wins and
// an empty value is returned as an empty string.
std::optional<std::string> opt(const std::vector<std::string>& w, std::string_view key) {
    for (auto& x : w)
        if (x.size() > key.size() && x.starts_with(key) && x[key.size()] == '=') return x.substr(key.size() + 1);
    return std::nullopt;
}

// Options that are absent leave the entry untouched. If both at= and wait= are given, wait= takes
// effect because it is applied second.
void apply_timing(Scheduled& s, const std::vector<std::string>& w) {
    if (auto a = opt(w, "at")) s.base = Base::connect, s.delay_ms = std::stol(*a);
    if (auto a = opt(w, "wait")) s.base = Base::wait, s.delay_ms = std::stol(*a);
    // Replaces the status parse_frame worked out instead of adding to it. For a 29-bit id or an FD
    // frame the value given must therefore contain those flags again.
    if (auto a = opt(w, "rxstatus")) s.frame.rx_status = parse_u32(*a);
    if (auto a = opt(w, "len")) s.frame.declared_len = parse_u32(*a);
    if (auto a = opt(w, "proto")) s.frame.proto = parse_u32(*a);
    if (auto a = opt(w, "on")) s.on_ext = (*a == "ext");
}

void load_candump(Scenario& sc, const std::string& path, const std::vector<std::string>& w) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // "(1600000000.000000) can0 123#DEADBEEF"
        auto words = split_ws(line);
        // Lines that do not start with a bracketed timestamp or have too few words are skipped. A
        // file that cannot be opened yields no lines and so no frames.
        if (words.size() < 3 || words[0].empty() || words[0][0] != '(') continue;
        Scheduled s;
        s.frame = parse_frame(words[2]);
        // The log's own timestamps are not used. Every frame of the file gets the same delay, so
        // they fall due together and are delivered in file order.
        apply_timing(s, w);
        sc.rx.push_back(std::move(s));
    }
}

// Parses one directive into the scenario. A bad argument throws, and directives that build an
// entry add it only at the end, so a malformed rx or fault line adds nothing. Scalar settings keep
// the last value given, while rx entries and faults accumulate.
void apply_directive(Scenario& sc, const std::string& line) {
    auto w = split_ws(line);
    if (w.empty() || w[0][0] == '#') return;
    const std::string& d = w[0];
    auto arg = [&](std::size_t i) -> const std::string& {
        if (i >= w.size()) throw std::runtime_error("missing argument: " + line);
        return w[i];
    };
    if (d == "rx") {
        Scheduled s;
        s.frame = parse_frame(arg(1));
        apply_timing(s, w);
        sc.rx.push_back(std::move(s));
    } else if (d == "candump") {
        load_candump(sc, arg(1), w);
    } else if (d == "flood") {
        sc.flood = std::stoull(arg(1));
        if (auto a = opt(w, "id")) sc.flood_id = parse_u32(*a);
        // Capped at 64 payload bytes, the most a CAN FD frame carries.
        if (auto a = opt(w, "len")) sc.flood_len = std::min<std::uint32_t>(parse_u32(*a), 64);
    } else if (d == "fail" || d == "throw" || d == "hang" || d == "abort") {
        Fault f;
        f.key = arg(1);
        static const std::map<std::string, std::uint32_t> ioctls{{"GET_CONFIG", GET_CONFIG},
                                                                 {"SET_CONFIG", SET_CONFIG},
                                                                 {"READ_VBATT", READ_VBATT},
                                                                 {"FIVE_BAUD_INIT", FIVE_BAUD_INIT},
                                                                 {"FAST_INIT", FAST_INIT},
                                                                 {"CLEAR_TX_BUFFER", CLEAR_TX_BUFFER},
                                                                 {"CLEAR_RX_BUFFER", CLEAR_RX_BUFFER},
                                                                 {"CLEAR_PERIODIC_MSGS", CLEAR_PERIODIC_MSGS},
                                                                 {"CLEAR_MSG_FILTERS", CLEAR_MSG_FILTERS},
                                                                 {"READ_PROG_VOLTAGE", READ_PROG_VOLTAGE}};
        if (f.key.starts_with("PassThruIoctl:")) {
            // 14 is the length of "PassThruIoctl:". What follows may be a name from the table or a
            // number; both end up as decimal text, so that the key equals the one ioctl_key makes.
            std::string sub = f.key.substr(14);
            auto it = ioctls.find(sub);
            f.key = "PassThruIoctl:" + std::to_string(it != ioctls.end() ? it->second : parse_u32(sub));
        }
        if (d == "fail") f.kind = Fault::status, f.code = static_cast<std::int32_t>(std::stol(arg(2), nullptr, 0));
        if (d == "throw") f.kind = Fault::throw_;
        if (d == "hang") f.kind = Fault::hang, f.hang_ms = std::stol(arg(2));
        if (d == "abort") f.kind = Fault::abort_;
        if (auto a = opt(w, "call")) f.call = std::stol(*a);
        if (auto a = opt(w, "times")) f.times = std::stol(*a);
        if (auto a = opt(w, "flags")) f.flags = parse_u32(*a);
        if (auto a = opt(w, "proto")) f.proto = parse_u32(*a);
        sc.faults.push_back(f);
    } else if (d == "lasterror") {
        // The text is taken from the raw line rather than from the split words, so blanks inside
        // it survive. One blank after the directive is dropped as separator; further leading
        // blanks belong to the message.
        auto pos = line.find("lasterror");
        std::string rest = line.substr(pos + 9);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        sc.last_error = unescape(rest);
    } else if (d == "write_count") {
        sc.write_count = parse_u32(arg(1));
    } else if (d == "write_status") {
        sc.write_status = static_cast<std::int32_t>(std::stol(arg(1), nullptr, 0));
    } else if (d == "echo") {
        sc.echo = arg(1) == "unflagged" ? Scenario::Echo::unflagged
                  : arg(1) == "off"     ? Scenario::Echo::off
                                        : Scenario::Echo::flagged;
    } else if (d == "txecho_unflagged") {
        sc.tx_echo_unflagged = true;
    } else if (d == "param") {
        sc.params[parse_u32(arg(1))] = parse_u32(arg(2));
    } else if (d == "readback") {
        sc.readback[parse_u32(arg(1))] = parse_u32(arg(2));
    } else if (d == "strict_params") {
        sc.strict_params = true;
    } else if (d == "vbatt") {
        sc.vbatt = parse_u32(arg(1));
    } else if (d == "vprog") {
        sc.vprog = parse_u32(arg(1));
    } else if (d == "fastinit") {
        sc.fast_init = arg(1) == "empty" ? std::vector<std::uint8_t>{} : parse_hex(arg(1));
    } else if (d == "keywords") {
        sc.keywords = arg(1) == "none" ? std::vector<std::uint8_t>{} : parse_hex(arg(1));
        if (auto a = opt(w, "count")) sc.keyword_count = parse_u32(*a);
    } else if (d == "after5baud") {
        Scheduled s;
        // The final delay is not known yet: FIVE_BAUD_INIT adds the time elapsed since the connect
        // when it copies this entry into a channel.
        s.base = Base::now;
        s.delay_ms = std::stol(arg(1));
        s.frame.data = parse_hex(arg(2));
        sc.after_5baud.push_back(std::move(s));
    } else if (d == "version") {
        sc.fw = arg(1), sc.dll = arg(2), sc.api = arg(3);
    } else if (d == "version_nonul") {
        sc.version_nonul = true;
    } else if (d == "empty_status") {
        sc.empty_status = static_cast<std::int32_t>(std::stol(arg(1), nullptr, 0));
    } else if (d == "read_overreport") {
        sc.read_overreport = true;
    } else if (d == "unplug") {
        auto a = opt(w, "at");
        if (!a) throw std::runtime_error("unplug needs at=MS: " + line);
        sc.unplug_ms = std::stol(*a);
    } else {
        throw std::runtime_error("unknown directive: " + d);
    }
}

// Reads the scenario file first, then the inline script, then the candump log. Scalar settings of
// the script therefore override the file, and frames from all three sources are appended in that
// order.
Scenario load_scenario() {
    Scenario sc;
    auto feed = [&](std::istream& in, char sep) {
        for (std::string line; std::getline(in, line, sep);) {
            // Caught per directive: a bad line is reported on stderr and the lines after it still
            // apply, so a typing error does not make the open fail.
            try {
                apply_directive(sc, line);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[sim-passthru] scenario: %s\n", e.what());
            }
        }
    };
    if (const char* p = std::getenv("SIM_PASSTHRU_SCENARIO"); p && *p) {
        std::ifstream in(p);
        feed(in, '\n');
    }
    if (const char* s = std::getenv("SIM_PASSTHRU_SCRIPT"); s && *s) {
        std::string text = s;
        // Newlines count as separators too, so a multi-line script works the same as one divided
        // by semicolons. As a result no directive in the variable, lasterror included, can contain
        // a semicolon.
        std::replace(text.begin(), text.end(), '\n', ';');
        std::istringstream in(text);
        feed(in, ';');
    }
    if (const char* p = std::getenv("SIM_PASSTHRU_CANDUMP"); p && *p) load_candump(sc, p, {});
    return sc;
}

// ---------------------------------------------------------------------------
// Adapter state
// ---------------------------------------------------------------------------

struct Filter {
    std::uint32_t type;
    std::vector<std::uint8_t> mask, pattern;
};

// State of one connected channel. A scripted frame starts in pending, moves to rx once it is due
// and passes the filters, and leaves rx through a read. Echoes of written messages enter rx
// directly.
struct Channel {
    std::uint32_t id = 0;
    std::uint32_t proto = 0;
    std::uint32_t flags = 0;
    std::uint32_t baud = 0;
    Clock::time_point connected_at;
    // Set once, by the first read that has a non-zero timeout, and never moved afterwards. Entries
    // based on wait cannot fall due before that.
    std::optional<Clock::time_point> first_wait;
    std::vector<Scheduled> pending;
    std::deque<Frame> rx;
    std::map<std::uint32_t, std::uint32_t> params;
    std::map<std::uint32_t, Filter> filters;
    // Counts upwards and is not reset when filters are removed, so a filter id is not reused
    // within a channel. Starting at 1 keeps 0 free for "none" in the trace.
    std::uint32_t next_filter = 1;
    std::uint32_t next_periodic = 1;
    std::uint64_t flood_left = 0;
};

struct Adapter {
    // Guards all other members. Each export that uses the adapter holds it for the whole call,
    // except while a scripted hang or a waiting read sleeps.
    std::mutex mu;
    bool open = false;
    std::uint32_t device_id = 0;
    Scenario sc;
    std::map<std::uint32_t, Channel> channels;
    std::uint32_t next_channel = 1;
    std::map<std::string, long> calls;
    // Ids of the latest channel of each kind, 0 before the first connect. A disconnect does not
    // reset them; only a successful open does.
    std::uint32_t main_channel = 0, ext_channel = 0;
};

// Created on first use, so one device state is shared by all threads of the process that loaded
// the library.
Adapter& adapter() {
    static Adapter a;
    return a;
}

// Message timestamps count microseconds from the channel's connect in 32 bits, so they wrap to 0
// after about 71.6 minutes (2^32 microseconds).
std::uint32_t now_us(const Channel& ch) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - ch.connected_at).count());
}

// When the scripted unplug takes the channel's device away (none: never).
std::optional<Clock::time_point> unplug_time(const Adapter& a, const Channel& ch) {
    if (!a.sc.unplug_ms) return std::nullopt;
    return ch.connected_at + std::chrono::milliseconds(*a.sc.unplug_ms);
}

// Applies a scripted fault for this call: returns a status to return, or
// nothing to go on. May throw or sleep.
std::optional<std::int32_t> fault_for(Adapter& a, std::unique_lock<std::mutex>& lock, const std::string& key,
                                      std::optional<std::uint32_t> flags = std::nullopt,
                                      std::optional<std::uint32_t> proto = std::nullopt) {
    // Each key has its own counter, and it advances whether or not a fault matches. Numbering
    // therefore covers every call since the last open.
    long n = ++a.calls[key];
    for (const Fault& f : a.sc.faults) {
        if (f.key != key) continue;
        if (f.flags && (!flags || *flags != *f.flags)) continue;
        if (f.proto && (!proto || *proto != *f.proto)) continue;
        // With call=3 times=2 the third and fourth calls are hit and the fifth goes through.
        // Without call= the times value plays no part and every call matches.
        if (f.call && (n < f.call || n >= f.call + f.times)) continue;
        switch (f.kind) {
        case Fault::status:
            // The first matching status fault in script order ends the search, so faults written
            // after it have no effect on this call.
            return f.code;
        case Fault::throw_:
            Rec("fault").str("key", key).str("kind", "throw").write();
            // Meant to leave the exported function, as a crashing driver would. The caller's lock
            // is released during unwinding, but its own trace record is never written, which is
            // why the fault record goes out first.
            throw std::runtime_error("simulated library fault in " + key);
        case Fault::hang:
            Rec("fault").str("key", key).str("kind", "hang").num("ms", f.hang_ms).write();
            // The lock is released for the sleep so that calls from other threads still get
            // through while this one hangs. The adapter can change meanwhile.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(f.hang_ms));
            lock.lock();
            // Leaves only the switch. The search goes on, so a hang followed by a fail directive
            // for the same key gives a call that is slow and then fails.
            break;
        case Fault::abort_:
            Rec("fault").str("key", key).str("kind", "abort").write();
            // Ends the process at once: neither the call's own record nor the unload record
            // appears after this one.
            std::abort();
        }
    }
    return std::nullopt;
}

// The mask's length decides how many bytes are compared. Missing message or pattern bytes count as
// 0, and an empty mask matches every message. With mask FF FF FF FF and pattern 00 00 07 E8 only
// messages whose first four bytes are that id match.
bool filter_match(const Filter& f, const std::vector<std::uint8_t>& data) {
    for (std::size_t i = 0; i < f.mask.size(); ++i) {
        std::uint8_t b = i < data.size() ? data[i] : 0;
        std::uint8_t p = i < f.pattern.size() ? f.pattern[i] : 0;
        if ((b & f.mask[i]) != (p & f.mask[i])) return false;
    }
    return true;
}

// Whether the adapter's filters let a received message through. CAN
// protocols need a matching pass filter; K-Line passes everything unless a
// block filter matches... except that with no pass filter nothing passes.
bool passes_filters(const Channel& ch, const Frame& f) {
    bool pass = false;
    for (auto& [id, flt] : ch.filters) {
        // A matching block filter rejects the message at once, even if a pass filter earlier in
        // the map has already accepted it, so the order in which filters were added does not
        // matter.
        if (flt.type == BLOCK_FILTER && filter_match(flt, f.data)) return false;
        if (flt.type == PASS_FILTER && filter_match(flt, f.data)) pass = true;
    }
    return pass;
}

// Runs only from PassThruReadMsgs, so filters are applied as they stand at the read that finds a
// frame due. A frame due at 0 ms survives if its filter is set at 20 ms and the first read comes
// at 30 ms, but a read at 10 ms drops it for good.
void move_due(Channel& ch, Clock::time_point now) {
    auto it = ch.pending.begin();
    while (it != ch.pending.end()) {
        Clock::time_point base;
        if (it->base == Base::connect)
            base = ch.connected_at;
        else if (it->base == Base::wait) {
            if (!ch.first_wait) {
                ++it;
                continue;
            }
            base = *ch.first_wait;
        } else {
            base = ch.connected_at;  // Base::now entries are made absolute at scheduling
        }
        // The list is walked in script order, so entries that have all fallen due by the same read
        // are queued in that order even when their delays differ.
        if (now >= base + std::chrono::milliseconds(it->delay_ms)) {
            if (passes_filters(ch, it->frame)) ch.rx.push_back(std::move(it->frame));
            it = ch.pending.erase(it);
        } else {
            ++it;
        }
    }
}

// Earliest moment at which a pending entry falls due, used to limit the sleep of a waiting read.
// It must work out the base time as move_due does, or a read would wake too early or too late.
// Entries still waiting for the first wait have no time yet and are left out.
std::optional<Clock::time_point> next_due(const Channel& ch) {
    std::optional<Clock::time_point> best;
    for (auto& s : ch.pending) {
        Clock::time_point base;
        if (s.base == Base::wait) {
            if (!ch.first_wait) continue;
            base = *ch.first_wait;
        } else {
            base = ch.connected_at;
        }
        auto t = base + std::chrono::milliseconds(s.delay_ms);
        if (!best || t < *best) best = t;
    }
    return best;
}

// Frame `seq` of the flood, written into `f` (reused from frame to frame, so
// that the benchmarks measure the bridge rather than this library).
void fill_flood_frame(const Adapter& a, std::uint64_t seq, Frame& f) {
    std::uint32_t id = a.sc.flood_id;
    f.data.resize(4 + a.sc.flood_len);
    f.data[0] = static_cast<std::uint8_t>(id >> 24);
    f.data[1] = static_cast<std::uint8_t>(id >> 16);
    f.data[2] = static_cast<std::uint8_t>(id >> 8);
    f.data[3] = static_cast<std::uint8_t>(id);
    // The payload is the frame number, low byte first, repeated every eight bytes, which lets a
    // test spot lost or reordered frames. Frame 258 (0x0102) with eight bytes gives 02 01 00 00 00
    // 00 00 00.
    for (std::uint32_t i = 0; i < a.sc.flood_len; ++i) f.data[4 + i] = static_cast<std::uint8_t>(seq >> (8 * (i % 8)));
}

// len is the length the caller declared and n the number of bytes actually readable. The two are
// separate so that the trace shows an oversized declaration unchanged, while only n bytes are
// dumped.
std::string msg_json(std::uint32_t proto, std::uint32_t rx, std::uint32_t tx, std::uint32_t len, std::uint32_t extra,
                     std::optional<std::uint32_t> bufsize, const std::uint8_t* data, std::uint32_t n) {
    std::string s = "{\"proto\":" + std::to_string(proto) + ",\"rx\":" + std::to_string(rx) +
                    ",\"tx\":" + std::to_string(tx) + ",\"len\":" + std::to_string(len) +
                    ",\"extra\":" + std::to_string(extra);
    if (bufsize) s += ",\"bufsize\":" + std::to_string(*bufsize);
    s += ",\"data\":\"" + (data ? hex(data, n) : std::string()) + "\"}";
    return s;
}

// Reads one caller-side message into (proto, txflags, bytes) and its trace.
struct OutMsg {
    std::uint32_t proto, tx;
    std::vector<std::uint8_t> data;
    std::string json;
};

OutMsg read_out_msg(const void* p) {
    OutMsg m;
#if SIM_API_0500
    auto* msg = static_cast<const PassThruMsg0500*>(p);
    // Never reads past the caller's buffer, whatever DataLength says. A null buffer counts as no
    // data.
    std::uint32_t n = msg->DataBuffer ? std::min(msg->DataLength, msg->DataBufferSize) : 0;
    m.proto = msg->ProtocolID, m.tx = msg->TxFlags;
    if (n) m.data.assign(msg->DataBuffer, msg->DataBuffer + n);
    m.json = msg_json(msg->ProtocolID, msg->RxStatus, msg->TxFlags, msg->DataLength, msg->ExtraDataIndex,
                      msg->DataBufferSize, msg->DataBuffer, n);
#else
    auto* msg = static_cast<const PassThruMsg0404*>(p);
    // DataSize comes from the caller and may exceed the fixed array, so the copy is limited to the
    // array's size.
    std::uint32_t n = std::min(msg->DataSize, kMsgDataSize);
    m.proto = msg->ProtocolID, m.tx = msg->TxFlags;
    m.data.assign(msg->Data, msg->Data + n);
    m.json = msg_json(msg->ProtocolID, msg->RxStatus, msg->TxFlags, msg->DataSize, msg->ExtraDataIndex, std::nullopt,
                      msg->Data, n);
#endif
    return m;
}

// Distance between messages in the caller's array. The exports take the array as void pointers, so
// elements have to be stepped over by hand with the size that belongs to the API built.
std::size_t msg_stride() { return SIM_API_0500 ? sizeof(PassThruMsg0500) : sizeof(PassThruMsg0404); }

// Writes one received frame into the caller's message slot.
void write_in_msg(void* p, const Channel& ch, const Frame& f) {
    std::uint32_t proto = f.proto ? f.proto : ch.proto;
    // A scripted len= changes only the reported length. With two data bytes and len=10 the caller
    // is told 10, two bytes are copied and the rest of the slot keeps its old content.
    std::uint32_t len = f.declared_len.value_or(static_cast<std::uint32_t>(f.data.size()));
#if SIM_API_0500
    auto* msg = static_cast<PassThruMsg0500*>(p);
    msg->ProtocolID = proto;
    msg->RxStatus = f.rx_status;
    msg->TxFlags = 0;
    msg->Timestamp = now_us(ch);
    msg->DataLength = len;
    // An index equal to the length tells the caller that the message has no extra data at its end.
    msg->ExtraDataIndex = len;
    if (msg->DataBuffer)
        std::copy_n(f.data.begin(), std::min<std::size_t>(f.data.size(), msg->DataBufferSize), msg->DataBuffer);
#else
    auto* msg = static_cast<PassThruMsg0404*>(p);
    msg->ProtocolID = proto;
    msg->RxStatus = f.rx_status;
    msg->TxFlags = 0;
    msg->Timestamp = now_us(ch);
    // The 04.04 layout has a fixed array, so even a scripted length is limited to its size here,
    // unlike in the 05.00 layout.
    msg->DataSize = std::min(len, kMsgDataSize);
    msg->ExtraDataIndex = msg->DataSize;
    std::copy_n(f.data.begin(), std::min<std::size_t>(f.data.size(), kMsgDataSize), msg->Data);
#endif
}

Channel* find_channel(Adapter& a, std::uint32_t id) {
    auto it = a.channels.find(id);
    return it == a.channels.end() ? nullptr : &it->second;
}

std::string ioctl_key(std::uint32_t ioctl) { return "PassThruIoctl:" + std::to_string(ioctl); }

// Queues the transmit echoes of one written message.
void echo_sent(Adapter& a, Channel& ch, const OutMsg& m) {
    bool loopback = false;
    // Loopback has a different parameter id in each API version. Either one counts when it is
    // non-zero, so one routine serves both builds.
    for (auto param : {LOOPBACK_0404, LOOPBACK_0500}) {
        auto it = ch.params.find(param);
        if (it != ch.params.end() && it->second) loopback = true;
    }
    if (loopback && a.sc.echo != Scenario::Echo::off) {
        Frame f;
        f.data = m.data;
        // Only the 29-bit flag is carried over from the transmit flags. Unflagged mode leaves out
        // the transmit marker, which makes the echo look like ordinary received traffic.
        f.rx_status = (a.sc.echo == Scenario::Echo::flagged ? TX_MSG_TYPE : 0) | (m.tx & CAN_29BIT_ID);
        ch.rx.push_back(f);
    }
    // Independent of the loopback setting. With both active, one written message puts two entries
    // into the receive queue, the loopback echo first.
    if (a.sc.tx_echo_unflagged) {
        Frame f;
        f.data = m.data;
        f.rx_status = m.tx & CAN_29BIT_ID;
        ch.rx.push_back(f);
    }
}

std::int32_t do_write(std::uint32_t channel_id, void* msgs, std::uint32_t* num, std::optional<std::uint32_t> timeout,
                      const char* fn) {
    Adapter& a = adapter();
    std::unique_lock lock(a.mu);
    std::uint32_t asked = num ? *num : 0;
    std::string list = "[";
    std::vector<OutMsg> out;
    // All messages are decoded before a fault or a bad channel is looked at, so the trace also
    // shows what a failing call tried to send. A null array counts as no messages.
    for (std::uint32_t i = 0; msgs && i < asked; ++i) {
        out.push_back(read_out_msg(static_cast<const std::uint8_t*>(msgs) + i * msg_stride()));
        if (i) list += ",";
        list += out.back().json;
    }
    list += "]";
    Rec rec(fn);
    rec.num("ch", channel_id).num("num_in", asked).raw("msgs", list);
    if (timeout) rec.num("timeout", *timeout);
    auto fault = fault_for(a, lock, fn);
    Channel* ch = find_channel(a, channel_id);
    // A scripted fault comes first, then the channel check, then the scripted write status. Status
    // 2 means that the channel id is unknown.
    std::int32_t ret = fault ? *fault : (ch ? a.sc.write_status.value_or(STATUS_NOERROR) : 2);
    if (ret == 0 && ch)
        if (auto unplug = unplug_time(a, *ch); unplug && Clock::now() >= *unplug) ret = 8;
    // A scripted count wins even on failure. Otherwise a successful write reports everything as
    // sent and a failed one reports 0.
    std::uint32_t reported = a.sc.write_count.value_or(ret == 0 ? asked : 0);
    // Every message is echoed on success, even if write_count makes the call report fewer. Echoes
    // skip the filters.
    if (ch && ret == 0)
        for (auto& m : out) echo_sent(a, *ch, m);
    if (num) *num = reported;
    rec.num("num_out", reported).num("ret", ret).write();
    return ret;
}

std::vector<std::uint8_t> filter_bytes(const void* p) {
    if (!p) return {};
    return read_out_msg(p).data;
}

}  // namespace

// ---------------------------------------------------------------------------
// Load and unload records
// ---------------------------------------------------------------------------

__attribute__((constructor)) static void sim_loaded() { Rec("load").write(); }
// Runs on dlclose of the last handle or at normal process exit. A trace with a load record but no
// unload record thus points to a process that was killed or aborted.
__attribute__((destructor)) static void sim_unloaded() { Rec("unload").write(); }

// ---------------------------------------------------------------------------
// Exports
// ---------------------------------------------------------------------------

#ifndef SIM_OMIT_PassThruOpen
SIM_EXPORT std::int32_t PassThruOpen(const void* name, std::uint32_t* device_id) {
    Adapter& a = adapter();
    std::unique_lock lock(a.mu);
    // Reloaded before anything else, so a test can change the environment between two opens and
    // faults for PassThruOpen itself already apply.
    a.sc = load_scenario();
    // Call numbers in fault directives restart here, before this call is counted, so the open is
    // always number 1 of its own key.
    a.calls.clear();
    Rec rec("PassThruOpen");
    if (name)
        rec.str("name", static_cast<const char*>(name));
    else
        rec.null("name");
    if (auto f = fault_for(a, lock, "PassThruOpen")) {
        rec.num("ret", *f).write();
        return *f;
    }
    if (a.open) {
        rec.num("ret", 14).write();  // ERR_DEVICE_IN_USE
        return 14;
    }
    a.open = true;
    // Derived from the process id, so the value usually differs between processes: pid 0x1234
    // gives 0x5134. Tests should use the returned id rather than expect a fixed one.
    a.device_id = 0x5100 + static_cast<std::uint32_t>(getpid() & 0xFF);
    a.channels.clear();
    a.next_channel = 1;
    a.main_channel = a.ext_channel = 0;
    if (device_id) *device_id = a.device_id;
    rec.num("dev", a.device_id).num("ret", 0).write();
    return 0;
}
#endif

#ifndef SIM_OMIT_PassThruClose
SIM_EXPORT std::int32_t PassThruClose(std::uint32_t device_id) {
    Adapter& a = adapter();
    std::unique_lock lock(a.mu);
    std::int32_t ret = 0;
    // A scripted fault returns before the state is touched, so the device stays open and its
    // channels stay connected.
    if (auto f = fault_for(a, lock, "PassThruClose"))
        ret = *f;
    else if (!a.open || device_id != a.device_id)
        ret = 26;  // ERR_INVALID_DEVICE_ID
    else {
        a.open = false;
        a.channels.clear();
    }
    Rec("PassThruClose").num("dev", device_id).num("ret", ret).write();
    return ret;
}
#endif

// Shared body of both PassThruConnect signatures. Resources are null for 04.04, and the trace then
// has no connector fields. A rejected connect uses up no channel id.
static std::int32_t connect_common(std::uint32_t device_id, std::uint32_t proto, std::uint32_t flags,
                                   std::uint32_t baud, const ResourceStruct* res, std::uint32_t* channel_id) {
    Adapter& a = adapter();
    std::unique_lock lock(a.mu);
    Rec rec("PassThruConnect");
    rec.num("dev", device_id).num("proto", proto).num("flags", flags).num("baud", baud);
    if (res) {
        std::string list = "[";
        // At most 16 entries are listed, so a wrong count from the caller does not make this loop
        // run far past its array. The count itself is recorded unchanged.
        for (std::uint32_t i = 0; res->ResourceListPtr && i < res->NumOfResources && i < 16; ++i)
            list += (i ? "," : "") + std::to_string(res->ResourceListPtr[i]);
        rec.num("connector", res->Connector).num("num_resources", res->NumOfResources).raw("resources", list + "]");
    }
    std::int32_t ret = 0;
    if (auto f = fault_for(a, lock, "PassThruConnect", flags, proto))
        ret = *f;
    else if (!a.open || device_id != a.device_id)
        ret = 26;
    if (ret) {
        rec.num("ret", ret).write();
        return ret;
    }
    Channel ch;
    ch.id = a.next_channel++;
    ch.proto = proto;
    ch.flags = flags;
    ch.baud = baud;
    ch.connected_at = Clock::now();
    ch.params = a.sc.params;
    // emplace does not replace an existing key, so a value scripted with param stays in force over
    // the rate passed to connect. The same holds for the loopback default below.
    ch.params.emplace(DATA_RATE, baud);
    ch.params.emplace(SIM_API_0500 ? LOOPBACK_0500 : LOOPBACK_0404, 0);
    // A 05.00 adapter takes the CAN FD data-phase rate from the third resource.
    if (res && res->ResourceListPtr && res->NumOfResources >= 3) ch.params[FD_DATA_RATE] = res->ResourceListPtr[2];
    // Both conditions are needed. With flags 0 first and 0x100 second, the second channel is the
    // extended one; a lone channel opened with 0x100 is treated as the main one and receives the
    // normal schedule.
    bool ext = flags == CAN_29BIT_ID && a.main_channel != 0;
    for (auto& s : a.sc.rx)
        if (s.on_ext == ext) ch.pending.push_back(s);
    if (!ext) ch.flood_left = a.sc.flood;
    (ext ? a.ext_channel : a.main_channel) = ch.id;
    if (channel_id) *channel_id = ch.id;
    a.channels[ch.id] = std::move(ch);
    rec.num("ch", channel_id ? *channel_id : 0).num("ret", 0).write();
    return 0;
}

#if SIM_API_0500 && !defined(SIM_OMIT_PassThruConnect)
SIM_EXPORT std::int32_t PassThruConnect(std::uint32_t device_id, std::uint32_t proto, std::uint32_t flags,
                                        std::uint32_t baud, ResourceStruct resources, std::uint32_t* channel_id) {
    return connect_common(device_id, proto, flags, baud, &resources, channel_id);
}
#elif !SIM_API_0500 && !defined(SIM_OMIT_PassThruConnect)
SIM_EXPORT std::int32_t PassThruConnect(std::uint32_t device_id, std::uint32_t proto, std::uint32_t flags,
                                        std::uint32_t baud, std::uint32_t* channel_id) {
    return connect_common(device_id, proto, flags, baud, nullptr, channel_id);
}
#endif

#ifndef SIM_OMIT_PassThruDisconnect
// A scripted fault leaves the channel connected. On success its queue, filters and schedule go
// with it, and a read waiting on it in another thread returns 2 after its next wake-up.
SIM_EXPORT std::int32_t PassThruDisconnect(std::uint32_t channel_id) {
    Adapter& a = adapter();
    std::unique_lock lock(a.mu);
    std::int32_t ret = 0;
    if (auto f = fault_for(a, lock, "PassThruDisconnect"))
        ret = *f;
    else if (!a.channels.erase(channel_id))
        ret = 2;  // ERR_INVALID_CHANNEL_ID
    Rec("PassThruDisconnect").num("ch", channel_id).num("ret", ret).write();
    return ret;
}
#endif

#ifndef SIM_OMIT_PassThruReadMsgs
// Delivers scripted, echoed and flood frames. It returns as soon as at least one is available
// rather than waiting for the requested number, so a long timeout is used up only when nothing
// arrives.
SIM_EXPORT std::int32_t PassThruReadMsgs(std::uint32_t channel_id, void* msgs, std::uint32_t* num,
                                         std::uint32_t timeout) {
    Adapter& a = adapter();
    std::unique_lock lock(a.mu);
    std::uint32_t asked = num ? *num : 0;
    auto trace_all = [] {
        const char* v = std::getenv("SIM_PASSTHRU_TRACE_ALL");
        return v && *v == '1';
    };
    std::optional<std::uint32_t> req_proto;
#if SIM_API_0500
    // Taken now because the slot is overwritten when a frame is delivered. Only the 05.00 build
    // records which protocol the caller put into the first message.
    if (msgs && asked) req_proto = static_cast<PassThruMsg0500*>(msgs)->ProtocolID;
#endif
    if (auto f = fault_for(a, lock, "PassThruReadMsgs")) {
        if (num) *num = 0;
        Rec("PassThruReadMsgs")
            .num("ch", channel_id)
            .num("num_in", asked)
            .num("timeout", timeout)
            .num("ret", *f)
            .write();
        return *f;
    }
    Channel* ch = find_channel(a, channel_id);
    if (!ch) {
        if (num) *num = 0;
        return 2;
    }
    auto start = Clock::now();
    // Starts the clock for wait= entries. Polls with timeout 0 do not count, so a script can hold
    // frames back until the caller really waits.
    if (timeout > 0 && !ch->first_wait) ch->first_wait = start;
    auto deadline = start + std::chrono::milliseconds(timeout);
    bool gone = false;
    for (;;) {
        // Looked up again on every pass: the lock is released during the sleep, and a disconnect
        // from another thread would leave the old pointer dangling.
        ch = find_channel(a, channel_id);
        if (!ch) break;
        auto now = Clock::now();
        auto unplug = unplug_time(a, *ch);
        gone = unplug && now >= *unplug;
        // What arrived before the device went away can still be read.
        move_due(*ch, gone ? *unplug : now);
        // Checked after move_due, so even a read with timeout 0 picks up frames that are already
        // due.
        if (!ch->rx.empty() || ch->flood_left || now >= deadline || gone) break;
        auto until = deadline;
        // Wakes at the earliest of timeout, next scripted frame and unplug. With a timeout of 100
        // ms and a frame due in 30 ms, the read returns after about 30 ms.
        if (auto due = next_due(*ch); due && *due < until) until = *due;
        if (unplug && *unplug < until) until = *unplug;
        lock.unlock();
        // Sleeps of 5 ms at most, with the lock free, so that an echo queued or a channel closed
        // by another thread is noticed soon. Nothing signals a sleeping read.
        std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::milliseconds(5)));
        lock.lock();
    }
    if (!ch) {
        if (num) *num = 0;
        return 2;
    }
    const char* trace_path = std::getenv("SIM_PASSTHRU_TRACE");
    // Flood runs are left out of the trace unless SIM_PASSTHRU_TRACE_ALL starts with 1, since
    // formatting every frame would dominate a benchmark.
    bool tracing = trace_path && *trace_path && (a.sc.flood == 0 || trace_all());
    std::uint32_t n = 0;
    std::string list = "[";
    // Continues the numbering across reads: with a flood of 1000 and 990 frames left, the next one
    // is number 10.
    std::uint64_t flood_seq = a.sc.flood - ch->flood_left;
    Frame queued, flood;
    while (n < asked && msgs) {
        // Queued frames go out before flood frames, so echoes and scripted messages are not held
        // up behind a long flood. Flood frames are not checked against the filters.
        const bool from_queue = !ch->rx.empty();
        if (from_queue) {
            queued = std::move(ch->rx.front());
            ch->rx.pop_front();
        } else if (ch->flood_left) {
            fill_flood_frame(a, flood_seq++, flood);
            --ch->flood_left;
        } else {
            break;
        }
        const Frame& f = from_queue ? queued : flood;
        void* slot = static_cast<std::uint8_t*>(msgs) + n * msg_stride();
        write_in_msg(slot, *ch, f);
        if (tracing) {
            if (n) list += ",";
            list += "{\"len\":" + std::to_string(f.declared_len.value_or(f.data.size())) +
                    ",\"rx\":" + std::to_string(f.rx_status) + ",\"data\":\"" + hex(f.data.data(), f.data.size()) +
                    "\"}";
        }
        ++n;
    }
    list += "]";
    std::int32_t ret = 0;
    // A status other than success is chosen only for an empty read. Frames that arrived before the
    // unplug are returned normally, and status 8 follows once none are left.
    if (n == 0) ret = gone ? 8 : a.sc.empty_status.value_or(timeout > 0 ? ERR_TIMEOUT : ERR_BUFFER_EMPTY);
    std::uint32_t reported = n;
    // Only the count is inflated; nothing is written beyond the slots the caller asked for.
    if (a.sc.read_overreport && n > 0) reported = asked + 100;  // a broken driver: more than the array holds
    if (num) *num = reported;
    // Empty polls with timeout 0 are not recorded, since a polling caller would fill the trace
    // with them.
    if (tracing && (n > 0 || timeout > 0 || ret != ERR_BUFFER_EMPTY || trace_all())) {
        Rec r("PassThruReadMsgs");
        r.num("ch", channel_id).num("num_in", asked).num("timeout", timeout);
        if (req_proto) r.num("req_proto", *req_proto);
        r.num("num_out", reported).raw("msgs", list).num("ret", ret).write();
    }
    return ret;
}
#endif

#ifndef SIM_OMIT_PassThruWriteMsgs
SIM_EXPORT std::int32_t PassThruWriteMsgs(std::uint32_t channel_id, void* msgs, std::uint32_t* num,
                                          std::uint32_t timeout) {
    return do_write(channel_id, msgs, num, timeout, "PassThruWriteMsgs");
}
#endif

#if SIM_API_0500 && !defined(SIM_OMIT_PassThruQueueMsgs)
SIM_EXPORT std::int32_t PassThruQueueMsgs(std::uint32_t channel_id, void* msgs, std::uint32_t* num) {
    // Queueing takes no timeout, so its record has no timeout field. The function name also serves
    // as fault key, which lets a script fail queueing separately from PassThruWriteMsgs.
    return do_write(channel_id, msgs, num, std::nullopt, "PassThruQueueMsgs");
}
#endif

#ifndef SIM_OMIT_PassThruStartPeriodicMsg
// Records the message and hands out an id, but nothing is sent or echoed periodically.
SIM_EXPORT std::int32_t PassThruStartPeriodicMsg(std::uint32_t channel_id, const void* msg, std::uint32_t* msg_id,
                                                 std::uint32_t interval) {
    Adapter& a = adapter();
    std::unique_lock lock(a.mu);
    Rec rec("PassThruStartPeriodicMsg");
    rec.num("ch", channel_id).num("interval", interval);
    if (msg) rec.raw("msg", read_out_msg(msg).json);
    std::int32_t ret = 0;
    Channel* ch = find_channel(a, channel_id);
    if (auto f = fault_for(a, lock, "PassThruStartPeriodicMsg"))
        ret = *f;
    else if (!ch)
        ret = 2;
    else if (msg_id)
        *msg_id = ch->next_periodic++;
    rec.num("id", ret == 0 && msg_id ? *msg_id : 0).num("ret", ret).write();
    return ret;
}
#endif

#ifndef SIM_OMIT_PassThruStopPeriodicMsg
// No list of running periodic messages is kept, so on a connected channel any id is accepted.
SIM_EXPORT std::int32_t PassThruStopPeriodicMsg(std::uint32_t channel_id, std::uint32_t msg_id) {
    Adapter& a = adapter();
    std::unique_lock lock(a.mu);
    std::int32_t ret = 0;
    if (auto f = fault_for(a, lock, "PassThruStopPeriodicMsg"))
        ret = *f;
    else if (!find_channel(a, channel_id))
        ret = 2;
    Rec("PassThruStopPeriodicMsg").num("ch", channel_id).num("id", msg_id).num("ret", ret).write();
    return ret;
}
#endif

static std::int32_t start_filter_common(std::uint32_t channel_id, std::uint32_t type, const void* mask,
                                        const void* pattern, const void* flow, bool has_flow_arg,
                                        std::uint32_t* filter_id) {
    Adapter& a = adapter();
    std::unique_lock lock(a.mu);
    Rec rec("PassThruStartMsgFilter");
    rec.num("ch", channel_id).num("type", type);
    if (mask)
        rec.raw("mask", read_out_msg(mask).json);
    else
        rec.null("mask");
    if (pattern)
        rec.raw("pattern", read_out_msg(pattern).json);
    else
        rec.null("pattern");
    if (has_flow_arg) {
        if (flow)
            rec.raw("flow", read_out_msg(flow).json);
        else
            rec.null("flow");
    }
    std::int32_t ret = 0;
    Channel* ch = find_channel(a, channel_id);
    if (auto f = fault_for(a, lock, "PassThruStartMsgFilter"))
        ret = *f;
    else if (!ch)
        ret = 2;
    else if (!mask || !pattern || !filter_id)
        ret = 4;  // ERR_NULL_PARAMETER
    else {
        std::uint32_t id = ch->next_filter++;
        // Mask and pattern are copied, so the caller may reuse its messages afterwards. The type
        // is stored unchecked; passes_filters acts only on pass and block filters.
        ch->filters[id] = Filter{type, filter_bytes(mask), filter_bytes(pattern)};
        *filter_id = id;
    }
    rec.num("id", ret == 0 ? *filter_id : 0).num("ret", ret).write();
    return ret;
}

#ifndef SIM_OMIT_PassThruStartMsgFilter
#if SIM_API_0500
SIM_EXPORT std::int32_t PassThruStartMsgFilter(std::uint32_t channel_id, std::uint32_t type, const void* mask,
                                               const void* pattern, std::uint32_t* filter_id) {
    return start_filter_common(channel_id, type, mask, pattern, nullptr, false, filter_id);
}
#else
SIM_EXPORT std::int32_t PassThruStartMsgFilter(std::uint32_t channel_id, std::uint32_t type, const void* mask,
                                               const void* pattern, const void* flow, std::uint32_t* filter_id) {
    return start_filter_common(channel_id, type, mask, pattern, flow, true, filter_id);
}
#endif
#endif

#ifndef SIM_OMIT_PassThruStopMsgFilter
SIM_EXPORT std::int32_t PassThruStopMsgFilter(std::uint32_t channel_id, std::uint32_t filter_id) {
    Adapter& a = adapter();
    std::unique_lock lock(a.mu);
    std::int32_t ret = 0;
    Channel* ch = find_channel(a, channel_id);
    if (auto f = fault_for(a, lock, "PassThruStopMsgFilter"))
        ret = *f;
    else if (!ch)
        ret = 2;
    else if (!ch->filters.erase(filter_id))
        ret = 22;  // ERR_INVALID_FILTER_ID
    Rec("PassThruStopMsgFilter").num("ch", channel_id).num("id", filter_id).num("ret", ret).write();
    return ret;
}
#endif

#ifndef SIM_OMIT_PassThruIoctl
// The id is a channel for most requests. The two voltage requests never look it up, so they work
// with a device id and without any channel connected.
SIM_EXPORT std::int32_t PassThruIoctl(std::uint32_t id, std::uint32_t ioctl, void* input, void* output) {
    Adapter& a = adapter();
    std::unique_lock lock(a.mu);
    Rec rec("PassThruIoctl");
    rec.num("id", id).num("ioctl", ioctl);
    ++a.calls["PassThruIoctl"];
    // The fault key contains the request number, so each request has its own call count.
    if (auto f = fault_for(a, lock, ioctl_key(ioctl))) {
        rec.num("ret", *f).write();
        return *f;
    }
    Channel* ch = find_channel(a, id);
    auto done = [&](std::int32_t ret) {
        rec.num("ret", ret).write();
        return ret;
    };
    switch (ioctl) {
    case GET_CONFIG:
    case SET_CONFIG: {
        if (!ch) return done(2);
        auto* list = static_cast<SConfigList*>(input);
        if (!list || !list->ConfigPtr) return done(4);
        std::string params = "[";
        std::int32_t ret = 0;
        // An unknown parameter in strict mode does not end the loop. The others are still set or
        // read, and the call returns 5 as a whole.
        for (std::uint32_t i = 0; i < list->NumOfParams; ++i) {
            SConfig& c = list->ConfigPtr[i];
            if (ioctl == SET_CONFIG) {
                params +=
                    std::string(i ? "," : "") + "[" + std::to_string(c.Parameter) + "," + std::to_string(c.Value) + "]";
                if (a.sc.strict_params && !ch->params.contains(c.Parameter))
                    ret = 5;
                else
                    ch->params[c.Parameter] = c.Value;
            } else {
                // The scripted readback comes before the stored value, so a SET followed by a GET
                // can show a different number. In strict mode an unknown parameter leaves the
                // caller's value as it was.
                if (auto rb = a.sc.readback.find(c.Parameter); rb != a.sc.readback.end())
                    c.Value = rb->second;
                else if (auto it = ch->params.find(c.Parameter); it != ch->params.end())
                    c.Value = it->second;
                else if (a.sc.strict_params)
                    ret = 5;
                else
                    c.Value = 0;
                params +=
                    std::string(i ? "," : "") + "[" + std::to_string(c.Parameter) + "," + std::to_string(c.Value) + "]";
            }
        }
        rec.raw("params", params + "]");
        return done(ret);
    }
    case READ_VBATT:
    case READ_PROG_VOLTAGE:
        if (output) *static_cast<std::uint32_t*>(output) = ioctl == READ_VBATT ? a.sc.vbatt : a.sc.vprog;
        return done(0);
    case FIVE_BAUD_INIT: {
        if (!ch) return done(2);
        auto* in = static_cast<SByteArray*>(input);
        auto* out = static_cast<SByteArray*>(output);
        if (!in || !out || !out->BytePtr) return done(4);
        rec.str("address", hex(in->BytePtr, in->NumOfBytes)).num("out_size", out->NumOfBytes);
        // Copies no more keyword bytes than the caller's array has room for. The reported count
        // below may be scripted to differ from this number.
        std::size_t n = std::min<std::size_t>(a.sc.keywords.size(), out->NumOfBytes);
        std::copy_n(a.sc.keywords.begin(), n, out->BytePtr);
        out->NumOfBytes = a.sc.keyword_count.value_or(static_cast<std::uint32_t>(n));
        auto now = Clock::now();
        // Iterates over copies, so the script's entries keep their original delays and a second
        // init schedules them anew.
        for (auto s : a.sc.after_5baud) {
            s.base = Base::connect;
            // Makes the delay relative to the connect, the base the schedule works with. An init
            // 2000 ms after the connect with a delay of 25 gives 2025 ms.
            s.delay_ms += std::chrono::duration_cast<std::chrono::milliseconds>(now - ch->connected_at).count();
            ch->pending.push_back(std::move(s));
        }
        return done(0);
    }
    case FAST_INIT: {
        if (!ch) return done(2);
        if (!input || !output) return done(4);
        OutMsg req = read_out_msg(input);
        rec.raw("request", req.json);
        const auto& resp = *a.sc.fast_init;
        Frame f;
        f.data = resp;
        // The response uses the same path as a received message, so it gets the channel's protocol
        // and a timestamp. A response scripted as empty still succeeds, with length 0.
        write_in_msg(output, *ch, f);
        rec.str("response", hex(resp.data(), resp.size()));
        return done(0);
    }
    case CLEAR_TX_BUFFER:
        // Writes finish within their own call, so there is never anything left to discard.
        return done(ch ? 0 : 2);
    case CLEAR_RX_BUFFER:
        // Empties only the receive queue. Frames still in the pending list stay scheduled.
        if (ch) ch->rx.clear();
        return done(ch ? 0 : 2);
    case CLEAR_PERIODIC_MSGS:
        return done(ch ? 0 : 2);
    case CLEAR_MSG_FILTERS:
        // Without a pass filter no scripted frame gets through, so reception stops until a new one
        // is set.
        if (ch) ch->filters.clear();
        return done(ch ? 0 : 2);
    default:
        return done(15);  // ERR_INVALID_IOCTL_ID
    }
}
#endif

#ifndef SIM_OMIT_PassThruReadVersion
// The device id is only recorded, not checked, so the call succeeds without an open device.
SIM_EXPORT std::int32_t PassThruReadVersion(std::uint32_t device_id, char* fw, char* dll, char* api) {
    Adapter& a = adapter();
    std::unique_lock lock(a.mu);
    std::int32_t ret = 0;
    if (auto f = fault_for(a, lock, "PassThruReadVersion"))
        ret = *f;
    else {
        // Each of the caller's buffers must hold 80 bytes. Normal text is cut to 79 characters and
        // a NUL; with version_nonul all 80 bytes are filled and no terminator follows, to test
        // that the caller limits its own reading.
        auto put = [&](char* buf, const std::string& s) {
            if (!buf) return;
            if (a.sc.version_nonul)
                std::memset(buf, 'A', 80);
            else
                std::snprintf(buf, 80, "%s", s.c_str());
        };
        put(fw, a.sc.fw);
        put(dll, a.sc.dll);
        put(api, a.sc.api);
    }
    Rec("PassThruReadVersion").num("dev", device_id).num("ret", ret).write();
    return ret;
}
#endif

#ifndef SIM_OMIT_PassThruGetLastError
// The text is the scripted one and does not depend on which call failed before. Until the first
// open it is the default of Scenario.
SIM_EXPORT std::int32_t PassThruGetLastError(char* description) {
    Adapter& a = adapter();
    std::unique_lock lock(a.mu);
    std::int32_t ret = 0;
    if (auto f = fault_for(a, lock, "PassThruGetLastError"))
        ret = *f;
    else if (!description)
        ret = 4;
    else {
        // The standard buffer is 80 characters: write at most 79 and a NUL.
        std::size_t n = std::min<std::size_t>(a.sc.last_error.size(), 79);
        std::memcpy(description, a.sc.last_error.data(), n);
        description[n] = '\0';
    }
    Rec("PassThruGetLastError").num("ret", ret).write();
    return ret;
}
#endif

#if SIM_API_0500 && !defined(SIM_OMIT_PassThruScanForDevices)
// Reports one device whether or not it is open. It takes no lock and checks no faults, so a script
// cannot make it fail.
SIM_EXPORT std::int32_t PassThruScanForDevices(std::uint32_t* count) {
    Rec("PassThruScanForDevices").write();
    if (count) *count = 1;
    return 0;
}
#endif
