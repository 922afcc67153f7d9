#include "seg_cache.hpp"

#include <algorithm>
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

// Stamps are handed out once each, process-wide: a table entry tagged with
// one can never be taken for an entry of another cache or of an older state.
std::atomic<std::uint64_t> g_next_stamp{1};

std::uint64_t new_stamp() noexcept { return g_next_stamp.fetch_add(1, std::memory_order_relaxed); }

// Whether n bytes at a and b are equal; words are short, so up to 16 bytes
// take two overlapping 8-byte (or 4-byte) compares and no call.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n >= 8) {
        std::uint64_t x0, y0, x1, y1;
        std::memcpy(&x0, a, 8);
        std::memcpy(&y0, b, 8);
        std::memcpy(&x1, a + n - 8, 8);
        std::memcpy(&y1, b + n - 8, 8);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    if (n >= 4) {
        std::uint32_t x0, y0, x1, y1;
        std::memcpy(&x0, a, 4);
        std::memcpy(&y0, b, 4);
        std::memcpy(&x1, a + n - 4, 4);
        std::memcpy(&y1, b + n - 4, 4);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

inline bool CachedWord::same_key(bool flag, std::string_view word) const noexcept {
    return flag_ == flag && word_size_ == word.size() && same_bytes(this->word().data(), word.data(), word.size());
}

namespace {

// One thread's table in front of the shared caches (see lookup_local): two
// ways per set, the most recently used first, one 64-byte line per set. It
// starts small and grows while the thread keeps missing, up to room for
// about as many words as a cache holds, so that a thread encoding a large
// corpus finds nearly every word here, and one that encodes a few texts
// keeps a small table.
struct alignas(32) LocalSlot {
    std::uint64_t stamp = 0;  // 0: empty
    std::uint64_t hash = 0;
    CachedWord* word = nullptr;
};
constexpr std::size_t kFirstLocalSets = 512;
constexpr std::size_t kMaxLocalSets = 32768;

class LocalTable {
public:
    LocalTable() { resize(kFirstLocalSets); }
    LocalTable(const LocalTable&) = delete;
    LocalTable& operator=(const LocalTable&) = delete;
    ~LocalTable() {
        for (std::size_t i = 0; i < 2 * sets_; ++i) CachedWord::destroy(slots_[i].word);
    }

    LocalSlot* set(std::uint64_t hash) noexcept { return &slots_[2 * (hash & (sets_ - 1))]; }

    // The word in the set, tagged with `stamp`, or null. A hit in the second
    // way moves it to the first.
    static const CachedWord* find(LocalSlot* set, std::uint64_t stamp, std::uint64_t hash, bool flag,
                                  std::string_view word) noexcept {
        if (set[0].hash == hash && set[0].stamp == stamp && set[0].word->same_key(flag, word)) return set[0].word;
        if (set[1].hash == hash && set[1].stamp == stamp && set[1].word->same_key(flag, word)) {
            CachedWord* hit = set[1].word;
            set[1] = set[0];
            set[0] = LocalSlot{stamp, hash, hit};
            return hit;
        }
        return nullptr;
    }

    // Puts the entry first in its set; the least recently used one leaves.
    const CachedWord* remember(std::uint64_t stamp, std::uint64_t hash, bool flag, std::string_view word,
                               SharedSegments list) {
        auto fresh = CachedWord::make(flag, word, std::move(list));
        if (++misses_ > 4 * sets_ && sets_ < kMaxLocalSets) resize(std::min(sets_ * 4, kMaxLocalSets));
        LocalSlot* s = set(hash);
        CachedWord::destroy(s[1].word);  // the list it held, if any, is released here
        s[1] = s[0];
        s[0] = LocalSlot{stamp, hash, fresh.release()};
        return s[0].word;
    }

private:
    // Moves every entry to a table of `sets` sets; what finds no room leaves.
    void resize(std::size_t sets) {
        std::unique_ptr<LocalSlot[]> old = std::move(slots_);
        const std::size_t old_sets = sets_;
        slots_ = std::make_unique<LocalSlot[]>(2 * sets);
        sets_ = sets;
        misses_ = 0;
        // Second ways first, so that first ways win their new places.
        for (std::size_t way = 2; way-- > 0;) {
            for (std::size_t i = 0; i < old_sets; ++i) {
                LocalSlot& from = old[2 * i + way];
                if (from.word == nullptr) continue;
                LocalSlot* to = set(from.hash);
                CachedWord::destroy(to[1].word);
                to[1] = to[0];
                to[0] = from;
            }
        }
    }

    std::unique_ptr<LocalSlot[]> slots_;
    std::size_t sets_ = 0;
    std::size_t misses_ = 0;
};

// The calling thread's table, made on first use and freed at thread exit.
LocalTable& local_table() {
    thread_local LocalTable* table = nullptr;
    if (table != nullptr) [[likely]]
        return *table;
    thread_local std::unique_ptr<LocalTable> owner = std::make_unique<LocalTable>();
    table = owner.get();
    return *table;
}

}  // namespace

std::unique_ptr<CachedWord, void (*)(CachedWord*)> CachedWord::make(bool flag, std::string_view word,
                                                                    SharedSegments list) {
    const auto count = static_cast<std::uint32_t>(list->size());
    const std::size_t bytes = sizeof(CachedWord) + std::size_t{count} * sizeof(std::uint32_t) + word.size();
    void* raw = ::operator new(bytes);
    auto* w = new (raw) CachedWord(flag, std::move(list), count, static_cast<std::uint32_t>(word.size()));
    std::unique_ptr<CachedWord, void (*)(CachedWord*)> out(w, &CachedWord::destroy);
    auto* ids = reinterpret_cast<std::uint32_t*>(w + 1);
    const SegmentList& spans = *w->list_;
    for (std::uint32_t i = 0; i < count; ++i) {
        ids[i] = spans[i].token_id.value_or(0);
        if (!spans[i].token_id && w->first_without_id_ == count) w->first_without_id_ = i;
    }
    if (!word.empty()) std::memcpy(ids + count, word.data(), word.size());
    return out;
}

CachedWord::CachedWord(bool flag, SharedSegments list, std::uint32_t count, std::uint32_t word_size)
    : list_(std::move(list)), count_(count), word_size_(word_size), first_without_id_(count), flag_(flag) {}

void CachedWord::destroy(CachedWord* w) noexcept {
    if (w == nullptr) return;
    w->~CachedWord();
    ::operator delete(static_cast<void*>(w));
}

SegCache::SegCache() : stamp_(new_stamp()) {}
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
        stamp_.store(new_stamp(), std::memory_order_release);
        return replaced;
    }
    if (map_.size() >= max_entries) {
        map_.clear();
        stamp_.store(new_stamp(), std::memory_order_release);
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

const CachedWord* SegCache::find_local(bool flag, std::string_view word) const noexcept {
    const std::uint64_t hash = word_hash(flag, word);
    return LocalTable::find(local_table().set(hash), stamp_.load(std::memory_order_acquire), hash, flag, word);
}

const CachedWord* SegCache::lookup_local(bool flag, std::string_view word) const {
    if (const CachedWord* hit = find_local(flag, word)) return hit;
    SharedSegments found;
    std::uint64_t stamp;
    {
        std::lock_guard<ForkSafeMutex> lock(mutex_);
        found = find_locked(flag, word);
        stamp = stamp_.load(std::memory_order_relaxed);
    }
    if (!found) return nullptr;
    return local_table().remember(stamp, word_hash(flag, word), flag, word, std::move(found));
}

const CachedWord* SegCache::store_local(bool flag, std::string_view word, SharedSegments list,
                                        std::size_t max_entries) {
    SharedSegments replaced;
    std::uint64_t stamp;
    {
        std::lock_guard<ForkSafeMutex> lock(mutex_);
        replaced = store_locked(flag, word, list, max_entries);
        stamp = stamp_.load(std::memory_order_relaxed);
    }
    return local_table().remember(stamp, word_hash(flag, word), flag, word, std::move(list));
}

std::size_t SegCache::size() const {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    return map_.size();
}

void SegCache::clear() {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    map_.clear();  // keeps the bucket array, so reserved room stays
    stamp_.store(new_stamp(), std::memory_order_release);
}

}  // namespace quillstem
