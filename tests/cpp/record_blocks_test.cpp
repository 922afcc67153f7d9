#include "cache/record_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace quillstem {
namespace {

struct Record {
    void* p;
    std::size_t bytes;
    unsigned char fill;
};

Record make(std::mt19937& rng) {
    // Mostly small, some past what a block takes.
    const std::size_t bytes = rng() % 16 == 0 ? 1 + rng() % 8192 : 1 + rng() % 200;
    const auto fill = static_cast<unsigned char>(rng());
    Record r{allocate_record(bytes), bytes, fill};
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.p) % 8, 0u);
    std::memset(r.p, fill, bytes);
    return r;
}

bool intact(const Record& r) {
    const auto* p = static_cast<const unsigned char*>(r.p);
    for (std::size_t i = 0; i < r.bytes; ++i)
        if (p[i] != r.fill) return false;
    return true;
}

// Records made on two threads are freed in random order, half of them by
// the other thread (as an emptying of the shared cache does), while both
// keep making more: every live record keeps its bytes, so none overlap and
// no block goes while a record in it lives. (The sanitizers watch the
// blocks' counts and frees.)
TEST(RecordBlocks, RecordsLiveUntilFreedByAnyThread) {
    std::vector<Record> made[2];
    auto work = [&](int t) {
        std::mt19937 rng(11 + t);
        std::vector<Record>& mine = made[t];
        for (int i = 0; i < 60000; ++i) {
            mine.push_back(make(rng));
            if (rng() % 3 == 0) {
                std::size_t k = rng() % mine.size();
                ASSERT_TRUE(intact(mine[k]));
                free_record(mine[k].p, mine[k].bytes);
                mine[k] = mine.back();
                mine.pop_back();
            }
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    // Thread 0's records freed on this thread and on a new one, after their
    // thread has ended.
    std::thread c([&] {
        for (std::size_t i = 0; i < made[0].size(); i += 2) {
            ASSERT_TRUE(intact(made[0][i]));
            free_record(made[0][i].p, made[0][i].bytes);
        }
    });
    for (std::size_t i = 1; i < made[0].size(); i += 2) {
        ASSERT_TRUE(intact(made[0][i]));
        free_record(made[0][i].p, made[0][i].bytes);
    }
    c.join();
    for (const Record& r : made[1]) {
        ASSERT_TRUE(intact(r));
        free_record(r.p, r.bytes);
    }
}

}  // namespace
}  // namespace quillstem
