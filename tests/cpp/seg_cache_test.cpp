// The word cache's shared map (SegTable) and its store policy (SegCache),
// each against a std::map model.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cache/seg_cache.hpp"
#include "cache/seg_table.hpp"

using namespace quillstem;

namespace {

using Key = std::pair<bool, std::string>;

// The word as byte tokens, each with the id `id` (any word's segmentation
// can take this form).
SharedSegments list_of(bool flag, const std::string& word, std::uint32_t id) {
    std::vector<ViterbiSpan> spans;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < word.size(); ++i) {
        const auto b = static_cast<unsigned char>(word[i]);
        spans.push_back({std::string{'<', '0', 'x', kHex[b >> 4], kHex[b & 15], '>'}, id, i, i + 1});
    }
    return CachedWord::make(flag, word, spans);
}

// Keys of every length class the compare handles (0, 1..3, 4..7, 8..16,
// longer, longer than a block of entries), over a small alphabet so that
// many share prefixes and lengths; most words come with both flags.
std::vector<Key> key_pool(std::size_t words, std::mt19937& rng) {
    const std::size_t lengths[] = {0, 1, 2, 3, 5, 7, 8, 11, 16, 17, 40, 1024};
    std::vector<Key> keys;
    for (std::size_t i = 0; i < words; ++i) {
        std::string w;
        std::size_t n = lengths[rng() % std::size(lengths)];
        for (std::size_t k = 0; k < n; ++k) w += static_cast<char>('a' + rng() % 3);
        keys.emplace_back(false, w);
        if (rng() % 4 != 0) keys.emplace_back(true, w);
    }
    for (bool flag : {false, true}) keys.emplace_back(flag, std::string(70000, 'x'));
    return keys;
}

}  // namespace

// Random adds and finds over more keys than many growths of the table
// take, with both kinds of clear halfway, against a std::map.
TEST(SegTable, MatchesMapAcrossGrowthAndClears) {
    std::mt19937 rng(11);
    const std::vector<Key> keys = key_pool(20000, rng);
    SegTable table;
    std::map<Key, SharedSegments> model;
    constexpr std::uint32_t kSteps = 150000;
    for (std::uint32_t step = 0; step < kSteps; ++step) {
        if (step == kSteps / 3 || step == 2 * kSteps / 3) {
            table.clear();
            model.clear();
        }
        const Key& key = keys[rng() % keys.size()];
        if (rng() % 3 != 0) {
            SharedSegments list = list_of(key.first, key.second, step);
            const CachedWord* offered = list.get();
            auto [entry, added] = table.try_add(std::move(list));
            auto [it, model_added] = model.try_emplace(key, entry);
            ASSERT_EQ(added, model_added) << step;
            ASSERT_EQ(entry.get(), it->second.get()) << step;
            ASSERT_EQ(list.get(), added ? nullptr : offered) << "moved from only when added";
        } else {
            const SharedSegments* found = table.find(key.first, key.second);
            auto it = model.find(key);
            ASSERT_EQ(found != nullptr, it != model.end()) << step;
            if (found) ASSERT_EQ(found->get(), it->second.get()) << step;
        }
        ASSERT_EQ(table.size(), model.size()) << step;
    }
    for (const Key& key : keys) {
        const SharedSegments* found = table.find(key.first, key.second);
        auto it = model.find(key);
        ASSERT_EQ(found != nullptr, it != model.end());
        if (found) EXPECT_EQ(found->get(), it->second.get());
    }
}

// Every record the table holds is let go on clear and when the table goes;
// entries made after a clear are whole.
TEST(SegTable, ClearAndDestructionReleaseEveryList) {
    auto word = [](std::size_t i) { return std::to_string(i) + std::string(i % 50, 'w'); };
    std::vector<SharedSegments> watched;  // the table's is then the only other reference
    auto fill = [&](SegTable& table, std::size_t n) {
        watched.clear();
        for (std::size_t i = 0; i < n; ++i) {
            SharedSegments list = list_of(i % 2 == 0, word(i), static_cast<std::uint32_t>(i));
            watched.push_back(list);
            ASSERT_TRUE(table.try_add(std::move(list)).inserted);
        }
    };
    auto all_released = [&] {
        for (const auto& w : watched)
            if (w->references() != 1) return false;
        return true;
    };
    {
        SegTable table(100);
        for (int round = 0; round < 3; ++round) {
            fill(table, 5000);
            table.clear();
            EXPECT_EQ(table.size(), 0u);
            EXPECT_TRUE(all_released()) << round;
            EXPECT_EQ(table.find(false, word(0)), nullptr);
        }
        fill(table, 5000);
        for (std::size_t i = 0; i < 5000; i += 7) {
            const SharedSegments* found = table.find(i % 2 == 0, word(i));
            ASSERT_NE(found, nullptr);
            EXPECT_EQ((*found)->word(), word(i));
            EXPECT_EQ((*found)->ids()[0], i);
        }
    }
    EXPECT_TRUE(all_released());
}

// store() against the policy written out plainly: a new key at the bound
// empties the cache first, an equal list keeps the entry, a different one
// replaces it. The stamp moves exactly when a copy could now be wrong: an
// entry replaced, the cache cleared, or emptied for room after a change of
// vocabulary.
// Run with a limit below the room a stripe takes at a time, and with one
// above what all stripes take at once.
void check_store_policy(unsigned seed, std::size_t words, std::size_t kMax, int steps) {
    std::mt19937 rng(seed);
    std::vector<Key> keys = key_pool(words, rng);
    SegCache cache(4);
    std::map<Key, SharedSegments> model;
    bool stored = false;  // since the stamp last moved
    bool vocabulary_changed = false;
    for (int step = 0; step < steps; ++step) {
        const std::uint64_t stamp = cache.current_stamp();
        bool moved = false;
        const Key& key = keys[rng() % keys.size()];
        const unsigned op = rng() % 100;
        if (op < 60) {
            SharedSegments list = list_of(key.first, key.second, static_cast<std::uint32_t>(rng() % 3));
            cache.store(list, kMax);
            stored = true;
            auto it = model.find(key);
            if (it == model.end()) {
                if (model.size() >= kMax) {
                    model.clear();
                    moved = std::exchange(vocabulary_changed, false);
                }
                model.emplace(key, list);
            } else if (!it->second->same_segments(*list)) {
                it->second = list;
                moved = true;
            }
        } else if (op < 97) {
            auto it = model.find(key);
            ASSERT_EQ(cache.lookup(key.first, key.second).get(), it == model.end() ? nullptr : it->second.get())
                << step;
        } else if (op < 99) {
            cache.vocabulary_changed();  // heeded only once something was stored
            vocabulary_changed = vocabulary_changed || stored;
        } else {
            cache.clear();
            model.clear();
            moved = true;
            stored = vocabulary_changed = false;
        }
        ASSERT_EQ(cache.size(), model.size()) << step;
        ASSERT_EQ(cache.current_stamp() != stamp, moved) << step;
    }
}

TEST(SegCache, StorePolicyMatchesModel) {
    check_store_policy(5, 20, 16, 20000);
    check_store_policy(6, 1500, 1500, 60000);
}
