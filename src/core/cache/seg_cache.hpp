// The word-segmentation cache: (byte_fallback, word) -> the word's
// decoded segment list, shared by every thread that encodes with one trie.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cached_word.hpp"
#include "cache/fork_safe_mutex.hpp"
#include "cache/seg_table.hpp"
#include "model/trie.hpp"

namespace quillstem {

// One slot of a thread's table (see SegCache::lookup_local).
struct LocalSlot {
    std::uint32_t tag = 0;       // high 32 bits of the key's hash
    std::uint32_t stamp = 0;     // low 32 bits of the copy's stamp: whose copy it is
    CachedWord* word = nullptr;  // null: empty
};
static_assert(sizeof(LocalSlot) == 16);

// The calling thread's table as a walk over many words reads it: valid until
// the thread next stores into its table (decode_cached_borrowed on a miss),
// after which a fresh view must be taken. Four ways per set, one 64-byte
// line per set; new copies and hits go to the front, so the last way holds
// the one least recently stored or found.
class LocalView {
public:
    static constexpr std::size_t kWays = 4;
    // Longer words, and words whose copy would take more bytes (many
    // segments), are not copied into the table: the thread holds the shared
    // record of such a word until its next call. With at most 131,072
    // copies, the copies of one thread stay within 32 MiB.
    static constexpr std::size_t kMaxWordBytes = 128;
    static constexpr std::size_t kMaxCopyBytes = 256;

    LocalView(LocalSlot* slots, std::size_t set_mask) noexcept : slots_(slots), mask_(set_mask) {}

    LocalSlot* set(std::uint64_t hash) const noexcept { return &slots_[kWays * (hash & mask_)]; }
    // A key's second set, from other bits of its hash: a copy goes there
    // when its first set has no free way, so that the few sets that more
    // than four of a corpus's words fall into do not keep evicting them.
    LocalSlot* alt_set(std::uint64_t hash) const noexcept { return &slots_[kWays * (detail::tag_of(hash) & mask_)]; }

    // Hints for a find soon to come, so that a walk over many words overlaps
    // their memory reads: first the set's line, then (once that line is in)
    // the copy it points at.
    void prefetch_set(std::uint64_t hash) const noexcept { __builtin_prefetch(set(hash)); }
    // False when the set holds no copy with the key's tag: the word is
    // likely missing from this thread's table.
    bool prefetch_word(std::uint64_t hash) const noexcept {
        const LocalSlot* s = set(hash);
        const std::uint32_t tag = detail::tag_of(hash);
        for (std::size_t w = 0; w < kWays; ++w)
            if (s[w].tag == tag && s[w].word != nullptr) {
                __builtin_prefetch(s[w].word);
                return true;
            }
        return false;
    }

    // The word's copy made at `stamp`, or null. A hit moves to the front of its set.
    const CachedWord* find(std::uint64_t stamp, std::uint64_t hash, bool byte_fallback,
                           std::string_view word) const noexcept {
        if (const CachedWord* c = find_in(set(hash), stamp, detail::tag_of(hash), byte_fallback, word)) [[likely]]
            return c;
        return find_in(alt_set(hash), stamp, detail::tag_of(hash), byte_fallback, word);
    }

private:
    static const CachedWord* find_in(LocalSlot* s, std::uint64_t stamp, std::uint32_t tag, bool byte_fallback,
                                     std::string_view word) noexcept {
        for (std::size_t w = 0; w < kWays; ++w) {
            CachedWord* c = s[w].word;
            if (s[w].tag != tag || s[w].stamp != static_cast<std::uint32_t>(stamp) || c == nullptr ||
                c->stamp() != stamp || !c->same_key(byte_fallback, word))
                continue;
            if (w != 0) std::swap(s[0], s[w]);  // a hit goes first; the one it passes moves back
            return c;
        }
        return nullptr;
    }

    LocalSlot* slots_;
    std::size_t mask_;
};

// Word-segmentation cache: (byte_fallback, word) -> shared segment list, in
// stripes behind mutexes that are held for single map operations only.
class SegCache final : public TrieCache {
public:
    SegCache();
    explicit SegCache(std::size_t reserve_entries);
    SegCache(const SegCache&) = delete;
    SegCache& operator=(const SegCache&) = delete;
    ~SegCache() override;

    SharedSegments lookup(bool byte_fallback, std::string_view word) const;
    // Stores `list` under its own key (its byte fallback setting and word; a key that already
    // has an equal list keeps it); if the key is new and the cache already
    // holds `max_entries` or more, the whole cache is emptied first. The
    // lists stored for a key are its word's segmentation: one that differs
    // from an earlier one comes only from a changed vocabulary, which its
    // owner reports through vocabulary_changed().
    void store(SharedSegments list, std::size_t max_entries);
    // The vocabulary the lists are decoded with has changed. Entries stored
    // before stay (stale until clear()), but the next emptying for room also
    // lets go of every thread's copies.
    void vocabulary_changed() noexcept override;
    std::size_t size() const override;
    void clear() override;

    // The same two operations for readers that use the list at once: the
    // calling thread keeps its own copy of the entry, in a table of its own
    // in front of the shared map, and the pointer stays valid until the
    // thread's next call. A word found there costs neither the lock nor
    // reference-count traffic on records that other threads read too.
    // Entries of that table are tagged with the cache's stamp, a number no
    // other cache or state of this cache ever had; it moves whenever an
    // entry is replaced by a different list, the cache is cleared, or it is
    // emptied for room after a change of vocabulary, so a tagged entry is
    // always what the shared map holds for its key or held before an
    // emptying for room: the word's segmentation either way (see store).
    const CachedWord* lookup_local(bool byte_fallback, std::string_view word) const;
    // The calling thread's table, for callers that walk many words: its
    // LocalView::find with current_stamp() looks in this thread's table
    // alone, without the lock.
    static LocalView local_view();
    std::uint64_t current_stamp() const noexcept { return stamp_->value.load(std::memory_order_acquire); }
    const CachedWord* store_local(SharedSegments list, std::size_t max_entries);
    // The miss path of a walk that found a word absent from the thread's
    // table, with its hash (key_hash) at hand: lookup_local without looking
    // in that table again, and on a miss `miss` tells store_local where the
    // word goes, so that the store does not probe for it again while the
    // map has not changed in between.
    const CachedWord* lookup_shared(std::uint64_t hash, bool byte_fallback, std::string_view word,
                                    SegTable::Miss& miss) const;
    const CachedWord* store_local(SharedSegments list, std::size_t max_entries, std::uint64_t hash,
                                  const SegTable::Miss& miss);
    // Holds `list` for the calling thread until its next call (a word
    // that is not cached).
    static const CachedWord* hold_local(SharedSegments list);
    // A hint for a word likely to miss the thread's table: the shared
    // map's slot for it is asked for, without the lock.
    void prefetch_shared(std::uint64_t hash) const noexcept { stripe_of(hash).table.prefetch(hash); }

private:
    // The map in stripes by the key's hash, each behind its own lock, so
    // that threads missing different words rarely wait for each other. The
    // limit counts the entries of all stripes together, and an emptying for
    // room empties them all, under all their locks. A stripe takes room for
    // new keys from the total a share at a time (room_taken_), so that a
    // miss on one thread does not write a count every thread writes; when
    // no share is left, the entries are counted under all locks, the
    // unused shares come back, and the map is emptied if it is full.
    static constexpr std::size_t kStripes = 16;
    static constexpr std::size_t kRoomShare = 64;
    struct alignas(64) Stripe {
        mutable ForkSafeMutex mutex;  // released in a child after fork()
        SegTable table;
        alignas(64) std::atomic<std::size_t> entries{0};  // written under the lock; read without it by size()
        std::size_t room = 0;                             // taken for new keys and not used yet; under the lock
        // With the lock held: no read-modify-write needed.
        void count_one_more() noexcept {
            entries.store(entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
    };
    // Locks every stripe, from the last to the first: the order in which a
    // fork takes them (ForkSafeMutex keeps the newest first), so that a fork
    // and an emptying never wait on each other.
    class AllStripes;

    const Stripe& stripe_of(std::uint64_t hash) const noexcept { return stripes_[(hash >> 16) & (kStripes - 1)]; }
    Stripe& stripe_of(std::uint64_t hash) noexcept { return stripes_[(hash >> 16) & (kStripes - 1)]; }

    // The store of a list whose key has the hash `hash`; `miss` is what a
    // find of the key in its stripe reported (or matches no table).
    SharedSegments store_hashed(SharedSegments list, std::size_t max_entries, std::uint64_t hash,
                                const SegTable::Miss& miss);
    // The store of a new key with no room left in its stripe's share, under every lock.
    SharedSegments store_for_room(SharedSegments list, std::size_t max_entries, std::uint64_t hash);
    // A share of room for new keys (0: none left below max_entries).
    std::size_t take_room(std::size_t max_entries) noexcept;
    // An existing key's entry takes `list` unless it is equal; returns what it replaced.
    SharedSegments replace_locked(SharedSegments& entry, SharedSegments list);

    // What every word reads (stripes_, stamp_) and what misses write
    // (room_taken_, stored_) sit on cache lines of their own: a miss on one thread must
    // not take from the other threads the line they read for every word.
    std::unique_ptr<Stripe[]> stripes_;
    // Written under a stripe's lock; shared with the threads' copies of entries.
    std::shared_ptr<StampCell> stamp_;
    // Entries in all stripes plus the room they have taken and not used;
    // raised a share at a time, lowered only under all locks.
    alignas(64) std::atomic<std::size_t> room_taken_{0};
    alignas(64) std::atomic<bool> stored_{false};  // a list was stored since the stamp last moved
    std::atomic<bool> vocabulary_changed_{false};
};

}  // namespace quillstem
