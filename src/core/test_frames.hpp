// Test-only: reads packed "can-frame-batch" columns back the way the page
// does (by offset), checking their shape on the way, and turns them into the
// array of frame records, so that tests of the live sources can assert on
// frames field by field.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records.hpp"

namespace qv::core::testing {

inline std::vector<std::uint8_t> base64_decode(std::string_view s) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    EXPECT_EQ(s.size() % 4, 0u) << "standard base64 is padded to whole groups";
    for (std::size_t i = 0; i + 4 <= s.size(); i += 4) {
        const bool last = i + 4 == s.size();
        int pad = 0;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = s[i + k];
            if (c == '=') {
                EXPECT_TRUE(last && k >= 2) << "padding only at the end";
                ++pad;
                group <<= 6;
                continue;
            }
            EXPECT_EQ(pad, 0) << "no data after padding";
            const int v = value(c);
            EXPECT_GE(v, 0) << "not in the standard alphabet: " << c;
            group = (group << 6) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
        }
        for (int k = 0; k < 3 - pad; ++k) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
    }
    return out;
}

template <class T>
T read_le(const std::vector<std::uint8_t>& buf, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(buf.at(at + i)) << (8 * i);
    if constexpr (std::is_same_v<T, double>)
        return std::bit_cast<double>(v);
    else
        return static_cast<T>(v);
}

// The frames of packed columns (core::write_can_frame_columns of `n`
// frames), read by offset as the page reads them.
inline std::vector<CanFrame> unpack_columns(const std::vector<std::uint8_t>& buf, std::size_t n) {
    std::vector<CanFrame> frames(n);
    std::size_t data_at = 14 * n;
    for (std::size_t i = 0; i < n; ++i) {
        CanFrame& f = frames[i];
        f.timestamp_us = static_cast<std::uint64_t>(read_le<double>(buf, 8 * i));
        f.id = read_le<std::uint32_t>(buf, 8 * n + 4 * i);
        const std::uint8_t flags = buf.at(12 * n + i);
        f.extended = flags & 1;
        f.is_fd = flags & 2;
        f.bitrate_switch = flags & 4;
        f.error_state_indicator = flags & 8;
        f.is_kline = flags & 16;
        EXPECT_EQ(flags & ~31u, 0u);
        EXPECT_TRUE(f.is_fd || (flags & 12) == 0) << "FD-only bits on a frame that is not FD";
        const std::size_t len = buf.at(13 * n + i);
        f.data.assign(buf.begin() + static_cast<std::ptrdiff_t>(data_at),
                      buf.begin() + static_cast<std::ptrdiff_t>(data_at + len));
        data_at += len;
    }
    EXPECT_EQ(data_at, buf.size()) << "nothing after the last frame's data";
    return frames;
}

// The frames of a packed payload's JSON text.
inline std::vector<CanFrame> unpack(const std::string& text) {
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"packed", "count", "data"}));
    EXPECT_EQ(j["packed"], "columns-v1");
    return unpack_columns(base64_decode(j["data"].get<std::string>()), j["count"].get<std::size_t>());
}

// The frames as the array of frame records ("can-frame-batch" in its record
// form): dlc is the byte count; the rate switch and error indicator are
// false on frames that are not FD.
inline nlohmann::json frames_array(const std::vector<CanFrame>& frames) {
    nlohmann::json out = nlohmann::json::array();
    for (const CanFrame& f : frames) {
        out.push_back(nlohmann::json{{"timestamp_us", f.timestamp_us},
                                     {"id", f.id},
                                     {"extended", f.extended},
                                     {"is_fd", f.is_fd},
                                     {"is_kline", f.is_kline},
                                     {"bitrate_switch", f.is_fd && f.bitrate_switch},
                                     {"error_state_indicator", f.is_fd && f.error_state_indicator},
                                     {"dlc", f.data.size()},
                                     {"data", f.data}});
    }
    return out;
}

// Frames handed to a sink's `emit_frames`, taken the way the shell hands them
// to the page (the packed columns as bytes) and read back from those bytes.
inline nlohmann::json columns_array(std::span<const CanFrame> frames) {
    std::string columns;
    write_can_frame_columns(columns, frames);
    return frames_array(unpack_columns(std::vector<std::uint8_t>(columns.begin(), columns.end()), frames.size()));
}

}  // namespace qv::core::testing
