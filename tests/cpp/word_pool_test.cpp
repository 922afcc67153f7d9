#include "cache/word_pool.hpp"
#include "sanitizers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace quillstem {
namespace {

// Under the address sanitizer the pool keeps freed pieces out of use.
constexpr bool kQuarantine = kAddressSanitizer;

// Random sizes (some past the largest piece), freed and reused at random:
// every live piece keeps the bytes written into it, so no two live pieces
// overlap and a freed piece is handed out again only once.
TEST(WordPool, LivePiecesNeverOverlap) {
    WordPool pool;
    std::mt19937 rng(7);
    struct Live {
        unsigned char* p;
        std::size_t n;
        unsigned char fill;
    };
    std::vector<Live> live;
    for (int step = 0; step < 200000; ++step) {
        if (!live.empty() && rng() % 3 == 0) {
            const std::size_t i = rng() % live.size();
            const Live l = live[i];
            for (std::size_t k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill) << step;
            pool.deallocate(l.p, l.n);
            live[i] = live.back();
            live.pop_back();
            continue;
        }
        const std::size_t n = rng() % 20 == 0 ? 1 + rng() % 3000 : 1 + rng() % 200;
        auto* p = static_cast<unsigned char*>(pool.allocate(n));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        const auto fill = static_cast<unsigned char>(step);
        std::memset(p, fill, n);
        live.push_back({p, n, fill});
    }
    for (const Live& l : live) {
        for (std::size_t k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill);
        pool.deallocate(l.p, l.n);
    }
    EXPECT_GT(pool.block_bytes(), 0u);
}

// Freed pieces are reused before the pool takes more memory.
TEST(WordPool, FreedPiecesAreReused) {
    if (kQuarantine) GTEST_SKIP() << "freed pieces are quarantined under the address sanitizer";
    WordPool pool;
    std::vector<void*> pieces;
    for (int i = 0; i < 10000; ++i) pieces.push_back(pool.allocate(40));
    const std::size_t held = pool.block_bytes();
    for (int round = 0; round < 5; ++round) {
        for (void* p : pieces) pool.deallocate(p, 40);
        for (void*& p : pieces) p = pool.allocate(33);  // the same 48-byte class
    }
    EXPECT_EQ(pool.block_bytes(), held);
    for (void* p : pieces) pool.deallocate(p, 33);
}

}  // namespace
}  // namespace quillstem
