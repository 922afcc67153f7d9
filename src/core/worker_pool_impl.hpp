// Template part of worker_pool.hpp.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace quillstem {

template <typename F, typename Keep>
Status parallel_try_for(std::size_t n, F&& per_item, Keep&& keep) {
    std::atomic<bool> stop{false};
    // The failure record: claimed once by a strong compare-exchange, which
    // never waits and, unlike try_lock, cannot fail spuriously (a spurious
    // miss would leave a failed item's slot empty with no error recorded).
    std::atomic<bool> failure_claimed{false};
    std::optional<CoreError> failure;
    parallel_for(n, [&](std::size_t i) {
        if (stop.load(std::memory_order_relaxed)) return;
        auto r = per_item(i);
        if (!r) {
            // The first failing item records its error; later ones are dropped.
            bool expected = false;
            if (failure_claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
                failure.emplace(std::move(r.error()));
            stop.store(true, std::memory_order_relaxed);
            return;
        }
        if (stop.load(std::memory_order_relaxed)) return;  // the batch fails anyway
        keep(i, std::move(*r));
    });
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

template <typename T, typename F>
Result<std::vector<T>> parallel_map(std::size_t n, F&& per_item) {
    std::vector<std::optional<T>> slots(n);
    Status st = parallel_try_for(n, per_item, [&](std::size_t i, T&& value) { slots[i].emplace(std::move(value)); });
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

}  // namespace quillstem
