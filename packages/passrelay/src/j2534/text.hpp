// Text helpers of the J2534 driver: lossy UTF-8 decoding and Unicode
// white space, as vendor libraries hand us arbitrary bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace passrelay::j2534 {

// Decodes bytes as UTF-8; each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

bool is_unicode_space(char32_t cp);

// Splits at Unicode white space (the text must be valid UTF-8).
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// Removes Unicode white space at both ends.
std::string trim_unicode(std::string_view text);

}  // namespace passrelay::j2534
