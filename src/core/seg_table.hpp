// The word cache's shared map: (flag, word) -> segment list, a flat table
// with no lock of its own (SegCache holds its lock around every call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "segments.hpp"

namespace quillstem {

// Open addressing with linear probing: a slot holds the key's full hash and
// a pointer to its entry, so a probe looks at a word only when the hashes
// match. Entries (the list and the key's bytes) are carved from large
// blocks: the cache only gains keys until it is emptied as a whole, so a
// new key costs no allocation of its own and emptying frees no entry one
// by one.
class SegTable {
public:
    explicit SegTable(std::size_t reserve_entries = 0);
    SegTable(const SegTable&) = delete;
    SegTable& operator=(const SegTable&) = delete;
    ~SegTable();

    std::size_t size() const noexcept { return size_; }

    // The key's list, or null when the key is absent.
    SharedSegments* find(bool flag, std::string_view word) noexcept;
    const SharedSegments* find(bool flag, std::string_view word) const noexcept {
        return const_cast<SegTable*>(this)->find(flag, word);
    }

    // The key's list; when the key is absent it is added with `list`, which
    // is moved from only then (as std::map::try_emplace does).
    struct Added {
        SharedSegments& list;
        bool inserted;
    };
    Added try_add(bool flag, std::string_view word, SharedSegments&& list);

    // Drops every entry. With `keep_blocks` the entries' memory stays for
    // the entries to come (a cache emptied at its bound fills up again);
    // without it all but one block is given back.
    void clear(bool keep_blocks) noexcept;

private:
    struct Entry;
    struct Slot {
        std::uint64_t hash;
        Entry* entry;  // null: free
    };
    struct Block {
        std::unique_ptr<std::byte[]> bytes;
        std::size_t size;
        std::size_t used;  // bytes of entries, from the start
    };

    // The key's slot, or the free slot where it would go.
    Slot* probe(std::uint64_t hash, bool flag, std::string_view word) const noexcept;
    Entry* new_entry(bool flag, std::string_view word, SharedSegments&& list);
    void next_block(std::size_t bytes);
    void grow();
    void release_entries() noexcept;

    std::unique_ptr<Slot[]> slots_;
    std::size_t mask_ = 0;  // slot count - 1; the count is a power of two
    std::size_t size_ = 0;
    // Entries fill blocks_[0..block_], in the order they came; the blocks
    // after it are kept free for reuse.
    std::vector<Block> blocks_;
    std::size_t block_ = 0;
};

}  // namespace quillstem
