// Many threads against one trie: the segmentation cache under contention
// (lookups, stores, whole-cache clears at the entry bound and on demand),
// the fused encoders, quillstem_encode on one shared handle, and fork()
// while the cache is busy. Every result
// must equal the one a single thread gets; the ThreadSanitizer build runs
// these to show that the cache lock is the only meeting point.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/cached_decode.hpp"
#include "encode/pipeline.hpp"
#include "model/viterbi.hpp"
#include "quillstem.h"
#include "worker_pool.hpp"

using namespace quillstem;

namespace {

constexpr int kThreads = 4;

// Distinct numbers give distinct words: base-5 numerals over "abcde" written
// least significant digit first, so that "ab", "bc" ... tokens match inside.
std::string word(std::size_t i) {
    std::string w;
    do {
        w += static_cast<char>('a' + i % 5);
        i /= 5;
    } while (i != 0);
    return w;
}

FastPrefixTrie letter_trie() {
    FastPrefixTrie t = FastPrefixTrie::make(std::nullopt);
    for (char c = 'a'; c <= 'e'; ++c) EXPECT_TRUE(t.insert_token(std::string(1, c), std::uint32_t(c - 'a'), -2.0));
    const char* pairs[] = {"ab", "bc", "cd", "de", "ea"};
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(t.insert_token(pairs[i], 10 + i, -3.0));
    EXPECT_TRUE(t.insert_token("abcde", 20, -4.0));
    return t;
}

bool same(const CachedWord& word, const std::vector<ViterbiSpan>& b) {
    const std::vector<ViterbiSpan> a = word.spans();
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].token != b[i].token || a[i].token_id != b[i].token_id || a[i].start != b[i].start ||
            a[i].end != b[i].end)
            return false;
    return true;
}

}  // namespace

// More distinct words than the cache holds, overlapping between threads, with
// one more thread emptying the cache now and then: every decode equals the
// direct one, lists handed out stay intact after clears, the bound holds.
TEST(Concurrency, SegCacheUnderContentionAcrossClears) {
    FastPrefixTrie trie = letter_trie();
    constexpr std::size_t kSpan = 45000, kStride = 25000;  // 145,000 distinct words in all
    std::atomic<int> mismatches{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<SharedSegments> kept;
            std::vector<std::size_t> kept_ids;
            for (std::size_t k = 0; k < kSpan; ++k) {
                std::size_t i = t * kStride + (t % 2 ? kSpan - 1 - k : k);
                bool fallback = (i % 3) != 0;
                auto r = decode_cached(word(i), trie, fallback);
                if (!r || !*r) {
                    ++mismatches;
                    continue;
                }
                if (k % 997 == 0) {
                    kept.push_back(*r);
                    kept_ids.push_back(i);
                }
            }
            // Lists received before any number of clears are still whole.
            for (std::size_t j = 0; j < kept.size(); ++j) {
                auto direct = viterbi_decode(word(kept_ids[j]), trie, (kept_ids[j] % 3) != 0, std::nullopt);
                if (!direct || !same(*kept[j], *direct)) ++mismatches;
            }
        });
    }
    std::thread clearer([&] {
        while (!done.load()) {
            trie.clear_seg_cache();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            (void)trie.seg_cache_len();
        }
    });
    for (auto& th : threads) th.join();
    done = true;
    clearer.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_LE(trie.seg_cache_len(), kMaxCacheEntries);
    // Whatever the cache kept is what a direct decode gives.
    for (std::size_t i = 0; i < 4 * kStride + kSpan; i += 101) {
        auto cached = decode_cached(word(i), trie, true);
        auto direct = viterbi_decode(word(i), trie, true, std::nullopt);
        ASSERT_TRUE(cached && direct);
        EXPECT_TRUE(same(**cached, *direct)) << word(i);
    }
}

// Threads hitting the same few words at once: both sides of every race
// between two misses on one key, and hits while the entry is replaced.
TEST(Concurrency, SameWordsRaceToTheCache) {
    FastPrefixTrie trie = letter_trie();
    std::vector<std::vector<ViterbiSpan>> expected;
    for (std::size_t i = 0; i < 64; ++i) expected.push_back(*viterbi_decode(word(i), trie, true, std::nullopt));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                if (round % 50 == 0) trie.clear_seg_cache();
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    auto r = decode_cached(word(i), trie, true);
                    if (!r || !same(**r, expected[i])) ++mismatches;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_LE(trie.seg_cache_len(), expected.size());
}

// Threads that start walking a trie at once build its walking form while
// they walk (one of them does, the others walk the edge table meanwhile):
// every decode equals the one of an identical trie decoded alone.
TEST(Concurrency, WalksBuildTheWalkingFormWhileWalking) {
    auto make = [] {
        FastPrefixTrie t = letter_trie();
        for (std::size_t i = 0; i < 3000; ++i)
            EXPECT_TRUE(t.insert_token(word(i * 7 + 3), static_cast<std::uint32_t>(100 + i), -1.0 - double(i % 13)));
        return t;
    };
    FastPrefixTrie alone = make();
    FastPrefixTrie shared = make();
    ASSERT_FALSE(shared.walks_prepared());
    std::vector<std::vector<ViterbiSpan>> expected;
    for (std::size_t i = 0; i < 2000; ++i)
        expected.push_back(*viterbi_decode(word(i * 11) + word(i), alone, true, std::nullopt));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < expected.size(); ++k) {
                const std::size_t i = (k + t * 500) % expected.size();
                auto r = viterbi_decode(word(i * 11) + word(i), shared, true, std::nullopt);
                if (!r || *r != expected[i]) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(shared.walks_prepared());
}

// The fused encoders from plain threads and from the worker pool at once,
// all on one trie and cache.
TEST(Concurrency, FusedEncodersShareOneTrie) {
    FastPrefixTrie trie = letter_trie();
    ASSERT_TRUE(trie.insert_token("\u2581", 30, -1.0));
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 300; ++i)
        texts.push_back(word(i) + " " + word(i * 7 + 1) + "  " + word(i * 13) + (i % 2 ? "" : " \u00e9!"));
    NormalizeOptions opts;
    std::vector<std::vector<std::uint32_t>> expected_ids;
    std::vector<std::vector<std::string>> expected_tokens;
    {
        FastPrefixTrie fresh = letter_trie();
        ASSERT_TRUE(fresh.insert_token("\u2581", 30, -1.0));
        for (const auto& s : texts) {
            // Byte tokens have no ids here: texts with the accent fail the
            // ids form, the others succeed.
            auto ids = encode_text_native_ids_inner(s, fresh, true, opts);
            ASSERT_EQ(ids.has_value(), s.find('!') == std::string::npos) << s;
            expected_ids.push_back(ids ? *ids : std::vector<std::uint32_t>{});
            expected_tokens.push_back(*encode_text_native_inner(s, fresh, true, opts));
        }
    }
    std::atomic<int> mismatches{0};
    auto check = [&](std::size_t i) {
        auto ids = encode_text_native_ids_inner(texts[i], trie, true, opts);
        if ((ids ? *ids : std::vector<std::uint32_t>{}) != expected_ids[i]) ++mismatches;
        auto toks = encode_text_native_inner(texts[i], trie, true, opts);
        if (!toks || *toks != expected_tokens[i]) ++mismatches;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (std::size_t i = 0; i < texts.size(); ++i) check(i);
        });
    parallel_for(texts.size(), check);
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Encoders keep their own copies of cache entries; clears from another
// thread, many distinct words (tables that grow and sweep) and the same
// words from every thread must never give a text other ids.
TEST(Concurrency, EncodersAcrossClearsFromAnotherThread) {
    FastPrefixTrie trie = letter_trie();
    ASSERT_TRUE(trie.insert_token("\u2581", 30, -1.0));
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 400; ++i) {
        std::string s;
        for (std::size_t w = 0; w < 40; ++w) s += word((i * 40 + w) % 6000) + " ";
        texts.push_back(s);
    }
    NormalizeOptions opts;
    std::vector<std::vector<std::uint32_t>> expected;
    {
        FastPrefixTrie fresh = letter_trie();
        ASSERT_TRUE(fresh.insert_token("\u2581", 30, -1.0));
        for (const auto& s : texts) expected.push_back(*encode_text_native_ids_inner(s, fresh, true, opts));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::thread clearer([&] {
        while (!stop.load()) {
            trie.clear_seg_cache();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (std::size_t k = 0; k < texts.size(); ++k) {
                    std::size_t i = (k + static_cast<std::size_t>(t) * 97) % texts.size();
                    auto ids = encode_text_native_ids_inner(texts[i], trie, true, opts);
                    if (!ids || *ids != expected[i]) ++mismatches;
                }
        });
    for (auto& th : threads) th.join();
    stop = true;
    clearer.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// quillstem_encode on one handle from several threads while the distinct
// words pass the cache bound several times over.
TEST(Concurrency, FlatEncodeAcrossCacheClears) {
    const char* vocab = R"([["<|unk|>", 0, 0], ["a", -2, 1], ["b", -2, 2], ["c", -2, 3], ["d", -2, 4], ["e", -2, 5],)"
                        R"( ["ab", -3, 6], ["cd", -3, 7], ["\u2581", -1, 8], ["\u2581a", -2.5, 9]])";
    struct Deleter {
        void operator()(TokenizerHandle* h) const { quillstem_destroy(h); }
    };
    std::unique_ptr<TokenizerHandle, Deleter> shared(quillstem_create(vocab)), fresh(quillstem_create(vocab));
    ASSERT_TRUE(shared && fresh);
    auto encode = [](TokenizerHandle* h, const std::string& text, std::vector<std::uint32_t>& out) {
        std::uint32_t* ids = nullptr;
        std::size_t n = 0;
        std::int32_t rc = quillstem_encode(h, text.data(), text.size(), &ids, &n);
        out.assign(ids, ids + n);
        quillstem_free_tokens(ids, n);
        return rc;
    };
    // 2,000 texts of 60 distinct words each: 120,000 distinct words.
    constexpr std::size_t kTexts = 2000, kWords = 60;
    auto text = [&](std::size_t i) {
        std::string s;
        for (std::size_t w = 0; w < kWords; ++w) s += word(i * kWords + w) + (w % 4 ? " " : " x? ");
        return s;
    };
    std::vector<std::vector<std::uint32_t>> expected(kTexts);
    for (std::size_t i = 0; i < kTexts; ++i) ASSERT_EQ(encode(fresh.get(), text(i), expected[i]), 0);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::uint32_t> got;
            for (std::size_t k = 0; k < kTexts; k += 2) {
                std::size_t i = (k + t * 500) % kTexts;
                if (encode(shared.get(), text(i), got) != 0 || got != expected[i]) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// A child forked while other threads store into a cache must find the cache
// lock free and the map whole: its own decodes finish and agree.
TEST(Concurrency, ForkWhileCacheIsBusy) {
    FastPrefixTrie trie = letter_trie();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = t * 1000000; !stop.load(); ++i) (void)decode_cached(word(i), trie, true);
        });
    int bad = 0;
    for (int round = 0; round < 8 && bad == 0; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pid_t pid = fork();
        if (pid == 0) {
            alarm(60);  // a hung child ends itself
            bool ok = true;
            for (std::size_t i = 0; i < 2000; ++i) {
                auto r = decode_cached(word(i), trie, true);
                auto direct = viterbi_decode(word(i), trie, true, std::nullopt);
                ok = ok && r && direct && same(**r, *direct);
            }
            _exit(ok ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
    }
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad, 0) << "a child failed or hung after fork";
}

// This program holds the core twice: linked in, and inside libquillstem.so.
// With caches alive in both copies, fork() must take and give back each
// copy's locks exactly once; registering one copy's fork handlers twice made
// the forking thread wait on a lock it already held.
TEST(Concurrency, ForkWithCachesInBothCopiesOfTheCore) {
    alarm(120);  // a hang in fork() ends the run instead of stalling it
    FastPrefixTrie trie = letter_trie();
    ASSERT_TRUE(decode_cached("abc", trie, true));
    TokenizerHandle* h = quillstem_create(R"([["<|unk|>", 0, 0], ["a", -1, 1]])");
    ASSERT_NE(h, nullptr);
    std::uint32_t* ids = nullptr;
    std::size_t n = 0;
    ASSERT_EQ(quillstem_encode(h, "a a", 3, &ids, &n), 0);
    quillstem_free_tokens(ids, n);
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = quillstem_encode(h, "a", 1, &ids, &n) == 0 && n == 1 && ids[0] == 1;
        _exit(ok && decode_cached("abcd", trie, true) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    quillstem_destroy(h);
    alarm(0);
}
