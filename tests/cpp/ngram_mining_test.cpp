/*
 * Checks the n-gram candidate miner: mine_ngrams turns weighted text chunks into counts of every
 * run of grapheme clusters up to a length limit, and CandidateCounts is the table those counts
 * live in. The helpers turn a CandidateCounts into an ordered map, so each result compares as a
 * whole with one equality. The cases cover small inputs, 64-bit wrapping of sums, repeated chunk
 * texts, special tokens, a shorter limit for chunks led by ideographs, kana or Hangul, and the
 * control-token form. They also compare the ASCII cluster fast path with ICU, and check the
 * table's growth, visiting order and hash.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "text/unicode.hpp"
#include "train/ngram_mining.hpp"

using namespace quillstem;
using namespace std::string_literals;

namespace {

using Chunks = std::vector<std::pair<std::string_view, std::uint64_t>>;
using Expected = std::map<std::string, std::uint64_t>;

// Visits every entry through for_each. emplace keeps only the first of two equal keys, so a key
// visited twice leaves the map smaller than c.size(), and the size check catches it.
Expected as_map(const CandidateCounts& c) {
    Expected m;
    c.for_each([&](std::string_view k, std::uint64_t v) { m.emplace(std::string(k), v); });
    EXPECT_EQ(m.size(), c.size()) << "for_each visited a key twice";
    return m;
}

// special defaults to an empty set, so most cases mine with no special tokens at all.
Expected mine(const Chunks& chunks, std::uint64_t max_len, std::unordered_set<std::string_view> special = {}) {
    return as_map(mine_ngrams(chunks, max_len, special));
}

}  // namespace

TEST(MineNgrams, SmallCases) {
    struct Case {
        const char* what;
        Chunks chunks;
        std::uint64_t max_len;
        Expected expected;
    };
    // Counts of equal candidates add across chunks: in the second case "b" gets 1 from "ab" and 3
    // from "b", giving 4. In the half-control case "|" gets 1 from "<|" and 2 from "|>", giving 3.
    const std::vector<Case> cases = {
        {"all runs up to the limit", {{"abc", 2}}, 2, {{"a", 2}, {"b", 2}, {"c", 2}, {"ab", 2}, {"bc", 2}}},
        {"counts add across chunks", {{"ab", 1}, {"b", 3}}, 2, {{"a", 1}, {"b", 4}, {"ab", 1}}},
        {"zero limit", {{"abc", 2}}, 0, {}},
        {"no chunks", {}, 5, {}},
        {"empty chunk", {{"", 7}}, 5, {}},
        {"zero count still yields its candidates", {{"x", 0}}, 3, {{"x", 0}}},
        {"accent joins its base", {{"e\u0301", 1}}, 4, {{"e\u0301", 1}}},
        {"no candidate starts at a mark", {{"\u0301a", 1}}, 4, {{"a", 1}}},
        {"control-token form skipped", {{"<|endoftext|>", 5}, {"<|>", 5}, {"<||>", 5}}, 3, {}},
        {"half control forms mined", {{"<|", 1}, {"|>", 2}}, 3, {{"<", 1}, {"|", 3}, {"<|", 1}, {">", 2}, {"|>", 2}}},
        {"metaspace and spaces are candidates",
         {{"\u2581ab", 1}},
         3,
         {{"\u2581", 1}, {"\u2581a", 1}, {"\u2581ab", 1}, {"a", 1}, {"ab", 1}, {"b", 1}}},
        {"CR LF is one cluster", {{"a\r\n", 1}}, 2, {{"a", 1}, {"\r\n", 1}, {"a\r\n", 1}}},
        {"flag pair is one cluster", {{"\U0001F1E9\U0001F1EA!", 1}}, 1, {{"\U0001F1E9\U0001F1EA", 1}, {"!", 1}}},
    };
    // Each case compares the whole map, so a missing or extra candidate fails too, and `what`
    // names the case.
    for (const Case& c : cases) EXPECT_EQ(mine(c.chunks, c.max_len), c.expected) << c.what;
}

TEST(MineNgrams, SumsWrapModulo64Bits) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // With a limit of 1 only single clusters are mined. "x" gets kMax from "xa" and 2 from "x",
    // and kMax + 2 wraps to 1 modulo 2^64. "a" occurs only in the first chunk, so it keeps kMax.
    auto got = mine({{"xa", kMax}, {"x", 2}}, 1);
    EXPECT_EQ(got["x"], 1u);
    EXPECT_EQ(got["a"], kMax);
}

TEST(MineNgrams, LaterDuplicateTextReplacesEarlier) {
    // If repeated texts added, "a" would be 5 + 2 = 7. The expected 2 shows that the later "ab"
    // entry replaces the earlier one, and "c" is untouched.
    auto got = mine({{"ab", 5}, {"c", 1}, {"ab", 2}}, 2);
    EXPECT_EQ(got, (Expected{{"a", 2}, {"b", 2}, {"ab", 2}, {"c", 1}}));
}

TEST(MineNgrams, SpecialTokensMatchWholeChunksOnly) {
    // The chunk that equals "<s>" gives no candidates at all, so no count of 4 appears anywhere.
    // Inside "x<s>" the special token is not recognised, and its characters are mined with the
    // chunk's count of 1.
    auto got = mine({{"<s>", 4}, {"x<s>", 1}}, 1, {"<s>"});
    EXPECT_EQ(got, (Expected{{"x", 1}, {"<", 1}, {"s", 1}, {">", 1}}));
}

TEST(MineNgrams, CjkLimitDecidedByFirstDecisiveCharacter) {
    const std::string ideographs = "\u65E5\u672C\u8A9E\u6587\u5B57\u5217";  // six ideographs
    // Returns the cluster count of the longest candidate, which is the length limit the miner
    // actually applied.
    auto longest = [](const Expected& m) {
        std::size_t best = 0;
        for (const auto& [k, v] : m) {
            std::vector<std::size_t> s;
            cluster_starts(k, s);
            best = std::max(best, s.size());
        }
        return best;
    };
    struct Case {
        std::string chunk;
        std::size_t longest;
    };
    // All cases run with max_len 10. A chunk that starts with an ideograph, kana or Hangul is
    // capped at 4 clusters. A decisive non-CJK first character (an ASCII letter, a digit, a
    // Latin-1 letter, Cyrillic) allows the whole 7-cluster chunk. Spaces, metaspace, "-" and Greek
    // are passed over, so the following ideograph decides and the cap stays at 4.
    const std::vector<Case> cases = {
        {ideographs, 4},
        {"a" + ideographs, 7},
        {" " + ideographs, 4},
        {"\u2581" + ideographs, 4},
        {"-" + ideographs + "abc", 4},
        {ideographs + "abcdef", 4},
        {"7" + ideographs, 7},                        // a digit decides for the full length
        {"\u0663" + ideographs, 7},                   // Arabic-Indic digit: numeric
        {"\u00BD" + ideographs, 7},                   // vulgar fraction: numeric (No)
        {"\u3042\u3044\u3046\u3048\u304A\u304B", 4},  // hiragana
        {"\uAC00\uAC01\uAC02\uAC03\uAC04\uAC05", 4},  // Hangul syllables
        {"\u0394" + ideographs, 4},                   // Greek is not decisive
        {"\u00E9" + ideographs, 7},                   // Latin-1 letter
        {"\u0436" + ideographs, 7},                   // Cyrillic
    };
    for (const Case& c : cases) EXPECT_EQ(longest(mine({{c.chunk, 1}}, 10)), c.longest) << c.chunk;
    // The CJK cap never raises the limit: with max_len 3 it stays 3. "..." has no decisive
    // character, so the limit is max_len unchanged.
    EXPECT_EQ(chunk_length_limit(ideographs, 3), 3u);
    EXPECT_EQ(chunk_length_limit("...", 9), 9u);
}

TEST(MineNgrams, ControlTokenForm) {
    struct Case {
        const char* chunk;
        bool skipped;
    };
    // A chunk is skipped only if it begins with "<|" and ends with "|>" as a whole. The bar in
    // "<|>" serves both ends, and any text before or after the form makes the chunk ordinary.
    for (const Case& c : std::vector<Case>{{"<|>", true},
                                           {"<||>", true},
                                           {"<|a|>", true},
                                           {"<|", false},
                                           {"|>", false},
                                           {"<", false},
                                           {"", false},
                                           {"a<|b|>", false},
                                           {"<|b|>a", false}})
        EXPECT_EQ(is_control_token_form(c.chunk), c.skipped) << c.chunk;
}

TEST(ClusterStarts, AsciiFastPathAgreesWithIcu) {
    // The fixed seed makes every run draw the same 300 strings of length 0 to 11. They are built
    // from letters, space, CR, LF, tab, a C0 control and DEL, the characters where ASCII
    // clustering has rules to follow.
    std::mt19937 rng(7);
    const std::string alphabet = "ab \r\n\t\x01\x7f~";
    for (int round = 0; round < 300; ++round) {
        std::string s;
        int len = static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
        std::vector<std::size_t> fast, icu;
        cluster_starts(s, fast);
        grapheme_starts(s, icu);
        ASSERT_EQ(fast, icu) << "input of length " << s.size();
    }
}

TEST(CandidateCounts, AgreesWithOrderedMapThroughGrowth) {
    // Up to 5000 numbers times 20 suffix lengths give many distinct keys. Starting from 0, the
    // 20000 adds take the table through repeated growth.
    CandidateCounts counts(0);
    std::map<std::string, std::uint64_t> ref;
    std::vector<std::string> order;
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        std::string key = std::to_string(rng() % 5000);
        key.append(rng() % 20, 'k');  // keys both shorter and longer than a word
        std::uint64_t add = rng() % 100;
        // order records each key only on its first add, giving the first-insertion order that
        // for_each must keep.
        if (ref.find(key) == ref.end()) order.push_back(key);
        ref[key] += add;
        counts.add(key, add);
    }
    EXPECT_EQ(as_map(counts), Expected(ref.begin(), ref.end()));
    std::vector<std::string> visited;
    counts.for_each([&](std::string_view k, std::uint64_t) { visited.emplace_back(k); });
    // Visiting order must be first insertion, even after the table has grown.
    EXPECT_EQ(visited, order);
    EXPECT_EQ(counts.find("no such key"), nullptr);
    ASSERT_NE(counts.find(order[0]), nullptr);
    EXPECT_EQ(*counts.find(order[0]), ref[order[0]]);
}

TEST(CandidateCounts, HashSeparatesPrefixesAndPadding) {
    // Keys that differ only in length or trailing zero bytes must not collide.
    const std::vector<std::string> keys = {"",     std::string(1, '\0'), std::string(2, '\0'), "a",
                                           "a\0"s, "abcdefgh",           "abcdefgh\0"s,        "abcdefghi"};
    // Every pair is compared, including keys that straddle eight bytes ("abcdefgh", with a
    // trailing zero byte, "abcdefghi").
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (std::size_t j = i + 1; j < keys.size(); ++j)
            EXPECT_NE(hash_bytes(keys[i]), hash_bytes(keys[j])) << i << " vs " << j;
}
