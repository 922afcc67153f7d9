// The word-segmentation cache: (byte_fallback flag, word) -> the word's
// decoded segment list, shared by every thread that encodes with one trie.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fork_safe_mutex.hpp"

namespace quillstem {

// One decoded token: offsets in scalar values, end exclusive.
struct ViterbiSpan {
    std::string token;
    std::optional<std::uint32_t> token_id;
    std::size_t start = 0;
    std::size_t end = 0;
};

// A word's segmentation as shared by the cache and its readers: immutable
// once built, kept alive by whoever still holds a reference.
using SegmentList = std::vector<ViterbiSpan>;
using SharedSegments = std::shared_ptr<const SegmentList>;

// A cache's current stamp, in a cell of its own that the copies threads
// make of its entries share: a copy whose stamp no longer matches (entry
// replaced, cache emptied or gone) is stale and can be dropped by whichever
// thread holds it.
struct StampCell {
    std::atomic<std::uint64_t> value;
};

// One thread's copy of a cached word, laid out for the encoders: the word,
// the ids of its segments and the shared segment list it keeps alive, in
// one block, so a cache hit reads one small piece of memory.
class CachedWord {
public:
    using Ptr = std::unique_ptr<CachedWord, void (*)(CachedWord*)>;
    static Ptr make(bool flag, std::string_view word, SharedSegments list, std::uint64_t stamp = 0,
                    std::shared_ptr<const StampCell> cell = nullptr);
    static void destroy(CachedWord* w) noexcept;

    const SegmentList& spans() const noexcept { return *list_; }
    bool flag() const noexcept { return flag_; }
    std::string_view word() const noexcept {
        return {reinterpret_cast<const char*>(ids() + count_), word_size_};
    }
    // The segments' ids in order; meaningful only when every segment has
    // one, else first_without_id() is the first segment that has none.
    const std::uint32_t* ids() const noexcept { return reinterpret_cast<const std::uint32_t*>(this + 1); }
    std::size_t size() const noexcept { return count_; }
    bool has_all_ids() const noexcept { return first_without_id_ == count_; }
    std::size_t first_without_id() const noexcept { return first_without_id_; }
    // Appends ids() to `out`; most words are one token, which is one store.
    void append_ids(std::vector<std::uint32_t>& out) const {
        if (count_ == 1)
            out.push_back(ids()[0]);
        else
            out.insert(out.end(), ids(), ids() + count_);
    }

    // The stamp of the cache state it was copied from, and whether that
    // cache has moved on since.
    std::uint64_t stamp() const noexcept { return stamp_; }
    bool stale() const noexcept { return cell_ && cell_->value.load(std::memory_order_relaxed) != stamp_; }
    bool same_key(bool flag, std::string_view word) const noexcept;

private:
    CachedWord(bool flag, SharedSegments list, std::uint32_t count, std::uint32_t word_size, std::uint64_t stamp,
               std::shared_ptr<const StampCell> cell);

    // What a hit reads first...
    std::uint64_t stamp_;
    std::uint32_t count_;
    std::uint32_t word_size_;
    std::uint32_t first_without_id_;
    bool flag_;
    // ...what it rarely needs.
    SharedSegments list_;
    std::shared_ptr<const StampCell> cell_;
    // followed by count_ ids, then word_size_ bytes of the word
};
static_assert(alignof(CachedWord) >= alignof(std::uint32_t));

// Word-segmentation cache: (byte_fallback flag, word) -> shared segment list,
// behind one mutex that is held for single map operations only.
class SegCache {
public:
    SegCache();
    explicit SegCache(std::size_t reserve_entries);
    SegCache(const SegCache&) = delete;
    SegCache& operator=(const SegCache&) = delete;
    ~SegCache();

    SharedSegments lookup(bool flag, std::string_view word) const;
    // Stores `list` under the key; if the key is new and the cache already
    // holds `max_entries` or more, the whole cache is emptied first.
    void store(bool flag, std::string_view word, SharedSegments list, std::size_t max_entries);
    std::size_t size() const;
    void clear();

    // The same two operations for readers that use the list at once: the
    // calling thread keeps its own copy of the entry (a CachedWord), in a
    // table of its own in front of the shared map, and the pointer stays
    // valid until the thread's next call. A word found there costs neither
    // the lock nor reference-count traffic on lists that other threads read
    // too. Entries of that table are tagged with the cache's stamp, a number
    // no other cache or state of this cache ever had; it moves whenever an
    // entry is replaced or the cache is emptied, so a tagged entry is always
    // what the shared map holds for its key.
    const CachedWord* lookup_local(bool flag, std::string_view word) const;
    // This thread's table alone, without the lock: null when it does not
    // hold the word (the shared map may still). `hash` is key_hash(flag, word).
    const CachedWord* find_local(bool flag, std::string_view word, std::uint64_t hash) const noexcept;
    static std::uint64_t key_hash(bool flag, std::string_view word) noexcept;
    // Hints for a find_local soon to come, so that a caller walking many
    // words can overlap their memory reads: first the line of the table
    // the key maps to, then (once that line is in) the copy it points at.
    void prefetch_local_set(std::uint64_t hash) const noexcept;
    void prefetch_local_word(std::uint64_t hash) const noexcept;
    const CachedWord* store_local(bool flag, std::string_view word, SharedSegments list, std::size_t max_entries);

private:
    struct Key {
        bool flag;
        std::string word;
    };
    struct KeyView {
        bool flag;
        std::string_view word;
    };
    struct Hash {
        using is_transparent = void;
        // Not noexcept on purpose: the standard library then keeps each
        // entry's hash in its node, so a lookup walking a bucket compares
        // stored hashes instead of hashing every word it passes.
        std::size_t operator()(const KeyView& k) const;
        std::size_t operator()(const Key& k) const { return (*this)(KeyView{k.flag, k.word}); }
    };
    struct Eq {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const noexcept {
            return a.flag == b.flag && std::string_view(a.word) == std::string_view(b.word);
        }
    };

    // Under the lock: the map's entry for the key, and the store itself.
    SharedSegments find_locked(bool flag, std::string_view word) const;
    SharedSegments store_locked(bool flag, std::string_view word, SharedSegments list, std::size_t max_entries);

    mutable ForkSafeMutex mutex_;  // released in a child after fork()
    std::unordered_map<Key, SharedSegments, Hash, Eq> map_;
    // Written under the lock; shared with the threads' copies of entries.
    std::shared_ptr<StampCell> stamp_;
};

}  // namespace quillstem
