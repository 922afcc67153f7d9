// UTF-8: validation, decoding to scalar values, ASCII fast checks and the one encoder of scalar values
// (utf8_bytes; append_utf8 is built on it). Callers guarantee valid UTF-8 wherever a function says "valid".
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quillstem {

// True when every byte is below 0x80 (checked eight bytes at a time).
bool is_ascii(std::string_view text) noexcept;

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// Decodes the scalar value starting at text[pos] of valid UTF-8 and advances
// pos past it. Inline: hot loops decode character by character.
inline char32_t decode_at(std::string_view text, std::size_t& pos) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char c = s[pos];
    if (c < 0x80) {
        pos += 1;
        return c;
    }
    if (c < 0xE0) {
        char32_t v = (char32_t(c & 0x1F) << 6) | (s[pos + 1] & 0x3F);
        pos += 2;
        return v;
    }
    if (c < 0xF0) {
        char32_t v = (char32_t(c & 0x0F) << 12) | (char32_t(s[pos + 1] & 0x3F) << 6) | (s[pos + 2] & 0x3F);
        pos += 3;
        return v;
    }
    char32_t v = (char32_t(c & 0x07) << 18) | (char32_t(s[pos + 1] & 0x3F) << 12) | (char32_t(s[pos + 2] & 0x3F) << 6) |
                 (s[pos + 3] & 0x3F);
    pos += 4;
    return v;
}

// End of the run of ASCII bytes of text[i, n): eight bytes at a time, then
// straight to the first byte with its top bit set.
inline std::size_t ascii_run_end(std::string_view text, std::size_t i) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if constexpr (std::endian::native == std::endian::little) {
        while (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            const std::uint64_t high = w & 0x8080808080808080ULL;
            if (high != 0) return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
            i += 8;
        }
    }
    while (i < n && s[i] < 0x80) ++i;
    return i;
}

// Byte length of the UTF-8 sequence whose lead byte is `lead`.
inline std::size_t utf8_seq_len(unsigned char lead) noexcept {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// The sequence at text[pos] of any bytes: a well-formed character (`valid`,
// its length) or its maximal ill-formed subpart (the longest start of a
// well-formed sequence, at least one byte), the unit that one U+FFFD
// replaces in lossy decoding.
struct Utf8Step {
    std::size_t length;
    bool valid;
};
Utf8Step utf8_step(std::string_view text, std::size_t pos) noexcept;

// Writes the UTF-8 bytes of a scalar value; returns how many (1 to 4).
inline std::size_t utf8_bytes(char32_t c, unsigned char out[4]) noexcept {
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | ((c >> 18) & 0x07));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

// Decodes valid UTF-8 into scalar values.
std::u32string decode_utf8(std::string_view text);
void decode_utf8_into(std::string_view text, std::u32string& out);

// Number of scalar values in valid UTF-8.
std::size_t count_chars(std::string_view text) noexcept;

// Appends the UTF-8 encoding of a scalar value.
inline void append_utf8(std::string& out, char32_t c) {
    unsigned char bytes[4];
    out.append(reinterpret_cast<const char*>(bytes), utf8_bytes(c, bytes));
}

}  // namespace quillstem
