// normalize_with_alignment on texts rich in what makes the alignment hard:
// long runs of combining marks of mixed classes, conjoining jamo, marks that
// decompose, characters whose NFKC expands, and arbitrary UTF-8. Checks: the
// text is normalize_inner's (up to the final sigma, which only the
// context-aware form writes); one range per character, each non-empty and
// inside the input; and, with the options under which every later step maps
// one character to one, the ranges are exactly those of the definition: the
// NFKC length of every prefix, each normalized on its own from scratch.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_util.hpp"
#include "normalize/normalizer.hpp"
#include "text/unicode.hpp"

using namespace quillstem;

namespace {

const char32_t kPieces[] = {
    U'a', U'e', U'o', U'A', U' ', U'\t',
    0x0301, 0x0300, 0x0308, 0x0304, 0x0323, 0x0328, 0x0327, 0x031B, 0x0345, 0x0313, 0x0342,  // marks
    0x0344, 0x0F73, 0x0F75, 0x0F81, 0x0340, 0x0343,                                       // marks that decompose
    0x05B0, 0x05BC, 0x0E38, 0x0E48, 0x3099, 0x309A,                                       // other classes
    0x1100, 0x1161, 0x11A8, 0xAC00, 0xAC01, 0x3131,                                       // jamo and syllables
    0x0B47, 0x0B3E, 0x0B57, 0x0DD9, 0x0DCF, 0x0DCA, 0x1025, 0x102E,                       // starters that join
    0x00E9, 0x1EA1, 0x1E69, 0x03B1, 0x1F00, 0x0391, 0x03A3, 0x0130,                       // composed letters
    0xFDFA, 0xFB01, 0x00BD, 0x2474, 0x3300, 0xFF21, 0x00A8, 0x1E9B, 0x2126, 0x212B,       // NFKC expands or maps
    0x2581, 0xE000, 0x00A0, 0x2026,
};

// The NFKC length of each prefix, each normalized from scratch.
std::vector<std::size_t> reference_counts(const std::u32string& chars) {
    std::vector<std::size_t> p(chars.size() + 1, 0);
    std::string prefix;
    for (std::size_t k = 1; k <= chars.size(); ++k) {
        fuzz::append_utf8(prefix, chars[k - 1]);
        p[k] = fuzz::decode(nfkc(prefix)).size();
    }
    return p;
}

// The NFKC stage's ranges by the definition: each input character owns the
// output positions its prefix added; one that added none extends the ranges
// that ended just before it; what is left empty gets the whole text.
std::vector<std::pair<std::size_t, std::size_t>> reference_ranges(const std::u32string& chars, std::size_t m) {
    const std::vector<std::size_t> p = reference_counts(chars);
    const std::size_t n = chars.size();
    std::vector<std::pair<std::size_t, std::size_t>> r(m, {0, 0});
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = p[i], b = p[i + 1];
        if (b > a) {
            for (std::size_t q = a; q < b && q < m; ++q) r[q] = {i, i + 1};
        } else {
            for (std::size_t q = 0; q < a && q < m; ++q)
                if (r[q].second == i) r[q].second = i + 1;
        }
    }
    for (auto& range : r)
        if (range.first == range.second) range = {0, n};
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    NormalizeOptions o;
    const bool plain = in.ConsumeBool();  // only NFKC and space folding: every later step is one to one
    if (!plain) {
        o.normalize_unicode = in.ConsumeBool();
        o.normalize_unicode_spaces = in.ConsumeBool();
        o.normalize_punctuation = in.ConsumeBool();
        o.lowercase = in.ConsumeBool();
        o.collapse_whitespaces = in.ConsumeBool();
        o.strip_whitespace = in.ConsumeBool();
    }
    // Pieces, runs of one piece, and raw UTF-8.
    std::string text;
    const bool short_enough = in.ConsumeBool();  // the reference is quadratic: short texts only
    const std::size_t cap = short_enough ? 96 : 20000;
    while (in.remaining_bytes() > 0 && text.size() < cap) {
        const int kind = in.ConsumeIntegralInRange<int>(0, 3);
        if (kind == 3) {
            text += fuzz::repair_utf8(in.ConsumeRandomLengthString(8));
            continue;
        }
        const char32_t c = kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
        const std::size_t repeat = kind == 2 ? in.ConsumeIntegralInRange<std::size_t>(1, short_enough ? 24 : 4000) : 1;
        for (std::size_t i = 0; i < repeat; ++i) fuzz::append_utf8(text, c);
    }

    auto a = normalize_with_alignment(text, o);
    auto r = normalize_inner(text, o);
    FUZZ_CHECK(a.has_value() && r.has_value(), "normalization failed");
    const std::u32string input = fuzz::decode(text);
    const std::u32string out = fuzz::decode(a->text);
    const std::size_t n = input.size();
    FUZZ_CHECK(a->ranges.size() == out.size(), "%zu ranges for %zu characters", a->ranges.size(), out.size());
    for (auto [s, e] : a->ranges) FUZZ_CHECK(s < e && e <= n, "range (%zu, %zu) of a %zu-character text", s, e, n);
    std::u32string expected = fuzz::decode(*r);
    if (!o.lowercase) {
        FUZZ_CHECK(out == expected, "the aligned text differs from normalize_inner's");
    } else {
        // Only the aligned form lowercases capital sigma without context.
        FUZZ_CHECK(out.size() == expected.size(), "the aligned text's length differs from normalize_inner's");
        for (std::size_t i = 0; i < out.size(); ++i)
            FUZZ_CHECK(out[i] == expected[i] || (out[i] == 0x03C3 && expected[i] == 0x03C2),
                       "the aligned text differs from normalize_inner's at %zu", i);
    }

    if (!plain || input.size() > 96 || text.find("\xE2\x96\x81") != std::string::npos ||
        text.find("\xEE\x80\x80") != std::string::npos)
        return 0;  // an escape maps one character to two
    const std::string nf = nfkc(text);
    if (nf == text) return 0;  // the identity, checked above
    const auto ref = reference_ranges(input, fuzz::decode(nf).size());
    FUZZ_CHECK(ref.size() == a->ranges.size(), "%zu reference ranges for %zu", ref.size(), a->ranges.size());
    for (std::size_t q = 0; q < ref.size(); ++q)
        FUZZ_CHECK(ref[q] == a->ranges[q], "range %zu is (%zu, %zu), by the definition (%zu, %zu)", q,
                   a->ranges[q].first, a->ranges[q].second, ref[q].first, ref[q].second);
    return 0;
}
