#include "id_arena.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace quillstem {
namespace {

std::vector<std::uint32_t> run(std::uint32_t first, std::size_t n) {
    std::vector<std::uint32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Lists of every size class (empty, small, past a region, a list of its own)
// from several threads at once: each kept list still reads back as written
// once all are in, so no two overlap and none moved.
TEST(IdArena, ListsFromManyThreadsStayIntact) {
    IdArena arena;
    constexpr int kThreads = 4, kPerThread = 400;
    std::vector<std::vector<std::span<const std::uint32_t>>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::size_t n = i % 97 == 0 ? 20000 : static_cast<std::size_t>(i % 300);
                kept[t].push_back(arena.add(run(static_cast<std::uint32_t>(t * 1000000 + i), n)));
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            const std::size_t n = i % 97 == 0 ? 20000 : static_cast<std::size_t>(i % 300);
            const auto want = run(static_cast<std::uint32_t>(t * 1000000 + i), n);
            ASSERT_EQ(std::vector<std::uint32_t>(kept[t][i].begin(), kept[t][i].end()), want) << t << " " << i;
        }
}

// A thread's region belongs to one arena: lists added to a second arena, or
// to a new arena where an old one stood, never land in the other's memory.
TEST(IdArena, RegionsAreNotSharedBetweenArenas) {
    std::optional<IdArena> a(std::in_place);
    IdArena b;
    auto x = a->add(run(1, 10));
    auto y = b.add(run(100, 10));
    auto x2 = a->add(run(200, 10));
    EXPECT_EQ(std::vector<std::uint32_t>(x.begin(), x.end()), run(1, 10));
    EXPECT_EQ(std::vector<std::uint32_t>(y.begin(), y.end()), run(100, 10));
    EXPECT_EQ(std::vector<std::uint32_t>(x2.begin(), x2.end()), run(200, 10));
    a.reset();
    a.emplace();  // may reuse the old arena's address; its thread regions must not carry over
    auto z = a->add(run(300, 10));
    auto y2 = b.add(run(400, 10));
    EXPECT_EQ(std::vector<std::uint32_t>(z.begin(), z.end()), run(300, 10));
    EXPECT_EQ(std::vector<std::uint32_t>(y.begin(), y.end()), run(100, 10));
    EXPECT_EQ(std::vector<std::uint32_t>(y2.begin(), y2.end()), run(400, 10));
}

}  // namespace
}  // namespace quillstem
