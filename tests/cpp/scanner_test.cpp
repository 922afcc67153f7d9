// The hand-written scanner of the full pre-tokenizer pattern against the
// regular-expression engine: the same matches on every kind of text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pretokenize/pattern.hpp"
#include "pretokenize/scanner.hpp"
#include "pretokenize/snapping.hpp"
#include "text/utf8.hpp"

using namespace quillstem;

namespace {

// Renders each byte of the text for failure messages: printable ASCII as is, any other byte as a
// \xHH escape, so a multi-byte character shows as one escape per byte (U+2581 shows as
// \xE2\x96\x81) and a tab as \x09.
std::string show(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            // "\xHH" takes four characters plus the terminating null, so eight bytes is enough.
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// Fails with the first differing match, shown with the text around it; also
// when the scanner's answer to the grapheme pre-filter differs from the
// pre-filter's own.
void expect_same_matches(std::string_view text) {
    // fast holds the hand-written scanner's matches and engine the regular-expression engine's;
    // each is a list of byte ranges into text.
    std::vector<ByteRange> fast, engine;
    const bool extends = scan_full_pattern(text, fast);
    find_all_with_engine(get_full_pretok_regex(), text, engine);
    // A disagreement about the grapheme pre-filter is reported, but the match lists are still
    // compared so both faults show up in one run.
    if (extends != needs_grapheme_snapping(text))
        ADD_FAILURE() << "scanner says the text " << (extends ? "may" : "cannot")
                      << " hold a cluster extender, the pre-filter the opposite: " << show(text);
    if (fast == engine) return;
    // k ends at the first index where the lists differ, or at the end of the shorter list.
    std::size_t k = 0;
    while (k < fast.size() && k < engine.size() && fast[k] == engine[k]) ++k;
    // The byte where the first difference starts, taken from the engine's match when it has one
    // there, otherwise from the scanner's; for fast = [(0,3),(3,5)] and engine =
    // [(0,3),(3,4),(4,5)], k is 1 and at is 3.
    std::size_t at = k < engine.size() ? engine[k].first : (k < fast.size() ? fast[k].first : text.size());
    // The context shown starts up to 24 bytes before the difference, clamped at 0, and runs for up
    // to 64 bytes.
    std::size_t from = at > 24 ? at - 24 : 0;
    ADD_FAILURE() << "match " << k << " differs at byte " << at << " of " << text.size() << ": scanner "
                  << (k < fast.size() ? show(text.substr(fast[k].first, fast[k].second - fast[k].first)) : "<none>")
                  << ", engine "
                  << (k < engine.size() ? show(text.substr(engine[k].first, engine[k].second - engine[k].first))
                                        : "<none>")
                  << "\n  near: " << show(text.substr(from, 64));
}

// Pieces that exercise every alternative and the boundaries between them.
const std::vector<std::string>& alphabet() {
    // The vector is built once, on the first call, by the lambda; later calls return the same
    // vector. The metaspace U+2581 is listed three times, so it is drawn three times as often as
    // any other single entry.
    static const std::vector<std::string> pieces = [] {
        std::vector<std::string> p = {
            "\u2581",     "\u2581",     "\u2581",     "\u2019",     "'",          "<|",         "|>",
            "<",          "|",          ">",          "http://",    "https://",   "http",       "://",
            "@",          ".",          "..",         "0x",         "0X",         "0b",         "0B",
            "#",          "_",          "-",          "+",          "~",          "%",          "=",
            "(",          ")",          "?",          "&",          "/",          ":",          "www.",
            ".com",       ".org",       ".abcdef",    "http://ab",  "xy.z",       "\u200D",     "\uFE0F",
            "\uFE0E",     "\U0001F3FD", "\U0001F468", "\U0001F469", "\u2764",     "\u2600",     "\u27BF",
            "\U0001F300", "\U0001FAFF", "\U0001FB00", "\u4E00",     "\u9FFF",     "\u3400",     "\u3042",
            "\u30FF",     "\uAC00",     "\uD7AF",     "\uD7B0",     "\u0430",     "\u0416",     "\u00E9",
            "e\u0301",    "\u0301",     "\u0316",     "\u00B2",     "\u2167",     "\u0661",     "\u0669",
            "\uFF11",     "\u0966",     "\U0001D7CE", "\U0001D400", "\u2028",     "\u2029",     "\u0085",
            "\u00A0",     "\u3000",     "\u180E",     "\u200B",     "\u200C",     "\uFEFF",     "\u1680",
            "\u2003",     "\x1c",       "\x1f",       "\t",         "\n",         "\r\n",       " ",
            "\x0b",       "\x7f",       "\x01",       "\u00AD",     "\u05D0",     "\u0627",     "\u0E01",
            "\u0E33",     "\u1100",     "\u1161",     "\U00010000", "\U000E0001", "\U0010FFFD", "\uE000",
            "\uE001",     "\u0378",     "\u2070",     "\u00BD",     "\u3007",     "\u16EE",     "\u203F",
            "\u2040",     "\uFE33",     "\u02B0",     "\u0345",     "\u24B6",     "\u1F88",
        };
        // Lowercase letters, the uppercase hex letters A to F and the digits are added as one-byte
        // pieces.
        for (char c = 'a'; c <= 'z'; ++c) p.emplace_back(1, c);
        for (char c = 'A'; c <= 'F'; ++c) p.emplace_back(1, c);
        for (char c = '0'; c <= '9'; ++c) p.emplace_back(1, c);
        return p;
    }();
    return pieces;
}

// Each of the four ranges is picked with equal chance, so characters that encode in one, two or
// three bytes come up about as often as four-byte ones.
char32_t random_scalar(std::mt19937& rng) {
    for (;;) {
        std::uint32_t c;
        switch (rng() % 4) {
            case 0: c = rng() % 0x80; break;
            case 1: c = rng() % 0x800; break;
            case 2: c = rng() % 0x10000; break;
            default: c = rng() % 0x110000; break;
        }
        // Surrogates U+D800 to U+DFFF are not scalar values and have no UTF-8 form, so they are
        // drawn again.
        if (c < 0xD800 || c > 0xDFFF) return c;
    }
}

}  // namespace

TEST(PretokScanner, FixedCasesOfEveryAlternative) {
    const std::string cases[] = {
        "",
        "a",
        "<|endoftext|>",
        "<||>",
        "<|a b|>",
        "<|a|",
        "<|\x1c|>",
        "<|\u00e9\u2581|>x",
        "see https://example.com/a?b=c&d=e, http://x.yz",
        "http://a.b",
        "http://a.bc\u00e9",
        "http://a.b(c)d",
        "https://a..b.c",
        "http://a.b_",
        "http://a.1234567",
        "http://ab.abcdef",
        "http://ab.abcdef/x",
        "http://ab.cd",
        "http://ab.abcdefg",
        "http://ab.b.abcdefg",
        "http://ab.(b)",
        "http://ab.b)c.",
        "http://a.b\u0301",
        "http://a.b\u2581c",
        "http://" + std::string(300, 'a') + ".com",
        "mail me: a.b+c@d-e.f.g, x@y.",
        "a@b",
        "a@b.",
        "..@a.b",
        "\u2581#tag\u2581@user\u2581#\u2581@",
        "#_x",
        "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F3FD!",
        "\u2764\uFE0F\U0001F3FB\u200D",
        "\u2581\u4E2D\u6587\uAC00\u2581\u3042",
        "don't\u2581rock\u2019n\u2019roll'",
        "\u2581x'",
        "0x1F\u25810b101\u25810x\u25810b2",
        "\u2581123456\u2581\u0661\u0662\u0663\u0664",
        "\u2581\u2581\u2581.",
        "\u2581",
        "a\u2581\u2581b",
        "\t\n \x1c\u3000\u2028x",
        "\u2581_\u2581.\u2581\u0301",
        "\u00B2\u2167\u00BD",
        "\u2581\u00B2x",
        "x\u2581\u2581\u00E9\u0301",
        // a joiner inside an emoji sequence is the only cluster extender
        "\U0001F468\u200D\U0001F469",
        "\u2581\u2764\u200D\u2600x",
        "\U0001F468\u200D",
    };
    // SCOPED_TRACE adds the shown text to every failure raised inside expect_same_matches.
    for (const std::string& c : cases) {
        SCOPED_TRACE(show(c));
        expect_same_matches(c);
    }
}

// Every scalar value of the Basic Multilingual Plane and a sample of the
// others, each in the positions where the alternatives look at it.
TEST(PretokScanner, EveryCharacterInEveryContext) {
    // One buffer is reused for every character, cleared before each.
    std::string text;
    // Every code point of the Basic Multilingual Plane is tried, then every seventh beyond it; for
    // example, after 0xFFFF the loop tries 0x10000, then 0x10007.
    for (char32_t c = 0; c < 0x110000; c += (c < 0x10000 ? 1 : 7)) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string ch;
        append_utf8(ch, c);
        text.clear();
        // Each prefix is followed by the character twice and a metaspace, so the character is seen
        // after the prefix, after itself and before a metaspace. All contexts go into one text, so
        // the character also follows the previous context's metaspace.
        for (const char* before :
             {"", "\u2581", "a", "1", "12", "<|x", "a'", "#", "\u2581@", "http://ab.cd", "x@y.", "\U0001F468\u200D",
              "\u2764", "\u4E00", "0x", "\t", "\u0436", "\u0436\u0301", "\u2581\u3042"}) {
            text += before;
            text += ch;
            text += ch;
            text += "\u2581";
        }
        // The text ends with |> after the last context.
        text += "|>";
        expect_same_matches(text);
        // The test stops at the first character that fails and names its code point in hex, so one
        // fault does not flood the output.
        if (HasFailure()) {
            ADD_FAILURE() << "at U+" << std::hex << static_cast<std::uint32_t>(c);
            return;
        }
    }
}

TEST(PretokScanner, RandomTextsOfInterestingPieces) {
    // Fixed seeds make every random test repeatable.
    std::mt19937 rng(20240611);
    const auto& pieces = alphabet();
    // Rounds stop once any failure is recorded.
    for (int round = 0; round < 4000 && !HasFailure(); ++round) {
        std::string text;
        // Each text has between 1 and 40 pieces.
        const int len = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < len; ++i) {
            // About one piece in eight is a random scalar value; the rest come from the alphabet.
            if (rng() % 8 == 0) append_utf8(text, random_scalar(rng));
            else text += pieces[rng() % pieces.size()];
        }
        expect_same_matches(text);
    }
}

TEST(PretokScanner, RandomScalarValues) {
    std::mt19937 rng(7);
    for (int round = 0; round < 2000 && !HasFailure(); ++round) {
        std::string text;
        // Each text has between 1 and 30 random scalar values.
        const int len = 1 + static_cast<int>(rng() % 30);
        for (int i = 0; i < len; ++i) append_utf8(text, random_scalar(rng));
        expect_same_matches(text);
    }
}

TEST(PretokScanner, MultilingualText) {
    const char* texts[] = {
        "The quick brown fox \u2014 isn't it? \u201cQuoted\u201d text, e-mail bob@example.org, see "
        "https://www.example.com/path_(x)?q=1#frag. Costs $3.50 (or 1,234,567 units) in 2024!",
        "Der Fu\u00dfg\u00e4nger \u00fcberquert die Stra\u00dfe; \u00c4rger \u00fcber \u00d6l.",
        "\u00bfD\u00f3nde est\u00e1 el ni\u00f1o? \u00a1All\u00ed!",
        "\u041c\u043e\u0441\u043a\u0432\u0430 \u2014 \u0441\u0442\u043e\u043b\u0438\u0446\u0430 "
        "\u0420\u043e\u0441\u0441\u0438\u0438. \u0401\u043b\u043a\u0430 \u2116 5",
        "\u4e2d\u6587\u6587\u672c\uff0c\u5305\u62ec\u6807\u70b9\u3002\u65e5\u672c\u8a9e\u306e\u30c6\u30ad"
        "\u30b9\u30c8\u3068\u30ab\u30bf\u30ab\u30ca\u3002\ud55c\uad6d\uc5b4 \ud14d\uc2a4\ud2b8.",
        "Za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105 ja\u017a\u0144. P\u0159\u00edli\u0161 "
        "\u017elu\u0165ou\u010dk\u00fd k\u016f\u0148.",
        "\u0627\u0644\u0639\u0631\u0628\u064a\u0629 \u0661\u0662\u0663 \u05e2\u05d1\u05e8\u05d9\u05ea "
        "\u0939\u093f\u0928\u094d\u0926\u0940 \u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22",
        "Emoji: \U0001F44D\U0001F3FD \U0001F468\u200D\U0001F469\u200D\U0001F467 \u2764\uFE0F \U0001F1E9\U0001F1EA "
        "#hashtag @mention 0xDEADbeef 0b1011 \u00b2\u00b3 \u2167",
    };
    // Each text is tested as written and with every space replaced by a metaspace.
    for (const char* raw : texts) {
        std::string t = raw;
        std::string ms;
        // Replacing only the byte 0x20 keeps multi-byte characters whole, because every byte of a
        // multi-byte UTF-8 sequence is 0x80 or above.
        for (char c : t) {
            if (c == ' ') ms += "\u2581";
            else ms += c;
        }
        SCOPED_TRACE(show(raw));
        expect_same_matches(t);
        expect_same_matches(ms);
    }
}

// Words of ASCII letters of every length around the eight-byte steps, after
// a metaspace or not, and what may follow them: apostrophes, letters and
// marks beyond ASCII, another metaspace, the text end.
TEST(PretokScanner, RandomWordsAndMetaspaces) {
    // The list includes U+2580 and U+2582, whose encodings differ from the metaspace's only in the
    // last byte.
    const std::vector<std::string> after = {
        "",
        "\u2581",
        "\u2581\u2581",
        "'",
        "'s",
        "\u2019",
        "\u2019t",
        "'\u00e9",
        "\u00e9",
        "\u0416",
        "\u4e2d",
        "\u0301",
        "\u200D",
        "\u200D\U0001F468",
        ".",
        ",",
        "1",
        "_",
        "@",
        "#",
        "<|x|>",
        "\t",
        "\n",
        "\r\n",
        "-",
        "\u2581h",
        "\u2581http://ab.cd",
        "\u2581\u00e9",
        "\u2581\u0301",
        "\u2581#x",
        "\u2581@",
        "\u2581\u4e00",
        "\u2581'",
        "\u2581\u2019",
        "\u2581\u00b2",
        "\u2581\U0001F468",
        "\u25812",
        "\u25810x1f",
        "\u2581(",
        "\u2581\u2014",
        "\u2580",
        "\u2582",
        "\xe2\x80\x99",
    };
    std::mt19937 rng(31);
    for (int round = 0; round < 3000 && !HasFailure(); ++round) {
        std::string text;
        // Each text has between one and six words.
        const int words = 1 + static_cast<int>(rng() % 6);
        for (int w = 0; w < words; ++w) {
            // Three words in four start with a metaspace.
            if (rng() % 4 != 0) text += "\u2581";
            // Word lengths run from 1 to 20, which covers every position around the eight- and
            // sixteen-byte steps.
            const int len = 1 + static_cast<int>(rng() % 20);
            for (int i = 0; i < len; ++i) {
                // About a third of the letters are uppercase.
                const char base = rng() % 3 == 0 ? 'A' : 'a';
                text += static_cast<char>(base + rng() % 26);
            }
            text += after[rng() % after.size()];
        }
        expect_same_matches(text);
    }
}

// Long runs where a careless matcher goes quadratic or loses its place.
TEST(PretokScanner, LongRepetitiveInputs) {
    // Returns s repeated n times; for example, repeat("a.", 20000) is 40000 bytes long.
    auto repeat = [](std::string_view s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    for (const std::string& t :
         {repeat("a.", 20000), repeat("a'", 20000), repeat("a", 50000), repeat("1", 30000),
          repeat("a.b@", 5000) + "c.d", repeat("http://a.", 3000), repeat("<|a", 5000),
          repeat("\U0001F468\u200D", 5000), repeat("\u2581", 10000) + "x", repeat("e\u0301", 10000)}) {
        // Each long input goes through the same comparison as the short texts, so the scanner must
        // match the engine's boundaries all the way to the end of the text.
        expect_same_matches(t);
    }
}
