#include <gtest/gtest.h>

#include <cfloat>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/cached_decode.hpp"
#include "model/byte_token.hpp"
#include "model/lattice.hpp"
#include "model/viterbi.hpp"
#include "support/cache_probe.hpp"
#include "support/prefix_search.hpp"
#include "text/utf8.hpp"
#include "train/diagnostics.hpp"
#include "train/forward_backward.hpp"

using namespace quillstem;

namespace {

struct Tok {
    const char* text;
    double log_p;
    std::optional<std::uint32_t> id;
};

FastPrefixTrie make_trie(std::initializer_list<Tok> toks, std::optional<std::size_t> limit = std::nullopt) {
    FastPrefixTrie t = FastPrefixTrie::make(limit);
    for (const Tok& k : toks) EXPECT_TRUE(t.insert_token(k.text, k.id, k.log_p));
    return t;
}

// (token, start, end) triples, the observable shape of a decode.
using Triple = std::tuple<std::string, std::size_t, std::size_t>;
std::vector<Triple> triples(const std::vector<ViterbiSpan>& spans) {
    std::vector<Triple> out;
    for (const auto& s : spans) out.emplace_back(s.token, s.start, s.end);
    return out;
}
std::vector<Triple> triples(const CachedWord& word) { return triples(word.spans()); }

std::string disconnected(std::size_t n) {
    return "lattice disconnected at character index " + std::to_string(n) +
           "; enable byte fallback or provide complete vocabulary coverage";
}

}  // namespace

TEST(ByteToken, UppercaseTwoDigitHex) {
    EXPECT_EQ(byte_token(0), "<0x00>");
    EXPECT_EQ(byte_token(10), "<0x0A>");
    EXPECT_EQ(byte_token(195), "<0xC3>");
    EXPECT_EQ(byte_token(255), "<0xFF>");
}

TEST(Viterbi, EmptyTextNeedsNoTrie) {
    FastPrefixTrie empty;
    for (bool bf : {false, true}) {
        auto r = viterbi_decode("", empty, bf, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
        EXPECT_TRUE(viterbi_decode_chars(U"", empty, bf, 1)->empty());
    }
}

TEST(Viterbi, TieRuleAndPruning) {
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}, {"ab", -2, 3}});
    // Both segmentations total -2; 'ab' stands first in list 2.
    EXPECT_EQ(triples(*viterbi_decode("ab", t, false, std::nullopt)), (std::vector<Triple>{{"ab", 0, 2}}));
    // Pruned to one edge per list, list 2 keeps 'b' (higher own score).
    EXPECT_EQ(triples(*viterbi_decode("ab", t, false, 1)), (std::vector<Triple>{{"a", 0, 1}, {"b", 1, 2}}));
    // A bound at least as long as every list changes nothing.
    EXPECT_EQ(triples(*viterbi_decode("ab", t, false, 2)), (std::vector<Triple>{{"ab", 0, 2}}));
}

TEST(Viterbi, PruningIsStableAndUsesTotalOrder) {
    // Equal own scores: the stable sort keeps construction order ('ab' first).
    auto eq = make_trie({{"a", 0.0, 1}, {"b", -1, 2}, {"ab", -1, 3}});
    EXPECT_EQ(triples(*viterbi_decode("ab", eq, false, 1)), (std::vector<Triple>{{"ab", 0, 2}}));
    // Under the total order +0.0 ranks above -0.0, so 'b' beats 'ab'.
    auto zeros = make_trie({{"a", 0.0, 1}, {"b", 0.0, 2}, {"ab", -0.0, 3}});
    EXPECT_EQ(triples(*viterbi_decode("ab", zeros, false, 1)), (std::vector<Triple>{{"a", 0, 1}, {"b", 1, 2}}));
    EXPECT_EQ(triples(*viterbi_decode("ab", zeros, false, std::nullopt)), (std::vector<Triple>{{"ab", 0, 2}}));
}

TEST(Viterbi, PruningCanDisconnectDespiteFallback) {
    auto t = make_trie({{"ab", -5, 1}, {"b", -1, 2}});
    auto r = viterbi_decode("ab", t, true, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, disconnected(2));
    EXPECT_EQ(triples(*viterbi_decode("ab", t, true, std::nullopt)), (std::vector<Triple>{{"ab", 0, 2}}));
}

TEST(Viterbi, ByteFallbackPiecesAndScores) {
    FastPrefixTrie none = FastPrefixTrie::make(std::nullopt);
    auto r = viterbi_decode("\xC3\xA9", none, true, std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].token, "<0xC3>");
    EXPECT_EQ((*r)[1].token, "<0xA9>");
    for (const auto& s : *r) {
        EXPECT_FALSE(s.token_id);
        EXPECT_EQ(s.start, 0u);
        EXPECT_EQ(s.end, 1u);
    }

    auto with_c3 = make_trie({{"<0xC3>", -3, 200}});
    r = viterbi_decode("\xC3\xA9", with_c3, true, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].token_id, std::optional<std::uint32_t>(200));
    EXPECT_FALSE((*r)[1].token_id);

    // The fallback edge's score shows against a competing token 'xé' over
    // 'x' (-1) + fallback: ties go to 'xé' (it stands first in list 2).
    struct Case {
        double c3;  // log_p of '<0xC3>', or NaN when absent
        double xe;  // log_p of 'xé'
        bool fallback_wins;
    };
    const double absent = std::numeric_limits<double>::quiet_NaN();
    for (Case c : {Case{absent, -20.5, false}, Case{absent, -21.0, false}, Case{absent, -21.5, true},
                   Case{-3, -13.9, false}, Case{-3, -14.0, false}, Case{-3, -14.1, true}}) {
        FastPrefixTrie t = FastPrefixTrie::make(std::nullopt);
        ASSERT_TRUE(t.insert_token("x", 1, -1));
        ASSERT_TRUE(t.insert_token("x\xC3\xA9", 2, c.xe));
        if (!std::isnan(c.c3)) ASSERT_TRUE(t.insert_token("<0xC3>", 3, c.c3));
        auto spans = viterbi_decode("x\xC3\xA9", t, true, std::nullopt);
        ASSERT_TRUE(spans);
        EXPECT_EQ(spans->size(), c.fallback_wins ? 3u : 1u) << c.c3 << " " << c.xe;
    }
}

TEST(Viterbi, FourByteCharacterGivesFourSpansOverOneCharacter) {
    FastPrefixTrie t = make_trie({{"a", -1, 1}});
    auto r = viterbi_decode("a\xF0\x9F\x98\x80", t, true, std::nullopt);
    ASSERT_TRUE(r);
    std::vector<Triple> want = {{"a", 0, 1}, {"<0xF0>", 1, 2}, {"<0x9F>", 1, 2}, {"<0x98>", 1, 2}, {"<0x80>", 1, 2}};
    EXPECT_EQ(triples(*r), want);
}

TEST(Viterbi, DisconnectedMessagesUseTextLength) {
    struct Case {
        std::string text;
        std::size_t n;
    };
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}});
    for (const Case& c : {Case{"ab!", 3}, Case{"!ab", 3},
                          Case{"a\xC3\xA9"
                               "b",
                               3}}) {
        auto r = viterbi_decode(c.text, t, false, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, disconnected(c.n));
    }
}

TEST(Viterbi, MaxSubwordLenZero) {
    auto t = make_trie({{"a", -1, 1}, {"ab", -1, 2}}, 0);
    auto r = viterbi_decode("ab", t, true, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(triples(*r), (std::vector<Triple>{{"<0x61>", 0, 1}, {"<0x62>", 1, 2}}));
    EXPECT_EQ(viterbi_decode("ab", t, false, std::nullopt).error().message, disconnected(2));
}

TEST(Viterbi, OffsetsCountCharacters) {
    auto t = make_trie({{"a", -1, 1}, {"\xC3\xA9", -1, 2}});
    EXPECT_EQ(triples(*viterbi_decode("a\xC3\xA9", t, false, std::nullopt)),
              (std::vector<Triple>{{"a", 0, 1}, {"\xC3\xA9", 1, 2}}));
}

TEST(Viterbi, FallbackOnlyWhereNoTokenBegins) {
    auto t = make_trie({{"xab", -1, 1}});
    EXPECT_EQ(triples(*viterbi_decode("xa", t, true, std::nullopt)),
              (std::vector<Triple>{{"<0x78>", 0, 1}, {"<0x61>", 1, 2}}));
    // A token beginning at 0 that leads nowhere suppresses the fallback there.
    auto dead_end = make_trie({{"x", -1, 1}, {"y", -1, 2}});
    EXPECT_TRUE(viterbi_decode("x", dead_end, true, std::nullopt));
    auto only_long = make_trie({{"xy", -1, 1}});
    EXPECT_EQ(triples(*viterbi_decode("xyz", only_long, true, std::nullopt)),
              (std::vector<Triple>{{"xy", 0, 2}, {"<0x7A>", 2, 3}}));
}

TEST(Viterbi, AsciiAndCharsFormsAgreeOnRandomInput) {
    std::mt19937 rng(12345);
    const std::string alphabet = "abc d";
    for (int round = 0; round < 300; ++round) {
        FastPrefixTrie t = FastPrefixTrie::make(round % 3 == 0 ? std::optional<std::size_t>(2) : std::nullopt);
        int ntok = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < ntok; ++i) {
            std::string tok;
            for (int l = 1 + static_cast<int>(rng() % 3); l > 0; --l) tok += alphabet[rng() % alphabet.size()];
            double lp = -static_cast<double>(rng() % 8) / 2.0;  // many ties on purpose
            ASSERT_TRUE(t.insert_token(tok, i % 2 ? std::optional<std::uint32_t>(i) : std::nullopt, lp));
        }
        std::string text;
        for (int l = static_cast<int>(rng() % 10); l > 0; --l) text += alphabet[rng() % alphabet.size()];
        bool bf = rng() % 2;
        std::optional<std::size_t> k;
        if (rng() % 2) k = 1 + rng() % 3;
        auto a = viterbi_decode_ascii(text, t, bf, k);
        auto c = viterbi_decode_chars(decode_utf8(text), t, bf, k);
        ASSERT_EQ(a.has_value(), c.has_value()) << text;
        if (!a) {
            EXPECT_EQ(a.error().message, c.error().message);
            continue;
        }
        ASSERT_EQ(a->size(), c->size());
        for (std::size_t i = 0; i < a->size(); ++i) {
            EXPECT_EQ((*a)[i].token, (*c)[i].token);
            EXPECT_EQ((*a)[i].token_id, (*c)[i].token_id);
            EXPECT_EQ((*a)[i].start, (*c)[i].start);
            EXPECT_EQ((*a)[i].end, (*c)[i].end);
        }
    }
}

// Without an edge bound the decoders take the best path without building a
// lattice; with a bound no list reaches, they build the lattice and prune
// nothing. Both must give the same spans (ties, byte fallback with and
// without byte tokens, sums that overflow to -inf, length limits) or the
// same error.
TEST(Viterbi, DirectDecodeEqualsTheLatticeOnRandomInput) {
    std::mt19937 rng(2024);
    const std::vector<std::string> alphabet = {"a", "b", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    const double scores[] = {-1.0, -1.5, -2.0, -0.5, -1e308, -1.7e308};
    const std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
    for (int round = 0; round < 3000; ++round) {
        FastPrefixTrie t =
            FastPrefixTrie::make(round % 4 == 0 ? std::optional<std::size_t>(1 + round % 3) : std::nullopt);
        for (int i = 0, ntok = 1 + static_cast<int>(rng() % 10); i < ntok; ++i) {
            std::string tok;
            for (int l = 1 + static_cast<int>(rng() % 3); l > 0; --l) tok += alphabet[rng() % alphabet.size()];
            double lp = scores[rng() % (round % 5 == 0 ? 6 : 4)];  // ties often, overflow sometimes
            ASSERT_TRUE(t.insert_token(tok, i % 3 ? std::optional<std::uint32_t>(i) : std::nullopt, lp));
        }
        for (int i = 0, nbytes = static_cast<int>(rng() % 4); i < nbytes; ++i)
            ASSERT_TRUE(t.insert_token(byte_token(static_cast<unsigned char>(rng() % 256)), i, -3.0));
        std::string text;
        for (int l = static_cast<int>(rng() % 12); l > 0; --l) text += alphabet[rng() % alphabet.size()];
        const bool bf = rng() % 4 != 0;
        auto direct = viterbi_decode(text, t, bf, std::nullopt);
        auto lattice = viterbi_decode(text, t, bf, kUnbounded);
        ASSERT_EQ(direct.has_value(), lattice.has_value()) << text;
        if (!direct) {
            EXPECT_EQ(direct.error().message, lattice.error().message) << text;
            continue;
        }
        EXPECT_EQ(*direct, *lattice) << text;
    }
}

// Scores near the double range: sums overflow in plain double arithmetic,
// yet every accepted vocabulary decodes, and exactly as the same vocabulary
// with every score scaled by 2^-200 (exact, and far from overflow) does.
TEST(Viterbi, ExtremeScoresDecodeAsWithScaledScores) {
    // 'a' + 'a' + 'a' is -3e308, 'a' + 'aa' and 'aa' + 'a' tie at -2.5e308;
    // the tie goes to the edge with the smaller start.
    FastPrefixTrie t = make_trie({{"a", -1e308, 1}, {"aa", -1.5e308, 2}});
    for (auto bound : {std::optional<std::size_t>{}, std::optional<std::size_t>{8}}) {
        auto spans = viterbi_decode("aaa", t, false, bound);
        ASSERT_TRUE(spans) << spans.error().message;
        EXPECT_EQ(triples(*spans), (std::vector<Triple>{{"a", 0, 1}, {"aa", 1, 3}}));
    }

    std::mt19937 rng(17);
    const std::vector<std::string> alphabet = {"a", "b", "h", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
    const double scores[] = {-1e308, -1.7e308, -1e306, 1e308, -DBL_MAX, -1.0, -0.5};
    for (int round = 0; round < 2000; ++round) {
        FastPrefixTrie extreme = FastPrefixTrie::make(std::nullopt);
        FastPrefixTrie scaled = FastPrefixTrie::make(std::nullopt);
        auto insert = [&](const std::string& tok, std::optional<std::uint32_t> id, double lp) {
            ASSERT_TRUE(extreme.insert_token(tok, id, lp));
            ASSERT_TRUE(scaled.insert_token(tok, id, std::ldexp(lp, -200)));
        };
        for (int i = 0, ntok = static_cast<int>(rng() % 6); i < ntok; ++i) {
            std::string tok;
            for (int l = 1 + static_cast<int>(rng() % 2); l > 0; --l) tok += alphabet[rng() % alphabet.size()];
            insert(tok, i, scores[rng() % std::size(scores)]);
        }
        for (int i = 0, nbytes = static_cast<int>(rng() % 3); i < nbytes; ++i)
            insert(byte_token(static_cast<unsigned char>("ahb\xC3\xE4"[rng() % 5])), 100 + i,
                   scores[rng() % std::size(scores)]);
        // Long texts too: 200 steps of -1e306 overflow as well.
        std::string text;
        for (int l = static_cast<int>(rng() % (round % 10 == 0 ? 300 : 12)); l > 0; --l)
            text += alphabet[rng() % alphabet.size()];
        // The missing byte tokens' -10 is scaled as well in the oracle trie.
        for (unsigned b = 0; b < 256; ++b)
            if (!scaled.byte_token(static_cast<unsigned char>(b)))
                ASSERT_TRUE(scaled.insert_token(byte_token(static_cast<unsigned char>(b)), std::nullopt,
                                                std::ldexp(kMissingByteTokenLogP, -200)));
        for (auto bound :
             {std::optional<std::size_t>{}, std::optional<std::size_t>{1}, std::optional<std::size_t>{2}}) {
            auto got = viterbi_decode(text, extreme, true, bound);
            auto want = viterbi_decode(text, scaled, true, bound);
            ASSERT_EQ(got.has_value(), want.has_value()) << text;
            if (got) EXPECT_EQ(triples(*got), triples(*want)) << text;
            if (!bound) ASSERT_TRUE(got) << "byte fallback cannot leave a text without a path: " << text;
        }
    }
}

// ---- cached decoding ---------------------------------------------------------

TEST(DecodeCached, SharesListsPerWordAndFlag) {
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}});
    auto first = decode_cached("ab", t, false);
    ASSERT_TRUE(first);
    auto second = decode_cached("ab", t, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(t.seg_cache_len(), 1u);
    ASSERT_TRUE(decode_cached("ab", t, true));
    EXPECT_EQ(t.seg_cache_len(), 2u);
    // Offsets are relative to the word.
    EXPECT_EQ(triples(**first), (std::vector<Triple>{{"a", 0, 1}, {"b", 1, 2}}));
}

TEST(DecodeCached, EmptyWordAndFailuresAreNotStored) {
    auto t = make_trie({{"a", -1, 1}});
    auto empty = decode_cached("", t, false);
    ASSERT_TRUE(empty);
    ASSERT_NE(empty->get(), nullptr);
    EXPECT_TRUE((*empty)->empty());
    EXPECT_EQ(t.seg_cache_len(), 0u);
    for (int i = 0; i < 2; ++i) {
        auto r = decode_cached("ab", t, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, disconnected(2));
    }
    EXPECT_EQ(t.seg_cache_len(), 0u);
}

TEST(DecodeCached, LengthLimitCountsBytes) {
    auto t = make_trie({{"a", -1, 1}, {"\xE2\x82\xAC", -1, 2}});  // '€' is three bytes
    struct Case {
        std::string word;
        bool cached;
    };
    std::string euros;
    for (int i = 0; i < 400; ++i) euros += "\xE2\x82\xAC";  // 1,200 bytes, 400 characters
    for (const Case& c :
         {Case{std::string(1024, 'a'), true}, Case{std::string(1025, 'a'), false}, Case{euros, false}}) {
        t.clear_seg_cache();
        auto r = decode_cached(c.word, t, false);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)->size(), count_chars(c.word));
        EXPECT_EQ(t.seg_cache_len(), c.cached ? 1u : 0u) << c.word.size();
        auto again = decode_cached(c.word, t, false);
        EXPECT_EQ(again->get() == r->get(), c.cached);
    }
}

// Base-4 numerals over a, b, c, d written least significant digit first:
// distinct numbers give distinct words.
static std::string base4_word(std::size_t i) {
    std::string w;
    do {
        w += static_cast<char>('a' + i % 4);
        i /= 4;
    } while (i != 0);
    return w;
}

TEST(DecodeCached, WholeCacheClearsAtEntryBound) {
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}, {"c", -1, 3}, {"d", -1, 4}});
    auto word = base4_word;
    for (std::size_t i = 0; i < kMaxCacheEntries; ++i) ASSERT_TRUE(decode_cached(word(i), t, i % 2 == 0));
    EXPECT_EQ(t.seg_cache_len(), kMaxCacheEntries);
    // A cached word is served without clearing.
    ASSERT_TRUE(decode_cached(word(1), t, false));
    EXPECT_EQ(t.seg_cache_len(), kMaxCacheEntries);
    ASSERT_TRUE(decode_cached(word(kMaxCacheEntries), t, false));
    EXPECT_EQ(t.seg_cache_len(), 1u);
}

TEST(DecodeCached, StaleUntilCleared) {
    FastPrefixTrie t = make_trie({{"a", -1, 1}, {"b", -1, 2}});
    ASSERT_EQ((*decode_cached("ab", t, false))->size(), 2u);
    ASSERT_TRUE(t.insert_token("ab", 3, -0.5));
    EXPECT_EQ((*decode_cached("ab", t, false))->size(), 2u);
    t.clear_seg_cache();
    EXPECT_EQ(triples(**decode_cached("ab", t, false)), (std::vector<Triple>{{"ab", 0, 2}}));
}

TEST(DecodeCached, SpansFromCachedCopiesEveryField) {
    auto t = make_trie({{"a", -1, 7}, {"b", -1, std::nullopt}});
    auto list = decode_cached("ab", t, false);
    ASSERT_TRUE(list);
    auto spans = test::spans_from_cached(**list);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].token_id, std::optional<std::uint32_t>(7));
    EXPECT_FALSE(spans[1].token_id);
    EXPECT_EQ(triples(spans), triples(**list));
    for (std::size_t i = 0; i < spans.size(); ++i) EXPECT_EQ(spans[i].token, (*list)->token(i));
}

// The cache keeps no token text: every span, token and id must come back
// from the record exactly as the decoder produced it, for vocabulary tokens
// of one to four bytes a character, byte tokens with and without an id, a
// vocabulary token that reads like a byte token, words short and long (a
// word beyond 16 KB keeps wider steps), with and without byte fallback.
TEST(DecodeCached, RecordRebuildsEverySpanTokenAndId) {
    auto t = make_trie({{"a", -1, 1},
                        {"ab", -1.5, 2},
                        {"\xC3\xA9", -2, std::nullopt},
                        {"\xE2\x82\xAC"
                         "x",
                         -2, 4},
                        {"<0x41>", -1, 5},
                        {"<0xC3>", -3, 6},
                        {"<0x9F>", -3, std::nullopt},
                        {"x", -4, 7}});
    const std::vector<std::string> pieces = {"a",      "b", "x",       "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                             "<0x41>", "A", "\xC3\xBC"};
    std::mt19937 rng(3);
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        std::string w;
        for (int k = static_cast<int>(rng() % 40) + 1; k > 0; --k) w += pieces[rng() % pieces.size()];
        words.push_back(w);
    }
    std::string wide;
    while (wide.size() < 20000) wide += pieces[rng() % pieces.size()];
    words.push_back(wide);
    for (const std::string& w : words) {
        for (bool bf : {false, true}) {
            auto want = viterbi_decode(w, t, bf, std::nullopt);
            auto got = decode_cached(w, t, bf);
            ASSERT_EQ(got.has_value(), want.has_value()) << w;
            if (!want) continue;
            const CachedWord& r = **got;
            ASSERT_EQ(r.spans(), *want) << w;
            ASSERT_EQ(test::spans_from_cached(r), *want) << w;
            std::vector<std::string> tokens;
            r.append_tokens(tokens);
            ASSERT_EQ(tokens.size(), want->size());
            for (std::size_t i = 0; i < want->size(); ++i) {
                EXPECT_EQ(tokens[i], (*want)[i].token);
                EXPECT_EQ(r.token(i), (*want)[i].token);
                EXPECT_EQ(r.token_id(i), (*want)[i].token_id);
            }
            // The checked form builds the same record from the spans.
            EXPECT_TRUE(CachedWord::make(bf, w, *want)->same_segments(r)) << w;
        }
    }
}

TEST(DecodeCached, RecordRefusesSpansOfAnotherWord) {
    const std::vector<std::vector<ViterbiSpan>> bad = {
        {{"q", 1, 0, 2}},                                  // not the word's text
        {{"a", 1, 0, 1}},                                  // does not cover the word
        {{"a", 1, 0, 1}, {"b", 2, 1, 2}, {"c", 3, 2, 3}},  // beyond it
        {{"<0x62>", 1, 0, 1}, {"b", 2, 1, 2}},             // a byte token of another byte
        {{"a", 1, 0, 1}, {"b", 2, 2, 3}},                  // offsets that skip a character
    };
    for (const auto& spans : bad) EXPECT_THROW(CachedWord::make(false, "ab", spans), std::logic_error);
    EXPECT_THROW(CachedWord::make(false, "\xC3\xA9", {{"<0xC3>", 1, 0, 1}, {"<0xA9>", 1, 1, 2}}), std::logic_error);
    EXPECT_NO_THROW(CachedWord::make(false, "\xC3\xA9", {{"<0xC3>", 1, 0, 1}, {"<0xA9>", 1, 0, 1}}));
}

// decode_cached_borrowed keeps a per-thread table in front of the shared map;
// everything observable must stay exactly what decode_cached gives.
TEST(DecodeCachedBorrowed, StoresWhatTheSharedFormStores) {
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}, {"\xE2\x82\xAC", -1, 3}});
    std::string euros;
    for (int i = 0; i < 400; ++i) euros += "\xE2\x82\xAC";  // 1,200 bytes, 400 characters
    struct Case {
        std::string word;
        bool bf;
        std::size_t cached;  // entries afterwards
    };
    for (const Case& c :
         {Case{"", false, 0}, Case{"abz", false, 0}, Case{"abz", true, 1}, Case{std::string(1024, 'a'), false, 1},
          Case{std::string(1025, 'a'), true, 0}, Case{euros, false, 0}, Case{euros.substr(0, 1023) + "a", false, 1}}) {
        t.clear_seg_cache();
        auto want = viterbi_decode(c.word, t, c.bf, std::nullopt);
        for (int round = 0; round < 2; ++round) {  // a miss, then a hit if stored
            auto got = decode_cached_borrowed(c.word, t, c.bf);
            ASSERT_EQ(got.has_value(), want.has_value()) << c.word.size();
            if (!got) {
                EXPECT_EQ(got.error().message, want.error().message);
                continue;
            }
            ASSERT_NE(*got, nullptr);
            const CachedWord& w = **got;
            EXPECT_EQ(triples(w.spans()), triples(*want));
            // The ids beside the list, and the first segment without one.
            std::size_t first_missing = want->size();
            for (std::size_t i = 0; i < want->size(); ++i) {
                if (!(*want)[i].token_id) {
                    first_missing = std::min(first_missing, i);
                    continue;
                }
                EXPECT_EQ(w.ids()[i], *(*want)[i].token_id);
            }
            EXPECT_EQ(w.size(), want->size());
            EXPECT_EQ(w.first_without_id(), first_missing);
            EXPECT_EQ(w.has_all_ids(), first_missing == want->size());
            EXPECT_EQ(t.seg_cache_len(), c.cached) << c.word.size();
        }
        // One map behind both forms: the shared form finds the same list.
        // A word the thread does not copy is served as the map's own record.
        if (c.cached) {
            auto shared = decode_cached(c.word, t, c.bf);
            const CachedWord* borrowed = *decode_cached_borrowed(c.word, t, c.bf);
            EXPECT_TRUE((*shared)->same_segments(*borrowed));
            if (c.word.size() > LocalView::kMaxWordBytes) EXPECT_EQ(shared->get(), borrowed);
            EXPECT_EQ(t.seg_cache_len(), c.cached);
        }
    }
    // The flag is part of the key.
    t.clear_seg_cache();
    ASSERT_TRUE(decode_cached_borrowed("ab", t, false));
    ASSERT_TRUE(decode_cached_borrowed("ab", t, true));
    EXPECT_EQ(t.seg_cache_len(), 2u);
}

TEST(DecodeCachedBorrowed, NeverServesWhatTheMapNoLongerHolds) {
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}});
    auto tokens = [&](std::string_view word) {
        std::vector<std::string> out;
        for (const ViterbiSpan& s : (*decode_cached_borrowed(word, t, false))->spans()) out.push_back(s.token);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(tokens("ab"), (V{"a", "b"}));
    // Stale after an insertion, until the cache is cleared.
    ASSERT_TRUE(t.insert_token("ab", 3, -0.5));
    EXPECT_EQ(tokens("ab"), (V{"a", "b"}));
    t.clear_seg_cache();
    EXPECT_EQ(tokens("ab"), (V{"ab"}));
    // A clear made by another thread counts too.
    ASSERT_TRUE(t.insert_token("b", 2, 5.0));
    std::thread([&] { t.clear_seg_cache(); }).join();
    EXPECT_EQ(tokens("ab"), (V{"a", "b"}));
    EXPECT_EQ(t.seg_cache_len(), 1u);
    // An entry replaced in the map replaces what this thread holds.
    auto other = CachedWord::make(false, "ab", {{"ab", 9, 0, 2}});
    seg_cache_of(t).store(other, kMaxCacheEntries);
    EXPECT_TRUE((*decode_cached_borrowed("ab", t, false))->same_segments(*other));
}

// Threads racing on one new word each store the same segmentation; the
// later stores must not count as replacements that would make every
// thread drop its copies, while a different segmentation still does.
TEST(DecodeCachedBorrowed, StoringAnEqualListKeepsCopies) {
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}});
    // A word decoded here is copied into the thread's table when it comes
    // again; until then its copy lasts only to the next call.
    ASSERT_TRUE(decode_cached_borrowed("ab", t, false));
    ASSERT_TRUE(decode_cached_borrowed("ba", t, false));
    const CachedWord* first = *decode_cached_borrowed("ab", t, false);
    const CachedWord* other = *decode_cached_borrowed("ba", t, false);
    EXPECT_EQ(*decode_cached_borrowed("ab", t, false), first);
    auto equal = CachedWord::make(false, "ab", first->spans());
    seg_cache_of(t).store(equal, kMaxCacheEntries);
    EXPECT_EQ(*decode_cached_borrowed("ba", t, false), other);  // still this thread's copy
    EXPECT_EQ(*decode_cached_borrowed("ab", t, false), first);
    EXPECT_NE(decode_cached("ab", t, false)->get(), equal.get());  // the entry was kept
    auto different = CachedWord::make(false, "ab", {{"ab", 9, 0, 2}});
    seg_cache_of(t).store(different, kMaxCacheEntries);
    EXPECT_TRUE((*decode_cached_borrowed("ab", t, false))->same_segments(*different));
    EXPECT_EQ(triples(**decode_cached_borrowed("ab", t, false)), (std::vector<Triple>{{"ab", 0, 2}}));
    EXPECT_EQ(t.seg_cache_len(), 2u);
}

TEST(DecodeCachedBorrowed, WholeCacheClearsAtEntryBound) {
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}, {"c", -1, 3}, {"d", -1, 4}});
    auto word = base4_word;
    for (std::size_t i = 0; i < kMaxCacheEntries; ++i) ASSERT_TRUE(decode_cached_borrowed(word(i), t, true));
    EXPECT_EQ(t.seg_cache_len(), kMaxCacheEntries);
    // Hits, whether this thread still holds the list or not, clear nothing.
    ASSERT_TRUE(decode_cached_borrowed(word(kMaxCacheEntries - 1), t, true));
    ASSERT_TRUE(decode_cached_borrowed(word(0), t, true));
    EXPECT_EQ(t.seg_cache_len(), kMaxCacheEntries);
    ASSERT_TRUE(decode_cached_borrowed(word(kMaxCacheEntries), t, true));
    EXPECT_EQ(t.seg_cache_len(), 1u);
    // Words this thread keeps copies of outlive the clear: they are still
    // their words' segmentations. One it met only once is decoded again.
    const CachedWord* kept = *decode_cached_borrowed(word(kMaxCacheEntries - 1), t, true);
    EXPECT_EQ(triples(kept->spans()), triples(*viterbi_decode(word(kMaxCacheEntries - 1), t, true, std::nullopt)));
    ASSERT_TRUE(decode_cached_borrowed(word(0), t, true));
    EXPECT_EQ(t.seg_cache_len(), 1u);
    ASSERT_TRUE(decode_cached_borrowed(word(1), t, true));
    EXPECT_EQ(t.seg_cache_len(), 2u);
}

// After the vocabulary changes, the cache serves what it holds until it is
// emptied, and then every thread's copies go with it: a word decodes anew.
// Without a change, copies outlive the clears for room.
TEST(DecodeCachedBorrowed, CopiesGoWithTheFirstClearAfterAVocabularyChange) {
    auto word = base4_word;
    auto fill = [&](FastPrefixTrie& t, std::size_t from) {  // one clear for room, at least
        for (std::size_t i = from; i <= from + kMaxCacheEntries; ++i)
            ASSERT_TRUE(decode_cached_borrowed(word(i), t, true));
    };
    for (int change = 0; change < 3; ++change) {
        auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}, {"c", -1, 3}, {"d", -1, 4}, {"x", -1, 5}, {"y", -1, 6}});
        for (int i = 0; i < 2; ++i) ASSERT_EQ((*decode_cached_borrowed("xy", t, true))->size(), 2u);  // kept
        fill(t, 0);
        const std::size_t filled = t.seg_cache_len();
        ASSERT_LT(filled, 10u);
        ASSERT_EQ((*decode_cached_borrowed("xy", t, true))->size(), 2u);
        EXPECT_EQ(t.seg_cache_len(), filled) << "the copy outlives a clear for room";
        if (change == 1) ASSERT_TRUE(t.insert_token("xy", 7, -0.5));
        if (change == 2) t.set_max_subword_len(1);
        ASSERT_EQ((*decode_cached_borrowed("xy", t, true))->size(), 2u);  // stale until emptied
        fill(t, 2 * kMaxCacheEntries);
        const std::size_t before = t.seg_cache_len();
        EXPECT_EQ((*decode_cached_borrowed("xy", t, true))->size(), change == 1 ? 1u : 2u) << change;
        EXPECT_EQ(t.seg_cache_len(), change == 0 ? before : before + 1) << change;
    }
}

// The copy a thread holds until its next call is rebuilt in place for the
// next word; the word passed in may lie in that very copy, whether the word
// is then found in the map or decoded anew.
TEST(DecodeCachedBorrowed, HeldWordPassedBack) {
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}, {"ab", -1.5, 3}});
    for (const std::string& word : {std::string("abba"), std::string(300, 'a') + "bab"}) {
        const std::string tail = word.substr(1);
        const auto want = triples(*viterbi_decode(tail, t, false, std::nullopt));
        for (bool decoded_anew : {false, true}) {
            t.clear_seg_cache();
            if (!decoded_anew) ASSERT_TRUE(decode_cached_borrowed(tail, t, false));
            const CachedWord* held = *decode_cached_borrowed(word, t, false);  // new: held
            auto got = decode_cached_borrowed(held->word().substr(1), t, false);
            ASSERT_TRUE(got);
            EXPECT_EQ((*got)->word(), tail) << decoded_anew;
            EXPECT_EQ(triples((*got)->spans()), want) << decoded_anew;
        }
    }
}

// The word passed in may also lie in a copy in the thread's table that has
// gone stale (its cache emptied since): the miss that follows may let that
// copy go, in a sweep or a growth of the table, before or while the new
// copy is made. (Under the address sanitizer the pool reports reads of
// freed copies.)
TEST(DecodeCachedBorrowed, StaleTableWordPassedBack) {
    const std::string word = "abbacd";
    const std::string tail = word.substr(1);
    // A fresh thread's first table has 1,024 ways and grows once 384 hold
    // copies: with 383 other words before these, the last call below grows
    // it, unless the sweep in that call has just let a copy go. Other sets
    // of words put the sweep's slot elsewhere.
    for (std::size_t variant = 0; variant < 16; ++variant) {
        for (std::size_t others = 382; others < 385; ++others) {
            auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}, {"c", -1, 3}, {"d", -1, 4}, {"ab", -1.5, 5}});
            const auto want = triples(*viterbi_decode(tail, t, false, std::nullopt));
            const std::string suffix = "c" + base4_word(variant);
            std::thread([&] {
                for (std::size_t i = 0; i < others; ++i)
                    for (int k = 0; k < 2; ++k) ASSERT_TRUE(decode_cached_borrowed(base4_word(i) + suffix, t, false));
                for (int k = 0; k < 2; ++k) ASSERT_TRUE(decode_cached_borrowed(word, t, false));
                const CachedWord* in_table = *decode_cached_borrowed(word, t, false);
                t.clear_seg_cache();                                  // every copy is now stale
                ASSERT_TRUE(decode_cached_borrowed(tail, t, false));  // the map has the tail again
                auto got = decode_cached_borrowed(in_table->word().substr(1), t, false);
                ASSERT_TRUE(got);
                EXPECT_EQ((*got)->word(), tail) << variant << " " << others;
                EXPECT_EQ(triples((*got)->spans()), want) << variant << " " << others;
            }).join();
        }
    }
}

// The thread's table grows while it misses and moves its entries on each
// growth; every word must still come back with its own segmentation, from
// a fresh thread (small table) through several growths, with words of
// every length class the key compare handles (1..3, 4..7, 8..16, longer).
TEST(DecodeCachedBorrowed, RightWordsAcrossTableGrowth) {
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}, {"c", -1, 3}, {"ab", -1.5, 5}});
    std::vector<std::string> words;
    for (std::size_t i = 0; i < 60000; ++i) {
        words.push_back(std::string(i % 23, 'c') + base4_word(i));  // 'd' is not a token: byte fallback
    }
    std::thread([&] {
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < words.size(); i += (round ? 7 : 1)) {
                auto got = decode_cached_borrowed(words[i], t, true);
                auto want = viterbi_decode(words[i], t, true, std::nullopt);
                ASSERT_TRUE(got && want);
                ASSERT_EQ((*got)->word(), words[i]);
                ASSERT_EQ(triples((*got)->spans()), triples(*want)) << words[i];
            }
        }
    }).join();
    EXPECT_EQ(t.seg_cache_len(), std::set<std::string>(words.begin(), words.end()).size());
}

// A thread that keeps encoding the same corpus must find its words in its
// own table: a corpus's worth of words fills some sets past their four ways,
// and those words must not keep evicting one another (each such miss takes
// the shared map's lock and makes a new copy), nor may copies of another
// cache the thread used before keep them out.
TEST(DecodeCachedBorrowed, RecurringCorpusStaysInTheThreadsTable) {
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}, {"c", -1, 3}, {"d", -1, 4}});
    auto other = make_trie({{"a", -1, 1}, {"b", -1, 2}, {"c", -1, 3}, {"d", -1, 4}});
    std::vector<std::string> words;
    for (std::size_t i = 0; i < 70000; ++i) words.push_back(base4_word(i));
    auto pass = [&](const FastPrefixTrie& trie) {
        for (const std::string& w : words) ASSERT_TRUE(decode_cached_borrowed(w, trie, false));
    };
    auto missing = [&](const FastPrefixTrie& trie) {
        std::size_t n = 0;
        for (const std::string& w : words)
            n += test::find_local(seg_cache_of(trie), false, w, key_hash(false, w)) == nullptr;
        return n;
    };
    std::thread([&] {
        for (int round = 0; round < 4; ++round) pass(t);
        EXPECT_LE(missing(t), words.size() / 1000);
        // Another cache's words then take the table, the thread moving on to
        // it; one pass back over the first corpus makes it nearly whole again.
        for (int round = 0; round < 3; ++round) pass(other);
        EXPECT_LE(missing(other), words.size() / 1000);
        pass(t);
        EXPECT_LE(missing(t), words.size() / 100);
    }).join();
}

// ---- diagnostics -----------------------------------------------------------------

TEST(Diagnostics, CountsEdgesAndNodes) {
    struct Case {
        std::string text;
        bool bf;
        std::size_t edges;
        std::size_t nodes;
    };
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}, {"ab", -2, 3}});
    for (const Case& c :
         {Case{"", true, 0, 1}, Case{"ab", false, 3, 3}, Case{"zz", false, 0, 3}, Case{"zz", true, 2, 3},
          Case{"a\xF0\x9F\x98\x80", true, 2, 3}, Case{"a\xF0\x9F\x98\x80", false, 1, 3}}) {
        auto d = diagnostic_viterbi(c.text, t, c.bf);
        EXPECT_EQ(d.edges, c.edges) << c.text;
        EXPECT_EQ(d.nodes, c.nodes) << c.text;
        EXPECT_GE(d.search_seconds, 0.0);
        EXPECT_GE(d.forward_seconds, 0.0);
    }
    EXPECT_EQ(diagnostic_viterbi("", t, false).search_seconds, 0.0);
}

// ---- forward-backward ------------------------------------------------------------

namespace {

std::string fb_error(std::string_view text, const FastPrefixTrie& t, double freq) {
    auto r = forward_backward(text, t, freq);
    return r ? std::string() : r.error().message;
}

// Enumerates every segmentation of `text` into vocabulary tokens (as the
// trie's prefix search sees them) and sums probabilities directly.
ForwardBackward brute_force(const std::string& text, const FastPrefixTrie& t, double freq) {
    std::vector<std::string> path;
    std::vector<std::pair<double, std::vector<std::string>>> segs;
    std::function<void(std::size_t, double)> walk = [&](std::size_t pos, double lp) {
        if (pos == text.size()) {
            segs.emplace_back(lp, path);
            return;
        }
        for (const auto& m : test::common_prefix_search_ascii(t, text, pos)) {
            path.push_back(m.token);
            walk(pos + m.char_length, lp + m.log_p);
            path.pop_back();
        }
    };
    walk(0, 0.0);
    double z = 0;
    for (auto& s : segs) z += std::exp(s.first);
    ForwardBackward out;
    for (auto& s : segs)
        for (auto& tok : s.second) out.expected[tok] += std::exp(s.first) / z * freq;
    out.weighted_log_z = freq * std::log(z);
    return out;
}

}  // namespace

TEST(ForwardBackward, FreqChecksComeFirst) {
    FastPrefixTrie empty;
    const char* msg = "freq must be finite and non-negative";
    for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), double(INFINITY), -double(INFINITY),
                       -std::numeric_limits<double>::denorm_min()}) {
        EXPECT_EQ(fb_error("", empty, bad), msg);
        EXPECT_EQ(fb_error("zz", empty, bad), msg);
    }
    // Empty text, zero and negative-zero freq return at once, covered or not.
    for (auto [text, freq] : {std::pair<const char*, double>{"", 1.0}, {"zz", 0.0}, {"zz", -0.0}, {"", -0.0}}) {
        auto r = forward_backward(text, empty, freq);
        ASSERT_TRUE(r) << text;
        EXPECT_TRUE(r->expected.empty());
        EXPECT_EQ(r->weighted_log_z, 0.0);
        EXPECT_FALSE(std::signbit(r->weighted_log_z));
    }
}

TEST(ForwardBackward, KnownLattices) {
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}, {"ab", -2, 3}});
    auto r = forward_backward("ab", t, 2.0);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->weighted_log_z, 2 * (-2 + std::log(2.0)), 1e-12);
    ASSERT_EQ(r->expected.size(), 3u);
    for (const char* tok : {"a", "b", "ab"}) EXPECT_NEAR(r->expected.at(tok), 1.0, 1e-12);

    EXPECT_EQ(fb_error("ab!", t, 1.0), "lattice is disconnected; forward-backward requires complete trie coverage");

    // Only 'a' + 'bc' completes 'abc'; 'ab' and 'b' lie on no full path.
    auto dead = make_trie({{"ab", -1, 1}, {"a", -1, 2}, {"b", -1, 3}, {"bc", -1, 4}});
    r = forward_backward("abc", dead, 3.0);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->expected.size(), 2u);
    EXPECT_NEAR(r->expected.at("a"), 3.0, 1e-12);
    EXPECT_NEAR(r->expected.at("bc"), 3.0, 1e-12);

    // One segmentation, repeated token accumulating into one entry.
    auto single = make_trie({{"x", -0.5, 1}, {"\xC3\xA9", -1.5, 2}});
    r = forward_backward("x\xC3\xA9x", single, 1.5);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->expected.at("x"), 3.0, 1e-12);
    EXPECT_NEAR(r->expected.at("\xC3\xA9"), 1.5, 1e-12);
    EXPECT_NEAR(r->weighted_log_z, 1.5 * -2.5, 1e-12);
}

TEST(ForwardBackward, UnderflowingPosteriorStillGetsEntry) {
    // 'ab' is so unlikely next to 'a'+'b' that its posterior is exactly 0.0.
    auto t = make_trie({{"a", -1, 1}, {"b", -1, 2}, {"ab", -2000, 3}});
    auto r = forward_backward("ab", t, 1.0);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->expected.count("ab"));
    EXPECT_EQ(r->expected.at("ab"), 0.0);
    EXPECT_NEAR(r->expected.at("a"), 1.0, 1e-12);
}

TEST(ForwardBackward, MatchesBruteForceEnumeration) {
    std::mt19937 rng(777);
    const std::string alphabet = "abc";
    auto rel_close = [](double x, double y) {
        return std::fabs(x - y) <= 1e-9 * std::max({1.0, std::fabs(x), std::fabs(y)});
    };
    int compared = 0;
    for (int round = 0; round < 400; ++round) {
        std::optional<std::size_t> limit;
        if (round % 4 == 0) limit = 2;
        FastPrefixTrie t = FastPrefixTrie::make(limit);
        for (char c : alphabet)
            if (rng() % 4 != 0) ASSERT_TRUE(t.insert_token(std::string(1, c), 1, -0.1 - (rng() % 50) / 10.0));
        for (int i = 0, m = static_cast<int>(rng() % 8); i < m; ++i) {
            std::string tok;
            for (int l = 2 + static_cast<int>(rng() % 3); l > 0; --l) tok += alphabet[rng() % alphabet.size()];
            ASSERT_TRUE(t.insert_token(tok, 2, -0.1 - (rng() % 50) / 10.0));
        }
        std::string text;
        for (int l = 1 + static_cast<int>(rng() % 9); l > 0; --l) text += alphabet[rng() % alphabet.size()];
        double freq = 0.25 + (rng() % 12) / 4.0;
        auto got = forward_backward(text, t, freq);
        ForwardBackward want = brute_force(text, t, freq);
        if (want.expected.empty()) {
            ASSERT_FALSE(got) << text;
            continue;
        }
        ASSERT_TRUE(got) << text;
        ++compared;
        EXPECT_TRUE(rel_close(got->weighted_log_z, want.weighted_log_z)) << text;
        ASSERT_EQ(got->expected.size(), want.expected.size()) << text;
        for (auto& [tok, count] : want.expected) {
            ASSERT_TRUE(got->expected.count(tok)) << tok;
            EXPECT_TRUE(rel_close(got->expected.at(tok), count)) << text << " " << tok;
        }
    }
    EXPECT_GT(compared, 100);
}

// Forward-backward with such scores: the sums are taken in a wider type, so
// a text with a segmentation is never reported disconnected.
TEST(ForwardBackward, ExtremeScoresAreNotADisconnectedLattice) {
    FastPrefixTrie t = make_trie({{"a", -1e308, 1}});
    auto fb = forward_backward("aaa", t, 0.125);  // log Z = -3e308, times 0.125 fits a double
    ASSERT_TRUE(fb) << fb.error().message;
    EXPECT_DOUBLE_EQ(fb->expected.at("a"), 3 * 0.125);
    EXPECT_DOUBLE_EQ(fb->weighted_log_z, -3.75e307);
    EXPECT_EQ(fb_error("aaa", t, 1.0),
              "forward-backward total is beyond the 64-bit float range; the scores are too large");
    EXPECT_EQ(fb_error("aab", t, 0.125), "lattice is disconnected; forward-backward requires complete trie coverage");
}
