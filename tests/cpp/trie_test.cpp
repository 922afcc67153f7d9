#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <pthread.h>

#include "trie.hpp"

using namespace quillstem;

TEST(Trie, InsertRejectsEmptyAndNonFinite) {
    FastPrefixTrie t = FastPrefixTrie::make(std::nullopt);
    auto nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(t.insert_token("", std::nullopt, nan).error().message, "token must not be empty");
    for (double bad : {nan, double(INFINITY), -double(INFINITY)})
        EXPECT_EQ(t.insert_token("a", 1, bad).error().message, "log_p must be finite");
    EXPECT_TRUE(t.insert_token("a", 1, 0.0));
    EXPECT_TRUE(t.insert_token("b", 2, 2.5));
}

TEST(Trie, PrefixSearchHonoursLimitAndIntermediateNodes) {
    FastPrefixTrie t = FastPrefixTrie::make(std::nullopt);
    ASSERT_TRUE(t.insert_token("abc", 3, -3.0));
    EXPECT_FALSE(t.exact_metadata("ab"));
    auto r = t.common_prefix_search_ascii("abcd", 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].token, "abc");
    EXPECT_EQ(r[0].char_length, 3u);
    ASSERT_TRUE(t.insert_token("a", 1, -1.0));
    ASSERT_TRUE(t.insert_token("ab", 2, -2.0));
    t.set_max_subword_len(2);
    EXPECT_EQ(t.common_prefix_search_ascii("abcd", 0).size(), 2u);
    EXPECT_TRUE(t.exact_metadata("abc"));  // exact lookup ignores the limit
    t.set_max_subword_len(0);
    EXPECT_TRUE(t.common_prefix_search_ascii("abcd", 0).empty());
    t.set_max_subword_len(std::nullopt);
    auto all = t.common_prefix_search_chars(U"abcd", 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].token, "a");
    EXPECT_EQ(all[2].token, "abc");
    EXPECT_TRUE(t.common_prefix_search_ascii("abcd", 4).empty());
}

TEST(Trie, LastInsertionWinsAndNonAscii) {
    FastPrefixTrie t;
    ASSERT_TRUE(t.insert_token("x", 5, -1.0));
    ASSERT_TRUE(t.insert_token("x", std::nullopt, -4.0));
    auto m = t.exact_metadata("x");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->token_id);
    EXPECT_EQ(m->log_p, -4.0);
    ASSERT_TRUE(t.insert_token("\xC3\xA9", 9, -1.0));  // é
    EXPECT_TRUE(t.exact_metadata("\xC3\xA9"));
    auto r = t.common_prefix_search_chars(U"\u00E9a", 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].char_length, 1u);
    EXPECT_FALSE(t.exact_metadata(""));
}

TEST(Trie, CacheLengthAndClear) {
    FastPrefixTrie t = FastPrefixTrie::make(std::nullopt);
    EXPECT_EQ(t.seg_cache_len(), 0u);
    t.seg_cache().store(true, "w", std::make_shared<const SegmentList>(), 100000);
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
    ASSERT_EQ(pthread_create(&th, &attr, work, &outcome), 0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(outcome.found);
}
