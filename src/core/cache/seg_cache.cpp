#include "cache/seg_cache.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "cache/word_pool.hpp"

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

LocalSlot slot_of(std::uint64_t hash, CachedWord* c) noexcept {
    return LocalSlot{tag_of(hash), static_cast<std::uint32_t>(c->stamp()), c};
}

// The table's slots, aligned so that each set is one cache line, and from
// 2 MiB up offered to the kernel for huge pages (see WordPool).
struct FreeSlots {
    void operator()(LocalSlot* p) const noexcept { std::free(p); }
};
using Slots = std::unique_ptr<LocalSlot[], FreeSlots>;

Slots new_slots(std::size_t n) {
    static_assert(kWays * sizeof(LocalSlot) == 64);
    auto* slots = static_cast<LocalSlot*>(allocate_pages(n * sizeof(LocalSlot), 64));
    std::uninitialized_value_construct_n(slots, n);
    return Slots(slots);
}

class LocalTable {
public:
    LocalTable() { resize(kFirstLocalSets); }
    LocalTable(const LocalTable&) = delete;
    LocalTable& operator=(const LocalTable&) = delete;
    ~LocalTable() {
        for (std::size_t i = 0; i < kWays * sets_; ++i) drop(slots_[i].word);
    }

    LocalView view() noexcept { return LocalView(slots_.get(), sets_ - 1); }

    // Holds the record until the thread's next call; it never goes into
    // the table. (The word a caller passed in may lie in the record let go
    // here: nothing reads it afterwards.)
    const CachedWord* hold(SharedSegments list) noexcept {
        held_ = std::move(list);
        return held_.get();
    }

    // Makes a copy of the entry and keeps it in the table (words up to
    // LocalView::kMaxWordBytes whose copy takes up to kMaxCopyBytes).
    const CachedWord* keep(std::uint64_t hash, const CachedWord& entry, std::uint64_t stamp,
                           const std::shared_ptr<const StampCell>& cell) {
        // The copy comes first: the word looked up may lie in a stale copy
        // that the sweep or a growth lets go.
        const StampCell* held = hold_cell(cell);
        CachedWord* copy;
        try {
            copy = CachedWord::copy_in(pool_, entry, stamp, held);
        } catch (...) {
            let_go_cell(held);
            throw;
        }
        std::unique_ptr<CachedWord, Dropper> fresh(copy, Dropper{this});
        sweep();
        // Grows with the misses, or before it is so full that many copies
        // need their second set (which the walk over a text does not prefetch).
        if ((++misses_ > kWays * sets_ / 2 || live_ >= kWays * sets_ * 3 / 8) && sets_ < kMaxLocalSets)
            resize(std::min(sets_ * 4, kMaxLocalSets));
        place(hash, fresh.get());
        return fresh.release();
    }

private:
    void drop(CachedWord* w) noexcept {
        if (w == nullptr) return;
        const StampCell* cell = w->stamp_cell();
        CachedWord::destroy_in(pool_, w);
        let_go_cell(cell);
    }

    // The cells the copies point at, each with the number of copies that
    // do: the table holds one reference to a cell for all its copies, so a
    // miss changes no reference count that other threads change too.
    struct HeldCell {
        std::shared_ptr<const StampCell> cell;
        std::size_t copies;
    };
    const StampCell* hold_cell(const std::shared_ptr<const StampCell>& cell) {
        for (auto h = cells_.rbegin(); h != cells_.rend(); ++h) {  // the newest cache first
            if (h->cell == cell) {
                ++h->copies;
                return h->cell.get();
            }
        }
        cells_.push_back(HeldCell{cell, 1});
        return cell.get();
    }
    void let_go_cell(const StampCell* cell) noexcept {
        for (std::size_t i = cells_.size(); i-- > 0;) {
            if (cells_[i].cell.get() != cell) continue;
            if (--cells_[i].copies == 0) cells_.erase(cells_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
    struct Dropper {
        LocalTable* table;
        void operator()(CachedWord* w) const noexcept { table->drop(w); }
    };

    // Puts a new copy first in its first set if that has a free way, else in
    // its second set if that has one, else first in its first set, whose
    // least recently used copy leaves (its list, if no one else holds it,
    // is released here). A free way is empty or holds a copy made at another
    // stamp: stale, or another cache's, which the thread is not using now.
    // (The slot keeps 32 bits of the stamp, enough to tell, so that no copy
    // is read for it.)
    void place(std::uint64_t hash, CachedWord* c) noexcept {
        const LocalView v = view();
        const LocalSlot slot = slot_of(hash, c);
        LocalSlot* first = v.set(hash);
        if (insert_into_free(first, slot) || insert_into_free(v.alt_set(hash), slot)) return;
        evict_into(first, slot);
    }

    // Puts `slot` first in `set`, the ways before its first free one moving
    // back by one; false if it has none.
    bool insert_into_free(LocalSlot* set, LocalSlot slot) noexcept {
        for (std::size_t w = 0; w < kWays; ++w) {
            if (set[w].word != nullptr && set[w].stamp == slot.stamp) continue;
            put_first(set, w, slot);
            return true;
        }
        return false;
    }

    // Puts `slot` first in `set`: into its first empty way, else in place
    // of its least recently used copy.
    void evict_into(LocalSlot* set, LocalSlot slot) noexcept {
        std::size_t w = 0;
        while (w < kWays - 1 && set[w].word != nullptr) ++w;
        put_first(set, w, slot);
    }

    // Lets way w's copy go (or counts the way as newly taken), moves the
    // ways before it back by one and puts `slot` first.
    void put_first(LocalSlot* set, std::size_t w, LocalSlot slot) noexcept {
        if (set[w].word != nullptr) drop(set[w].word);
        else ++live_;
        for (std::size_t k = w; k > 0; --k) set[k] = set[k - 1];
        set[0] = slot;
    }

    void sweep() noexcept {
        for (std::size_t i = 0; i < kSweepPerMiss; ++i) {
            LocalSlot& s = slots_[cursor_];
            if (s.word != nullptr && s.word->stale()) {
                drop(s.word);
                s = LocalSlot{};
                --live_;
            }
            cursor_ = (cursor_ + 1) & (kWays * sets_ - 1);
        }
    }

    // Moves every live copy to a table of `sets` sets; what finds no room leaves.
    void resize(std::size_t sets) {
        Slots bigger = new_slots(kWays * sets);  // if this throws, nothing changed
        Slots old = std::exchange(slots_, std::move(bigger));
        const std::size_t old_sets = sets_;
        sets_ = sets;
        misses_ = 0;
        live_ = 0;
        cursor_ = 0;
        // Least recently used ways first, so that the most recent end first.
        for (std::size_t way = kWays; way-- > 0;) {
            for (std::size_t i = 0; i < old_sets; ++i) {
                CachedWord* c = old[kWays * i + way].word;
                if (c == nullptr) continue;
                if (c->stale()) {
                    drop(c);
                    continue;
                }
                // Copies move as they are, whoever's they are: into an
                // empty way of either set, else over the least recent.
                const std::uint64_t hash = key_hash(c->byte_fallback(), c->word());
                const LocalView v = view();
                const LocalSlot slot = slot_of(hash, c);
                LocalSlot* first = v.set(hash);
                LocalSlot* alt = v.alt_set(hash);
                evict_into(first[kWays - 1].word == nullptr || alt[kWays - 1].word != nullptr ? first : alt, slot);
            }
        }
    }

    // First, so that it goes last: the copies below live in it.
    WordPool pool_;
    Slots slots_;
    SharedSegments held_;
    std::size_t sets_ = 0;
    std::size_t misses_ = 0;
    std::size_t live_ = 0;  // ways holding a copy
    std::size_t cursor_ = 0;
    std::vector<HeldCell> cells_;  // the table drops its copies (and so these) before its members go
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

class SegCache::AllStripes {
public:
    explicit AllStripes(const SegCache& cache) : stripes_(cache.stripes_.get()) {
        for (std::size_t i = kStripes; i-- > 0;) stripes_[i].mutex.lock();
    }
    AllStripes(const AllStripes&) = delete;
    AllStripes& operator=(const AllStripes&) = delete;
    ~AllStripes() {
        for (std::size_t i = 0; i < kStripes; ++i) stripes_[i].mutex.unlock();
    }

private:
    Stripe* stripes_;
};

SegCache::SegCache() : SegCache(0) {}
// The stripes' mutexes are made in index order, so ForkSafeMutex's list
// holds them from the last to the first (see AllStripes).
SegCache::SegCache(std::size_t reserve_entries)
    : stripes_(std::make_unique<Stripe[]>(kStripes)), stamp_(std::make_shared<StampCell>()) {
    // A stripe gets its share and a quarter more: the keys do not spread evenly.
    const std::size_t share = (reserve_entries + kStripes - 1) / kStripes;
    if (share > 0)
        for (std::size_t i = 0; i < kStripes; ++i) stripes_[i].table.reserve(share + share / 4);
    stamp_->value.store(new_stamp());
}
SegCache::~SegCache() { stamp_->value.store(0, std::memory_order_release); }  // every copy is now stale

// What a store replaced goes back to the caller, to be released after the lock.
SharedSegments SegCache::store_hashed(SharedSegments list, std::size_t max_entries, std::uint64_t hash,
                                      const SegTable::Miss& miss) {
    {
        Stripe& stripe = stripe_of(hash);
        std::lock_guard<ForkSafeMutex> lock(stripe.mutex);
        // Written only when it changes: the line stays shared between threads.
        if (!stored_.load(std::memory_order_relaxed)) stored_.store(true, std::memory_order_release);
        // The key's entry, or where it goes: no probe where the find's miss still holds.
        SegTable::Miss here = miss;
        SharedSegments* entry = nullptr;
        if (!stripe.table.unchanged_since(here))
            entry = stripe.table.find(hash, list->byte_fallback(), list->word(), here);
        if (entry != nullptr) return replace_locked(*entry, std::move(list));
        // A new key takes room from its stripe's share first, so that the
        // stripes together never hold more than max_entries (what all
        // stripes hold and have taken is at most room_taken_).
        if (stripe.room == 0) stripe.room = take_room(max_entries);
        if (stripe.room > 0 && room_taken_.load(std::memory_order_relaxed) <= max_entries) {
            --stripe.room;
            stripe.count_one_more();
            stripe.table.try_add(std::move(list), hash, here);
            return nullptr;
        }
    }
    return store_for_room(std::move(list), max_entries, hash);
}

std::size_t SegCache::take_room(std::size_t max_entries) noexcept {
    std::size_t taken = room_taken_.load(std::memory_order_relaxed);
    for (;;) {
        if (taken >= max_entries) return 0;
        const std::size_t take = std::min(kRoomShare, max_entries - taken);
        if (room_taken_.compare_exchange_weak(taken, taken + take, std::memory_order_relaxed)) return take;
    }
}

SharedSegments SegCache::store_for_room(SharedSegments list, std::size_t max_entries, std::uint64_t hash) {
    AllStripes lock(*this);
    // Another thread may have added the key or emptied the map since.
    SegTable& table = stripe_of(hash).table;
    SegTable::Miss miss;
    if (SharedSegments* entry = table.find(hash, list->byte_fallback(), list->word(), miss))
        return replace_locked(*entry, std::move(list));
    std::size_t entries = 0;
    for (std::size_t i = 0; i < kStripes; ++i) entries += stripes_[i].entries.load(std::memory_order_relaxed);
    if (entries >= max_entries) {
        // Emptied for room, the stamp stays unless the vocabulary has
        // changed since it last moved: every list a copy was taken of is
        // then still its word's segmentation, what a decode would store
        // again, so the threads keep the words they meet often across these
        // clears.
        for (std::size_t i = 0; i < kStripes; ++i) {
            stripes_[i].table.clear();
            stripes_[i].entries.store(0, std::memory_order_relaxed);
        }
        entries = 0;
        if (vocabulary_changed_.exchange(false, std::memory_order_acq_rel))
            stamp_->value.store(new_stamp(), std::memory_order_release);
    }
    // The shares not yet used come back: room is counted again from the entries.
    for (std::size_t i = 0; i < kStripes; ++i) stripes_[i].room = 0;
    room_taken_.store(entries + 1, std::memory_order_relaxed);
    Stripe& stripe = stripe_of(hash);
    stripe.count_one_more();
    table.try_add(std::move(list), hash, miss);  // stored_ was set before
    return nullptr;
}

SharedSegments SegCache::replace_locked(SharedSegments& entry, SharedSegments list) {
    // Threads that miss the same word at once all decode it and store the
    // same segmentation: keeping the entry then changes nothing anyone can
    // see, and every thread keeps its copies.
    if (entry->same_segments(*list)) return nullptr;
    SharedSegments replaced = std::move(entry);
    entry = std::move(list);
    stamp_->value.store(new_stamp(), std::memory_order_release);
    return replaced;
}

SharedSegments SegCache::lookup(bool byte_fallback, std::string_view word) const {
    const std::uint64_t hash = key_hash(byte_fallback, word);
    const Stripe& stripe = stripe_of(hash);
    SegTable::Miss miss;
    std::lock_guard<ForkSafeMutex> lock(stripe.mutex);
    const SharedSegments* entry = stripe.table.find(hash, byte_fallback, word, miss);
    return entry != nullptr ? *entry : nullptr;
}

void SegCache::store(SharedSegments list, std::size_t max_entries) {
    const std::uint64_t hash = key_hash(list->byte_fallback(), list->word());
    store_hashed(std::move(list), max_entries, hash, SegTable::Miss{});  // a Miss that matches no table
}

LocalView SegCache::local_view() { return local_table().view(); }

const CachedWord* SegCache::lookup_local(bool byte_fallback, std::string_view word) const {
    const std::uint64_t hash = key_hash(byte_fallback, word);
    if (const CachedWord* hit = local_table().view().find(current_stamp(), hash, byte_fallback, word)) return hit;
    SegTable::Miss miss;
    return lookup_shared(hash, byte_fallback, word, miss);
}

const CachedWord* SegCache::lookup_shared(std::uint64_t hash, bool byte_fallback, std::string_view word,
                                          SegTable::Miss& miss) const {
    SharedSegments found;
    std::uint64_t stamp;
    {
        const Stripe& stripe = stripe_of(hash);
        std::lock_guard<ForkSafeMutex> lock(stripe.mutex);
        if (const SharedSegments* entry = stripe.table.find(hash, byte_fallback, word, miss)) found = *entry;
        stamp = stamp_->value.load(std::memory_order_relaxed);
    }
    if (!found) return nullptr;
    LocalTable& table = local_table();
    if (word.size() > LocalView::kMaxWordBytes || found->copy_bytes() > LocalView::kMaxCopyBytes)
        return table.hold(std::move(found));
    return table.keep(hash, *found, stamp, stamp_);
}

const CachedWord* SegCache::store_local(SharedSegments list, std::size_t max_entries) {
    const std::uint64_t hash = key_hash(list->byte_fallback(), list->word());
    return store_local(std::move(list), max_entries, hash, SegTable::Miss{});  // a Miss that matches no table
}

const CachedWord* SegCache::store_local(SharedSegments list, std::size_t max_entries, std::uint64_t hash,
                                        const SegTable::Miss& miss) {
    store_hashed(list, max_entries, hash, miss);
    // A word just decoded is copied into the thread's table only when it
    // comes again (through lookup_local): text is full of words met once,
    // and copying those would push out the ones that recur.
    return local_table().hold(std::move(list));
}

const CachedWord* SegCache::hold_local(SharedSegments list) { return local_table().hold(std::move(list)); }

std::size_t SegCache::size() const {
    std::size_t entries = 0;
    for (std::size_t i = 0; i < kStripes; ++i) entries += stripes_[i].entries.load(std::memory_order_relaxed);
    // Read while other threads store, the stripes' counts may come from
    // either side of an emptying; what was taken bounds them.
    return std::min(entries, room_taken_.load(std::memory_order_relaxed));
}

void SegCache::clear() {
    AllStripes lock(*this);
    for (std::size_t i = 0; i < kStripes; ++i) {
        stripes_[i].table.clear();  // keeps the slots, so reserved room stays
        stripes_[i].entries.store(0, std::memory_order_relaxed);
        stripes_[i].room = 0;
    }
    room_taken_.store(0, std::memory_order_relaxed);
    stamp_->value.store(new_stamp(), std::memory_order_release);
    stored_.store(false, std::memory_order_release);  // every copy is stale already
    vocabulary_changed_.store(false, std::memory_order_release);
}

void SegCache::vocabulary_changed() noexcept {
    // Before any list is stored under the current stamp (a trie being
    // filled), there is nothing a copy could hold.
    if (stored_.load(std::memory_order_acquire)) vocabulary_changed_.store(true, std::memory_order_release);
}

}  // namespace quillstem
