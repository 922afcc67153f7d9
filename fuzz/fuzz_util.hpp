// Helpers shared by the fuzz targets: a loud invariant check, a repair of
// arbitrary bytes into valid UTF-8, and tiling checks for byte ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An invariant the code under test must keep: print what broke and abort,
// so that libFuzzer saves the input as a crash.
#define FUZZ_CHECK(cond, ...)                                                                    \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "invariant failed: %s (%s:%d)\n  ", #cond, __FILE__, __LINE__); \
            std::fprintf(stderr, __VA_ARGS__);                                                   \
            std::fprintf(stderr, "\n");                                                          \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

namespace fuzz {

// Strict UTF-8 decoding of one sequence at s[i]; returns its length, or 0
// when the bytes there do not start a valid sequence. Written here on its
// own so the targets do not trust the validator they are testing.
inline std::size_t valid_seq_len(std::string_view s, std::size_t i, char32_t* out = nullptr) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
        if (out) *out = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    if (out) *out = cp;
    return len;
}

inline bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = valid_seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Every byte that does not start a valid sequence becomes U+FFFD.
inline std::string repair_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = valid_seq_len(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

inline std::u32string decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = 0;
        std::size_t n = valid_seq_len(s, i, &c);
        if (n == 0) std::abort();
        out.push_back(c);
        i += n;
    }
    return out;
}

inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

inline bool is_char_boundary(std::string_view s, std::size_t p) {
    return p == s.size() || (p < s.size() && (static_cast<unsigned char>(s[p]) & 0xC0) != 0x80);
}

// Ranges must be non-empty, in order, on character boundaries, and cover
// [0, size) without gaps or overlaps.
inline void check_tiling(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                         const char* what) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        auto [s, e] = ranges[k];
        FUZZ_CHECK(s == pos, "%s: range %zu starts at %zu, expected %zu", what, k, s, pos);
        FUZZ_CHECK(e > s, "%s: range %zu is empty or reversed (%zu, %zu)", what, k, s, e);
        FUZZ_CHECK(e <= text.size(), "%s: range %zu ends at %zu past %zu", what, k, e, text.size());
        FUZZ_CHECK(is_char_boundary(text, e), "%s: range %zu ends inside a character at %zu", what, k, e);
        pos = e;
    }
    FUZZ_CHECK(pos == text.size(), "%s: ranges end at %zu, text has %zu bytes", what, pos, text.size());
}

}  // namespace fuzz
