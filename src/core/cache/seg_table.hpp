// The word cache's shared map: (byte_fallback, word) -> segment record, a flat table
// with no lock of its own (SegCache keeps it as one stripe and holds that
// stripe's lock around every call but prefetch).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "cache/cached_word.hpp"

namespace quillstem {

// Open addressing with linear probing: a slot holds the key's full hash and
// a reference to its record, which holds the key's word and byte fallback setting, so a
// probe looks at a word only when the hashes match and a new key costs no
// allocation besides its record.
class SegTable {
public:
    explicit SegTable(std::size_t reserve_entries = 0);
    SegTable(const SegTable&) = delete;
    SegTable& operator=(const SegTable&) = delete;
    ~SegTable();

    std::size_t size() const noexcept { return size_; }
    // Room for `entries` without growing (on an empty table).
    void reserve(std::size_t entries);

    // The key's record, or null when the key is absent.
    SharedSegments* find(bool byte_fallback, std::string_view word) noexcept;
    const SharedSegments* find(bool byte_fallback, std::string_view word) const noexcept {
        return const_cast<SegTable*>(this)->find(byte_fallback, word);
    }

    // Where a find left off for an absent key: its free slot, good for an
    // add of that key while the table has not changed since (same version).
    struct Miss {
        std::size_t slot = 0;
        std::uint64_t version = ~std::uint64_t{0};  // matches no table
    };
    // find with the key's hash (key_hash) already at hand; when the key is
    // absent, `miss` records where it would go.
    const SharedSegments* find(std::uint64_t hash, bool byte_fallback, std::string_view word,
                               Miss& miss) const noexcept;
    SharedSegments* find(std::uint64_t hash, bool byte_fallback, std::string_view word, Miss& miss) noexcept {
        return const_cast<SharedSegments*>(std::as_const(*this).find(hash, byte_fallback, word, miss));
    }
    // Whether nothing was added or cleared since the find that reported `miss`.
    bool unchanged_since(const Miss& miss) const noexcept { return miss.version == version_; }

    // The entry for `list`'s own key (its byte fallback setting and word); when the key is
    // absent it is added with `list`, which is moved from only then (as
    // std::map::try_emplace does).
    struct Added {
        SharedSegments& list;
        bool inserted;
    };
    Added try_add(SharedSegments&& list);
    // try_add of a key whose hash is `hash` and which a find reported absent
    // with `miss`: while the table is unchanged since, no probe is needed.
    Added try_add(SharedSegments&& list, std::uint64_t hash, const Miss& miss);

    // A hint that a find of a key with this hash comes soon: its first slot
    // is asked for. Safe without the lock that guards every other call.
    void prefetch(std::uint64_t hash) const noexcept;

    // Drops every entry; the slots stay for the entries to come.
    void clear() noexcept;

private:
    struct Slot {
        std::uint64_t hash;
        SharedSegments list;  // null: free
    };

    // The key's slot, or the free slot where it would go.
    Slot* probe(std::uint64_t hash, bool byte_fallback, std::string_view word) const noexcept;
    void grow();
    Added add_at(Slot* s, std::uint64_t hash, SharedSegments&& list);
    void publish() noexcept;  // into seen_slots_ and seen_mask_, after every change of slots_

    std::unique_ptr<Slot[]> slots_;
    std::size_t mask_ = 0;  // slot count - 1; the count is a power of two
    std::size_t size_ = 0;
    std::uint64_t version_ = 0;  // moves with every add and clear: a Miss's slot may no longer be the key's
    // slots_ and mask_ as prefetch reads them, without the lock: on a line
    // of their own, which the lock holder's adds do not write, so that
    // other threads' prefetches do not take it from the holder and back.
    alignas(64) std::atomic<Slot*> seen_slots_{nullptr};
    std::atomic<std::size_t> seen_mask_{0};
};

}  // namespace quillstem
