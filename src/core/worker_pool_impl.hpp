// Template part of worker_pool.hpp.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace quillstem {

template <typename T, typename F>
Result<std::vector<T>> parallel_map(std::size_t n, F&& per_item) {
    std::vector<std::optional<T>> slots(n);
    std::atomic<bool> stop{false};
    std::mutex failure_lock;  // only ever taken by try_lock
    std::optional<CoreError> failure;
    parallel_for(n, [&](std::size_t i) {
        if (stop.load(std::memory_order_relaxed)) return;
        Result<T> r = per_item(i);
        if (r) {
            slots[i].emplace(std::move(*r));
            return;
        }
        // Whoever gets the lock first records its error; a busy lock means
        // another failure is being recorded, so this one is dropped.
        if (failure_lock.try_lock()) {
            if (!failure) failure.emplace(std::move(r.error()));
            failure_lock.unlock();
        }
        stop.store(true, std::memory_order_relaxed);
    });
    if (failure) return std::unexpected(std::move(*failure));
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

}  // namespace quillstem
