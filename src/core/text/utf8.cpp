#include "text/utf8.hpp"

#include <cstring>

#include <simdjson.h>

namespace quillstem {

bool is_ascii(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    return true;
}

// simdjson's validator checks a block of bytes per step, several times
// faster than a character-by-character walk on non-ASCII text; it follows
// the same strict rules.
bool is_valid_utf8(std::string_view text) noexcept { return simdjson::validate_utf8(text.data(), text.size()); }

void decode_utf8_into(std::string_view text, std::u32string& out) {
    out.clear();
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(decode_at(text, pos));
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    decode_utf8_into(text, out);
    return out;
}

Utf8Step utf8_step(std::string_view text, std::size_t pos) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char b = s[pos];
    if (b < 0x80) return {1, true};
    // The sequence's length and the range its second byte must lie in
    // (Unicode Table 3-7); later bytes are 80..BF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    if (len == 0) return {1, false};
    std::size_t k = 1;
    while (k < len && pos + k < n) {
        const unsigned char c = s[pos + k];
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
        ++k;
    }
    return {k, k == len};
}

std::size_t count_chars(std::string_view text) noexcept {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace quillstem
