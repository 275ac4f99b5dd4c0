/*
 * Turns the signing key's hexadecimal text into bytes, or into nothing when its length or a digit
 * is wrong.
 */
#include "updater/settings.hpp"

namespace qv::updater {

std::optional<std::array<std::uint8_t, 32>> parse_public_key_hex(const std::string& hex) {
    if (hex.size() != 64) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // High digit first: a3 gives 10 * 16 + 3 = 163.
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return key;
}

}  // namespace qv::updater
