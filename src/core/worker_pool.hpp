// The process-wide data-parallel worker pool: created on first use, sized to
// the processors this process may use (affinity and cgroup quota, or the
// QUILLSTEM_NUM_THREADS environment variable), the calling thread works too,
// and a child process after fork() gets a fresh pool.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "error.hpp"

namespace quillstem {

// Number of workers the pool has (or would have), the caller included.
std::size_t pool_size();

// Runs body(i) for every i in [0, n) on the pool and returns when all are
// done. Calls from inside a worker are safe (the caller always helps).
// [0, n) is cut into share_count(n) contiguous shares; the caller starts on
// share 0, each worker on a share of its own, every thread works its share
// front to back and then takes what is left of the others from their backs.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// The shares parallel_for(n, ...) cuts [0, n) into: share s starts at
// share_begin(n, s, count) and ends where share s + 1 starts (n for the last).
std::size_t share_count(std::size_t n);
inline std::size_t share_begin(std::size_t n, std::size_t s, std::size_t count) {
    return s * (n / count) + (s < n % count ? s : n % count);  // the first n % count shares get one more
}

// The first-failure rule of a parallel batch: runs per_item(i) -> Result<T>
// for every i in [0, n) on the pool and hands each success to keep(i, T&&)
// on the thread that made it. The first failing item's error is returned;
// once an item has failed, no thread starts another item or keeps a result.
template <typename F, typename Keep>
Status parallel_try_for(std::size_t n, F&& per_item, Keep&& keep);

// parallel_try_for collecting the results in input order.
template <typename T, typename F>
Result<std::vector<T>> parallel_map(std::size_t n, F&& per_item);

}  // namespace quillstem

#include "worker_pool_impl.hpp"
