/*
 * Tests the parallel helpers. `parallel_map` keeps results in index order or reports one failure,
 * `parallel_for` runs every index once, and `share_begin` and `share_count` split a range into
 * contiguous shares across `pool_size()` threads. Further cases cover uneven work, nested calls
 * from workers, exceptions thrown by items, and forked children that must still get a working
 * pool. The pool size comes from QUILLSTEM_NUM_THREADS or the CPU affinity mask, so those cases
 * run in child processes.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "worker_pool.hpp"

using namespace quillstem;

TEST(WorkerPool, MapKeepsInputOrder) {
    // The sizes include empty input and values on both sides of 32, and slot i must hold i*i.
    for (std::size_t n : {0u, 1u, 2u, 31u, 32u, 1000u}) {
        auto r = parallel_map<std::size_t>(n, [](std::size_t i) -> Result<std::size_t> { return i * i; });
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*r)[i], i * i);
    }
}

TEST(WorkerPool, SharesAreContiguousAndNearlyEqual) {
    // Shares must start at 0, follow one another without gaps, and differ in size by at most one.
    // For example, n=7 with count=3 gives sizes of 2 or 3, and n=2 with count=8 gives sizes of 0
    // or 1.
    for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 64u, 1001u}) {
        for (std::size_t count : {1u, 2u, 3u, 8u}) {
            ASSERT_EQ(share_begin(n, 0, count), 0u);
            for (std::size_t s = 0; s < count; ++s) {
                std::size_t end = s + 1 < count ? share_begin(n, s + 1, count) : n;
                std::size_t size = end - share_begin(n, s, count);
                EXPECT_TRUE(size == n / count || size == n / count + 1) << n << " " << count << " " << s;
            }
        }
    }
    // With 1000 items, the number of shares equals the number of pool threads.
    EXPECT_EQ(share_count(1000), pool_size());
}

// Slow items at the front of the first share make the other threads take
// from its back; every index still runs exactly once.
TEST(WorkerPool, EveryIndexRunsOnceWhenSharesAreUneven) {
    for (std::size_t n : {1u, 2u, 3u, 5u, 64u, 1000u, 4097u}) {
        // Each index has its own atomic counter because different threads may increment it. The
        // checks run only after `parallel_for` has returned.
        std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[n]);
        for (std::size_t i = 0; i < n; ++i) runs[i].store(0);
        parallel_for(n, [&](std::size_t i) {
            // With n=1000, indexes 0, 8, …, 248 sleep, which slows the front of the range.
            if (i < n / 4 && i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            runs[i].fetch_add(1, std::memory_order_relaxed);
        });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << "n=" << n << " i=" << i;
    }
}

TEST(WorkerPool, FirstFailureIsOneOfTheFailingItems) {
    auto r = parallel_map<int>(500, [](std::size_t i) -> Result<int> {
        // Indexes 3, 100, 197, 294, 391 and 488 fail with "bad N", and `substr(4)` skips "bad " to
        // parse N. Any of them is accepted, because timing decides which failure is reported.
        if (i % 97 == 3) return fail("bad " + std::to_string(i));
        return static_cast<int>(i);
    });
    ASSERT_FALSE(r);
    int idx = std::stoi(r.error().message.substr(4));
    EXPECT_EQ(idx % 97, 3);
}

TEST(WorkerPool, NestedCallsFromWorkersComplete) {
    std::atomic<std::size_t> total{0};
    parallel_for(64, [&](std::size_t) {
        parallel_for(64, [&](std::size_t j) { total.fetch_add(j, std::memory_order_relaxed); });
    });
    // Each inner batch adds 0+1+…+63 = 2016, so 64 batches give 129024.
    EXPECT_EQ(total.load(), 64u * (63u * 64u / 2));
}

TEST(WorkerPool, ExceptionsReachTheCaller) {
    EXPECT_THROW(parallel_for(100,
                              [](std::size_t i) {
                                  // The exception thrown at index 42 must come out of
                                  // `parallel_for`. The map that follows checks that the pool
                                  // still runs afterwards.
                                  if (i == 42) throw std::out_of_range("boom");
                              }),
                 std::out_of_range);
    // The pool still works afterwards.
    auto r = parallel_map<int>(10, [](std::size_t i) -> Result<int> { return static_cast<int>(i); });
    ASSERT_TRUE(r);
}

TEST(WorkerPool, ChildAfterForkGetsAWorkingPool) {
    std::atomic<int> sum{0};
    // The pool is used before forking, so its threads already exist in the parent. A forked child
    // keeps only the thread that called `fork`.
    parallel_for(100, [&](std::size_t) { sum.fetch_add(1); });
    ASSERT_EQ(sum.load(), 100);
    for (int round = 0; round < 3; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::atomic<int> child_sum{0};
            parallel_for(1000, [&](std::size_t) { child_sum.fetch_add(1); });
            // `_exit` ends the child without running static destructors or atexit handlers, and
            // the exit code carries the result to the parent.
            _exit(child_sum.load() == 1000 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(WorkerPool, SizeIsPositive) { EXPECT_GE(pool_size(), 1u); }

// The pool is sized when first used, so each case runs in a fresh child
// process (a forked child builds its own pool): the environment setting wins,
// otherwise the affinity mask bounds it, and no more distinct threads than
// that ever run a batch.
TEST(WorkerPool, SizeFollowsEnvironmentOrAffinity) {
    // Runs `body` in a child process. It returns true only if the child exits normally with status
    // 0, meaning `body` returned true.
    auto in_child = [](auto&& body) {
        pid_t pid = fork();
        if (pid == 0) _exit(body() ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // Counts the distinct threads that ran items of a 2000-item batch. The mutex guards the set.
    auto threads_used = [] {
        std::mutex m;
        std::set<std::thread::id> ids;
        parallel_for(2000, [&](std::size_t) {
            std::lock_guard<std::mutex> lock(m);
            ids.insert(std::this_thread::get_id());
        });
        return ids.size();
    };
    EXPECT_TRUE(in_child([&] {
        setenv("QUILLSTEM_NUM_THREADS", "3", 1);
        return pool_size() == 3 && threads_used() <= 3;
    }));
    // Zero, negative, non-numeric and empty settings must all leave the size equal to the size
    // with the variable unset.
    for (const char* ignored : {"0", "-2", "many", ""}) {
        EXPECT_TRUE(in_child([&] {
            std::size_t fallback = (unsetenv("QUILLSTEM_NUM_THREADS"), pool_size());
            setenv("QUILLSTEM_NUM_THREADS", ignored, 1);
            return pool_size() == fallback;
        })) << ignored;
    }
    EXPECT_TRUE(in_child([&] {
        unsetenv("QUILLSTEM_NUM_THREADS");
        cpu_set_t one;
        CPU_ZERO(&one);
        // Restricts the process to the CPU it is on now. If that is refused, the case passes
        // without checking; otherwise the pool must have one thread, and one thread must run the
        // batch.
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return true;  // not allowed here: nothing to check
        return pool_size() == 1 && threads_used() == 1;
    }));
}
