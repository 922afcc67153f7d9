/*
 * UTF-8 helpers: fast ASCII and validity tests, decoding to code points through decode_at,
 * counting code points, and encoding code points back to UTF-8.
 */
#include "utf8.hpp"

#include <cstring>

#include <simdjson.h>

namespace quillstem {

bool is_ascii(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    std::size_t i = 0;
    // Tests eight bytes per step: the mask keeps the high bit of every byte, and memcpy avoids an
    // unaligned read. The loop after it checks the remaining 0 to 7 bytes one at a time.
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
    // Every code point takes at least one byte, so text.size() is enough room.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(decode_at(text, pos));
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    decode_utf8_into(text, out);
    return out;
}

// Counts bytes that are not continuation bytes (10xxxxxx); the result is the code-point count only
// for valid UTF-8. E.g. "é" (C3 A9) counts 1.
std::size_t count_chars(std::string_view text) noexcept {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Writes 1 to 4 bytes, the lead byte carrying the top bits and each 0x80 byte six more, e.g.
// U+00E9 gives C3 A9 and U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) append_utf8(out, c);
    return out;
}

}  // namespace quillstem
