/*
 * Decodes UTF-8 one code point at a time and builds lossy conversion, splitting and trimming on
 * that single decoder. Each loop advances by the byte count the decoder returns, which is at least
 * one, so even malformed input comes to an end. Conversion encodes the decoded values again, while
 * splitting and trimming use them only to recognise white space and copy the original bytes.
 */
#include "j2534/text.hpp"

namespace passrelay::j2534 {
namespace {

// The value range picks the length, and each byte after the first carries six bits. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one code point at `i`. Returns the number of bytes consumed; on an
// invalid sequence `cp` is U+FFFD and the count is the maximal subpart.
std::size_t decode_one(std::span<const std::uint8_t> s, std::size_t i, char32_t& cp) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    std::size_t need;
    // These bounds apply to the second byte only. Raising the low one after E0 or F0 rejects
    // overlong forms; lowering the high one after ED rejects surrogates, and after F4 values above
    // U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
        need = 1, cp = b & 0x1F;
    else if (b == 0xE0)
        need = 2, lo = 0xA0, cp = b & 0x0F;
    else if (b == 0xED)
        need = 2, hi = 0x9F, cp = b & 0x0F;
    else if (b >= 0xE1 && b <= 0xEF)
        need = 2, cp = b & 0x0F;
    else if (b == 0xF0)
        need = 3, lo = 0x90, cp = b & 0x07;
    else if (b == 0xF4)
        need = 3, hi = 0x8F, cp = b & 0x07;
    else if (b >= 0xF1 && b <= 0xF3)
        need = 3, cp = b & 0x07;
    else {
        cp = 0xFFFD;
        return 1;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        std::uint8_t c = s[i + k];
        std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) break;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Stopping early leaves the offending byte unconsumed, so it is decoded afresh. For E2 82 41
    // the loop breaks at k = 2: two bytes become one U+FFFD and 41 is then read as "A".
    if (k <= need) {
        cp = 0xFFFD;
        return k;
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        std::size_t n = decode_one(bytes, i, cp);
        put_utf8(out, cp);
        i += n;
    }
    return out;
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
    std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::vector<std::string> parts;
    std::string cur;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decode_one(s, i, cp);
        if (is_unicode_space(cp)) {
            // Empty pieces are dropped, so runs of white space and leading or trailing space add
            // no parts.
            if (!cur.empty()) parts.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(text.substr(i, n));
        }
        i += n;
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    return parts;
}

std::string trim_unicode(std::string_view text) {
    std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // first equal to the size means that no visible character has been found yet. For " a b "
    // first becomes 1 and last 4, which keeps "a b" with its inner space.
    std::size_t first = text.size(), last = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decode_one(s, i, cp);
        if (!is_unicode_space(cp)) {
            if (first == text.size()) first = i;
            last = i + n;
        }
        i += n;
    }
    if (first == text.size()) return {};
    return std::string(text.substr(first, last - first));
}

}  // namespace passrelay::j2534
