#include "cache/seg_table.hpp"

#include <bit>
#include <cstdint>
#include <utility>

namespace quillstem {

namespace {

constexpr std::size_t kFirstSlots = 16;

// At most three slots in four are taken, so that a probe for an absent
// key (every new word makes two) ends after a few slots.
bool too_full(std::size_t entries, std::size_t slots) noexcept { return entries * 4 > slots * 3; }

// A key's first slot, from the hash's top bits: the ones key_hash mixes best.
std::size_t home(std::uint64_t hash, std::size_t mask) noexcept {
    return static_cast<std::size_t>(hash >> (64 - std::bit_width(mask)));
}

}  // namespace

SegTable::SegTable(std::size_t reserve_entries) {
    std::size_t slots = kFirstSlots;
    while (too_full(reserve_entries, slots)) slots *= 2;
    slots_ = std::make_unique<Slot[]>(slots);  // all free
    mask_ = slots - 1;
    publish();
}

SegTable::~SegTable() { clear(); }

void SegTable::reserve(std::size_t entries) {
    while (too_full(entries, mask_ + 1)) grow();
}

SegTable::Slot* SegTable::probe(std::uint64_t hash, bool byte_fallback, std::string_view word) const noexcept {
    // Never a full table, so the walk ends.
    for (std::size_t i = home(hash, mask_);; i = (i + 1) & mask_) {
        Slot& s = slots_[i];
        if (s.list == nullptr || (s.hash == hash && s.list->same_key(byte_fallback, word))) return &s;
    }
}

SharedSegments* SegTable::find(bool byte_fallback, std::string_view word) noexcept {
    Slot* s = probe(key_hash(byte_fallback, word), byte_fallback, word);
    return s->list ? &s->list : nullptr;
}

const SharedSegments* SegTable::find(std::uint64_t hash, bool byte_fallback, std::string_view word,
                                     Miss& miss) const noexcept {
    Slot* s = probe(hash, byte_fallback, word);
    if (s->list) return &s->list;
    miss = Miss{static_cast<std::size_t>(s - slots_.get()), version_};
    return nullptr;
}

SegTable::Added SegTable::try_add(SharedSegments&& list) {
    const std::uint64_t hash = key_hash(list->byte_fallback(), list->word());
    Slot* s = probe(hash, list->byte_fallback(), list->word());
    if (s->list) return {s->list, false};
    return add_at(s, hash, std::move(list));
}

SegTable::Added SegTable::try_add(SharedSegments&& list, std::uint64_t hash, const Miss& miss) {
    if (miss.version != version_) return try_add(std::move(list));
    return add_at(&slots_[miss.slot], hash, std::move(list));
}

// `s` is the free slot a probe for the key ended at.
SegTable::Added SegTable::add_at(Slot* s, std::uint64_t hash, SharedSegments&& list) {
    if (too_full(size_ + 1, mask_ + 1)) {
        grow();
        s = probe(hash, list->byte_fallback(), list->word());
    }
    s->hash = hash;
    s->list = std::move(list);
    ++size_;
    ++version_;
    return {s->list, true};
}

// Dropping a record reads its count of references, far from the slot: the
// record a few slots ahead is asked for while one is let go.
void SegTable::clear() noexcept {
    if (size_ == 0) return;
    ++version_;
    constexpr std::size_t kAhead = 8;
    const std::size_t n = mask_ + 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) __builtin_prefetch(slots_[i + kAhead].list.get());
        slots_[i].list = nullptr;
    }
    size_ = 0;
}

void SegTable::grow() {
    const std::size_t slots = 2 * (mask_ + 1);
    auto bigger = std::make_unique<Slot[]>(slots);  // if this throws, nothing changed
    for (std::size_t i = 0; i <= mask_; ++i) {
        Slot& s = slots_[i];
        if (!s.list) continue;
        std::size_t j = home(s.hash, slots - 1);
        while (bigger[j].list) j = (j + 1) & (slots - 1);
        bigger[j].hash = s.hash;
        bigger[j].list = std::move(s.list);
    }
    slots_ = std::move(bigger);
    mask_ = slots - 1;
    publish();
}

void SegTable::publish() noexcept {
    seen_slots_.store(slots_.get(), std::memory_order_relaxed);
    seen_mask_.store(mask_, std::memory_order_relaxed);
}

void SegTable::prefetch(std::uint64_t hash) const noexcept {
    // The two may come from different growths: the address is then some
    // other slot's or freed memory's, which a prefetch reads harmlessly.
    const std::size_t i = home(hash, seen_mask_.load(std::memory_order_relaxed));
    __builtin_prefetch(reinterpret_cast<const void*>(
        reinterpret_cast<std::uintptr_t>(seen_slots_.load(std::memory_order_relaxed)) + i * sizeof(Slot)));
}

}  // namespace quillstem
