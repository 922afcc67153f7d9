// Storage for the id lists of one batch, filled by several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace quillstem {

namespace detail {
// A thread's region of an arena, tagged with the arena it belongs to; the
// tag is unique per arena, so a region left over from an ended batch is
// never mistaken for one of a later arena.
struct IdArenaRegion {
    std::uint64_t arena = 0;
    std::uint32_t* next = nullptr;
    std::uint32_t* end = nullptr;
};
inline thread_local IdArenaRegion id_arena_region;
}  // namespace detail

// A batch's id lists packed into large blocks: each encoding thread takes a
// region of its own and copies its texts' ids in one after another, so a
// text costs no allocation (and no free on another thread) and the whole
// batch is released at once when the arena goes.
class IdArena {
public:
    IdArena() = default;
    IdArena(const IdArena&) = delete;
    IdArena& operator=(const IdArena&) = delete;

    // Copies `ids` in; the result stays valid until the arena is destroyed.
    std::span<const std::uint32_t> add(std::span<const std::uint32_t> ids) {
        if (ids.size() > kRegionIds / 4) return {own_block(ids.size(), ids), ids.size()};
        Region& r = detail::id_arena_region;
        if (r.arena != id_ || static_cast<std::size_t>(r.end - r.next) < ids.size()) claim(r);
        std::uint32_t* at = r.next;
        if (!ids.empty()) std::memcpy(at, ids.data(), ids.size_bytes());
        r.next += ids.size();
        return {at, ids.size()};
    }

private:
    static constexpr std::size_t kRegionIds = std::size_t{1} << 15;  // 128 KiB

    using Region = detail::IdArenaRegion;

    // A new region for the calling thread; what was left of its old one
    // stays unused.
    void claim(Region& r) {
        std::uint32_t* begin = own_block(kRegionIds, {});
        r = Region{id_, begin, begin + kRegionIds};
    }

    // A block of n ids holding a copy of `ids` at its start (uninitialised
    // past it), kept until the arena goes.
    std::uint32_t* own_block(std::size_t n, std::span<const std::uint32_t> ids) {
        std::unique_ptr<std::uint32_t[]> block(new std::uint32_t[n]);
        std::uint32_t* begin = block.get();
        if (!ids.empty()) std::memcpy(begin, ids.data(), ids.size_bytes());
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.push_back(std::move(block));
        return begin;
    }

    static std::uint64_t next_id() noexcept {
        static std::atomic<std::uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
    }

    const std::uint64_t id_ = next_id();
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::uint32_t[]>> blocks_;
};

}  // namespace quillstem
