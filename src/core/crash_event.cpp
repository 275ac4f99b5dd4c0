// Events: their JSON, the envelope they travel in, times and ids.
#include <cerrno>
#include <sys/random.h>
#include <sys/utsname.h>
#include <time.h>

#include "core/detail/crash_internal.hpp"
#include "core/records.hpp"

namespace qv::core::crash {

namespace detail {

// Writes UTC time as "1970-01-01T00:00:00.000000Z" and returns the length without the final NUL.
// `buf` needs at least 28 bytes, and `usec` must lie in 0..999999. It uses arithmetic only, no
// allocation or C library call, because write_crash_record calls it inside a signal handler.
int format_rfc3339(char* buf, std::int64_t secs, long usec) {
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    // Division truncates toward zero, so times before 1970 need a borrow: secs = -1 gives days 0
    // and rem -1, corrected to day -1 and 86399, which is 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
    std::int64_t z = days + 719468;
    // An era is 400 years, or 146097 days, counted from 1 March of year 0. Day 0 gives z = 719468,
    // era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1 of month 1.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // Years here start in March, which puts the leap day last. January and February therefore
    // belong to the next civil year: the 1969 computed for day 0 becomes 1970.
    if (m <= 2) ++y;
    auto put = [&](int& pos, std::int64_t v, int width) {
        // Fills the field from the right with leading zeros, so 7 in width 2 becomes "07"; digits
        // beyond the width are dropped.
        for (int i = width - 1; i >= 0; --i) {
            buf[pos + i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        pos += width;
    };
    int p = 0;
    put(p, y, 4);
    buf[p++] = '-';
    put(p, m, 2);
    buf[p++] = '-';
    put(p, d, 2);
    buf[p++] = 'T';
    put(p, rem / 3600, 2);
    buf[p++] = ':';
    put(p, (rem / 60) % 60, 2);
    buf[p++] = ':';
    put(p, rem % 60, 2);
    buf[p++] = '.';
    put(p, usec, 6);
    buf[p++] = 'Z';
    buf[p] = '\0';
    return p;
}

OJson sdk_json() { return OJson{{"name", "quorvane.native"}, {"version", QUORVANE_VERSION}}; }

OJson contexts_json() {
    OJson os = OJson::object();
    utsname u{};
    if (uname(&u) == 0) {
        os["name"] = u.sysname;
        os["version"] = u.release;
    } else {
        os["name"] = "Linux";
    }
    return OJson{{"os", os}, {"device", OJson{{"arch", build_platform_info().arch}}}};
}

// Holds the fields shared by events built while the program runs normally. The timestamp is the
// moment of this call. Crash records don't use it, since their time is known only at the crash.
OJson event_base(std::string_view event_id, Level level, std::string_view release, std::string_view environment) {
    OJson e = OJson::object();
    e["event_id"] = event_id;
    e["timestamp"] = rfc3339_now();
    e["platform"] = "native";
    e["level"] = to_string(level);
    e["release"] = release;
    e["environment"] = environment;
    e["sdk"] = sdk_json();
    e["contexts"] = contexts_json();
    return e;
}

// Invalid UTF-8 becomes the replacement character instead of making the dump throw. The compact
// form has no line breaks, which the line-based envelope depends on.
std::string dump(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

}  // namespace detail

using namespace detail;

const char* to_string(Level level) {
    switch (level) {
    case Level::debug:
        return "debug";
    case Level::info:
        return "info";
    case Level::warning:
        return "warning";
    case Level::error:
        return "error";
    case Level::fatal:
        return "fatal";
    }
    // Reached only by a value outside the enumerators. With no default label, the compiler can
    // warn when a new level is not handled above.
    return "info";
}

std::string rfc3339_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char buf[40];
    // Nanoseconds are cut, not rounded, so 999999999 becomes 999999 and still fits six digits.
    int n = format_rfc3339(buf, ts.tv_sec, ts.tv_nsec / 1000);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string new_event_id() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from `got` until all 16 are there.
        ssize_t r = getrandom(b + got, sizeof b - got, 0);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            // No entropy source: fall back to time and address bits.
            std::uint64_t t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            for (std::size_t i = got; i < sizeof b; ++i) b[i] = static_cast<unsigned char>((t >> ((i % 8) * 8)) ^ i);
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[b[i] >> 4];
        out[2 * i + 1] = hex[b[i] & 15];
    }
    return out;
}

std::string message_event_json(std::string_view event_id, std::string_view message, Level level,
                               std::string_view release, std::string_view environment) {
    OJson e = event_base(event_id, level, release, environment);
    e["message"] = message;
    return dump(e);
}

// Builds three lines: envelope header, item header and event. `length` counts the bytes of
// `event_json` without the newline that follows it, so the text must be appended unchanged.
// `sent_at` is the time of this call, which can be later than the event's own timestamp.
std::string envelope(const Dsn& dsn, std::string_view event_id, std::string_view event_json) {
    OJson header{{"event_id", event_id}, {"dsn", dsn.text}, {"sent_at", rfc3339_now()}};
    OJson item{{"type", "event"}, {"length", event_json.size()}, {"content_type", "application/json"}};
    std::string out = dump(header);
    out.push_back('\n');
    out += dump(item);
    out.push_back('\n');
    out.append(event_json);
    out.push_back('\n');
    return out;
}

}  // namespace qv::core::crash
