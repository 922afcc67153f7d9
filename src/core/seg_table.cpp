#include "seg_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

namespace quillstem {

namespace {

constexpr std::size_t kFirstSlots = 16;
constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

// At most three slots in four are taken, so that a probe for an absent
// key (every new word makes two) ends after a few slots.
bool too_full(std::size_t entries, std::size_t slots) noexcept { return entries * 4 > slots * 3; }

// A key's first slot, from the hash's top bits: the ones key_hash mixes best.
std::size_t home(std::uint64_t hash, std::size_t mask) noexcept {
    return static_cast<std::size_t>(hash >> (64 - std::bit_width(mask)));
}

}  // namespace

// An entry, followed by the key's bytes.
struct SegTable::Entry {
    SharedSegments list;
    std::uint32_t size;
    bool flag;

    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    bool same_key(bool f, std::string_view word) noexcept {
        return flag == f && size == word.size() && detail::same_bytes(bytes(), word.data(), word.size());
    }
    static std::size_t footprint(std::size_t word_size) noexcept {
        return (sizeof(Entry) + word_size + alignof(Entry) - 1) & ~(alignof(Entry) - 1);
    }
};

SegTable::SegTable(std::size_t reserve_entries) {
    std::size_t slots = kFirstSlots;
    while (too_full(reserve_entries, slots)) slots *= 2;
    slots_ = std::make_unique<Slot[]>(slots);  // all free
    mask_ = slots - 1;
}

SegTable::~SegTable() { release_entries(); }

SegTable::Slot* SegTable::probe(std::uint64_t hash, bool flag, std::string_view word) const noexcept {
    // Never a full table, so the walk ends.
    for (std::size_t i = home(hash, mask_);; i = (i + 1) & mask_) {
        Slot& s = slots_[i];
        if (s.entry == nullptr || (s.hash == hash && s.entry->same_key(flag, word))) return &s;
    }
}

SharedSegments* SegTable::find(bool flag, std::string_view word) noexcept {
    Slot* s = probe(key_hash(flag, word), flag, word);
    return s->entry != nullptr ? &s->entry->list : nullptr;
}

SegTable::Added SegTable::try_add(bool flag, std::string_view word, SharedSegments&& list) {
    const std::uint64_t hash = key_hash(flag, word);
    Slot* s = probe(hash, flag, word);
    if (s->entry != nullptr) return {s->entry->list, false};
    if (too_full(size_ + 1, mask_ + 1)) {
        grow();
        s = probe(hash, flag, word);
    }
    Entry* e = new_entry(flag, word, std::move(list));
    *s = Slot{hash, e};
    ++size_;
    return {e->list, true};
}

void SegTable::clear(bool keep_blocks) noexcept {
    release_entries();
    if (!keep_blocks && blocks_.size() > 1) blocks_.resize(1);
}

SegTable::Entry* SegTable::new_entry(bool flag, std::string_view word, SharedSegments&& list) {
    const std::size_t bytes = Entry::footprint(word.size());
    if (blocks_.empty() || blocks_[block_].used + bytes > blocks_[block_].size) next_block(bytes);
    Block& b = blocks_[block_];
    auto* e = new (b.bytes.get() + b.used) Entry{std::move(list), static_cast<std::uint32_t>(word.size()), flag};
    if (!word.empty()) std::memcpy(e->bytes(), word.data(), word.size());
    b.used += bytes;
    return e;
}

// Moves on to the next block, kept from before the last clear or new.
void SegTable::next_block(std::size_t bytes) {
    const std::size_t next = blocks_.empty() ? 0 : block_ + 1;
    if (next == blocks_.size() || blocks_[next].size < bytes) {
        const std::size_t size = std::max(kBlockBytes, bytes);
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(next),
                       Block{std::make_unique_for_overwrite<std::byte[]>(size), size, 0});
    }
    block_ = next;
    blocks_[block_].used = 0;
}

void SegTable::grow() {
    const std::size_t slots = 2 * (mask_ + 1);
    auto bigger = std::make_unique<Slot[]>(slots);  // if this throws, nothing changed
    for (std::size_t i = 0; i <= mask_; ++i) {
        const Slot& s = slots_[i];
        if (s.entry == nullptr) continue;
        std::size_t j = home(s.hash, slots - 1);
        while (bigger[j].entry != nullptr) j = (j + 1) & (slots - 1);
        bigger[j] = s;
    }
    slots_ = std::move(bigger);
    mask_ = slots - 1;
}

// In the order the entries came, which is mostly the order their lists
// were allocated in: a walk through memory rather than a jump per slot.
// Dropping a list reads its count, then its segments, both far apart in
// memory; an entry waits in a ring for kAhead entries while those reads
// are under way (the segments once the count's line is in, halfway).
void SegTable::release_entries() noexcept {
    if (size_ == 0) return;
    constexpr std::size_t kAhead = 8;
    Entry* ring[kAhead];
    std::size_t seen = 0;
    for (std::size_t i = 0; i <= block_ && i < blocks_.size(); ++i) {
        Block& b = blocks_[i];
        for (std::size_t at = 0; at < b.used;) {
            auto* e = reinterpret_cast<Entry*>(b.bytes.get() + at);
            at += Entry::footprint(e->size);
            __builtin_prefetch(e->list.get());
            if (seen >= kAhead / 2)
                if (const SegmentList* list = ring[(seen - kAhead / 2) % kAhead]->list.get())
                    __builtin_prefetch(list->data());
            Entry*& slot = ring[seen++ % kAhead];
            if (seen > kAhead) slot->~Entry();
            slot = e;
        }
        b.used = 0;
    }
    for (std::size_t k = seen > kAhead ? seen - kAhead : 0; k < seen; ++k) ring[k % kAhead]->~Entry();
    block_ = 0;
    std::fill_n(slots_.get(), mask_ + 1, Slot{});
    size_ = 0;
}

}  // namespace quillstem
