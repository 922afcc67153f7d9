#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "normalize/normalizer.hpp"
#include "support/utf8_support.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

using namespace quillstem;

namespace {

NormalizeOptions opts(bool nfkc, bool spaces, bool punct, bool lower, bool collapse, bool strip,
                      char32_t sc = kMetaspace) {
    return NormalizeOptions{sc, nfkc, spaces, punct, lower, collapse, strip};
}

const NormalizeOptions kDefault = default_normalize_options();
const NormalizeOptions kLower = opts(true, true, false, true, false, false);

}  // namespace

TEST(Normalizer, ReservedSpaceCharFailsEvenForEmptyText) {
    for (char32_t sc : {kEscapeLead, kEscapeSpace}) {
        NormalizeOptions o = default_normalize_options(sc);
        for (const char* text : {"", "a b"}) {
            auto r = normalize_inner(text, o);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "space_char conflicts with reserved metaspace escape characters");
            auto a = normalize_with_alignment(text, o);
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error().message, r.error().message);
        }
    }
}

TEST(Normalizer, EdgeCases) {
    struct Case {
        const char* text;
        NormalizeOptions options;
        const char* expected;
    };
    const std::string long_ascii(40, 'A');
    const Case cases[] = {
        {"", kDefault, ""},
        {"a b", kDefault, "a\u2581b"},
        {"x\u2581y\uE000z\uE001", kDefault, "x\uE000\uE001y\uE000\uE000z\uE001"},
        {"a b", default_normalize_options(U' '), "a\uE000\uE001b"},
        {"\uFB01\uFF21\u00A0", opts(true, false, false, false, false, false), "fiA\u2581"},
        {"\u1680", opts(true, false, false, false, false, false), "\u1680"},
        {"\u2026\u201B", opts(false, false, true, false, false, false), "...\u201B"},
        {"\u03A3\u0391\u03A3", kLower, "\u03C3\u03B1\u03C2"},
        {"\u0130", kLower, "i\u0307"},
        // The ASCII part before the first non-ASCII byte is lowercased
        // directly; Final_Sigma must still see its last cased letter.
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ.'\u03A3", kLower, "abcdefghijklmnopqrstuvwxyz.'\u03C2"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ \u03A3", kLower, "abcdefghijklmnopqrstuvwxyz\u2581\u03C3"},
        {"..''::\u03A3A", kLower, "..''::\u03C3a"},
        {"a \t  b\n\nc", opts(true, true, false, false, true, false), "a\u2581b\n\nc"},
        {"\x1C \t", opts(true, true, false, false, false, true), ""},
        {" \ta \tb \t ", opts(true, true, false, false, true, true), "a\u2581b"},
        {"\u3000\u0085x\u2029\u00A0", opts(false, false, false, false, false, true), "x"},
    };
    for (const Case& c : cases) {
        auto r = normalize_inner(c.text, c.options);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

TEST(Normalizer, AlignmentExamples) {
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case {
        const char* text;
        NormalizeOptions options;
        const char* expected;
        Ranges ranges;
    };
    const Case cases[] = {
        {"", kDefault, "", {}},
        {"a b", kDefault, "a\u2581b", {{0, 1}, {1, 2}, {2, 3}}},
        {"\uFB01", kDefault, "fi", {{0, 1}, {0, 1}}},
        {"e\u0301", kDefault, "\u00E9", {{0, 2}}},
        {"\u1100\u1161\u11A8!", kDefault, "\uAC01!", {{0, 3}, {3, 4}}},
        {"x\u2581", kDefault, "x\uE000\uE001", {{0, 1}, {1, 2}, {1, 2}}},
        {"a  b", opts(true, true, false, false, true, false), "a\u2581b", {{0, 1}, {1, 3}, {3, 4}}},
        {"  a ", opts(true, true, false, false, false, true), "a", {{2, 3}}},
        {"\u03A3\u0391\u03A3", kLower, "\u03C3\u03B1\u03C3", {{0, 1}, {1, 2}, {2, 3}}},
        {"\u2026", opts(false, false, true, false, false, false), "...", {{0, 1}, {0, 1}, {0, 1}}},
    };
    for (const Case& c : cases) {
        auto r = normalize_with_alignment(c.text, c.options);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->text, c.expected) << c.text;
        EXPECT_EQ(r->ranges, c.ranges) << c.text;
    }
}

// The NFKC alignment carries the NFKC form of the characters since the last
// normalization boundary from one prefix to the next. Compare it with normalizing every
// prefix from scratch, over all short strings of characters that compose,
// reorder or expand (some of them newer than most other tables around).
TEST(Normalizer, NfkcAlignmentMatchesPrefixDefinition) {
    const std::u32string alphabet = {U'a',    U'e',    U' ',   0x0301, 0x0323, 0x0344, 0x0F73, 0x1100,
                                     0x1161,  0x11A8,  0xAC00, 0x00C5, 0xFB01, 0x2026, 0x3099, 0x304B,
                                     0x1E08F, 0x1D15E, 0x0345, 0x00A0, 0xFDFA, 0x0CBF, 0x0CD5};
    auto naive = [](const std::u32string& s) {
        const std::size_t n = s.size();
        std::u32string norm = decode_utf8(nfkc(encode_utf8(s)));
        std::vector<std::pair<std::size_t, std::size_t>> r(norm.size(), {0, 0});
        if (norm == s) {
            for (std::size_t i = 0; i < n; ++i) r[i] = {i, i + 1};
            return std::make_pair(norm, r);
        }
        std::vector<std::size_t> p(n + 1);
        for (std::size_t k = 0; k <= n; ++k) p[k] = count_chars(nfkc(encode_utf8(s.substr(0, k))));
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i + 1] > p[i]) {
                for (std::size_t q = p[i]; q < p[i + 1] && q < norm.size(); ++q) r[q] = {i, i + 1};
            } else {
                for (std::size_t q = 0; q < p[i] && q < norm.size(); ++q)
                    if (r[q].second == i) r[q].second = i + 1;
            }
        }
        for (auto& range : r)
            if (range.first == range.second) range = {0, n};
        return std::make_pair(norm, r);
    };
    const NormalizeOptions only_nfkc = opts(true, false, false, false, false, false, U'_');
    std::u32string s;
    auto check = [&] {
        auto [norm, ranges] = naive(s);
        for (char32_t& ch : norm)
            if (ch == U' ') ch = U'_';  // the metaspace step, with space_char '_'
        auto got = normalize_with_alignment(encode_utf8(s), only_nfkc);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->text, encode_utf8(norm));
        ASSERT_EQ(got->ranges, ranges) << encode_utf8(s);
    };
    for (char32_t a : alphabet)
        for (char32_t b : alphabet)
            for (char32_t c : alphabet) {
                s = {a, b, c};
                check();
                s = {a, b, c, b, 0x0301};
                check();
            }
}

// Texts of more than a megabyte size their output by counting instead of by
// the worst case; both must give what the unit gives repeated.
TEST(Normalizer, MetaspaceSubstitutionOnLongTexts) {
    const std::string unit = "a b\xEE\x80\x80\xE2\x96\x81_ c\u00A0\u3000";
    for (char32_t sc : {kMetaspace, U'_', U' ', U'\U0001F600', U'\u00A0'})
        for (bool fold : {false, true}) {
            const NormalizeOptions o = opts(false, fold, false, false, false, false, sc);
            auto one = normalize_inner(unit, o);
            ASSERT_TRUE(one);
            std::string text, expected;
            for (int i = 0; i < 150000; ++i) {
                text += unit;
                expected += *one;
            }
            auto r = normalize_inner(text, o);
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, expected);
        }
}

namespace {

// Without the steps that rewrite text (punctuation, lowercase, collapsing,
// stripping) the result is a function of the characters: NFKC (built up one
// character at a time through ICU's UTF-16 interface, not the piecewise UTF-8
// path), then per character the space folding, the escapes and the space
// substitution.
std::string char_by_char_reference(std::string_view text, const NormalizeOptions& o) {
    std::u32string form;
    for (char32_t c : decode_utf8(text)) {
        if (o.normalize_unicode) nfkc_append_char(form, c);
        else form.push_back(c);
    }
    std::string out;
    for (char32_t c : form) {
        if (o.normalize_unicode_spaces &&
            (c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000))
            c = U' ';
        if (c == kEscapeLead) {
            out += "\uE000\uE000";
        } else if (c == o.space_char) {
            out += "\uE000\uE001";
        } else if (c == U' ') {
            append_utf8(out, o.space_char);
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

}  // namespace

// Random texts against the reference: they mix ASCII runs long enough for the word-at-a-time
// loops with characters that compose, reorder, expand or fold, at every
// position relative to those runs.
TEST(Normalizer, PlainOptionsMatchCharacterByCharacterReference) {
    const char* const pieces[] = {
        "a",
        "e",
        "<",
        " ",
        "  ",
        "quick brown",
        "abcdefghijklmnop",
        "x y z w v u t s",
        "\n\t",
        "\u0301",
        "\u0323",
        "\u0338",
        "\u0344",
        "\u0F73",
        "\u3099",
        "\u304B",  // marks, composing
        "\u00E9",
        "\u00EA",
        "\u00C5",
        "\u0415",
        "\u0306",  // precomposed, Cyrillic
        "\u1100",
        "\u1161",
        "\u11A8",
        "\uAC00",
        "\uD55C",  // Hangul
        "\u0928",
        "\u093C",
        "\u0958",
        "\u0E33",
        "\u0CBF",
        "\u0CD5",  // Indic, Thai, Kannada
        "\uFB01",
        "\uFF21",
        "\uFDFA",
        "\u2026",
        "\u00B5",
        "\u2460",  // compatibility
        "\u00A0",
        "\u1680",
        "\u2000",
        "\u2009",
        "\u202F",
        "\u205F",
        "\u3000",
        "\u2028",  // spaces
        "\uE000",
        "\uE001",
        "\u2581",
        "\u00E0",
        "\U0001F600",
        "\U0001D15E",
        "\U0001E08F",  // escapes, supplementary
        "\u4E2D\u6587",
        "\u0645\u0653",
        // Edges of the byte-indexed fast paths: UTF-8 length changes, 64-code-
        // point blocks whose characters are all plain starters or not, lead
        // bytes shared with characters that change, surrogate and plane
        // neighbours, noncharacters and unassigned code points, stretches of
        // unchanged non-ASCII text longer than sixteen bytes, single spaces
        // between non-ASCII words.
        "\u0080",
        "\u00BF",
        "\u00C0",
        "\u00FF",
        "\u017F",
        "\u07FF",
        "\u0800",
        "\u0483",
        "\u0378",
        "\u0410\u0439\u0436",
        "\u0436\u0436\u0436\u0436\u0436\u0436\u0436\u0436\u0436",
        "\u0431 \u0432",
        "\u0436 ",
        " \u0436",
        "\u2500",
        "\u2580",
        "\u2582",
        "\u3001",
        "\u3042\u30AB",
        "\u1E9B\u0323",
        "\uD7FF",
        "\uE002",
        "\uF900",
        "\uFFFD",
        "\uFFFE",
        "\uFFFF",
        "\U00010000",
        "\U0010FFFF",
        "\u4E00\u4E8C\u4E09\u56DB\u4E94\u516D\u4E03",
        "\u00E9\u00E8 \u00EA\u0301",
    };
    const char32_t space_chars[] = {kMetaspace, U' ', U'_', 0x00A0, 0x3000, 0x1F600};
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), len(0, 24);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (std::size_t k = len(rng); k > 0; --k) text += pieces[pick(rng)];
        for (char32_t sc : space_chars)
            for (bool nfkc : {true, false})
                for (bool spaces : {true, false}) {
                    const NormalizeOptions o = opts(nfkc, spaces, false, false, false, false, sc);
                    auto got = normalize_inner(text, o);
                    ASSERT_TRUE(got);
                    ASSERT_EQ(*got, char_by_char_reference(text, o))
                        << text << " sc=" << static_cast<unsigned>(sc) << " nfkc=" << nfkc << " spaces=" << spaces;
                }
    }
}

// Every scalar value of the Basic Multilingual Plane and a sample of the
// others, alone, in a stretch of its own kind, and between spaces next to
// other non-ASCII text: the fast paths that judge characters by their bytes
// must agree with the reference on each.
TEST(Normalizer, EveryCharacterMatchesCharacterByCharacterReference) {
    const char32_t space_chars[] = {kMetaspace, U'_', 0x00A0, 0x3000, 0x2000, 0x1F600};
    for (char32_t c = 0x80; c < 0x110000; c += (c < 0x10000 ? 1 : 61)) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string ch;
        append_utf8(ch, c);
        const std::string text = "x" + ch + " " + ch + ch + " \u0436" + ch + " " + ch + "\u4E00 y " + ch;
        for (char32_t sc : space_chars)
            for (bool spaces : {true, false})
                for (bool nfkc : {false, true}) {
                    if (nfkc && sc != kMetaspace) continue;  // NFKC is covered above; keep this test quick
                    const NormalizeOptions o = opts(nfkc, spaces, false, false, false, false, sc);
                    auto got = normalize_inner(text, o);
                    ASSERT_TRUE(got);
                    ASSERT_EQ(*got, char_by_char_reference(text, o))
                        << "U+" << std::hex << static_cast<unsigned>(c) << " sc=U+" << static_cast<unsigned>(sc)
                        << " nfkc=" << nfkc << " spaces=" << spaces;
                }
    }
}
