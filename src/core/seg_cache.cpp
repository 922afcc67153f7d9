#include "seg_cache.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace quillstem {

namespace {

// Stamps are handed out once each, process-wide: a table entry tagged with
// one can never be taken for an entry of another cache or of an older state.
std::atomic<std::uint64_t> g_next_stamp{1};

std::uint64_t new_stamp() noexcept { return g_next_stamp.fetch_add(1, std::memory_order_relaxed); }

// One thread's table in front of the shared caches (see lookup_local and
// LocalView): a slot holds 32 bits of the word's hash and the thread's copy
// of the entry.
// The table starts small and grows while the thread keeps missing, up to
// more slots than a cache holds entries, so that a thread encoding a large
// corpus finds nearly every word here and one that encodes a few texts
// keeps a small table. Each miss also looks at a few slots further on and
// drops copies gone stale, so that lists a cache has let go of are not
// kept alive here for long.
constexpr std::size_t kWays = LocalView::kWays;
constexpr std::size_t kFirstLocalSets = 256;
constexpr std::size_t kMaxLocalSets = 32768;  // 131,072 slots, 2 MiB
constexpr std::size_t kSweepPerMiss = 1;

using detail::tag_of;

class LocalTable {
public:
    LocalTable() { resize(kFirstLocalSets); }
    LocalTable(const LocalTable&) = delete;
    LocalTable& operator=(const LocalTable&) = delete;
    ~LocalTable() {
        for (std::size_t i = 0; i < kWays * sets_; ++i) CachedWord::destroy(slots_[i].word);
        drop_held();
    }

    LocalSlot* set(std::uint64_t hash) noexcept { return &slots_[kWays * (hash & (sets_ - 1))]; }

    LocalView view() noexcept { return LocalView(slots_.get(), sets_ - 1); }

    // Makes a copy kept only until the thread's next call. Most words a
    // cold pass meets are held this way once and never again, so the copy
    // reuses the last one's block while it is large enough. The copy never
    // goes into the table and so needs no stamp cell.
    const CachedWord* hold(bool flag, std::string_view word, SharedSegments list, std::uint64_t stamp) {
        drop_held();
        const std::size_t bytes = CachedWord::bytes_for(list->size(), word.size());
        if (bytes <= held_bytes_ && !overlaps_held(word)) {
            held_ = CachedWord::make_at(held_block_.get(), flag, word, std::move(list), stamp);
            return held_;
        }
        auto block = std::make_unique_for_overwrite<std::byte[]>(bytes);  // if this throws, nothing is held
        held_ = CachedWord::make_at(block.get(), flag, word, std::move(list), stamp);
        held_block_ = std::move(block);  // the old block, which `word` may lie in, goes only now
        held_bytes_ = bytes;
        return held_;
    }

    // Puts a new copy first in its set; the last way's copy leaves.
    const CachedWord* remember(std::uint64_t hash, CachedWord::Ptr fresh) {
        sweep();
        if (++misses_ > kWays * sets_ / 2 && sets_ < kMaxLocalSets) resize(std::min(sets_ * 4, kMaxLocalSets));
        CachedWord* c = fresh.release();
        push_front(set(hash), LocalSlot{tag_of(hash), c});
        return c;
    }

private:
    static void push_front(LocalSlot* set, LocalSlot slot) noexcept {
        CachedWord::destroy(set[kWays - 1].word);  // the list it held, if any, is released here
        for (std::size_t k = kWays - 1; k > 0; --k) set[k] = set[k - 1];
        set[0] = slot;
    }

    void sweep() noexcept {
        for (std::size_t i = 0; i < kSweepPerMiss; ++i) {
            LocalSlot& s = slots_[cursor_];
            if (s.word != nullptr && s.word->stale()) {
                CachedWord::destroy(s.word);
                s = LocalSlot{};
            }
            cursor_ = (cursor_ + 1) & (kWays * sets_ - 1);
        }
    }

    // Moves every live copy to a table of `sets` sets; what finds no room leaves.
    void resize(std::size_t sets) {
        auto bigger = std::make_unique<LocalSlot[]>(kWays * sets);  // if this throws, nothing changed
        std::unique_ptr<LocalSlot[]> old = std::exchange(slots_, std::move(bigger));
        const std::size_t old_sets = sets_;
        sets_ = sets;
        misses_ = 0;
        cursor_ = 0;
        // Least recently used ways first, so that the most recent end first.
        for (std::size_t way = kWays; way-- > 0;) {
            for (std::size_t i = 0; i < old_sets; ++i) {
                CachedWord* c = old[kWays * i + way].word;
                if (c == nullptr) continue;
                if (c->stale()) {
                    CachedWord::destroy(c);
                    continue;
                }
                const std::uint64_t hash = key_hash(c->flag(), c->word());
                push_front(set(hash), LocalSlot{tag_of(hash), c});
            }
        }
    }

    void drop_held() noexcept {
        if (held_ != nullptr) held_->~CachedWord();
        held_ = nullptr;
    }
    // Whether `word` lies in the held copy's block (a caller passing the
    // held word back): the block cannot then be rebuilt in place.
    bool overlaps_held(std::string_view word) const noexcept {
        const auto p = reinterpret_cast<std::uintptr_t>(word.data());
        const auto b = reinterpret_cast<std::uintptr_t>(held_block_.get());
        return held_block_ != nullptr && p >= b && p < b + held_bytes_;
    }

    std::unique_ptr<LocalSlot[]> slots_;
    std::unique_ptr<std::byte[]> held_block_;  // the held copy's block, reused
    std::size_t held_bytes_ = 0;
    CachedWord* held_ = nullptr;  // in held_block_, or null
    std::size_t sets_ = 0;
    std::size_t misses_ = 0;
    std::size_t cursor_ = 0;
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

CachedWord::Ptr CachedWord::make(bool flag, std::string_view word, SharedSegments list, std::uint64_t stamp,
                                 std::shared_ptr<const StampCell> cell) {
    void* raw = ::operator new(bytes_for(list->size(), word.size()));
    return Ptr(make_at(raw, flag, word, std::move(list), stamp, std::move(cell)), &CachedWord::destroy);
}

CachedWord* CachedWord::make_at(void* raw, bool flag, std::string_view word, SharedSegments list,
                                std::uint64_t stamp, std::shared_ptr<const StampCell> cell) noexcept {
    const auto count = static_cast<std::uint32_t>(list->size());
    auto* w = new (raw)
        CachedWord(flag, std::move(list), count, static_cast<std::uint32_t>(word.size()), stamp, std::move(cell));
    auto* ids = reinterpret_cast<std::uint32_t*>(w + 1);
    const SegmentList& spans = *w->list_;
    for (std::uint32_t i = 0; i < count; ++i) {
        ids[i] = spans[i].token_id.value_or(0);
        if (!spans[i].token_id && w->first_without_id_ == count) w->first_without_id_ = i;
    }
    if (!word.empty()) std::memcpy(ids + count, word.data(), word.size());
    return w;
}

CachedWord::CachedWord(bool flag, SharedSegments list, std::uint32_t count, std::uint32_t word_size,
                       std::uint64_t stamp, std::shared_ptr<const StampCell> cell)
    : stamp_(stamp), count_(count), word_size_(word_size), first_without_id_(count), flag_(flag),
      list_(std::move(list)), cell_(std::move(cell)) {}

void CachedWord::destroy(CachedWord* w) noexcept {
    if (w == nullptr) return;
    w->~CachedWord();
    ::operator delete(static_cast<void*>(w));
}

SegCache::SegCache() : stamp_(std::make_shared<StampCell>()) { stamp_->value.store(new_stamp()); }
SegCache::~SegCache() { stamp_->value.store(0, std::memory_order_release); }  // every copy is now stale
SegCache::SegCache(std::size_t reserve_entries) : table_(reserve_entries), stamp_(std::make_shared<StampCell>()) {
    stamp_->value.store(new_stamp());
}

SharedSegments SegCache::find_locked(bool flag, std::string_view word) const {
    const SharedSegments* entry = table_.find(flag, word);
    return entry != nullptr ? *entry : nullptr;
}

SharedSegments SegCache::store_locked(bool flag, std::string_view word, SharedSegments list,
                                      std::size_t max_entries) {
    if (table_.size() < max_entries) {
        // Room for a new key: one probe adds it or finds the entry.
        auto [entry, added] = table_.try_add(flag, word, std::move(list));
        return added ? nullptr : replace_locked(entry, std::move(list));
    }
    if (SharedSegments* entry = table_.find(flag, word)) return replace_locked(*entry, std::move(list));
    table_.clear(/*keep_blocks=*/true);
    stamp_->value.store(new_stamp(), std::memory_order_release);
    table_.try_add(flag, word, std::move(list));
    return nullptr;
}

SharedSegments SegCache::replace_locked(SharedSegments& entry, SharedSegments list) {
    // Threads that miss the same word at once all decode it and store the
    // same segmentation: keeping the entry then changes nothing anyone can
    // see, and every thread keeps its copies.
    if (*entry == *list) return nullptr;
    SharedSegments replaced = std::move(entry);
    entry = std::move(list);
    stamp_->value.store(new_stamp(), std::memory_order_release);
    return replaced;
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

LocalView SegCache::local_view() { return local_table().view(); }

const CachedWord* SegCache::find_local(bool flag, std::string_view word, std::uint64_t hash) const {
    return local_view().find(current_stamp(), hash, flag, word);
}

const CachedWord* SegCache::lookup_local(bool flag, std::string_view word) const {
    LocalTable& table = local_table();
    const std::uint64_t hash = key_hash(flag, word);
    if (const CachedWord* hit = table.view().find(current_stamp(), hash, flag, word)) return hit;
    SharedSegments found;
    std::uint64_t stamp;
    {
        std::lock_guard<ForkSafeMutex> lock(mutex_);
        found = find_locked(flag, word);
        stamp = stamp_->value.load(std::memory_order_relaxed);
    }
    if (!found) return nullptr;
    // A long word is not copied into the table; its copy lasts until the next call.
    if (word.size() > LocalView::kMaxWordBytes) return table.hold(flag, word, std::move(found), stamp);
    return table.remember(hash, CachedWord::make(flag, word, std::move(found), stamp, stamp_));
}

const CachedWord* SegCache::store_local(bool flag, std::string_view word, SharedSegments list,
                                        std::size_t max_entries) {
    SharedSegments replaced;
    std::uint64_t stamp;
    {
        std::lock_guard<ForkSafeMutex> lock(mutex_);
        replaced = store_locked(flag, word, list, max_entries);
        stamp = stamp_->value.load(std::memory_order_relaxed);
    }
    // A word just decoded is copied into the thread's table only when it
    // comes again (through lookup_local): text is full of words met once,
    // and copying those would push out the ones that recur.
    return local_table().hold(flag, word, std::move(list), stamp);
}

std::size_t SegCache::size() const {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    return table_.size();
}

void SegCache::clear() {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    table_.clear(/*keep_blocks=*/false);  // keeps the slots, so reserved room stays
    stamp_->value.store(new_stamp(), std::memory_order_release);
}

}  // namespace quillstem
