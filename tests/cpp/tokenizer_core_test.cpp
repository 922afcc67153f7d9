/*
 * Tests TokenizerCore end to end: a vocabulary is loaded with load_vocab, and text is then encoded
 * to token strings, to ids, to spans with character offsets, or as a batch into one flat id array.
 * Byte fallback turns uncovered characters into "<0xHH>" tokens that may have no id, so encode can
 * succeed where encode_ids fails. The second group checks diagnostic_batch, a probe that segments
 * texts against a trie and counts chunks, tokens, edges and states without filling the trie's
 * cache. It also checks seconds_between, which the probe's timings use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "clock.hpp"
#include "encode/tokenizer_core.hpp"

using namespace quillstem;

namespace {

// byte_fallback is set before load_vocab. EXPECT_TRUE is used because a fatal assertion cannot
// return from a helper that returns a value.
TokenizerCore make_core(const std::vector<VocabEntry>& vocab, bool byte_fallback = true) {
    TokenizerCore core;
    core.byte_fallback = byte_fallback;
    EXPECT_TRUE(core.load_vocab(vocab));
    return core;
}

// Each entry is token, log_p, id. "ab" at -1.5 beats "a"+"b" at -1.0 + -1.0 = -2.0, which is why
// the tests expect "ab" as one token.
const std::vector<VocabEntry> kSmallVocab = {
    {"a", -1.0, 1}, {"b", -1.0, 2}, {"ab", -1.5, 3}, {"\u2581", -1.0, 4}, {"\u2581b", -1.2, 5},
};

}  // namespace

// A default-constructed core has no vocabulary, and byte fallback still applies. So "a" becomes
// "<0x61>", which has no id, and encode_ids fails while encode succeeds. Empty text yields an
// empty result from both, because no token is ever looked up.
TEST(TokenizerCore, EmptyTokenizerFallsBackToBytes) {
    TokenizerCore core;
    auto empty = core.encode("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto a = core.encode("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, std::vector<std::string>{"<0x61>"});
    auto ids = core.encode_ids("a");
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().message, "decoded token \"<0x61>\" has no integer ID");
    auto none = core.encode_ids("");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// The joined tokens show the space as U+2581. The first id is 3 because "ab" (-1.5) outscores
// "a"+"b" (-2.0).
TEST(TokenizerCore, SpaceBecomesSpaceCharBeforeSegmentation) {
    TokenizerCore core = make_core(kSmallVocab);
    auto toks = core.encode("ab b");
    ASSERT_TRUE(toks);
    std::string joined;
    for (const auto& t : *toks) joined += t;
    EXPECT_EQ(joined, "ab\u2581b");
    EXPECT_EQ(toks->front(), "ab");
    auto ids = core.encode_ids("ab b");
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), toks->size());
    EXPECT_EQ(ids->front(), 3u);
}

// Both reserved escape characters are refused, even for empty text. So the check runs before any
// text is looked at, and encode and encode_ids report the same message.
TEST(TokenizerCore, ReservedSpaceCharFailsEveryEncode) {
    for (char32_t reserved : {kEscapeLead, kEscapeSpace}) {
        TokenizerCore core = make_core(kSmallVocab);
        core.space_char = reserved;
        for (std::string_view text : {"a b", "ab", ""}) {
            auto t = core.encode(text);
            ASSERT_FALSE(t) << text;
            EXPECT_EQ(t.error().message, "space_char conflicts with reserved metaspace escape characters");
            auto i = core.encode_ids(text);
            ASSERT_FALSE(i);
            EXPECT_EQ(i.error().message, t.error().message);
        }
    }
}

// With an empty vocabulary, "<|x" gets no special treatment and splits into one byte token per
// byte.
TEST(TokenizerCore, ControlTokenSyntaxIsEncodedLikeAnyText) {
    TokenizerCore core;
    auto toks = core.encode("<|x");
    ASSERT_TRUE(toks);
    EXPECT_EQ(*toks, (std::vector<std::string>{"<0x3C>", "<0x7C>", "<0x78>"}));
}

// With fallback off, the uncovered "z" makes segmentation itself fail. The message must therefore
// differ from the id-lookup error seen in the empty-vocabulary test.
TEST(TokenizerCore, UncoveredCharacterWithoutFallbackFailsWithDecoderMessage) {
    TokenizerCore core = make_core(kSmallVocab, /*byte_fallback=*/false);
    EXPECT_TRUE(core.encode("ab"));
    auto t = core.encode("abz");
    ASSERT_FALSE(t);
    EXPECT_FALSE(t.error().message.empty());
    EXPECT_EQ(t.error().message.find("has no integer ID"), std::string::npos);
}

// The encode above must leave at least one cached word, so the drop to zero after reloading is
// visible.
TEST(TokenizerCore, LoadVocabReplacesTrieAndKeepsPrefixOnFailure) {
    TokenizerCore core = make_core(kSmallVocab);
    ASSERT_TRUE(core.encode("ab"));
    EXPECT_GT(core.trie.seg_cache_len(), 0u);

    // Entries are inserted in order until one fails. "x" is kept, "y" after the empty token is
    // never inserted, and "a" from the old vocabulary is gone because the trie was replaced rather
    // than added to.
    Status st = core.load_vocab({{"x", -1.0, 5}, {"", -1.0, 6}, {"y", -1.0, 7}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "token must not be empty");
    EXPECT_EQ(core.trie.seg_cache_len(), 0u);  // a new trie brings a new cache
    auto x = core.trie.exact_metadata("x");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->token_id, 5u);
    EXPECT_FALSE(core.trie.exact_metadata("y"));
    EXPECT_FALSE(core.trie.exact_metadata("a"));

    // A non-finite log_p is rejected with its own message.
    st = core.load_vocab({{"z", NAN, 1}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "log_p must be finite");
}

// Both the id (9) and the score (-2.0) come from the second "a".
TEST(TokenizerCore, DuplicateTokenKeepsLastOccurrence) {
    TokenizerCore core = make_core({{"a", -1.0, 1}, {"a", -2.0, 9}});
    auto ids = core.encode_ids("a");
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, std::vector<std::uint32_t>{9});
    EXPECT_EQ(core.trie.exact_metadata("a")->log_p, -2.0);
}

// x + U+0301 has no precomposed form, so NFKC leaves it alone; the pattern
// matches the letter and the mark apart. The joined token scores better than
// the two halves, so it wins only if both reach the decoder as one pre-token.
const std::vector<VocabEntry> kMarkVocab = {{"x", -1.0, 1}, {"\u0301", -1.0, 2}, {"x\u0301", -1.5, 3}};

TEST(TokenizerCore, CombiningMarkStaysWithItsBase) {
    TokenizerCore core = make_core(kMarkVocab, /*byte_fallback=*/false);
    auto toks = core.encode("x\u0301");
    ASSERT_TRUE(toks);
    EXPECT_EQ(*toks, std::vector<std::string>{"x\u0301"});
}

// ---- batch diagnostics -----------------------------------------------------

TEST(DiagnosticBatch, EmptyBatchAndEmptyTexts) {
    // Both an empty batch and a batch of empty texts yield all-zero counts, so an empty text
    // produces no chunk.
    FastPrefixTrie trie = FastPrefixTrie::make(std::nullopt);
    for (const std::vector<std::string_view>& texts :
         {std::vector<std::string_view>{}, std::vector<std::string_view>{"", ""}}) {
        auto d = diagnostic_batch(texts, trie, true);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->chunks, 0u);
        EXPECT_EQ(d->tokens, 0u);
        EXPECT_EQ(d->edges, 0u);
        EXPECT_EQ(d->states, 0u);
        EXPECT_EQ(d->viterbi, 0.0);
        EXPECT_EQ(d->alloc, 0.0);
        EXPECT_EQ(d->total, 0.0);  // set by the caller
    }
}

// In "ab" only "a" at 0 and "b" at 1 match, giving 2 edges and 2 tokens. States are positions
// 0..2, one more than the two characters.
TEST(DiagnosticBatch, CountsOfOneWord) {
    FastPrefixTrie trie = FastPrefixTrie::make(std::nullopt);
    ASSERT_TRUE(trie.insert_token("a", 1, -1.0));
    ASSERT_TRUE(trie.insert_token("b", 2, -1.0));
    auto d = diagnostic_batch({"ab"}, trie, false);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->chunks, 1u);
    EXPECT_EQ(d->tokens, 2u);
    EXPECT_EQ(d->edges, 2u);
    EXPECT_EQ(d->states, 3u);
    EXPECT_GE(d->norm, 0.0);
    EXPECT_GE(d->pre, 0.0);
    EXPECT_EQ(trie.seg_cache_len(), 0u);  // the probe never touches the cache
}

// Without fallback, é has no covering token and the probe fails. With fallback it is covered by
// byte tokens.
TEST(DiagnosticBatch, UncoveredCharacter) {
    FastPrefixTrie trie = FastPrefixTrie::make(std::nullopt);
    ASSERT_TRUE(trie.insert_token("a", 1, -1.0));
    auto bad = diagnostic_batch({"a\u00e9"}, trie, false);
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().message.empty());
    auto ok = diagnostic_batch({"a\u00e9"}, trie, true);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->chunks, 1u);
    EXPECT_EQ(ok->tokens, 3u);  // 'a' plus the two bytes of U+00E9
    EXPECT_EQ(ok->states, 3u);  // two characters
    EXPECT_EQ(trie.seg_cache_len(), 0u);
}

// Unlike encode, the probe leaves the mark apart: 2 chunks of one character each give 2 tokens and
// (1+1)+(1+1) = 4 states. So the joined token never appears.
TEST(DiagnosticBatch, DoesNotSnapCombiningMarks) {
    TokenizerCore core = make_core(kMarkVocab, /*byte_fallback=*/false);
    auto d = diagnostic_batch({"x\u0301"}, core.trie, false);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->chunks, 2u);
    EXPECT_EQ(d->tokens, 2u);
    EXPECT_EQ(d->states, 4u);
}

// 3,000,000,001 ns must come out as exactly 3.0 + 1e-9, which is why whole seconds and the
// nanosecond remainder are converted separately.
TEST(DiagnosticBatch, DurationsAreWholeSecondsPlusNanoseconds) {
    using namespace std::chrono;
    const steady_clock::time_point t0{};
    EXPECT_EQ(seconds_between(t0, t0), 0.0);
    EXPECT_EQ(seconds_between(t0 + nanoseconds(5), t0), 0.0);  // a negative difference counts as nothing
    EXPECT_EQ(seconds_between(t0, t0 + milliseconds(1500)), 1.5);
    EXPECT_EQ(seconds_between(t0, t0 + nanoseconds(3'000'000'001)), 3.0 + 1e-9);
}

TEST(TokenizerCore, FlatIdsAreThePerTextIdsInOneArray) {
    TokenizerCore core = make_core(kSmallVocab);
    std::vector<std::string> owned;
    // Texts have 0 to 6 leading 'a's, so the batch mixes lengths. The empty text added after the
    // loop must still get an offsets slot.
    for (int i = 0; i < 200; ++i) owned.push_back(std::string(static_cast<std::size_t>(i % 7), 'a') + " b ab");
    owned.push_back("");
    std::vector<std::string_view> texts(owned.begin(), owned.end());
    FlatIds flat;
    flat.ids = {99};  // replaced, not appended to
    ASSERT_TRUE(core.encode_ids_flat(texts, flat));
    // offsets has one more entry than texts; text i's ids are the slice offsets[i]..offsets[i+1].
    ASSERT_EQ(flat.offsets.size(), texts.size() + 1);
    EXPECT_EQ(flat.offsets.front(), 0u);
    EXPECT_EQ(flat.offsets.back(), flat.ids.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto one = core.encode_ids(texts[i]);
        ASSERT_TRUE(one);
        EXPECT_EQ(std::vector<std::uint32_t>(flat.ids.begin() + static_cast<std::ptrdiff_t>(flat.offsets[i]),
                                             flat.ids.begin() + static_cast<std::ptrdiff_t>(flat.offsets[i + 1])),
                  *one);
    }
    // One failing text fails the whole batch rather than leaving a gap in it.
    texts.push_back("z");  // a byte token without an id fails the batch
    auto st = core.encode_ids_flat(texts, flat);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "decoded token \"<0x7A>\" has no integer ID");
}

TEST(TokenizerCore, OffsetsIndexTheOriginalText) {
    TokenizerCore core = make_core(kSmallVocab);
    // The six byte tokens of the escape of a literal metaspace, and the byte
    // tokens of an uncovered character, keep their character's span.
    auto got = core.encode_with_offsets("ab \u00e9\u2581b");
    ASSERT_TRUE(got);
    std::vector<std::tuple<std::string, std::size_t, std::size_t>> spans;
    for (const ViterbiSpan& s : *got) spans.emplace_back(s.token, s.start, s.end);
    const std::vector<std::tuple<std::string, std::size_t, std::size_t>> expected = {
        {"ab", 0, 2},     {"\u2581", 2, 3}, {"<0xC3>", 3, 4}, {"<0xA9>", 3, 4}, {"<0xEE>", 4, 5}, {"<0x80>", 4, 5},
        {"<0x80>", 4, 5}, {"<0xEE>", 4, 5}, {"<0x80>", 4, 5}, {"<0x81>", 4, 5}, {"b", 5, 6}};
    EXPECT_EQ(spans, expected);
    // The mark stays in the same span as "a", so no span may end past the text's two characters.
    auto composed = core.encode_with_offsets("a\u0301");  // NFKC leaves it, but snapping keeps it whole
    ASSERT_TRUE(composed);
    for (const ViterbiSpan& s : *composed) EXPECT_LE(s.end, 2u);
    // A core whose space_char is U+E000 also fails encode_with_offsets.
    TokenizerCore reserved;
    reserved.space_char = U'\uE000';
    EXPECT_FALSE(reserved.encode_with_offsets("a"));
}
