/*
 * Exercises the native path from raw text to token ids. This covers the pre-tokenizer patterns
 * (their assembled source, its translation into engine syntax, and their matches) and grapheme
 * snapping of the matches. It also covers the security gate, the fused encoders, the Pipeline
 * stages and the batch normalization and encoder. Helpers turn byte ranges into strings so that
 * results compare as lists of pieces, and expect_tiles asserts that ranges cover a text
 * contiguously. letters_trie fixes token ids by insertion order, and the id expectations further
 * down are traced against that order.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "encode/pipeline.hpp"
#include "normalize/normalizer.hpp"
#include "support/pretokenize_support.hpp"
#include "support/utf8_support.hpp"
#include "text/utf8.hpp"

using namespace quillstem;

namespace {

// Each range is a [start, end) pair of byte offsets into text.
std::vector<std::string> pieces_of(std::string_view text, const std::vector<ByteRange>& ranges) {
    std::vector<std::string> out;
    for (auto [s, e] : ranges) out.emplace_back(text.substr(s, e - s));
    return out;
}

// Runs the pattern over the whole text and returns the matched substrings in order.
std::vector<std::string> matches(const PretokPattern& p, std::string_view text) {
    std::vector<ByteRange> r;
    find_all(p, text, r);
    return pieces_of(text, r);
}

using Pieces = std::vector<std::string>;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    // Reserving first keeps the long inputs below, built from hundreds of thousands of repeats,
    // from being copied on each growth.
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Matches must tile the text: contiguous, non-empty, covering every byte.
void expect_tiles(const std::vector<ByteRange>& r, std::string_view text) {
    // For "ab cd" the ranges {0,2},{2,3},{3,5} pass. A gap, an overlap, an empty range or a short
    // final end fails.
    std::size_t pos = 0;
    for (auto [s, e] : r) {
        ASSERT_EQ(s, pos);
        ASSERT_LT(s, e);
        pos = e;
    }
    EXPECT_EQ(pos, text.size());
}

FastPrefixTrie letters_trie() {
    FastPrefixTrie t;
    std::uint32_t id = 0;
    for (const char* tok : {"\u2581", "a", "b", "c", "h", "i", "x", "<", ">", "|", " ", "ab", "\u2581ab"})
        EXPECT_TRUE(t.insert_token(tok, id++, -1.0));
    // "z" can be decoded but has no id. This drives the "has no integer ID" errors and the
    // MissingId::kUnknownId substitution below.
    EXPECT_TRUE(t.insert_token("z", std::nullopt, -1.0));  // a token without an id
    return t;
}

}  // namespace

TEST(PretokPatterns, AssembledSourcesHaveTheFixedLengths) {
    const std::string& full = full_pretok_regex_source();
    // The byte length exceeds the character count because the source holds multibyte characters.
    // Any change to the assembled pattern shows up in these counts.
    EXPECT_EQ(count_chars(full), 680u);
    EXPECT_EQ(full.size(), 704u);
    EXPECT_EQ(count_chars(pretok_regex_source()), 85u);
    EXPECT_TRUE(full.ends_with("|(?:\u2581?[^\\p{L}\\p{N}_\\s\\x1c-\\x1f\u2581]|\u2581?_)"));
    EXPECT_TRUE(full.starts_with("(?:<\\|[^\\s|]+\\|>)|(?:https?://"));
    // The full pattern must be compiled with the JIT.
    EXPECT_TRUE(pattern_uses_jit(get_full_pretok_regex()));
}

TEST(PretokPatterns, EngineTextSpellsOutEscapesAndUnicodeClasses) {
    struct Case {
        const char* source;
        const char* engine;
    } cases[] = {
        {"\\u{2581}+", "\\x{2581}+"},
        {"[\\u2600-\\u26FF]", "[\\x{2600}-\\x{26FF}]"},
        {"[\\U0001F300-\\U0001FAFF]", "[\\x{0001F300}-\\x{0001FAFF}]"},
        {"\\d{1,3}", "\\p{Nd}{1,3}"},
        {"[\\x1c-\\x1f]", "[\\x1c-\\x1f]"},
        {"\\|", "\\|"},
        {"[]a]", "[]a]"},
        {"\\s+",
         "[\\x{9}-\\x{d}\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
         "\\x{205f}\\x{3000}]+"},
        {"[^\\s|]",
         "[^\\x{9}-\\x{d}\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
         "\\x{205f}\\x{3000}|]"},
    };
    for (const Case& c : cases) EXPECT_EQ(engine_pattern_text(c.source), c.engine) << c.source;
    std::string b = engine_pattern_text("a\\b");
    // \b is rewritten into lookarounds over a Unicode word-character class, and one lookbehind of
    // it is checked.
    EXPECT_NE(b.find("(?<=[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{200c}\\x{200d}])"), std::string::npos) << b;
    EXPECT_THROW(engine_pattern_text("\\w"), std::logic_error);
    EXPECT_THROW(engine_pattern_text("\\u12"), std::logic_error);
    std::string full = engine_pattern_text(full_pretok_regex_source());
    // After translation, no source-only escape remains anywhere in the full pattern.
    for (const char* gone : {"\\u", "\\U", "\\s", "\\d", "\\b"}) EXPECT_EQ(full.find(gone), std::string::npos) << gone;
}

TEST(PretokPatterns, FullPatternEdgeCases) {
    const PretokPattern& full = get_full_pretok_regex();
    struct Case {
        std::string text;
        Pieces expected;
    } cases[] = {
        {"", {}},
        {"\u2581hello\u2581world", {"\u2581hello", "\u2581world"}},
        {"hello\u2581world", {"hello", "\u2581world"}},
        {"\u2581\u2581hi", {"\u2581\u2581", "hi"}},
        {"1234567", {"123", "456", "7"}},
        {"\u25810x1F", {"\u25810x1F"}},
        {"0x", {"0", "x"}},
        {"0b102", {"0b10", "2"}},
        {"\u2581<|x|>", {"\u2581", "<|x|>"}},
        {"<|a b|>", {"<", "|", "a", " ", "b", "|", ">"}},
        {"\u65e5\u672c\u8a9eabc", {"\u65e5\u672c\u8a9e", "abc"}},
        {"\u2581#tag_1", {"\u2581#tag_1"}},
        {"x_y", {"x", "_", "y"}},
        {"\u2581\U0001F600", {"\u2581", "\U0001F600"}},
        {"\u0661\u0662\u0663\u0664", {"\u0661\u0662\u0663", "\u0664"}},
        // Every White_Space character and the separators U+001C..U+001F form one run.
        {"a\t\n\v\f\r \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\x1c\x1d\x1e\x1f"
         "b",
         {"a", "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\x1c\x1d\x1e\x1f", "b"}},
        // U+180E is not white space (PCRE2's own \s would take it).
        {" \u180e ", {" ", "\u180e", " "}},
        {"\u2581don\u2019t stop", {"\u2581don\u2019t", " ", "stop"}},
        {"see https://example.com/a?b=1 now", {"see", " ", "https://example.com/a?b=1", " ", "now"}},
        {"mail a.b+c@x-y.org!", {"mail", " ", "a.b+c@x-y.org", "!"}},
        {"\u2581@user_2", {"\u2581@user_2"}},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", {"\U0001F468\u200D\U0001F469\u200D\U0001F467"}},
        {"\u2764\uFE0F\U0001F44D\U0001F3FD", {"\u2764\uFE0F", "\U0001F44D\U0001F3FD"}},
        {"\u2581\u2167\u00bd", {"\u2581\u2167\u00bd"}},  // letter and other numbers join words
        {"\u2581\u0967\u0968", {"\u2581\u0967\u0968"}},  // Devanagari digits are \d
        // The metaspace run is tried before the single-character alternative,
        // so its optional metaspace never attaches.
        {"\u2581_", {"\u2581", "_"}},
        {"\u2581.", {"\u2581", "."}},
    };
    // Digit runs split into threes ("1234567" gives 123, 456, 7), Arabic-Indic digits included. A
    // hex literal stays one piece with its metaspace, but "0x" alone splits. A binary literal
    // stops at the first non-binary digit. "<|x|>" matches whole, while a space inside the
    // brackets makes the text fall apart.
    for (const Case& c : cases) EXPECT_EQ(matches(full, c.text), c.expected) << c.text;
}

TEST(PretokPatterns, UrlWordBoundaryIsUnicode) {
    const PretokPattern& full = get_full_pretok_regex();
    // A combining mark is a word character: no boundary after the domain, so
    // the URL alternative fails and the text falls apart into small pieces.
    EXPECT_EQ(matches(full, "https://ab.cd\u0301"), (Pieces{"https", ":", "/", "/", "ab", ".", "cd", "\u0301"}));
    // A domain ending in eight letters also fails the URL alternative and splits the same way.
    EXPECT_EQ(matches(full, "https://ab.cdefghij"), (Pieces{"https", ":", "/", "/", "ab", ".", "cdefghij"}));
    // An other-number (superscript two) is not: the URL ends before it.
    EXPECT_EQ(matches(full, "https://ab.cd\u00b2"), (Pieces{"https://ab.cd", "\u00b2"}));
    // Path, query and "&" stay inside one URL piece.
    EXPECT_EQ(matches(full, "https://ab.cd/x?y=1&z"), (Pieces{"https://ab.cd/x?y=1&z"}));
}

TEST(PretokPatterns, SimplePatternEdgeCases) {
    const PretokPattern& simple = get_pretok_regex();
    struct Case {
        std::string text;
        Pieces expected;
    } cases[] = {
        {"", {}},
        {"\u2581hello", {"\u2581", "hello"}},
        {"12345", {"123", "45"}},
        {"hello,world!", {"hello", ",", "world", "!"}},
        {"<|x|> <|a b|>", {"<|x|>", " ", "<|", "a", " ", "b", "|>"}},
        {"l\u2019homme d'a", {"l\u2019homme", " ", "d'a"}},
        {"\u2581\u2581 \t", {"\u2581\u2581", " \t"}},
        {"a\x1c", {"a", "\x1c"}},  // U+001C is not white space
    };
    // Unlike the full pattern, the simple one separates a leading metaspace from its word. It
    // takes "<|" and "|>" as halves when the form is broken by a space, and keeps apostrophes
    // inside words.
    for (const Case& c : cases) EXPECT_EQ(matches(simple, c.text), c.expected) << c.text;
}

TEST(PretokPatterns, MatchesTileLongAndDeepInputs) {
    // Long inputs whose matching backtracks deeply (repeated groups) must
    // still give complete results, whatever stack the engine needs.
    const std::string inputs[] = {
        repeat("a'", 400000) + "a", repeat("\U0001F468\u200D", 200000) + "\U0001F468",
        repeat("-", 20000),         repeat("ab ", 100000),
        std::string(300000, ' '),
    };
    for (const PretokPattern* p : {&get_full_pretok_regex(), &get_pretok_regex()}) {
        for (const std::string& text : inputs) {
            std::vector<ByteRange> r;
            find_all(*p, text, r);
            expect_tiles(r, text);
        }
    }
    // r is reused: find_all must replace its contents, or the second size check would see two
    // ranges. For the full pattern each of the first two inputs is one match.
    std::vector<ByteRange> r;
    find_all(get_full_pretok_regex(), inputs[0], r);
    EXPECT_EQ(r.size(), 1u);
    find_all(get_full_pretok_regex(), inputs[1], r);
    EXPECT_EQ(r.size(), 1u);
}

TEST(PretokPatterns, ConcurrentMatchingAgrees) {
    const std::string text = repeat("\u2581Hello, w\u00f6rld! 123 #tag \u65e5\u672c a'b\n", 2000);
    std::vector<ByteRange> expected;
    find_all(get_full_pretok_regex(), text, expected);
    std::vector<std::vector<ByteRange>> got(4);
    std::vector<std::thread> threads;
    // All four threads share the one pattern object from get_full_pretok_regex, and each must
    // reproduce the single-threaded ranges.
    for (auto& g : got) threads.emplace_back([&] { find_all(get_full_pretok_regex(), text, g); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, expected);
}

TEST(Snapping, PreFilter) {
    // False for plain ASCII, CR LF included, and for common non-ASCII text such as Latin, CJK,
    // Cyrillic, metaspace and a single emoji.
    EXPECT_FALSE(needs_grapheme_snapping(""));
    EXPECT_FALSE(needs_grapheme_snapping(repeat("plain ascii text\r\n", 20)));
    EXPECT_FALSE(needs_grapheme_snapping("caf\u00e9 \u65e5\u672c \u0416 \u2581 \U0001F600"));
    const char32_t triggers[] = {0x0D4E, 0x0E33, 0x0EB3, 0x200C, 0x200D, 0xFF9E, 0xFF9F, 0x1193F, 0x11941, 0x11D46,
                                 0x111C2, 0x111C3, 0x1100, 0x11FF, 0xA960, 0xA97C, 0xD7B0, 0xD7FB, 0x1F1E6, 0x1F1FF,
                                 0x1F3FB, 0x1F3FF, 0x11A84, 0x11A89, 0xE0000, 0xE007F, 0x0301, 0x0903, 0x20DD, 0x200B,
                                 0xFEFF, 0x0378,
                                 // prepended letters the grapheme tables know beyond the list
                                 0x11A3A, 0x11F02};
    for (char32_t c : triggers) {
        // At several offsets around the 64-byte blocks of the ASCII skip.
        for (std::size_t lead : {0u, 1u, 62u, 63u, 64u, 65u, 130u}) {
            std::string text(lead, 'a');
            append_utf8(text, c);
            text += "tail";
            EXPECT_TRUE(needs_grapheme_snapping(text)) << std::hex << static_cast<unsigned>(c) << " at " << lead;
        }
    }
    // Code points just outside some trigger ranges must not set the flag.
    for (char32_t c : {char32_t{0x10FF}, char32_t{0x1200}, char32_t{0xA95F}, char32_t{0x1F1AD}, char32_t{0x1F3FA}})
        EXPECT_FALSE(needs_grapheme_snapping(std::string(70, 'a') + encode_utf8(std::u32string(1, c))));
}

TEST(Snapping, EdgeCases) {
    const PretokPattern& full = get_full_pretok_regex();
    struct Case {
        std::string text;
        Pieces expected;
    } cases[] = {
        {"", {}},
        {"ab cd", {"ab", " ", "cd"}},
        {"e\u0301", {"e\u0301"}},
        {"\U0001F1E9\U0001F1EA", {"\U0001F1E9\U0001F1EA"}},
        {"\U0001F1E9\U0001F1EA\U0001F1EF", {"\U0001F1E9\U0001F1EA", "\U0001F1EF"}},
        {"\u0301abc", {"\u0301abc"}},
        {"\u0301", {"\u0301"}},
        {"\u0301 b", {"\u0301 ", "b"}},
        {"A \u0301b", {"A", " \u0301", "b"}},
        {"ab\u200bcd", {"ab", "\u200b", "cd"}},
        {"\u2581hello\u2581world", {"\u2581hello", "\u2581world"}},
        {"a\r\nb", {"a", "\r\n", "b"}},
        {"a\r \nb", {"a", "\r \n", "b"}},
        {"x\r\n\r\ny", {"x", "\r\n\r\n", "y"}},
        {"\U0001F44D\U0001F3FD!", {"\U0001F44D\U0001F3FD", "!"}},
        {"\u1100\u1161\u11a8 x", {"\u1100\u1161\u11a8", " ", "x"}},
        // A mark at the start glues the next match, then ordinary snapping.
        {"\u0301\u0302 ab", {"\u0301\u0302 ", "ab"}},
        {"\u2581\u0301x", {"\u2581\u0301", "x"}},
        // Prepended letters join what follows them (found by fuzzing: the
        // quick path used to keep the pattern's cut after them).
        {"\U00011F02!", {"\U00011F02!"}},
        {"\U00011A3A1 \U00011F02!", {"\U00011A3A1", " ", "\U00011F02!"}},
    };
    for (const Case& c : cases) EXPECT_EQ(snapped_pretokens(c.text, full), c.expected) << c.text;
}

TEST(Snapping, PiecesTileTheText) {
    const std::string texts[] = {
        "Z\u0335\u0321\u0322\u031b\u0353\u031fA\u0337\u0330\u0351L\u0338\u0322\u031bG\u0336\u0323\u0308O",
        "\u0915\u094d\u0937 \u0928\u092e\u0938\u094d\u0924\u0947 \u0916\u094d\u092e\u17c2",
        "\U0001F3F3\uFE0F\u200D\U0001F308 \U0001F937\u200D\u2640\uFE0F \U0001F1EF\U0001F1F5\U0001F1FA",
        "\u0301\r\n\u0301\u200d\u200d x\U000E0041\U000E007F",
    };
    // Every pattern must still tile the text after snapping, even with stacked marks, viramas, ZWJ
    // sequences, flags and tag characters.
    for (const PretokPattern* p : {&get_full_pretok_regex(), &get_pretok_regex()}) {
        for (const std::string& text : texts) {
            std::vector<ByteRange> r;
            snapped_pretoken_ranges(text, *p, r);
            expect_tiles(r, text);
        }
    }
}

TEST(SecurityGate, OrderAndNeedles) {
    // The escape check runs first, then a check for "<|" in the NFKC form. Full-width and small
    // forms map to "<" and "|", while "<" followed by U+0338 composes into one character, so no
    // "<|" remains.
    const std::string escape_msg = "text contains private-use metaspace escape characters; use the Python pipeline";
    const std::string control_msg = "text contains control-token syntax after NFKC; use the Python pipeline";
    struct Case {
        std::string text;
        std::string message;  // empty: accepted
    } cases[] = {
        {"", ""},
        {"plain \u2581 text", ""},
        {"a\uE000b", escape_msg},
        {"\uE001", escape_msg},
        {"<|\uE000", escape_msg},  // the escape test comes first
        {"x<|", control_msg},
        {"<|endoftext|>", control_msg},
        {"\uFF1C\uFF5C", control_msg},  // full-width forms become "<|"
        {"\uFE64|", control_msg},       // small less-than sign
        {"< |", ""},
        {"<a|", ""},
        {"|<", ""},
        {"\u00e9<\u0338|", ""},  // "<" + U+0338 composes to U+226E
    };
    for (const Case& c : cases) {
        Status st = native_security_gate(c.text);
        // An empty message means acceptance. A wrong acceptance prints "accepted" in place of the
        // expected message.
        if (c.message.empty()) EXPECT_TRUE(st) << c.text;
        else EXPECT_EQ(st ? std::string("accepted") : st.error().message, c.message) << c.text;
    }
}

TEST(FusedEncode, TokensIdsAndErrors) {
    FastPrefixTrie t = letters_trie();
    NormalizeOptions o;
    auto tokens = encode_text_native_inner("ab c", t, true, o);
    ASSERT_TRUE(tokens) << tokens.error().message;
    EXPECT_EQ(*tokens, (Pieces{"ab", "\u2581", "c"}));
    auto ids = encode_text_native_ids_inner("ab c", t, true, o);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::uint32_t>{11, 0, 3}));
    EXPECT_TRUE(encode_text_native_inner("", t, true, o)->empty());

    // The id encoder fails on "z", which has no id, while the token encoder below still returns it
    // as a string.
    EXPECT_EQ(encode_text_native_ids_inner("az", t, true, o).error().message,
              "fast_encode_text_native_ids: decoded token \"z\" has no integer ID");
    EXPECT_EQ(*encode_text_native_inner("az", t, true, o), (Pieces{"a", "z"}));
    // The gate runs before the space_char check.
    NormalizeOptions reserved;
    reserved.space_char = U'\uE000';
    // The private-use character in the text trips the gate before the reserved space_char is
    // looked at. Text without escapes reaches the space_char check.
    EXPECT_EQ(encode_text_native_inner("a\uE001", t, true, reserved).error().message,
              "text contains private-use metaspace escape characters; use the Python pipeline");
    EXPECT_EQ(encode_text_native_inner("a", t, true, reserved).error().message,
              "space_char conflicts with reserved metaspace escape characters");
    // With NFKC off the gate still normalizes for its own test.
    NormalizeOptions raw;
    raw.normalize_unicode = false;
    // The gate normalizes for its own check even when normalize_unicode is false, so full-width
    // "<|" is still refused.
    EXPECT_EQ(encode_text_native_ids_inner("\uFF1C\uFF5Cx", t, true, raw).error().message,
              "text contains control-token syntax after NFKC; use the Python pipeline");
    // No byte fallback and an unknown character: the decoder's message, unchanged.
    auto failed = encode_text_native_inner("aq", t, false, o);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("lattice"), std::string::npos) << failed.error().message;
}

// The driver with each choice of a Pipeline turned on its own, including combinations that no named
// pipeline uses: every choice must act on its own part only.
TEST(EncodePipeline, EachChoiceActsOnItsOwnPart) {
    const FastPrefixTrie t = letters_trie();
    std::vector<std::uint32_t> ids;
    Pipeline p = tokenizer_pipeline(U'\u2581');
    // By default the message carries no prefix, and message_prefix is put in front of it.
    EXPECT_EQ(encode_ids_into(p, t, true, "az", ids).error().message, "decoded token \"z\" has no integer ID");
    p.message_prefix = "f: ";
    EXPECT_EQ(encode_ids_into(p, t, true, "az", ids).error().message, "f: decoded token \"z\" has no integer ID");
    p.missing_id = MissingId::kUnknownId;
    p.unknown_id = 99;
    ASSERT_TRUE(encode_ids_into(p, t, true, "z az", ids));
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{99, 0, 1, 99}));

    // A failed word: the decoder's message as it is, or naming the text's index and the word.
    Status failed = encode_ids_into(p, t, false, "aq", ids, 7);
    ASSERT_FALSE(failed);
    const std::string own = failed.error().message;
    p.decode_failure = DecodeFailure::kNamesTheWord;
    // The word-naming message wraps the decoder's own message: prefix, input index, chunk text,
    // then that message.
    EXPECT_EQ(encode_ids_into(p, t, false, "aq", ids, 7).error().message,
              "f: Viterbi decode failed for input #7 (chunk \"aq\"): " + own);

    // Snapping on and off over one text.
    std::vector<ByteRange> words;
    const std::string text = "e\u0301!";
    pretokenize_stage(p, text, words);
    EXPECT_EQ(pieces_of(text, words), (Pieces{"e\u0301", "!"}));
    p.snap = false;
    pretokenize_stage(p, text, words);
    // With snap off the pattern's own cut between "e" and U+0301 remains.
    EXPECT_EQ(pieces_of(text, words), (Pieces{"e", "\u0301", "!"}));

    // The gate before the batch normalization: the NFKC form taken for the gate must not disturb it.
    Pipeline batch = batch_pipeline(U'\u2581');
    batch.gate = true;
    WordScratch scratch;
    EXPECT_EQ(normalize_stage(batch, "\uFF1C\uFF5C", scratch).error().message,
              "text contains control-token syntax after NFKC; use the Python pipeline");
    for (const char* raw : {"\uFF21 b\u3000c", "plain text", "\ufb01 \u2460"}) {
        Result<std::string_view> normalized = normalize_stage(batch, raw, scratch);
        ASSERT_TRUE(normalized) << raw;
        // The NFKC form the gate builds must not change the stage's result, which has to equal
        // batch_normalize of the raw text.
        EXPECT_EQ(*normalized, batch_normalize(raw, U'\u2581')) << raw;
    }
}

TEST(BatchEncode, NormalizationIsNfkcAndSpacesOnly) {
    EXPECT_EQ(batch_normalize("a b", U'\u2581'), "a\u2581b");
    // With space_char U+0020 the space maps to itself, so the text is unchanged.
    EXPECT_EQ(batch_normalize("a b", U' '), "a b");
    // NFKC first (U+3000 and U+00A0 become U+0020), then every listed space.
    EXPECT_EQ(batch_normalize("\u3000\u00a0\u1680\u2000\u200a\u202f\u205f x", U'_'), "________x");
    // Not spaces here: line breaks, U+180E, U+2028, U+0085; U+2581 is not escaped.
    EXPECT_EQ(batch_normalize("\n\t\u180e\u2028\u0085\u2581\uE000", U'_'), "\n\t\u180e\u2028\u0085\u2581\uE000");
    // NFKC turns U+FB01 into "fi" and the circled one into "1".
    EXPECT_EQ(batch_normalize("\ufb01 \u2460", U'\u2581'), "fi\u25811");
    // A supplementary-plane space_char replaces each of the two spaces on its own.
    EXPECT_EQ(batch_normalize("A  B", U'\U0001F600'), "A\U0001F600\U0001F600B");
}

TEST(BatchEncode, IdsAndMessages) {
    FastPrefixTrie t = letters_trie();
    auto ids = encode_text_batch_one("ab <|x|>", 0, t, true, U' ');
    ASSERT_TRUE(ids) << ids.error().message;
    // "<|x|>" is one pre-token of the simple pattern, decoded char by char.
    EXPECT_EQ(*ids, (std::vector<std::uint32_t>{11, 10, 7, 9, 6, 9, 8}));
    auto failed = encode_text_batch_one("ab q\"", 4, t, false, U' ');
    ASSERT_FALSE(failed);
    // rfind(..., 0) == 0 checks that the message starts with the prefix naming input #4 and the
    // failing chunk "q".
    EXPECT_EQ(
        failed.error().message.rfind("fast_encode_text_batch: Viterbi decode failed for input #4 (chunk \"q\"): ", 0),
        0u)
        << failed.error().message;
    // The missing-id error carries the function prefix but neither input index nor chunk.
    EXPECT_EQ(encode_text_batch_one("az", 0, t, true, U' ').error().message,
              "fast_encode_text_batch: decoded token \"z\" has no integer ID");
    // Empty text yields an empty id list rather than an error.
    EXPECT_TRUE(encode_text_batch_one("", 0, t, true, U' ')->empty());
}
