// Encoding a batch on the worker pool and making its results into Python
// lists while the pool is still at work.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "binding.hpp"
#include "worker_pool.hpp"

namespace quillstem::py {

// Native batches below this size stay on the calling thread with the lock held.
constexpr std::size_t kParallelBatchMin = 32;

// Runs encode(i) -> Result<Slot> for every i in [0, n) on the pool with the
// interpreter lock released, and returns the list of to_item(slot) -> Ref in
// input order. Call with the lock held. The first failure (one of the failing
// items) is raised and no list is returned; the rest of the batch is skipped
// (the pool's first-failure rule, parallel_try_for).
//
// Making the Python objects is the serial part of a batch: the calling
// thread makes them for finished texts between its own texts, while the
// other threads go on encoding. Each thread works through its share of the
// batch front to back (see parallel_for), so the finished texts lie at the
// front of each share's part not yet made into objects.
template <typename Encode, typename ToItem>
Ref batch_lists(std::size_t n, Encode&& encode, ToItem&& to_item) {
    using Slot = typename std::invoke_result_t<Encode&, std::size_t>::value_type;
    std::vector<std::optional<Slot>> slots(n);
    std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[n]);
    for (std::size_t i = 0; i < n; ++i) ready[i].store(false, std::memory_order_relaxed);

    Ref outer = new_list(n);
    const std::size_t shares = share_count(n);
    std::vector<std::size_t> cursor(shares), limit(shares);  // a share's first text without an item, its end
    for (std::size_t s = 0; s < shares; ++s) {
        cursor[s] = share_begin(n, s, shares);
        limit[s] = s + 1 < shares ? share_begin(n, s + 1, shares) : n;
    }
    // The cyclic collector walks every list made here at least once. Left
    // alone it runs every few hundred lists and walks most of them twice
    // (its middle generation fills within the batch); held off for the whole
    // call, it walks them all in one go after the batch, under the lock, while
    // no other thread has work. So it is held off while a run of lists is
    // made, except for the first list of the first run after a quarter of
    // the batch has been made since it last had the chance: that list sets it
    // off (its threshold long passed), and it walks those lists once while
    // the other threads go on encoding. (From Python 3.12 on, a collection is only
    // scheduled there, and runs after the call, as if it had been held off.)
    const std::size_t collect_every = std::max<std::size_t>(n / 4, 1024);
    std::size_t made_since_collect = 0;
    // may_collect: another thread may still be encoding, so a collection
    // would overlap with it (the calling thread's alone).
    auto convert_ready = [&](bool may_collect) {
        std::optional<GcPause> pause;
        if (!may_collect || made_since_collect < collect_every) pause.emplace();
        for (std::size_t s = 0; s < shares; ++s) {
            for (std::size_t& i = cursor[s]; i < limit[s] && ready[i].load(std::memory_order_acquire); ++i) {
                list_set(outer.get(), i, to_item(*slots[i]));
                slots[i].reset();
                if (!pause) {  // the collection is done; none more in this run
                    pause.emplace();
                    made_since_collect = 0;
                }
                ++made_since_collect;
            }
        }
    };
    constexpr std::size_t kConvertRun = 32;  // texts ready before the lock is taken back
    auto run_ready = [&] {
        for (std::size_t s = 0; s < shares; ++s) {
            const std::size_t i = cursor[s];
            if (i == limit[s]) continue;
            const std::size_t probe = std::min(limit[s] - 1, i + kConvertRun - 1);
            if (ready[i].load(std::memory_order_acquire) && ready[probe].load(std::memory_order_acquire)) return true;
        }
        return false;
    };
    // With no other thread to overlap, the objects are made at the end.
    const std::thread::id caller = pool_size() > 1 ? std::this_thread::get_id() : std::thread::id();
    Status st;
    {
        GilRelease release;
        st = parallel_try_for(n, encode, [&](std::size_t i, Slot&& slot) {
            slots[i].emplace(std::move(slot));
            ready[i].store(true, std::memory_order_release);
            if (std::this_thread::get_id() == caller && run_ready()) release.with_lock([&] { convert_ready(true); });
        });
    }
    unwrap(std::move(st));
    // Nothing runs beside the rest: the collector waits until after the call.
    convert_ready(false);
    return outer;
}

}  // namespace quillstem::py
