#include "protocol/response_writer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "protocol/json.hpp"

namespace passrelay {

namespace {

void put_bool(std::string& out, bool b) { out.append(b ? "true" : "false"); }

// Decimal texts of 0..255, each followed by a comma: "0," .. "255,".
struct ByteTexts {
    char text[256][4];
    std::uint8_t len[256];
    constexpr ByteTexts() : text{}, len{} {
        for (int b = 0; b < 256; ++b) {
            int n = 0;
            if (b >= 100) text[b][n++] = static_cast<char>('0' + b / 100);
            if (b >= 10) text[b][n++] = static_cast<char>('0' + (b / 10) % 10);
            text[b][n++] = static_cast<char>('0' + b % 10);
            text[b][n++] = ',';
            len[b] = static_cast<std::uint8_t>(n);
        }
    }
};
constexpr ByteTexts kByteTexts;

void put_bytes(std::string& out, const Bytes& v) {
    if (v.empty()) {
        out.append("[]");
        return;
    }
    std::size_t at = out.size();
    out.resize(at + 2 + v.size() * 4);
    char* p = out.data() + at;
    *p++ = '[';
    for (std::uint8_t b : v) {
        std::memcpy(p, kByteTexts.text[b], 4);  // copies the comma too; overwritten below
        p += kByteTexts.len[b];
    }
    p[-1] = ']';  // the last comma becomes the closing bracket
    out.resize(static_cast<std::size_t>(p - out.data()));
}

void put_key(std::string& out, std::string_view key_with_quotes_and_colon) { out.append(key_with_quotes_and_colon); }

void put_string_list(std::string& out, const std::vector<std::string>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        json::append_string(out, v[i]);
    }
    out.push_back(']');
}

void put_native(std::string& out, const NativeCanDeviceInfo& d) {
    put_key(out, "{\"selector\":");
    json::append_string(out, d.selector);
    put_key(out, ",\"name\":");
    json::append_string(out, d.name);
    put_key(out, ",\"serial\":");
    json::append_string(out, d.serial);
    put_key(out, ",\"backend\":");
    json::append_string(out, d.backend);
    put_key(out, ",\"supports_can_fd\":");
    put_bool(out, d.supports_can_fd);
    put_key(out, ",\"supports_listen_only\":");
    put_bool(out, d.supports_listen_only);
    put_key(out, ",\"supports_hardware_timestamps\":");
    put_bool(out, d.supports_hardware_timestamps);
    out.push_back('}');
}

void put_device(std::string& out, const DeviceInfo& d) {
    put_key(out, "{\"name\":");
    json::append_string(out, d.name);
    put_key(out, ",\"vendor\":");
    json::append_string(out, d.vendor);
    put_key(out, ",\"dllPath\":");
    json::append_string(out, d.dll_path);
    put_key(out, ",\"canIso15765\":");
    put_bool(out, d.can_iso15765);
    put_key(out, ",\"canIso11898\":");
    put_bool(out, d.can_iso11898);
    put_key(out, ",\"compatible\":");
    put_bool(out, d.compatible);
    put_key(out, ",\"supportsCan\":");
    put_bool(out, d.supports_can);
    put_key(out, ",\"supportsCanFd\":");
    put_bool(out, d.supports_can_fd);
    put_key(out, ",\"supportsKline\":");
    put_bool(out, d.supports_kline);
    put_key(out, ",\"bitness\":");
    json::append_uint(out, d.bitness);
    put_key(out, ",\"available\":");
    put_bool(out, d.available);
    put_key(out, ",\"unavailableReason\":");
    if (d.unavailable_reason)
        json::append_string(out, *d.unavailable_reason);
    else
        out.append("null");
    put_key(out, ",\"apiVersion\":");
    json::append_string(out, d.api_version);
    put_key(out, ",\"supportedProtocols\":");
    put_string_list(out, d.supported_protocols);
    put_key(out, ",\"baudRates\":[");
    for (std::size_t i = 0; i < d.baud_rates.size(); ++i) {
        if (i) out.push_back(',');
        json::append_uint(out, d.baud_rates[i]);
    }
    put_key(out, "],\"initModes\":");
    put_string_list(out, d.init_modes);
    out.push_back('}');
}

// Longest text of one message without its data bytes: the keys and punctuation
// (97 bytes), "false", a 20-digit time stamp and five 10-digit numbers.
constexpr std::size_t kMessageTextMax = 97 + 5 + 20 + 5 * 10;
std::size_t message_text_most(const CanMessage& m) { return kMessageTextMax + 4 * m.data.size(); }

template <std::size_t N>
char* put_text(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Exactly eight digits, leading zeros included.
char* put_eight_digits(char* p, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        std::memcpy(p + 2 * i, kDigitPairs + 2 * (v % 100), 2);
        v /= 100;
    }
    return p + 8;
}

// Below 10^8, in 32-bit arithmetic.
char* put_short_uint(char* p, std::uint32_t v) {
    const int n = v < 10         ? 1
                  : v < 100      ? 2
                  : v < 1000     ? 3
                  : v < 10000    ? 4
                  : v < 100000   ? 5
                  : v < 1000000  ? 6
                  : v < 10000000 ? 7
                                 : 8;
    char* q = p + n;
    while (v >= 100) {
        q -= 2;
        std::memcpy(q, kDigitPairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10)
        std::memcpy(q - 2, kDigitPairs + 2 * v, 2);
    else
        q[-1] = static_cast<char>('0' + v);
    return p + n;
}

// Every message has six numbers: written in runs of eight digits, which the
// general conversion (64-bit division per pair of digits) does not do.
char* put_uint(char* p, std::uint64_t v) {
    if (v < 100'000'000) return put_short_uint(p, static_cast<std::uint32_t>(v));
    const std::uint64_t high = v / 100'000'000;
    const auto low = static_cast<std::uint32_t>(v % 100'000'000);
    if (high < 100'000'000)
        p = put_short_uint(p, static_cast<std::uint32_t>(high));
    else
        p = put_eight_digits(put_short_uint(p, static_cast<std::uint32_t>(high / 100'000'000)),
                             static_cast<std::uint32_t>(high % 100'000'000));
    return put_eight_digits(p, low);
}

// One message's text at `p`; returns its end. Room for message_text_most(m).
char* write_can_message(char* p, const CanMessage& m) {
    p = put_text(p, "{\"timestampUs\":");
    p = put_uint(p, m.timestamp_us);
    p = put_text(p, ",\"arbId\":");
    p = put_uint(p, m.arb_id);
    p = m.extended ? put_text(p, ",\"extended\":true,\"data\":[") : put_text(p, ",\"extended\":false,\"data\":[");
    if (m.data.empty()) {
        *p++ = ']';
    } else {
        for (std::uint8_t b : m.data) {
            std::memcpy(p, kByteTexts.text[b], 4);  // copies the comma too; the last becomes the bracket
            p += kByteTexts.len[b];
        }
        p[-1] = ']';
    }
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

void put_data(std::string& out, const ResponseData& d) {
    std::visit(
        [&](const auto& v) {
            using T = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<T, data::NativeDevices>) {
                out.append("{\"native_devices\":[");
                for (std::size_t i = 0; i < v.devices.size(); ++i) {
                    if (i) out.push_back(',');
                    put_native(out, v.devices[i]);
                }
                out.append("]}");
            } else if constexpr (std::is_same_v<T, data::None> || std::is_same_v<T, data::Connected>) {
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

void append_can_message(std::string& out, const CanMessage& m) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + message_text_most(m), [&](char* base, std::size_t) {
        return static_cast<std::size_t>(write_can_message(base + at, m) - base);
    });
}

std::size_t can_message_json_size(const CanMessage& m) {
    // {"timestampUs": ,"arbId": ,"extended": ,"data":[ ] ,"rawArbId": ,"rxStatus": ,"dataSize": ,"protocolId": }
    constexpr std::size_t kFixed = 15 + 9 + 12 + 9 + 1 + 12 + 12 + 12 + 14 + 1;
    std::size_t n = kFixed + (m.extended ? 4 : 5);
    n += json::uint_width(m.timestamp_us) + json::uint_width(m.arb_id) + json::uint_width(m.raw_arb_id) +
         json::uint_width(m.rx_status) + json::uint_width(m.data_size) + json::uint_width(m.protocol_id);
    if (!m.data.empty()) n += m.data.size() - 1;  // commas
    for (std::uint8_t b : m.data) n += b >= 100 ? 3 : (b >= 10 ? 2 : 1);
    return n;
}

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
        ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (error_number) *error_number = err;
            return std::unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
        }
        off += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace passrelay
