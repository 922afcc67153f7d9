// normalize_inner and normalize_with_alignment with options chosen by the
// first input bytes, on the rest repaired into valid UTF-8. Checks what
// holds for every text: the escape is well formed, no U+0020 survives, the
// un-escaped text is stripped / collapsed / lowercased as asked, the
// alignment has one non-empty in-range range per character, and both forms
// give the same text (up to the final sigma, which only the context-aware
// form writes). The UTF-8 helpers are compared with the targets' own
// decoder on the raw bytes on the way.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "normalize/normalizer.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

using namespace quillstem;

namespace {

bool in_strip_set(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t pick_space_char(uint8_t sel, uint8_t b1, uint8_t b2) {
    switch (sel & 7) {
        case 0: return kMetaspace;
        case 1: return U' ';
        case 2: return kEscapeLead;
        case 3: return kEscapeSpace;
        case 4: return U'_';
        case 5: return U'\t';
        default: {
            char32_t c = (static_cast<char32_t>(sel >> 3) << 16 | static_cast<char32_t>(b1) << 8 | b2) % 0x110000;
            if (c >= 0xD800 && c <= 0xDFFF) c = 0x2581;
            return c;
        }
    }
}

// Undoes step 7: the text as it was after stripping.
std::u32string unescape(const std::u32string& out, char32_t space_char) {
    std::u32string t;
    for (std::size_t i = 0; i < out.size(); ++i) {
        char32_t c = out[i];
        if (c == kEscapeLead) {
            FUZZ_CHECK(i + 1 < out.size() && (out[i + 1] == kEscapeLead || out[i + 1] == kEscapeSpace),
                       "U+E000 at %zu is not followed by U+E000 or U+E001", i);
            t.push_back(out[i + 1] == kEscapeLead ? kEscapeLead : space_char);
            ++i;
        } else if (c == space_char) {
            t.push_back(U' ');
        } else {
            FUZZ_CHECK(c != U' ', "a U+0020 survived at %zu", i);
            t.push_back(c);
        }
    }
    return t;
}

std::u32string fold_final_sigma(std::u32string s) {
    for (char32_t& c : s)
        if (c == U'\u03C2') c = U'\u03C3';
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    std::string_view raw(reinterpret_cast<const char*>(data) + 3, size - 3);
    FUZZ_CHECK(is_valid_utf8(raw) == fuzz::valid_utf8(raw), "is_valid_utf8 disagrees with a strict decoder");
    std::string text = fuzz::repair_utf8(raw);
    FUZZ_CHECK(is_valid_utf8(text), "the repaired text is refused");
    FUZZ_CHECK(decode_utf8(text) == fuzz::decode(text), "decode_utf8 disagrees with a strict decoder");
    FUZZ_CHECK(count_chars(text) == fuzz::decode(text).size(), "count_chars is wrong");
    FUZZ_CHECK(is_ascii(text) == (fuzz::decode(text).size() == text.size()), "is_ascii is wrong");

    NormalizeOptions o;
    uint8_t flags = data[0];
    o.normalize_unicode = flags & 1;
    o.normalize_unicode_spaces = flags & 2;
    o.normalize_punctuation = flags & 4;
    o.lowercase = flags & 8;
    o.collapse_whitespaces = flags & 16;
    o.strip_whitespace = flags & 32;
    o.space_char = pick_space_char(data[1], data[2], static_cast<uint8_t>(flags >> 6));
    bool reserved = o.space_char == kEscapeLead || o.space_char == kEscapeSpace;

    auto r = normalize_inner(text, o);
    if (reserved) {
        FUZZ_CHECK(!r && r.error().message == "space_char conflicts with reserved metaspace escape characters",
                   "a reserved space_char was not refused with the guard message");
    } else {
        FUZZ_CHECK(r.has_value(), "normalize_inner failed: %s", r.error().message.c_str());
        FUZZ_CHECK(fuzz::valid_utf8(*r), "the result is not valid UTF-8");
        std::u32string t6 = unescape(fuzz::decode(*r), o.space_char);
        if (o.strip_whitespace && !t6.empty())
            FUZZ_CHECK(!in_strip_set(t6.front()) && !in_strip_set(t6.back()), "whitespace left at an end");
        if (o.collapse_whitespaces)
            for (std::size_t i = 0; i < t6.size(); ++i) {
                FUZZ_CHECK(t6[i] != U'\t', "a tab survived collapsing at %zu", i);
                FUZZ_CHECK(i == 0 || !(t6[i] == U' ' && t6[i - 1] == U' '), "two spaces survived collapsing");
            }
        if (o.lowercase) {
            std::string t6_utf8;
            for (char32_t c : t6) fuzz::append_utf8(t6_utf8, c);
            FUZZ_CHECK(lower_full(t6_utf8) == t6_utf8, "the lowercased text is not its own lowercase");
        }
        if (o.normalize_unicode && !o.normalize_punctuation && !o.lowercase) {
            // Space folding, collapsing and stripping only put starters in
            // place of starters or drop whitespace, so NFKC output stays NFKC.
            std::string t6_utf8;
            for (char32_t c : t6) fuzz::append_utf8(t6_utf8, c);
            FUZZ_CHECK(is_nfkc(t6_utf8), "NFKC output is not NFKC");
        }
    }

    auto a = normalize_with_alignment(text, o);
    if (reserved) {
        FUZZ_CHECK(!a && a.error().message == "space_char conflicts with reserved metaspace escape characters",
                   "alignment: a reserved space_char was not refused");
        return 0;
    }
    FUZZ_CHECK(a.has_value(), "normalize_with_alignment failed: %s", a.error().message.c_str());
    std::u32string chars = fuzz::decode(a->text);
    std::size_t n = fuzz::decode(text).size();
    FUZZ_CHECK(a->ranges.size() == chars.size(), "%zu ranges for %zu characters", a->ranges.size(), chars.size());
    for (auto [s, e] : a->ranges) FUZZ_CHECK(s < e && e <= n, "range (%zu, %zu) of a %zu-character text", s, e, n);
    FUZZ_CHECK(fold_final_sigma(chars) == fold_final_sigma(fuzz::decode(*r)),
               "alignment text differs from normalize_inner beyond the final sigma");
    return 0;
}
