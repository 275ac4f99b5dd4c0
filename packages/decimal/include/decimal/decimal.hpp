// Decimal text written straight into room the caller has taken: unsigned
// integers and lists of bytes, as JSON has them. The bridge's message lists
// and the pcapng analysis write several numbers per message, millions of
// messages at a time; the general conversion divides in 64 bits for every
// pair of digits, this writes runs of eight digits in 32-bit arithmetic.
//
// Header-only and free of the rest of the tree, so that both programs (the
// desktop modules and the bridge, whose builds share no module) can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace decimal {

// Longest text of a 64-bit number.
inline constexpr std::size_t kUintMost = 20;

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
inline constexpr ByteTexts kByteTexts;

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// A fixed text (a string literal) at `p`, without its terminating zero.
template <std::size_t N>
char* put_text(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

// Exactly eight digits, leading zeros included.
inline char* put_eight_digits(char* p, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        std::memcpy(p + 2 * i, kDigitPairs + 2 * (v % 100), 2);
        v /= 100;
    }
    return p + 8;
}

// Below 10^8, in 32-bit arithmetic.
inline char* put_short_uint(char* p, std::uint32_t v) {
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

// Decimal text of `v` at `p` (at most kUintMost bytes); returns its end.
inline char* put_uint(char* p, std::uint64_t v) {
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

// The items of a byte list and its closing bracket, after an opening bracket
// the caller wrote: "1,2,255]" or "]". Room for 4 bytes per item, and 1 for
// an empty list; returns the end.
inline char* put_byte_items(char* p, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        *p++ = ']';
        return p;
    }
    for (const std::uint8_t b : bytes) {
        std::memcpy(p, kByteTexts.text[b], 4);  // copies the comma too; the last becomes the bracket
        p += kByteTexts.len[b];
    }
    p[-1] = ']';
    return p;
}

}  // namespace decimal
