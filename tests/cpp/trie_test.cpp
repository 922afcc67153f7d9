/*
 * Tests FastPrefixTrie, which maps token strings to an optional id and a finite log_p. The checks
 * cover insertion rules, shortest-first prefix searches capped by max_subword_len, exact lookups,
 * the byte_token shortcut and the segmentation cache count. A differential test compares every
 * lookup form against a std::map of whole tokens across growth, reserve and move. It runs with and
 * without the compact walking form that prepare_walks builds and that any insertion drops. A
 * thread with a small stack checks that a 50,000-character token can be freed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <pthread.h>

#include "cache/cached_decode.hpp"
#include "model/trie.hpp"
#include "support/prefix_search.hpp"
#include "support/utf8_support.hpp"
#include "text/utf8.hpp"

using namespace quillstem;

TEST(Trie, InsertRejectsEmptyAndNonFinite) {
    FastPrefixTrie t = FastPrefixTrie::make(std::nullopt);
    auto nan = std::numeric_limits<double>::quiet_NaN();
    // An empty token is rejected before log_p is looked at: NaN with an empty token still reports
    // the empty-token error.
    EXPECT_EQ(t.insert_token("", std::nullopt, nan).error().message, "token must not be empty");
    for (double bad : {nan, double(INFINITY), -double(INFINITY)})
        EXPECT_EQ(t.insert_token("a", 1, bad).error().message, "log_p must be finite");
    // Only finiteness is checked, so 0.0 and the positive 2.5 are both accepted.
    EXPECT_TRUE(t.insert_token("a", 1, 0.0));
    EXPECT_TRUE(t.insert_token("b", 2, 2.5));
}

TEST(Trie, PrefixSearchHonoursLimitAndIntermediateNodes) {
    FastPrefixTrie t = FastPrefixTrie::make(std::nullopt);
    ASSERT_TRUE(t.insert_token("abc", 3, -3.0));
    // Inserting "abc" creates nodes for "a" and "ab", but they are not tokens until inserted
    // themselves.
    EXPECT_FALSE(t.exact_metadata("ab"));
    auto r = test::common_prefix_search_ascii(t, "abcd", 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].token, "abc");
    EXPECT_EQ(r[0].char_length, 3u);
    ASSERT_TRUE(t.insert_token("a", 1, -1.0));
    ASSERT_TRUE(t.insert_token("ab", 2, -2.0));
    // A limit of 2 keeps "a" and "ab" and drops "abc"; 0 drops everything; nullopt removes the
    // cap.
    t.set_max_subword_len(2);
    EXPECT_EQ(test::common_prefix_search_ascii(t, "abcd", 0).size(), 2u);
    EXPECT_TRUE(t.exact_metadata("abc"));  // exact lookup ignores the limit
    t.set_max_subword_len(0);
    EXPECT_TRUE(test::common_prefix_search_ascii(t, "abcd", 0).empty());
    t.set_max_subword_len(std::nullopt);
    auto all = test::common_prefix_search_chars(t, U"abcd", 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].token, "a");
    EXPECT_EQ(all[2].token, "abc");
    // A start at the end of the text has nothing to match.
    EXPECT_TRUE(test::common_prefix_search_ascii(t, "abcd", 4).empty());
}

TEST(Trie, LastInsertionWinsAndNonAscii) {
    // A default-constructed trie accepts insertions like one made with make.
    FastPrefixTrie t;
    ASSERT_TRUE(t.insert_token("x", 5, -1.0));
    // Re-inserting with no id clears the earlier id 5 instead of keeping it.
    ASSERT_TRUE(t.insert_token("x", std::nullopt, -4.0));
    auto m = t.exact_metadata("x");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->token_id);
    EXPECT_EQ(m->log_p, -4.0);
    ASSERT_TRUE(t.insert_token("\xC3\xA9", 9, -1.0));  // é
    EXPECT_TRUE(t.exact_metadata("\xC3\xA9"));
    auto r = test::common_prefix_search_chars(t, U"\u00E9a", 0);
    ASSERT_EQ(r.size(), 1u);
    // char_length counts characters, so é is 1 even though it is two bytes.
    EXPECT_EQ(r[0].char_length, 1u);
    EXPECT_FALSE(t.exact_metadata(""));
}

// byte_token(b) is exact_metadata("<0xHH>") without the walk, for every
// byte, whatever near-miss spellings the vocabulary also has.
TEST(Trie, ByteTokensAgreeWithExactMetadata) {
    // The entries include a lowercase spelling, an uppercase duplicate whose second insert drops
    // the id, a non-hex digit, a trailing character, a missing '>', an uppercase 'X', and the byte
    // extremes 00 and FF. Only the canonical "<0xHH>" spelling may count as a byte token.
    FastPrefixTrie t;
    const std::tuple<const char*, std::optional<std::uint32_t>, double> inserts[] = {
        {"<0x41>", 1, -1.0}, {"<0xab>", 2, -2.0},  {"<0xAB>", 3, -3.0},  {"<0xAB>", std::nullopt, -3.5},
        {"<0x4G>", 4, -4.0}, {"<0x7F>x", 5, -5.0}, {"<0x7F", 6, -6.0},   {"<0X42>", 7, -7.0},
        {"<0x00>", 8, -8.0}, {"<0xFF>", 9, -9.0},  {"<0x0A>", 10, -10.0}};
    for (const auto& [text, id, log_p] : inserts) ASSERT_TRUE(t.insert_token(text, id, log_p));
    // Checking on a moved-to trie shows the byte lookups survive the move.
    FastPrefixTrie moved = std::move(t);
    for (int b = 0; b < 256; ++b) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        const std::string text = std::string("<0x") + kHex[b >> 4] + kHex[b & 15] + ">";
        const auto want = moved.exact_metadata(text);
        const TrieToken* got = moved.byte_token(static_cast<unsigned char>(b));
        // The two forms must agree on presence for all 256 bytes, and on text, id and score where
        // a token exists.
        ASSERT_EQ(got != nullptr, want.has_value()) << text;
        if (got == nullptr) continue;
        EXPECT_EQ(got->text, text);
        EXPECT_EQ(got->token_id, want->token_id) << text;
        EXPECT_EQ(got->log_p, want->log_p) << text;
    }
}

TEST(Trie, CacheLengthAndClear) {
    FastPrefixTrie t = FastPrefixTrie::make(std::nullopt);
    EXPECT_EQ(t.seg_cache_len(), 0u);
    // Storing one word makes the count 1, and clear_seg_cache brings it back to 0.
    seg_cache_of(t).store(CachedWord::make(true, "w", {{"w", 1, 0, 1}}), 100000);
    EXPECT_EQ(t.seg_cache_len(), 1u);
    t.clear_seg_cache();
    EXPECT_EQ(t.seg_cache_len(), 0u);
}

// A token is a chain of nodes as deep as it is long; freeing the trie must not
// recurse. Build and drop one on a thread with a small stack.
TEST(Trie, LongTokenIsFreedWithoutDeepRecursion) {
    struct Outcome {
        bool found = false;
    } outcome;
    auto work = [](void* arg) -> void* {
        auto* out = static_cast<Outcome*>(arg);
        // The token is a chain of 50,000 nodes. Freeing it one call per node is what the 256 KiB
        // stack set below is there to rule out.
        std::string token(50000, 'x');
        FastPrefixTrie t = FastPrefixTrie::make(std::nullopt);
        if (t.insert_token(token, 1, -1.0)) out->found = t.exact_metadata(token).has_value();
        FastPrefixTrie other;
        (void)other.insert_token(token + "y", 2, -1.0);
        t = std::move(other);  // frees the first chain
        return nullptr;        // frees the second
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    // The thread runs the whole build-and-free. outcome.found shows it got as far as the lookup.
    ASSERT_EQ(pthread_create(&th, &attr, work, &outcome), 0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(outcome.found);
}

// Differential test against a map of whole tokens: random tokens over
// `alphabet`, inserted with repeats, across table growth, a reserve and a
// move; every lookup form must agree with the map, walking the edge table
// and walking the compact form.
void check_against_map_of_tokens(const std::u32string& alphabet) {
    struct Meta {
        std::optional<std::uint32_t> id;
        double log_p;
    };
    // The fixed seed makes every run draw the same tokens and queries.
    std::mt19937 rng(7);
    auto random_chars = [&](std::size_t max_len) {
        // Lengths run from 1 to max_len. Roughly one string in eight gets a NUL, so tokens
        // containing NUL are covered.
        std::u32string s(1 + rng() % max_len, U'a');
        for (char32_t& c : s) c = alphabet[rng() % alphabet.size()];
        if (rng() % 8 == 0) s[rng() % s.size()] = U'\0';
        return s;
    };
    std::map<std::u32string, Meta> oracle;
    FastPrefixTrie trie = FastPrefixTrie::make(std::nullopt);
    auto insert_some = [&](FastPrefixTrie& t, int count) {
        for (int i = 0; i < count; ++i) {
            std::u32string chars = random_chars(6);
            std::optional<std::uint32_t> id;
            // About three in four tokens get an id. log_p ranges over 0.0 down to -99.9 in steps
            // of 0.1.
            if (rng() % 4 != 0) id = static_cast<std::uint32_t>(rng());
            double log_p = -static_cast<double>(rng() % 1000) / 10.0;
            ASSERT_TRUE(t.insert_token(encode_utf8(chars), id, log_p));
            // Map assignment overwrites, matching the trie's last-insertion-wins rule for repeats.
            oracle[chars] = Meta{id, log_p};
        }
    };
    // 1,500 inserts, a reserve, 1,500 more and a move, then 1,000 more on the moved trie. Growth,
    // reserve and moved state are all exercised before any query.
    insert_some(trie, 1500);
    trie.reserve(2000, 10000);
    insert_some(trie, 1500);
    FastPrefixTrie moved = std::move(trie);
    insert_some(moved, 1000);

    auto expected_matches = [&](const std::u32string& text, std::size_t start, std::optional<std::size_t> limit) {
        std::vector<std::tuple<std::string, std::optional<std::uint32_t>, double, std::size_t>> out;
        // The oracle tries each length from 1 upward, so its answer is shortest first. It stops at
        // the text end or at the limit; a limit of 0 yields nothing.
        for (std::size_t len = 1; start + len <= text.size() && (!limit || len <= *limit); ++len) {
            auto it = oracle.find(text.substr(start, len));
            if (it != oracle.end()) out.emplace_back(encode_utf8(it->first), it->second.id, it->second.log_p, len);
        }
        return out;
    };
    auto as_tuples = [](const std::vector<PrefixMatch>& ms) {
        std::vector<std::tuple<std::string, std::optional<std::uint32_t>, double, std::size_t>> out;
        for (const PrefixMatch& m : ms) out.emplace_back(m.token, m.token_id, m.log_p, m.char_length);
        return out;
    };
    // Every pairing of compact-form state (off, prepared) with limit (none, 0, 3) runs 2,000
    // random queries.
    for (bool prepared : {false, true})
        for (std::optional<std::size_t> limit :
             {std::optional<std::size_t>{}, std::optional<std::size_t>{0}, std::optional<std::size_t>{3}}) {
            moved.set_max_subword_len(limit);
            if (prepared) moved.prepare_walks();
            EXPECT_EQ(moved.walks_prepared(), prepared);
            for (int q = 0; q < 2000; ++q) {
                std::u32string text = random_chars(9);
                // start may equal the text size, which must give no matches.
                std::size_t start = rng() % (text.size() + 1);
                auto want = expected_matches(text, start, limit);
                EXPECT_EQ(as_tuples(test::common_prefix_search_chars(moved, text, start)), want) << q;
                // The UTF-8 search only starts at the beginning, so it is checked only when start
                // is 0.
                if (start == 0) EXPECT_EQ(as_tuples(moved.common_prefix_search_utf8(encode_utf8(text))), want) << q;
                std::string narrow;
                // Each character is masked to 7 bits to make ASCII input. The expectation is
                // recomputed on the masked text, because masking changes which tokens match.
                for (char32_t c : text) narrow.push_back(static_cast<char>(c & 0x7F));
                std::u32string widened(narrow.begin(), narrow.end());
                EXPECT_EQ(as_tuples(test::common_prefix_search_ascii(moved, narrow, start)),
                          expected_matches(widened, start, limit))
                    << q;

                // Exact lookup of the whole random text must agree with the map on presence, id
                // and score.
                auto meta = moved.exact_metadata(encode_utf8(text));
                auto it = oracle.find(text);
                ASSERT_EQ(meta.has_value(), it != oracle.end()) << q;
                if (meta) {
                    EXPECT_EQ(meta->token_id, it->second.id);
                    EXPECT_EQ(meta->log_p, it->second.log_p);
                }
            }
        }
}

// The root's direct range, NUL and the top of Unicode: few children a node.
TEST(Trie, AgreesWithMapOfTokens) { check_against_map_of_tokens(U"ab\x7F\x80\u00E9\u65E5\U0010FFFF"); }

// Enough characters that nodes have more children than a scan looks through.
TEST(Trie, AgreesWithMapOfTokensOverAWideAlphabet) {
    // Enough distinct characters to give nodes more children than a short scan covers, from ASCII
    // through U+10FFFF.
    check_against_map_of_tokens(
        U"abcdefghijklmnopq\x7F\x80\u00E9\u00FF\u0416\u05D0\u0939\u4E00\u65E5\U0001F600\U0010FFFF");
}

// The compact form is dropped by an insertion and built again by walks
// that pay for it (or at once by prepare_walks), and agrees throughout.
TEST(Trie, WalkingFormFollowsInsertions) {
    // The test starts from a prepared compact form, which inserting "a" must drop.
    FastPrefixTrie t = FastPrefixTrie::make(std::nullopt);
    ASSERT_TRUE(t.insert_token("ab", 1, -1.0));
    t.prepare_walks();
    ASSERT_TRUE(t.walks_prepared());
    ASSERT_TRUE(t.insert_token("a", 2, -2.0));
    EXPECT_FALSE(t.walks_prepared());
    // A search without the compact form still finds both "a" and "ab".
    EXPECT_EQ(test::common_prefix_search_ascii(t, "abc", 0).size(), 2u);
    // Repeated searches build the form again on their own; the loop is capped at 10 so it cannot
    // spin forever.
    for (int i = 0; i < 10 && !t.walks_prepared(); ++i) test::common_prefix_search_ascii(t, "abc", 0);
    EXPECT_TRUE(t.walks_prepared());
    auto found = test::common_prefix_search_ascii(t, "abc", 0);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].token, "a");
    EXPECT_EQ(found[0].log_p, -2.0);
    ASSERT_TRUE(t.insert_token("a", 3, -0.5));  // a replaced score is seen at once
    EXPECT_EQ(test::common_prefix_search_ascii(t, "abc", 0)[0].log_p, -0.5);
    FastPrefixTrie moved = std::move(t);
    moved.prepare_walks();
    // After the move, the moved-from trie reports no compact form. The moved-to trie, prepared
    // again, still finds "ab" with id 1 as the second, longer match.
    EXPECT_FALSE(t.walks_prepared());
    EXPECT_EQ(test::common_prefix_search_ascii(moved, "abc", 0)[1].token_id, 1u);
}
