#include "seg_cache.hpp"

#include <cstring>
#include <mutex>

namespace quillstem {

namespace {

// Eight bytes at a time with a multiply-xorshift mix: words are short, so
// most take one round and the tail.
[[gnu::always_inline]] inline std::uint64_t word_hash(bool flag, std::string_view word) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(word.data());
    std::size_t n = word.size();
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xFF51AFD7ED558CCDULL) ^ (flag ? 0xC2B2AE3D27D4EB4FULL : 0);
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        h = (h ^ v) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
    }
    // The last 0 to 7 bytes without a loop: two overlapping 4-byte reads
    // cover 4 to 7 bytes, the first, middle and last byte cover 1 to 3.
    std::uint64_t v = 0;
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        v = (std::uint64_t{a} << 32) | b;
    } else if (n > 0) {
        v = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1];
    }
    h = (h ^ v) * 0x94D049BB133111EBULL;
    return h ^ (h >> 29);
}

std::atomic<std::uint64_t> g_next_cache_id{1};

// One thread's table in front of the shared caches (see lookup_local).
struct LocalEntry {
    std::uint64_t cache_id = 0;  // 0: empty
    std::uint64_t epoch = 0;
    std::uint64_t hash = 0;
    bool flag = false;
    std::string word;
    SharedSegments list;
};
constexpr std::size_t kLocalSlots = 8192;

LocalEntry& local_slot(std::uint64_t hash) {
    thread_local std::vector<LocalEntry> slots(kLocalSlots);
    return slots[hash & (kLocalSlots - 1)];
}

const SegmentList* remember(LocalEntry& e, std::uint64_t cache_id, std::uint64_t epoch, std::uint64_t hash,
                            bool flag, std::string_view word, SharedSegments list) {
    e.cache_id = cache_id;
    e.epoch = epoch;
    e.hash = hash;
    e.flag = flag;
    e.word.assign(word);
    e.list = std::move(list);  // the list it held, if any, is released here
    return e.list.get();
}

}  // namespace

SegCache::SegCache() : id_(g_next_cache_id.fetch_add(1, std::memory_order_relaxed)) {}

SegCache::SegCache(std::size_t reserve_entries) : SegCache() { map_.reserve(reserve_entries); }

std::size_t SegCache::Hash::operator()(const KeyView& k) const {
    return static_cast<std::size_t>(word_hash(k.flag, k.word));
}

SharedSegments SegCache::find_locked(bool flag, std::string_view word) const {
    auto it = map_.find(KeyView{flag, word});
    return it == map_.end() ? nullptr : it->second;
}

SharedSegments SegCache::store_locked(bool flag, std::string_view word, SharedSegments list,
                                      std::size_t max_entries) {
    auto it = map_.find(KeyView{flag, word});
    if (it != map_.end()) {
        SharedSegments replaced = std::move(it->second);
        it->second = std::move(list);
        epoch_.fetch_add(1, std::memory_order_release);
        return replaced;
    }
    if (map_.size() >= max_entries) {
        map_.clear();
        epoch_.fetch_add(1, std::memory_order_release);
    }
    map_.emplace(Key{flag, std::string(word)}, std::move(list));
    return nullptr;
}

SharedSegments SegCache::lookup(bool flag, std::string_view word) const {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    return find_locked(flag, word);
}

void SegCache::store(bool flag, std::string_view word, SharedSegments list, std::size_t max_entries) {
    SharedSegments replaced;  // released after the lock is given back
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    replaced = store_locked(flag, word, std::move(list), max_entries);
}

const SegmentList* SegCache::lookup_local(bool flag, std::string_view word) const {
    const std::uint64_t hash = word_hash(flag, word);
    LocalEntry& e = local_slot(hash);
    if (e.cache_id == id_ && e.hash == hash && e.epoch == epoch_.load(std::memory_order_acquire) &&
        e.flag == flag && e.word == word)
        return e.list.get();
    SharedSegments found;
    std::uint64_t epoch;
    {
        std::lock_guard<ForkSafeMutex> lock(mutex_);
        found = find_locked(flag, word);
        epoch = epoch_.load(std::memory_order_relaxed);
    }
    if (!found) return nullptr;
    return remember(e, id_, epoch, hash, flag, word, std::move(found));
}

const SegmentList* SegCache::store_local(bool flag, std::string_view word, SharedSegments list,
                                         std::size_t max_entries) {
    const std::uint64_t hash = word_hash(flag, word);
    SharedSegments replaced;
    std::uint64_t epoch;
    {
        std::lock_guard<ForkSafeMutex> lock(mutex_);
        replaced = store_locked(flag, word, list, max_entries);
        epoch = epoch_.load(std::memory_order_relaxed);
    }
    return remember(local_slot(hash), id_, epoch, hash, flag, word, std::move(list));
}

std::size_t SegCache::size() const {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    return map_.size();
}

void SegCache::clear() {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    map_.clear();  // keeps the bucket array, so reserved room stays
    epoch_.fetch_add(1, std::memory_order_release);
}

}  // namespace quillstem
