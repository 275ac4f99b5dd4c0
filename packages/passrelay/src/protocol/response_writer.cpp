/*
 * Turns a Response into one compact JSON line and writes it to a descriptor. write_response builds
 * the whole line through append_response before it sends a byte; append_response writes the
 * envelope and hands a successful payload to put_data, which picks the layout by the variant's
 * type. Small values are appended piece by piece, while byte arrays and CAN messages go through
 * raw pointers into room taken beforehand for their longest text, which is then cut to length. The
 * message text, its upper bound and can_message_json_size count the same characters, so they have
 * to change together.
 */
#include "protocol/response_writer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "decimal/decimal.hpp"
#include "protocol/device_fields.hpp"
#include "protocol/json.hpp"

namespace passrelay {

namespace {

using decimal::put_text;
using decimal::put_uint;

void put_bool(std::string& out, bool b) { out.append(b ? "true" : "false"); }

void put_bytes(std::string& out, const Bytes& v) {
    if (v.empty()) {
        out.append("[]");
        return;
    }
    // Four characters are the most one item can need ("255,"), and two more cover the brackets.
    // The end pointer then gives the real length: {7, 255} takes room for 10 and keeps the 7
    // characters of [7,255].
    std::size_t at = out.size();
    out.resize(at + 2 + v.size() * 4);
    char* p = out.data() + at;
    *p++ = '[';
    p = decimal::put_byte_items(p, v);
    out.resize(static_cast<std::size_t>(p - out.data()));
}

void put_member(std::string& out, const std::string& v) { json::append_string(out, v); }
void put_member(std::string& out, bool v) { put_bool(out, v); }
void put_member(std::string& out, std::uint8_t v) { json::append_uint(out, v); }
void put_member(std::string& out, std::uint32_t v) { json::append_uint(out, v); }
void put_member(std::string& out, const std::optional<std::string>& v) {
    if (v)
        json::append_string(out, *v);
    else
        out.append("null");
}
// Elements go back through the put_member overloads. Argument-dependent lookup does not search
// this namespace for built-in or std element types, so an overload for such a type has to be
// declared above this template.
template <class T>
void put_member(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        put_member(out, v[i]);
    }
    out.push_back(']');
}

// NativeCanDeviceInfo or DeviceInfo, every key in the order of its field list.
template <class T>
void put_device(std::string& out, const T& d) {
    // Starting with '{' lets the first key open the object and each later one follow a comma, with
    // no index to test.
    char separator = '{';
    // The presence argument is left unnamed and unused, so an empty optional is still written, as
    // null, rather than left out.
    device_fields(d, [&](std::string_view key, const auto& member, detail::Presence) {
        out.push_back(separator);
        separator = ',';
        out.push_back('"');
        out.append(key);
        out.append("\":");
        put_member(out, member);
    });
    out.push_back('}');
}

// Longest text of one message without its data bytes: the keys and punctuation
// (97 bytes), "false", a 20-digit time stamp and five 10-digit numbers.
constexpr std::size_t kMessageTextMax = 97 + 5 + 20 + 5 * 10;
// The fixed part adds up to 172, so a message with 8 data bytes is given room for 172 + 32 = 204
// characters.
std::size_t message_text_most(const CanMessage& m) { return kMessageTextMax + 4 * m.data.size(); }

// One message's text at `p`; returns its end. Room for message_text_most(m).
char* write_can_message(char* p, const CanMessage& m) {
    p = put_text(p, "{\"timestampUs\":");
    p = put_uint(p, m.timestamp_us);
    p = put_text(p, ",\"arbId\":");
    p = put_uint(p, m.arb_id);
    p = m.extended ? put_text(p, ",\"extended\":true,\"data\":[") : put_text(p, ",\"extended\":false,\"data\":[");
    // The text before this call opens the array and the text after it begins with a comma, so
    // put_byte_items has to write the closing ']' itself.
    p = decimal::put_byte_items(p, m.data);
    p = put_text(p, ",\"rawArbId\":");
    p = put_uint(p, m.raw_arb_id);
    p = put_text(p, ",\"rxStatus\":");
    p = put_uint(p, m.rx_status);
    p = put_text(p, ",\"dataSize\":");
    p = put_uint(p, m.data_size);
    p = put_text(p, ",\"protocolId\":");
    p = put_uint(p, m.protocol_id);
    *p++ = '}';
    return p;
}

// A message list is the bulk of what the bridge sends: the room for the whole
// list is taken once and every message written straight into it.
void put_message_list(std::string& out, const std::vector<CanMessage>& v) {
    std::size_t most = 2 + v.size() + 4;  // and the line's end after it, without another allocation
    for (const auto& m : v) most += message_text_most(m);
    const std::size_t at = out.size();
    // The call keeps the first `at` characters but may move the string, so pointers have to start
    // from `base` and not from an earlier out.data(). The returned length also counts from `base`,
    // which keeps the text already in `out`.
    out.resize_and_overwrite(at + most, [&](char* base, std::size_t) {
        char* p = base + at;
        *p++ = '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) *p++ = ',';
            p = write_can_message(p, v[i]);
        }
        *p++ = ']';
        return static_cast<std::size_t>(p - base);
    });
}

// Each alternative of ResponseData needs its own branch: the chain has no final else, so a kind
// without one would compile and leave "data": with no value after it.
void put_data(std::string& out, const ResponseData& d) {
    std::visit(
        [&](const auto& v) {
            using T = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<T, data::NativeDevices>) {
                // The object around the array tells this list from a DeviceList even when both are
                // empty: {"native_devices":[]} against [].
                out.append("{\"native_devices\":[");
                for (std::size_t i = 0; i < v.devices.size(); ++i) {
                    if (i) out.push_back(',');
                    put_device(out, v.devices[i]);
                }
                out.append("]}");
            } else if constexpr (std::is_same_v<T, data::None> || std::is_same_v<T, data::Connected>) {
                // Both kinds give the same text, so the payload alone does not tell a reader which
                // of them was sent.
                out.append("null");
            } else if constexpr (std::is_same_v<T, data::DeviceList>) {
                out.push_back('[');
                for (std::size_t i = 0; i < v.devices.size(); ++i) {
                    if (i) out.push_back(',');
                    put_device(out, v.devices[i]);
                }
                out.push_back(']');
            } else if constexpr (std::is_same_v<T, data::MessageList>) {
                put_message_list(out, v.messages);
            } else if constexpr (std::is_same_v<T, data::KlineResult>) {
                const auto& k = v.result;
                out.append("{\"initMethod\":");
                json::append_string(out, k.init_method);
                out.append(",\"detectedProtocol\":");
                json::append_string(out, k.detected_protocol);
                out.append(",\"keywordBytes\":");
                put_bytes(out, k.keyword_bytes);
                out.append(",\"ccReceived\":");
                put_bool(out, k.cc_received);
                out.append(",\"initResponse\":");
                put_message_list(out, k.init_response);
                out.push_back('}');
            } else if constexpr (std::is_same_v<T, data::RawIo>) {
                out.append("{\"result\":");
                json::append_int(out, v.result.result);
                out.append(",\"numMsgs\":");
                json::append_uint(out, v.result.num_msgs);
                out.push_back('}');
            } else if constexpr (std::is_same_v<T, data::Version>) {
                out.append("{\"firmwareVersion\":");
                json::append_string(out, v.info.firmware_version);
                out.append(",\"dllVersion\":");
                json::append_string(out, v.info.dll_version);
                out.append(",\"apiVersion\":");
                json::append_string(out, v.info.api_version);
                out.push_back('}');
            } else if constexpr (std::is_same_v<T, data::Text>) {
                json::append_string(out, v.text);
            } else if constexpr (std::is_same_v<T, data::Integer>) {
                json::append_uint(out, v.value);
            } else if constexpr (std::is_same_v<T, data::Float>) {
                json::append_double(out, v.value);
            } else if constexpr (std::is_same_v<T, data::Bool>) {
                put_bool(out, v.value);
            }
        },
        d);
}

}  // namespace

// Grows `out` to the upper bound, writes the message after the existing text and cuts the string
// back to the end that write_can_message returns.
void append_can_message(std::string& out, const CanMessage& m) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + message_text_most(m), [&](char* base, std::size_t) {
        return static_cast<std::size_t>(write_can_message(base + at, m) - base);
    });
}

// Adds up the length without building any text. It has to mirror write_can_message key by key,
// because rx_buffer_drain relies on it to decide how many messages fit on a line.
std::size_t can_message_json_size(const CanMessage& m) {
    // {"timestampUs": ,"arbId": ,"extended": ,"data":[ ] ,"rawArbId": ,"rxStatus": ,"dataSize": ,"protocolId": }
    constexpr std::size_t kFixed = 15 + 9 + 12 + 9 + 1 + 12 + 12 + 12 + 14 + 1;
    std::size_t n = kFixed + (m.extended ? 4 : 5);
    n += json::uint_width(m.timestamp_us) + json::uint_width(m.arb_id) + json::uint_width(m.raw_arb_id) +
         json::uint_width(m.rx_status) + json::uint_width(m.data_size) + json::uint_width(m.protocol_id);
    // Data bytes {0, 10, 255} give 2 commas and 1 + 2 + 3 digits, the 8 characters of 0,10,255.
    // The test for empty data keeps size() - 1 from wrapping round.
    if (!m.data.empty()) n += m.data.size() - 1;  // commas
    for (std::uint8_t b : m.data) n += b >= 100 ? 3 : (b >= 10 ? 2 : 1);
    return n;
}

// Adds to whatever `out` already holds. The line end is left to write_response, so the result can
// also be used as plain JSON text.
void append_response(std::string& out, std::uint64_t id, const Response& r) {
    out.append("{\"id\":");
    json::append_uint(out, id);
    if (const auto* ok = std::get_if<ResponseOk>(&r)) {
        out.append(",\"status\":\"ok\",\"data\":");
        put_data(out, ok->data);
    } else {
        const auto& e = std::get<ResponseError>(r);
        out.append(",\"status\":\"error\",\"code\":");
        json::append_int(out, e.code);
        out.append(",\"message\":");
        json::append_string(out, e.message);
    }
    out.push_back('}');
}

std::expected<void, std::string> write_response(int fd, std::uint64_t id, const Response& r, int* error_number) {
    std::string line;
    line.reserve(128);
    append_response(line, id, r);
    line.push_back('\n');
    std::size_t off = 0;
    while (off < line.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal. send
        // works only on sockets, so for a pipe or a file the ENOTSOCK answer leads to a plain
        // write of the same bytes.
        ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0) {
            // Saved first, because the calls that build the error text may change errno.
            const int err = errno;
            // `off` has not moved, so the next pass offers the same bytes again.
            if (err == EINTR) continue;
            if (error_number) *error_number = err;
            return std::unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
        }
        // A short write moves only the start: if 200 of 300 bytes went out, the next pass sends
        // the last 100. An error after that returns with part of the line already written.
        off += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace passrelay
